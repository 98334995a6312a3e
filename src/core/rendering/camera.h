#pragma once

#include "core/objects/spatial.h"

namespace Merix::Core {

/// A viewpoint and projection for rendering; shows its factory's camera mesh.
class Camera : public Spatial
{
    Q_OBJECT

public:
    explicit Camera(PluginFactory* factory);
    ~Camera() override;

    void getDrawables(std::vector<GeometryProvider*>& drawables) override;
};

} // namespace Merix::Core
