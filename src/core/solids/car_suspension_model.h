#pragma once

#include "core/objects/physical.h"

namespace Merix::Core {

/// A car suspension model lifting and turning the sprung mass of a car. Its behaviour is not built yet.
class CarSuspensionModel : public Physical
{
    Q_OBJECT

public:
    explicit CarSuspensionModel(PluginFactory* factory) { setFactory(factory); }

    /// Advances the suspension by `timestep` seconds; called once per step after the solids have moved.
    /// Nothing moves until the suspension is built.
    virtual void update(double timestep) { static_cast<void>(timestep); }
};

} // namespace Merix::Core
