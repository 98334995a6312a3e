#pragma once

#include "core/sensors/data_field_wrapper.h"

namespace Merix::Core {

/// Fluid flow rate and velocity through a plane. Its behaviour is not built yet.
class SensorPlane : public DataFieldWrapper<float>
{
    Q_OBJECT

public:
    explicit SensorPlane(PluginFactory* factory)
        : DataFieldWrapper<float>(factory)
    { }
};

} // namespace Merix::Core
