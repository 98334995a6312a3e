#include "core/spatial/bvh_collider.h"

#include "core/collision/collider_mpi_detail.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/parallel_utils.h"
#include "core/parallel/sort.h"
#include "core/parallel/thread_information.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/fluid_resampling.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/halo_send_lists.h"
#include "core/spatial/particle_bvh_factory.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/precise_timer.h"
#include "core/workers/halo/particle_object.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <units.h>
#include <utility>
#include <vector>

namespace Merix::Core {

namespace {

const AABB& objectBox(const ColliderObject* object)
{
    return object->m_bvh.root()->m_aabb;
}

} // namespace

std::uint32_t BVHCollider::BVHObjectContainer::partitionData(BVHNode* node, int /*numThreads*/)
{
    const std::uint32_t b = node->m_begin;
    const std::uint32_t e = node->m_end;
    AABB& box = node->m_aabb;
    box = AABB();
    if (b >= e)
        return b;

    const auto first = m_objects.begin() + b;
    const auto last = m_objects.begin() + e;
    const std::uint32_t firstId = (*first)->m_uniqueId;
    bool mixedIds = false;
    for (auto it = first; it != last; ++it) {
        const AABB& objectAabb = objectBox(*it);
        if (objectAabb.isValid()) {
            box.insertPoint(objectAabb.min());
            box.insertPoint(objectAabb.max());
        }
        mixedIds = mixedIds || (*it)->m_uniqueId != firstId;
    }

    const std::uint32_t n = e - b;
    if (n <= 1 || (!mixedIds && n <= kMaxSceneObjectLeafSize))
        return b;

    const Math::vec3f extent = box.max() - box.min();
    int axis = 0;
    if (extent[1] > extent[axis])
        axis = 1;
    if (extent[2] > extent[axis])
        axis = 2;
    const float middle = (box.min()[axis] + box.max()[axis]) * 0.5f;

    // Objects exactly at the midpoint, or with a NaN centre, go right.
    if (mixedIds) {
        const auto split = std::partition(
            first, last, [axis, middle](const ColliderObject* o) { return o->m_sceneObjectCenter[axis] < middle; });
        if (split != first && split != last)
            return static_cast<std::uint32_t>(split - m_objects.begin());

        // All centres on one side (nothing moved): cut between scene objects at the median ID. The median ID
        // goes right unless it is the smallest, so both sides are non-empty.
        const auto byId
            = [](const ColliderObject* x, const ColliderObject* y) { return x->m_uniqueId < y->m_uniqueId; };
        std::sort(first, last, byId);
        const ColliderObject* median = *(first + n / 2);
        const auto lower = std::lower_bound(first, last, median, byId);
        const auto cut = lower != first ? lower : std::upper_bound(first, last, median, byId);
        return static_cast<std::uint32_t>(cut - m_objects.begin());
    }

    const auto split = std::partition(
        first, last, [axis, middle](const ColliderObject* o) { return objectBox(o).center()[axis] < middle; });
    if (split != first && split != last)
        return static_cast<std::uint32_t>(split - m_objects.begin());

    // One scene object with coincident centres: the first largest object alone on the left.
    auto largest = first;
    const auto volume = [](const ColliderObject* o) {
        const Math::vec3f size = objectBox(o).max() - objectBox(o).min();
        return size[0] * size[1] * size[2];
    };
    float largestVolume = volume(*first);
    for (auto it = first + 1; it != last; ++it) {
        const float v = volume(*it);
        if (v > largestVolume) {
            largestVolume = v;
            largest = it;
        }
    }
    std::iter_swap(first, largest);
    return b + 1;
}

bool BVHCollider::BVHObjectContainer::intersectsAABB_Range(unsigned begin, unsigned end, const AABB& box) const
{
    for (unsigned i = begin; i < end; ++i) {
        const ParticleBVH& tree = m_objects[i]->m_bvh;
        if (tree.intersectsAABB(tree.root(), box))
            return true;
    }
    return false;
}

ColliderObject::ColliderObject(ParticleColliderInterface* object, unsigned long prelinkDepth)
    : m_object(object)
    , m_bvh(static_cast<unsigned>(prelinkDepth))
{
    if (dynamic_cast<ParticleSolver*>(object)) {
        m_type = FluidObject;
    } else if (dynamic_cast<RigidParticleSubsampling*>(object)) {
        m_type = RigidSubsamplingObject;
    } else {
        qCritical("Object type not supported by BVH Collider!");
        throw std::runtime_error("Object type not supported by BVH Collider!");
    }
}

BVHCollider::BVHCollider(const QString& name)
    : Collider(name)
{
    setTrackMemory(true);
    m_neighborPools.reset();
}

BVHCollider::~BVHCollider()
{
    // Lists drawn from now on must not come from pools that go with the collider.
    GlobalPooledAllocator& allocator = InlineSingleton<GlobalPooledAllocator>::Instance();
    if (allocator.pool() == &m_neighborPools)
        allocator.setPool(nullptr);
    m_fluidObjects.clear();
    // The reorder list is scratch of the trees' re-sorts; its memory goes with the collider.
    std::vector<IdPair64> released;
    static_cast<std::vector<IdPair64>&>(InlineSingleton<GlobalReorderIds>::Instance()).swap(released);
}

void BVHCollider::addProperties()
{
    Collider::addProperties();
    const auto add = [this](const char* name, const char* displayName, const char* description) {
        addProperty(QString::fromLatin1(name), QString::fromLatin1(displayName), QStringLiteral("General"),
            QString::fromLatin1(description), false);
    };
    add("optimizedDensityUpdate", "optimized density update", "Enables the optimized density update for rigids.");
    add("maxBVHReuseTime", "max BVH reuse time", "Sets the maximum amount of time a fluid BVH can be reused.");
    add("maxBVHReuseCount", "max BVH reuse counter", "Sets the maximum amount of steps a fluid BVH can be reused.");
    add("taskThreadRatio", "task thread ratio",
        "Sets the ratio between the number of tasks and the number of threads for fluid BVHs.");
}

std::array<StatisticRegisterItemBase*, BVHCollider::kNumStatistics> BVHCollider::statisticItems() const
{
    return { m_statCountingDeleted, m_statInnerNodes, m_statLeafNodes, m_statParticlesPerLeaf, m_statInsertingFluids,
        m_statRigidProximities, m_statRigidMarking, m_statInsertingRigids, m_statObjectBVH, m_statLazyUpdate,
        m_statFluidCollisionQuery, m_statRigidCollisionQuery };
}

std::array<StatisticRegisterItemBase**, BVHCollider::kNumStatistics> BVHCollider::statisticMembers()
{
    return { &m_statCountingDeleted, &m_statInnerNodes, &m_statLeafNodes, &m_statParticlesPerLeaf,
        &m_statInsertingFluids, &m_statRigidProximities, &m_statRigidMarking, &m_statInsertingRigids, &m_statObjectBVH,
        &m_statLazyUpdate, &m_statFluidCollisionQuery, &m_statRigidCollisionQuery };
}

void BVHCollider::registerStatistics()
{
    Collider::registerStatistics();
    Node* owner = sceneContext() ? &sceneContext()->sceneNode() : nullptr;
    if (!owner)
        return;
    struct Entry
    {
        const char* name;
        bool timing;
        bool granular;
    };
    static constexpr std::array<Entry, kNumStatistics> kEntries { {
        { "Collider: Counting Deleted Particles", true, true },
        { "Collider: Inner Nodes", false, false },
        { "Collider: Leaf Nodes", false, false },
        { "Collider: Particles per Leaf Node", false, false },
        { "Collider: Inserting Fluids", true, true },
        { "Collider: Testing Rigid Proximities", true, true },
        { "Collider: Rigid Marking", true, true },
        { "Collider: Inserting Rigids", true, true },
        { "Collider: Building Object BVH", true, true },
        { "Collider: Lazy Update On/Off", false, true },
        { "Collider: Fluid Collision Query", true, true },
        { "Collider: Rigid Collision Query", true, true },
    } };
    const std::array<StatisticRegisterItemBase**, kNumStatistics> members = statisticMembers();
    for (std::size_t i = 0; i < kNumStatistics; ++i) {
        const StatisticMetaInfo::Identifier identifier(kEntries[i].name, StatisticType::None());
        StatisticRegisterItemBase* item = kEntries[i].timing
            ? static_cast<StatisticRegisterItemBase*>(
                owner->registerTiming<units::time::milliseconds, float>(identifier, " "))
            : owner->registerStatistic<units::dimensionless::scalar, float>(identifier, " ");
        item->setAdvancedImpl(true);
        if (kEntries[i].granular)
            item->setGranularImpl(true);
        *members[i] = item;
        keepSceneStatistics({ item });
    }
}

Utility::MemoryConsumption BVHCollider::memoryConsumption() const
{
    Utility::MemoryConsumption memory = Collider::memoryConsumption();

    unsigned long fluids = 0;
    for (const std::unique_ptr<ColliderObject>& object : m_fluidObjects)
        fluids += treeMemoryEstimate(object->m_bvh);
    memory.insertConsumer(QStringLiteral("fluid BVHs"), fluids);

    // Per-thread sums folded once, as every parallel count of the collider.
    const std::int64_t cells = static_cast<std::int64_t>(m_activeRigidSamplings.size());
    RigidParticleSubsampling* const* samplings = m_activeRigidSamplings.data();
    const int threads = cells >= 5000 ? OMP::get_max_threads() : 1;
    unsigned long rigids = 0;
#pragma omp parallel for num_threads(threads) schedule(static) reduction(+ : rigids)
    for (std::int64_t i = 0; i < cells; ++i)
        if (const ColliderObject* object = samplings[i]->colliderObject())
            rigids += treeMemoryEstimate(object->m_bvh);
    memory.insertConsumer(QStringLiteral("rigid BVHs"), rigids);

    using BytePool = ObjectPool<unsigned char>;
    std::size_t lists = 0;
    for (const BytePool& pool : m_neighborPools) {
        lists += pool.blocks().size() * sizeof(BytePool::Block);
        for (const BytePool::Block& block : pool.blocks())
            lists += block.capacity();
    }
    lists += static_cast<std::size_t>(m_neighborPools.capacity()) * sizeof(BytePool);
    memory.insertConsumer(QStringLiteral("neighbor lists"), static_cast<unsigned long>(lists));
    return memory;
}

int BVHCollider::inputObjectTypes() const
{
    return static_cast<int>(Constants::ObjectType::ObjectParticleFluid)
        | static_cast<int>(Constants::ObjectType::ObjectParticleRigid)
        | static_cast<int>(Constants::ObjectType::ObjectSimulationBoundary);
}

namespace {

/// Node-pool blocks of the fluid trees.
constexpr std::size_t kFluidTreeBlockSize = 4096;
/// One-level build passes of fluid trees run on several threads from this many tasks.
constexpr std::uint64_t kFluidTreeMinParallelTasks = 512;
/// Largest element count of a fluid tree's leaves.
constexpr std::uint32_t kFluidTreeLeafSize = 4;
/// Lower corner of cell (0, 0, 0) of the fluids' Morton grid; keys wrap 2^20 cells beyond it.
constexpr float kFluidGridOrigin = -10.0f;

void logFluidTreeStatistic(StatisticRegisterItemBase* item, float value)
{
    if (!item)
        return;
    item->updateForAverageReduction();
    item->logFloat(value);
}

/// Marks every particle with a NaN position component deleted. Returns the number of such particles and the
/// number of particles marked deleted afterwards.
std::pair<std::uint64_t, std::uint64_t> markInvalidPositions(
    const Math::vec3f* positions, std::uint8_t* states, std::size_t count)
{
    static_assert(sizeof(Math::vec3f) == 3 * sizeof(float), "positions are read as one float array");
    std::uint64_t numInvalid = 0;
    std::uint64_t numMarked = 0;
#pragma omp parallel
    {
        const auto [begin, end]
            = BufferSet::threadBlock<std::size_t>(count, OMP::get_num_threads(), OMP::get_thread_num());
        std::uint64_t invalid = 0;
        std::uint64_t marked = 0;
        // Blocks of particles are first tested as a whole, without branches, so that the common case (no NaN)
        // runs vectorised; only a block holding a NaN is walked particle by particle.
        constexpr std::size_t kBlock = 64;
        for (std::size_t first = begin; first < end; first += kBlock) {
            const std::size_t last = std::min(end, first + kBlock);
            const float* coordinates = positions[first].data();
            // NaN: all exponent bits and a non-zero mantissa, tested on the bits (integer tests vectorise).
            std::uint32_t anyNaN = 0;
            for (std::size_t k = 0; k < 3 * (last - first); ++k)
                anyNaN |= (std::bit_cast<std::uint32_t>(coordinates[k]) & 0x7FFFFFFFu) > 0x7F800000u ? 1u : 0u;
            if (anyNaN != 0) {
                for (std::size_t i = first; i < last; ++i) {
                    const Math::vec3f& p = positions[i];
                    if (std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2])) {
                        states[i] = ParticleSolver::kFlagDeleted;
                        ++invalid;
                    }
                }
            }
            for (std::size_t i = first; i < last; ++i)
                marked += states[i] == ParticleSolver::kFlagDeleted ? 1u : 0u;
        }
#pragma omp atomic
        numInvalid += invalid;
#pragma omp atomic
        numMarked += marked;
    }
    return { numInvalid, numMarked };
}

} // namespace

