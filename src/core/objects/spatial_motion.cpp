#include "core/keyframes/key_sequence.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/spatial.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/rotation_utils.h"

#include <memory>
#include <stdexcept>

namespace Merix::Core {

using Math::eulerd;
using Math::quatd;
using Math::vec3d;

// Motion parameters.

void Spatial::motionParameterWritten(DirtyFlag::Observer& observer)
{
    if (isKeyframeUpdateInProgress() || !isInitialized() || !scene())
        return;
    observer.m_Dirty = true;
    computeTransformFromDerivativesForCurrentTime(false);
}

void Spatial::setObjectVelocity(const vec3d& velocity)
{
    m_objectVelocity = velocity;
    motionParameterWritten(*m_positionIntegrationObserver);
}

void Spatial::setObjectVelocityX(double x)
{
    setObjectVelocity(vec3d(x, m_objectVelocity[1], m_objectVelocity[2]));
}

void Spatial::setObjectVelocityY(double y)
{
    setObjectVelocity(vec3d(m_objectVelocity[0], y, m_objectVelocity[2]));
}

void Spatial::setObjectVelocityZ(double z)
{
    setObjectVelocity(vec3d(m_objectVelocity[0], m_objectVelocity[1], z));
}

void Spatial::setStartPosition(const vec3d& position)
{
    m_startPosition = position;
    motionParameterWritten(*m_positionIntegrationObserver);
}

void Spatial::setAcceleration(const vec3d& acceleration)
{
    m_acceleration = acceleration;
    motionParameterWritten(*m_velocityIntegrationObserver);
}

void Spatial::setAccelerationX(double x)
{
    setAcceleration(vec3d(x, m_acceleration[1], m_acceleration[2]));
}

void Spatial::setAccelerationY(double y)
{
    setAcceleration(vec3d(m_acceleration[0], y, m_acceleration[2]));
}

void Spatial::setAccelerationZ(double z)
{
    setAcceleration(vec3d(m_acceleration[0], m_acceleration[1], z));
}

void Spatial::setStartVelocity(const vec3d& velocity)
{
    m_startVelocity = velocity;
    motionParameterWritten(*m_velocityIntegrationObserver);
}

void Spatial::setRotationStart(double turns)
{
    m_rotationStart = turns;
    motionParameterWritten(*m_rotationIntegrationObserver);
}

void Spatial::setRotationsPerSecond(double rate)
{
    m_rotationsPerSecond = rate;
    motionParameterWritten(*m_rotationIntegrationObserver);
}

bool Spatial::namesMotionAcceleration() const
{
    return true;
}

// Control modes.

void Spatial::setPositionControlMode(PositionControl mode)
{
    const vec3d position = m_position;
    const PositionControl oldMode = m_positionControlMode;
    m_positionControlMode = mode;

    setShowInPropertyAndKeyframeEditor("position", mode == PositionControl::position);
    setShowInPropertyAndKeyframeEditor("objectVelocity", mode == PositionControl::velocity);
    setShowInPropertyEditor("startPosition", mode != PositionControl::position);
    const bool motionAcceleration = namesMotionAcceleration();
    if (motionAcceleration)
        setShowInPropertyAndKeyframeEditor("acceleration", mode == PositionControl::acceleration);
    setShowInPropertyEditor("startVelocity", mode == PositionControl::acceleration);

    if (mode == oldMode || !isInitialized())
        return;
    removeKeySequences(
        { "positionX", "positionY", "positionZ", "objectVelocityX", "objectVelocityY", "objectVelocityZ" });
    if (motionAcceleration)
        removeKeySequences({ "accelerationX", "accelerationY", "accelerationZ" });
    setObjectVelocity(vec3d(0.0, 0.0, 0.0));
    setAcceleration(vec3d(0.0, 0.0, 0.0));
    if (mode != PositionControl::position)
        setStartPosition(position);
}

void Spatial::setOrientationControlMode(OrientationControl mode)
{
    const double turns = m_rotation.turns();
    const OrientationControl oldMode = m_orientationControlMode;
    m_rotation.setUseEulerAngles(mode == OrientationControl::eulerAngles);
    m_orientationControlMode = mode;

    setShowInPropertyAndKeyframeEditor("orientation", mode == OrientationControl::eulerAngles);
    setShowInPropertyEditor("localRotationAxis", mode != OrientationControl::eulerAngles);
    setShowInPropertyAndKeyframeEditor("currentRotation", mode == OrientationControl::revolution);
    const bool rate = mode == OrientationControl::revolutions_PerSecond;
    setShowInPropertyEditor("rotationStart", rate);
    setShowInPropertyAndKeyframeEditor("rotationsPerSecond", rate);
    setShowInPropertyEditor("rotationsPerMinute", rate);

    if (mode == oldMode || !isInitialized())
        return;
    removeKeySequences(
        { "currentRotation", "rotationsPerSecond", "orientationPHI", "orientationTHETA", "orientationPSI" });
    setRotationsPerSecond(0.0);
    if (rate)
        setRotationStart(turns);
}

// Keyed motion.

namespace {

/// The sequence of `name` when it has a valid keyframe.
std::shared_ptr<KeySequence> keyedSequence(const Keyframes* keyframes, const char* name)
{
    if (!keyframes)
        return nullptr;
    std::shared_ptr<KeySequence> sequence = keyframes->getKeySequence(QString::fromLatin1(name));
    if (!sequence || sequence->getNextValidKeyframe(0).first == nullptr)
        return nullptr;
    return sequence;
}

double keyedValueAt(const KeySequence& sequence, double time)
{
    return sequence.interpolateValue(time).toDouble();
}

/// Rewrites `target` as the integral of `source` (or of the constant `value` where the source holds no
/// keyframe), from `start` at time 0; only when `observer` says the inputs changed.
void integrate(const std::shared_ptr<KeySequence>& source, KeySequence& target, double value, double start,
    const std::shared_ptr<DirtyFlag::Observer>& observer)
{
    if (source)
        source->changeFlag().addObserver(observer);
    if (!observer->m_Dirty)
        return;
    if (source && source->getNextValidKeyframe(0).first) {
        source->integrateSequence(start, &target);
        return;
    }
    KeySequence constant;
    constant.createKeyframe(0.0, QVariant(value));
    constant.integrateSequence(start, &target);
}

constexpr const char* kPositionNames[] = { "positionX", "positionY", "positionZ" };
constexpr const char* kVelocityNames[] = { "objectVelocityX", "objectVelocityY", "objectVelocityZ" };
constexpr const char* kAccelerationNames[] = { "accelerationX", "accelerationY", "accelerationZ" };
constexpr const char* kEulerNames[] = { "orientationPHI", "orientationTHETA", "orientationPSI" };
constexpr const char* kScaleNames[] = { "scaleX", "scaleY", "scaleZ" };

} // namespace

void Spatial::removeKeySequences(std::initializer_list<const char*> names)
{
    Keyframes* keyframes = KeyframeManager::keyframes(this);
    if (!keyframes)
        return;
    for (const char* name : names)
        keyframes->sequences().erase(name);
}

bool Spatial::interpolateLocalPoseAt(double time, vec3d& position, quatd& orientation, vec3d& scale)
{
    const Keyframes* keyframes = KeyframeManager::keyframes(this);
    if (!keyframes)
        return true;
    bool unkeyed = true;
    for (int i = 0; i < 3; ++i)
        if (const auto sequence = keyedSequence(keyframes, kPositionNames[i])) {
            position[i] = keyedValueAt(*sequence, time);
            unkeyed = false;
        }
    if (m_orientationControlMode == OrientationControl::eulerAngles) {
        eulerd angles = m_rotation.eulerAngles();
        for (int i = 0; i < 3; ++i)
            if (const auto sequence = keyedSequence(keyframes, kEulerNames[i])) {
                angles[i] = keyedValueAt(*sequence, time);
                unkeyed = false;
            }
        orientation = Math::RotationUtils::quaternionsFromEulerAngles(angles);
    } else {
        double turns = m_rotation.turns();
        if (const auto sequence = keyedSequence(keyframes, "currentRotation")) {
            turns = keyedValueAt(*sequence, time);
            unkeyed = false;
        }
        orientation = Rotation::axisAngleQuaternion(m_rotation.normalizedAxis(), turns);
    }
    for (int i = 0; i < 3; ++i)
        if (const auto sequence = keyedSequence(keyframes, kScaleNames[i])) {
            scale[i] = keyedValueAt(*sequence, time);
            unkeyed = false;
        }
    return unkeyed;
}

void Spatial::computeTransformFromDerivatives(bool skipPropertyUpdate)
{
    if (m_positionControlMode == PositionControl::position
        && m_orientationControlMode != OrientationControl::revolutions_PerSecond)
        return;
    Keyframes* keyframes = KeyframeManager::getOrCreateKeyframes(this);
    const auto sequence = [&](const char* name) { return keyframes->getKeySequence(QString::fromLatin1(name)); };
    const auto target
        = [&](const char* name) { return keyframes->getOrCreateKeySequence(this, QString::fromLatin1(name)); };

    if (m_positionControlMode == PositionControl::acceleration) {
        // Sequences of the names are another setting's where the class declares them again.
        const bool motionAcceleration = namesMotionAcceleration();
        for (int i = 0; i < 3; ++i)
            integrate(motionAcceleration ? sequence(kAccelerationNames[i]) : nullptr, *target(kVelocityNames[i]),
                m_acceleration[i], m_startVelocity[i], m_velocityIntegrationObserver);
        m_velocityIntegrationObserver->m_Dirty = false;
    }
    if (m_positionControlMode != PositionControl::position) {
        for (int i = 0; i < 3; ++i)
            integrate(sequence(kVelocityNames[i]), *target(kPositionNames[i]), m_objectVelocity[i], m_startPosition[i],
                m_positionIntegrationObserver);
        m_positionIntegrationObserver->m_Dirty = false;
    }
    if (m_orientationControlMode == OrientationControl::revolutions_PerSecond) {
        integrate(sequence("rotationsPerSecond"), *target("currentRotation"), m_rotationsPerSecond, m_rotationStart,
            m_rotationIntegrationObserver);
        m_rotationIntegrationObserver->m_Dirty = false;
    }
    if (skipPropertyUpdate)
        return;
    // Throws the node's missing-scene error rather than reaching through a null scene.
    const double time = currentSceneState().m_time;
    SceneContext* owner = sceneContext();
    keyframes->updateProperties(this, time);
    owner->setRedrawNeeded(true);
    owner->notifySceneChanged();
    owner->setPropertyRefreshNeeded(true);
    owner->notifySceneChanged();
}

void Spatial::computeTransformFromDerivativesForCurrentTime(bool skipPropertyUpdate)
{
    computeTransformFromDerivatives(skipPropertyUpdate);
}

// Static-transform analysis.

bool Spatial::hasStaticTransform() const
{
    const Keyframes* keyframes = KeyframeManager::keyframes(this);
    if (!keyframes)
        return m_positionControlMode == PositionControl::position
            && m_orientationControlMode != OrientationControl::revolutions_PerSecond;
    for (const char* name : kScaleNames)
        if (keyedSequence(keyframes, name))
            return false;
    if (m_positionControlMode != PositionControl::position)
        return false;
    for (const char* name : kPositionNames)
        if (keyedSequence(keyframes, name))
            return false;
    switch (m_orientationControlMode) {
    case OrientationControl::eulerAngles:
        for (const char* name : kEulerNames)
            if (keyedSequence(keyframes, name))
                return false;
        return true;
    case OrientationControl::revolution:
        return !keyedSequence(keyframes, "currentRotation");
    case OrientationControl::revolutions_PerSecond:
        return false;
    }
    return false;
}

} // namespace Merix::Core
