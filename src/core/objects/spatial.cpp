#include "core/objects/spatial.h"

#include "core/objects/chain_walk.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/quantity_info.h"
#include "core/storage/delete_request.h"
#include "core/timing/frame_mapper.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/rotation_utils.h"
#include "core/utility/math/tolerances.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaProperty>
#include <QtCore/QSignalBlocker>

#include <algorithm>
#include <cmath>
#include <exception>
#include <initializer_list>
#include <numbers>

namespace Merix::Core {

using Math::eulerd;
using Math::matrix44d;
using Math::quatd;
using Math::vec3d;
using ReturnType = Constants::ReturnType;

namespace {

constexpr double kEpsilon = Math::zeroTolerance<double>();
constexpr double kTwoPi = 2.0 * std::numbers::pi;

/// The conjugate divided by the length: the exact inverse of the unit quaternions objects keep.
quatd inverseOf(const quatd& q)
{
    const double length = q.length();
    const quatd c = q.conjugated();
    return quatd(c.w() / length, c.x() / length, c.y() / length, c.z() / length);
}

/// q·(0, v)·q⁻¹.
vec3d rotated(const quatd& q, const vec3d& v)
{
    return (q * quatd(0.0, v) * inverseOf(q)).vectorPart();
}

bool hasBit(Spatial::TransformInheritanceMode mode, Spatial::TransformInheritanceMode bit)
{
    return (static_cast<std::int32_t>(mode) & static_cast<std::int32_t>(bit)) != 0;
}

/// The spatial owning the first peer of a transform slot, or null.
template <class Slot>
Spatial* firstPeerObject(const Slot& slot)
{
    if (slot.size() == 0)
        return nullptr;
    return static_cast<TypedConnectionSlot<Spatial, Spatial>*>(slot.getConnection(0))->getSlotObject();
}

Properties::QuantityInfo quantity(const Units::Unit& unit, Properties::RangeType range)
{
    return Properties::QuantityInfo(unit, Properties::FloatingPointRange<double>::fromType(range));
}

} // namespace

// Rotation.

quatd Spatial::Rotation::axisAngleQuaternion(const vec3d& normalizedAxis, double turns)
{
    vec3d n = normalizedAxis;
    const double length = n.length();
    if (length > 0.0)
        n = n * (1.0 / length);
    const double a = turns * kTwoPi;
    quatd q(std::cos(a / 2.0), n * std::sin(a / 2.0));
    q.normalize();
    return q;
}

quatd Spatial::Rotation::getQuaternion() const
{
    if (m_useEulerAngles)
        return Math::RotationUtils::quaternionsFromEulerAngles(m_eulerAngles);
    return axisAngleQuaternion(m_normalizedAxis, m_turns);
}

void Spatial::Rotation::setAxisAndAngleFromQuaternion(quatd q)
{
    q.normalize();
    const double w = std::clamp(q.w(), -1.0, 1.0);
    const double angle = 2.0 * std::acos(w);
    vec3d axis = q.vectorPart();
    const double sinSquared = 1.0 - w * w;
    if (sinSquared > 0.0) {
        const double sinHalf = std::sqrt(sinSquared);
        if (!(sinHalf < kEpsilon))
            axis = axis * (1.0 / sinHalf);
    }
    if (axis.squaredLength() < kEpsilon)
        axis = vec3d(1.0, 0.0, 0.0);
    m_axis = axis;
    updateNormalizedAxis();
    m_turns = angle / kTwoPi;
}

void Spatial::Rotation::setEulerAngles(const eulerd& angles, bool updateAxisAndAngle)
{
    m_eulerAngles = angles;
    if (updateAxisAndAngle)
        setAxisAndAngleFromQuaternion(Math::RotationUtils::quaternionsFromEulerAngles(angles));
}

void Spatial::Rotation::setAxisAndRotation(const vec3d& axis, double turns, bool updateEulerAngles)
{
    m_axis = axis;
    updateNormalizedAxis();
    m_turns = turns;
    if (updateEulerAngles)
        m_eulerAngles = Math::RotationUtils::eulerAnglesFromQuaternion(axisAngleQuaternion(m_normalizedAxis, turns));
}

void Spatial::Rotation::setQuaternion(const quatd& q)
{
    m_eulerAngles = Math::RotationUtils::eulerAnglesFromQuaternion(q);
    setAxisAndAngleFromQuaternion(q);
}

void Spatial::Rotation::updateNormalizedAxis()
{
    vec3d n = m_axis;
    const double length = n.length();
    if (length > 0.0)
        n = n * (1.0 / length);
    if (n.squaredLength() < kEpsilon)
        n = vec3d(1.0, 0.0, 0.0);
    m_normalizedAxis = n;
}

// Construction and destruction.

Spatial::Spatial()
    : m_transformInput(this, this)
    , m_transformOutput(this, this)
    , m_clippingInput(this, this)
    , m_distanceOutput(this, this)
    , m_positionIntegrationObserver(std::make_shared<DirtyFlag::Observer>())
    , m_velocityIntegrationObserver(std::make_shared<DirtyFlag::Observer>())
    , m_rotationIntegrationObserver(std::make_shared<DirtyFlag::Observer>())
{
    setCacheInformation(-1, 0, false);
    addBuiltInSlot(&m_transformInput);
    addBuiltInSlot(&m_transformOutput);
    addBuiltInSlot(&m_distanceOutput);
    m_transformInput.registerAddCallback([this](Spatial* parent) { onTransformParentAttached(parent); });
    m_transformInput.registerRemoveCallback([this](Spatial* parent) { onTransformParentDetached(parent); });
    addBuiltInSlot(&m_clippingInput);
}

Spatial::~Spatial()
{
    m_rotationIntegrationObserver.reset();
    m_velocityIntegrationObserver.reset();
    m_positionIntegrationObserver.reset();
    // Emptied here rather than by the members' destructors: the children's detaching callbacks read this
    // object's pose, which must still be whole then. Nothing may leave a destructor; a slot that failed keeps
    // its remaining peers, which its own destructor then unlinks.
    // Reading the pose can work it out anew, and that announces it; the handlers of the derived parts, which
    // are gone by now, must not hear it, nor anyone who would call back into this half-destroyed object.
    const QSignalBlocker quiet(this);
    for (ConnectionSlotInterface* slot : std::initializer_list<ConnectionSlotInterface*> {
             &m_distanceOutput, &m_clippingInput, &m_transformOutput, &m_transformInput }) {
        try {
            slot->deleteAllConnections(true);
        } catch (const std::exception& error) {
            logCritical(
                "Failed to remove all connections of slot " + slot->getLabel().toStdString() + ": " + error.what());
        } catch (...) {
            logCritical(
                "Failed to remove all connections of slot " + slot->getLabel().toStdString() + ": unknown exception");
        }
    }
}

// World transform.

Spatial* Spatial::transformParent() const
{
    return firstPeerObject(m_transformInput);
}

const matrix44d& Spatial::transform()
{
    updateWorldTransform();
    return m_worldMatrix;
}

const quatd& Spatial::globalOrientation()
{
    updateWorldTransform();
    return m_globalOrientation;
}

vec3d Spatial::globalPosition()
{
    updateWorldTransform();
    return m_globalPosition;
}

void Spatial::updateWorldTransform()
{
    if (!m_worldDirty || m_updateInProgress)
        return;
    m_updateInProgress = true;
    // A failing rotation must not leave the object locked against every later update.
    struct InProgressReset
    {
        bool& flag;
        ~InProgressReset() { flag = false; }
    } inProgressReset { m_updateInProgress };

    const vec3d oldPosition = m_globalPosition;
    const quatd oldOrientation = m_globalOrientation;
    const matrix44d oldMatrix = m_worldMatrix;

    quatd orientation = fullLocalOrientationQuat();
    vec3d position = m_position;
    if (Spatial* parent = transformParent()) {
        parent->updateWorldTransform();
        if (hasBit(m_transformInheritanceMode, TransformInheritanceMode::Orientation))
            orientation = parent->m_globalOrientation * orientation;
        if (hasBit(m_transformInheritanceMode, TransformInheritanceMode::Position))
            position = rotated(parent->m_globalOrientation, position) + parent->m_globalPosition;
    }
    m_globalOrientation = orientation;
    m_globalPosition = position;
    m_worldMatrix = Math::MatrixUtils::worldTransform(position, orientation, m_scale, m_pivot, m_applyScaleOnPivot);

    syncWithWorldTransform();

    if (!(m_globalPosition == oldPosition))
        Q_EMIT globalPositionChanged(m_globalPosition, oldPosition);
    if (!(m_globalOrientation == oldOrientation))
        Q_EMIT globalOrientationChanged(m_globalOrientation, oldOrientation);
    if (!(m_worldMatrix == oldMatrix))
        Q_EMIT globalTransformChanged(oldMatrix);

    m_transformOutput.forEachConnectedObject([](Spatial* child) {
        child->setWorldTransformDirty(true);
        child->updateWorldTransform();
    });

    setWorldTransformDirty(false);
}

void Spatial::setWorldTransformDirty(bool dirty)
{
    m_worldDirty = dirty;
    if (!dirty || m_transformOutput.size() == 0)
        return;
    // Walked with a visited list: a transform chain closed into a loop would otherwise never end.
    std::vector<Spatial*> visited { this };
    std::vector<Spatial*> pending { this };
    while (!pending.empty()) {
        Spatial* current = pending.back();
        pending.pop_back();
        current->m_worldDirty = true;
        current->m_transformOutput.forEachConnectedObject([&](Spatial* child) {
            if (std::find(visited.begin(), visited.end(), child) != visited.end()) {
                reportCyclicChain("transform", this, current);
                return;
            }
            visited.push_back(child);
            pending.push_back(child);
        });
    }
}

void Spatial::syncWithWorldTransform() { }

void Spatial::refreshWorldOrientationNow()
{
    quatd orientation = fullLocalOrientationQuat();
    if (Spatial* parent = transformParent()) {
        parent->updateWorldTransform();
        if (hasBit(m_transformInheritanceMode, TransformInheritanceMode::Orientation))
            orientation = parent->m_globalOrientation * orientation;
    }
    m_globalOrientation = orientation;
    m_worldMatrix
        = Math::MatrixUtils::worldTransform(m_globalPosition, orientation, m_scale, m_pivot, m_applyScaleOnPivot);
}

// Orientation.

quatd Spatial::fullLocalOrientationQuat() const
{
    return m_pivotOrientation * localOrientationQuat() * inverseOf(m_pivotOrientation);
}

void Spatial::setFullLocalOrientationQuat(const quatd& f)
{
    m_rotation.setQuaternion(inverseOf(m_pivotOrientation) * f * m_pivotOrientation);
    setWorldTransformDirty(true);
}

quatd Spatial::fullLocalFromGlobalOrientation(const quatd& g)
{
    Spatial* parent = transformParent();
    if (!parent)
        return g;
    parent->updateWorldTransform();
    return inverseOf(parent->m_globalOrientation) * g;
}

void Spatial::setGlobalOrientation(const quatd& g)
{
    setFullLocalOrientationQuat(fullLocalFromGlobalOrientation(g));
}

// Position.

vec3d Spatial::localFromGlobalPosition(const quatd& q, const vec3d& origin, const vec3d& p)
{
    return rotated(q, p - origin);
}

vec3d Spatial::localFromGlobalPosition(Spatial* parent, const vec3d& p)
{
    parent->updateWorldTransform();
    return localFromGlobalPosition(inverseOf(parent->m_globalOrientation), parent->m_globalPosition, p);
}

vec3d Spatial::localFromGlobalPosition(const vec3d& p)
{
    Spatial* parent = transformParent();
    return parent ? localFromGlobalPosition(parent, p) : p;
}

ReturnType Spatial::setGlobalPosition(const vec3d& p)
{
    return setPosition(localFromGlobalPosition(p));
}

// Pivot.

ReturnType Spatial::setPivot(const vec3d& pivot)
{
    if (pivot == m_pivot)
        return ReturnType::ReturnNotChanged;
    m_pivot = pivot;
    Q_EMIT pivotChanged(m_pivot);
    setWorldTransformDirty(true);
    return ReturnType::ReturnSuccess;
}

ReturnType Spatial::setPivotX(double x)
{
    return setPivot(vec3d(x, m_pivot[1], m_pivot[2]));
}

ReturnType Spatial::setPivotY(double y)
{
    return setPivot(vec3d(m_pivot[0], y, m_pivot[2]));
}

ReturnType Spatial::setPivotZ(double z)
{
    return setPivot(vec3d(m_pivot[0], m_pivot[1], z));
}

ReturnType Spatial::setPivotOrientationQuat(const quatd& pivotOrientation)
{
    if (pivotOrientation == m_pivotOrientation)
        return ReturnType::ReturnNotChanged;
    m_pivotOrientation = pivotOrientation;
    setWorldTransformDirty(true);
    Q_EMIT pivotOrientationQuatChanged(m_pivotOrientation);
    return ReturnType::ReturnSuccess;
}

void Spatial::setApplyScaleOnPivot(bool apply)
{
    if (apply == m_applyScaleOnPivot)
        return;
    m_applyScaleOnPivot = apply;
    setWorldTransformDirty(true);
}

ReturnType Spatial::setPivot_FixPosition(const vec3d& pivot)
{
    const quatd full = fullLocalOrientationQuat();
    setPosition(m_position + rotated(full, m_pivot - pivot));
    return setPivot(pivot);
}

void Spatial::setPivotOrientation_FixOrientation(const quatd& pivotOrientation)
{
    const quatd full = fullLocalOrientationQuat();
    setPivotOrientationQuat(pivotOrientation);
    setFullLocalOrientationQuat(full);
}

quatd Spatial::globalPivotOrientationQuat()
{
    Spatial* parent = transformParent();
    if (!parent)
        return m_pivotOrientation;
    parent->updateWorldTransform();
    return parent->m_globalOrientation * m_pivotOrientation;
}

void Spatial::setGlobalPivotOrientationQuat_FixOrientation(const quatd& globalPivotOrientation)
{
    Spatial* parent = transformParent();
    if (!parent) {
        setPivotOrientation_FixOrientation(globalPivotOrientation);
        return;
    }
    parent->updateWorldTransform();
    setPivotOrientation_FixOrientation(inverseOf(parent->m_globalOrientation) * globalPivotOrientation);
}

void Spatial::resetPivot()
{
    setPivot_FixPosition(vec3d(0.0, 0.0, 0.0));
    setPivotOrientation_FixOrientation(quatd(1.0, 0.0, 0.0, 0.0));
    updateWorldTransform();
}

// Transform parent callbacks.

void Spatial::onTransformParentAttached(Spatial* parent)
{
    if (isInitialized() && m_allowAdjustOwnTransform && parent->m_allowAdjustChildTransform) {
        // The old local pose was the world pose; re-express it under the new parent.
        setGlobalPosition(m_position);
        if (m_orientationControlMode == OrientationControl::eulerAngles)
            setGlobalOrientation(fullLocalOrientationQuat());
    }
    setWorldTransformDirty(true);
    notifySceneRedraw();
}

void Spatial::onTransformParentDetached(Spatial* parent)
{
    if (scene() && !sceneBeingDestroyed() && m_allowAdjustOwnTransform && parent->m_allowAdjustChildTransform) {
        parent->updateWorldTransform();
        setGlobalPosition(rotated(parent->m_globalOrientation, m_position) + parent->m_globalPosition);
        if (m_orientationControlMode == OrientationControl::eulerAngles)
            setGlobalOrientation(parent->m_globalOrientation * fullLocalOrientationQuat());
    }
    setWorldTransformDirty(true);
    notifySceneRedraw();
}

void Spatial::notifySceneRedraw()
{
    SceneContext* owner = sceneContext();
    if (!owner || sceneBeingDestroyed())
        return;
    owner->setRedrawNeeded(true);
    owner->notifySceneChanged();
}

// Bounding box and particle positions.

bool Spatial::updateAABB()
{
    const matrix44d& world = transform();
    bool first = true;
    for (double x : { -0.5, 0.5 })
        for (double y : { -0.5, 0.5 })
            for (double z : { -0.5, 0.5 }) {
                const vec3d corner = world * vec3d(x, y, z);
                const Math::vec3f p(
                    static_cast<float>(corner[0]), static_cast<float>(corner[1]), static_cast<float>(corner[2]));
                // The first corner starts the box: the empty box's sentinels would stay on an object beyond +-9999.
                if (first)
                    m_aabb = AABB(p, p);
                else
                    m_aabb.insertPoint(p);
                first = false;
            }
    return true;
}

Math::vec3f Spatial::localToWorldSpaceParticlePos(const Math::vec3f& x) const
{
    vec3d offset(x[0], x[1], x[2]);
    if (m_applyScaleOnPivot)
        offset += vec3d(m_pivot[0] * m_scale[0], m_pivot[1] * m_scale[1], m_pivot[2] * m_scale[2]);
    else
        offset += m_pivot;
    // Called per particle: the stored orientation is a unit quaternion, so the conjugate serves as its inverse
    // and no length is taken.
    const vec3d world = m_globalPosition + m_globalOrientation.rotatedVector(offset);
    return Math::vec3f(static_cast<float>(world[0]), static_cast<float>(world[1]), static_cast<float>(world[2]));
}

void Spatial::reset() { }

void Spatial::getDrawables(std::vector<GeometryProvider*>&) { }

bool Spatial::contributesToMPIDefaultAABB() const
{
    return false;
}

// Setters.

void Spatial::setRenderMode(RenderMode mode)
{
    if (mode == m_renderMode)
        return;
    m_renderMode = mode;
    if (SceneContext* owner = sceneContext()) {
        owner->setRedrawNeeded(true);
        owner->notifySceneChanged();
    }
    setOsdChanged(true);
    Q_EMIT renderModeChanged(m_renderMode);
}

namespace {

/// A placement with a NaN or infinite component would spread through every world transform below it.
bool finitePlacement(const vec3d& v, const char* message)
{
    if (std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]))
        return true;
    qWarning("%s", message);
    return false;
}

} // namespace

