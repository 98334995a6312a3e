#pragma once

// The main liquid of the field benchmarks (the benchmark block's particles, with the collider that stored their
// lists) and the engine side of their loops.

#include "core/fields/force_field.h"
#include "core/parallel/op_list.h"
#include "core/solvers/merix_solver.h"

#include "../solvers/liquid_block.h"

namespace Merix::Bench {

class SlabLiquid : public Core::MerixSolver
{
public:
    SlabLiquid()
        : Core::MerixSolver(nullptr)
    {
        initializeProperties();
        m_objectMask = 0x0B;
        setUniqueID(1);
        setSpacing(kSpacing);
        setRestDensity(1000.0);
        setMass();
    }
    Math::vec3f* positions() { return m_positions.data(); }
    Math::vec3f* velocities() { return m_velocities.data(); }
    void setCollider(Core::Collider* collider) { m_collider = collider; }
};

/// out[i] = field.particleAcceleration(i) for every particle, in a static-block operation list.
inline void engineLoop(const Core::ForceField& field, Core::ForceField::AbstractCachedFluidData* data, Math::vec3f* out,
    std::size_t n, int threads)
{
    ParallelUtils::OpList<> list(threads);
    list.map(n, [&](std::size_t i) { out[i] = field.particleAcceleration(static_cast<unsigned>(i), data); });
    list.execute();
}

} // namespace Merix::Bench
