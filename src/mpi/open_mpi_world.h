#pragma once

#include "core/utility/exceptions.h"
#include "core/workers/mpi_pair_exchange.h"
#include "core/workers/mpi_world_interface.h"

#include <mpi.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::OpenMpi {

/// Thrown by a transfer that ended because another worker announced its failure (OpenMpiWorld::announceFailure).
class PeerFailureError : public Core::MPI::RunStoppedError
{
public:
    using Core::MPI::RunStoppedError::RunStoppedError;
};

/// The Open MPI backend that hosts install (the distributed tests, the benchmarks, merix_mpi_run): byte transfers on
/// MPI_COMM_WORLD that return once done, each receive checked against the bytes that arrived, and each failed
/// transfer thrown as std::runtime_error. They wait by testing nonblocking calls between yields and short sleeps,
/// not in Open MPI's busy loop, so that the MPI thread leaves the cores to the compute threads while a peer computes.
/// No transfer waits for ever: one that has not completed 10 s after the time-out (counted in the time this process
/// ran, Core::MPI::RunningClock) is given up (Core::MPI::TimeoutException), and one that waits while another worker
/// announces its failure ends at once with that worker's cause (PeerFailureError); once this worker announced its
/// own, its transfers end at once (Core::MPI::RunStoppedError), and so does one whose job the world's wait gave up on
/// (Core::MPI::World::runningJobGivenUp), before its caller leaves. Every MPI call of the backend is made under one
/// lock, so the host's thread may announce a failure while the MPI thread waits. It holds no MPI resource of its
/// own, so its destructor makes no MPI call: the world may delete it after MPI_Finalize.
class OpenMpiWorld : public Core::MPI::WorldInterface
{
public:
    /// What the host chooses beyond the library: the defaults end a run on a missing message after a minute.
    struct Options
    {
        double timeout = 60.0;
        std::uint32_t windowSize = 5;
        bool verbose = false;
        bool busyWaiting = false;
        /// Balances by fluid particles instead of computing time, so that the boxes do not follow the timing.
        bool particleBasedBalancing = false;
    };

    /// A failure another worker announced: its rank and its cause in its own words, and how long each side had
    /// waited when it reached this worker.
    struct PeerFailure
    {
        std::uint32_t m_rank = 0;
        std::string m_reason;
        /// How long the other worker's transfer or wait that was given up (its wait ran out of time) had waited by
        /// the announcement, in seconds; negative when its failure was none of its waits running out.
        double m_theirWait = -1.0;
        /// How long the transfer of this worker that met the announcement had waited for it by then, in seconds.
        double m_ownWait = 0.0;

        /// Whether the other worker gave up waiting, and this worker had come to its wait at least half the time-out
        /// `timeout` after the other came to its own: this worker was the one it waited for (a worker that only
        /// waited alongside had waited about as long).
        bool cameAfterTheOtherGaveUp(double timeout) const
        {
            return m_theirWait >= 0.0 && m_ownWait < m_theirWait - 0.5 * timeout;
        }
    };

    /// MPI_Init_thread asking for serialised calls (the MPI thread and the host's main thread never call at once);
    /// false when the library cannot give that.
    static bool initialize(int* argc, char*** argv);

    OpenMpiWorld();
    explicit OpenMpiWorld(const Options& options);
    ~OpenMpiWorld() override;
    OpenMpiWorld(const OpenMpiWorld&) = delete;
    OpenMpiWorld& operator=(const OpenMpiWorld&) = delete;

    std::uint32_t numWorkers() const override { return m_size; }
    std::uint32_t ownNodeRank() const override { return m_rank; }
    bool supportsDistributedComputation() const override { return m_size > 1; }
    double getTimeout() const override { return m_options.timeout; }
    std::uint32_t getLoadBalancerWindowSize() const override { return m_options.windowSize; }
    bool verboseLogging() const override { return m_options.verbose; }
    bool enableBusyWaiting() const override { return m_options.busyWaiting; }
    bool useFluidParticleBasedLoadBalancing() const override { return m_options.particleBasedBalancing; }
    void globalBarrier() override;
    void sendData(unsigned char* data, unsigned long bytes, unsigned int rank) override;
    /// Throws std::runtime_error when the message holds another number of bytes.
    void receiveData(unsigned char* data, unsigned long bytes, unsigned int rank) override;
    void gatherData(
        const unsigned char* data, unsigned long bytes, unsigned char* received, unsigned int root) override;
    /// Every worker must broadcast and gather through this backend: a nonblocking collective matches no blocking one.
    void broadcastData(unsigned char* data, unsigned long bytes, unsigned int root) override;

