#include "core/scene/scene.h"
#include "core/scene/spatial.h"

namespace Merix::Core {

using Math::quatd;
using Math::vec3d;

// Motion parameters.

void Spatial::motionParameterWritten(DirtyFlag::Observer& observer)
{
    if (keyframeUpdateInProgress() || !nodeInitialized() || !scene())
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

// Control modes.

void Spatial::setPositionControlMode(PositionControl mode)
{
    const vec3d position = m_position;
    const PositionControl oldMode = m_positionControlMode;
    m_positionControlMode = mode;

    setShowInPropertyAndKeyframeEditor("position", mode == PositionControl::position);
    setShowInPropertyAndKeyframeEditor("objectVelocity", mode == PositionControl::velocity);
    setShowInPropertyEditor("startPosition", mode != PositionControl::position);
    setShowInPropertyAndKeyframeEditor("acceleration", mode == PositionControl::acceleration);
    setShowInPropertyEditor("startVelocity", mode == PositionControl::acceleration);

    if (mode == oldMode || !nodeInitialized())
        return;
    removeKeySequences({ "positionX", "positionY", "positionZ", "objectVelocityX", "objectVelocityY",
        "objectVelocityZ", "accelerationX", "accelerationY", "accelerationZ" });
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

    if (mode == oldMode || !nodeInitialized())
        return;
    removeKeySequences({ "currentRotation", "rotationsPerSecond", "orientationPHI", "orientationTHETA",
        "orientationPSI" });
    setRotationsPerSecond(0.0);
    if (rate)
        setRotationStart(turns);
}

// Keyed motion.

bool Spatial::isKeyed(const char*) const
{
    return false;
}

void Spatial::removeKeySequences(std::initializer_list<const char*>) { }

bool Spatial::interpolateLocalPoseAt(double, vec3d&, quatd&, vec3d&)
{
    return true;
}

void Spatial::computeTransformFromDerivatives(bool) { }

void Spatial::computeTransformFromDerivativesForCurrentTime(bool skipPropertyUpdate)
{
    computeTransformFromDerivatives(skipPropertyUpdate);
}

// Static-transform analysis.

bool Spatial::hasStaticTransform() const
{
    return m_positionControlMode == PositionControl::position
        && m_orientationControlMode != OrientationControl::revolutions_PerSecond;
}

} // namespace Merix::Core
