#pragma once

#include "core/steps/composite_solver_steps.h"

namespace Merix::Core {

class SphLiquidSolver;

/// The step "MerixSolver: Compute y+" over the liquids that use wall functions: gives every liquid without one a
/// y+ component, builds each liquid's fill queue and runs them all merged.
class ComputeYPlusSolverStep : public CompositeGenericStep<SphLiquidSolver*>
{
public:
    static constexpr const char* kName = "MerixSolver: Compute y+";

    explicit ComputeYPlusSolverStep(std::string name = kName)
        : CompositeGenericStep(std::move(name))
    { }
    void execute(ParticleWorldState& state) override;
};

} // namespace Merix::Core
