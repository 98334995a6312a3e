#include "mpi/open_mpi_world.h"

#include "core/parallel/look_out.h"
#include "core/workers/mpi_world.h"
#include "core/workers/running_clock.h"

#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace Merix::OpenMpi {

namespace {

int messageSize(unsigned long bytes)
{
    if (bytes > static_cast<unsigned long>(INT_MAX))
        throw std::length_error("A message of " + std::to_string(bytes) + " bytes exceeds one MPI transfer.");
    return static_cast<int>(bytes);
}

// The engine's transfers use tag 0; a worker's failure, the outcomes at the end of a run and worker 0's release
// travel on tags of their own, so that they never match a transfer.
constexpr int kFailureTag = 7001;
constexpr int kOutcomeTag = 7002;
constexpr int kReleaseTag = 7003;
// The word of the worker that gives the account to one it names silent.
constexpr int kSilenceTag = 7005;
// An announced cause is cut to this many bytes: it stays one small message that needs no receiver to complete.
constexpr std::size_t kLongestReason = 1000;
// A transfer outlives the world's wait by this much before it is given up: a waiter that timed out reports first,
// and an answer that comes a little late still lands where the job expects it.
constexpr double kTransferGraceSeconds = 10.0;

// How a wait for a peer passes its time: tight tests, then tests between yields, then tests between sleeps that
// double up to the longest. A peer that answers within the tight spell costs no system call; one that answers
// during a sleep is seen when the thread wakes, which on a loaded machine can take far longer than the sleep, so
// the yields last as long as the waiters' own look-out (1 ms): with 100 µs, back-to-back exchanges of the halo
// benchmark fell into sleeping on every protocol step and took four times as long. Where another program keeps
// the core busy, a yield hands it over for that program's whole time slice: the yields then end at once and the
// wait sleeps (ParallelUtils::LookOut), which a woken thread's scheduler answers within tens of microseconds.
constexpr auto kSpin = std::chrono::microseconds(20);
constexpr auto kYield = std::chrono::microseconds(1000);
constexpr auto kLongestSleep = std::chrono::microseconds(50);
// How long a transfer still waits for its own data once another worker has announced a failure: the data that
// worker sent before it failed can arrive after the announcement.
constexpr auto kAnnouncedFailureGrace = std::chrono::milliseconds(250);

[[noreturn]] void throwTransferError(
    const char* verb, const char* preposition, unsigned long bytes, unsigned int rank, int error)
{
    throw std::runtime_error(std::string(verb) + " " + std::to_string(bytes) + " bytes " + preposition + " rank "
        + std::to_string(rank) + " failed with MPI error " + std::to_string(error) + ".");
}

/// Tests the send requests until they are done or `until` has passed, sleeping a little between tests; requests
/// left are freed (their small messages complete on their own). For the end of a run and announcements only.
void completeBriefly(std::vector<MPI_Request>& requests, std::chrono::steady_clock::time_point until)
{
    while (!requests.empty()) {
        int done = 0;
        if (MPI_Testall(static_cast<int>(requests.size()), requests.data(), &done, MPI_STATUSES_IGNORE) != MPI_SUCCESS
            || done || std::chrono::steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (MPI_Request& request : requests)
        if (request != MPI_REQUEST_NULL)
            MPI_Request_free(&request);
    requests.clear();
}

std::chrono::steady_clock::duration secondsFrom(double seconds)
{
    if (!(seconds > 0.0))
        return std::chrono::steady_clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(seconds, 1e9)));
}

} // namespace

bool OpenMpiWorld::initialize(int* argc, char*** argv)
{
    // The backend waits for its transfers itself (completeAll). Open MPI turns mpi_yield_when_idle on for a node
    // with more workers than cores, and its progress then yields inside every test: where another program keeps
    // the core busy, each yield hands the core over for that program's time slice (3 workers on 4 busy cores took
    // 76 s with it against 9 s without). A setting of the user's (mpirun's --mca or -x) is kept.
    setenv("OMPI_MCA_mpi_yield_when_idle", "0", 0);
    int provided = MPI_THREAD_SINGLE;
    if (MPI_Init_thread(argc, argv, MPI_THREAD_SERIALIZED, &provided) != MPI_SUCCESS)
        return false;
    return provided >= MPI_THREAD_SERIALIZED;
}

