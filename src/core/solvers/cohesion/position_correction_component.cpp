#include "core/solvers/cohesion/position_correction_component.h"

#include "core/solvers/sph_solver.h"

namespace Merix::Core {

PositionCorrectionComponent::PositionCorrectionComponent(SphSolver* solver)
    : m_solver(solver)
{
    solver->particleColumns().addDisabledUniqueBuffer<float>("allowedError", true, &m_allowedErrors, 0.0f);
}

PositionCorrectionComponent::~PositionCorrectionComponent() = default;

} // namespace Merix::Core
