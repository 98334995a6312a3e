#pragma once

#include "core/scene/composite_solver_steps.h"

namespace Merix::Core {

class ViscositySolver;

/// The shared step "Solvers: Update Implicit Viscosity" over the liquids' implicit viscosity components. It
/// does no work until the implicit solve arrives.
class ImplicitViscositySolverStep : public CompositeGenericStep<ViscositySolver*>
{
public:
    using CompositeGenericStep::CompositeGenericStep;
    void execute(ParticleWorldState& state) override;
};

} // namespace Merix::Core
