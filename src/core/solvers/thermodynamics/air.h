#pragma once

#include "core/objects/connections.h"
#include "core/objects/physical.h"
#include "core/utility/obb.h"

#include <cmath>
#include <utility>
#include <vector>

namespace Merix::Core {

/// Air properties on an implicit level; connected by default to the solids' air inputs.
class Air : public Physical
{
    Q_OBJECT

public:
    explicit Air(PluginFactory* factory);
    ~Air() override;

    /// Air is not accelerated by force fields, so none connects to it by default.
    bool makeForceFieldDefaultConnection() const override { return false; }
    AirSlot::Output& airOutputSlot() { return m_airOutput; }
    /// Whether the behaviour is active; with `update` the world transform is brought up to date first.
    bool isActive(bool update);
    /// Whether `point` lies in one of the boxes: along each of a box's three axes its distance from the box
    /// centre is at most the half extent. Called per particle; no virtual dispatch.
    bool isInside(const Math::vec3f& point) const
    {
        for (const OBB& box : m_boxes) {
            const Math::vec3f d = point - box.center();
            const Math::vec3f& half = box.halfExtents();
            bool inside = true;
            for (int j = 0; j < 3 && inside; ++j)
                inside = std::abs(d.dot(box.axis(j))) <= half[j];
            if (inside)
                return true;
        }
        return false;
    }
    // The climate the evaporation into the air depends on; the editor's settings arrive with the air object's own
    // properties.
    /// Air temperature (°C).
    double temperature() const { return m_temperature; }
    void setTemperature(double value) { m_temperature = value; }
    /// Air pressure (Pa).
    double pressure() const { return m_pressure; }
    void setPressure(double value) { m_pressure = value; }
    /// Wind speed above the free surface (m/s).
    double windSpeed() const { return m_windSpeed; }
    void setWindSpeed(double value) { m_windSpeed = value; }
    /// Relative humidity in percent.
    double relativeHumidity() const { return m_relativeHumidity; }
    void setRelativeHumidity(double value) { m_relativeHumidity = value; }
    /// The world-space boxes the air fills; until the air's own volume is built, its owner sets them.
    const std::vector<OBB>& boxes() const { return m_boxes; }
    void setBoxes(std::vector<OBB> boxes) { m_boxes = std::move(boxes); }
    /// Whether this air object's box overlaps `other`'s; each overlap found reports itself. The boxes are not
    /// built yet, so none overlaps.
    virtual bool overlaps(Air* other)
    {
        static_cast<void>(other);
        return false;
    }

private:
    AirSlot::Output m_airOutput;
    std::vector<OBB> m_boxes;
    double m_temperature = 25.0;
    double m_pressure = 101325.0;
    double m_windSpeed = 0.0;
    double m_relativeHumidity = 0.0;
};

} // namespace Merix::Core
