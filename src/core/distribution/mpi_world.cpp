#include "core/distribution/mpi_world.h"

#include "core/utility/progress_interface.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace Merix::Core::MPI {

WorldInterface::~WorldInterface() = default;

void WorldInterface::sendData(unsigned char*, unsigned long, unsigned int) { }

void WorldInterface::receiveData(unsigned char*, unsigned long, unsigned int) { }

void WorldInterface::gatherData(
    const unsigned char* data, unsigned long bytes, unsigned char* received, unsigned int root)
{
    const std::uint32_t own = ownNodeRank();
    if (own != root) {
        // The backend's send does not write through the pointer; the copy keeps the caller's buffer const.
        std::vector<unsigned char> copy(data, data + bytes);
        sendData(copy.data(), bytes, root);
        return;
    }
    const std::uint32_t workers = std::max<std::uint32_t>(1, numWorkers());
    for (std::uint32_t rank = 0; rank < workers; ++rank) {
        unsigned char* slot = received + static_cast<std::size_t>(rank) * bytes;
        if (rank == own)
            std::memcpy(slot, data, bytes);
        else
            receiveData(slot, bytes, rank);
    }
}

void WorldInterface::broadcastData(unsigned char* data, unsigned long bytes, unsigned int root)
{
    const std::uint32_t own = ownNodeRank();
    if (own != root) {
        receiveData(data, bytes, root);
        return;
    }
    const std::uint32_t workers = std::max<std::uint32_t>(1, numWorkers());
    for (std::uint32_t rank = 0; rank < workers; ++rank)
        if (rank != own)
            sendData(data, bytes, rank);
}

World* World::Instance()
{
    static World instance;
    return &instance;
}

World::World()
{
    setMPIImplementation(std::make_unique<WorldInterface>());
}

World::~World()
{
    // The thread's jobs may use the backend: stop the thread first.
    m_mpiThread.reset();
}

void World::setMPIImplementation(std::unique_ptr<WorldInterface> implementation)
{
    if (m_mpiThread) {
        waitForMessagesImpl(m_lastJob, "Changing the MPI backend");
        m_mpiThread.reset();
    }
    m_lastJob = BackgroundWorker::Future();
    m_implementation = implementation ? std::move(implementation) : std::make_unique<WorldInterface>();
    m_ownNodeRank = m_implementation->ownNodeRank();
    const std::uint32_t count = std::max<std::uint32_t>(1, m_implementation->numWorkers());
    m_workerNodes.clear();
    for (std::uint32_t rank = 0; rank < count; ++rank)
        m_workerNodes.emplace_back().m_rank = rank;
    // Ranks are positions in the node list; a rank outside it leaves this process in the master's place.
    m_ownNodeIndex = m_ownNodeRank < count ? m_ownNodeRank : 0;
    if (m_implementation->supportsDistributedComputation())
        m_mpiThread = std::make_unique<BackgroundWorker>(std::make_unique<EmptyProgressImpl>());
}

BackgroundWorker::Future World::queueRunInMPIThread(const Job& job)
{
    if (!m_mpiThread || !m_implementation->supportsDistributedComputation())
        return {};
    m_lastJob = m_mpiThread->scheduleJob([job](ProgressInterface*) { job(); });
    return m_lastJob;
}

BackgroundWorker::Future World::queueSynchronizeWithAllNodes(const NodeJob& job)
{
    // The node list is copied: the job runs on the MPI thread while the caller may look at the world.
    const std::vector<WorkerNode> nodes = m_workerNodes;
    const std::uint32_t ownRank = m_ownNodeRank;
    return queueRunInMPIThread([job, nodes, ownRank] {
        for (const WorkerNode& node : nodes) {
            if (node.m_rank != ownRank)
                job(node);
        }
    });
}

BackgroundWorker::Future World::queueSynchronizeWithAllNodes(const NodeJob& send, const NodeJob& receive)
{
    const std::vector<WorkerNode> nodes = m_workerNodes;
    const std::uint32_t ownRank = m_ownNodeRank;
    return queueRunInMPIThread([send, receive, nodes, ownRank] {
        for (const WorkerNode& node : nodes) {
            if (node.m_rank > ownRank) {
                send(node);
                receive(node);
            } else if (node.m_rank < ownRank) {
                receive(node);
                send(node);
            }
        }
    });
}

void World::waitForMessages(const std::string& text)
{
    waitForMessagesImpl(m_lastJob, text);
}

void World::waitForMessagesImpl(const BackgroundWorker::Future& future, const std::string&)
{
    const auto start = std::chrono::steady_clock::now();
    future.wait();
    const std::chrono::duration<double, std::milli> waited = std::chrono::steady_clock::now() - start;
    m_accumulatedMessageWaitTime.fetch_add(waited.count(), std::memory_order_relaxed);
}

} // namespace Merix::Core::MPI
