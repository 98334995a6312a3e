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
class SphLiquidSolver;
class SphRigid;
class ThermalInteractorSolidVolume;
class ThermodynamicModelBase;

/// The thermal solver of a solid volume: its settings (registered on the solid volume by name), the two
/// temperature columns and the per-particle "VolumeScaleFactor" column that weights each particle's share of the
/// solid's volume. Its particles conduct heat among themselves (also in an isolated solid) and, in a closed one,
/// with other closed solid volumes, liquids and solids at a constant temperature or heat flux; explicitly, or as
/// rows of the coupled implicit solve.
class ThermoSolverSolidVolume final : public ThermoSolver
{
public:
    explicit ThermoSolverSolidVolume(SolidVolumeSolver* owner);
    ~ThermoSolverSolidVolume() override;

    /// The system type, then the conduction settings. The system type stays shown: the solid volume has no other
    /// copy of it, and a hidden setting could not be written from a script.
    void addProperties() override;

    const ThermodynamicModelBase& getThermoModelImpl() const override { return *m_model; }

    /// Refuses ConstantTemperature and ConstantHeatflux with a critical message (the type stays); otherwise
    /// stores the type and brings the columns in line.
    void setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType type) override;
    /// Temperatures change by conduction only in an isolated or closed solid.
    bool temperatureChangeComputationRequired() const override;
    /// Solid particles keep their distance to boundary particles in the conduction terms.
    bool distanceCorrectionThermo() const override { return true; }
    /// Refreshes the conduction model from the solid volume's spacing and gap.
    void preprocess() override;
    void prepareForSimulation() override { }
    /// The volume weights are exact: lossy compression would change the solid's mass.
    void updateBufferCompressionError() override;
    /// The explicit conduction pass, reading the "temperature" columns directly.
    std::unique_ptr<ParallelUtils::AbstractQueue> computeTemperatureChangeExplicitImpl(
        ParticleWorldState& state) override;
    /// The temperature columns follow the system type ("VolumeScaleFactor" stays, saved with the particles); the
    /// colouring is refreshed.
    void updateTemperatureBuffers(bool remove, bool reset) override;
    void computeTemperatureChangePreprocess() override { }
    /// Row i of the implicit operator: v_i − dt × (the part of the heat rate linear in v) / (ρ₀ c).
    float computeMatrixVectorProduct(unsigned long i, const VectorAccessor& vector, double timestep) const override;
    /// The same row for a value source of the heat-exchange kernels (defined with the interactor).
    template <class Values>
    float productRow(unsigned long i, const Values& values, double timestep) const;
    TemperatureFuncResult computeTemperatureChange(
        unsigned long i, const TemperatureAccessor& temperature, bool includeHeatFlux) const override;
    /// rate / (restDensity × heatCapacity).
    float effectiveTemperatureChange(float rate) const override;
    /// sum × effectiveConductivity(k, k_other, false) towards another solid volume (or its own particles).
    float compileTemperatureChange(unsigned long i, const SolidVolumeSolver& other, float sum) const;
    /// sum × effectiveConductivity(k, k_liquid, false).
    float compileTemperatureChange(unsigned long i, const SphLiquidSolver& liquid, float sum) const;
    /// sum × effectiveConductivity(k, k, true) towards a constant-temperature solid; any other boundary type:
    /// critical message and std::runtime_error "This function must only be called for a constant-temperature
    /// boundary condition!".
    float compileTemperatureChange(unsigned long i, const SphRigid& solid, float sum) const;
    const ThermalInteractorSolidVolume& interactor() const { return *m_interactor; }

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
    std::unique_ptr<ThermalInteractorSolidVolume> m_interactor;
};

} // namespace Merix::Core
