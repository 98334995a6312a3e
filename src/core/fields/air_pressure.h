#pragma once

#include "core/fields/force_field.h"

namespace Merix::Core {

/// The ambient air pressure acting on fluid. Its behaviour is not built yet.
class AirPressure : public ForceField
{
    Q_OBJECT

public:
    explicit AirPressure(PluginFactory* factory)
        : ForceField(factory)
    { }
};

} // namespace Merix::Core
