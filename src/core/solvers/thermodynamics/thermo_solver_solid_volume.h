#pragma once

#include "core/buffers/buffer_set.h"
#include "core/solvers/thermodynamics/thermo_solver.h"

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
class ThermodynamicModelBase;

/// The thermal solver of a solid volume: its settings (registered on the solid volume by name), the two
/// temperature columns and the per-particle "VolumeScaleFactor" column that weights each particle's share of the
/// solid's volume. Conduction between particles arrives with heat transport: until then the explicit pass only
/// keeps the step as its time-step limit and changes no temperature, so a step never aborts on it.
class ThermoSolverSolidVolume final : public ThermoSolver
{
public:
    explicit ThermoSolverSolidVolume(SolidVolumeSolver* owner);
    ~ThermoSolverSolidVolume() override;

    /// The system type, then the conduction settings.
    void addProperties() override;

    const ThermodynamicModelBase& getThermoModelImpl() const override { return *m_model; }

    /// Refuses ConstantTemperature and ConstantHeatflux with a critical message (the type stays); otherwise
    /// stores the type and brings the columns in line.
    void setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType type) override;
    /// The conduction rules; the system type is shown by the solid volume itself.
    void enableDisableProperties() override;
    /// Temperatures change by conduction only in an isolated or closed solid.
    bool temperatureChangeComputationRequired() const override;
    /// Solid particles keep their distance to boundary particles in the conduction terms.
    bool distanceCorrectionThermo() const override { return true; }
    /// Refreshes the conduction model from the solid volume's spacing and gap.
    void preprocess() override;
    void prepareForSimulation() override { }
    /// The volume weights are exact: lossy compression would change the solid's mass.
    void updateBufferCompressionError() override;
    /// Keeps `timestep` as the temperature time-step limit and returns no pass yet.
    std::unique_ptr<ParallelUtils::AbstractQueue> computeTemperatureChangeExplicit(
        double timestep, ParticleWorldState& state) override;
    /// The temperature columns follow the system type ("VolumeScaleFactor" stays, saved with the particles); the
    /// colouring is refreshed.
    void updateTemperatureBuffers(bool remove, bool reset) override;
    void computeTemperatureChangePreprocess() override { }
    /// No conduction between solid particles yet: no row (0), no exchange ({0, 0}).
    float computeMatrixVectorProduct(unsigned long, const VectorAccessor&, double) const override { return 0.0f; }
    TemperatureFuncResult computeTemperatureChange(unsigned long, const TemperatureAccessor&, bool) const override
    {
        return TemperatureFuncResult::identity();
    }
    /// rate / (restDensity × heatCapacity).
    float effectiveTemperatureChange(float rate) const override;

    /// The column "VolumeScaleFactor" of the solid volume's particles (default 1).
    BufferSet::TypedBufferRef<float>& volumeScaleFactors() { return m_volumeScaleFactors; }
    const BufferSet::TypedBufferRef<float>& volumeScaleFactors() const { return m_volumeScaleFactors; }
    /// Colours the solid's particles by "temperature" (which must be enabled), label "Temperature", over the
    /// column's range while the solid's range is automatic.
    void colorizeTemperatureBased() const;

    SolidVolumeSolver* solidVolume() const { return m_solidVolume; }

private:
    SolidVolumeSolver* m_solidVolume;
    std::unique_ptr<ThermodynamicModelBase> m_model;
};

} // namespace Merix::Core
