#pragma once

#include <QtCore/QObject>

#include <cstdint>

namespace Merix::Core {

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

/// The thermodynamics object of a solver. Only its system type and the hooks of a solver's life cycle exist
/// until heat transport arrives.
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

private:
    ThermoEnums::ThermodynamicSystemType m_systemType = ThermoEnums::ThermodynamicSystemType::None;
};

} // namespace Merix::Core
