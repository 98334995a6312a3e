#pragma once

#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/units/units_manager.h"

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
