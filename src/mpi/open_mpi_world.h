#pragma once

#include "core/workers/mpi_pair_exchange.h"
#include "core/workers/mpi_world_interface.h"

#include <mpi.h>

#include <cstdint>

namespace Merix::OpenMpi {

/// The Open MPI backend that hosts install (the distributed tests, the benchmarks, merix_mpi_run): byte transfers on
/// MPI_COMM_WORLD that return once done, each receive checked against the bytes that arrived, and each failed
/// transfer thrown as std::runtime_error. They wait by testing nonblocking calls between yields and short sleeps,
/// not in Open MPI's busy loop, so that the MPI thread leaves the cores to the compute threads while a peer computes.
/// It holds no MPI resource of its own, so its destructor makes no MPI call: the world may delete it after
/// MPI_Finalize.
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

protected:
    MPI_Comm communicator() const { return m_communicator; }

private:
    Options m_options;
    MPI_Comm m_communicator = MPI_COMM_WORLD;
    std::uint32_t m_rank = 0;
    std::uint32_t m_size = 1;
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

} // namespace Merix::OpenMpi
