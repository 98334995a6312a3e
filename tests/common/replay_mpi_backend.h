#pragma once

#include "core/workers/mpi_world.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <vector>

namespace Merix::Test {

/// A distributed backend for one process: records what the process sends and replays, per rank, the
/// messages it is to receive. Installed with ReplayMpiBackend::Installed for a test's duration.
class ReplayMpiBackend : public Core::MPI::WorldInterface
{
public:
    using Bytes = std::vector<unsigned char>;
    struct Message
    {
        unsigned int rank;
        Bytes bytes;
    };
    struct Traffic
    {
        std::vector<Message> sent;
        std::map<unsigned int, std::deque<Bytes>> inbox;
    };

    ReplayMpiBackend(std::uint32_t workers, std::uint32_t ownRank, Traffic* traffic)
        : m_workers(workers)
        , m_ownRank(ownRank)
        , m_traffic(traffic)
    { }

    std::uint32_t numWorkers() const override { return m_workers; }
    std::uint32_t ownNodeRank() const override { return m_ownRank; }
    bool supportsDistributedComputation() const override { return true; }
    void sendData(unsigned char* data, unsigned long bytes, unsigned int rank) override
    {
        m_traffic->sent.push_back({ rank, Bytes(data, data + bytes) });
    }
    void receiveData(unsigned char* data, unsigned long bytes, unsigned int rank) override
    {
        std::deque<Bytes>& queue = m_traffic->inbox[rank];
        ASSERT_FALSE(queue.empty()) << "no message left from rank " << rank;
        ASSERT_EQ(queue.front().size(), bytes);
        std::memcpy(data, queue.front().data(), bytes);
        queue.pop_front();
    }

    /// The bytes of a plain value, for inbox entries.
    template <class T>
    static Bytes bytesOf(const T& value)
    {
        Bytes bytes(sizeof(T));
        std::memcpy(bytes.data(), &value, sizeof(T));
        return bytes;
    }

    /// Installs a backend for its lifetime; the single worker comes back afterwards.
    struct Installed
    {
        Installed(std::uint32_t workers, std::uint32_t ownRank, Traffic* traffic)
        {
            Core::MPI::World::Instance()->setMPIImplementation(
                std::make_unique<ReplayMpiBackend>(workers, ownRank, traffic));
        }
        ~Installed() { Core::MPI::World::Instance()->setMPIImplementation(nullptr); }
        Installed(const Installed&) = delete;
        Installed& operator=(const Installed&) = delete;
    };

private:
    std::uint32_t m_workers;
    std::uint32_t m_ownRank;
    Traffic* m_traffic;
};

} // namespace Merix::Test
