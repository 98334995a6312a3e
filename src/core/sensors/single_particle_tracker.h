#pragma once

#include "core/rendering/line_geometry.h"
#include "core/sensors/sensor.h"

namespace Merix::Core {

class ParticleProvider;

/// Follows one particle and draws its track. The recording of the track and its statistics is not built yet.
class SingleParticleTracker : public Sensor
{
    Q_OBJECT
    Q_PROPERTY(double lineWidth MEMBER m_lineWidth)

public:
    explicit SingleParticleTracker(PluginFactory* factory)
        : Sensor(factory)
    { }

    LineGeometry& lineGeometry() { return m_lineGeometry; }
    const LineGeometry& lineGeometry() const { return m_lineGeometry; }
    /// The particle source (a liquid) the tracked particle belongs to; null while none is connected.
    ParticleProvider* particleProvider() const { return m_particleProvider; }
    void setParticleProvider(ParticleProvider* provider) { m_particleProvider = provider; }
    /// Drawn widths are this multiple of a fifth of the provider's particle radius.
    double lineWidth() const { return m_lineWidth; }
    void setLineWidth(double width) { m_lineWidth = width; }

private:
    LineGeometry m_lineGeometry;
    ParticleProvider* m_particleProvider = nullptr;
    double m_lineWidth = 1.0;
};

} // namespace Merix::Core
