#pragma once

#include "core/fields/drag_force.h"

namespace Merix::Core {

/// The air flow: a drag force whose wind samples can come from a file. Its behaviour is not built yet.
class AirFlow : public DragForce
{
    Q_OBJECT

public:
    explicit AirFlow(PluginFactory* factory)
        : DragForce(factory)
    { }
};

} // namespace Merix::Core
