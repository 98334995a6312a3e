// The world's parts that hold the worker tree: its construction, the installation of a backend (which resets the
// tree), the tree's build, ownership boxes and stream. The public build, which also logs the structure through the
// MPI domain, is defined with the domain (distribution/mpi_domain.cpp).
#include "core/workers/mpi_world.h"

#include "core/utility/error_reporting.h"
#include "core/utility/log.h"
#include "core/utility/progress_interface.h"
#include "core/workers/mpi_pair_exchange.h"
#include "core/workers/worker_container.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <istream>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Merix::Core::MPI {

namespace {

/// What the session log reads of the world: the rank that names the file of a distributed run.
bool distributedRank(std::uint32_t& rank)
{
    const World* world = World::Instance();
    if (!world->implementation().supportsDistributedComputation())
        return false;
    rank = world->ownNodeRank();
    return true;
}

/// What a given-up MPI thread may still use until the process ends: the thread itself and, once the world is gone,
/// the backend it may still be in. Never destroyed (that would join the thread) and reachable, so that a leak check
/// at the end finds it held.
struct GivenUpRemains
{
    std::vector<std::unique_ptr<BackgroundWorker>> m_threads;
    std::vector<std::unique_ptr<WorldInterface>> m_backends;
};

GivenUpRemains& givenUpRemains()
{
    static auto* const remains = new GivenUpRemains();
    return *remains;
}

/// The MPI thread while it runs a job, on that thread; null elsewhere. A backend call made on another thread (a host
/// or a test calling the backend while the MPI thread is idle) is no job's and is never parked.
thread_local BackgroundWorker* t_mpiJobThread = nullptr;

} // namespace

World* World::Instance()
{
    static World instance;
    return &instance;
}

void World::markMpiJobThread(BackgroundWorker* thread)
{
    t_mpiJobThread = thread;
}

/// The backend behind the world: forwards every call to the host's backend. A communication call made by a job of
/// the MPI thread that a wait gave up on does not go on into the job: neither on its way in nor when the host's
/// call returns or throws (the thread parks there), so the job's body never runs past the call into the frames its
/// caller has left. Everything else is the host's backend as it is.
class World::GuardedBackend : public WorldInterface
{
public:
    GuardedBackend(World& world, std::unique_ptr<WorldInterface> backend)
        : m_world(world)
        , m_backend(std::move(backend))
    { }

    void sendData(unsigned char* data, unsigned long bytes, unsigned int rank) override
    {
        guarded([&] { m_backend->sendData(data, bytes, rank); });
    }
    void receiveData(unsigned char* data, unsigned long bytes, unsigned int rank) override
    {
        guarded([&] { m_backend->receiveData(data, bytes, rank); });
    }
    void globalBarrier() override
    {
        guarded([&] { m_backend->globalBarrier(); });
    }
    void broadcastData(unsigned char* data, unsigned long bytes, unsigned int root) override
    {
        guarded([&] { m_backend->broadcastData(data, bytes, root); });
    }
    void gatherData(const unsigned char* data, unsigned long bytes, unsigned char* received, unsigned int root) override
    {
        guarded([&] { m_backend->gatherData(data, bytes, received, root); });
    }
    std::uint32_t numWorkers() const override { return m_backend->numWorkers(); }
    std::uint32_t ownNodeRank() const override { return m_backend->ownNodeRank(); }
    bool supportsDistributedComputation() const override { return m_backend->supportsDistributedComputation(); }
    bool verboseLogging() const override { return m_backend->verboseLogging(); }
    double getTimeout() const override { return m_backend->getTimeout(); }
    std::uint32_t getLoadBalancerWindowSize() const override { return m_backend->getLoadBalancerWindowSize(); }
    bool useFluidParticleBasedLoadBalancing() const override { return m_backend->useFluidParticleBasedLoadBalancing(); }
    bool enableBusyWaiting() const override { return m_backend->enableBusyWaiting(); }

protected:
    template <class Call>
    void guarded(const Call& call)
    {
        m_world.parkIfGivenUp();
        try {
            call();
        } catch (...) {
            // Not even the error goes on: the job's own handler would write it into the caller's frame.
            m_world.parkIfGivenUp();
            throw;
        }
        m_world.parkIfGivenUp();
    }

    World& m_world;
    std::unique_ptr<WorldInterface> m_backend;
};

