// The saved frames of a solid: recording its state per frame, the velocities of a loaded frame and of cached
// motion, forgetting and cropping the frame cache.

#include "core/solids/rigid.h"

#include "core/objects/keyframes.h"
#include "core/storage/delete_request.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/utility/math/rotation_utils.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>

namespace Merix::Core {

using Math::quatd;
using Math::vec3d;

bool Rigid::needsSaveTransformFrameData() const
{
    if (behavior() == NodeState::cache)
        return cacheData();
    return m_rigidType != scripted && cacheData();
}

Constants::ReturnType Rigid::saveFrameData(const SceneState& state)
{
    if (!needsSaveTransformFrameData())
        return Constants::ReturnType::ReturnSuccess;
    const int frame = getCurrentObjectFrame();
    // A run stores the velocity settings it started with: from here on the frames hold them.
    if (state.m_isSimulating)
        m_velocitySetAtFrame.reset();
    m_frameCache[static_cast<std::uint32_t>(frame)]
        = RigidFrameCache(position(), orientation(), scale(), m_linearVelocity, m_angularVelocity);
    if (behavior() != NodeState::cache)
        updateFrameCachingInformation(frame);
    if (consoleDebug()) {
        updateWorldTransform();
        const quatd& q = storedGlobalOrientation();
        qInfo().nospace() << "Saved Rigid Orientation of " << objectName() << " at frame " << frame << " is (" << q.x()
                          << "," << q.y() << "," << q.z() << "," << q.w() << ")";
    }
    return Physical::saveFrameData(state);
}

Constants::ReturnType Rigid::loadFrameData(const SceneState& state)
{
    if (m_virtualFluidMode)
        return Constants::ReturnType::ReturnNotChanged;
    const int frame = getCurrentObjectFrame();
    if (behavior() == NodeState::cache) {
        vec3d linear(0.0, 0.0, 0.0);
        vec3d angular(0.0, 0.0, 0.0);
        vec3d scaling(0.0, 0.0, 0.0);
        cacheVelocities(&linear, &angular, &scaling, frame, state.m_time);
        setLinearVelocity(linear);
        setAngularVelocity(angular);
        setScalingVelocity(scaling);
        return Constants::ReturnType::ReturnSuccess;
    }
    // A simulated solid keeps its live velocities.
    if (m_rigidType != dynamic || state.m_isSimulating)
        return Constants::ReturnType::ReturnSuccess;
    // Velocities set while this frame was shown are where a run from it starts (simulate loads its start frame
    // again, single steps go on from it without): both keep them.
    if (m_velocitySetAtFrame != frame) {
        m_velocitySetAtFrame.reset();
        const auto found = frame < 0 ? m_frameCache.end() : m_frameCache.find(static_cast<std::uint32_t>(frame));
        // A frame that holds no state of the solid (its start before any run, or after a reset) shows its start.
        const bool stored = found != m_frameCache.end();
        setLinearVelocity(stored ? found->second.m_linearVelocity : m_startLinearVelocity);
        setAngularVelocity(stored ? found->second.m_angularVelocity : m_startAngularVelocity);
    }
    setScalingVelocity(vec3d(0.0, 0.0, 0.0));
    return Constants::ReturnType::ReturnSuccess;
}

std::optional<QVariant> Rigid::startStateSetting(const QString& name) const
{
    const bool poseFollowsFrames = m_rigidType == dynamic || behavior() == NodeState::cache;
    if (!poseFollowsFrames || m_virtualFluidMode)
        return std::nullopt;
    const auto entry = [this](int f) -> const RigidFrameCache* {
        const auto found = f < 0 ? m_frameCache.end() : m_frameCache.find(static_cast<std::uint32_t>(f));
        return found == m_frameCache.end() ? nullptr : &found->second;
    };
    // The entry whose pose frame 0 takes (updateProperties): the first stored frame, else frame 0's own.
    const FrameInfo& info = frameInfo();
    const RigidFrameCache* pose = entry(0 <= info.first ? info.first : 0);
    if (name == QLatin1String("position"))
        return pose ? std::optional<QVariant>(QVariant::fromValue(pose->m_position)) : std::nullopt;
    if (name == QLatin1String("orientation"))
        return pose ? std::optional<QVariant>(QVariant::fromValue(pose->m_orientation)) : std::nullopt;
    const bool linear = name == QLatin1String("linearVelocity");
    if ((!linear && name != QLatin1String("angularVelocity")) || m_rigidType != dynamic
        || behavior() == NodeState::cache)
        return std::nullopt;
    // The velocities frame 0 shows (loadFrameData): its own state's, unless they were set while it was shown; a
    // frame without a state of its own shows the start velocities.
    const RigidFrameCache* own = m_velocitySetAtFrame == 0 ? nullptr : entry(0);
    if (linear)
        return QVariant::fromValue(own ? own->m_linearVelocity : m_startLinearVelocity);
    return QVariant::fromValue(own ? own->m_angularVelocity : m_startAngularVelocity);
}

void Rigid::cacheFrame(const RigidFrameCache& cache, int frame)
{
    m_frameCache[static_cast<std::uint32_t>(frame)] = cache;
    updateFrameCachingInformation(frame);
}

void Rigid::settleStartOfOpenedScene()
{
    if (m_rigidType != dynamic || behavior() == NodeState::cache || m_virtualFluidMode || !m_velocitySetAtFrame)
        return;
    const FrameInfo& info = frameInfo();
    const auto first = m_frameCache.find(static_cast<std::uint32_t>(std::max(info.first, 0)));
    if (first == m_frameCache.end() || first->second.m_position == position())
        return;
    m_velocitySetAtFrame.reset();
    if (const auto start = m_frameCache.find(0); start != m_frameCache.end()) {
        m_startLinearVelocity = start->second.m_linearVelocity;
        m_startAngularVelocity = start->second.m_angularVelocity;
    }
}

bool Rigid::cleanData()
{
    // A cached solid keeps following its saved motion.
    if (behavior() == NodeState::cache)
        return true;
    if (m_rigidType == dynamic && !m_virtualFluidMode) {
        // Read before the cache goes: what the scene file would keep as the start, and where a run from the start
        // frame begins once no frame holds a state.
        const std::optional<QVariant> position = startStateSetting(QStringLiteral("position"));
        const std::optional<QVariant> orientation = startStateSetting(QStringLiteral("orientation"));
        const std::optional<QVariant> linear = startStateSetting(QStringLiteral("linearVelocity"));
        const std::optional<QVariant> angular = startStateSetting(QStringLiteral("angularVelocity"));
        if (position)
            setPosition(position->value<vec3d>());
        if (orientation)
            setOrientationAsEulerAngles(orientation->value<Math::eulerd>());
        if (linear)
            m_startLinearVelocity = linear->value<vec3d>();
        if (angular)
            m_startAngularVelocity = angular->value<vec3d>();
        m_velocitySetAtFrame.reset();
        setLinearVelocity(m_startLinearVelocity);
        setAngularVelocity(m_startAngularVelocity);
    }
    clearRigidCache();
    return Spatial::cleanData();
}

void Rigid::deleteData(const Utility::DeleteRequest& request)
{
    if (!scene())
        return;
    const auto cut = static_cast<std::uint32_t>(request.modelFrame);
    if (request.operation == Utility::DeleteRequest::CropLeft)
        std::erase_if(m_frameCache, [cut](const auto& entry) { return entry.first < cut; });
    else if (request.operation == Utility::DeleteRequest::CropRight)
        std::erase_if(m_frameCache, [cut](const auto& entry) { return entry.first > cut; });
    Spatial::deleteData(request);
}

void Rigid::cacheVelocities(vec3d* linear, vec3d* angular, vec3d* scaling, int frame, double t)
{
    if (!scene())
        return;
    const FrameMapper& mapper = objectFrameMapper();
    const double t0 = mapper.computeFrameTime(frame);
    const double t1 = mapper.computeFrameTime(frame + 1);
    const double dt = t1 - t0;
    if (!(dt > 0.0) || !std::isfinite(dt)) {
        // No interval to differentiate over: the solid counts as resting.
        *linear = vec3d(0.0, 0.0, 0.0);
        *angular = vec3d(0.0, 0.0, 0.0);
        *scaling = vec3d(0.0, 0.0, 0.0);
        return;
    }
    const auto entry = [this](int f) -> const RigidFrameCache* {
        const auto found = m_frameCache.find(static_cast<std::uint32_t>(f));
        return found == m_frameCache.end() ? nullptr : &found->second;
    };
    const RigidFrameCache* c0 = entry(frame);
    const RigidFrameCache* c1 = entry(frame + 1);

    vec3d p0(0.0, 0.0, 0.0);
    vec3d p1(0.0, 0.0, 0.0);
    quatd q0(1.0, 0.0, 0.0, 0.0);
    quatd q1(1.0, 0.0, 0.0, 0.0);
    if (Spatial* parent = transformParent()) {
        vec3d parentScale;
        Keyframes::interpolateGlobalPoseAt(parent, t, &p0, &q0, &parentScale);
        Keyframes::interpolateGlobalPoseAt(parent, t1, &p1, &q1, &parentScale);
    }
    quatd o0 = q0;
    quatd o1 = q1;
    if (c0 && c1) {
        const vec3d w0 = (q0 * quatd(0.0, c0->m_position) * q0.conjugated()).vectorPart() + p0;
        const vec3d w1 = (q1 * quatd(0.0, c1->m_position) * q1.conjugated()).vectorPart() + p1;
        *linear = (w1 - w0) * (1.0 / dt);
        *scaling = (c1->m_scale - c0->m_scale) * (1.0 / dt);
        o0 = q0 * Math::RotationUtils::quaternionsFromEulerAngles(c0->m_orientation);
        o1 = q1 * Math::RotationUtils::quaternionsFromEulerAngles(c1->m_orientation);
    } else {
        *linear = (p1 - p0) * (1.0 / dt);
        *scaling = vec3d(0.0, 0.0, 0.0);
    }
    const Math::eulerd e0 = Math::RotationUtils::eulerAnglesFromQuaternion(o0);
    const Math::eulerd e1 = Math::RotationUtils::eulerAnglesFromQuaternion(o1);
    if (e0 == e1)
        *angular = vec3d(0.0, 0.0, 0.0);
    else
        *angular = Math::RotationUtils::angularVelocity(
            Math::RotationUtils::matrixFromEulerAngle(e0), Math::RotationUtils::matrixFromEulerAngle(e1), dt);
    if (consoleDebug())
        qInfo() << objectName() << "velocities at " << t << "linVel: " << linear->x() << linear->y() << linear->z()
                << "scalVel" << scaling->x() << scaling->y() << scaling->z() << "angVel" << angular->x() << angular->y()
                << angular->z() << "Interpolating between frames " << frame << " and " << frame + 1;
}

} // namespace Merix::Core
