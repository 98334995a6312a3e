#include "core/spatial/bvh_collider.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/thread_information.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/fluid_resampling.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh_factory.h"
#include "core/spatial/particle_bvh_queries.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/precise_timer.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <units.h>
#include <utility>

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

bool BVHCollider::objectNeedsNeighbors(ParticleColliderInterface* object)
{
    if (object->storeSelfNeighbors() && object->m_neighborsOutdated)
        return true;
    return object->storeExternalNeighbors();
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

// The per-step driver, the neighbour lists and the region queries.

namespace {

using Clock = std::chrono::system_clock;
namespace Queries = ParticleBVHQueries;

/// Node-pool blocks of the object tree; its build splits on one thread from the first task on.
constexpr std::size_t kObjectTreeBlockSize = 4096;
constexpr std::uint64_t kObjectTreeMinParallelTasks = 1;
/// The empty fluid box: inverted, so that the first corner inserted sets it.
constexpr float kEmptyFluidBoxBound = 9999.0f;
/// The fluid box of a step whose boundary-particle densities are all recomputed.
constexpr float kHugeFluidBoxBound = 9999999.0f;
/// State bits of fluid particles that the simplification may merge.
constexpr std::uint8_t kSimplificationStateBits = 0x04 | 0x10;

const Math::vec3f* positionsOf(const ParticleColliderInterface* object)
{
    return object->particlesConst()->getTypedBuffer<Math::vec3f>("Position")->typedData();
}

/// Closed overlap: on every axis a.max ≥ b.min and b.max ≥ a.min; a NaN fails.
bool overlapsClosed(const AABB& a, const AABB& b)
{
    for (int axis = 0; axis < 3; ++axis)
        if (!(a.max()[axis] >= b.min()[axis]) || !(b.max()[axis] >= a.min()[axis]))
            return false;
    return true;
}

/// Calls `visit(i)` for every particle of the leaves of `node`'s subtree whose boxes overlap the closed box, left
/// subtree first, particles in index order.
template <class Visit>
void forEachParticleNearBox(const BVHNode* node, const AABB& box, const Visit& visit)
{
    for (;;) {
        if (!overlapsClosed(node->m_aabb, box))
            return;
        if (!node->isInner()) {
            for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                visit(i);
            return;
        }
        forEachParticleNearBox(node->m_left, box, visit);
        node = node->m_right;
    }
}

void logTiming(StatisticRegisterItemBase* item, Clock::time_point start)
{
    logFluidTreeStatistic(item, static_cast<float>(PreciseTimer::getTimeSince(start)));
}

} // namespace

struct BVHCollider::ThreadLocalData
{
    std::vector<const ColliderObject*> m_candidates;
    std::uint64_t m_ownNeighbors = 0;
    std::uint64_t m_externalRigidNeighbors = 0;
    std::uint64_t m_externalFluidNeighbors = 0;
    std::uint64_t m_testedPairs = 0;
    bool m_failed = false;
};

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
    AABB fluidBox(Math::vec3f(kEmptyFluidBoxBound, kEmptyFluidBoxBound, kEmptyFluidBoxBound),
        Math::vec3f(-kEmptyFluidBoxBound, -kEmptyFluidBoxBound, -kEmptyFluidBoxBound));
    double margin = 0.0;
    const std::size_t numFluidObjects = std::min(m_fluids.size(), m_fluidObjects.size());
    for (std::size_t i = 0; i < numFluidObjects; ++i) {
        if (distributed && !m_fluids[i]->isMpiWorkerObject())
            continue;
        const AABB& rootBox = m_fluidObjects[i]->m_bvh.root()->m_aabb;
        if (rootBox.isValid()) {
            fluidBox.insertPoint(rootBox.min());
            fluidBox.insertPoint(rootBox.max());
        }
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

void BVHCollider::findAndStoreNeighborsForObject(ParticleColliderInterface* object, ColliderObject* colliderObject)
{
    if (!object || !colliderObject || !colliderObject->m_needsNeighbors)
        return;
    const ParticleBVH& tree = colliderObject->m_bvh;
    object->resizeNeighborLists(tree.root()->numElements());
    const std::vector<BVHNode*>& chunks = tree.nodeChunks();

    const Clock::time_point start = Clock::now();
    const NeighborSearchCounts counts
        = findAndStoreNeighbors(static_cast<unsigned long>(chunks.size()), [colliderObject, &chunks](unsigned long i) {
              return ParticleChunk { colliderObject, chunks[i] };
          });
    object->m_neighborsOutdated = false;
    const double milliseconds = PreciseTimer::getTimeSince(start);
    if (const auto* solver = dynamic_cast<const ParticleSolver*>(object); solver && solver->isMpiWorkerObject())
        MPI::World::Instance()->ownWorkerNode().m_loadBalancingMetric += milliseconds;

    auto* owner = dynamic_cast<Object*>(object);
    if (!owner)
        return;
    const std::size_t n = object->particlesConst()->numItems();
    const auto perParticle = [n](std::uint64_t value) {
        return n == 0 ? 0.0f : static_cast<float>(static_cast<double>(value) / static_cast<double>(n));
    };
    const std::pair<const char*, float> values[] = {
        { "Own Neighbors", static_cast<float>(counts.m_ownNeighbors) },
        { "External Rigid Neighbors", static_cast<float>(counts.m_externalRigidNeighbors) },
        { "External Fluid Neighbors", static_cast<float>(counts.m_externalFluidNeighbors) },
        { "Neighbors",
            perParticle(counts.m_ownNeighbors + counts.m_externalRigidNeighbors + counts.m_externalFluidNeighbors) },
        { "Tested Pairs", perParticle(counts.m_testedPairs) },
    };
    for (const auto& [name, value] : values) {
        StatisticRegisterItemBase* item
            = owner->getBaseByIdentifier(StatisticMetaInfo::Identifier(name, StatisticType::None()));
        if (!item)
            continue;
        item->setGranularImpl(true);
        item->setAdvancedImpl(true);
        item->updateForAverageReduction();
        item->logFloat(value);
    }
}

BVHCollider::NeighborSearchCounts BVHCollider::findAndStoreNeighbors(
    unsigned long numChunks, const ChunkFunction& getChunk)
{
    NeighborSearchCounts result;
    bool failed = false;
    const SceneContext* owner = sceneContext();
    const int numThreads = owner ? owner->threadInformation().simThreads() : OMP::get_max_threads();
    const auto create = [](int) { return ThreadLocalData {}; };
    {
        ParallelUtils::OpList<unsigned char, decltype(create)> list(numThreads, create);
        if (numChunks > 0) {
            const ParallelUtils::ScheduleHints hints = numChunks > static_cast<unsigned long>(numThreads)
                ? ParallelUtils::ScheduleHints::dynamic(1)
                : ParallelUtils::ScheduleHints {};
            list.mapWithLocalData(
                numChunks,
                [this, &getChunk](std::size_t i, ThreadLocalData& local) {
                    findAndStoreNeighborsInChunk(getChunk(static_cast<unsigned long>(i)), local);
                },
                hints);
        }
        list.addFold(
            [&result, &failed](ThreadLocalData& local) {
                result.m_ownNeighbors += local.m_ownNeighbors;
                result.m_externalRigidNeighbors += local.m_externalRigidNeighbors;
                result.m_externalFluidNeighbors += local.m_externalFluidNeighbors;
                result.m_testedPairs += local.m_testedPairs;
                failed = failed || local.m_failed;
            },
            ParallelUtils::FoldUnordered);
        list.execute();
    }
    if (failed)
        throwCritical<std::runtime_error>(
            "Neighbor search failed! This usually happens when the ratio between particles sizes is too high.");
    return result;
}

void BVHCollider::findAndStoreNeighborsInChunk(const ParticleChunk& chunk, ThreadLocalData& local) const
{
    ColliderObject* const object = chunk.m_colliderObject;
    if (!object->m_needsNeighbors)
        return;
    try {
        ParticleColliderInterface* const particles = object->m_object;
        const bool storeSelf = particles->storeSelfNeighbors();
        const bool storeExternal = particles->storeExternalNeighbors();
        const Math::vec3f* const positions = positionsOf(particles);
        const float r = particles->neighborQueryRadius();
        const FilterMask filter = particles->getStoredNeighborsFilterMask();
        const BVHNode* const node = chunk.m_node;
        NeighborIndices* const own = particles->m_ownNeighbors.data();
        ExternalNeighborInfo* const external = particles->m_externalNeighbors.data();

        // The low 16 bits of the allocation size, at most what one pool block holds.
        const auto allocSize
            = std::min(static_cast<std::uint16_t>(particles->m_neighborAllocSize & 0xFFFF), kMaxOwnNeighborReserve);
        for (std::uint32_t i = node->m_begin; i < node->m_end; ++i) {
            own[i].clear();
            if (allocSize != 0)
                own[i].reserve(allocSize);
            const std::uint16_t oldSize = external[i].m_size;
            const std::uint16_t oldCapacity = external[i].m_capacity;
            external[i].clear();
            if (oldSize != 0)
                external[i].reserve(oldCapacity);
        }

        if (storeSelf) {
            std::uint64_t pairs = 0;
            const auto symmetric = Queries::makeSimdPairReporter(
                [own, &pairs](std::uint32_t i, std::uint32_t j, float) {
                    own[i].push_back(j);
                    own[j].push_back(i);
                    pairs += 2;
                },
                r * r);
            local.m_testedPairs += Queries::findSelfCollidingParticles_Simd(node, positions, r, symmetric);
            const auto oneSided = Queries::makeSimdPairReporter(
                [own, &pairs](std::uint32_t i, std::uint32_t j, float) {
                    own[i].push_back(j);
                    ++pairs;
                },
                r * r);
            local.m_testedPairs += Queries::findCollidingParticles_Simd(
                node, positions, object->m_bvh.root(), positions, r, oneSided, Queries::DefaultNodePairReporter {});
            local.m_ownNeighbors += pairs;
        }

        if (storeExternal || object->m_type == ColliderObject::RigidSubsamplingObject) {
            std::vector<const ColliderObject*>& candidates = local.m_candidates;
            candidates.clear();
            traverseCollidingObjectLeaves(
                node->m_aabb, r, filter, false, [&candidates, object](const ColliderObject* c) {
                    if (c != object)
                        candidates.push_back(c);
                });

            // One group per candidate in candidate order, all fluids before all solids.
            const auto query = [&](const ColliderObject* candidate, bool rigid, bool store) {
                ParticleColliderInterface* const other = candidate->m_object;
                const float radius = particles->neighborQueryRadiusPairwise(other);
                std::uint64_t pairs = 0;
                const auto reporter = Queries::makeSimdPairReporter(
                    [external, &pairs, store](std::uint32_t i, std::uint32_t j, float) {
                        if (store)
                            external[i].append(j);
                        ++pairs;
                    },
                    radius * radius);
                const auto openGroup = [external, other, rigid, store](const BVHNode* leaf, const BVHNode*) {
                    if (!store)
                        return;
                    for (std::uint32_t i = leaf->m_begin; i < leaf->m_end; ++i)
                        external[i].openGroup(other, rigid);
                };
                local.m_testedPairs += Queries::findCollidingParticles_Simd(
                    node, positions, candidate->m_bvh.root(), positionsOf(other), radius, reporter, openGroup);
                (rigid ? local.m_externalRigidNeighbors : local.m_externalFluidNeighbors) += pairs;
            };
            if (storeExternal)
                for (const ColliderObject* candidate : candidates)
                    if (candidate->m_type == ColliderObject::FluidObject)
                        query(candidate, false, true);
            for (const ColliderObject* candidate : candidates) {
                if (candidate->m_type != ColliderObject::RigidSubsamplingObject)
                    continue;
                const bool sameSolid = candidate->m_uniqueId == object->m_uniqueId;
                if ((!storeSelf && sameSolid) || (!storeExternal && !sameSolid))
                    continue;
                query(candidate, true, storeExternal);
            }
        }

        if (storeSelf || storeExternal)
            for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                own[i].finalizeNeighbors(&external[i]);
    } catch (const std::exception&) {
        local.m_failed = true;
    }
}

template <class Accept>
void BVHCollider::collectObjectsInAABB(
    const AABB& box, std::vector<const ColliderObject*>* out, const FilterMask& mask, const Accept& accept) const
{
    const BVHNode* root = m_objectBVH.root();
    if (root->numElements() == 0)
        return;
    const std::vector<ColliderObject*>& objects = m_objectBVH.m_container.m_objects;
    const auto visit = [&](const auto& self, const BVHNode* node) -> void {
        for (;;) {
            if (!overlapsClosed(node->m_aabb, box) || !mask.passes(node->m_mask))
                return;
            if (node->isInner()) {
                self(self, node->m_left);
                node = node->m_right;
                continue;
            }
            for (std::uint32_t k = node->m_begin; k < node->m_end; ++k) {
                const ColliderObject* object = objects[k];
                if (mask.passes(object->m_object->objectMask()) && overlapsClosed(object->m_bvh.root()->m_aabb, box)
                    && accept(object))
                    out->push_back(object);
            }
            return;
        }
    };
    visit(visit, root);
}

void BVHCollider::findAllObjectsInAABB(const AABB& box, std::vector<const ColliderObject*>* out, const FilterMask& mask,
    bool includeInactive, const ColliderObject* excluded) const
{
    collectObjectsInAABB(box, out, mask, [includeInactive, excluded](const ColliderObject* object) {
        return object != excluded && (includeInactive || !object->m_isInactive);
    });
}

void BVHCollider::findObjectsInAABB(const AABB& box, std::vector<const ColliderObject*>* out, const FilterMask& mask,
    const ColliderObject* excluded) const
{
    findAllObjectsInAABB(box, out, mask, false, excluded);
}

void BVHCollider::findOtherSceneObjectsInAABB(
    const AABB& box, std::vector<const ColliderObject*>* out, const FilterMask& mask, unsigned int uniqueId) const
{
    collectObjectsInAABB(box, out, mask,
        [uniqueId](const ColliderObject* object) { return !object->m_isInactive && object->m_uniqueId != uniqueId; });
}

void BVHCollider::getParticlesInAABB(const AABB& box, const FilterMask& mask, std::vector<ParticleSubSet>* result) const
{
    std::vector<const ColliderObject*> objects;
    findObjectsInAABB(box, &objects, mask, nullptr);
    for (const ColliderObject* object : objects) {
        ParticleColliderInterface* const particles = object->m_object;
        if (!mask.passes(particles->objectMask()))
            continue;
        // Every object that passes keeps its subset, also an empty one.
        result->emplace_back();
        ParticleSubSet& subset = result->back();
        subset.m_provider = particles;
        const Math::vec3f* const positions = positionsOf(particles);
        forEachParticleNearBox(object->m_bvh.root(), box, [&](std::uint32_t i) {
            const Math::vec3f& p = positions[i];
            for (int axis = 0; axis < 3; ++axis)
                if (!(box.min()[axis] <= p[axis] && p[axis] <= box.max()[axis]))
                    return;
            subset.m_indices.push_back(i);
        });
    }
}

void BVHCollider::processNeighborsForPosition(const Math::vec3f& position, float radius,
    const FluidPointCallback& fluidCallback, const RigidPointCallback& rigidCallback, bool includeInactive) const
{
    const Math::vec3f extent(radius, radius, radius);
    const AABB box(position - extent, position + extent);
    std::vector<const ColliderObject*> objects;
    findAllObjectsInAABB(box, &objects, FilterMask { 0xFFFFFFFFu, 0u }, includeInactive, nullptr);
    const float radius2 = radius * radius;
    for (const ColliderObject* object : objects) {
        const bool rigid = object->m_type == ColliderObject::RigidSubsamplingObject;
        if (rigid && !rigidCallback)
            continue;
        const Math::vec3f* const positions = positionsOf(object->m_object);
        forEachParticleNearBox(object->m_bvh.root(), box, [&](const std::uint32_t i) {
            const Math::vec3f d = positions[i] - position;
            const float d2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
            if (!(radius2 > d2))
                return;
            const unsigned int index = i;
            if (rigid)
                rigidCallback(index, static_cast<const RigidParticleSubsampling&>(*object->m_object));
            else
                fluidCallback(index, static_cast<const ParticleSolver&>(*object->m_object));
        });
    }
}

} // namespace Merix::Core
