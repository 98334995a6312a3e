#pragma once

// What the pressure and force passes of the equation-of-state liquid share: the liquids among the collider's
// fluids, resolved once per list, the walk over a neighbour list four entries at a time, and the cubic-spline
// gradient factor (C f'(q)) / r in lanes and in scalar form.

#include "core/buffers/buffer_set.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solvers/eos_sph_solver.h"
#include "core/solvers/pressure_lanes.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/sph_kernel.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace Merix::Core::EosNeighbors {

/// The columns of one liquid whose particles appear in external fluid groups, taken when a list is built.
struct FluidProvider
{
    const ParticleColliderInterface* provider = nullptr;
    const Math::vec3f* positions = nullptr;
    const Math::vec3f* velocities = nullptr;
    const float* pressures = nullptr;
};

/// The collider's fluids whose object mask has the liquid or the snow bit and which carry "Position", "Velocity"
/// and "Pressure"; a group of any other provider is skipped. Looked up once per group, never per neighbour.
class FluidProviders
{
public:
    explicit FluidProviders(const ParticleColliderInterface& solver)
    {
        const auto* collider = dynamic_cast<const BVHCollider*>(solver.m_collider);
        if (!collider)
            return;
        for (const auto& object : collider->fluidObjects()) {
            const ParticleColliderInterface* provider = object->m_object;
            const BufferSet* set = provider ? provider->particlesConst() : nullptr;
            if (!set || (provider->objectMask() & EosSphSolver::kFluidObjectMaskBits) == 0)
                continue;
            const auto* positions = set->getTypedBuffer<Math::vec3f>("Position", true);
            const auto* velocities = set->getTypedBuffer<Math::vec3f>("Velocity", true);
            const auto* pressures = set->getTypedBuffer<float>("Pressure", true);
            if (enabled(positions) && enabled(velocities) && enabled(pressures))
                m_entries.push_back(
                    { provider, positions->typedData(), velocities->typedData(), pressures->typedData() });
        }
    }

    const FluidProvider* find(const ParticleColliderInterface* provider) const
    {
        for (const FluidProvider& entry : m_entries)
            if (entry.provider == provider)
                return &entry;
        return nullptr;
    }

private:
    static bool enabled(const BufferSet::AbstractBuffer* column) { return column && column->isEnabled(); }

    std::vector<FluidProvider> m_entries;
};

/// body(j, valid) for the entries of `list`, four at a time; a last group of one to three repeats the first entry in
/// the missing lanes, which `valid` (a lane mask) switches off.
template <class Body>
inline void forEachFour(const NeighborList& list, const Body& body)
{
    const std::size_t count = list.size();
    const Math::simd_float4 all = Math::simd_float4(0.0f) == Math::simd_float4(0.0f);
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        std::uint32_t j[4];
        std::memcpy(j, static_cast<const unsigned char*>(list.m_data) + 4 * k, sizeof(j));
        body(j, all);
    }
    if (k == count)
        return;
    const std::uint32_t first = list[k];
    std::uint32_t j[4] = { first, first, first, first };
    alignas(16) float lanes[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
    for (std::size_t lane = 0; k + lane < count; ++lane) {
        j[lane] = list[k + lane];
        lanes[lane] = 1.0f;
    }
    body(j, Math::simd_float4(_mm_load_ps(lanes)) > Math::simd_float4(0.0f));
}

/// (C f'(q)) / r of the cubic spline for four distances; zero at r ≤ 1e-6, from the support on and in lanes
/// outside `valid`. Lanes that divide by zero are dropped by the mask without touching their bits.
inline Math::simd_float4 gradientFactor(
    Math::simd_float4 r, Math::simd_float4 inverseRadius, Math::simd_float4 coefficient, Math::simd_float4 valid)
{
    const Math::simd_float4 q = r * inverseRadius;
    const Math::simd_float4 inside = valid & (r > Math::simd_float4(1e-6f)) & (q < Math::simd_float4(1.0f));
    return Math::select(
        inside, coefficient * Kernel::Smoothing::CubicSpline::shapeDerivative(q) / r, Math::simd_float4());
}

/// The same for one distance.
inline float gradientFactor(float r, float inverseRadius, float coefficient)
{
    if (!(r > 1e-6f))
        return 0.0f;
    const float q = r * inverseRadius;
    return q < 1.0f ? coefficient * Kernel::Smoothing::CubicSpline::shapeDerivative(q) / r : 0.0f;
}

/// The offsets x_i − x_j of four neighbours and their distances.
struct Offsets
{
    Math::vec3s d;
    Math::simd_float4 r;
};