ReturnType Spatial::setPosition(const vec3d& p)
{
    if (!finitePlacement(p, "Position must be finite."))
        return ReturnType::ReturnFail;
    if (p == m_position)
        return ReturnType::ReturnNotChanged;
    m_position = p;
    setWorldTransformDirty(true);
    return ReturnType::ReturnSuccess;
}

ReturnType Spatial::setPositionX(double x)
{
    if (m_position[0] == x)
        return ReturnType::ReturnNotChanged;
    return setPosition(vec3d(x, m_position[1], m_position[2]));
}

ReturnType Spatial::setPositionY(double y)
{
    if (m_position[1] == y)
        return ReturnType::ReturnNotChanged;
    return setPosition(vec3d(m_position[0], y, m_position[2]));
}

ReturnType Spatial::setPositionZ(double z)
{
    if (m_position[2] == z)
        return ReturnType::ReturnNotChanged;
    return setPosition(vec3d(m_position[0], m_position[1], z));
}

ReturnType Spatial::setOrientationAsEulerAngles(const eulerd& angles)
{
    if (!finitePlacement(vec3d(angles.phi(), angles.theta(), angles.psi()), "Orientation must be finite."))
        return ReturnType::ReturnFail;
    if (angles == m_rotation.eulerAngles())
        return ReturnType::ReturnNotChanged;
    m_rotation.setEulerAngles(angles, isInitialized());
    setWorldTransformDirty(true);
    return ReturnType::ReturnSuccess;
}