bool BVHCollider::removeEntries(ParticleColliderInterface* object)
{
    if (!object)
        return true;
    if (dynamic_cast<RigidParticleSubsampling*>(object) && object->m_neighborsCached) {
        object->m_neighborsOutdated = true;
        object->m_neighborsCached = false;
        m_rigidDensitiesDirty = true;
        m_rigidChunksDirty = true;
    }
    return true;
}

void BVHCollider::addFluidToCollider(ParticleSolver* fluid)
{
    Collider::addFluidToCollider(fluid);
    auto object = std::make_unique<ColliderObject>(
        static_cast<ParticleColliderInterface*>(fluid), static_cast<unsigned long>(ColliderObject::kFluidPrelinkDepth));
    QObject::disconnect(object->m_radiusConnection);
    object->m_radiusConnection
        = connect(fluid, &ParticleSolver::radiusChangedSignal, this, [this](double) { m_forceFluidRebuild = true; });
    m_fluidObjects.push_back(std::move(object));
}

void BVHCollider::removeFluidFromCollider(ParticleSolver* fluid)
{
    Collider::removeFluidFromCollider(fluid);
    ParticleColliderInterface* const object = fluid;
    const auto it = std::find_if(m_fluidObjects.begin(), m_fluidObjects.end(),
        [object](const std::unique_ptr<ColliderObject>& entry) { return entry->m_object == object; });
    if (it == m_fluidObjects.end())
        return;
    QObject::disconnect((*it)->m_radiusConnection);
    m_fluidObjects.erase(it);
    m_rigidDensitiesDirty = true;
    m_updateRequired = true;
    if (m_fluidObjects.empty())
        m_objectBVH.clear(true, ObjectPool<BVHNode>::kDefaultBlockSize);
}

