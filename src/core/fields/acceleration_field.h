#pragma once

#include "core/fields/force_field.h"

namespace Merix::Core {

/// An external acceleration field. Its behaviour is not built yet.
class AccelerationField : public ForceField
{
    Q_OBJECT

public:
    explicit AccelerationField(PluginFactory* factory)
        : ForceField(factory)
    { }
};

} // namespace Merix::Core
