#pragma once

#include "core/distribution/mpi_world_interface.h"

#include <mpi.h>

#include <cstdint>

namespace Merix::Test {

/// The Open MPI backend of the distributed tests: blocking byte transfers on a communicator of its own, each
/// receive checked against the bytes that arrived.
class OpenMpiWorld : public Core::MPI::WorldInterface
{
public:
    /// MPI_Init_thread asking for serialised calls (the MPI thread and the test main never call at once); false
    /// when the library cannot give that.
    static bool initialize(int* argc, char*** argv);

    OpenMpiWorld();
    ~OpenMpiWorld() override;
    OpenMpiWorld(const OpenMpiWorld&) = delete;
    OpenMpiWorld& operator=(const OpenMpiWorld&) = delete;

    std::uint32_t numWorkers() const override { return m_size; }
    std::uint32_t ownNodeRank() const override { return m_rank; }
    bool supportsDistributedComputation() const override { return m_size > 1; }
    /// A missing message ends the test run instead of the default quarter of an hour.
    double getTimeout() const override { return 60.0; }
    void sendData(unsigned char* data, unsigned long bytes, unsigned int rank) override;
    /// Throws std::runtime_error when the message holds another number of bytes.
    void receiveData(unsigned char* data, unsigned long bytes, unsigned int rank) override;
    void gatherData(
        const unsigned char* data, unsigned long bytes, unsigned char* received, unsigned int root) override;
    void broadcastData(unsigned char* data, unsigned long bytes, unsigned int root) override;

private:
    MPI_Comm m_communicator = MPI_COMM_NULL;
    std::uint32_t m_rank = 0;
    std::uint32_t m_size = 1;
};

} // namespace Merix::Test
