#pragma once

// The walk over a main-liquid particle's liquid neighbours that the colour gradients and the surface tension
// share: the own list and the blocks of liquids (object mask 0x08), each with the kernel and gradient scale of the
// pair. Internal to the main liquid's sources.

#include "core/solvers/merix_solver.h"
#include "core/solvers/sph_liquid_solver_neighbor_sums.h"
#include "core/spatial/collider.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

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

/// A neighbouring particle set as the colour gradients see it: the liquid of its blocks (null when they add
/// nothing: not a liquid, or a level or copy of the own liquid), with the kernel and gradient scale of the pair
/// (the kernel null when a pairwise kernel is missing).
template <class K>
struct OtherLiquidBlock
{
    const ParticleColliderInterface* object = nullptr;
    const SphLiquidSolver* liquid = nullptr;
    const K* kernel = nullptr;
    float scale = 0.0f;
    /// scale × densityWeight of the two rest densities, when neither liquid keeps per-particle rest densities.
    bool uniform = false;
    float factor = 0.0f;
};

/// The density weight 2 ρ_i / (ρ_i + ρ_j) of a pair whose neighbour has one rest density, the division in double;
/// 0 when the sum is not positive.
inline float densityWeight(double restDensity, double otherRestDensity)
{
    const double total = restDensity + otherRestDensity;
    return total > 0.0 ? 2.0f * static_cast<float>(restDensity / total) : 0.0f;
}

/// The sets of other liquids of one pass, resolved on the building thread from the collider's fluids, so that a
/// block costs a pointer comparison instead of a type query and a division. A set outside the table (no collider,
/// a copy from another worker) is resolved at its block. The settings read (masks, spacings, rest densities) do
/// not change between building a pass and running it.
template <class K>
class OtherLiquidTable
{
public:
    /// Resolves every set at its block.
    OtherLiquidTable(const MerixSolver& liquid, const Kernel::KernelSet<K>& kernels)
        : m_liquid(liquid)
        , m_kernels(kernels)
    { }
    OtherLiquidTable(const MerixSolver& liquid, const Kernel::KernelSet<K>& kernels, const Collider* collider)
        : OtherLiquidTable(liquid, kernels)
    {
        if (!collider)
            return;
        m_blocks.reserve(collider->fluids().size());
        for (const ParticleSolver* fluid : collider->fluids())
            m_blocks.push_back(resolve(fluid));
    }

    /// The block of `object` as resolved on the building thread; null for a set outside the table.
    const OtherLiquidBlock<K>* known(const ParticleColliderInterface* object) const
    {
        for (const OtherLiquidBlock<K>& block : m_blocks)
            if (block.object == object)
                return &block;
        return nullptr;
    }

    OtherLiquidBlock<K> find(const ParticleColliderInterface* object) const
    {
        for (const OtherLiquidBlock<K>& block : m_blocks)
            if (block.object == object)
                return block;
        return resolve(object);
    }

private:
    OtherLiquidBlock<K> resolve(const ParticleColliderInterface* object) const
    {
        OtherLiquidBlock<K> block;
        block.object = object;
        if ((object->objectMask() & kLiquidBit) == 0)
            return block;
        const auto* other = dynamic_cast<const SphLiquidSolver*>(object);
        // Own resolution levels and the MPI copy of this liquid are the same liquid: no interface between them.
        if (!other || other->m_phaseMaster == m_liquid.m_phaseMaster)
            return block;
        const SphSolver::GenericSolverInteractionInfo<K> info = m_liquid.interactionInfo(m_kernels, *other);
        block.liquid = other;
        block.kernel = info.m_kernel;
        block.scale = info.m_gradientScale;
        block.uniform = !m_liquid.usePerParticleRestDensity() && !other->usePerParticleRestDensity();
        if (block.uniform)
            block.factor = block.scale * densityWeight(m_liquid.restDensity(), other->restDensity());
        return block;
    }

    const MerixSolver& m_liquid;
    const Kernel::KernelSet<K>& m_kernels;
    std::vector<OtherLiquidBlock<K>> m_blocks;
};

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
