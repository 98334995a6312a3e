#pragma once

#include "core/buffers/buffer_set.h"
#include "core/objects/component.h"
#include "core/solvers/pressure_solver_settings.h"

#include <cstddef>

namespace Merix::Core {

class SphSolver;

/// The position-correction data of one SPH solver, attached to it as a component: its solver, the per-particle
/// "allowedError" column (a density excess, disabled while no correction is pending), the template of the pressure
/// settings of each correction solve and the two factors of the allowed-error rule, which the owning solver writes
/// each step.
///
/// During a correction the allowed error is the excess the correction removes by shifting particles; afterwards the
/// ordinary pressure solve tolerates it, so freshly inserted particles relax over several steps instead of being
/// pushed apart by a pressure peak.
class PositionCorrectionComponent : public Component
{
public:
    /// Adds "allowedError" (float, 0, follows reordering, persistent) to the solver's particle set, disabled.
    explicit PositionCorrectionComponent(SphSolver* solver);
    /// Removes "allowedError" unless the solver is being destroyed.
    ~PositionCorrectionComponent() override;
    PositionCorrectionComponent(const PositionCorrectionComponent&) = delete;
    PositionCorrectionComponent& operator=(const PositionCorrectionComponent&) = delete;

    SphSolver* solver() const { return m_solver; }
    const BufferSet::TypedBufferRef<float>& allowedErrors() const { return m_allowedError; }
    float* allowedErrorData() { return m_allowedError.data(); }

    const ImplicitPressureSolverSettings& pressureSettings() const { return m_pressureSettings; }
    void setPressureSettings(const ImplicitPressureSolverSettings& settings) { m_pressureSettings = settings; }
    /// The allowed error (a fraction of the rest density) above which a correction runs.
    double toleratedDensityError() const { return m_errorThresholdFactor; }
    void setToleratedDensityError(double error) { m_errorThresholdFactor = error; }
    /// The fraction of the rest density left uncorrected at and next to new particles.
    double referenceDensityError() const { return m_errorSlackFactor; }
    void setReferenceDensityError(double error) { m_errorSlackFactor = error; }

    /// Gives "allowedError" storage (sized to the particles, new entries 0) or releases it; an unchanged state
    /// changes nothing. An MPI worker object passes the call on to the solver it stands for.
    void setBufferEnabled(bool enabled);
    /// Limits the allowed error of particle i to lie between 0 and its current density error ρ − ρ0.
    void clampAllowedError(std::size_t i, double restDensity);
    /// The settings of one correction solve from a copy of the template: zero initial pressure, high pressures
    /// clamped, at most 20 iterations to the combined density criterion (20.0, 1e-8), and the source −A·(1/Δt).
    void configurePressureSettingsForCorrection(ImplicitPressureSolverSettings& settings) const;
    /// The ordinary pressure solve tolerates the allowed error: its source becomes the predicted error less the
    /// allowed error, which shrinks with the density error and never grows.
    void configurePressureSettingsForPressure(ImplicitPressureSolverSettings& settings) const;

    /// `allowed` limited to lie between 0 and `error` (either sign).
    static float clamped(float allowed, float error)
    {
        if (error > 0.0f)
            return allowed < 0.0f ? 0.0f : (allowed > error ? error : allowed);
        return allowed > 0.0f ? 0.0f : (allowed < error ? error : allowed);
    }

    SphSolver* m_solver;
    ImplicitPressureSolverSettings m_pressureSettings;
    BufferSet::TypedBufferRef<float> m_allowedError;
    double m_errorThresholdFactor = 0.002;
    double m_errorSlackFactor = 0.001;

private:
    /// The solver's "Density" column, read by the clamp and the source terms.
    BufferSet::TypedBufferRef<float> m_density;
};

} // namespace Merix::Core
