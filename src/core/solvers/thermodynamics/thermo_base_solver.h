#pragma once

#include <QtCore/QObject>

#include <cstddef>
#include <cstdint>
#include <vector>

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
