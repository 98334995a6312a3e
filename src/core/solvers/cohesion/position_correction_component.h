#pragma once

#include "core/buffers/buffer_set.h"
#include "core/objects/component.h"
#include "core/solvers/pressure_solver_settings.h"

namespace Merix::Core {

class SphSolver;

/// The position-correction data of one SPH solver, attached to it as a component: its solver, the per-particle
/// "allowedError" column (disabled until the correction needs it), the pressure settings of the correction and
/// its two error values, which the solver's liquid writes each step. The correction pass itself arrives with the
/// cohesion solve.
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

    const ImplicitPressureSolverSettings& pressureSettings() const { return m_pressureSettings; }
    void setPressureSettings(const ImplicitPressureSolverSettings& settings) { m_pressureSettings = settings; }
    /// The density error (a fraction) the correction tolerates.
    double toleratedDensityError() const { return m_toleratedDensityError; }
    void setToleratedDensityError(double error) { m_toleratedDensityError = error; }
    /// The density error (a fraction) the correction measures its progress against.
    double referenceDensityError() const { return m_referenceDensityError; }
    void setReferenceDensityError(double error) { m_referenceDensityError = error; }
    /// Lets the time step's pressure solve also correct the sampling: the settings' source term becomes one of
    /// this component that wraps the previous term. Until the correction exists the wrapper adds nothing.
    void configurePressureSettingsForPressure(ImplicitPressureSolverSettings& settings) const;

private:
    SphSolver* m_solver;
    BufferSet::TypedBufferRef<float> m_allowedErrors;
    ImplicitPressureSolverSettings m_pressureSettings;
    double m_toleratedDensityError = 0.0;
    double m_referenceDensityError = 0.0;
};

} // namespace Merix::Core
