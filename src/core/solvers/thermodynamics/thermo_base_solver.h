#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

    /// Sizes the per-particle volume scale factors (new entries 1) before a pass writes them.
    void resizeParticleVolumeScaleFactors(std::size_t count) { m_volumeScaleFactors.resize(count, 1.0f); }
    /// The volume scale factor of particle i for the heat computation; ignored past the sized entries.
    virtual void setParticleVolumeScaleFactor(unsigned int i, float factor)
    {
        if (i < m_volumeScaleFactors.size())
            m_volumeScaleFactors[i] = factor;
    }
    const std::vector<float>& particleVolumeScaleFactors() const { return m_volumeScaleFactors; }

private:
    ThermoEnums::ThermodynamicSystemType m_systemType = ThermoEnums::ThermodynamicSystemType::None;
    std::vector<float> m_volumeScaleFactors;
};

} // namespace Merix::Core
