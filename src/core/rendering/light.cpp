#include "core/rendering/light.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/units/unit_types.h"

namespace Merix::Core {

Light::Light(PluginFactory* factory)
{
    setFactory(factory);
    setColor(Color32(255, 255, 255, 255));
    // Lights are never clipped.
    clippingInputSlot().setNumAllowedConnections(0);
}

Light::~Light() = default;

void Light::setCastShadow(bool on)
{
    if (m_castsShadow == on)
        return;
    m_castsShadow = on;
    m_changed = true;
}

void Light::setIntensity(double intensity)
{
    m_intensity = intensity;
    m_changed = true;
}

Constants::ReturnType Light::setBehavior(NodeState state)
{
    const Constants::ReturnType result = Spatial::setBehavior(state);
    if (result == Constants::ReturnType::ReturnSuccess)
        m_changed = true;
    return result;
}

Math::vec3f Light::getOffsetToPoint(const Math::vec3f& point, const Math::vec2f&) const
{
    const Math::vec3d& position = storedGlobalPosition();
    return Math::vec3f(position[0], position[1], position[2]) - point;
}

void Light::getPhotonRays(std::vector<Photon>*, float) { }

float Light::computePhotonArea(float, const std::vector<const ParticleTree*>&, const AABB&, const AABB&)
{
    return 0.0f;
}

void Light::addPropertyGroups()
{
    Spatial::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Light Settings"), true);
}

void Light::addProperties()
{
    using Properties::FloatingPointRange;
    using Properties::RangeType;
    const QString group = QStringLiteral("Light Settings");
    const Properties::QuantityInfo metres(
        Units::Unit(units::length::meters {}), FloatingPointRange<double>::fromType(RangeType::Positive));
    addProperty(QStringLiteral("castsShadow"), QStringLiteral("casts shadow"), group,
        QStringLiteral("Turns shadows on or off for this light. Currently shadows are only supported for a single "
                       "directional light "),
        false);
    addProperty(QStringLiteral("shadowAABBMin"), QStringLiteral("shadow AABB min"), group,
        QStringLiteral("Sets the minimum of the AABB covered by the shadow map."), false)
        ->m_QuantityInfo
        = metres;
    addProperty(QStringLiteral("shadowAABBMax"), QStringLiteral("shadow AABB max"), group,
        QStringLiteral("Sets the maximum of the AABB covered by the shadow map."), false)
        ->m_QuantityInfo
        = metres;
    addProperty(QStringLiteral("intensity"), QStringLiteral("intensity"), group,
        QStringLiteral("Sets the intensity of the emitted light."), true);
    Spatial::addProperties();
}

} // namespace Merix::Core
