#pragma once

#include "core/steps/composite_solver_steps.h"

namespace Merix::Core {

class SphLiquidSolver;
class ViscositySolver;

/// The shared step "Solvers: Update Implicit Viscosity": one coupled implicit solve over the listed liquids'
/// viscosity solvers.
class ImplicitViscositySolverStep : public CompositeGenericStep<ViscositySolver*>
{
public:
    using CompositeGenericStep::CompositeGenericStep;
    void execute(ParticleWorldState& state) override;
};

/// Snow's step "SnowSolver: Solve Boundary Viscosity": the closed-form boundary-only viscosity of the listed
/// liquids.
class ImplicitBoundaryViscositySolverStep : public CompositeGenericStep<SphLiquidSolver*>
{
public:
    using CompositeGenericStep::CompositeGenericStep;
    void execute(ParticleWorldState& state) override;
};

} // namespace Merix::Core
