#pragma once

// The walk over a liquid particle's stored neighbours that the explicit accelerations and the colourings share:
// the own list, the other liquids' groups and the solid cells' groups, each in groups of four lanes. Internal to
// the liquid layer's sources.

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/rigid_particle_subsampling_loops.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/pressure_lanes.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/viscosity/viscosity_kernel.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/sph_kernel.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cstdint>

namespace Merix::Core {

struct LiquidNeighborSums
{
    /// Object-mask bits of liquid and snow neighbours.
    static constexpr std::uint32_t kLiquidMask = 0x18;

    /// Four neighbours of a list: their indices and the mask of the lanes that hold one. The unused lanes of a
    /// last group repeat its first index, so that gathers read a real item; `valid` drops them.
    struct Group
    {
        std::uint32_t j[4];
        Math::simd_float4 valid;
    };

    /// body(group) for each group of four of `list`, in list order.
    template <class Body>
    static void forEachGroup(const NeighborList& list, Body&& body)
    {
        const std::size_t count = list.size();
        const Math::simd_float4 all(_mm_castsi128_ps(_mm_set1_epi32(-1)));
        std::size_t k = 0;
        for (; k + 4 <= count; k += 4) {
            const Group group { { list[k], list[k + 1], list[k + 2], list[k + 3] }, all };
            body(group);
        }
        if (k < count) {
            // One to three lanes, written without a loop: the compiler turns a lane loop into a call to memcpy.
            const std::size_t rest = count - k;
            const std::uint32_t first = list[k];
            const Group group { { first, rest > 1 ? list[k + 1] : first, rest > 2 ? list[k + 2] : first, first },
                Math::simd_float4(0.0f, 1.0f, 2.0f, 3.0f) < Math::simd_float4(static_cast<float>(rest)) };
            body(group);
        }
    }

    /// The items of the group's lanes, the far position in the unused ones.
    static Math::vec3s gatherFar(const Math::vec3f* data, const Group& group)
    {
        const Math::vec3s v = PressureLanes::gatherVec(data, group.j);
        const Math::simd_float4 far(Kernel::kSentinelCoordinate);
        return Math::vec3s(Math::select(group.valid, v[0], far), Math::select(group.valid, v[1], far),
            Math::select(group.valid, v[2], far));
    }

    /// The values of a viscosity source in the group's lanes, 0 in the unused ones.
    static Math::simd_float4 gatherViscosity(const SphLiquidSolver::ViscosityValueSource& source, const Group& group)
    {
        if (source.uniform)
            return Math::simd_float4(source.uniformValue);
        const float* data = source.perParticle.data();
        return Math::select(group.valid, PressureLanes::gatherFloat(data, group.j), Math::simd_float4());
    }

    static float laneSum(Math::simd_float4 v) { return PressureLanes::laneSum(v); }
    static Math::vec3f laneSum(const Math::vec3s& v)
    {
        return Math::vec3f(laneSum(v[0]), laneSum(v[1]), laneSum(v[2]));
    }
    static float laneMax(Math::simd_float4 v)
    {
        return std::max(std::max(v.lane(0), v.lane(1)), std::max(v.lane(2), v.lane(3)));
    }

    static const Math::vec3f* positions(const SphLiquidSolver& liquid) { return liquid.m_positions.data(); }
    static const Math::vec3f* velocities(const SphLiquidSolver& liquid) { return liquid.m_velocities.data(); }
    /// The "restDensity" items; meaningful only while the liquid uses per-particle rest densities.
    static const float* restDensities(const SphLiquidSolver& liquid) { return liquid.m_restDensities.data(); }

    /// The stored neighbours of particle i of `liquid`: own(list) when the liquid's mask has a liquid bit,
    /// otherLiquid(neighbour, list) for each group of a liquid provider, solidCell(cell, list) for each group of
    /// a cell with a non-zero mask, in that order. A particle without stored record visits nothing.
    template <class Own, class OtherLiquid, class SolidCell>
    static void forEachNeighborSet(const SphLiquidSolver& liquid, std::size_t i, Own&& own, OtherLiquid&& otherLiquid,
        SolidCell&& solidCell, bool solidsFirst)
    {
        if (i >= liquid.m_ownNeighbors.size())
            return;
        const NeighborIndices record = liquid.m_ownNeighbors[i];
        const bool external = i < liquid.m_externalNeighbors.size();
        const auto solids = [&] {
            if (!external || (record.m_flags & NeighborIndices::ExternalRigid) == 0)
                return;
            const ExternalNeighborInfo& info = liquid.m_externalNeighbors[i];
            const std::uint16_t begin = std::min(info.m_firstRigidGroup, info.m_size);
            info.forEachGroup(begin, info.m_size,
                [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t n) {
                    const auto* cell = static_cast<const RigidParticleSubsampling*>(object);
                    if (cell->objectMask() == 0)
                        return;
                    solidCell(*cell, NeighborList { info.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, n });
                });
        };
        if (solidsFirst)
            solids();
        if ((liquid.objectMask() & kLiquidMask) != 0)
            own(NeighborList { record.m_indices, record.m_size });
        forEachExternalFluidGroup(liquid, i, [&](const ParticleColliderInterface* object, const NeighborList& list) {
            if ((object->objectMask() & kLiquidMask) == 0)
                return;
            // Providers with a liquid bit are liquids or snow, both of this layer.
            if (const auto* neighbor = dynamic_cast<const SphLiquidSolver*>(object))
                otherLiquid(*neighbor, list);
        });
        if (!solidsFirst)
            solids();
    }

