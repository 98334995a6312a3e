#include "core/solvers/cohesion/position_correction_component.h"

#include "core/solvers/sph_solver.h"

namespace Merix::Core {

PositionCorrectionComponent::PositionCorrectionComponent(SphSolver* solver)
    : m_solver(solver)
{
    solver->particleColumns().addDisabledUniqueBuffer<float>("allowedError", true, &m_allowedErrors, 0.0f);
}

PositionCorrectionComponent::~PositionCorrectionComponent() = default;

void PositionCorrectionComponent::configurePressureSettingsForPressure(ImplicitPressureSolverSettings& settings) const
{
    settings.sourceTerm = [previous = settings.sourceTerm](const ImplicitPressureSolverSettings& own,
                              PressureSolverComponent* component, std::size_t index, double restDensity,
                              double inverseTimeStep, double currentError, double predictedChange) {
        return previous(own, component, index, restDensity, inverseTimeStep, currentError, predictedChange);
    };
}

} // namespace Merix::Core