/// The guard of a host's backend that also exchanges pairs: the halo exchange finds the interface here as on the
/// host's backend.
class World::GuardedPairBackend final : public World::GuardedBackend, public PairExchangeInterface
{
public:
    GuardedPairBackend(World& world, std::unique_ptr<WorldInterface> backend, PairExchangeInterface& pair)
        : GuardedBackend(world, std::move(backend))
        , m_pair(pair)
    { }

    void exchangeData(const unsigned char* send, unsigned long sendBytes, unsigned char* receive,
        unsigned long receiveBytes, unsigned int rank) override
    {
        guarded([&] { m_pair.exchangeData(send, sendBytes, receive, receiveBytes, rank); });
    }

private:
    PairExchangeInterface& m_pair;
};

std::unique_ptr<WorldInterface> World::guardBackend(std::unique_ptr<WorldInterface> backend)
{
    if (auto* pair = dynamic_cast<PairExchangeInterface*>(backend.get()))
        return std::make_unique<GuardedPairBackend>(*this, std::move(backend), *pair);
    return std::make_unique<GuardedBackend>(*this, std::move(backend));
}

bool World::runningJobGivenUp()
{
    return t_mpiJobThread && Instance()->m_mpiThreadGivenUp.load();
}

void World::parkIfGivenUp()
{
    if (t_mpiJobThread && m_mpiThreadGivenUp.load())
        parkMpiThread(*t_mpiJobThread);
}

void World::parkMpiThread(BackgroundWorker& thread)
{
    {
        std::lock_guard lock(thread.mutex);
        thread.stopRequested = true;
    }
    thread.wakeUp.notify_all();
    // Nothing of the job, the backend or the world is touched from here on: all of them may go.
    for (;;)
        std::this_thread::sleep_for(std::chrono::hours(1));
}

struct World::WorkerTreeHolder
{
    WorkerTree m_tree;
};

World::World()
    : m_workerTree(std::make_unique<WorkerTreeHolder>())
{
    m_workerNodes = &m_workerTree->m_tree.m_container.m_workers;
    setMPIImplementation(std::make_unique<WorldInterface>());
    Log::setWorkerRankQuery(&distributedRank);
}

World::~World()
{
    Log::setWorkerRankQuery(nullptr);
    // The domains outlive the world only at process exit; they are not told.
    m_synchronizationDomains.clear();
    // Jobs reach the backend through the world: the running one finishes before the backend goes, queued
    // ones are dropped. A thread that was given up may still be in the backend and never comes back from it: both
    // stay until the process ends.
    if (m_mpiThreadGivenUp.load()) {
        givenUpRemains().m_threads.push_back(std::move(m_mpiThread));
        givenUpRemains().m_backends.push_back(std::move(m_implementation));
        return;
    }
    m_mpiThread.reset();
    m_implementation.reset();
}

namespace {

/// Blocks until the MPI thread has run every queued job or has stopped. Untimed: the jobs use the backend that
/// is about to be replaced.
void drainMpiJobs(BackgroundWorker& thread)
{
    std::unique_lock lock(thread.mutex);
    thread.wakeUp.wait(lock, [&thread] { return thread.jobs.empty() || thread.stopRequested; });
}

} // namespace

void World::setMPIImplementation(std::unique_ptr<WorldInterface> implementation)
{
    if (!implementation)
        implementation = std::make_unique<WorldInterface>();
    const std::uint32_t workers = implementation->numWorkers();
    const std::uint32_t rank = implementation->ownNodeRank();
    // Every rank is a position in the worker list: a backend outside it would make this process another's.
    if (workers == 0 || rank >= workers)
        throwCritical<std::invalid_argument>(
            "The MPI backend reports rank " + std::to_string(rank) + " of " + std::to_string(workers) + " workers.");

    if (m_mpiThread)
        drainMpiJobs(*m_mpiThread);
    m_implementation = guardBackend(std::move(implementation));
    m_shutdownRequested.store(false);
    m_timedOutWaitStart.store(0);
    {
        std::lock_guard lock(m_shutdownMutex);
        m_shutdownCause.clear();
        m_shutdownTimedOut = false;
    }
    // A thread that stopped after a failed job, or was given up, serves no later backend; it is replaced.
    if (m_implementation->supportsDistributedComputation()
        && (!m_mpiThread || m_mpiThread->stopRequested || m_mpiThreadGivenUp.load())) {
        retireMpiThread();
        m_mpiThread = std::make_unique<BackgroundWorker>(std::make_unique<EmptyProgressImpl>());
        m_mpiThread->stopOnError = true;
    }
    m_workerNodes->clear();
    // A decomposition belongs to the world it was built for: a scene run under the new backend builds or loads
    // its own.
    m_workerTree->m_tree.clear(false, WorkerTree::kDefaultBucketSize);
    workerContainer().setNumWorkers(workers);
    m_ownNodeRank = rank;
    m_ownNodeIndex = rank;
    const std::uint32_t window = std::max<std::uint32_t>(1, m_implementation->getLoadBalancerWindowSize());
    m_metricWindow.m_values.assign(window, 0.0);
    m_metricWindow.m_start = 0;
    m_metricWindow.m_count = 0;
    m_balanceRecord = {};
}

