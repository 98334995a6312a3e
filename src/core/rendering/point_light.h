#pragma once

#include "core/rendering/light.h"

namespace Merix::Core {

/// A light from its position in all directions; shows its factory's light mesh.
class PointLight : public Light
{
    Q_OBJECT

public:
    explicit PointLight(PluginFactory* factory);
    ~PointLight() override;

    void getDrawables(std::vector<GeometryProvider*>& drawables) override;
};

} // namespace Merix::Core
