#include "core/solvers/cohesion/position_correction_component.h"

#include "core/buffers/buffer_set.h"
#include "core/solvers/sph_solver.h"

#include <algorithm>

namespace Merix::Core {

PositionCorrectionComponent::PositionCorrectionComponent(SphSolver* solver)
    : m_solver(solver)
{
    BufferSet& set = solver->particleColumns();
    BufferSet::AbstractBuffer* column = set.addDisabledUniqueBuffer<float>("allowedError", true, &m_allowedError, 0.0f);
    column->setFlags(column->flags() | BufferSet::kFlagPersistent);
    m_density.bind(set.getTypedBuffer<float>("Density", true));
}

PositionCorrectionComponent::~PositionCorrectionComponent()
{
    // A solver being destroyed drops its particle set as a whole.
    if (!m_ownerDestroyed) {
        BufferSet::TypedBuffer<float>* column = m_allowedError.buffer();
        m_allowedError.bind(nullptr);
        m_density.bind(nullptr);
        if (column)
            m_solver->particleColumns().releaseBuffer(column);
    }
}

void PositionCorrectionComponent::setBufferEnabled(bool enabled)
{
    if (BufferSet::TypedBuffer<float>* column = m_allowedError.buffer(); column && column->isEnabled() != enabled)
        m_solver->particleColumns().setBufferEnabled(column, enabled);
    if (!m_solver->isMpiWorkerObject())
        return;
    // The worker object's allowed errors are those of the solver it stands for.
    auto* remote = dynamic_cast<SphSolver*>(m_solver->mpiRemoteObject());
    if (PositionCorrectionComponent* other = remote ? remote->findComponent<PositionCorrectionComponent>() : nullptr;
        other && other != this)
        other->setBufferEnabled(enabled);
}

void PositionCorrectionComponent::clampAllowedError(std::size_t i, double restDensity)
{
    const auto error = static_cast<float>(static_cast<double>(m_density[i]) - restDensity);
    m_allowedError[i] = clamped(m_allowedError[i], error);
}

void PositionCorrectionComponent::configurePressureSettingsForCorrection(ImplicitPressureSolverSettings& settings) const
{
    settings.pressureInitialValue = 0.0;
    settings.clampHighPressure = true;
    IterativePressureSolverSettings& iterative = settings.iterativeSettings;
    iterative.maxIterations = 20;
    iterative.stoppingCriterion = IterativePressureSolverSettings::StoppingCriterion::DensityErrorCombined;
    iterative.highDensityThreshold = 20.0;
    iterative.maxToleratedHighDensityPercentage = 1e-8;
    const PositionCorrectionComponent* self = this;
    settings.sourceTerm = [self](const ImplicitPressureSolverSettings&, PressureSolverComponent*, std::size_t i, double,
                              double inverseTimeStep, double, double) {
        // The allowed error enters like an excess to be removed within the step.
        return static_cast<double>(-self->m_allowedError[i]) * inverseTimeStep;
    };
}

void PositionCorrectionComponent::configurePressureSettingsForPressure(ImplicitPressureSolverSettings& settings) const
{
    const PositionCorrectionComponent* self = this;
    settings.sourceTerm = [self](const ImplicitPressureSolverSettings& own, PressureSolverComponent* component,
                              std::size_t i, double restDensity, double inverseTimeStep, double currentError,
                              double predictedChange) {
        const auto error
            = static_cast<float>(static_cast<double>(self->m_density[i]) - self->m_solver->getParticleRestDensity(i));
        // Follows the density error down, never up; a negative allowed error is dropped.
        float& allowed = self->m_allowedError[i];
        allowed = std::max(0.0f, std::min(error, allowed));
        return PredictedErrorSourceTerm {}(own, component, i, restDensity, inverseTimeStep,
            currentError + inverseTimeStep * static_cast<double>(allowed), predictedChange);
    };
}

} // namespace Merix::Core