void World::restartLoadBalancing()
{
    m_metricWindow.m_start = 0;
    m_metricWindow.m_count = 0;
    workerContainer().resetWorkerData();
}

void World::retireMpiThread()
{
    if (m_mpiThreadGivenUp.load()) {
        givenUpRemains().m_threads.push_back(std::move(m_mpiThread));
        m_mpiThreadGivenUp.store(false);
    }
    m_mpiThread.reset();
}

void World::shutdownMPIImplementation()
{
    setMPIImplementation(nullptr);
}

// Worker tree.

WorkerContainer& World::workerContainer()
{
    return m_workerTree->m_tree.m_container;
}

const WorkerContainer& World::workerContainer() const
{
    return m_workerTree->m_tree.m_container;
}

BVHNode* World::workerTreeRoot()
{
    return m_workerTree->m_tree.root();
}

const std::vector<BVHNode>& World::workerTreeNodes() const
{
    return m_workerTree->m_tree.m_nodes;
}

bool World::hasWorkerTree() const
{
    const std::vector<BVHNode>& nodes = m_workerTree->m_tree.m_nodes;
    // A built tree of two or more workers splits at its root.
    return !nodes.empty() && nodes.front().isInner();
}

void World::buildWorkerTreeOver(const AABB& box)
{
    WorkerTree& tree = m_workerTree->m_tree;
    tree.m_container.resetWorkerData();
    tree.m_container.m_domainAABB = box;
    tree.buildBVH(WorkerTree::ThreadedBuildInterface(WorkerTree::kDefaultBucketSize));
    finalizeOwnershipAABBs();
}

namespace {

void finalizeSubtree(BVHNode* node, std::vector<WorkerNode>& workers)
{
    while (node->isInner()) {
        const int axis = node->splitAxis();
        BVHNode* left = node->m_left;
        BVHNode* right = node->m_right;
        // The split coordinates stay where the build or the load balancer put them.
        const float leftMax = left->m_aabb.max()[axis];
        const float rightMin = right->m_aabb.min()[axis];
        left->m_aabb = node->m_aabb;
        left->m_aabb.max()[axis] = leftMax;
        right->m_aabb = node->m_aabb;
        right->m_aabb.min()[axis] = rightMin;
        finalizeSubtree(left, workers);
        node = right;
    }
    if (node->m_begin < workers.size())
        workers[node->m_begin].m_ownershipAABB = node->m_aabb;
}

} // namespace

void World::finalizeOwnershipAABBs()
{
    // The outer faces lie at infinity: every finite position has an owner wherever the scene lies (a particle no box
    // holds would be dropped by the hand-over), and the leaves tile all of space.
    constexpr float kOuterFace = std::numeric_limits<float>::infinity();
    BVHNode* root = m_workerTree->m_tree.root();
    root->m_aabb
        = AABB(Math::vec3f(-kOuterFace, -kOuterFace, -kOuterFace), Math::vec3f(kOuterFace, kOuterFace, kOuterFace));
    finalizeSubtree(root, *m_workerNodes);
}

namespace {

struct DomainServices
{
    World::LoadBalancer m_balancer = nullptr;
    World::WorkerTreeLoader m_treeLoader = nullptr;
};

DomainServices& domainServices()
{
    static DomainServices services;
    return services;
}

} // namespace

void World::registerLoadBalancer(LoadBalancer balancer)
{
    domainServices().m_balancer = balancer;
}

void World::registerWorkerTreeLoader(WorkerTreeLoader loader)
{
    domainServices().m_treeLoader = loader;
}

void World::buildOrLoadWorkerTree(Scene* scene)
{
    const WorkerTreeLoader loader = domainServices().m_treeLoader;
    if (!loader)
        throwCritical<std::runtime_error>("MPI::World: No worker tree loader is registered.");
    loader(*this, scene);
}

