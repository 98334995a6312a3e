#include "core/solvers/cohesion/surface_particles_and_normal.h"

#include "core/solids/particle_rigid.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/cohesion/surface_neighbor_providers.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/sph_kernel.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>

namespace Merix::Core {

namespace SurfaceNormalPass {
namespace {

using Kernel::CubicSplineKernel;
using Math::simd_float4;
using Math::vec3f;
using Math::vec3s;

constexpr float kFar = 9999999.0f;
constexpr float kBoundaryCountFactor = 0.7f;

/// Four neighbours at a time from an index source: positions of missing lanes lie far away and their scale is 0.
template <class Index, class Body>
void forFour(std::size_t count, const vec3f* positions, const float* scales, const Index& index, const Body& body)
{
    for (std::size_t k = 0; k < count; k += 4) {
        alignas(16) float x[4];
        alignas(16) float y[4];
        alignas(16) float z[4];
        alignas(16) float w[4];
        for (std::size_t lane = 0; lane < 4; ++lane) {
            if (k + lane < count) {
                const std::uint32_t j = index(k + lane);
                const vec3f& p = positions[j];
                x[lane] = p[0];
                y[lane] = p[1];
                z[lane] = p[2];
                w[lane] = scales ? scales[j] : 1.0f;
            } else {
                x[lane] = y[lane] = z[lane] = kFar;
                w[lane] = 0.0f;
            }
        }
        body(vec3s(simd_float4(_mm_load_ps(x)), simd_float4(_mm_load_ps(y)), simd_float4(_mm_load_ps(z))),
            simd_float4(_mm_load_ps(w)));
    }
}

/// Everything the per-particle loop reads, found before it starts.
struct Setup
{
    const vec3f* positions = nullptr;
    float diameter = 0.0f;
    CubicSplineKernel fluid;
    CubicSplineKernel boundary;
    float fluidRadius = 0.0f;
    float boundaryRadius = 0.0f;
    float fluidWeight = 1.0f;
    float boundaryWeight = 1.0f;
    bool liquid = true;
    /// The own neighbours' volume scales of a boundary sampling.
    const float* ownScales = nullptr;
};

std::optional<Setup> setupOf(const ParticleColliderInterface& object)
{
    Setup s;
    if (const auto* cell = dynamic_cast<const RigidParticleSubsampling*>(&object)) {
        const SphRigid* solid = cell->baseRigid();
        if (!solid || !cell->sampling())
            return std::nullopt;
        const UniformRigidSampling* sampling = cell->sampling();
        s.fluid = CubicSplineKernel(sampling->getSpacing(), sampling->kernelRadiusFactor(), 3);
        s.boundary = s.fluid;
        s.liquid = false;
        const RigidParticleSubsampling* singular = solid->singularSubsampling(true);
        s.ownScales = singular ? singular->volumeScales() : cell->volumeScales();
    } else if (const auto* liquid = dynamic_cast<const SphLiquidSolver*>(&object)) {
        s.fluid = liquid->cubicSplineKernels().own();
        s.boundary = liquid->cubicSplineKernels().boundary();
        s.boundaryWeight = liquid->noBoundaryGap() ? 0.25f : 1.0f;
    } else {
        return std::nullopt;
    }
    s.positions = object.particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
    s.diameter = static_cast<float>(2.0 * object.particleRadius());
    s.fluidRadius = static_cast<float>(s.fluid.supportRadius());
    s.boundaryRadius = static_cast<float>(s.boundary.supportRadius());
    return s;
}

/// The three sums of one particle, four lanes each.
struct Sums
{
    vec3s g;
    vec3s s;
    simd_float4 c;
};

/// The neighbours `xj` (with volume scales `psi`) of the particle at `xi`: G += weight ∇W(x), and with the count
/// factor m = factor ψ [d < r]: S += m ∇W_S(D u), C += m when `count`.
inline void addNeighbors(Sums& sums, const vec3s& xi, const vec3s& xj, simd_float4 psi, const Setup& s,
    const CubicSplineKernel& gradientKernel, const CubicSplineKernel& shapeKernel, float radius, float weight,
    float factor, bool count)
{
    const vec3s x = xi - xj;
    const simd_float4 d = Math::sqrt(x.squaredLength());
    const vec3s g = gradientKernel.radiusAgnosticGradient(x);
    const simd_float4 w(weight);
    sums.g = sums.g + vec3s(g[0] * w, g[1] * w, g[2] * w);
    const simd_float4 positive = d > simd_float4();
    const simd_float4 scale = Math::select(positive, simd_float4(s.diameter) / d, simd_float4());
    const vec3s shape = shapeKernel.radiusAgnosticGradient(vec3s(x[0] * scale, x[1] * scale, x[2] * scale));
    const simd_float4 m = Math::select(d < simd_float4(radius), simd_float4(factor) * psi, simd_float4());
    sums.s = sums.s + vec3s(shape[0] * m, shape[1] * m, shape[2] * m);
    if (count)
        sums.c += m;
}

double laneSum(simd_float4 v)
{
    return (static_cast<double>(v.lane(0)) + static_cast<double>(v.lane(1)))
        + (static_cast<double>(v.lane(2)) + static_cast<double>(v.lane(3)));
}

} // namespace
} // namespace SurfaceNormalPass

bool isOnSurface(float neighborCount, float asymmetry)
{
    return asymmetry >= 2.0f || neighborCount <= 23.0f || (neighborCount <= 30.0f && asymmetry >= 1.0f);
}

void SurfaceParticlesAndNormal::compute(ParticleColliderInterface& object, int count,
    const std::function<void(int, bool, Math::vec3f, float)>& report, bool includeOtherObjects)
{
    using namespace SurfaceNormalPass;
    const std::optional<Setup> found = setupOf(object);
    if (!found)
        return;
    const Setup& s = *found;
    const SurfaceNeighbors::Providers providers(object, includeOtherObjects ? count : 0);
    const ParticleColliderInterface* self = &object;
    const vec3f zero(0.0f, 0.0f, 0.0f);

#pragma omp parallel for schedule(guided, 1)
    for (int i = 0; i < count; ++i) {
        Sums sums;
        const vec3f p = s.positions[i];
        const vec3s xi { simd_float4(p[0]), simd_float4(p[1]), simd_float4(p[2]) };
        const auto index = static_cast<std::size_t>(i);
        const NeighborIndices* own = index < self->m_ownNeighbors.size() ? &self->m_ownNeighbors[index] : nullptr;
        if (includeOtherObjects && own) {
            if (const ExternalNeighborInfo* external
                = SurfaceNeighbors::externalList(*self, i, NeighborIndices::ExternalRigid)) {
                const std::uint16_t rigidBegin = std::min(external->m_firstRigidGroup, external->m_size);
                external->forEachGroup(rigidBegin, external->m_size,
                    [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t n) {
                        const SurfaceNeighbors::Provider* provider = providers.find(object);
                        if (!provider || provider->mask == 0)
                            return;
                        forFour(
                            n, provider->positions, provider->volumeScales,
                            [&](std::size_t k) { return external->groupEntry(offset, k); },
                            [&](const vec3s& xj, simd_float4 psi) {
                                addNeighbors(sums, xi, xj, psi, s, s.fluid, s.boundary, s.boundaryRadius,
                                    s.boundaryWeight, kBoundaryCountFactor, true);
                            });
                    });
            }
            if (const ExternalNeighborInfo* external
                = SurfaceNeighbors::externalList(*self, i, NeighborIndices::ExternalFluid)) {
                const std::uint16_t rigidBegin = std::min(external->m_firstRigidGroup, external->m_size);
                external->forEachGroup(
                    0, rigidBegin, [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t n) {
                        const SurfaceNeighbors::Provider* provider = providers.find(object);
                        if (!provider || provider->mask == 0)
                            return;
                        forFour(
                            n, provider->positions, nullptr,
                            [&](std::size_t k) { return external->groupEntry(offset, k); },
                            [&](const vec3s& xj, simd_float4 psi) {
                                addNeighbors(
                                    sums, xi, xj, psi, s, s.fluid, s.fluid, s.fluidRadius, s.fluidWeight, 1.0f, true);
                            });
                    });
            }
        }
        float ownCount = 0.0f;
        if (own) {
            ownCount = static_cast<float>(own->m_size);
            const std::uint32_t* indices = own->m_indices;
            forFour(
                own->m_size, s.positions, s.liquid ? nullptr : s.ownScales,
                [indices](std::size_t k) { return indices[k]; },
                [&](const vec3s& xj, simd_float4 psi) {
                    addNeighbors(sums, xi, xj, psi, s, s.fluid, s.fluid, s.fluidRadius,
                        s.liquid ? s.fluidWeight : s.boundaryWeight, s.liquid ? 1.0f : kBoundaryCountFactor, false);
                });
        }
        const double d = static_cast<double>(s.diameter);
        const vec3f asymmetry(static_cast<float>(laneSum(sums.s[0]) * d), static_cast<float>(laneSum(sums.s[1]) * d),
            static_cast<float>(laneSum(sums.s[2]) * d));
        const float neighbors = ownCount + static_cast<float>(laneSum(sums.c));
        if (!isOnSurface(neighbors, asymmetry.length())) {
            report(i, false, zero, 0.0f);
            continue;
        }
        const vec3f g(static_cast<float>(laneSum(sums.g[0])), static_cast<float>(laneSum(sums.g[1])),
            static_cast<float>(laneSum(sums.g[2])));
        const float length = g.length();
        report(i, true, s.diameter * length >= 0.01f ? g * (-1.0f / length) : zero, length);
    }
}

} // namespace Merix::Core
