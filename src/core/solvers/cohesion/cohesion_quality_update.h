#pragma once

#include "core/scene/composite_solver_steps.h"

namespace Merix::Core {

class SphLiquidSolver;

/// The shared step "Solvers: Compute Quality Cohesions" over the liquids whose potential-force cohesion runs in
/// quality mode. It does no work until the cohesion forces arrive.
class CohesionQualityUpdate : public CompositeGenericStep<SphLiquidSolver*>
{
public:
    using CompositeGenericStep::CompositeGenericStep;
    void execute(ParticleWorldState& state) override;
};

} // namespace Merix::Core
