#pragma once

#include "core/rendering/light.h"

namespace Merix::Core {

/// A light from one direction over the whole scene; shows its factory's light mesh.
class DirectionalLight : public Light
{
    Q_OBJECT

public:
    explicit DirectionalLight(PluginFactory* factory);
    ~DirectionalLight() override;

    void getDrawables(std::vector<GeometryProvider*>& drawables) override;
};

} // namespace Merix::Core
