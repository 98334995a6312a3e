// The signed distance field of the liquids drawn as smooth surfaces, evaluated at four points at once from the
// particles near them (positive inside), and the removal of the renderer's particle columns when the renderer
// goes.

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer.h"
#include "core/rendering/merix_renderer.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/surface_particle_kernels.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh.h"
#include "core/spatial/particle_bvh_queries.h"
#include "core/utility/math/simd_float4.h"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace Merix::Core::Renderer {

using Math::simd_float4;
using Math::vec3f;
using Math::vec3s;

bool MerixRenderer::computeSignedDistances(
    const FluidGroup& group, const vec3s& points, simd_float4& distances, simd_float4& blend) const
{
    if (m_effectiveSdfMethod == Density_Adaptive) {
        blend = simd_float4(1.0f);
        return computeSignedDistances_DensityAdaptive(group, points, distances);
    }
    return computeSignedDistances_ZBCorrected(*group.front(), points, distances, blend);
}

bool MerixRenderer::computeSignedDistances_ZBCorrected(
    const FluidData& record, const vec3s& points, simd_float4& distances, simd_float4& blend) const
{
    const auto spacing = static_cast<float>(record.solver->spacing());
    distances = simd_float4(-0.5f * spacing);
    if (!record.particleTree || !record.volumeScales)
        return false;
    const float rs = record.surfaceRadius;
    const simd_float4 rs2(rs * rs);
    const simd_float4 inverseRs2(record.inverseSurfaceRadiusSquared);
    const simd_float4 inverseR12(record.inverseKernelRadiusSquared);
    alignas(16) float px[4], py[4], pz[4];
    _mm_store_ps(px, points[0].m_Value);
    _mm_store_ps(py, points[1].m_Value);
    _mm_store_ps(pz, points[2].m_Value);
    vec3f lo(px[0], py[0], pz[0]);
    vec3f hi = lo;
    for (int k = 1; k < 4; ++k)
        for (int a = 0; a < 3; ++a) {
            const float v = a == 0 ? px[k] : (a == 1 ? py[k] : pz[k]);
            lo[a] = std::min(lo[a], v);
            hi[a] = std::max(hi[a], v);
        }
    lo = lo - vec3f(rs, rs, rs);
    hi = hi + vec3f(rs, rs, rs);

    const vec3f* positions = record.particleTree->m_container.m_positions.data();
    const float* scales = record.volumeScales;
    const simd_float4 zero;
    simd_float4 weight;
    simd_float4 density;
    vec3s weighted;
    const auto enter = [&](const BVHNode* node) {
        const AABB& box = node->m_aabb;
        for (int a = 0; a < 3; ++a)
            if (box.max()[a] < lo[a] || box.min()[a] > hi[a])
                return false;
        const vec3s boxMin = ParticleBVHQueries::broadcast(box.min());
        const vec3s boxMax = ParticleBVHQueries::broadcast(box.max());
        return Math::anyLane(ParticleBVHQueries::pointAABBDist2(boxMin, boxMax, points) < rs2);
    };
    const auto leaf = [&](const BVHNode* node) {
        for (std::uint32_t j = node->m_begin; j < node->m_end; ++j) {
            const vec3f& x = positions[j];
            const simd_float4 d2 = ParticleBVHQueries::squaredDistances(points, ParticleBVHQueries::broadcast(x));
            const simd_float4 inside = d2 < rs2;
            if (!Math::anyLane(inside))
                continue;
            const float s = scales[j];
            simd_float4 a = Math::max(simd_float4(1.0f) - d2 * inverseRs2, zero);
            simd_float4 w = Math::select(inside, a * a * a, zero);
            if (!(s > 0.000001f))
                w = zero;
            weight += w;
            weighted[0] += w * simd_float4(x[0]);
            weighted[1] += w * simd_float4(x[1]);
            weighted[2] += w * simd_float4(x[2]);
            const simd_float4 b = Math::max(simd_float4(1.0f) - d2 * inverseR12, zero);
            density += Math::select(inside, simd_float4(s) * b * b * b, zero);
        }
    };
    ParticleBVHQueries::forEachEnteredLeaf(record.particleTree->root(), enter, leaf);

    const simd_float4 hasDensity = density > zero;
    if (!Math::anyLane(hasDensity))
        return false;
    const simd_float4 safeWeight = Math::select(weight > zero, weight, simd_float4(1.0f));
    const simd_float4 mx = weighted[0] / safeWeight - points[0];
    const simd_float4 my = weighted[1] / safeWeight - points[1];
    const simd_float4 mz = weighted[2] / safeWeight - points[2];
    const simd_float4 offset = Math::sqrt((mx * mx + my * my) + mz * mz);
    const float span = record.isoThreshold - record.halfIsoThreshold;
    const simd_float4 c = (density - simd_float4(record.halfIsoThreshold)) / simd_float4(span);
    blend = c;
    const simd_float4 clamped = Math::min(Math::max(c, zero), simd_float4(1.0f));
    const auto halfWidth = static_cast<float>(0.5 * m_isoSurfaceScale * record.solver->spacing());
    distances = Math::select(hasDensity, clamped * simd_float4(halfWidth) - offset, simd_float4(-record.kernelRadius));
    return true;
}

bool MerixRenderer::computeSignedDistances_DensityAdaptive(
    const FluidGroup& group, const vec3s& points, simd_float4& distances) const
{
    const FluidData& root = *group.front();
    distances = simd_float4(-0.5f * static_cast<float>(root.solver->spacing()));
    const simd_float4 zero;
    simd_float4 density;
    for (const FluidData* record : group) {
        if (!record->particleTree)
            continue;
        const SurfaceParticles::WeightedFluid fluid { record->particleTree->root(),
            record->particleTree->m_container.m_positions.data(), record->squaredInverseKernelRadii,
            record->volumeScales, record->surfaceRadius };
        SurfaceParticles::accumulateWeightedDensity(fluid, points, density);
    }
    if (!Math::anyLane(density > zero))
        return false;
    distances = density - simd_float4(root.isoThreshold);
    return true;
}

void MerixRenderer::cleanupFluidBuffers()
{
    SceneContext* owner = sceneContext();
    if (!owner || !owner->managersInitialized() || !m_collider || owner->isBeingDestroyed()
        || owner->isDeletingAllObjects())
        return;
    for (ParticleSolver* liquid : m_collider->fluids()) {
        if (!liquid)
            continue;
        BufferSet& particles = liquid->particleColumns();
        // A height sensor measuring the liquid still reads them.
        if (SurfaceParticles::heldByOthers(particles, this))
            continue;
        for (const char* name : { SurfaceParticles::kVolumeScaleColumn, SurfaceParticles::kSquaredRadiusColumn }) {
            BufferSet::AbstractBuffer* column = particles.findBuffer(name);
            if (!column)
                continue;
            // The particle tree's sphere test must not keep reading the column that goes.
            const void* data = column->data();
            for (const auto& object : m_collider->fluidObjects())
                if (object->m_bvh.m_container.m_squaredRadii == data)
                    object->m_bvh.m_container.m_squaredRadii = nullptr;
            particles.removeBuffer(column);
        }
    }
    m_fluidRecords.clear();
    m_fluidGroups.clear();
    m_singleParticleFluids.clear();
}

} // namespace Merix::Core::Renderer
