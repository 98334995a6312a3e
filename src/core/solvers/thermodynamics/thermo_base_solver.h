#pragma once

#include "core/buffers/buffer_set.h"

#include <QtCore/QObject>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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

/// The thermodynamics object of a solver. Its system type, heat capacity, uniform temperature, the two
/// temperature columns and the hooks of a solver's life cycle exist; heat transport arrives later.
class ThermoBaseSolver
{
public:
    virtual ~ThermoBaseSolver();

    ThermoEnums::ThermodynamicSystemType thermodynamicSystemType() const { return m_systemType; }
    virtual void setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType type) { m_systemType = type; }
    /// Whether temperatures change by conduction: the system type is neither None, ConstantTemperature nor
    /// ConstantHeatflux.
    virtual bool temperatureChangeComputationRequired() const;

    virtual void prepareForSimulation() { }
    virtual void preprocess() { }
    /// Nothing until the temperature column exists.
    virtual void updateBufferCompressionError() { }
    /// Explicit heat conduction over a step of `timestep` seconds: stores the step and, when a temperature change
    /// is required, runs the preprocessing and returns the conduction pass. The pass arrives with heat transport;
    /// until then there is no queue.
    std::unique_ptr<ParallelUtils::AbstractQueue> computeTemperatureChangeExplicit(
        double timestep, ParticleWorldState& state);
    /// The time step of the last explicit conduction.
    double explicitTimestep() const { return m_explicitTimestep; }

    /// Sizes the per-particle volume scale factors (new entries 1) before a pass writes them.
    void resizeParticleVolumeScaleFactors(std::size_t count) { m_volumeScaleFactors.resize(count, 1.0f); }
    /// The volume scale factor of particle i for the heat computation; ignored past the sized entries.
    virtual void setParticleVolumeScaleFactor(unsigned int i, float factor)
    {
        if (i < m_volumeScaleFactors.size())
            m_volumeScaleFactors[i] = factor;
    }
    const std::vector<float>& particleVolumeScaleFactors() const { return m_volumeScaleFactors; }

    double heatCapacity() const { return m_heatCapacity; }
    void setHeatCapacity(double value) { m_heatCapacity = value; }
    /// The uniform temperature (°C).
    double temperature() const { return m_temperature; }
    /// Stores the temperature only; the particles' temperatures follow with heat transport.
    virtual void setTemperature(double value, bool) { m_temperature = value; }
    /// (temperatureCelsius + 273.15) × mass × heat capacity, in joules.
    double totalHeatContent(double temperatureCelsius, double mass) const
    {
        return (temperatureCelsius + 273.15) * mass * m_heatCapacity;
    }
    /// Registers "temperature" (°C, written with the frame data) and "temperature_change" (K/s) in `set`,
    /// both disabled, and binds the handles.
    void createTemperatureBuffers(BufferSet* set);
    const BufferSet::TypedBufferRef<float>& temperatures() const { return m_temperatures; }
    const BufferSet::TypedBufferRef<float>& temperatureChanges() const { return m_temperatureChanges; }

private:
    ThermoEnums::ThermodynamicSystemType m_systemType = ThermoEnums::ThermodynamicSystemType::None;
    double m_heatCapacity = 4181.3;
    double m_temperature = 25.0;
    double m_explicitTimestep = 0.0;
    BufferSet::TypedBufferRef<float> m_temperatures;
    BufferSet::TypedBufferRef<float> m_temperatureChanges;
    std::vector<float> m_volumeScaleFactors;
};

} // namespace Merix::Core
