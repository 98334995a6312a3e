#pragma once

#include "core/buffers/buffer_set.h"
#include "core/solver_components/thermo_base_solver.h"

#include <cstdint>
#include <limits>

namespace Merix::Core {

class RigidParticleSubsampling;
class SphLiquidSolver;
class SphRigid;
class ThermodynamicModelBase;

/// The thermal boundary of a solid: its boundary type, uniform temperature and heat flux, and the per-particle
/// "temperature" and "Heat flux" columns of its base cell that the thermal solvers read. Only "None",
/// "ConstantTemperature" and "ConstantHeatflux" are accepted; the column of the type is enabled, the other off.
class ThermoSolverRigid : public ThermoBaseSolver
{
public:
    /// Flags of both columns: listed in particle information (8) and kept as static thermal data (128).
    static constexpr std::uint32_t kFlagStaticThermal = 128;
    static constexpr std::uint32_t kThermalColumnFlags = BufferSet::kFlagParticleInfo | kFlagStaticThermal;

    explicit ThermoSolverRigid(SphRigid* solid);
    ~ThermoSolverRigid() override;

    SphRigid* solid() const { return m_solid; }
    /// Refuses "Isolated" and "Closed" with a critical message, keeping the old type ("None" when that was one
    /// of them); brings the columns in line and refreshes the solid's shown properties.
    void setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType type) override;
    /// Stores the uniform temperature (°C); the enabled column takes it everywhere and as its default item.
    void setTemperature(double value, bool force) override;
    /// The imposed heat flux (W/m²).
    double heatFlux() const { return m_heatFlux; }
    /// Stores the uniform heat flux; the enabled column takes it everywhere and as its default item.
    void setHeatFlux(double value, bool force);
    /// A solid's temperatures never change by conduction.
    bool temperatureChangeComputationRequired() const override { return false; }
    double requiredTimestep() const { return m_requiredTimestep; }
    /// Adds both columns, disabled, to a newly made cell of a simulation level.
    void createBoundaryBuffers(RigidParticleSubsampling& cell) const;
    /// "temperature" is enabled exactly while the type is "ConstantTemperature" and `disable` is false. A newly
    /// enabled column, or any with `refill`, takes the uniform value everywhere.
    void updateTemperatureBuffers(bool disable, bool refill) override;
    /// The same for "Heat flux" and "ConstantHeatflux".
    void updateHeatFluxBuffer(bool disable, bool refill);
    /// After a new sampling: binds the columns of the base cell and brings both in line (`force` refills them).
    void updateBoundaryConditionBuffers(bool force);
    /// Colours the solid's particles by its enabled "temperature" column (label "Temperature"), else by its
    /// enabled "Heat flux" (label "Heat flux"); the range is the column's while the solid's range is automatic.
    void colorizeThermalBoundaryTypeBased();
    /// Solids conduct no heat: critical message and std::runtime_error "No thermo model implementation for
    /// rigids!".
    const ThermodynamicModelBase& getThermoModelImpl() const override;
    /// The conduction term between a boundary particle and a particle of `partner`'s object: kernelSum ×
    /// the partner model's effectiveConductivity(k, k, true), k the partner's conductivity. Only for
    /// ConstantTemperature; otherwise critical message and std::runtime_error "This function must only be called
    /// for a constant-temperature boundary condition!".
    float compileTemperatureChange(unsigned long particleIndex, const ThermoBaseSolver* partner, float kernelSum) const;
    /// kernelSum × the liquid model's effectiveConductivity(conductivity, conductivity, true).
    float compileTemperatureChange(const SphLiquidSolver& liquid, float kernelSum, float conductivity) const;
    /// "VolumeScaleFactor" of the base cell as last bound; unbound (and skipped by the kernels) while the solid
    /// has no base cell.
    const BufferSet::TypedBufferRef<float>& particleVolumeScaleFactors() const override { return m_volumeScaleFactors; }
    /// Boundary particles keep their volume scale factors from the sampling.
    void setParticleVolumeScaleFactor(unsigned int, float) override { }

    /// The bound columns of the base cell (null when it has none).
    BufferSet::TypedBuffer<float>* temperatureBuffer() const { return m_temperatureBuffer.buffer(); }
    BufferSet::TypedBuffer<float>* heatFluxBuffer() const { return m_heatFluxBuffer.buffer(); }

private:
    /// Binds the handles to the base cell's columns (unbound when the solid has no base cell yet).
    void bindBaseCell();
    void updateBuffer(BufferSet::TypedBufferRef<float>& handle, bool on, double value, bool refill);

    SphRigid* m_solid;
    double m_heatFlux = 0.0;
    double m_requiredTimestep = std::numeric_limits<double>::max();
    /// The cell the handles were last bound in.
    RigidParticleSubsampling* m_baseCell = nullptr;
    BufferSet::TypedBufferRef<float> m_temperatureBuffer;
    BufferSet::TypedBufferRef<float> m_heatFluxBuffer;
    BufferSet::TypedBufferRef<float> m_volumeScaleFactors;
};

} // namespace Merix::Core
