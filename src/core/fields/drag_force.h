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

    // Zero until the field's own forces are built.
    Math::vec3d acceleration() const override { return Math::vec3d(0.0, 0.0, 0.0); }
    Math::vec3d acceleration(const Math::vec3d&, const Math::vec3d&) const override
    {
        return Math::vec3d(0.0, 0.0, 0.0);
    }
};

} // namespace Merix::Core