void BVHCollider::removeRigidFromCollider(SphRigid* rigid)
{
    Collider::removeRigidFromCollider(rigid);
    m_rigidDensitiesDirty = true;
    m_rigidChunksDirty = true;
}

ColliderObject* BVHCollider::findColliderObjectForFluid(ParticleColliderInterface* object)
{
    if (m_fluids.size() != m_fluidObjects.size())
        return nullptr;
    for (std::size_t i = 0; i < m_fluids.size(); ++i)
        if (static_cast<ParticleColliderInterface*>(m_fluids[i]) == object)
            return m_fluidObjects[i].get();
    return nullptr;
}

void BVHCollider::setTaskThreadRatio(double ratio)
{
    m_taskThreadRatio = ratio;
    m_forceFluidRebuild = true;
}

void BVHCollider::restartLazySampling()
{
    // The relevance of a cell outlasts the liquid's leaving it by kRelevanceDeactivationUpdates updates: what an
    // earlier run left chose other cells in the first steps, so a run from frame 0 again went another way.
    m_updateCounter = 0;
    for (SphRigid* rigid : m_rigids)
        for (const std::unique_ptr<UniformRigidSampling>& sampling : rigid->samplings())
            sampling->forgetRelevantCells();
    m_activeRigidSamplingsOutdated = true;
}

void BVHCollider::resetSpecificContent()
{
    m_forceFluidRebuild = true;
    for (ParticleSolver* fluid : m_fluids)
        resetFluidColliderStatus(fluid);
    for (const std::unique_ptr<ColliderObject>& object : m_fluidObjects)
        object->resetReuseData();
    m_activeRigidSamplings.clear();
    // Level 0 and the levels in use return to their initial collider status; unused finer levels keep theirs.
    for (SphRigid* rigid : m_rigids)
        for (const std::unique_ptr<UniformRigidSampling>& sampling : rigid->samplings())
            if (sampling->inUse() || sampling->levelIndex() == 0)
                for (std::size_t i = 0; i < sampling->numSubsamplings(); ++i)
                    resetRigidColliderStatus(sampling->getSubsampling(i));
}

namespace BVHColliderImpl {

bool operator<(const IdIndexPair& a, const IdIndexPair& b)
{
    return a.m_id < b.m_id;
}

bool operator<(const IdIndexPair& pair, std::uint32_t id)
{
    return pair.m_id < id;
}

bool operator<(std::uint32_t id, const IdIndexPair& pair)
{
    return id < pair.m_id;
}

bool operator<(const ActiveParticleInfo& a, const ActiveParticleInfo& b)
{
    return a.m_primaryKey < b.m_primaryKey || (a.m_primaryKey == b.m_primaryKey && a.m_secondaryKey < b.m_secondaryKey);
}

bool operator<(const ActiveParticleInfo& info, const std::pair<std::uint32_t, std::uint32_t>& keys)
{
    return info.m_primaryKey < keys.first || (info.m_primaryKey == keys.first && info.m_secondaryKey < keys.second);
}

bool operator<(const std::pair<std::uint32_t, std::uint32_t>& keys, const ActiveParticleInfo& info)
{
    return keys.first < info.m_primaryKey || (keys.first == info.m_primaryKey && keys.second < info.m_secondaryKey);
}

} // namespace BVHColliderImpl

