#include "core/spatial/bvh_collider.h"

#include "core/parallel/omp_wrappers.h"
#include "core/scene/scene.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/collider_object.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/inline_singleton.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <stdexcept>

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

} // namespace Merix::Core
