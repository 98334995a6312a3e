#pragma once

// Pieces shared by the resampling passes (fluid_resampling*.cpp): the cubic-spline shape, the final state of an
// appended particle and the pass that gives appended particles their agreed IDs.

#include "core/buffers/buffer_set.h"
#include "core/parallel/op_list.h"
#include "core/solvers/fluid_resampling.h"
#include "core/solvers/particle_history.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core::FluidResamplingDetail {

/// The unnormalised cubic spline at q = r / H.
inline float cubicShape(float q)
{
    if (q < 0.5f)
        return 6.0f * (q * q * q - q * q) + 1.0f;
    if (q < 1.0f) {
        const float t = 1.0f - q;
        return 2.0f * t * t * t;
    }
    return 0.0f;
}

/// Its derivative with respect to q.
inline float cubicShapeDerivative(float q)
{
    if (q < 0.5f)
        return (18.0f * q - 12.0f) * q;
    if (q < 1.0f) {
        const float t = 1.0f - q;
        return -6.0f * t * t;
    }
    return 0.0f;
}

/// Makes simplification pair the candidate tree with the particle trees whatever the grid's size, instead of
/// addressing voxels directly; both ways give the same result, and tests compare them.
inline bool& simplificationPairsTrees()
{
    static bool pairs = false;
    return pairs;
}

/// The items of the column `name` while it exists and is enabled, else null.
template <class T>
T* enabledColumn(BufferSet& set, const char* name)
{
    BufferSet::AbstractBuffer* column = set.findBuffer(name);
    if (!column || !column->isEnabled())
        return nullptr;
    return set.getTypedBuffer<T>(name)->typedData();
}

/// The state an appended particle keeps: only the new-particle and refinement bits, the new-particle bit set for
/// a scripted one. A particle the dimension fit marked deleted (the whole byte 1) stays deleted.
inline std::uint8_t finalAppendedFlags(std::uint8_t flags)
{
    if (flags == FluidResampling::kFlagDeleted)
        return flags;
    if ((flags & (FluidResampling::kFlagScripted | FluidResampling::kFlagScriptedOther)) != 0)
        flags |= FluidResampling::kFlagNew;
    return static_cast<std::uint8_t>(flags & (FluidResampling::kFlagNew | FluidResampling::kFlagRefine));
}

/// The list that settles the particles [first, first + lineage.size()) of `solver`: final flags, "ID" + `offset`
/// (wrapping), and their lineage records, with the final IDs, appended to the solver's history (at once, written
/// by the list). The list must run before `lineage` goes.
std::unique_ptr<ParallelUtils::AbstractQueue> settleAppendedParticles(ParticleSolver* solver, std::size_t first,
    const std::vector<ParticleHistory::ParticleWithParent>& lineage, std::uint32_t offset);

} // namespace Merix::Core::FluidResamplingDetail