void BVHCollider::updateFluidBVH(unsigned int fluidIndex, double time, bool skipInvalidScan)
{
    ParticleSolver* const solver = m_fluids[fluidIndex];
    ParticleColliderInterface* const particles = solver;
    ColliderObject& object = *m_fluidObjects[fluidIndex];
    ParticleBVH& tree = object.m_bvh;

    solver->updateStoredNeighborMask();
    particles->onPrepareBuildOwnBVH();
    object.m_uniqueId = solver->uniqueID();
    object.m_needsNeighbors = objectNeedsNeighbors(particles);
    object.m_fluidIndex = fluidIndex;
    solver->m_colliderIndex = fluidIndex;
    object.m_isInactive = solver->behavior() == NodeState::inactive;

    if (!solver->requiresCollider()) {
        if (particles->m_neighborsCached) {
            tree.clear(true, kFluidTreeBlockSize);
            particles->setSortingConsistentWithCollider(false, false);
            particles->m_neighborsCached = false;
            clearCachedNeighbors(particles);
        }
        return;
    }
    setFluidRelatedFlags(*solver);
    if (particles->m_positionsConsistent)
        return;

    BufferSet& set = solver->particleColumns();
    const std::size_t count = set.numItems();
    if (count == 0) {
        tree.clear(false, kFluidTreeBlockSize);
        tree.setupNodeChunkCache(10.0f, 0);
        particles->setPositionsConsistentWithCollider(true, true);
        return;
    }

    std::uint64_t numMarked = 0;
    if (!skipInvalidScan) {
        const auto start = std::chrono::system_clock::now();
        const auto [numInvalid, marked] = markInvalidPositions(set.positions().data(), solver->particleStates(), count);
        solver->addDeletedParticles(numInvalid);
        logFluidTreeStatistic(m_statCountingDeleted, static_cast<float>(PreciseTimer::getTimeSince(start)));
        numMarked = marked;
    }

    if (numMarked == 0) {
        const BVHNode& root = *tree.root();
        // A NaN time difference fails the window test.
        const bool reusable = !m_forceFluidRebuild && object.m_reuseCount < m_maxBVHReuseCount
            && std::abs(time - object.m_lastBuildTime) <= m_maxBVHReuseTime && root.m_end - root.m_begin == count
            && particles->m_sortingConsistent;
        if (reusable) {
            ++object.m_reuseCount;
            tree.recomputeBoundingVolumes();
            particles->setPositionsConsistentWithCollider(true, true);
            return;
        }
    }

    if (consoleDebug())
        qInfo() << "Rebuilding BVH after " << object.m_reuseCount << " steps.";
    object.m_lastBuildTime = time;
    object.m_reuseCount = 0;

    GenericGridDomain<float> domain {};
    domain.m_cellSize = static_cast<float>(solver->spacing());
    domain.m_invCellSize = 1.0f / domain.m_cellSize;
    domain.m_origin = Math::vec3f(kFluidGridOrigin, kFluidGridOrigin, kFluidGridOrigin);
    const std::uint8_t* const states = solver->particleStates();
    const auto keep
        = [states](std::uint64_t i, int, const uint2&) { return states[i] != ParticleSolver::kFlagDeleted; };
    const auto [records, kept]
        = ParticleBVHFactory::reorderInDomain(&set, static_cast<std::uint32_t>(count), domain, true, keep);

    // The tree reads the shared records at once, before any other re-sort refills them. The reorder replaced
    // the columns' storage, so the position handle is taken afresh.
    BVHParticleContainer& container = tree.m_container;
    container.m_sortedKeys = records;
    container.m_positions.bind(set.getTypedBuffer<Math::vec3f>("Position"));
    container.m_numElements = static_cast<std::uint32_t>(kept);
    container.m_leafSize = kFluidTreeLeafSize;
    tree.buildBVH(ParticleBVH::ThreadedBuildInterface(kFluidTreeBlockSize, kFluidTreeMinParallelTasks));
    tree.setupNodeChunkCache(static_cast<float>(m_taskThreadRatio), 0);
    tree.recomputeBoundingVolumes();

    // The marked particles now lie at the end of the set.
    solver->resizeParticlesVector(count - numMarked, false);
    particles->m_neighborsCached = true;
    solver->m_colorsOutdated = true;
    particles->setSortingConsistentWithCollider(true, false);
    solver->setNeighborsReady(false);

    if (showStatistics()) {
        unsigned numInner = 0;
        unsigned numLeaves = 0;
        tree.getStatistics(numInner, numLeaves);
        logFluidTreeStatistic(m_statInnerNodes, static_cast<float>(numInner));
        logFluidTreeStatistic(m_statLeafNodes, static_cast<float>(numLeaves));
        logFluidTreeStatistic(m_statParticlesPerLeaf,
            static_cast<float>(static_cast<double>(set.numItems()) / static_cast<double>(numLeaves)));
    }
}

// The per-step driver.

namespace {

using Clock = std::chrono::system_clock;

/// Node-pool blocks of the object tree; its build splits on one thread from the first task on.
constexpr std::size_t kObjectTreeBlockSize = 4096;
constexpr std::uint64_t kObjectTreeMinParallelTasks = 1;
/// The fluid box of a step whose boundary-particle densities are all recomputed.
constexpr float kHugeFluidBoxBound = 9999999.0f;
/// State bits of fluid particles that the simplification may merge.
constexpr std::uint8_t kSimplificationStateBits = 0x04 | 0x10;

void logTiming(StatisticRegisterItemBase* item, Clock::time_point start)
{
    logFluidTreeStatistic(item, static_cast<float>(PreciseTimer::getTimeSince(start)));
}

} // namespace

