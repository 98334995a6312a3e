#pragma once

#include "core/rendering/light.h"

namespace Merix::Core {

/// A light from its position in all directions; emits no photons. Shows its factory's light mesh.
class PointLight : public Light
{
    Q_OBJECT

public:
    /// Scale 0.8, at (−5, 5, −5).
    explicit PointLight(PluginFactory* factory);
    ~PointLight() override;

    /// No axis scales on its own.
    int asymmetricScaleDimensionsBitmask() override { return 0; }
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;

protected:
    /// The light's properties; scale and orientation are hidden.
    void addProperties() override;
    void addPropertyGroups() override;
    using Light::addPropertyGroups;
};

} // namespace Merix::Core
