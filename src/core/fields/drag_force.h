#pragma once

#include "core/fields/force_field.h"

namespace Merix::Core {

/// The drag force: wind acting on fluid surfaces. Its behaviour is not built yet.
class DragForce : public ForceField
{
    Q_OBJECT

public:
    explicit DragForce(PluginFactory* factory)
        : ForceField(factory)
    { }
};

} // namespace Merix::Core
