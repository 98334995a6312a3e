#include "core/solvers/surface_particle_kernels.h"

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_solver.h"
#include "core/utility/math/sph_kernel.h"

#include <algorithm>
#include <bit>
#include <map>
#include <mutex>
#include <set>

namespace Merix::Core::SurfaceParticles {

using Math::simd_float4;

float horizontalSum(simd_float4 v)
{
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v.m_Value);
    return (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
}

simd_float4 SolverKernel::gradientFactor(simd_float4 r) const
{
    const simd_float4 q = r * simd_float4(inverseSupportRadius);
    const simd_float4 inside = (r > simd_float4(1e-6f)) & (q < simd_float4(1.0f));
    return Math::select(inside,
        simd_float4(gradientNormalisation) * Kernel::Smoothing::CubicSpline::shapeDerivative(q) / r, simd_float4());
}

SolverKernel solverKernelOf(ParticleSolver* solver)
{
    SolverKernel result;
    const auto fill = [&result](const Kernel::CubicSplineKernel& kernel) {
        result.inverseSupportRadius = kernel.inverseSupportRadius();
        result.gradientNormalisation = kernel.radiusAgnosticGradientCoefficient();
        result.smoothingLength = kernel.spacing();
        result.dimension = kernel.dimension();
    };
    if (auto* sph = dynamic_cast<SphSolver*>(solver)) {
        result.supportRadius = static_cast<float>(sph->supportRadius());
        fill(sph->cubicSplineKernels().own());
    } else {
        result.supportRadius = static_cast<float>(solver->supportRadius());
        fill(Kernel::CubicSplineKernel(solver->spacing(), 2.0, 3));
    }
    return result;
}

float* floatColumn(BufferSet& particles, const char* name)
{
    auto* column = particles.getTypedBuffer<float>(name, true);
    if (!column || !column->isEnabled())
        column = particles.addUniqueBuffer<float>(name, false, nullptr, 0.0f);
    return column->typedData();
}

void storeNodeBound(BVHNode* node, float value)
{
    node->m_userData = std::bit_cast<std::uint32_t>(value);
}

float nodeBound(const BVHNode* node)
{
    return std::bit_cast<float>(node->m_userData);
}

namespace {

// Sentinel radius of the renderer's invisible particles: never a node value.
constexpr float kInvisibleInverseRadius = 9999999.0f;

void combineChildren(BVHNode* node)
{
    node->m_mask = (node->m_left->m_mask & 1u) && (node->m_right->m_mask & 1u) ? 1u : 0u;
    storeNodeBound(node, std::max(nodeBound(node->m_left), nodeBound(node->m_right)));
}

} // namespace

void annotateChunkNodes(BVHNode* chunk, const float* squaredRadii, float* kernelRadii, float fixedBound)
{
    ParticleBVH::postOrderTraversal(
        chunk,
        [&](BVHNode* node) {
            if (node->isInner()) {
                combineChildren(node);
                return;
            }
            float bound = kernelRadii ? 0.0f : fixedBound;
            bool anySurface = false;
            for (std::uint32_t i = node->m_begin; i < node->m_end; ++i) {
                anySurface = anySurface || squaredRadii[i] > 0.0f;
                if (!kernelRadii)
                    continue;
                const float e = kernelRadii[i];
                if (e > 0.0f && e != kInvisibleInverseRadius) {
                    bound = std::max(bound, e * e);
                    const double inverse = 1.0 / static_cast<double>(e);
                    kernelRadii[i] = static_cast<float>(inverse * inverse);
                }
            }
            node->m_mask = anySurface ? 0u : 1u;
            storeNodeBound(node, bound);
        },
        [](const BVHNode*) { return true; });
}

void annotateNodesAboveChunks(ParticleBVH& tree)
{
    const auto chunkSize = static_cast<std::uint32_t>(std::max(tree.m_nodeChunkSize, 0));
    ParticleBVH::postOrderTraversal(
        tree.root(),
        [](BVHNode* node) {
            node->m_mask = 0;
            if (node->isInner())
                combineChildren(node);
        },
        [chunkSize](const BVHNode* node) { return node->m_end - node->m_begin >= chunkSize; });
}

void accumulateWeightedDensity(
    const WeightedFluid& fluid, const ParticleBVHQueries::vec3f4& points, simd_float4& density)
{
    if (!fluid.root || !fluid.volumeScales || !fluid.inverseKernelRadii)
        return;
    const Math::vec3f* positions = fluid.positions;
    const float* scales = fluid.volumeScales;
    const float* k = fluid.inverseKernelRadii;
    const simd_float4 zero;
    simd_float4 bound;
    const auto enter = [&](const BVHNode* node) {
        bound = simd_float4(nodeBound(node));
        const auto boxMin = ParticleBVHQueries::broadcast(node->m_aabb.min());
        const auto boxMax = ParticleBVHQueries::broadcast(node->m_aabb.max());
        return Math::anyLane(ParticleBVHQueries::pointAABBDist2(boxMin, boxMax, points) < bound);
    };
    const auto leaf = [&](const BVHNode* node) {
        for (std::uint32_t j = node->m_begin; j < node->m_end; ++j) {
            const Math::vec3f& x = positions[j];
            const simd_float4 d2 = ParticleBVHQueries::squaredDistances(points, ParticleBVHQueries::broadcast(x));
            const simd_float4 inside = d2 < bound;
            if (!Math::anyLane(inside))
                continue;
            const simd_float4 a = Math::max(simd_float4(1.0f) - d2 * simd_float4(k[j]), zero);
            density += Math::select(inside, simd_float4(scales[j]) * a * a * a, zero);
        }
    };
    ParticleBVHQueries::forEachEnteredLeaf(fluid.root, enter, leaf);
}

namespace {

struct ColumnHolders
{
    std::mutex mutex;
    std::map<const BufferSet*, std::set<const void*>> holders;
};

ColumnHolders& columnHolders()
{
    static ColumnHolders registry;
    return registry;
}

} // namespace

void holdColumns(const BufferSet& particles, const void* holder)
{
    ColumnHolders& registry = columnHolders();
    const std::lock_guard lock(registry.mutex);
    registry.holders[&particles].insert(holder);
}

void releaseColumns(const BufferSet& particles, const void* holder)
{
    ColumnHolders& registry = columnHolders();
    const std::lock_guard lock(registry.mutex);
    const auto found = registry.holders.find(&particles);
    if (found == registry.holders.end())
        return;
    found->second.erase(holder);
    if (found->second.empty())
        registry.holders.erase(found);
}

bool heldByOthers(const BufferSet& particles, const void* holder)
{
    ColumnHolders& registry = columnHolders();
    const std::lock_guard lock(registry.mutex);
    const auto found = registry.holders.find(&particles);
    if (found == registry.holders.end())
        return false;
    return std::any_of(
        found->second.begin(), found->second.end(), [holder](const void* other) { return other != holder; });
}

void holdColumnsOnce(std::vector<HeldColumns>& held, const void* owner, const BufferSet& columns, const void* holder)
{
    const bool known = std::any_of(held.begin(), held.end(),
        [&](const HeldColumns& entry) { return entry.owner == owner && entry.columns == &columns; });
    if (known)
        return;
    holdColumns(columns, holder);
    held.push_back({ owner, &columns });
}

void releaseColumnsOf(std::vector<HeldColumns>& held, const void* owner, const void* holder)
{
    for (auto entry = held.begin(); entry != held.end();) {
        if (entry->owner != owner) {
            ++entry;
            continue;
        }
        releaseColumns(*entry->columns, holder);
        entry = held.erase(entry);
    }
}

} // namespace Merix::Core::SurfaceParticles
