#pragma once

#include "core/sensors/data_field_wrapper.h"

namespace Merix::Core {

/// Fluid height projected onto an area. Its behaviour is not built yet.
class HeightField : public DataFieldWrapper<float>
{
    Q_OBJECT

public:
    explicit HeightField(PluginFactory* factory)
        : DataFieldWrapper<float>(factory)
    { }
};

} // namespace Merix::Core