bool World::performLoadBalancing(Scene* scene)
{
    if (m_loadBalancingHook) {
        for (WorkerNode& node : *m_workerNodes)
            node.m_previousOwnershipAABB = node.m_ownershipAABB;
        const bool changed = m_loadBalancingHook(*this);
        WorkerNode& own = ownWorkerNode();
        own.m_loadBalancingMetric = 0.0;
        own.m_numFluidParticles = 0.0;
        return changed;
    }
    const LoadBalancer balancer = domainServices().m_balancer;
    if (!balancer)
        throwCritical<std::runtime_error>("MPI::World: No load balancer is registered.");
    return balancer(*this, scene);
}

namespace {

constexpr std::int32_t kDomainDataVersion = 52;
constexpr std::uint32_t kTreeVersion = 54;
/// The node record of the oldest tree versions, without a mask.
constexpr std::size_t kSmallestRecord = 38;

template <class T>
void writeValue(std::ostream& out, const T& value)
{
    out.write(reinterpret_cast<const char*>(&value), sizeof(T));
}

void writeBox(std::ostream& out, const AABB& box)
{
    for (int a = 0; a < 3; ++a)
        writeValue(out, box.min()[a]);
    for (int a = 0; a < 3; ++a)
        writeValue(out, box.max()[a]);
}

void writeSubtree(std::ostream& out, const BVHNode* node)
{
    for (;;) {
        writeBox(out, node->m_aabb);
        writeValue(out, node->m_begin);
        writeValue(out, node->m_end);
        writeValue(out, static_cast<std::uint8_t>(node->isInner() ? 1 : 0));
        writeValue(out, static_cast<std::uint8_t>(node->splitAxis()));
        writeValue(out, node->m_userData);
        writeValue(out, node->m_mask);
        if (!node->isInner())
            return;
        writeSubtree(out, node->m_left);
        node = node->m_right;
    }
}

/// Reads plain values from the bytes of a stream; every read checks what is left.
struct ByteReader
{
    const unsigned char* m_data;
    std::size_t m_left;

    template <class T>
    bool read(T& value)
    {
        if (m_left < sizeof(T))
            return false;
        std::memcpy(&value, m_data, sizeof(T));
        m_data += sizeof(T);
        m_left -= sizeof(T);
        return true;
    }
    bool readBox(AABB& box)
    {
        for (int a = 0; a < 3; ++a)
            if (!read(box.min()[a]))
                return false;
        for (int a = 0; a < 3; ++a)
            if (!read(box.max()[a]))
                return false;
        return true;
    }
};

struct NodeRecord
{
    AABB m_box;
    std::uint32_t m_first = 0;
    std::uint32_t m_end = 0;
    bool m_inner = false;
    std::uint8_t m_axis = 0;
    std::uint32_t m_index = 0;
    std::uint16_t m_mask = 0;
};

std::size_t recordSize(std::uint32_t treeVersion)
{
    return treeVersion >= 54 ? 40 : treeVersion == 53 ? 39 : kSmallestRecord;
}

/// Reads the subtree of the workers [first, end) in pre-order into `records`. A tree whose ranges do not halve
/// their workers, whose node indices are not the pre-order positions or whose split axis is unknown is refused;
/// the halving bounds the recursion by the logarithm of the worker count.
bool readSubtree(
    ByteReader& reader, std::uint32_t version, std::uint32_t first, std::uint32_t end, std::vector<NodeRecord>& records)
{
    NodeRecord record;
    std::uint8_t inner = 0;
    if (!reader.readBox(record.m_box) || !reader.read(record.m_first) || !reader.read(record.m_end)
        || !reader.read(inner) || !reader.read(record.m_axis) || !reader.read(record.m_index))
        return false;
    if (version >= 54) {
        if (!reader.read(record.m_mask))
            return false;
    } else if (version == 53) {
        std::uint8_t mask = 0;
        if (!reader.read(mask))
            return false;
        record.m_mask = mask;
    }
    record.m_inner = inner == 1;
    if (record.m_first != first || record.m_end != end || record.m_index != records.size())
        return false;
    const std::uint32_t count = end - first;
    if (record.m_inner != (count >= 2) || (record.m_inner && record.m_axis > 2))
        return false;
    // A leaf's axis byte carries no meaning.
    if (!record.m_inner)
        record.m_axis = 0;
    records.push_back(record);
    if (!record.m_inner)
        return true;
    const std::uint32_t split = first + count / 2;
    return readSubtree(reader, version, first, split, records) && readSubtree(reader, version, split, end, records);
}

void installSubtree(BVHNode* node, const std::vector<NodeRecord>& records, std::size_t& next, ObjectPool<BVHNode>& pool)
{
    for (;;) {
        const NodeRecord& record = records[next++];
        node->m_aabb = record.m_box;
        node->m_begin = record.m_first;
        node->m_end = record.m_end;
        node->m_type = record.m_inner ? BVHNode::kTypeInner : BVHNode::kTypeLeaf;
        node->m_flags = static_cast<std::uint8_t>(
            (node->m_flags & BVHNode::kTreeFlags) | (record.m_axis << BVHNode::kAxisShift) | BVHNode::kFlagInitialized);
        node->m_userData = record.m_index;
        node->m_mask = record.m_mask;
        if (!record.m_inner)
            return;
        if (!node->m_left)
            node->m_left = pool.newObject();
        if (!node->m_right)
            node->m_right = pool.newObject();
        installSubtree(node->m_left, records, next, pool);
        node = node->m_right;
    }
}

} // namespace

