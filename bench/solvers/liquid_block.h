#pragma once

// The liquid block shared by the solver benchmarks that run over stored neighbour lists: a jittered cubic lattice of
// 10^6 particles (spacing 0.01, cubic spline, about 30 neighbours within two spacings) in a BVH collider that stored
// its lists, with copies of its positions and own lists as plain std::vector data for the plain-loop baselines.

#include "jittered_lattice.h"
#include "solvers/sph_test_support.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Bench {

constexpr int kSide = 100; // 10^6 particles
constexpr float kSpacing = 0.01f;

class BlockLiquid : public Merix::Test::TestSphSolver
{
public:
    BlockLiquid()
    {
        m_objectMask = 0x0B;
        setSpacing(kSpacing);
    }
    Math::vec3f* positions() { return m_positions.data(); }
    float* densities() { return m_densities.data(); }
};

/// The liquid (side³ particles) with its trees and stored lists, and the plain loop's copies of its positions and
/// lists. `Liquid` is an SPH solver with `positions()` and `setCollider()`.
template <class Liquid>
struct LiquidBlock
{
    explicit LiquidBlock(int side = kSide)
    {
        const std::size_t count = static_cast<std::size_t>(side) * side * side;
        liquid.resizeParticlesVector(count, false);
        fillJitteredLattice(liquid.positions(), side, kSpacing);
        liquid.setSortingConsistentWithCollider(false, false);
        collider.addFluidToCollider(&liquid);
        liquid.setCollider(&collider);
        liquid.updateStoredNeighborMask();
        collider.step();

        positions.assign(liquid.positions(), liquid.positions() + count);
        lists.resize(count);
        std::size_t entries = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const Core::NeighborIndices own = liquid.m_ownNeighbors[i];
            lists[i].assign(own.m_indices, own.m_indices + own.m_size);
            entries += own.m_size;
        }
        averageNeighbors = static_cast<double>(entries) / static_cast<double>(count);
        densities.assign(count, 0.0f);
    }
    ~LiquidBlock()
    {
        collider.removeFluidFromCollider(&liquid);
        liquid.setCollider(nullptr);
    }

    Liquid liquid;
    Merix::Test::SteppedCollider collider;
    std::vector<Math::vec3f> positions;
    std::vector<std::vector<std::uint32_t>> lists;
    std::vector<float> densities;
    double averageNeighbors = 0.0;
};

using Block = LiquidBlock<BlockLiquid>;

/// The one block of the process, built on first use.
inline Block& liquidBlock()
{
    static Block instance;
    return instance;
}

} // namespace Merix::Bench
