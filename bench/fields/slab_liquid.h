#pragma once

// The main liquid of the field benchmarks (the benchmark block's particles, with the collider that stored their
// lists) and the engine side of their loops.

#include "core/field_interfaces/force_field.h"
#include "core/parallel/op_list.h"
#include "core/solvers/merix_solver.h"

#include "../solvers/liquid_block.h"

#include <memory>
#include <vector>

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

/// out[i] = the field's acceleration of particle i for every particle, the way a liquid's step sums its fields:
/// the liquid's chunked force-field pass with this field as the only entry.
inline void engineLoop(const Core::ForceField& field,
    const std::shared_ptr<Core::ForceField::AbstractCachedFluidData>& data, Math::vec3f* out, std::size_t n,
    int threads)
{
    const std::vector<Core::SphLiquidSolver::CachedForceFieldEntry> entries { { &field, data } };
    ParallelUtils::OpList<> list(threads);
    Core::SphLiquidSolver::appendForceFieldAccelerations(list, entries, n, out);
    list.execute();
}

} // namespace Merix::Bench
