#include "core/spatial/bvh_collider.h"

#include "core/parallel/omp_wrappers.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh_factory.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/precise_timer.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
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

BVHCollider::BVHCollider(const QString& name)
{
    QObject::setObjectName(name);
}

BVHCollider::~BVHCollider() = default;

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

void BVHCollider::addFluidToCollider(ParticleSolver* fluid)
{
    Collider::addFluidToCollider(fluid);
    m_fluidObjects.push_back(std::make_unique<ColliderObject>());
}

void BVHCollider::removeFluidFromCollider(ParticleSolver* fluid)
{
    const auto it = std::find(m_fluids.begin(), m_fluids.end(), fluid);
    if (it == m_fluids.end())
        return;
    m_fluidObjects.erase(m_fluidObjects.begin() + (it - m_fluids.begin()));
    Collider::removeFluidFromCollider(fluid);
}

bool BVHCollider::objectNeedsNeighbors(ParticleColliderInterface* object)
{
    return (object->storeSelfNeighbors() && object->m_neighborsOutdated) || object->storeExternalNeighbors();
}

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
