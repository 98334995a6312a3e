#include "core/sensors/force_sensor.h"

#include <QtCore/QDebug>

namespace Merix::Core {

void ForceSensor::setColoringMode(ColoringMode mode)
{
    if (mode == m_coloringMode)
        return;
    m_coloringMode = mode;
    // While a file is read the flags come from the file itself.
    if (!isInitialized())
        return;
    if (mode == AccumulatedMaxPressure && !m_trackMaxPressure) {
        qWarning().noquote() << "Automatically enabled property 'track max pressure' as this is required to visualize "
                                "the accumulated max pressure. If you are not interested in the accumulated max "
                                "pressure per particle, then disable it again to improve the performance.";
        m_trackMaxPressure = true;
    } else if (mode == AccumulatedMaxShearStress && !m_trackMaxShearStress) {
        qWarning().noquote()
            << "Automatically enabled property 'track max shear stress' as this is required to visualize the "
               "accumulated max shear stress. If you are not interested in the accumulated max shear stress per "
               "particle, then disable it again to improve the performance.";
        m_trackMaxShearStress = true;
    }
}

} // namespace Merix::Core
