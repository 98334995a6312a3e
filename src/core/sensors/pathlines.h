#pragma once

#include "core/rendering/line_geometry.h"
#include "core/sensors/sensor.h"

namespace Merix::Core {

class ParticleSolver;

/// Path lines of chosen fluid particles: the line list they are drawn with and the liquid they follow. The
/// recording of the lines is not built yet.
class Pathlines : public Sensor
{
    Q_OBJECT
    Q_PROPERTY(double lineWidth MEMBER m_lineWidth)

public:
    explicit Pathlines(PluginFactory* factory)
        : Sensor(factory)
    { }

    LineGeometry& lineGeometry() { return m_lineGeometry; }
    const LineGeometry& lineGeometry() const { return m_lineGeometry; }
    /// The liquid whose particles are followed; null while none is chosen.
    ParticleSolver* trackedSolver() const { return m_trackedSolver; }
    void setTrackedSolver(ParticleSolver* solver) { m_trackedSolver = solver; }
    /// Drawn widths are this multiple of a fifth of the followed particles' radius.
    double lineWidth() const { return m_lineWidth; }
    void setLineWidth(double width) { m_lineWidth = width; }

private:
    LineGeometry m_lineGeometry;
    ParticleSolver* m_trackedSolver = nullptr;
    double m_lineWidth = 1.0;
};

} // namespace Merix::Core
