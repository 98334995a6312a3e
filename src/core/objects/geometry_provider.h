#pragma once

#include "core/objects/component_owner.h"

namespace Merix::Core {

/// Drawable geometry that objects hand to viewers (triangle meshes, line lists).
class GeometryProvider : public ComponentOwner
{
public:
    ~GeometryProvider() override;

    virtual bool isEmpty() const;
    /// How viewers draw it: 0 a triangle mesh, 1 a line list.
    virtual int getType() const = 0;
};

} // namespace Merix::Core
