#pragma once

#include "core/steps/composite_solver_steps.h"

namespace Merix::Core {

class ThermoSolver;

/// The shared step "Implicit Thermal Solver: Update": one coupled implicit heat-conduction solve over the thermal
/// solvers registered with it (not owned; a solver added twice counts twice).
class ImplicitThermoSolverStep : public CompositeGenericStep<ThermoSolver*>
{
public:
    using CompositeGenericStep::CompositeGenericStep;
    void execute(ParticleWorldState& state) override;
};

} // namespace Merix::Core