ReturnType Spatial::setOrientation(const eulerd& angles)
{
    return setOrientationAsEulerAngles(angles);
}

ReturnType Spatial::setOrientationPHI(double phi)
{
    const eulerd& angles = m_rotation.eulerAngles();
    if (angles.phi() == phi)
        return ReturnType::ReturnNotChanged;
    return setOrientationAsEulerAngles(eulerd(phi, angles.theta(), angles.psi()));
}

ReturnType Spatial::setOrientationTHETA(double theta)
{
    const eulerd& angles = m_rotation.eulerAngles();
    if (angles.theta() == theta)
        return ReturnType::ReturnNotChanged;
    return setOrientationAsEulerAngles(eulerd(angles.phi(), theta, angles.psi()));
}

ReturnType Spatial::setOrientationPSI(double psi)
{
    const eulerd& angles = m_rotation.eulerAngles();
    if (angles.psi() == psi)
        return ReturnType::ReturnNotChanged;
    return setOrientationAsEulerAngles(eulerd(angles.phi(), angles.theta(), psi));
}

std::optional<QString> Spatial::scaleRefusal(const vec3d& s)
{
    if (!(std::isfinite(s[0]) && std::isfinite(s[1]) && std::isfinite(s[2])))
        return QStringLiteral("Scale must be finite.");
    // A negative factor would mirror the object, which its sampling, volume and normals do not follow.
    if (s[0] < 0.0 || s[1] < 0.0 || s[2] < 0.0 || s[0] > kLargestScale || s[1] > kLargestScale
        || s[2] > kLargestScale) {
        return QStringLiteral("Scale factors must lie between 0 and %1; (%2, %3, %4) is refused.")
            .arg(kLargestScale)
            .arg(s[0])
            .arg(s[1])
            .arg(s[2]);
    }
    // Nothing of the object would be left: no extent to sample, draw or measure.
    if (s[0] == 0.0 && s[1] == 0.0 && s[2] == 0.0)
        return QStringLiteral("Scale factors must not all be 0: (0, 0, 0) leaves nothing of the object.");
    return std::nullopt;
}

