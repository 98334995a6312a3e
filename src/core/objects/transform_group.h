#pragma once

#include "core/objects/spatial.h"

namespace Merix::Core {

/// A placed object without data of its own: a position and orientation that other objects can follow.
/// Built by its factory, which also owns the three axis arrows every group shows.
class TransformGroup : public Spatial
{
    Q_OBJECT

public:
    TransformGroup();
    ~TransformGroup() override;

    /// The factory's three axis arrows.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;
};

} // namespace Merix::Core
