#pragma once

#include "core/sensors/data_field_wrapper.h"

namespace Merix::Core {

/// Fluid velocities projected onto an area. Its behaviour is not built yet.
class VelocityProjectionField : public DataFieldWrapper<float>
{
    Q_OBJECT

public:
    explicit VelocityProjectionField(PluginFactory* factory)
        : DataFieldWrapper<float>(factory)
    { }
};

} // namespace Merix::Core