ReturnType Spatial::setScale(const vec3d& s)
{
    if (const std::optional<QString> refusal = scaleRefusal(s)) {
        qWarning().noquote() << *refusal;
        return ReturnType::ReturnFail;
    }
    if (s == m_scale)
        return ReturnType::ReturnNotChanged;
    m_scale = s;
    setWorldTransformDirty(true);
    Q_EMIT scaleChanged(m_scale);
    return ReturnType::ReturnSuccess;
}

ReturnType Spatial::setScaleX(double x)
{
    if (m_scale[0] == x)
        return ReturnType::ReturnNotChanged;
    return setScale(vec3d(x, m_scale[1], m_scale[2]));
}

ReturnType Spatial::setScaleY(double y)
{
    if (m_scale[1] == y)
        return ReturnType::ReturnNotChanged;
    return setScale(vec3d(m_scale[0], y, m_scale[2]));
}

ReturnType Spatial::setScaleZ(double z)
{
    if (m_scale[2] == z)
        return ReturnType::ReturnNotChanged;
    return setScale(vec3d(m_scale[0], m_scale[1], z));
}

ReturnType Spatial::setColor(const Color32& color)
{
    if (color == m_color)
        return ReturnType::ReturnNotChanged;
    m_color = color;
    Q_EMIT colorChanged(m_color);
    return ReturnType::ReturnSuccess;
}

