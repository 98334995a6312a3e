#pragma once

// The main liquid of the field benchmarks: the benchmark block's particles, with the collider that stored their
// lists.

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

} // namespace Merix::Bench
