#include "core/rendering/camera.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/rendering/render_manager.h"
#include "core/scene/shared_mesh_factories.h"
#include "core/storage/storage_item.h"
#include "core/units/unit_types.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/rotation_utils.h"
#include "core/utility/math/tolerances.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Merix::Core {

namespace {

constexpr double kLengthTolerance = 2.220446049250313e-15;
constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kRadiansPerDegree = 0.017453292519943295;
// Viewing directions closer to the up axis than this keep their roll.
constexpr double kUpAxisAlignment = 0.9999999999999978;

Math::vec3d homogeneousPoint(const Math::matrix44d& m, const Math::vec4d& p)
{
    const Math::vec4d q = m * p;
    return Math::vec3d(q[0] / q[3], q[1] / q[3], q[2] / q[3]);
}

} // namespace

Camera::Camera(PluginFactory* factory)
    : m_cameraOutput(this, this)
    , m_lookAtInput(this, this)
{
    setFactory(factory);
    setScale(Math::vec3d(1.5, 1.5, 1.5));
    setCameraDefaultValues();
    addBuiltInSlot(&m_cameraOutput);
    m_lookAtInput.setId(QStringLiteral("Lookat"));
    m_lookAtInput.setLabel(QStringLiteral("Lookat"));
    addBuiltInSlot(&m_lookAtInput);
    // Viewport snapshots of the host's viewer, in the render manager's folder.
    m_snapshotItem = registerStorage(Storage::viewFrameBased(this, Storage::Category::Results)
                                         .managerDir()
                                         .dir(QStringLiteral("OpenGL"))
                                         .objectNameDir()
                                         .frameFile(QStringLiteral("png")));
    m_stepSnapshotItem = registerStorage(Storage::viewFrameBased(this, Storage::Category::Results)
                                             .managerDir()
                                             .dir(QStringLiteral("OpenGL"))
                                             .objectNameDir()
                                             .frameFile(QStringLiteral("png"), QStringLiteral("step_")));
}

Camera::~Camera()
{
    m_lookAtInput.deleteAllConnections(true);
    m_cameraOutput.deleteAllConnections(true);
}

void Camera::setCameraDefaultValues()
{
    m_orthoWidth = 5.0;
    m_inverseDirection = false;
    m_fixedUpAxis = true;
    m_fov = 45.0;
    m_farClip = 1000.0;
    m_nearClip = 0.01;
}

void Camera::setFov(double degrees)
{
    // The projection takes tan(fov / 2): at 180 degrees and beyond it is infinite or turns the image over.
    if (!(degrees > 0.0 && degrees < 180.0)) {
        qWarning().noquote() << QStringLiteral("The field of view of \"%1\" must lie between 0 and 180 degrees (both "
                                               "excluded); %2 is refused and it keeps %3.")
                                    .arg(objectName())
                                    .arg(degrees)
                                    .arg(m_fov);
        return;
    }
    m_fov = degrees;
}

void Camera::addProperties()
{
    using Properties::FloatingPointRange;
    using Properties::RangeType;
    const Properties::QuantityInfo degrees(
        Units::Unit(units::angle::degrees {}), FloatingPointRange<double>::fromType(RangeType::Positive));
    const Properties::QuantityInfo metres(
        Units::Unit(units::length::meters {}), FloatingPointRange<double>::fromType(RangeType::Positive));
    const QString settings = QStringLiteral("Camera Settings");
    const QString orthographicGroup = QStringLiteral("Orthographic Projection");
    const QString perspectiveGroup = QStringLiteral("Perspective Projection");
    const auto add = [this](const char* name, const char* displayName, const QString& group, const char* help,
                         bool keyable, const Properties::QuantityInfo* quantity) {
        PropertyMetaInfo* info = addProperty(
            QString::fromLatin1(name), QString::fromLatin1(displayName), group, QString::fromLatin1(help), keyable);
        if (quantity)
            info->m_QuantityInfo = *quantity;
    };
    add("fov", "field of view", perspectiveGroup, "The field of view of the camera.", true, &degrees);
    add("nearClip", "near clip", settings, "The distance to the camera of the near clipping plane.", true, &metres);
    add("farClip", "far clip", settings, "The distance to the camera of the far clipping plane.", true, &metres);
    add("focusDistance", "focus distance", settings, "The distance from the camera to its focus point.", true, &metres);
    add("orthographic", "orthographic", settings, "Switches between perspective and orthographic projection.", false,
        nullptr);
    add("backgroundGrid", "fixed grid", orthographicGroup, "If set to true, the grid will be rotated with the camera.",
        false, nullptr);
    add("inverseDirection", "inverse direction", orthographicGroup,
        "Inverts the viewing direction of the camera. Changes also the position by mirroring it on projection plane.",
        false, nullptr);
    add("orthoWidth", "viewport width", orthographicGroup,
        "Sets the (half) width of the cubic volume viewed by the orthographic camera.", true, &metres);
    add("fixedUpAxis", "fixed up axis", settings, "Defines the whether the up axis of the camera is fixed.", false,
        nullptr);
    add("locked", "locked", settings, "If set to true, the camera can not be controlled anymore using mouse.", false,
        nullptr);
    Spatial::addProperties();
    // The camera's scale only sizes its icon; it is not a setting.
    removeProperty(QStringLiteral("scale"));
}