void Spatial::setTransformInheritanceMode(TransformInheritanceMode mode)
{
    m_transformInheritanceMode = mode;
    setWorldTransformDirty(true);
}

void Spatial::setLocalRotationAxis(const vec3d& axis)
{
    m_rotation.setAxisAndRotation(axis, m_rotation.turns(), isInitialized());
    setWorldTransformDirty(true);
}

void Spatial::setCurrentRotation(double turns)
{
    m_rotation.setAxisAndRotation(m_rotation.axis(), turns, isInitialized());
    setWorldTransformDirty(true);
}

// Appearance and draggers.

bool Spatial::isVisible() const
{
    return m_renderMode != RenderMode::invisible;
}

bool Spatial::setMembersAccordingToUpAxis()
{
    return false;
}

bool Spatial::isPropertyShown(const char* name) const
{
    const int index = metaObject()->indexOfProperty(name);
    if (index < 0)
        return false;
    const PropertyMetaInfo* info = propertyMetaInfo(index);
    return info && info->m_ShowInPropertyEditor && (!info->m_VisibleFunc || info->m_VisibleFunc());
}

bool Spatial::transformGroupAllows(bool candidate) const
{
    return isPropertyGroupEnabled(QStringLiteral("Transformation")) && candidate;
}

int Spatial::asymmetricScaleDimensionsBitmask()
{
    return isPropertyShown("scale") ? 7 : 0;
}