void World::writeWorkerTreeToStream(std::ostream& out) const
{
    const WorkerTree& tree = m_workerTree->m_tree;
    writeValue(out, kDomainDataVersion);
    writeValue(out, static_cast<std::uint32_t>(m_workerNodes->size()));
    writeBox(out, m_structureAABB);
    writeBox(out, tree.m_container.m_domainAABB);
    writeValue(out, static_cast<std::int32_t>(kTreeVersion));
    writeSubtree(out, tree.root());
}

bool World::loadWorkerTreeFromStream(std::istream& in)
{
    // The stream is read whole and checked before anything changes: a damaged one must neither read past its
    // data nor leave a half-installed tree.
    const std::vector<unsigned char> bytes { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    ByteReader reader { bytes.data(), bytes.size() };
    const auto damaged = [] {
        qCritical().noquote() << "Failed to load mpi domain data because the stream is damaged.";
        return false;
    };

    std::int32_t version = 0;
    if (!reader.read(version))
        return damaged();
    if (version != kDomainDataVersion) {
        qCritical().noquote() << QString::fromStdString(
            "Failed to load mpi domain data because file version " + std::to_string(version) + " does not match!");
        return false;
    }
    std::uint32_t workers = 0;
    AABB structureBox;
    AABB domainBox;
    std::int32_t treeVersionRead = 0;
    if (!reader.read(workers) || !reader.readBox(structureBox) || !reader.readBox(domainBox)
        || !reader.read(treeVersionRead))
        return damaged();
    const auto treeVersion = static_cast<std::uint32_t>(treeVersionRead);
    // Every tree of W workers has 2W - 1 records: a count the remaining bytes cannot hold is damage, found before
    // anything is sized by it.
    const std::size_t record = treeVersion > kTreeVersion ? kSmallestRecord : recordSize(treeVersion);
    if (workers == 0 || (2 * static_cast<std::uint64_t>(workers) - 1) * record > reader.m_left)
        return damaged();
    std::vector<NodeRecord> records;
    if (treeVersion <= kTreeVersion) {
        records.reserve(2 * static_cast<std::size_t>(workers) - 1);
        if (!readSubtree(reader, treeVersion, 0, workers, records))
            return damaged();
    }

    m_structureAABB = structureBox;
    WorkerTree& tree = m_workerTree->m_tree;
    WorkerContainer& container = tree.m_container;
    container.m_domainAABB = domainBox;
    if (!m_implementation->supportsDistributedComputation())
        container.setNumWorkers(workers);
    if (workers != container.m_workers.size()) {
        qWarning().noquote() << "Unable to load mpi domains from disk because number of workers does not match.";
        return false;
    }
    if (treeVersion > kTreeVersion) {
        qCritical().noquote() << "Failed to load binary tree because file version does not match!";
        return false;
    }

    tree.m_nodeChunkSize = -1;
    tree.m_nodeChunks.clear();
    tree.m_nodePool.resize(static_cast<std::size_t>(std::max(1, OMP::get_max_threads())));
    for (auto& pool : tree.m_nodePool)
        pool.reset(WorkerTree::kDefaultBucketSize);
    for (BVHNode& node : tree.m_nodes) {
        node.m_flags &= static_cast<std::uint8_t>(~BVHNode::kFlagInitialized);
        if (!(node.m_flags & BVHNode::kFlagPrelinked)) {
            node.m_left = nullptr;
            node.m_right = nullptr;
        }
    }
    std::size_t next = 0;
    installSubtree(tree.root(), records, next, tree.m_nodePool[0]);

    container.resetWorkerData();
    finalizeOwnershipAABBs();
    return true;
}

} // namespace Merix::Core::MPI
