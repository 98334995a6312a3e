#pragma once

#include "core/buffers/buffer_set.h"

#include <QtCore/QObject>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ParallelUtils {
class AbstractQueue;
}

namespace Merix::Core {

class ParticleWorldState;

namespace ThermoEnums {
Q_NAMESPACE

/// What heat transport a solver runs; None leaves it inactive. Key names are stored in scene files.
enum class ThermodynamicSystemType : std::int32_t {
    None = 0,
    Isolated = 1,
    Closed = 3,
    ConstantTemperature = 4,
    ConstantHeatflux = 5,
};
Q_ENUM_NS(ThermodynamicSystemType)

/// When the implicit heat solve counts as converged. Key names are stored in scene files.
enum class ConvergenceCriterion : std::int32_t { PairwiseTempDiff = 0, Diffusivity = 1 };
Q_ENUM_NS(ConvergenceCriterion)

} // namespace ThermoEnums

/// The heat exchange of one particle: the summed conduction and heat-flux terms and the largest absolute
/// temperature difference to a contributing neighbour. `+=` adds the first fields and keeps the larger second.
struct TemperatureFuncResult
{
    float first = 0.0f;
    float second = 0.0f;

    TemperatureFuncResult& operator+=(const TemperatureFuncResult& other)
    {
        first += other.first;
        second = second < other.second ? other.second : second;
        return *this;
    }
    static constexpr TemperatureFuncResult identity() { return { 0.0f, 0.0f }; }
};

/// The thermodynamics object of a solver: its system type, heat capacity, uniform temperature, the thermal
/// time-step limit and the handles of the "temperature", "temperature_change" and "VolumeScaleFactor" columns,
/// which follow the system type through updateTemperatureBuffers.
class ThermoBaseSolver
{
public:
    virtual ~ThermoBaseSolver();

    ThermoEnums::ThermodynamicSystemType thermodynamicSystemType() const { return m_systemType; }
    virtual void setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType type) { m_systemType = type; }
    /// Whether temperatures change by conduction: the system type is neither None, ConstantTemperature nor
    /// ConstantHeatflux.
    virtual bool temperatureChangeComputationRequired() const;
    /// Whether distances to boundary particles are corrected in the conduction terms.
    virtual bool distanceCorrectionThermo() const { return false; }

    virtual void prepareForSimulation() { }
    virtual void preprocess() { }
    /// Temperatures are written without loss: the compression tolerance of an enabled "temperature" is 0.
    virtual void updateBufferCompressionError();
    /// Explicit heat conduction: none here, so there is no queue. The conduction solvers build the pass.
    virtual std::unique_ptr<ParallelUtils::AbstractQueue> computeTemperatureChangeExplicit(
        double timestep, ParticleWorldState& state);

    /// The largest stable step of explicit conduction, written by the explicit pass (the largest double until
    /// then).
    double maximumTimestepTemperature() const { return m_MaximumTimestep_Temperature; }
    void setMaximumTimestepTemperature(double timestep) { m_MaximumTimestep_Temperature = timestep; }

    /// The volume scale factor of particle i for the heat exchange; ignored while the column holds no item i.
    virtual void setParticleVolumeScaleFactor(unsigned int i, float factor);
    /// The handle of the owner's "VolumeScaleFactor" column (unbound for an owner without one).
    virtual const BufferSet::TypedBufferRef<float>& particleVolumeScaleFactors() const { return m_volumeScaleFactors; }

    double heatCapacity() const { return m_heatCapacity; }
    void setHeatCapacity(double value) { m_heatCapacity = value; }
    /// The uniform temperature (°C).
    double temperature() const { return m_temperature; }
    /// Stores the temperature only; the conduction solvers also reset their particles to it.
    virtual void setTemperature(double value, bool) { m_temperature = value; }
    /// (temperatureCelsius + 273.15) × mass × heat capacity, in joules.
    double totalHeatContent(double temperatureCelsius, double mass) const
    {
        return (temperatureCelsius + 273.15) * mass * m_heatCapacity;
    }
    /// Registers "temperature_change" (K/s) and "temperature" (°C, written with the frame data) in `set`, both
    /// disabled, and binds the handles.
    void createTemperatureBuffers(BufferSet* set);
    /// Registers "VolumeScaleFactor" (default 1) in `set`, disabled, and binds its handle.
    void createVolumeScaleFactorBuffer(BufferSet* set);
    const BufferSet::TypedBufferRef<float>& temperatures() const { return m_temperatures; }
    const BufferSet::TypedBufferRef<float>& temperatureChanges() const { return m_temperatureChanges; }

    bool preventTemperatureBufferDeletion() const { return m_preventTemperatureBufferDeletion; }
    /// Keeps "temperature" while the system type is None; brings the columns in line.
    void setPreventTemperatureBufferDeletion(bool prevent);
    /// Brings the columns in line with the system type (`remove` drops them, `reset` refills them).
    virtual void updateTemperatureBuffers(bool remove, bool reset) = 0;
    /// The column rule of the conduction solvers: "VolumeScaleFactor" and "temperature_change" live while the
    /// type is not None, "temperature" also while preventTemperatureBufferDeletion holds; a newly enabled
    /// "temperature" holds the uniform temperature everywhere, and `reset` refills the enabled ones. Then `set`
    /// is sized to `count` items.
    virtual void createOrDeleteTemperatureBuffers(bool remove, bool reset, BufferSet* set, std::size_t count);

protected:
    /// Thread-local start of the explicit pass's time-step minimum.
    double m_MaximumTimestep_Temperature = 1.7976931348623157e308;
    BufferSet::TypedBufferRef<float> m_volumeScaleFactors;

private:
    ThermoEnums::ThermodynamicSystemType m_systemType = ThermoEnums::ThermodynamicSystemType::None;
    double m_heatCapacity = 4181.3;
    double m_temperature = 25.0;
    bool m_preventTemperatureBufferDeletion = false;
    BufferSet::TypedBufferRef<float> m_temperatures;
    BufferSet::TypedBufferRef<float> m_temperatureChanges;
};

} // namespace Merix::Core
