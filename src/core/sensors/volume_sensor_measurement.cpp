#include "core/parallel/op_list.h"
#include "core/particles/particle_array.h"
#include "core/sensors/volume_measurement.h"
#include "core/sensors/volume_sensor.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/timing/scene_state.h"
#include "core/utility/precise_timer.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/octree_nodes.h"

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Core {

using Math::vec3f;

namespace {

struct CreateSum
{
    double operator()(int) const { return 0.0; }
};

/// Counts every particle.
struct KeepAll
{
    bool skip(std::size_t) const { return false; }
};

/// Leaves out the solver particles whose flag byte is 1.
struct SkipFlagged
{
    const std::uint8_t* flags;
    bool skip(std::size_t i) const { return flags[i] == 1; }
};

template <class Filter, class Measure>
double sumChunk(
    const Filter& filter, const Measure& measure, const vec3f* positions, std::size_t begin, std::size_t end)
{
    double sum = 0.0;
    for (std::size_t j = begin; j < end; ++j)
        if (!filter.skip(j))
            sum += measure(positions[j]);
    return sum;
}

/// The sum of `measure` over the provider's particles, chunk by chunk on `threads` threads, folded in thread order.
/// The solver's "Flags" column filters its particles.
template <class Measure>
double sumOverChunks(const ParticleProvider& provider, bool solver, int threads, const Measure& measure)
{
    double total = 0.0;
    ParallelUtils::OpList<unsigned char, CreateSum> list(threads, CreateSum {});
    list.mapWithLocalData(provider.getNumParticleChunks(), [&provider, solver, &measure](std::size_t c, double& sum) {
        const ParticleProvider::ParticleChunk chunk = provider.getParticleChunk(c);
        const BufferSet* set = chunk.array->particlesConst();
        // Throws "Buffer Position does not exist!" or "Buffer has wrong type!" with a critical message; the list
        // passes the first error on to the update.
        const vec3f* positions = set->getTypedBuffer<vec3f>("Position")->typedData();
        const auto* flags = solver ? set->getTypedBuffer<std::uint8_t>("Flags", true) : nullptr;
        if (flags)
            sum += sumChunk(SkipFlagged { flags->typedData() }, measure, positions, chunk.begin, chunk.end);
        else
            sum += sumChunk(KeepAll {}, measure, positions, chunk.begin, chunk.end);
    });
    list.addFold([&total](double& sum) { total += sum; }, ParallelUtils::FoldOrdered);
    list.execute();
    return total;
}

/// The grid and inside leaves below `node`, children before their parent.
void collectLeaves(const OctreeNode* node, std::vector<const OctreeNode*>& leaves)
{
    if (node->isInner()) {
        const auto* inner = static_cast<const InnerNode*>(node);
        for (int i = 0; i < 8; ++i)
            if (const OctreeNode* child = inner->child(i))
                collectLeaves(child, leaves);
    }
    if ((node->m_type & (OctreeNode::kGrid | OctreeNode::kInside)) != 0)
        leaves.push_back(node);
}

/// The sampled volume of one leaf: every particle of the tree inside its world box adds the nearest corner sign
/// of a grid leaf, or 1 in an inside leaf.
class LeafSampler
{
public:
    LeafSampler(
        const OctreeNode& leaf, const OBB& box, float cellSize, const Math::matrix44f& toLocal, const vec3f* positions)
        : m_grid((leaf.m_type & OctreeNode::kGrid) != 0 ? static_cast<const GridNode*>(&leaf) : nullptr)
        , m_box(box)
        , m_region(porosityBoxOf(box))
        , m_origin(leaf.m_area.m_worldMin)
        , m_inverseCellSize(1.0f / cellSize)
        , m_toLocal(toLocal)
        , m_positions(positions)
    { }

    double visit(const BVHNode* node) const
    {
        if (!m_box.intersectsAABB(node->m_aabb))
            return 0.0;
        if (node->isInner())
            return visit(node->m_left) + visit(node->m_right);
        double sum = 0.0;
        for (std::uint32_t i = node->m_begin; i < node->m_end; ++i) {
            const vec3f& p = m_positions[i];
            if (volumeBoxContains(m_region, p))
                sum += m_grid ? gridSign(p) : 1.0;
        }
        return sum;
    }

private:
    double gridSign(const vec3f& p) const
    {
        const vec3f q = m_toLocal * p;
        Math::vec3i corner;
        for (int a = 0; a < 3; ++a) {
            // Halves go away from zero; a corner of the last layer (16) or before the first (-1) adds nothing.
            const long index = std::lround((q[a] - m_origin[a]) * m_inverseCellSize);
            if (index < 0 || index > 15)
                return 0.0;
            corner[a] = static_cast<int>(index);
        }
        return m_grid->GridNode::getSign(corner) ? 1.0 : 0.0;
    }

    const GridNode* m_grid;
    const OBB& m_box;
    PorosityBox m_region;
    vec3f m_origin;
    float m_inverseCellSize;
    const Math::matrix44f& m_toLocal;
    const vec3f* m_positions;
};

} // namespace

double VolumeSensor::countInDiscretizedVolume(
    const OctreeHermite& octree, const BVHNode* treeRoot, const vec3f* positions, const Math::matrix44d& toWorld)
{
    if (!octree.m_root || !treeRoot)
        return 0.0;
    std::vector<const OctreeNode*> leaves;
    collectLeaves(octree.m_root.get(), leaves);
    const float a = octree.m_cellSize;
    const Math::matrix44f toLocal = Math::cast<float>(toWorld.inverted());
    const Math::matrix33f rotation([&toWorld](int r, int c) { return static_cast<float>(toWorld(r, c)); });
    const vec3f translation(
        static_cast<float>(toWorld(0, 3)), static_cast<float>(toWorld(1, 3)), static_cast<float>(toWorld(2, 3)));

    double total = 0.0;
    ParallelUtils::OpList<unsigned char, CreateSum> list(OMP::get_max_threads(), CreateSum {});
    list.mapWithLocalData(leaves.size(), [&](std::size_t l, double& sum) {
        const OctreeNode& leaf = *leaves[l];
        const vec3f lower = leaf.m_area.m_worldMin - vec3f::filled(0.5f * a);
        // The same matrix places the box and, inverted, finds the corner: a pivot moves both alike.
        OBB box(AABB(lower, lower + vec3f::filled(leaf.m_area.m_worldSize)), rotation);
        box.setCenter(box.center() + translation);
        sum += LeafSampler(leaf, box, a, toLocal, positions).visit(treeRoot);
    });
    list.addFold([&total](double& sum) { total += sum; }, ParallelUtils::FoldOrdered);
    list.execute();
    return total;
}

double VolumeSensor::countSolverInDiscretizedVolume(const ParticleSolver& solver, double time) const
{
    Collider* collider = scene() ? sceneContext()->collider() : nullptr;
    if (!collider)
        return 0.0;
    collider->updateGridForPostprocessing(time);
    auto* bvhCollider = dynamic_cast<BVHCollider*>(collider);
    ColliderObject* object
        = bvhCollider ? bvhCollider->findColliderObjectForFluid(const_cast<ParticleSolver*>(&solver)) : nullptr;
    if (!object)
        return 0.0;
    const vec3f* positions = solver.particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
    return countInDiscretizedVolume(
        *m_discretizedVolume, object->m_bvh.root(), positions, m_volumeComponent->computeToWorldSpaceMatrix());
}

VolumeRegion VolumeSensor::unpackRegion() const
{
    VolumeRegion region;
    region.box = porosityBoxOf(m_box);
    region.bottom = m_cylinderBottom;
    region.top = m_cylinderTop;
    region.radius = m_cylinderRadius;
    region.radiusSquared = m_cylinderRadiusSquared;
    return region;
}

void VolumeSensor::update(const SceneState* state, double)
{
    if (!isInitialized())
        return;
    updateWorldTransform();
    if (usesDiscretizedVolume() && !m_discretizedVolume)
        regenerateDiscretizedVolume();
    const bool discretized = usesDiscretizedVolume() && m_discretizedVolume;
    const double time = state ? state->m_time : (scene() ? sceneContext()->sceneState().m_time : 0.0);

    const PreciseTimer::TimePoint start = std::chrono::system_clock::now();
    const VolumeRegion region = unpackRegion();
    const bool cylinder = m_shape == Shape::Cylinder;
    double volume = 0.0;
    particlesInputSlot().forEachConnectedObject([&](ParticleProvider* provider) {
        if (!provider)
            return;
        const auto* solver = dynamic_cast<const ParticleSolver*>(provider);
        if (discretized && solver) {
            volume += provider->particleVolume() * countSolverInDiscretizedVolume(*solver, time);
        } else if (m_subParticlePrecision) {
            // Partial volumes sum up in a fixed order on one thread.
            const float r = static_cast<float>(provider->particleRadius());
            const double total = cylinder ? sumOverChunks(*provider, solver, 1,
                                     [&region, r](const vec3f& p) { return volumeCylinderOverlap(region, p, r); })
                                          : sumOverChunks(*provider, solver, 1, [&region, r](const vec3f& p) {
                                                return porosityOverlapVolume(region.box, p, r);
                                            });
            const double cube = std::pow(2.0 * static_cast<double>(r), 3.0);
            // Particles without extent cover nothing (and would divide 0 by 0).
            if (cube > 0.0)
                volume += total * provider->particleVolume() / cube;
        } else {
            const int threads = OMP::get_max_threads();
            const double count = cylinder
                ? sumOverChunks(*provider, solver, threads,
                    [&region](const vec3f& p) { return volumeCylinderContains(region, p) ? 1.0f : 0.0f; })
                : sumOverChunks(*provider, solver, threads,
                    [&region](const vec3f& p) { return volumeBoxContains(region.box, p) ? 1.0f : 0.0f; });
            volume += provider->particleVolume() * count;
        }
    });
    m_volume = volume;
    if (m_volumeStatistic) {
        m_volumeStatistic->updateForAverageReduction();
        m_volumeStatistic->logFloat(static_cast<float>(volume));
    }
    if (m_computeVolumeTiming) {
        m_computeVolumeTiming->updateForAverageReduction();
        m_computeVolumeTiming->logFloat(static_cast<float>(PreciseTimer::getTimeSince(start)));
    }
}

} // namespace Merix::Core
