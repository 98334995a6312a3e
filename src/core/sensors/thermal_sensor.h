#pragma once

#include "core/sensors/sensor.h"

#include <vector>

namespace Merix::Core {

class Scene;
class SphSolver;

/// Thermal quantities between fluids and a solid. Its measurement is not built yet; the scalar-value input (a
/// sensor plane's temperature, for instance) is, since the sensor manager updates a thermal sensor with such a
/// connection after all other sensors.
class ThermalSensor : public ParticleSensor
{
    Q_OBJECT

public:
    explicit ThermalSensor(PluginFactory* factory);
    ~ThermalSensor() override;

    ScalarValueSlot::Input& scalarValueInputSlot() { return m_scalarValueSlot; }
    const ScalarValueSlot::Input& scalarValueInputSlot() const { return m_scalarValueSlot; }

    /// Prepares the given liquids of `scene` for a thermal measurement; nothing until the measurement lands.
    static void prepareConnectedSolvers(Scene* scene, const std::vector<SphSolver*>& solvers);

private:
    ScalarValueSlot::Input m_scalarValueSlot;
};

} // namespace Merix::Core