std::string Spatial::scaleDraggerCaption() const
{
    return {};
}

std::string Spatial::positionDraggerCaption() const
{
    return {};
}

std::string Spatial::rotationDraggerCaption() const
{
    return {};
}

bool Spatial::enablePositionDragger() const
{
    return transformGroupAllows(isPropertyShown("position"));
}

bool Spatial::enableRotationDragger() const
{
    return transformGroupAllows(isPropertyShown("orientation"));
}

bool Spatial::enableScaleDragger() const
{
    return transformGroupAllows(isPropertyShown("scale"));
}

// Static-transform analysis.

void Spatial::getPathFromTransformRoot(std::vector<const Spatial*>* path) const
{
    // The guarded walk finds the root (or, on a loop, the object before the repetition); the chain up to it
    // is then finite.
    const Spatial* root = followChain(
        this, [](const Spatial* spatial) -> const Spatial* { return spatial->transformParent(); }, "transform");
    const std::size_t begin = path->size();
    for (const Spatial* level = this;; level = level->transformParent()) {
        path->push_back(level);
        if (level == root)
            break;
    }
    std::reverse(path->begin() + std::ptrdiff_t(begin), path->end());
}

bool Spatial::isStaticRelativeTransform(const Spatial& a, const Spatial& b)
{
    std::vector<const Spatial*> chainA;
    std::vector<const Spatial*> chainB;
    a.getPathFromTransformRoot(&chainA);
    b.getPathFromTransformRoot(&chainB);
    const bool aShorter = chainA.size() <= chainB.size();
    const std::vector<const Spatial*>& shorter = aShorter ? chainA : chainB;
    const std::vector<const Spatial*>& longer = aShorter ? chainB : chainA;
    std::size_t common = 0;
    while (common < shorter.size() && shorter[common] == longer[common])
        ++common;
    for (std::size_t i = common; i < shorter.size(); ++i)
        if (!shorter[i]->hasStaticTransform())
            return false;
    for (std::size_t i = common; i < longer.size(); ++i)
        if (!longer[i]->hasStaticTransform())
            return false;
    return true;
}

// Cached-frame range.

void Spatial::setCacheInformation(int first, int last, bool complete)
{
    m_frameInfo.first = first;
    m_frameInfo.last = last;
    m_frameInfo.complete = complete;
}

void Spatial::updateFrameCachingInformation(int frame)
{
    if (frame < m_frameInfo.first || m_frameInfo.first < 0)
        m_frameInfo.first = frame;
    m_frameInfo.last = frame;
}

bool Spatial::cleanData()
{
    reset();
    if (SceneContext* owner = sceneContext()) {
        owner->setRedrawNeeded(true);
        owner->notifySceneChanged();
    }
    setCacheInformation(-1, 0, false);
    cleanInMemoryData(true);
    return true;
}

void Spatial::cleanInMemoryData(bool clearStatistics)
{
    if (clearStatistics)
        clearAllCachedStatistics(false);
}

