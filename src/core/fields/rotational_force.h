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

    // Zero until the field's own forces are built.
    Math::vec3d acceleration() const override { return Math::vec3d(0.0, 0.0, 0.0); }
    Math::vec3d acceleration(const Math::vec3d&, const Math::vec3d&) const override
    {
        return Math::vec3d(0.0, 0.0, 0.0);
    }
    /// A vortex is placed by hand, never connected by default.
    bool makeForceFieldDefaultConnection() const override { return false; }
};

} // namespace Merix::Core
