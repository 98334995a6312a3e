#pragma once

#include "core/buffers/buffer_set.h"
#include "core/objects/property_holder.h"
#include "core/solvers/krylov/iterative_solver_properties.h"
#include "core/solvers/thermodynamics/thermo_base_solver.h"

#include <QtCore/QString>

#include <cstdint>
#include <limits>
#include <memory>

namespace ParallelUtils {
class AbstractQueue;
}

namespace Merix::Core {

class ParticleWorldState;
class SolidVolumeSolver;

/// The thermal solver of a solid volume: its settings (registered on the solid volume by name), the two
/// temperature columns and the per-particle "VolumeScaleFactor" column that weights each particle's share of the
/// solid's volume. Conduction between particles arrives with heat transport: until then the explicit pass only
/// keeps the step as its time-step limit and changes no temperature, so a step never aborts on it.
class ThermoSolverSolidVolume : public ThermoBaseSolver, public PropertyHolder
{
public:
    explicit ThermoSolverSolidVolume(SolidVolumeSolver* owner);
    ~ThermoSolverSolidVolume() override;

    void addProperties() override;
    void addPropertyGroups(const QString& parentGroup) override;
    using PropertyHolder::addPropertyGroups;
    void enableDisableProperties() override;

    /// Stores the type; the temperature columns are enabled while heat is handled at all (any type but None).
    void setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType type) override;
    /// Temperatures change by conduction only in an isolated or closed solid.
    bool temperatureChangeComputationRequired() const override;
    /// Solid particles keep their distance to boundary particles in the conduction terms.
    bool distanceCorrectionThermo() const { return true; }
    void preprocess() override { }
    void prepareForSimulation() override { }
    /// The volume weights are exact: lossy compression would change the solid's mass.
    void updateBufferCompressionError() override;
    /// Writes entry i of "VolumeScaleFactor" while the column holds it.
    void setParticleVolumeScaleFactor(unsigned int i, float factor) override;

    /// Keeps `timestep` as the temperature time-step limit and returns no pass yet.
    std::unique_ptr<ParallelUtils::AbstractQueue> computeTemperatureChangeExplicit(
        double timestep, ParticleWorldState& state);
    /// The largest stable step of heat conduction in this step (seconds).
    double maximumTimestepTemperature() const { return m_maximumTimestepTemperature; }
    void setMaximumTimestepTemperature(double timestep) { m_maximumTimestepTemperature = timestep; }

    /// The column "VolumeScaleFactor" of the solid volume's particles (default 1).
    BufferSet::TypedBufferRef<float>& volumeScaleFactors() { return m_scaleFactors; }
    const BufferSet::TypedBufferRef<float>& volumeScaleFactors() const { return m_scaleFactors; }
    /// Colours the solid's particles by "temperature" (which must be enabled), label "Temperature", over the
    /// column's range while the solid's range is automatic.
    void colorizeTemperatureBased() const;

    double thermalConductivity() const { return m_thermalConductivity; }
    void setThermalConductivity(double value) { m_thermalConductivity = value; }
    bool averageConductivity() const { return m_averageConductivity; }
    void setAverageConductivity(bool value) { m_averageConductivity = value; }
    bool implicitThermoEnabled() const { return m_implicitThermoEnabled; }
    void setImplicitThermoEnabled(bool value);
    bool applyFluidVolumeScaleFactor() const { return m_applyFluidVolumeScaleFactor; }
    void setApplyFluidVolumeScaleFactor(bool value) { m_applyFluidVolumeScaleFactor = value; }
    ThermoEnums::ConvergenceCriterion convergenceCriterion() const { return m_convergenceCriterion; }
    void setConvergenceCriterion(ThermoEnums::ConvergenceCriterion value) { m_convergenceCriterion = value; }
    std::int32_t implicitThermoMinIterations() const { return m_minIterations; }
    void setImplicitThermoMinIterations(std::int32_t value) { m_minIterations = value; }
    std::int32_t implicitThermoMaxIterations() const { return m_maxIterations; }
    void setImplicitThermoMaxIterations(std::int32_t value) { m_maxIterations = value; }
    IterativeSolverProperties::StoppingCriterion implicitThermoStoppingCriterion() const { return m_stoppingCriterion; }
    void setImplicitThermoStoppingCriterion(IterativeSolverProperties::StoppingCriterion value)
    {
        m_stoppingCriterion = value;
    }
    double implicitThermoTolerance() const { return m_tolerance; }
    void setImplicitThermoTolerance(double value) { m_tolerance = value; }
    SolidVolumeSolver* solidVolume() const { return m_solidVolume; }

private:
    SolidVolumeSolver* m_solidVolume;
    double m_thermalConductivity = 55.0;
    bool m_averageConductivity = true;
    bool m_implicitThermoEnabled = false;
    bool m_applyFluidVolumeScaleFactor = true;
    ThermoEnums::ConvergenceCriterion m_convergenceCriterion = ThermoEnums::ConvergenceCriterion::Diffusivity;
    std::int32_t m_minIterations = 1;
    std::int32_t m_maxIterations = 1000;
    IterativeSolverProperties::StoppingCriterion m_stoppingCriterion = IterativeSolverProperties::MaxResidual;
    double m_tolerance = 0.5;
    double m_maximumTimestepTemperature = std::numeric_limits<double>::max();
    BufferSet::TypedBufferRef<float> m_scaleFactors;
};

} // namespace Merix::Core