bool BVHCollider::constructGrid(double time, bool mpiUpdate)
{
    updateBVHs(time, mpiUpdate);
    if (mpiUpdate || !MPI::World::Instance()->implementation().supportsDistributedComputation())
        if (SceneContext* owner = sceneContext())
            owner->particleWorldState().resetAfterColliderUpdate();
    clearSimplificationDue();
    updateAllRigidDensities();
    return true;
}

void BVHCollider::updateBVHs(double time, bool mpiSynchronization)
{
    Clock::time_point start = Clock::now();
    resetFluidRelatedFlags();

    // Fluid trees; the list's size is read again after each fluid.
    for (std::size_t i = 0; i < m_fluids.size(); ++i)
        if (!m_fluids[i]->m_isMpiRemoteObject && !m_fluids[i]->deferBVHConstruction())
            updateFluidBVH(static_cast<unsigned>(i), time, false);

    if (m_simplificationDue) {
        const auto mergeable = [](const ParticleSolver* solver, std::size_t index) {
            return (const_cast<ParticleSolver*>(solver)->particleStates()[index] & kSimplificationStateBits) != 0;
        };
        for (std::size_t i = 0; i < m_fluids.size(); ++i) {
            ParticleSolver* coarsest = m_fluids[i];
            if (coarsest->m_isMpiRemoteObject || coarsest->fluidRefinementInputSlot().size() > 0
                || coarsest->fluidRefinementOutputSlot().size() == 0 || !coarsest->supportsRefinement())
                continue;
            std::vector<ColliderObject*> chain;
            for (ParticleSolver* level = coarsest; level;) {
                ColliderObject* object = findColliderObjectForFluid(level);
                if (object && !object->m_isInactive)
                    chain.push_back(object);
                level = level->finerSolver();
                // Connections refuse loops; a chain that came back would not end.
                if (level == coarsest)
                    break;
            }
            if (chain.size() >= 2 && FluidResampling::performFluidSimplification(chain, mergeable))
                for (ColliderObject* object : chain)
                    updateFluidBVH(object->m_fluidIndex, time, false);
        }
    }

    for (std::size_t i = 0; i < m_fluids.size(); ++i)
        if (!m_fluids[i]->m_isMpiRemoteObject && m_fluids[i]->deferBVHConstruction())
            updateFluidBVH(static_cast<unsigned>(i), time, false);

    if (mpiSynchronization)
        setupFluidMpiSynchronization(time);

    // The box around the fluids, grown by twice the spacing of the last fluid counted.
    MPI::World* world = MPI::World::Instance();
    const bool distributed = world->implementation().supportsDistributedComputation();
    AABB fluidBox;
    double margin = 0.0;
    const std::size_t numFluidObjects = std::min(m_fluids.size(), m_fluidObjects.size());
    for (std::size_t i = 0; i < numFluidObjects; ++i) {
        if (distributed && !m_fluids[i]->isMpiWorkerObject())
            continue;
        fluidBox.merge(m_fluidObjects[i]->m_bvh.root()->m_aabb);
        margin = 2.0 * m_fluids[i]->spacing();
    }
    if (distributed)
        world->ownWorkerNode().m_particleAABB = fluidBox;
    if (m_optimizedDensityUpdate && !m_rigidDensitiesDirty) {
        const auto m = static_cast<float>(margin);
        const Math::vec3f grow(m, m, m);
        m_fluidBoundingBox = AABB(fluidBox.min() - grow, fluidBox.max() + grow);
    } else {
        m_fluidBoundingBox = AABB(Math::vec3f(-kHugeFluidBoxBound, -kHugeFluidBoxBound, -kHugeFluidBoxBound),
            Math::vec3f(kHugeFluidBoxBound, kHugeFluidBoxBound, kHugeFluidBoxBound));
    }
    logTiming(m_statInsertingFluids, start);

    start = Clock::now();
    updateLazyRigidSampling(time, mpiSynchronization);
    const Clock::time_point marking = Clock::now();
    markAllRigidsForDensityUpdate();
    logTiming(m_statRigidMarking, marking);
    updateRigidBVHs();
    updateLazyRigidBVHs();
    updateRigidChunks();
    refitRigidBVs();
    logTiming(m_statInsertingRigids, start);

    // The object tree over every object that takes part and has particles.
    start = Clock::now();
    std::vector<ColliderObject*>& objects = m_objectBVH.m_container.m_objects;
    const std::size_t firstRigid = std::min<std::size_t>(m_firstRigidSubsamplingIndex, m_activeRigidSamplings.size());
    objects.reserve(m_fluidObjects.size() + m_activeRigidSamplings.size() - firstRigid);
    objects.clear();
    const auto append = [&objects](ColliderObject* object) {
        if (!object || !object->m_object || !object->m_object->requiresCollider())
            return;
        const BVHNode* root = object->m_bvh.root();
        if (root->m_end == root->m_begin)
            return;
        object->m_object->updateQueryFlags();
        const Math::vec3f center = (root->m_aabb.min() + root->m_aabb.max()) * 0.5f;
        object->m_sceneObjectCenter = object->m_object->getSceneObjectCenter(center);
        objects.push_back(object);
    };
    for (const std::unique_ptr<ColliderObject>& object : m_fluidObjects)
        append(object.get());
    for (std::size_t i = firstRigid; i < m_activeRigidSamplings.size(); ++i)
        append(m_activeRigidSamplings[i]->colliderObject());
    m_objectBVH.buildBVH(ObjectBVH::ThreadedBuildInterface(kObjectTreeBlockSize, kObjectTreeMinParallelTasks));
    updateObjectTreeNodeData();
    logTiming(m_statObjectBVH, start);

    m_forceFluidRebuild = false;
    for (const std::unique_ptr<ColliderObject>& object : m_fluidObjects)
        if (object->m_object)
            object->m_object->onRebuildSceneBVHCallback();
}