void Camera::addPropertyGroups()
{
    Spatial::addPropertyGroups();
    const QString settings = QStringLiteral("Camera Settings");
    addTopLevelGroup(settings, true);
    addChildGroup(QStringLiteral("Orthographic Projection"), settings, false);
    addChildGroup(QStringLiteral("Perspective Projection"), settings, false);
    updatePropertyGroupVisibility();
}

void Camera::updatePropertyGroupVisibility()
{
    setPropertyGroupEnabled(QStringLiteral("Orthographic Projection"), m_orthographic);
    setPropertyGroupEnabled(QStringLiteral("Perspective Projection"), !m_orthographic);
}

void Camera::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    if (auto* meshFactory = dynamic_cast<CameraFactory*>(factory()))
        drawables.push_back(meshFactory->mesh());
}

// Flags that move the camera.

void Camera::setOrthographic(bool on)
{
    if (on == m_orthographic)
        return;
    m_orthographic = on;
    updatePropertyGroupVisibility();
    if (!keepsViewOnSwitch())
        return;
    if (on) {
        // The orthographic view shows at the focus distance what the perspective view showed there.
        const Math::vec3d focus = homogeneousPoint(m_projection, Math::vec4d(0.0, 0.0, -m_focusDistance, 1.0));
        const Math::vec3d edge = homogeneousPoint(m_projection.inverted(), Math::vec4d(1.0, focus[1], focus[2], 1.0));
        m_orthoWidth = edge[0];
    } else {
        // The perspective camera steps back until its view at the focus point is as high as the orthographic one.
        const double distance = 1.0 / (m_projection(1, 1) * std::tan(m_fov * kRadiansPerDegree * 0.5));
        const Math::vec3d focus = getGlobalLookAt();
        const Math::vec3d forward = globalOrientation().rotatedVector(Math::vec3d(0.0, 0.0, -1.0));
        setGlobalPosition(focus - distance * forward);
        m_focusDistance = distance;
    }
}

void Camera::setInverseDirection(bool on)
{
    if (on == m_inverseDirection)
        return;
    m_inverseDirection = on;
    if (!keepsViewOnSwitch())
        return;
    const Math::vec3d focus = getGlobalLookAt();
    const Math::vec3d position = globalPosition();
    const Math::quatd orientation = globalOrientation();
    // Half a turn about the camera's own up axis, so that it looks back at the focus point from the other side.
    Math::quatd turn(std::cos(90.0 * kRadiansPerDegree), orientation.rotatedVector(Math::vec3d(0.0, 1.0, 0.0)));
    turn.normalize();
    setGlobalPosition(2.0 * focus - position);
    setGlobalOrientation(turn * orientation);
    setWorldTransformDirty(true);
}

void Camera::setFixedUpAxis(bool on)
{
    if (on == m_fixedUpAxis)
        return;
    m_fixedUpAxis = on;
    setWorldTransformDirty(true);
}

void Camera::setLocked(bool on)
{
    if (on == m_locked)
        return;
    m_locked = on;
    m_changeFlag.setDirty();
    Q_EMIT lockingStateChangedSignal();
}

// Matrices.

bool Camera::transformUpdateBlocked() const
{
    auto* renderManager = dynamic_cast<const RenderManager*>(manager());
    return renderManager && renderManager->checkAndWarnIfTransformUpdateIsBlocked(objectName());
}

bool Camera::keepsViewOnSwitch() const
{
    // A file stores the pose that goes with its flags; applying a switch again would move the camera on every load.
    return isInitialized() && (!scene() || hasInitializedScene());
}

Math::vec3d Camera::sceneUpAxis() const
{
    const bool zUp = !scene() || sceneContext()->cameraUpAxis() == Constants::CameraUpAxis::AXIS_Z;
    return zUp ? Math::vec3d(0.0, 0.0, 1.0) : Math::vec3d(0.0, 1.0, 0.0);
}

void Camera::computeProjection(int width, int height)
{
    if (transformUpdateBlocked())
        return;
    const double aspect = width != 0 && height != 0 ? static_cast<double>(width) / static_cast<double>(height) : 1.0;
    // Rays start on the near plane; their far plane only has to differ from it.
    const double rayFar = std::max(std::nextafter(m_nearClip, std::numeric_limits<double>::max()), m_nearClip + 1.0);
    if (m_orthographic) {
        const double w = m_orthoWidth;
        const double left = m_inverseDirection ? w : -w;
        const double right = -left;
        const double top = w / aspect;
        m_projection = Math::MatrixUtils::makeOrtho(left, right, -top, top, m_nearClip, m_farClip);
        m_rayProjection = Math::MatrixUtils::makeOrtho(left, right, -top, top, m_nearClip, rayFar);
    } else {
        const double top = m_nearClip * std::tan(m_fov * kRadiansPerDegree * 0.5);
        const double right = aspect * top;
        m_projection = Math::MatrixUtils::makeFrustum(-right, right, -top, top, m_nearClip, m_farClip);
        m_rayProjection = Math::MatrixUtils::makeFrustum(-right, right, -top, top, m_nearClip, rayFar);
    }
    m_inverseViewProjection = (m_rayProjection * m_viewMatrix).inverted();
}

