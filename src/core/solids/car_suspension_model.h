#pragma once

#include "core/objects/physical.h"

namespace Merix::Core {

/// A car suspension model lifting and turning the sprung mass of a car. Its behaviour is not built yet.
class CarSuspensionModel : public Physical
{
    Q_OBJECT

public:
    explicit CarSuspensionModel(PluginFactory* factory) { setFactory(factory); }
};

} // namespace Merix::Core