FrameInfo Spatial::frameInfoAfter(const Utility::DeleteRequest& request) const
{
    if (request.operation != Utility::DeleteRequest::CropLeft && request.operation != Utility::DeleteRequest::CropRight)
        return m_frameInfo;
    // The object's record counts its own frames (view frames for an object shown at the view frame rate, as its
    // files are cropped), and lists exactly the frames that stay.
    const int frame = enableIndividualFramerate() ? objectFrameMapper().computeFrameNumber(request.time)
        : usesViewFramerate()                     ? request.viewFrame
                                                  : request.modelFrame;
    return request.operation == Utility::DeleteRequest::CropLeft ? m_frameInfo.keptFrom(frame)
                                                                 : m_frameInfo.keptUpTo(frame);
}

void Spatial::deleteData(const Utility::DeleteRequest& request)
{
    m_frameInfo = frameInfoAfter(request);
    Node::deleteData(request);
}

// Registration.

void Spatial::addPropertyGroups()
{
    Node::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Transformation"), false);
    addChildGroup(QStringLiteral("Transform connections"), QStringLiteral("Transformation"), false);
    addTopLevelGroup(QStringLiteral("Appearance"), false);
}

void Spatial::addProperties()
{
    Node::addProperties();

    const Units::Unit metre(units::length::meters {});
    const Units::Unit metrePerSecond(units::velocity::meters_per_second {});
    const Units::Unit metrePerSecondSquared(units::acceleration::meters_per_second_squared {});
    const Units::Unit degree(units::angle::degrees {});
    const Units::Unit perSecond(units::frequency::hertz {});
    const Units::Unit dimensionless = Units::Unit::dimensionless();
    using Properties::RangeType;
    const QString transformation = QStringLiteral("Transformation");
    const QString connections = QStringLiteral("Transform connections");
    const QString appearance = QStringLiteral("Appearance");

    PropertyMetaInfo* info = addProperty(QStringLiteral("renderMode"), QStringLiteral("render mode"), appearance,
        QStringLiteral("Defines how the object is rendered."), false);
    info->m_Keyable = true;
    info->m_EnumInfo.m_DisplayNames[static_cast<int>(RenderMode::smoothShaded)] = "visible";
    info->m_EnumInfo.m_DisplayNames[static_cast<int>(RenderMode::wireframe)] = "wireframe";
    info->m_EnumInfo.m_DisplayNames[static_cast<int>(RenderMode::invisible)] = "invisible";

    addProperty(QStringLiteral("positionControlMode"), QStringLiteral("position control mode"), transformation,
        QStringLiteral("Determines how the position for the object is specified."), false);
    info = addProperty(QStringLiteral("position"), QStringLiteral("position"), transformation,
        QStringLiteral("The local position of the object."), true);
    info->m_QuantityInfo = quantity(metre, RangeType::Unbounded);
    info = addProperty(QStringLiteral("globalPosition"), QStringLiteral("global position"), transformation,
        QStringLiteral("The global position of the object."), false);
    info->m_ShowInPropertyEditor = false;
    info->m_ForceExposeToPython = true;
    info = addProperty(QStringLiteral("objectVelocity"), QStringLiteral("velocity"), transformation,
        QStringLiteral("Sets the velocity."), true);
    info->m_QuantityInfo = quantity(metrePerSecond, RangeType::Unbounded);
    info = addProperty(QStringLiteral("startPosition"), QStringLiteral("start position"), transformation,
        QStringLiteral("Sets the starting position."), false);
    info->m_QuantityInfo = quantity(metre, RangeType::Unbounded);
    info = addProperty(QStringLiteral("acceleration"), QStringLiteral("acceleration"), transformation,
        QStringLiteral("Sets the acceleration."), true);
    info->m_QuantityInfo = quantity(metrePerSecondSquared, RangeType::Unbounded);
    info = addProperty(QStringLiteral("startVelocity"), QStringLiteral("start velocity"), transformation,
        QStringLiteral("Sets the starting velocity."), false);
    info->m_QuantityInfo = quantity(metrePerSecond, RangeType::Unbounded);
    addProperty(QStringLiteral("orientationControlMode"), QStringLiteral("orientation control mode"), transformation,
        QStringLiteral("Determines how the orientation for the object is specified."), false);
    info = addProperty(QStringLiteral("orientation"), QStringLiteral("euler angles"), transformation,
        QStringLiteral("The local orientation of the object."), true);
    info->m_QuantityInfo = quantity(degree, RangeType::Unbounded);
    info = addProperty(QStringLiteral("localRotationAxis"), QStringLiteral("revolution axis"), transformation,
        QStringLiteral("Sets rotation axis in local coordinates."), false);
    info->m_QuantityInfo = quantity(dimensionless, RangeType::Unbounded);
    info = addProperty(QStringLiteral("currentRotation"), QStringLiteral("revolution"), transformation,
        QStringLiteral("Sets the state of the revolution. Zero means no rotation, 1 means one full revolution (360 "
                       "degree rotation), 0.5 means rotation of 180 degrees and so on."),
        true);
    info->m_QuantityInfo = quantity(dimensionless, RangeType::Unbounded);
    info = addProperty(QStringLiteral("rotationStart"), QStringLiteral("revolution start"), transformation,
        QStringLiteral("Sets the state of the revolution at the beginning of the simulation."), false);
    info->m_QuantityInfo = quantity(dimensionless, RangeType::Unbounded);
    info = addProperty(QStringLiteral("rotationsPerSecond"), QStringLiteral("revolutions per second"), transformation,
        QStringLiteral("Sets revolutions per second."), true);
    info->m_QuantityInfo = quantity(perSecond, RangeType::Unbounded);
    addProperty(QStringLiteral("rotationsPerMinute"), QStringLiteral("rpm"), transformation,
        QStringLiteral("Revolutions per minute converted from revolution per second (read-only)."), false);
    info = addProperty(
        QStringLiteral("scale"), QStringLiteral("scale"), transformation, QStringLiteral("The scaling factor."), true);
    info->m_QuantityInfo = quantity(dimensionless, RangeType::NonNegative);
    info = addProperty(QStringLiteral("pivotOrientationQuat"), QStringLiteral("rotation axis"), transformation,
        QStringLiteral("Specifies the local coordinate system in which the rotation is applied."), false);
    info->m_ShowInPropertyEditor = false;
    addProperty(QStringLiteral("color"), QStringLiteral("color"), appearance,
        QStringLiteral("The base color of the object."), false);
    addProperty(QStringLiteral("excludeFromReflections"), QStringLiteral("exclude from reflections"), appearance,
        QStringLiteral(
            "If enabled, this object will not be mirrored in reflective surfaces when using Merix Renderer."),
        false);
    addProperty(QStringLiteral("transformInheritanceMode"), QStringLiteral("inheritance mode"), connections,
        QStringLiteral("Specifies whether the object inherits position, orientation or both from its parent. Only "
                       "relevant if the object has a transform parent."),
        false);
    addProperty(QStringLiteral("allowAdjustOwnTransform"), QStringLiteral("adjust own transform"), connections,
        QStringLiteral("Specifies whether the local object transformation may be modified when setting up a transform "
                       "parent. If enabled, the transformation of the object will be adjusted so that it always keeps "
                       "its global transformation."),
        false);
    addProperty(QStringLiteral("allowAdjustChildTransform"), QStringLiteral("adjust child transform"), connections,
        QStringLiteral("Specifies whether the local transformations of children may be modified when creating or "
                       "deleting a transform connection. If enabled, the transformation of child objects will be "
                       "adjusted so that they always keep their global transformation."),
        false);

    // Re-applying the modes shows and hides the mode-dependent records, which exist now.
    setPositionControlMode(m_positionControlMode);
    setOrientationControlMode(m_orientationControlMode);
}