    /// Tells every other worker that this one failed, with `reason` (the first kilobytes of it): their waits for
    /// transfers end with it. This worker's own transfers end at once from now on. Callable from any thread; a
    /// second call sends nothing. When a transfer of this worker was given up because its wait ran out of time, or
    /// a wait of the world ran out of time (Core::MPI::World::timedOutWaitStart: a gathered column's), the
    /// announcement says how long the first of them had waited (PeerFailure::m_theirWait).
    void announceFailure(const std::string& reason);
    /// The first failure of another worker that one of this worker's transfers met, if any.
    std::optional<PeerFailure> peerFailure() const;
    /// Whether the worker that gives the account in this one's place (exchangeOutcomes) has named it silent: its
    /// word has arrived, and this worker then adds nothing (a stopped worker 0 that the job's end woke records no
    /// frame after the account). Takes nothing off the channel. True at once when a transfer's wait has seen the
    /// word; otherwise looks up to `probes` times in a row, each look driving the library's progress (a word that
    /// is there is seen by the second), without waiting between them.
    bool namedSilent(int probes) const;

protected:
    /// What a transfer is, for its errors: "<verb> <bytes> bytes <preposition> rank <rank>", or the verb alone
    /// without a preposition.
    struct Transfer
    {
        const char* m_verb;
        const char* m_preposition;
        unsigned long m_bytes;
        unsigned int m_rank;
        /// A collective: it cannot be cancelled when it is given up.
        bool m_collective;
        std::string text() const;
    };
    MPI_Comm communicator() const { return m_communicator; }
    /// Waits for the requests as the class comment says and returns the MPI result; throws when the wait is
    /// given up.
    int completeAll(int count, MPI_Request* requests, MPI_Status* statuses, const Transfer& transfer);
    /// Posts the receive of the next message of `rank` on the transfers' tag once it has arrived (its size known),
    /// waiting for it as completeAll waits; `requests` (a send already posted) are given up with the wait. A message
    /// of `bytes` bytes is posted into `data` as `receive` and MPI_SUCCESS returned (another MPI result when a call
    /// failed). One of another size is taken off the line into the backend's scratch, nothing of it written into
    /// `data`, `requests` are given up, and it throws std::runtime_error naming both sizes: a worker that disagrees
    /// with another on a message's size never has its memory written past a buffer, and the next message is read
    /// from where it starts.
    int postReceiveOfSize(unsigned char* data, unsigned long bytes, unsigned int rank, int count, MPI_Request* requests,
        const Transfer& transfer, MPI_Request& receive);
    /// The lock under which every MPI call of the backend is made.
    std::mutex& callMutex() const { return m_callMutex; }
    /// Throws when this worker gave up its transfers (lock held): nothing new is posted then.
    void throwIfAbandoned(const Transfer& transfer) const;

private:
    /// Looks for a failure announced by another worker (lock held) and throws it; the transfer that looks has
    /// waited `waited` for its peers.
    void throwAnnouncedFailure(std::chrono::steady_clock::duration waited);
    /// With a failure announced and not taken yet (lock held): whether the transfer's requests still complete within
    /// a short grace, `result` their test's result. A worker that failed after its part of the transfer (a broadcast
    /// it sent, then a failure of its own) is then seen to have done that part, whose data its announcement may have
    /// overtaken; the announcement stays for the next transfer.
    template <class Test>
    bool completesWithinFailureGrace(const Test& test, int& result);
    [[noreturn]] void throwPeerFailure() const;
    /// Notes that a transfer that started at `transferStart` is given up because its wait ran out of time (lock
    /// held); the first one counts.
    void noteGivenUpForTime(std::chrono::steady_clock::time_point transferStart);
    /// Leaves the requests of a transfer that is given up so that no late message writes into the caller's memory
    /// (lock held).
    void giveUp(int count, MPI_Request* requests, bool collective);
    /// completeAll's wait, done when `test(result)` (called under the lock) says so.
    template <class Test>
    int waitUntil(int count, MPI_Request* requests, const Transfer& transfer, const Test& test);

