#pragma once

#include "core/objects/units_manager.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"

namespace Merix::Test {

/// A scene whose units manager holds the 28 default units.
struct SceneUnits
{
    SceneUnits()
    {
        Core::MerixCore::registerCustomQVariantTypes();
    }

    Core::Scene scene;
    Core::UnitsManager& manager = *scene.unitsManager();
};

} // namespace Merix::Test
