#include "core/sources/solid_volume_source.h"

#include "core/objects/property_meta_info.h"
#include "core/solids/sph_rigid.h"
#include "core/utility/math/matrix.h"
#include "core/utility/obb.h"

#include <QtCore/QMetaProperty>

#include <algorithm>
#include <cmath>

namespace Merix::Core {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

void markSolidSourceAdvanced(PropertyMetaInfo* info)
{
    if (info)
        info->m_Visibility = Visibility::Advanced;
}

} // namespace

SolidVolumeSource::SolidVolumeSource(PluginFactory* factory)
    : VolumeSource(factory)
{
    setApplyInitialVelocities(false);
    setRenderMode(RenderMode::invisible);
}

SolidVolumeSource::~SolidVolumeSource() = default;

void SolidVolumeSource::addProperties()
{
    VolumeSource::addProperties();
    addProperty(QStringLiteral("automaticResize"), QStringLiteral("automatic resize"), QStringLiteral("General"),
        QStringLiteral("If enabled, the bounding box of the volume source is automatically fitted to the connected "
                       "geometry such that its closed volume is completely filled with particles."),
        false);
    for (const char* name : { "spacing", "emitFrame", "velocity", "fillMethod", "useMaxVolume" })
        forPropertyIfExisting(name, markSolidSourceAdvanced);
    for (const char* group : { "Statistics", "Transform connections", "Volume settings" })
        forAllPropertiesInGroup(
            group, [this](const QMetaProperty& property) { markSolidSourceAdvanced(propertyMetaInfo(property)); },
            true);
    enableDisableProperties();
}

void SolidVolumeSource::addPropertyGroups()
{
    VolumeSource::addPropertyGroups();
    setPropertyGroupEnabled(QStringLiteral("Transformation"), !m_automaticResize);
}

void SolidVolumeSource::enableDisableProperties()
{
    VolumeSource::enableDisableProperties();
    setShowInPropertyAndKeyframeEditor("positionControlMode", false);
    setShowInPropertyAndKeyframeEditor("orientationControlMode", false);
}

void SolidVolumeSource::setAutomaticResize(bool on)
{
    const bool changed = on != m_automaticResize;
    m_automaticResize = on;
    setPropertyGroupEnabled(QStringLiteral("Transformation"), !on);
    // A change by the user shows the box it frees or hides the one it fits; a scene file's value (read after or
    // before the saved "render mode") keeps the render mode as it was saved.
    if (changed && hasInitializedScene())
        setRenderMode(on ? RenderMode::invisible : RenderMode::smoothShaded);
}

void SolidVolumeSource::generateParticles()
{
    updateBoundingBox();
    VolumeSource::generateParticles();
}

Math::eulerd SolidVolumeSource::eulerAnglesOfAxes(const Math::vec3f& u, const Math::vec3f& v, const Math::vec3f& w)
{
    // Rounding can carry |u.z| just past 1, where asin is not defined.
    const double sinTheta = std::clamp(-static_cast<double>(u[2]), -1.0, 1.0);
    const double theta = std::asin(sinTheta);
    const double cosTheta = std::hypot(static_cast<double>(v[2]), static_cast<double>(w[2]));
    double phi = 0.0;
    double psi = 0.0;
    if (cosTheta > 1e-6) {
        phi = std::atan2(static_cast<double>(v[2]), static_cast<double>(w[2]));
        psi = std::atan2(static_cast<double>(u[1]), static_cast<double>(u[0]));
    } else {
        // Gimbal lock: both atan2 arguments are rounding noise. With no yaw the second axis is
        // (sinTheta · sin phi, cos phi, 0), which fixes the roll.
        phi = std::atan2(sinTheta * static_cast<double>(v[0]), static_cast<double>(v[1]));
    }
    return Math::eulerd(phi * kDegreesPerRadian, theta * kDegreesPerRadian, psi * kDegreesPerRadian);
}

void SolidVolumeSource::updateBoundingBox()
{
    if (!m_automaticResize)
        return;
    const OBB box = SphRigid::computeOBB(volumeComponent().triangleMeshInputSlot(), Math::matrix44d());
    const Math::vec3f& half = box.halfExtents();
    // No vertices give negative extents: the box stays where it is.
    if (half[0] < 0.0f || half[1] < 0.0f || half[2] < 0.0f)
        return;
    const Math::vec3f& centre = box.center();
    setPosition(Math::vec3d(centre[0], centre[1], centre[2]));
    setOrientation(eulerAnglesOfAxes(box.axis(0), box.axis(1), box.axis(2)));
    setScale(Math::vec3d(2.0 * half[0], 2.0 * half[1], 2.0 * half[2]));
}

} // namespace Merix::Core
