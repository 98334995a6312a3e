#pragma once

#include "core/buffers/buffer_set.h"
#include "core/rendering/line_geometry.h"
#include "core/sensors/sensor.h"

#include <memory>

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

    /// The recorded lines in object space: one item per line point, the points in columns of four floats (x,
    /// y, z and a fourth value); an item whose first float is the largest finite float separates two lines.
    BufferSet& lineData() { return m_lineData; }
    const BufferSet& lineData() const { return m_lineData; }
    /// A copy of the enabled columns of the line data (names, flags, units and the item count kept) for the
    /// caller to own, the points mapped to the scene by the current transform (divided by the homogeneous
    /// coordinate, the fourth float kept); separators are copied as they are.
    std::unique_ptr<BufferSet> getLineData();

private:
    LineGeometry m_lineGeometry;
    BufferSet m_lineData;
    ParticleSolver* m_trackedSolver = nullptr;
    double m_lineWidth = 1.0;
};

} // namespace Merix::Core
