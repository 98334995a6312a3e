#pragma once

#include "core/sensors/data_field_wrapper.h"

namespace Merix::Core {

/// Shows the data of a vector field. Its behaviour is not built yet.
class VectorFieldVisualizer : public DataFieldWrapper<float>
{
    Q_OBJECT

public:
    explicit VectorFieldVisualizer(PluginFactory* factory)
        : DataFieldWrapper<float>(factory)
    { }
};

} // namespace Merix::Core