void Camera::computeViewer()
{
    if (transformUpdateBlocked())
        return;
    Spatial* target = nullptr;
    if (scene())
        m_lookAtInput.forEachConnectedObject([&](Spatial* peer) { target = target ? target : peer; });
    if (target) {
        // The target's own update cannot come back here for good: every world update runs once at a time.
        target->updateWorldTransform();
        setGlobalLookAt(target->globalPosition(), sceneUpAxis());
        // Aiming may happen inside this camera's own world update, which would otherwise keep the old orientation.
        refreshWorldOrientationNow();
    }
    updateWorldTransform();
    m_viewOrientation = globalOrientation();
    if (scene() && !target && m_fixedUpAxis) {
        const Math::vec3d up = sceneUpAxis();
        const Math::vec3d backward = m_viewOrientation.rotatedVector(Math::vec3d(0.0, 0.0, 1.0));
        // Looking along the up axis there is no roll to remove.
        if (std::abs(backward.dot(up)) < kUpAxisAlignment)
            m_viewOrientation = orientationOfLookAt(computeLookAtMatrix(backward, up));
    }
    Math::matrix44d pose;
    Math::MatrixUtils::translate(&pose, globalPosition());
    Math::MatrixUtils::rotate(&pose, m_viewOrientation);
    m_viewMatrix = pose.inverted();
    m_inverseViewProjection = (m_rayProjection * m_viewMatrix).inverted();
}

void Camera::syncWithWorldTransform()
{
    computeViewer();
}

Ray Camera::computeRay(const Math::matrix44d& inverseViewProjection, double x, double y)
{
    const Math::vec3d nearPoint = homogeneousPoint(inverseViewProjection, Math::vec4d(x, y, -1.0, 1.0));
    const Math::vec3d farPoint = homogeneousPoint(inverseViewProjection, Math::vec4d(x, y, 1.0, 1.0));
    Math::vec3d direction = farPoint - nearPoint;
    direction.normalize();
    return Ray(Math::vec3f(static_cast<float>(nearPoint[0]), static_cast<float>(nearPoint[1]),
                   static_cast<float>(nearPoint[2])),
        Math::vec3f(
            static_cast<float>(direction[0]), static_cast<float>(direction[1]), static_cast<float>(direction[2])));
}

// Aiming.

Math::matrix33d Camera::computeLookAtMatrix(const Math::vec3d& backward, const Math::vec3d& up)
{
    Math::vec3d right = Math::vec3d::crossProduct(up, backward);
    if (right.squaredLength() < kLengthTolerance) {
        // Looking along the up direction: any axis away from it gives a right vector.
        const double x = std::abs(up[0]);
        const double y = std::abs(up[1]);
        const double z = std::abs(up[2]);
        Math::vec3d auxiliary(0.0, 1.0, 0.0);
        if (z > x && z > y)
            auxiliary = Math::vec3d(1.0, 0.0, 0.0);
        else if (y > x)
            auxiliary = Math::vec3d(0.0, 0.0, 1.0);
        right = Math::vec3d::crossProduct(up, auxiliary);
    }
    right.normalize();
    Math::vec3d trueUp = Math::vec3d::crossProduct(backward, right);
    trueUp.normalize();
    Math::matrix33d rotation;
    for (int row = 0; row < 3; ++row) {
        rotation(row, 0) = right[row];
        rotation(row, 1) = trueUp[row];
        rotation(row, 2) = backward[row];
    }
    return rotation;
}

Math::quatd Camera::orientationOfLookAt(const Math::matrix33d& r)
{
    const Math::eulerd angles(std::atan2(r(2, 1), r(2, 2)) * kDegreesPerRadian, std::asin(-r(2, 0)) * kDegreesPerRadian,
        std::atan2(r(1, 0), r(0, 0)) * kDegreesPerRadian);
    return Math::RotationUtils::quaternionsFromEulerAngles(angles);
}

void Camera::setGlobalLookAt(const Math::vec3d& target, const Math::vec3d& up)
{
    updateWorldTransform();
    const Math::vec3d offset = globalPosition() - target;
    const double distance = offset.length();
    if (distance < kLengthTolerance)
        return;
    m_focusDistance = distance;
    setGlobalOrientation(orientationOfLookAt(computeLookAtMatrix(offset / distance, up)));
}

Math::vec3d Camera::getGlobalLookAt()
{
    const Math::vec3d position = globalPosition();
    return position + globalOrientation().rotatedVector(Math::vec3d(0.0, 0.0, -m_focusDistance));
}

} // namespace Merix::Core