    Options m_options;
    MPI_Comm m_communicator = MPI_COMM_WORLD;
    std::uint32_t m_rank = 0;
    std::uint32_t m_size = 1;
    mutable std::mutex m_callMutex;
    /// Set once this worker announced its failure or met another's: no transfer waits any more.
    std::atomic<bool> m_abandoned { false };
    bool m_announced = false;
    /// Set by a transfer's wait or namedSilent once the word naming this worker silent has arrived (lock held).
    mutable bool m_namedSilent = false;
    std::optional<PeerFailure> m_peerFailure;
    /// The announcement: how long a given-up transfer had waited (a double) and the cause; the messages in flight
    /// read it.
    std::string m_ownFailure;
    /// When the first transfer that was given up because its wait ran out of time had started (lock held).
    std::optional<std::chrono::steady_clock::time_point> m_givenUpTransferStart;
    /// What collectives receive into before the bytes reach the caller (MPI thread).
    std::vector<unsigned char> m_collectiveScratch;
    /// Where a message of a size its receiver did not expect is taken off the line (MPI thread).
    std::vector<unsigned char> m_refusedScratch;
};

/// The same host with the halo exchange's two directions in flight at once (receive posted, send posted, both
/// awaited), on the communicator and tag of the blocking transfers.
class OpenMpiPairWorld : public OpenMpiWorld, public Core::MPI::PairExchangeInterface
{
public:
    using OpenMpiWorld::OpenMpiWorld;
    /// Throws std::runtime_error when a transfer fails or the arrived message holds another number of bytes.
    void exchangeData(const unsigned char* send, unsigned long sendBytes, unsigned char* receive,
        unsigned long receiveBytes, unsigned int rank) override;
};

/// How one worker's part of a run ended, as a host reports it when the run is over.
struct WorkerOutcome
{
    enum class Kind : std::int32_t {
        Succeeded = 0,
        /// The worker failed on its own; `m_reason` says why.
        Failed = 1,
        /// The worker stopped because worker `m_cause` failed.
        Stopped = 2,
        /// Worker 0 heard nothing from the worker in time.
        Silent = 3,
        /// The worker's wait for the others ran out of time; `m_reason` says where.
        TimedOut = 4,
        /// The worker did not answer within the time-out and the others gave up waiting for it, which it found when
        /// it went on (it was paused or too slow); `m_cause` is the worker whose give-up it met, or its own rank.
        Late = 5,
        /// The worker ran its part of a complete run, but did not run for the time-out near its end (stopped, a
        /// paused node): where another worker's wait ran out of time, it is the one that was waited for, and late.
        Stalled = 6,
    };
    Kind m_kind = Kind::Succeeded;
    std::uint32_t m_cause = 0;
    std::string m_reason;
};

/// How the end of a run went for this worker (exchangeOutcomes).
struct RunAccount
{
    /// When this worker gives the account: the outcomes of all workers in rank order (Silent for one it did not
    /// hear from). Otherwise this worker's own once the worker that gives the account released it, nothing when none
    /// did.
    std::vector<WorkerOutcome> m_outcomes;
    /// This worker gives the account: worker 0, or worker 1 when worker 0 did not answer.
    bool m_reports = false;
    /// The worker that gives the account did not hear from this one in time and names it as silent: this worker
    /// adds nothing to the account.
    bool m_declaredSilent = false;
};

/// Ends a run on MPI_COMM_WORLD after the backend is gone (plain MPI calls; no other thread may call MPI). Every
/// worker hands its outcome to worker 0, which answers at once that it is there, waits up to `timeoutSeconds` for
/// all outcomes and then releases the others; the workers from 2 on hand it to worker 1 too. Worker 1 hands its own
/// once it has worker 0's word, which answers it, and worker 0 calls `beforeAccount` (its last line before the
/// account, "Done") only once it has that answer, or none came within `timeoutSeconds`: worker 1 then no longer gives
/// the account in its place, so nothing worker 0 says comes after an account of worker 1's. Worker 1 gives the
/// account instead when worker 0 does not answer: within `timeoutSeconds` and 2 s more once a worker's wait ran out
/// of time (its waits then stopped for a silent worker, and the live workers come to the end together), else 10 s
/// more, as worker 0 may come to the end later (2 s too when `runComplete`: every worker agreed after the run's last
/// step, which worker 0 makes once its last frame and the record are written, so all it has left is to close the
/// scene). Whoever gives the account releases the workers it heard from and tells the silent ones; the others wait
/// for that, so that none leaves before the account is given (the launcher ends every worker once one returns with a
/// failure). Every bound counts the time this worker ran (Core::MPI::RunningClock). Worker 0 also stops waiting for
/// worker 1's answer once `jobEnds` says that the launcher is ending the job (a worker that ended without it, a
/// signal): worker 1 ends with it and gives no account, so worker 0's "Done" must not wait for it.
RunAccount exchangeOutcomes(const WorkerOutcome& own, double timeoutSeconds, bool runComplete,
    const std::function<void()>& beforeAccount, const std::function<bool()>& jobEnds);

} // namespace Merix::OpenMpi