OpenMpiWorld::OpenMpiWorld()
    : OpenMpiWorld(Options {})
{ }

OpenMpiWorld::OpenMpiWorld(const Options& options)
    : m_options(options)
{
    // A message longer than its receive buffer is reported to the receiver instead of ending every rank.
    MPI_Comm_set_errhandler(m_communicator, MPI_ERRORS_RETURN);
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(m_communicator, &rank);
    MPI_Comm_size(m_communicator, &size);
    m_rank = static_cast<std::uint32_t>(rank);
    m_size = static_cast<std::uint32_t>(size);
}

// Nothing to release: the world may delete the backend after MPI_Finalize. Announcements still in flight were
// freed when they were sent.
OpenMpiWorld::~OpenMpiWorld() = default;

/// Completes the requests without holding a core for the whole wait. The halo exchanges are queued before the
/// computation that overlaps them, so the MPI thread usually waits for a peer that is still computing; Open MPI's
/// own blocking calls poll its shared-memory queues without pause meanwhile, and that thread took a core from the
/// workers' compute threads where all of them share the machine's cores. Tests in a tight loop first (a peer about
/// to answer costs no wake-up), then with yields, then with sleeps that grow to a bound. Past the tight spell it
/// also looks for another worker's announced failure.
int OpenMpiWorld::completeAll(int count, MPI_Request* requests, MPI_Status* statuses, const Transfer& transfer)
{
    return waitUntil(count, requests, transfer, [&](int& result) {
        int done = 0;
        result = MPI_Testall(count, requests, &done, statuses);
        return result != MPI_SUCCESS || done != 0;
    });
}

template <class Test>
int OpenMpiWorld::waitUntil(int count, MPI_Request* requests, const Transfer& transfer, const Test& test)
{
    thread_local const bool slackSet = [] {
        // The default timer slack of 50 µs would stretch every short sleep by that much.
        prctl(PR_SET_TIMERSLACK, 1000UL, 0UL, 0UL, 0UL);
        return true;
    }();
    (void)slackSet;
    const auto start = std::chrono::steady_clock::now();
    // The limit counts the time this process ran (Core::MPI::RunningClock): a job stopped and continued as a whole
    // goes on. The waits told to the others are the steady clock's, as they saw them.
    Core::MPI::RunningClock clock;
    const double limitSeconds = std::max(0.0, m_options.timeout) + kTransferGraceSeconds;
    const auto limit = clock.now() + secondsFrom(limitSeconds);
    auto sleep = std::chrono::microseconds(2);
    std::optional<ParallelUtils::LookOut> lookOut;
    bool lookedForSilence = false;
    while (true) {
        const auto running = clock.now();
        const auto waited = std::chrono::steady_clock::now() - start;
        {
            std::lock_guard lock(m_callMutex);
            try {
                throwIfAbandoned(transfer);
                int result = MPI_SUCCESS;
                if (test(result))
                    return result;
                if (waited >= kSpin) {
                    int arrived = 0;
                    if (MPI_Iprobe(MPI_ANY_SOURCE, kFailureTag, m_communicator, &arrived, MPI_STATUS_IGNORE)
                            == MPI_SUCCESS
                        && arrived) {
                        int completed = MPI_SUCCESS;
                        if (completesWithinFailureGrace(test, completed))
                            return completed;
                        throwAnnouncedFailure(waited);
                    }
                    // Noted for the check before a frame's record, which then need not look for it; once a wait, so
                    // that the wait's turns probe no more than they did.
                    if (!m_namedSilent && !lookedForSilence) {
                        lookedForSilence = true;
                        int named = 0;
                        m_namedSilent
                            = MPI_Iprobe(MPI_ANY_SOURCE, kSilenceTag, m_communicator, &named, MPI_STATUS_IGNORE)
                                == MPI_SUCCESS
                            && named;
                    }
                    // The world's wait for this job ran out of time, and its caller leaves once the thread has left
                    // the transfer: the transfer is given up before it could write into the caller's memory.
                    if (Core::MPI::World::runningJobGivenUp()) {
                        noteGivenUpForTime(start);
                        throw Core::MPI::RunStoppedError(transfer.text() + " was given up: the wait for it timed out.");
                    }
                }
                if (waited >= kSpin && running >= limit) {
                    noteGivenUpForTime(start);
                    throw Core::MPI::TimeoutException(transfer.text() + " did not complete within "
                        + std::to_string(static_cast<long long>(limitSeconds)) + " s.");
                }
            } catch (...) {
                giveUp(count, requests, transfer.m_collective);
                throw;
            }
        }
        if (waited < kSpin)
            continue;
        if (!lookOut)
            lookOut.emplace(std::chrono::duration_cast<std::chrono::microseconds>(kYield - kSpin));
        if (lookOut->look())
            continue;
        std::this_thread::sleep_for(sleep);
        sleep = std::min(2 * sleep, kLongestSleep);
    }
}

