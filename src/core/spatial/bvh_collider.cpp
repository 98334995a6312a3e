#include "core/spatial/bvh_collider.h"

#include "core/parallel/omp_wrappers.h"
#include "core/scene/scene.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh_factory.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/inline_singleton.h"
#include "core/utility/precise_timer.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <stdexcept>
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
    Scene* owner = scene();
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

} // namespace Merix::Core