// Node hooks.

bool Spatial::sceneBeingDestroyed() const
{
    return scene() && sceneContext()->isBeingDestroyed();
}

bool Spatial::initInstance(Constants::InitMode mode)
{
    const bool initialized = Node::initInstance(mode);
    if (!initialized)
        return initialized;
    SceneContext* owner = sceneContext();
    if (!owner) {
        qWarning("In JXSpatial::initInstance(): m_pScene is null! Might want to investigate this.");
        return false;
    }
    if (mode == Constants::InitMode::New && setMembersAccordingToUpAxis()
        && owner->cameraUpAxis() == Constants::CameraUpAxis::AXIS_Z) {
        setOrientationAsEulerAngles(eulerd(90.0, 0.0, 0.0));
        m_rotation.setAxisAndRotation(m_rotation.axis(), 0.25, isInitialized());
        setWorldTransformDirty(true);
        m_rotation.setAxisAndRotation(vec3d(1.0, 0.0, 0.0), m_rotation.turns(), isInitialized());
        setWorldTransformDirty(true);
    }
    computeTransformFromDerivativesForCurrentTime(true);
    return initialized;
}

void Spatial::updateProperties()
{
    if (scene())
        computeTransformFromDerivatives(true);
    Node::updateProperties();
}

void Spatial::onSaveSceneCallback()
{
    computeTransformFromDerivativesForCurrentTime(true);
}

std::pair<double, double> Spatial::getDataInterval() const
{
    const std::pair<double, double> statistics = Node::getDataInterval();
    if (!scene() || !m_frameInfo.isValidRange())
        return statistics;
    const FrameMapper& frames = objectFrameMapper();
    return { std::min(statistics.first, frames.computeFrameTime(m_frameInfo.first)),
        std::max(statistics.second, frames.computeFrameTime(m_frameInfo.last)) };
}

} // namespace Merix::Core
