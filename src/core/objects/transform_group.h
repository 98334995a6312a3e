#pragma once

#include "core/objects/spatial.h"

namespace Merix::Core {

/// A placed object without data of its own: a position and orientation that other objects can follow as
/// transform children. Always active and never scaled. Built by its factory, which also owns the three axis
/// arrows every group shows.
class TransformGroup : public Spatial
{
    Q_OBJECT

public:
    TransformGroup();
    ~TransformGroup() override;

    /// Spatial's properties without "scale" and "behavior".
    void addProperties() override;
    /// ReturnSuccess; a transform group stays active.
    Constants::ReturnType setBehavior(NodeState state) override;
    /// The factory's three axis arrows.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;
};

} // namespace Merix::Core
