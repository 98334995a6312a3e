#pragma once

#include "core/buffers/buffer_set.h"
#include "core/solver_components/iterative_solver_properties.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace ParallelUtils {
class AbstractQueue;
}

namespace Merix::Core {

class Object;
class ParticleWorldState;
class ThermodynamicModelBase;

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

/// The thermodynamics object of a solver: its system type, material constants, uniform temperature, the thermal
/// time-step limit and the handles of the "temperature" and "temperature_change" columns, which follow the system
/// type through updateTemperatureBuffers. Its settings are properties of the owner object; the implicit solve's
/// iteration settings are the owner's "implicitThermo..." properties in the group "Thermo Solver".
class ThermoBaseSolver : public IterativeSolverProperties
{
public:
    explicit ThermoBaseSolver(Object* owner);
    ~ThermoBaseSolver() override;

    /// "heatCapacity", "thermalConductivity" and "averageConductivity", then the four iteration settings.
    void addProperties() override;
    /// "Thermodynamics" under `parentGroup`, "Thermo Solver" and "Interface Handling" under "Thermodynamics".
    void addPropertyGroups(const QString& parentGroup) override;
    using IterativeSolverProperties::addPropertyGroups;
    /// The material settings are shown while the type is not None; the iteration settings while implicit
    /// conduction is on as well.
    void enableDisableProperties() override;

    /// The conduction model (solids have none and throw).
    virtual const ThermodynamicModelBase& getThermoModelImpl() const = 0;

    ThermoEnums::ThermodynamicSystemType thermodynamicSystemType() const { return m_systemType; }
    virtual void setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType type) { m_systemType = type; }
    /// Whether temperatures change by conduction: the system type is neither None, ConstantTemperature nor
    /// ConstantHeatflux.
    virtual bool temperatureChangeComputationRequired() const;
    /// Whether distances to boundary particles are corrected in the conduction terms.
    virtual bool distanceCorrectionThermo() const { return false; }
    /// Whether heat is exchanged with air objects; never here.
    virtual bool hasAirInteraction() const { return false; }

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

    /// The volume scale factor of particle i for the heat exchange.
    virtual void setParticleVolumeScaleFactor(unsigned int i, float factor) = 0;
    /// The handle of the per-particle volume scale factors (unbound where the owner has none).
    virtual const BufferSet::TypedBufferRef<float>& particleVolumeScaleFactors() const = 0;

    double heatCapacity() const { return m_heatCapacity; }
    void setHeatCapacity(double value) { m_heatCapacity = value; }
    double thermalConductivity() const { return m_thermalConductivity; }
    void setThermalConductivity(double value) { m_thermalConductivity = value; }
    bool averageConductivity() const { return m_averageConductivity; }
    void setAverageConductivity(bool value) { m_averageConductivity = value; }
    bool implicitThermoEnabled() const { return m_implicitThermoEnabled; }
    /// Stores the switch and refreshes which settings are shown.
    virtual void setImplicitThermoEnabled(bool value);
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
    const BufferSet::TypedBufferRef<float>& temperatures() const { return m_temperatures; }
    const BufferSet::TypedBufferRef<float>& temperatureChanges() const { return m_temperatureChanges; }

    bool preventTemperatureBufferDeletion() const { return m_preventTemperatureBufferDeletion; }
    /// Keeps "temperature" while the system type is None; brings the columns in line.
    void setPreventTemperatureBufferDeletion(bool prevent);
    /// Brings the columns in line with the system type (`remove` drops them, `reset` refills them).
    virtual void updateTemperatureBuffers(bool remove, bool reset) = 0;
    /// The column rule: "temperature_change" lives while the type is not None, "temperature" also while
    /// preventTemperatureBufferDeletion holds; a newly enabled "temperature" holds the uniform temperature
    /// everywhere, and `reset` refills the enabled ones. Then `set` is sized to `count` items.
    virtual void createOrDeleteTemperatureBuffers(bool remove, bool reset, BufferSet* set, std::size_t count);

protected:
    /// Thread-local start of the explicit pass's time-step minimum.
    double m_MaximumTimestep_Temperature = 1.7976931348623157e308;

private:
    ThermoEnums::ThermodynamicSystemType m_systemType = ThermoEnums::ThermodynamicSystemType::None;
    double m_heatCapacity = 4181.3;
    double m_thermalConductivity = 0.5918;
    bool m_averageConductivity = true;
    bool m_implicitThermoEnabled = false;
    double m_temperature = 25.0;
    bool m_preventTemperatureBufferDeletion = false;
    BufferSet::TypedBufferRef<float> m_temperatures;
    BufferSet::TypedBufferRef<float> m_temperatureChanges;
};

} // namespace Merix::Core
