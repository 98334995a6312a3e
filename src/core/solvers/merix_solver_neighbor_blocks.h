#pragma once

// The walk over a main-liquid particle's liquid neighbours that the colour gradients and the surface tension
// share: the own list and the blocks of liquids (object mask 0x08), each with the kernel and gradient scale of the
// pair. Internal to the main liquid's sources.

#include "core/solvers/merix_solver.h"
#include "core/solvers/sph_liquid_solver_neighbor_sums.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Merix::Core::MerixNeighborBlocks {

/// The object-mask bit of main and equation-of-state liquids; snow (0x10) shares the liquid layer but not the bit.
inline constexpr std::uint32_t kLiquidBit = 0x08;

/// body(liquid, list) for particle i's own list when `own`, then body(other, list) for each block of a liquid with
/// the bit 0x08, in list order. Solids and snow are never visited.
template <class Body>
void forEachLiquidBlock(const MerixSolver& liquid, std::size_t i, bool own, Body&& body)
{
    LiquidNeighborSums::forEachNeighborSet(
        liquid, i,
        [&](const NeighborList& list) {
            if (own)
                body(static_cast<const SphLiquidSolver&>(liquid), list);
        },
        [&](const SphLiquidSolver& other, const NeighborList& list) {
            if ((other.objectMask() & kLiquidBit) != 0)
                body(other, list);
        },
        [](const RigidParticleSubsampling&, const NeighborList&) {}, false);
}

/// The kernel of `kernels` towards `other` and its gradient scale (1 for the own kernel). Null, with the flag set,
/// when the spacings differ and the liquid keeps no pairwise kernel for `other`: the block is then left out.
template <class K>
const K* blockKernel(const MerixSolver& liquid, const Kernel::KernelSet<K>& kernels, const SphLiquidSolver& other,
    float& scale, std::atomic<bool>& missing)
{
    const SphSolver::GenericSolverInteractionInfo<K> info = liquid.interactionInfo(kernels, other);
    if (!info.m_kernel && !missing.load(std::memory_order_relaxed))
        missing.store(true, std::memory_order_relaxed);
    scale = info.m_gradientScale;
    return info.m_kernel;
}

/// The colour gradients of a liquid: its enabled "color gradient" items, or null for a liquid without such a
/// column (an equation-of-state liquid, a main liquid whose model is not CSS).
inline const Math::vec3f* colorGradientsOf(const SphLiquidSolver& liquid)
{
    const auto* mainLiquid = dynamic_cast<const MerixSolver*>(&liquid);
    if (!mainLiquid)
        return nullptr;
    const BufferSet::TypedBufferRef<Math::vec3f>& column = mainLiquid->colorGradients();
    const BufferSet::TypedBuffer<Math::vec3f>* buffer = column.buffer();
    return buffer && buffer->isEnabled() ? column.data() : nullptr;
}

} // namespace Merix::Core::MerixNeighborBlocks
