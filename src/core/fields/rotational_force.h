#pragma once

#include "core/fields/force_field.h"

namespace Merix::Core {

/// A rotational force. Its behaviour is not built yet.
class RotationalForce : public ForceField
{
    Q_OBJECT

public:
    explicit RotationalForce(PluginFactory* factory)
        : ForceField(factory)
    { }
};

} // namespace Merix::Core
