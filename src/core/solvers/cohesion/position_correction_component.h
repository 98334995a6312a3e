#pragma once

#include "core/buffers/buffer_set.h"
#include "core/objects/component.h"

namespace Merix::Core {

class SphSolver;

/// The position-correction data of one SPH solver, attached to it as a component: so far its solver and the
/// per-particle "allowedError" column (disabled until the correction needs it). The correction pass itself
/// arrives with the pressure solve.
class PositionCorrectionComponent : public Component
{
public:
    /// Adds "allowedError" (float, 0, follows reordering) to the solver's particle set, disabled.
    explicit PositionCorrectionComponent(SphSolver* solver);
    ~PositionCorrectionComponent() override;
    PositionCorrectionComponent(const PositionCorrectionComponent&) = delete;
    PositionCorrectionComponent& operator=(const PositionCorrectionComponent&) = delete;

    SphSolver* solver() const { return m_solver; }
    const BufferSet::TypedBufferRef<float>& allowedErrors() const { return m_allowedErrors; }

private:
    SphSolver* m_solver;
    BufferSet::TypedBufferRef<float> m_allowedErrors;
};

} // namespace Merix::Core