void BVHCollider::updateObjectTreeNodeData()
{
    const std::vector<ColliderObject*>& objects = m_objectBVH.m_container.m_objects;
    ObjectBVH::postOrderTraversal(
        m_objectBVH.root(),
        [&objects](BVHNode* node) {
            std::uint16_t mask = 0;
            float radius = 0.0f;
            if (node->isInner()) {
                mask = static_cast<std::uint16_t>(node->m_left->m_mask | node->m_right->m_mask);
                radius = std::max(objectNodeRadius(*node->m_left), objectNodeRadius(*node->m_right));
            } else {
                for (std::uint32_t k = node->m_begin; k < node->m_end; ++k) {
                    ColliderObject* object = objects[k];
                    object->m_objectIndex = static_cast<std::int32_t>(k);
                    mask = static_cast<std::uint16_t>(mask | object->m_object->objectMask());
                    const float objectRadius = object->m_object->neighborQueryRadius();
                    if (objectRadius > radius)
                        radius = objectRadius;
                }
            }
            node->m_mask = mask;
            node->m_userData = std::bit_cast<std::uint32_t>(radius);
        },
        [](const BVHNode*) { return true; });
}

void BVHCollider::rebalanceNeighborPools()
{
    using BytePool = ObjectPool<unsigned char>;
    std::size_t used = 0;
    for (BytePool& pool : m_neighborPools) {
        const auto current = pool.currentBlock();
        used += current == pool.blocks().end()
            ? 1
            : static_cast<std::size_t>(std::distance(pool.blocks().begin(), current)) + 1;
    }
    m_neighborPools.reset();
    if (m_neighborPools.empty())
        return;

    // Every block after a pool's first is spare; at most twice the blocks of the last query are kept.
    BytePool::BlockList spare;
    for (BytePool& pool : m_neighborPools) {
        BytePool::BlockList& blocks = pool.blocks();
        if (blocks.size() > 1)
            spare.splice(spare.end(), blocks, std::next(blocks.begin()), blocks.end());
    }
    while (spare.size() > 2 * used)
        spare.pop_back();

    // After the rewind every pool uses one block, so the shares are even.
    const std::size_t numPools = static_cast<std::size_t>(m_neighborPools.size());
    const std::size_t share = spare.size() / numPools;
    for (std::size_t p = 0; p + 1 < numPools; ++p) {
        BytePool::BlockList& blocks = m_neighborPools[static_cast<std::int32_t>(p)].blocks();
        if (spare.size() < share) {
            qWarning("Memory redistribution failure!");
            blocks.splice(blocks.end(), spare);
            continue;
        }
        blocks.splice(blocks.end(), spare, spare.begin(), std::next(spare.begin(), static_cast<std::ptrdiff_t>(share)));
    }
    BytePool::BlockList& last = m_neighborPools[static_cast<std::int32_t>(numPools - 1)].blocks();
    last.splice(last.end(), spare);
}

void BVHCollider::collisionQuery(double)
{
    InlineSingleton<GlobalPooledAllocator>::Instance().setPool(&m_neighborPools);
    rebalanceNeighborPools();

    Clock::time_point start = Clock::now();
    const std::size_t numFluidObjects = std::min(m_fluids.size(), m_fluidObjects.size());
    for (std::size_t i = 0; i < numFluidObjects; ++i) {
        ParticleSolver* fluid = m_fluids[i];
        findAndStoreNeighborsForObject(fluid, m_fluidObjects[i].get());
        fluid->setNeighborsReady(true);
    }
    logTiming(m_statFluidCollisionQuery, start);

    if (m_rigidsNeedNeighbors) {
        start = Clock::now();
        rigidCollisionQuery();
        logTiming(m_statRigidCollisionQuery, start);
    }
}

// The halo exchange set-up.

namespace {

using ColliderMpiDetail::growParticles;
using ColliderMpiDetail::positionsOf;
using IdIndexPair = BVHColliderImpl::IdIndexPair;
using IndexList = std::vector<std::uint32_t>;

struct CachedFluidData
{
    std::uint64_t m_fluidIndex = 0;
    std::vector<IdIndexPair> m_idIndexMap;
    /// Per worker rank: (count, first) of the particles received from it.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m_receivedRanges;
};

/// Appends the particle indices of `node`'s subtree whose position lies in the closed box, left before right.
void collectInBox(const BVHNode* node, const AABB& box, const Math::vec3f* positions, IndexList& out)
{
    while (node->m_aabb.intersects(box)) {
        if (!node->isInner()) {
            for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                if (box.isInside(positions[i]))
                    out.push_back(i);
            return;
        }
        collectInBox(node->m_left, box, positions, out);
        node = node->m_right;
    }
}

AABB grownBox(const AABB& box, float r)
{
    return AABB(box.min() - Math::vec3f(r, r, r), box.max() + Math::vec3f(r, r, r));
}

struct LocalIndices
{
    IndexList operator()(int) const { return {}; }
};

using IndexListQueue = ParallelUtils::OpList<unsigned char, LocalIndices>;

} // namespace

void appendSendListQueue(const ParticleBVH& tree, const Math::vec3f* positions, const AABB& box,
    std::vector<std::uint32_t>* out, std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>>& queues)
{
    const std::vector<BVHNode*>& chunks = tree.nodeChunks();
    auto queue = std::make_unique<IndexListQueue>(chunks.size() >= 2 ? OMP::get_max_threads() : 1);
    if (!chunks.empty()) {
        // Static split: each thread walks a contiguous run of chunks, so the ordered fold keeps tree order.
        queue->mapWithLocalData(chunks.size(), [&chunks, box, positions](std::size_t k, IndexList& local) {
            collectInBox(chunks[k], box, positions, local);
        });
    }
    queue->addFold(
        [out](IndexList& local) { out->insert(out->end(), local.begin(), local.end()); }, ParallelUtils::FoldOrdered);
    queues.push_back(std::move(queue));
}