void OpenMpiWorld::throwIfAbandoned(const Transfer& transfer) const
{
    if (!m_abandoned.load(std::memory_order_relaxed))
        return;
    if (m_peerFailure)
        throwPeerFailure();
    throw Core::MPI::RunStoppedError(transfer.text() + " was given up: this worker failed.");
}

void OpenMpiWorld::giveUp(int count, MPI_Request* requests, bool collective)
{
    // A receive still posted would write into the caller's memory whenever a late message arrives: it is cancelled.
    // A collective cannot be cancelled; it received into the backend's scratch, which is kept to the process's end.
    if (collective) {
        static std::vector<std::vector<unsigned char>> retired;
        retired.push_back(std::move(m_collectiveScratch));
        m_collectiveScratch.clear();
        return;
    }
    for (int k = 0; k < count; ++k)
        if (requests[k] != MPI_REQUEST_NULL)
            MPI_Cancel(&requests[k]);
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (std::chrono::steady_clock::now() < until) {
        int done = 0;
        if (MPI_Testall(count, requests, &done, MPI_STATUSES_IGNORE) != MPI_SUCCESS || done)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void OpenMpiWorld::noteGivenUpForTime(std::chrono::steady_clock::time_point transferStart)
{
    if (!m_givenUpTransferStart)
        m_givenUpTransferStart = transferStart;
}

template <class Test>
bool OpenMpiWorld::completesWithinFailureGrace(const Test& test, int& result)
{
    const auto until = std::chrono::steady_clock::now() + kAnnouncedFailureGrace;
    while (true) {
        if (test(result))
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(kLongestSleep);
    }
}

void OpenMpiWorld::throwAnnouncedFailure(std::chrono::steady_clock::duration waited)
{
    int arrived = 0;
    MPI_Status status;
    if (MPI_Iprobe(MPI_ANY_SOURCE, kFailureTag, m_communicator, &arrived, &status) != MPI_SUCCESS || !arrived)
        return;
    int bytes = 0;
    MPI_Get_count(&status, MPI_CHAR, &bytes);
    std::string message(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
    MPI_Recv(message.data(), std::max(bytes, 0), MPI_CHAR, status.MPI_SOURCE, kFailureTag, m_communicator,
        MPI_STATUS_IGNORE);
    PeerFailure failure { static_cast<std::uint32_t>(status.MPI_SOURCE), {}, -1.0,
        std::chrono::duration<double>(waited).count() };
    // The other worker's given-up wait, then its cause.
    if (message.size() >= sizeof failure.m_theirWait) {
        std::memcpy(&failure.m_theirWait, message.data(), sizeof failure.m_theirWait);
        failure.m_reason = message.substr(sizeof failure.m_theirWait);
    } else {
        failure.m_reason = "its announcement arrived damaged.";
    }
    if (!(failure.m_theirWait >= 0.0))
        failure.m_theirWait = -1.0;
    m_peerFailure = std::move(failure);
    m_abandoned.store(true);
    throwPeerFailure();
}

void OpenMpiWorld::throwPeerFailure() const
{
    throw PeerFailureError("Worker " + std::to_string(m_peerFailure->m_rank) + " failed: " + m_peerFailure->m_reason);
}

void OpenMpiWorld::announceFailure(const std::string& reason)
{
    std::lock_guard lock(m_callMutex);
    m_abandoned.store(true);
    if (m_announced)
        return;
    m_announced = true;
    // How long the transfer given up for time, or the world's wait that ran out of time (for a gathered column,
    // which gives no transfer up), had waited by now: a worker that comes to its wait only now meets the
    // announcement after a far shorter wait of its own, and can tell that it was the one waited for.
    std::optional<std::chrono::steady_clock::time_point> waitStart = m_givenUpTransferStart;
    if (const auto worldWait = Core::MPI::World::Instance()->timedOutWaitStart();
        worldWait && (!waitStart || *worldWait < *waitStart))
        waitStart = worldWait;
    const double theirWait
        = waitStart ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *waitStart).count() : -1.0;
    m_ownFailure.assign(reinterpret_cast<const char*>(&theirWait), sizeof theirWait);
    m_ownFailure += reason.empty() ? std::string("an unknown failure") : reason.substr(0, kLongestReason);
    std::vector<MPI_Request> requests;
    for (std::uint32_t rank = 0; rank < m_size; ++rank) {
        if (rank == m_rank)
            continue;
        MPI_Request request = MPI_REQUEST_NULL;
        if (MPI_Isend(m_ownFailure.data(), static_cast<int>(m_ownFailure.size()), MPI_CHAR, static_cast<int>(rank),
                kFailureTag, m_communicator, &request)
            == MPI_SUCCESS)
            requests.push_back(request);
    }
    completeBriefly(requests, std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

std::optional<OpenMpiWorld::PeerFailure> OpenMpiWorld::peerFailure() const
{
    std::lock_guard lock(m_callMutex);
    return m_peerFailure;
}

bool OpenMpiWorld::namedSilent(int probes) const
{
    // A word that is there takes a probe or two to be seen: the first one's progress takes it in. The word was sent
    // before the job's end woke this worker, so it is there by now or not at all; no wait between the looks.
    // A single worker has no one to name it.
    if (m_size < 2)
        return false;
    std::lock_guard lock(m_callMutex);
    for (int probe = 0; probe < probes && !m_namedSilent; ++probe) {
        int arrived = 0;
        if (MPI_Iprobe(MPI_ANY_SOURCE, kSilenceTag, m_communicator, &arrived, MPI_STATUS_IGNORE) != MPI_SUCCESS)
            return false;
        m_namedSilent = arrived != 0;
    }
    return m_namedSilent;
}

void OpenMpiWorld::globalBarrier()
{
    MPI_Request request = MPI_REQUEST_NULL;
    int result = MPI_SUCCESS;
    const Transfer transfer { "The barrier of all workers", nullptr, 0, 0, true };
    {
        std::lock_guard lock(m_callMutex);
        throwIfAbandoned(transfer);
        result = MPI_Ibarrier(m_communicator, &request);
    }
    if (result == MPI_SUCCESS)
        result = completeAll(1, &request, MPI_STATUSES_IGNORE, transfer);
    if (result != MPI_SUCCESS)
        throw std::runtime_error("The barrier of all workers failed with MPI error " + std::to_string(result) + ".");
}

void OpenMpiWorld::sendData(unsigned char* data, unsigned long bytes, unsigned int rank)
{
    MPI_Request request = MPI_REQUEST_NULL;
    int result = MPI_SUCCESS;
    const Transfer transfer { "Sending", "to", bytes, rank, false };
    {
        std::lock_guard lock(m_callMutex);
        throwIfAbandoned(transfer);
        result = MPI_Isend(data, messageSize(bytes), MPI_BYTE, static_cast<int>(rank), 0, m_communicator, &request);
    }
    if (result == MPI_SUCCESS)
        result = completeAll(1, &request, MPI_STATUSES_IGNORE, transfer);
    if (result != MPI_SUCCESS)
        throwTransferError("Sending", "to", bytes, rank, result);
}

int OpenMpiWorld::postReceiveOfSize(unsigned char* data, unsigned long bytes, unsigned int rank, int count,
    MPI_Request* requests, const Transfer& transfer, MPI_Request& receive)
{
    const int peer = static_cast<int>(rank);
    const int size = messageSize(bytes);
    MPI_Message message = MPI_MESSAGE_NULL;
    MPI_Status status;
    int result = waitUntil(count, requests, transfer, [&](int& probed) {
        int arrived = 0;
        probed = MPI_Improbe(peer, 0, m_communicator, &arrived, &message, &status);
        return probed != MPI_SUCCESS || arrived != 0;
    });
    if (result != MPI_SUCCESS)
        return result;
    int arrived = 0;
    MPI_Get_count(&status, MPI_BYTE, &arrived);
    if (arrived == size) {
        std::lock_guard lock(m_callMutex);
        return MPI_Imrecv(data, size, MPI_BYTE, &message, &receive);
    }
    // Taken off the line whole, so that the worker's next receive from the peer meets the message after it.
    MPI_Request refused = MPI_REQUEST_NULL;
    {
        std::lock_guard lock(m_callMutex);
        m_refusedScratch.resize(static_cast<std::size_t>(std::max(arrived, 0)));
        result = MPI_Imrecv(m_refusedScratch.data(), std::max(arrived, 0), MPI_BYTE, &message, &refused);
    }
    if (result == MPI_SUCCESS)
        completeAll(1, &refused, MPI_STATUSES_IGNORE, transfer);
    {
        std::lock_guard lock(m_callMutex);
        giveUp(count, requests, false);
    }
    throw std::runtime_error("Received " + std::to_string(arrived) + " bytes from rank " + std::to_string(rank)
        + " where " + std::to_string(bytes) + " were expected.");
}

void OpenMpiWorld::receiveData(unsigned char* data, unsigned long bytes, unsigned int rank)
{
    MPI_Request request = MPI_REQUEST_NULL;
    const Transfer transfer { "Receiving", "from", bytes, rank, false };
    {
        std::lock_guard lock(m_callMutex);
        throwIfAbandoned(transfer);
    }
    int result = postReceiveOfSize(data, bytes, rank, 0, nullptr, transfer, request);
    if (result == MPI_SUCCESS)
        result = completeAll(1, &request, MPI_STATUSES_IGNORE, transfer);
    if (result != MPI_SUCCESS)
        throwTransferError("Receiving", "from", bytes, rank, result);
}

void OpenMpiPairWorld::exchangeData(const unsigned char* send, unsigned long sendBytes, unsigned char* receive,
    unsigned long receiveBytes, unsigned int rank)
{
    // The send first: the receive is posted once the peer's message is there and its size known.
    MPI_Request requests[2] = { MPI_REQUEST_NULL, MPI_REQUEST_NULL };
    const int peer = static_cast<int>(rank);
    int result = MPI_SUCCESS;
    const Transfer transfer { "Exchanging", "with", sendBytes + receiveBytes, rank, false };
    {
        std::lock_guard lock(callMutex());
        throwIfAbandoned(transfer);
        if (sendBytes != 0)
            result = MPI_Isend(send, messageSize(sendBytes), MPI_BYTE, peer, 0, communicator(), &requests[1]);
    }
    if (result == MPI_SUCCESS && receiveBytes != 0)
        result = postReceiveOfSize(receive, receiveBytes, rank, 2, requests, transfer, requests[0]);
    const int waited = completeAll(2, requests, MPI_STATUSES_IGNORE, transfer);
    if (result == MPI_SUCCESS)
        result = waited;
    if (result != MPI_SUCCESS)
        throw std::runtime_error("Exchanging " + std::to_string(sendBytes) + " and " + std::to_string(receiveBytes)
            + " bytes with rank " + std::to_string(rank) + " failed with MPI error " + std::to_string(result) + ".");
}

void OpenMpiWorld::gatherData(
    const unsigned char* data, unsigned long bytes, unsigned char* received, unsigned int root)
{
    const int size = messageSize(bytes);
    const bool isRoot = root == m_rank;
    MPI_Request request = MPI_REQUEST_NULL;
    int result = MPI_SUCCESS;
    const Transfer transfer { "Gathering", "at", bytes, root, true };
    {
        std::lock_guard lock(m_callMutex);
        throwIfAbandoned(transfer);
        m_collectiveScratch.resize(isRoot ? static_cast<std::size_t>(bytes) * m_size : 0);
        result = MPI_Igather(data, size, MPI_BYTE, m_collectiveScratch.data(), size, MPI_BYTE, static_cast<int>(root),
            m_communicator, &request);
    }
    if (result == MPI_SUCCESS)
        result = completeAll(1, &request, MPI_STATUSES_IGNORE, transfer);
    if (result != MPI_SUCCESS)
        throwTransferError("Gathering", "at", bytes, root, result);
    if (isRoot && !m_collectiveScratch.empty())
        std::memcpy(received, m_collectiveScratch.data(), m_collectiveScratch.size());
}

void OpenMpiWorld::broadcastData(unsigned char* data, unsigned long bytes, unsigned int root)
{
    const bool isRoot = root == m_rank;
    MPI_Request request = MPI_REQUEST_NULL;
    int result = MPI_SUCCESS;
    const Transfer transfer { "Broadcasting", "from", bytes, root, true };
    {
        std::lock_guard lock(m_callMutex);
        throwIfAbandoned(transfer);
        // The other workers receive into the backend's scratch: a broadcast that is given up may still write there.
        unsigned char* target = data;
        if (!isRoot) {
            m_collectiveScratch.resize(bytes);
            target = m_collectiveScratch.data();
        }
        result = MPI_Ibcast(target, messageSize(bytes), MPI_BYTE, static_cast<int>(root), m_communicator, &request);
    }
    if (result == MPI_SUCCESS)
        result = completeAll(1, &request, MPI_STATUSES_IGNORE, transfer);
    if (result != MPI_SUCCESS)
        throwTransferError("Broadcasting", "from", bytes, root, result);
    if (!isRoot && bytes != 0)
        std::memcpy(data, m_collectiveScratch.data(), bytes);
}

std::string OpenMpiWorld::Transfer::text() const
{
    if (!m_preposition)
        return m_verb;
    return std::string(m_verb) + " " + std::to_string(m_bytes) + " bytes " + m_preposition + " rank "
        + std::to_string(m_rank);
}

// The end of a run.

namespace {

std::vector<char> encodeOutcome(const WorkerOutcome& outcome)
{
    const std::string reason = outcome.m_reason.substr(0, kLongestReason);
    std::vector<char> bytes(8 + reason.size());
    const auto kind = static_cast<std::int32_t>(outcome.m_kind);
    std::memcpy(bytes.data(), &kind, 4);
    std::memcpy(bytes.data() + 4, &outcome.m_cause, 4);
    std::memcpy(bytes.data() + 8, reason.data(), reason.size());
    return bytes;
}

WorkerOutcome decodeOutcome(const std::vector<char>& bytes)
{
    WorkerOutcome outcome;
    if (bytes.size() < 8) {
        outcome.m_kind = WorkerOutcome::Kind::Failed;
        outcome.m_reason = "its outcome arrived damaged.";
        return outcome;
    }
    std::int32_t kind = 0;
    std::memcpy(&kind, bytes.data(), 4);
    std::memcpy(&outcome.m_cause, bytes.data() + 4, 4);
    // Silent is worker 0's own verdict; no worker sends it.
    const bool known = (kind >= 0 && kind <= 2) || kind == static_cast<std::int32_t>(WorkerOutcome::Kind::TimedOut)
        || kind == static_cast<std::int32_t>(WorkerOutcome::Kind::Late)
        || kind == static_cast<std::int32_t>(WorkerOutcome::Kind::Stalled);
    outcome.m_kind = known ? static_cast<WorkerOutcome::Kind>(kind) : WorkerOutcome::Kind::Failed;
    outcome.m_reason.assign(bytes.data() + 8, bytes.size() - 8);
    return outcome;
}

} // namespace

namespace {

// Worker 0's word that it came to the end.
constexpr int kPresenceTag = 7004;
// How often a worker that is about to decide on a word it has not seen looks once more: a word that arrived may take
// a probe or two to be seen, the first one's progress taking it in.
constexpr int kLastLooks = 20;
// How much later than worker 1 a live worker 0 may come to the end of a run that ran out of time: it writes the
// statistics the others do not.
constexpr double kPresenceGraceSeconds = 2.0;

using Clock = std::chrono::steady_clock;
using Core::MPI::RunningClock;

bool messageArrived(int source, int tag, MPI_Status* status = MPI_STATUS_IGNORE)
{
    int arrived = 0;
    return MPI_Iprobe(source, tag, MPI_COMM_WORLD, &arrived, status) == MPI_SUCCESS && arrived;
}

/// Receives a one-byte word that has arrived, if one has.
bool takeWord(int source, int tag)
{
    MPI_Status status;
    if (!messageArrived(source, tag, &status))
        return false;
    char word = 0;
    MPI_Recv(&word, 1, MPI_CHAR, status.MPI_SOURCE, tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
    return true;
}

/// Sends posted at the end of a run, with the worker each goes to.
struct EndSends
{
    std::vector<MPI_Request> requests;
    std::vector<int> ranks;

    void add(int rank, MPI_Request request)
    {
        requests.push_back(request);
        ranks.push_back(rank);
    }

    /// Completes the sends briefly, leaving those to workers that did not answer in flight at once: a stopped
    /// process takes in nothing, and its messages wait in its queue all the same.
    void complete(const std::vector<bool>& heard)
    {
        std::vector<MPI_Request> waited;
        for (std::size_t k = 0; k < requests.size(); ++k) {
            if (heard[static_cast<std::size_t>(ranks[k])])
                waited.push_back(requests[k]);
            else if (requests[k] != MPI_REQUEST_NULL)
                MPI_Request_free(&requests[k]);
        }
        completeBriefly(waited, Clock::now() + std::chrono::seconds(1));
        requests.clear();
        ranks.clear();
    }
};

void sendWord(int rank, int tag, EndSends& sends)
{
    static const char kWord = 1;
    MPI_Request request = MPI_REQUEST_NULL;
    if (MPI_Isend(&kWord, 1, MPI_CHAR, rank, tag, MPI_COMM_WORLD, &request) == MPI_SUCCESS)
        sends.add(rank, request);
}

/// Takes the word of `tag` from `source` that has arrived, looking kLastLooks times a millisecond apart.
bool takeWordAtLast(int source, int tag)
{
    for (int look = 0; look < kLastLooks; ++look) {
        if (takeWord(source, tag))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

/// Receives the outcomes that have arrived from the workers `from` on that were not heard from yet.
void receiveOutcomes(std::vector<WorkerOutcome>& outcomes, std::vector<bool>& heard, int from)
{
    for (int worker = from; worker < static_cast<int>(outcomes.size()); ++worker) {
        MPI_Status status;
        if (heard[static_cast<std::size_t>(worker)] || !messageArrived(worker, kOutcomeTag, &status))
            continue;
        int bytes = 0;
        MPI_Get_count(&status, MPI_CHAR, &bytes);
        std::vector<char> message(static_cast<std::size_t>(std::max(bytes, 0)));
        MPI_Recv(message.data(), std::max(bytes, 0), MPI_CHAR, worker, kOutcomeTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        outcomes[static_cast<std::size_t>(worker)] = decodeOutcome(message);
        heard[static_cast<std::size_t>(worker)] = true;
    }
}

/// Receives outcomes from the workers `from` on until all arrived or the running time `until` has passed; true when
/// the worker that gives the account named this one silent meanwhile.
bool collectOutcomes(std::vector<WorkerOutcome>& outcomes, std::vector<bool>& heard, int from, RunningClock& clock,
    Clock::time_point until)
{
    while (true) {
        receiveOutcomes(outcomes, heard, from);
        if (takeWord(MPI_ANY_SOURCE, kSilenceTag))
            return true;
        if (std::all_of(heard.begin() + from, heard.end(), [](bool h) { return h; }) || clock.now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
}

/// Whether a wait of a worker heard from ran out of time: its own, or the others' on a late worker.
bool anyTimedOut(const std::vector<WorkerOutcome>& outcomes, const std::vector<bool>& heard)
{
    for (std::size_t worker = 0; worker < outcomes.size(); ++worker)
        if (heard[worker]
            && (outcomes[worker].m_kind == WorkerOutcome::Kind::TimedOut
                || outcomes[worker].m_kind == WorkerOutcome::Kind::Late))
            return true;
    return false;
}

} // namespace

RunAccount exchangeOutcomes(const WorkerOutcome& own, double timeoutSeconds, bool runComplete,
    const std::function<void()>& beforeAccount, const std::function<bool()>& jobEnds)
{
    int rank = 0;
    int size = 1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    RunAccount account;
    if (size == 1) {
        beforeAccount();
        account.m_outcomes = { own };
        account.m_reports = true;
        return account;
    }
    // Every bound counts the time this worker ran: a job stopped and continued as a whole here ends as it would have.
    RunningClock clock;
    const auto start = clock.now();
    const auto collect = secondsFrom(timeoutSeconds);
    const auto grace = secondsFrom(kTransferGraceSeconds);
    const std::vector<char> bytes = encodeOutcome(own);
    EndSends sends;
    const auto sendOutcome = [&bytes, &sends](int reporter) {
        MPI_Request request = MPI_REQUEST_NULL;
        if (MPI_Isend(
                bytes.data(), static_cast<int>(bytes.size()), MPI_CHAR, reporter, kOutcomeTag, MPI_COMM_WORLD, &request)
            == MPI_SUCCESS)
            sends.add(reporter, request);
    };
    // Worker 1 gives the account when worker 0 does not: the workers after it tell it their outcomes too. Worker 1
    // tells worker 0 its own once it took worker 0's word, which also answers it.
    if (rank >= 2) {
        sendOutcome(0);
        sendOutcome(1);
    }
    std::vector<WorkerOutcome> outcomes(static_cast<std::size_t>(size));
    std::vector<bool> heard(static_cast<std::size_t>(size), false);
    outcomes[static_cast<std::size_t>(rank)] = own;
    heard[static_cast<std::size_t>(rank)] = true;
    if (rank == 0) {
        for (int worker = 1; worker < size; ++worker)
            sendWord(worker, kPresenceTag, sends);
        // Worker 1's answer (its outcome), or its account in this worker's place.
        while (!heard[1] && !account.m_declaredSilent && clock.now() < start + collect && !jobEnds()) {
            receiveOutcomes(outcomes, heard, 1);
            account.m_declaredSilent = !heard[1] && takeWord(MPI_ANY_SOURCE, kSilenceTag);
            if (!heard[1] && !account.m_declaredSilent)
                std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (!heard[1] && !account.m_declaredSilent)
            account.m_declaredSilent = takeWordAtLast(MPI_ANY_SOURCE, kSilenceTag);
        if (!account.m_declaredSilent) {
            beforeAccount();
            account.m_declaredSilent = collectOutcomes(outcomes, heard, 1, clock, start + collect);
        }
        account.m_reports = !account.m_declaredSilent;
    } else if (rank == 1) {
        // A worker 0 that came to the end says so at once. Once a wait ran out of time, that wait stopped for a
        // silent worker and the live ones come to the end together: a worker 0 that does not answer then is the
        // silent one, and the account follows as soon as it would for another. So too after a complete run: worker
        // 0 agreed after the last step with the others, and only closes the scene before it comes.
        bool present = false;
        while (!present && !account.m_declaredSilent) {
            receiveOutcomes(outcomes, heard, 2);
            present = takeWord(0, kPresenceTag);
            account.m_declaredSilent = takeWord(MPI_ANY_SOURCE, kSilenceTag);
            const bool soon = runComplete || anyTimedOut(outcomes, heard);
            const auto bound = start + collect + (soon ? secondsFrom(kPresenceGraceSeconds) : grace);
            if (present || account.m_declaredSilent)
                break;
            // Before it takes over, a last look for worker 0's word, which may have arrived just now.
            if (clock.now() >= bound) {
                present = takeWordAtLast(0, kPresenceTag);
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (present)
            sendOutcome(0);
        if (!present && !account.m_declaredSilent) {
            account.m_reports = true;
            collectOutcomes(outcomes, heard, 2, clock, start + collect);
        }
    }
    if (account.m_reports) {
        for (int worker = 0; worker < size; ++worker) {
            if (worker == rank)
                continue;
            if (heard[static_cast<std::size_t>(worker)]) {
                sendWord(worker, kReleaseTag, sends);
                continue;
            }
            outcomes[static_cast<std::size_t>(worker)] = WorkerOutcome { WorkerOutcome::Kind::Silent, 0, {} };
            sendWord(worker, kSilenceTag, sends);
        }
        sends.complete(heard);
        account.m_outcomes = std::move(outcomes);
        return account;
    }
    if (!account.m_declaredSilent) {
        // Worker 0 may come to the end later than this worker and then wait its whole time for another; worker 1
        // takes over from it only after its own wait for worker 0.
        const auto releasedBy = start + 2 * (collect + grace);
        while (true) {
            if (takeWord(MPI_ANY_SOURCE, kReleaseTag)) {
                account.m_outcomes = { own };
                break;
            }
            if (takeWord(MPI_ANY_SOURCE, kSilenceTag)) {
                account.m_declaredSilent = true;
                break;
            }
            if (clock.now() >= releasedBy)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    // Not heard from here means not known to have stopped: every send is waited for.
    sends.complete(std::vector<bool>(static_cast<std::size_t>(size), true));
    return account;
}

} // namespace Merix::OpenMpi
