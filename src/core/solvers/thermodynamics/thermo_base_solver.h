#pragma once

#include <cstdint>

namespace Merix::Core {

namespace ThermoEnums {

/// What heat transport a solver runs; None leaves it inactive. The other kinds arrive with heat transport.
enum class ThermodynamicSystemType : std::int32_t { None = 0 };

} // namespace ThermoEnums

/// The thermodynamics object of a solver. Only its system type exists until heat transport arrives.
class ThermoBaseSolver
{
public:
    virtual ~ThermoBaseSolver();

    ThermoEnums::ThermodynamicSystemType thermodynamicSystemType() const { return m_systemType; }
    void setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType type) { m_systemType = type; }

private:
    ThermoEnums::ThermodynamicSystemType m_systemType = ThermoEnums::ThermodynamicSystemType::None;
};

} // namespace Merix::Core
