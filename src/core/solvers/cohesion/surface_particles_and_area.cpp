// The surface area of a liquid from neighbour coverage; the mesh-based pass is in surface_particles_and_area_mesh.cpp.

#include "core/solvers/cohesion/surface_particles_and_area.h"

#include "core/buffers/buffer_set.h"
#include "core/solvers/cohesion/surface_neighbor_providers.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/spatial/particle_neighbors.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace Merix::Core {

namespace SurfaceCoveragePass {
namespace {

using Math::vec3f;

/// Degrees per radian, as the coverage rule takes it.
constexpr double kDegrees = 57.29578;
/// A neighbour within 45° of a face direction covers part of it; within 25.8° all of it.
constexpr float kCoverCosine = 0.707f;

/// v turned by the unit quaternion (w, u).
vec3f rotate(float w, const vec3f& u, const vec3f& v)
{
    const vec3f t = vec3f::crossProduct(u, v) * 2.0f;
    return v + t * w + vec3f::crossProduct(u, t);
}

/// The frame of the shortest rotation taking (1, 0, 0) onto the unit vector n; the identity unless n is a unit
/// vector within 1e-6 in squared length.
void frameOf(const vec3f& n, vec3f (&e)[3])
{
    e[0] = vec3f(1.0f, 0.0f, 0.0f);
    e[1] = vec3f(0.0f, 1.0f, 0.0f);
    e[2] = vec3f(0.0f, 0.0f, 1.0f);
    const float squared = n.squaredLength();
    if (std::sqrt(squared) < 1e-6f || std::abs(squared - 1.0f) > 1e-6f)
        return;
    const float angle = std::acos(std::clamp(n[0], -1.0f, 1.0f));
    vec3f axis(0.0f, -n[2], n[1]);
    const float axisLength = axis.length();
    axis = axisLength > 1e-4f ? axis * (1.0f / axisLength) : vec3f(0.0f, 0.0f, 1.0f);
    float w = std::cos(0.5f * angle);
    vec3f u = axis * std::sin(0.5f * angle);
    const float length = std::sqrt(w * w + u.squaredLength());
    if (std::abs(length - 1.0f) >= 1e-6f && length > 0.0f) {
        w /= length;
        u = u * (1.0f / length);
    }
    e[0] = n;
    e[1] = rotate(w, u, e[1]);
    e[2] = rotate(w, u, e[2]);
}

/// Adds the cover of a neighbour in direction u (unit) to the six faces of the frame.
void cover(const vec3f& u, const vec3f (&e)[3], float (&positive)[3], float (&negative)[3])
{
    for (int k = 0; k < 3; ++k) {
        const float c = u.dot(e[k]);
        if (c > kCoverCosine) {
            const double theta = std::acos(std::min(static_cast<double>(c) + 0.1, 1.0)) * kDegrees;
            positive[k] = std::min(1.0f, positive[k] + static_cast<float>(1.0 - theta / 90.0));
        } else if (c < -kCoverCosine) {
            const double theta = std::acos(std::min(0.1 - static_cast<double>(c), 1.0)) * kDegrees;
            negative[k] = std::min(1.0f, negative[k] + static_cast<float>(1.0 - theta / 90.0));
        }
    }
}

/// Adds `value` to `total` with a compare-and-swap loop.
void atomicAdd(float& total, float value)
{
    std::atomic_ref<float> shared(total);
    float expected = shared.load();
    while (!shared.compare_exchange_weak(expected, expected + value)) { }
}

} // namespace
} // namespace SurfaceCoveragePass

float SurfaceParticlesAndArea::compute(ParticleColliderInterface& object, int count,
    const std::function<void(int, bool, float)>& report, bool includeOtherObjects)
{
    namespace SC = SurfaceCoveragePass;
    using Math::vec3f;
    if (!dynamic_cast<SphLiquidSolver*>(&object))
        return 0.0f;
    const vec3f* positions = object.particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
    const auto radius = static_cast<float>(object.particleRadius());
    const SurfaceNeighbors::Providers providers(object, includeOtherObjects ? count : 0);
    const ParticleColliderInterface* self = &object;
    float total = 0.0f;

#pragma omp parallel
    {
        float mine = 0.0f;
#pragma omp for schedule(static)
        for (int i = 0; i < count; ++i) {
            const vec3f x = positions[i];
            // The neighbour set, visited twice: for the direction sum, then for the coverage in its frame.
            const auto forNeighbors = [&](const auto& visit) {
                const auto index = static_cast<std::size_t>(i);
                if (index >= self->m_ownNeighbors.size())
                    return;
                const NeighborIndices& own = self->m_ownNeighbors[index];
                for (std::uint16_t k = 0; k < own.m_size; ++k)
                    visit(x - positions[own.m_indices[k]]);
                if (!includeOtherObjects || index >= self->m_externalNeighbors.size())
                    return;
                const ExternalNeighborInfo& external = self->m_externalNeighbors[index];
                const std::uint16_t rigidBegin = std::min(external.m_firstRigidGroup, external.m_size);
                const auto group = [&](std::uint32_t required) {
                    return [&, required](
                               const ParticleColliderInterface* provider, std::uint16_t offset, std::uint16_t n) {
                        const SurfaceNeighbors::Provider* p = providers.find(provider);
                        if (!p || (p->mask & required) == 0)
                            return;
                        for (std::uint16_t k = 0; k < n; ++k)
                            visit(x - p->positions[external.groupEntry(offset, k)]);
                    };
                };
                if ((own.m_flags & NeighborIndices::ExternalFluid) != 0)
                    external.forEachGroup(0, rigidBegin, group(0x18u));
                if ((own.m_flags & NeighborIndices::ExternalRigid) != 0)
                    external.forEachGroup(rigidBegin, external.m_size, group(0xFFFFFFFFu));
            };
            vec3f sum(0.0f, 0.0f, 0.0f);
            forNeighbors([&](const vec3f& v) {
                const float d = v.length();
                sum = sum + (d == 0.0f ? v : v * (1.0f / d));
            });
            const float sumLength = sum.length();
            const vec3f n = sumLength > 0.0f ? sum * (1.0f / sumLength) : sum;
            vec3f e[3];
            SC::frameOf(n, e);
            float nearest = 2.0f * radius;
            float positive[3] = { 0.0f, 0.0f, 0.0f };
            float negative[3] = { 0.0f, 0.0f, 0.0f };
            forNeighbors([&](const vec3f& v) {
                const float d = v.length();
                if (d < 1e-6f)
                    return;
                nearest = std::min(nearest, d);
                SC::cover(v * (1.0f / d), e, positive, negative);
            });
            const float covered = positive[0] + negative[0] + positive[1] + negative[1] + positive[2] + negative[2];
            const auto edge = static_cast<float>((static_cast<double>(nearest) + 2.0 * radius) * 0.5);
            const float area = edge * (6.0f * edge) * (1.0f - covered / 6.0f);
            report(i, covered < 6.0f, area);
            mine += area;
        }
        SC::atomicAdd(total, mine);
    }
    return total;
}

} // namespace Merix::Core