    /// body(object, list) for each fluid group of particle i's external list, in list order, with the providers as
    /// stored (no filter). A particle without stored record or without external fluid neighbours visits nothing.
    template <class Body>
    static void forEachExternalFluidGroup(const SphLiquidSolver& liquid, std::size_t i, Body&& body)
    {
        if (!hasExternalFluidGroups(liquid, i))
            return;
        const ExternalNeighborInfo& info = liquid.m_externalNeighbors[i];
        const std::uint16_t end = std::min(info.m_firstRigidGroup, info.m_size);
        info.forEachGroup(0, end, [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t n) {
            body(object, NeighborList { info.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, n });
        });
    }

    /// Whether particle i has a stored external list with fluid groups.
    static bool hasExternalFluidGroups(const SphLiquidSolver& liquid, std::size_t i)
    {
        return i < liquid.m_ownNeighbors.size() && i < liquid.m_externalNeighbors.size()
            && (liquid.m_ownNeighbors[i].m_flags & NeighborIndices::ExternalFluid) != 0;
    }

    /// Asks the cache for the start of particle i's external list. The lists live apart in pooled storage, out of
    /// reach of the hardware prefetcher: a pass that walks them in index order calls this a few particles ahead.
    static void prefetchExternalList(const SphLiquidSolver& liquid, std::size_t i)
    {
        if (i >= liquid.m_externalNeighbors.size())
            return;
        // Not for a particle without external list: a prefetch of null still costs a page walk.
        if (const unsigned char* bytes = liquid.m_externalNeighbors[i].m_bytes)
            _mm_prefetch(reinterpret_cast<const char*>(bytes), _MM_HINT_T0);
    }

    static SphLiquidSolver::ViscousCohesiveAcceleration explicitAcceleration(const SphLiquidSolver& liquid, unsigned i);
    /// The neighbour sum of the divergence and vorticity colourings for particle i: term(w, v_j − v_i, ∇W_ij)
    /// per lane group, with the liquid's own kernel for every neighbour.
    template <class Term>
    static void displaySum(const SphLiquidSolver& liquid, std::size_t i, Term& term);
};

template <class Term>
void LiquidNeighborSums::displaySum(const SphLiquidSolver& liquid, std::size_t i, Term& term)
{
    using Math::simd_float4;
    using Math::vec3s;
    const ViscosityKernel::Factors kernel(liquid.cubicSplineKernels().own());
    const Math::vec3f xi = liquid.m_positions[i];
    const Math::vec3f vi = liquid.m_velocities[i];
    const vec3s xI = PressureLanes::broadcast(xi);
    const vec3s vI = PressureLanes::broadcast(vi);
    const auto gradient = [&kernel](const vec3s& d) {
        const simd_float4 r = Math::sqrt(d.squaredLength());
        return d * kernel.gradientFactor(r);
    };
    const auto liquidSet = [&](const SphLiquidSolver& other, const NeighborList& list) {
        const Math::vec3f* x = positions(other);
        const Math::vec3f* v = velocities(other);
        forEachGroup(list, [&](const Group& group) {
            const vec3s d = xI - gatherFar(x, group);
            term(Math::select(group.valid, simd_float4(1.0f), simd_float4()), gatherFar(v, group) - vI, gradient(d));
        });
    };
    const simd_float4 samplingCorrection(static_cast<float>(liquid.samplingCorrection()));
    forEachNeighborSet(
        liquid, i, [&](const NeighborList& list) { liquidSet(liquid, list); }, liquidSet,
        [&](const RigidParticleSubsampling& cell, const NeighborList& list) {
            auto body = [&](const vec3s& xB, const vec3s& vB, simd_float4 volume) {
                term(volume * samplingCorrection, vB - vI, gradient(xI - xB));
            };
            liquid.processRigidNeighborsVectorized(&cell, list, body);
        },
        false);
}

} // namespace Merix::Core
