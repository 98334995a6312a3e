#pragma once

#include "core/sensors/sensor.h"

#include <cstdint>

namespace Merix::Core {

/// The force acting on a solid. Its measurement is not built yet; the colouring mode and the tracking it
/// needs are.
class ForceSensor : public Sensor
{
    Q_OBJECT
    Q_PROPERTY(ColoringMode coloringMode READ coloringMode WRITE setColoringMode)
    Q_PROPERTY(bool trackMaxPressure MEMBER m_trackMaxPressure)
    Q_PROPERTY(bool trackMaxShearStress MEMBER m_trackMaxShearStress)

public:
    enum ColoringMode : std::int32_t {
        CurrentPressure = 0,
        CurrentShearStress = 1,
        AccumulatedMaxPressure = 2,
        AccumulatedMaxShearStress = 3,
    };
    Q_ENUM(ColoringMode)

    explicit ForceSensor(PluginFactory* factory)
        : Sensor(factory)
    { }

    ColoringMode coloringMode() const { return m_coloringMode; }
    /// Stores the mode; an initialised sensor switches on the tracking an accumulated mode needs, with a
    /// warning that names the property.
    void setColoringMode(ColoringMode mode);
    bool trackMaxPressure() const { return m_trackMaxPressure; }
    bool trackMaxShearStress() const { return m_trackMaxShearStress; }

private:
    ColoringMode m_coloringMode = CurrentPressure;
    bool m_trackMaxPressure = false;
    bool m_trackMaxShearStress = false;
};

} // namespace Merix::Core