void BVHCollider::setupFluidMpiSynchronization(double time)
{
    MPI::World& world = *MPI::World::Instance();
    const bool distributed = world.implementation().supportsDistributedComputation();

    // Step 1: the fluids that take part.
    std::vector<CachedFluidData> records;
    for (std::size_t i = 0; i < m_fluids.size(); ++i) {
        ParticleSolver* remote = m_fluids[i]->mpiRemoteObject();
        if (!remote)
            continue;
        if (m_fluidObjects[i]->m_isInactive) {
            if (remote->getNumParticles() != 0) {
                remote->particleColumns().resize(0);
                remote->onNumParticlesChanged(true);
            }
            updateFluidBVH(remote->m_colliderIndex, time, false);
            continue;
        }
        records.push_back({ i, {}, {} });
    }

    // Step 2: the send lists, walked chunk by chunk through each fluid's tree.
    {
        std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
        for (const CachedFluidData& record : records) {
            ParticleSolver* fluid = m_fluids[record.m_fluidIndex];
            fluid->mpiRemoteObject()->setSortingConsistentWithCollider(false, false);
            MPI::ParticleObject* big = fluid->getMpiBigParticleObject();
            if (!big)
                continue;
            for (MPI::ParticleNeighborNode& node : big->m_neighbors)
                node.m_sendIndices.clear();
            const ParticleBVH& tree = m_fluidObjects[record.m_fluidIndex]->m_bvh;
            // Refused before any node is looked at, also without neighbours.
            tree.nodeChunks();
            const auto r = static_cast<float>(big->queryRadius());
            const Math::vec3f* positions = positionsOf(fluid);
            for (MPI::ParticleNeighborNode& node : big->m_neighbors)
                appendSendListQueue(
                    tree, positions, grownBox(node.m_worker->m_ownershipAABB, r), &node.m_sendIndices, queues);
        }
        if (!queues.empty())
            ParallelUtils::mergedExecution(queues);
    }

    // Visits the taking-part fluids that have a big particle object: record, fluid, its remote copy, that object.
    const auto forEachExchanging = [this, &records](auto&& visit) {
        for (CachedFluidData& record : records) {
            ParticleSolver* fluid = m_fluids[record.m_fluidIndex];
            if (MPI::ParticleObject* big = fluid->getMpiBigParticleObject())
                visit(record, fluid, fluid->mpiRemoteObject(), big);
        }
    };

    // Step 3: counts and IDs, on the MPI thread.
    const std::uint32_t ownRank = world.ownNodeRank();
    const std::size_t numWorkers = world.workerNodes().size();
    for (CachedFluidData& record : records)
        record.m_receivedRanges.assign(numWorkers, { 0, 0 });
    const auto exchangeColumn = [forEachExchanging, &world, ownRank](const char* name) {
        forEachExchanging(
            [&](CachedFluidData& record, ParticleSolver* fluid, ParticleSolver* remote, MPI::ParticleObject* big) {
                BufferSet::AbstractBuffer* source = fluid->particleColumns().getRawBuffer(name);
                BufferSet::AbstractBuffer* target = remote->particleColumns().getRawBuffer(name);
                for (MPI::ParticleNeighborNode& node : big->m_neighbors) {
                    const std::uint32_t peer = node.m_worker->m_rank;
                    const auto receive = [&] {
                        const auto [count, first] = record.m_receivedRanges[peer];
                        const std::size_t size = target->size();
                        const std::size_t items = size > first ? std::min<std::size_t>(count, size - first) : 0;
                        if (items != 0)
                            world.implementation().receiveData(
                                static_cast<unsigned char*>(target->data()) + first * target->itemSize(),
                                items * target->itemSize(), peer);
                    };
                    if (ownRank < peer) {
                        big->sendFilteredBuffer(source, node);
                        receive();
                    } else if (peer < ownRank) {
                        receive();
                        big->sendFilteredBuffer(source, node);
                    }
                }
            });
    };
    const std::string label = "Collider: Exchange border particles";
    if (distributed) {
        world.queueRunInMPIThread([forEachExchanging, &world, ownRank, exchangeColumn] {
            MPI::WorldInterface& backend = world.implementation();
            forEachExchanging(
                [&](CachedFluidData& record, ParticleSolver*, ParticleSolver* remote, MPI::ParticleObject* big) {
                    std::uint64_t total = 0;
                    for (MPI::ParticleNeighborNode& node : big->m_neighbors) {
                        const std::uint32_t peer = node.m_worker->m_rank;
                        if (peer == ownRank || peer >= record.m_receivedRanges.size())
                            continue;
                        auto own = static_cast<std::uint32_t>(node.m_sendIndices.size());
                        std::uint32_t received = 0;
                        if (ownRank < peer) {
                            backend.sendData(reinterpret_cast<unsigned char*>(&own), sizeof own, peer);
                            backend.receiveData(reinterpret_cast<unsigned char*>(&received), sizeof received, peer);
                        } else {
                            backend.receiveData(reinterpret_cast<unsigned char*>(&received), sizeof received, peer);
                            backend.sendData(reinterpret_cast<unsigned char*>(&own), sizeof own, peer);
                        }
                        record.m_receivedRanges[peer] = { received, total };
                        total += received;
                    }
                    if (total != remote->getNumParticles()) {
                        growParticles(remote, total);
                        remote->onNumParticlesChanged(false);
                    }
                });
            exchangeColumn("ID");
        });
    }
    world.waitForMessages(label);

    // Step 4: positions, while step 5 reads the received IDs.
    if (distributed)
        world.queueRunInMPIThread([exchangeColumn] { exchangeColumn("Position"); });

    // Step 5: each neighbour's received IDs.
    forEachExchanging([](CachedFluidData& record, ParticleSolver*, ParticleSolver* remote, MPI::ParticleObject* big) {
        const auto* ids = static_cast<const std::uint32_t*>(remote->particleColumns().getRawBuffer("ID")->data());
        const std::size_t size = remote->getNumParticles();
        for (MPI::ParticleNeighborNode& node : big->m_neighbors) {
            node.m_receivedIds.clear();
            const std::uint32_t peer = node.m_worker->m_rank;
            if (peer >= record.m_receivedRanges.size())
                continue;
            const auto [count, first] = record.m_receivedRanges[peer];
            if (count > 0 && first < size)
                node.m_receivedIds.assign(ids + first, ids + std::min<std::size_t>(first + count, size));
        }
    });
    world.waitForMessages("Collider: Exchange border particles 3");

    // Step 6: the remote trees and the ID-to-index maps.
    Sort& sort = InlineSingleton<Sort>::Instance();
    SceneContext* owner = sceneContext();
    const auto sortThreads = static_cast<std::uint32_t>(owner ? owner->threadInformation().threads() : 1);
    for (CachedFluidData& record : records) {
        ParticleSolver* remote = m_fluids[record.m_fluidIndex]->mpiRemoteObject();
        updateFluidBVH(remote->m_colliderIndex, time, true);
        const std::size_t count = remote->getNumParticles();
        record.m_idIndexMap.resize(count);
        const auto* ids = static_cast<const std::uint32_t*>(remote->particleColumns().getRawBuffer("ID")->data());
        {
            ParallelUtils::OpList<> list(count > 1000 ? OMP::get_max_threads() : 1);
            IdIndexPair* map = record.m_idIndexMap.data();
            list.map(count, [map, ids](std::size_t i) { map[i] = { ids[i], static_cast<std::uint32_t>(i) }; });
            list.execute();
        }
        sort.sort(record.m_idIndexMap.begin(), record.m_idIndexMap.end(), sortThreads, std::less<IdIndexPair>());
    }

    // Step 7: the receive lists, and both lists of the default particle objects.
    std::atomic<std::size_t> missing { 0 };
    std::atomic<std::size_t> doubled { 0 };
    {
        std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
        forEachExchanging(
            [&](CachedFluidData& record, ParticleSolver* fluid, ParticleSolver* remote, MPI::ParticleObject* big) {
                if (!fluid->getMpiDefaultParticleObject())
                    return;
                const std::size_t remoteCount = remote->getNumParticles();
                const int threads = remoteCount > 1000 ? OMP::get_max_threads() : 1;
                const std::vector<IdIndexPair>& map = record.m_idIndexMap;
                for (MPI::ParticleNeighborNode& node : big->m_neighbors) {
                    // An ID without exactly one match keeps an index that the exchange skips, never particle 0.
                    node.m_receiveIndices.assign(node.m_receivedIds.size(), MPI::ParticleNeighborNode::kNoIndex);
                    auto queue = std::make_unique<ParallelUtils::OpList<>>(threads);
                    if (!node.m_receivedIds.empty()) {
                        const std::uint32_t* received = node.m_receivedIds.data();
                        std::uint32_t* receiveIndices = node.m_receiveIndices.data();
                        queue->map(node.m_receivedIds.size(),
                            [&map, received, receiveIndices, &missing, &doubled](std::size_t i) {
                                const auto lower = std::lower_bound(map.begin(), map.end(), received[i]);
                                const auto upper = std::upper_bound(lower, map.end(), received[i]);
                                if (upper - lower == 1)
                                    receiveIndices[i] = lower->m_index;
                                else if (lower == upper)
                                    missing.fetch_add(1, std::memory_order_relaxed);
                                else
                                    doubled.fetch_add(1, std::memory_order_relaxed);
                            });
                    }
                    queues.push_back(std::move(queue));
                }
            });
        if (!queues.empty())
            ParallelUtils::mergedExecution(queues);
    }
    // The default object's lists: the big object's lists cut to the default radius, order kept.
    forEachExchanging([&](CachedFluidData&, ParticleSolver* fluid, ParticleSolver* remote, MPI::ParticleObject* big) {
        MPI::ParticleObject* def = fluid->getMpiDefaultParticleObject();
        if (!def || big == def)
            return;
        const auto radius = static_cast<float>(def->queryRadius());
        const AABB ownBox = grownBox(world.ownWorkerNode().m_ownershipAABB, radius);
        const Math::vec3f* remotePositions = positionsOf(remote);
        const Math::vec3f* ownPositions = positionsOf(fluid);
        const std::size_t remoteCount = remote->getNumParticles();
        for (MPI::ParticleNeighborNode& node : big->m_neighbors) {
            MPI::ParticleNeighborNode* d = def->findNeighbor(node.m_worker->m_rank);
            if (!d)
                continue;
            const IndexList& receiveIndices = node.m_receiveIndices;
            ParallelUtils::filter_copy(
                receiveIndices.size(),
                [&](std::size_t k) {
                    return receiveIndices[k] < remoteCount && ownBox.isInside(remotePositions[receiveIndices[k]]);
                },
                [d](std::size_t count, auto&) { d->m_receiveIndices.resize(count); },
                [&](std::size_t k, std::size_t at, auto&) { d->m_receiveIndices[at] = receiveIndices[k]; });
            const IndexList& sendIndices = node.m_sendIndices;
            const AABB peerBox = grownBox(node.m_worker->m_ownershipAABB, radius);
            ParallelUtils::filter_copy(
                sendIndices.size(), [&](std::size_t k) { return peerBox.isInside(ownPositions[sendIndices[k]]); },
                [d](std::size_t count, auto&) { d->m_sendIndices.resize(count); },
                [&](std::size_t k, std::size_t at, auto&) { d->m_sendIndices[at] = sendIndices[k]; });
        }
    });
    if (missing.load() != 0)
        logCritical("Could not find id in id to index map!");
    if (doubled.load() != 0)
        logCritical("Found id multiple times in id to index map!");

    // Step 8: neighbours with nothing to exchange go.
    for (const CachedFluidData& record : records) {
        ParticleSolver* fluid = m_fluids[record.m_fluidIndex];
        if (MPI::ParticleObject* big = fluid->getMpiBigParticleObject())
            big->pruneEmptyNeighbors();
        if (MPI::ParticleObject* def = fluid->getMpiDefaultParticleObject())
            def->pruneEmptyNeighbors();
    }
}

} // namespace Merix::Core