inline Offsets offsets(const Math::vec3s& own, const Math::vec3f* positions, const std::uint32_t (&j)[4])
{
    const Math::vec3s x = PressureLanes::gatherVec(positions, j);
    const Math::vec3s d(own[0] - x[0], own[1] - x[1], own[2] - x[2]);
    return { d, Math::sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]) };
}

/// The cubic spline of a liquid as both passes evaluate it: 1/H and the gradient coefficient C of their choice.
struct GradientKernel
{
    float inverseRadius = 0.0f;
    float coefficient = 0.0f;
};

/// body(j, offsets, factor) for the entries of `list` four at a time, with the positions from `positions`, the
/// offsets from `own` (four copies of the particle's position) and the factor (C f'(q)) / r, zero in unused lanes.
template <class Body>
inline void forEachFourNeighbors(const NeighborList& list, const Math::vec3f* positions, const Math::vec3s& own,
    const GradientKernel& kernel, const Body& body)
{
    const Math::simd_float4 inverseRadius(kernel.inverseRadius);
    const Math::simd_float4 coefficient(kernel.coefficient);
    forEachFour(list, [&](const std::uint32_t(&j)[4], Math::simd_float4 valid) {
        const Offsets o = offsets(own, positions, j);
        body(j, o, gradientFactor(o.r, inverseRadius, coefficient, valid));
    });
}

/// body(b, x_i − x_b, factor) for the listed boundary particles of `cell` with a non-zero factor (C f'(q)) / r.
template <class Body>
inline void forEachBoundaryNeighbor(const RigidParticleSubsampling* cell, const NeighborList& list,
    const Math::vec3f& xi, const GradientKernel& kernel, const Body& body)
{
    const Math::vec3f* positions = cell->positionRef().data();
    for (std::size_t k = 0; k < list.size(); ++k) {
        const std::uint32_t b = list[k];
        const Math::vec3f xb = positions[b];
        const Math::vec3f d(xi[0] - xb[0], xi[1] - xb[1], xi[2] - xb[2]);
        const float factor = gradientFactor(d.length(), kernel.inverseRadius, kernel.coefficient);
        if (factor != 0.0f)
            body(b, d, factor);
    }
}

/// A solver's stored neighbour lists and the liquids they name, fixed when a list is built.
class StoredLists
{
public:
    explicit StoredLists(const ParticleColliderInterface& solver)
        : m_own(solver.m_ownNeighbors.data())
        , m_numOwn(solver.m_ownNeighbors.size())
        , m_external(solver.m_externalNeighbors.data())
        , m_fluids(std::make_shared<const FluidProviders>(solver))
    { }

    /// The groups of particle i in stored order: fluid(null, list) for its own list when `withOwn`,
    /// fluid(provider, list) for each group of a liquid the table knows, then boundary(cell, list) for each group of
    /// a boundary cell whose object mask is not 0.
    template <class Fluid, class Boundary>
    void visit(std::size_t i, bool withOwn, const Fluid& fluid, const Boundary& boundary) const
    {
        const NeighborIndices own = i < m_numOwn ? m_own[i] : kEmptyNeighborIndices;
        if (withOwn)
            fluid(static_cast<const FluidProvider*>(nullptr), NeighborList { own.m_indices, own.m_size });
        if ((own.m_flags & (NeighborIndices::ExternalFluid | NeighborIndices::ExternalRigid)) == 0)
            return;
        const ExternalNeighborInfo external = m_external[i];
        const std::uint16_t rigidBegin = std::min(external.m_firstRigidGroup, external.m_size);
        const auto list = [&external](std::uint16_t offset, std::uint16_t count) {
            return NeighborList { external.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, count };
        };
        if ((own.m_flags & NeighborIndices::ExternalFluid) != 0)
            external.forEachGroup(
                0, rigidBegin, [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                    if (const FluidProvider* provider = m_fluids->find(object))
                        fluid(provider, list(offset, count));
                });
        if ((own.m_flags & NeighborIndices::ExternalRigid) != 0)
            external.forEachGroup(rigidBegin, external.m_size,
                [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                    // Only cells of the base type exist: the mask is read without a virtual call.
                    const auto* cell = static_cast<const RigidParticleSubsampling*>(object);
                    if (cell->RigidParticleSubsampling::objectMask() != 0)
                        boundary(cell, list(offset, count));
                });
    }

private:
    const NeighborIndices* m_own;
    std::size_t m_numOwn;
    const ExternalNeighborInfo* m_external;
    std::shared_ptr<const FluidProviders> m_fluids;
};

} // namespace Merix::Core::EosNeighbors
