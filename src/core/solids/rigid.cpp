#include "core/solids/rigid.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/quantity_info.h"
#include "core/solids/bullet_physics_object.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/units/unit_types.h"
#include "core/utility/math/rotation_utils.h"

#include <units.h>

#include <cmath>

namespace Merix::Core {

using Math::vec3d;

namespace {

Properties::QuantityInfo rigidQuantity(const Units::Unit& unit, Properties::RangeType range)
{
    return Properties::QuantityInfo(unit, Properties::FloatingPointRange<double>::fromType(range));
}

/// The blend of two unit quaternions at u in [0, 1] along the shorter arc; not renormalised.
Math::quatd blendOrientations(const Math::quatd& q1, Math::quatd q2, double u)
{
    if (u <= 0.0)
        return q1;
    if (u >= 1.0)
        return q2;
    double d = q1.w() * q2.w() + q1.x() * q2.x() + q1.y() * q2.y() + q1.z() * q2.z();
    if (d < 0.0) {
        q2 = Math::quatd(-q2.w(), -q2.x(), -q2.y(), -q2.z());
        d = -d;
    }
    double w1 = 1.0 - u;
    double w2 = u;
    // Nearly equal orientations blend linearly: the sine below would lose all precision.
    if (1.0 - d > 1e-7) {
        const double theta = std::acos(d);
        const double sinTheta = std::sin(theta);
        if (sinTheta > 1e-7) {
            w1 = std::sin((1.0 - u) * theta) / sinTheta;
            w2 = std::sin(u * theta) / sinTheta;
        }
    }
    return Math::quatd(
        w1 * q1.w() + w2 * q2.w(), w1 * q1.x() + w2 * q2.x(), w1 * q1.y() + w2 * q2.y(), w1 * q1.z() + w2 * q2.z());
}

} // namespace

Rigid::Rigid(PluginFactory* factory)
    : m_velocityFieldOutput(this, this)
{
    setFactory(factory);
    setColor(Color32(0, 110, 154, 255));
    m_storeStatisticsPerSubstep = false;
    m_velocityFieldOutput.setLabel(QStringLiteral("VelocityField"));
    addBuiltInSlot(&m_velocityFieldOutput);
    // Direct: a run moves the solid on the engine's own thread, whose changes must reach the box and the
    // broadcasts of its point velocities at once, not when the host's event loop next turns.
    connect(this, &Spatial::globalPositionChanged, this, &Rigid::onGlobalPositionChanged, Qt::DirectConnection);
    connect(
        this, &Spatial::globalOrientationChanged, this, [this] { onGlobalOrientationChanged(); }, Qt::DirectConnection);
}

Rigid::~Rigid() = default;

// Settings.

void Rigid::setRigidType(RigidType type)
{
    if (type == m_rigidType)
        return;
    m_rigidType = type;
    if (Keyframes* keyframes = KeyframeManager::keyframes(this)) {
        // A dynamic solid keeps its pose keys, but the key interpolation no longer moves it.
        for (const char* name : kDynamicPoseKeys) {
            if (type == dynamic)
                keyframes->updateExclusions().insert(name);
            else
                keyframes->updateExclusions().erase(name);
        }
    }
    setDirtyCollisionShape();
    enableDisableProperties();
    if (SceneContext* owner = sceneContext()) {
        owner->changeFlag().setDirty();
        owner->notifySceneChanged();
    }
}

void Rigid::setDensity(double density)
{
    m_density = density;
    synchronizeMassWithDensityAndVolume();
}

void Rigid::setUseUserDefinedInertiaTensor(bool on)
{
    m_useUserDefinedInertiaTensor = on;
    enableDisableProperties();
    setDirtyCollisionShape();
}

void Rigid::setUserDefinedInertiaTensor(const Math::SymmetricMatrix33d& tensor)
{
    m_userDefinedInertiaTensor = tensor;
    setDirtyCollisionShape();
}

void Rigid::setFreezeMovement(int axis, bool on)
{
    m_freezeMovement[axis] = on;
    if (on)
        m_linearVelocity[axis] = 0.0;
}

void Rigid::setFreezeRotation(int axis, bool on)
{
    m_freezeRotation[axis] = on;
    if (on)
        m_angularVelocity[axis] = 0.0;
}

Constants::ReturnType Rigid::setFlipMesh(bool flip)
{
    if (flip == m_flipMesh)
        return Constants::ReturnType::ReturnNotChanged;
    m_triMesh.flip();
    m_flipMesh = flip;
    return Constants::ReturnType::ReturnSuccess;
}

void Rigid::setShowBoundingBox(bool show)
{
    m_showBoundingBox = show;
    if (show)
        updateAABB();
    setShowInPropertyEditor("extent", show);
}

Math::vec3f Rigid::extent() const
{
    if (!aabb().isValid())
        return Math::vec3f(0.0f, 0.0f, 0.0f);
    return aabb().max() - aabb().min();
}

bool Rigid::loadScaleFromCache() const
{
    return false;
}

void Rigid::keyframeVelocities(vec3d* linear, vec3d* angular, vec3d* scaling, double t, double dt)
{
    Keyframes::keyframeVelocities(this, linear, angular, scaling, t, dt);
}

bool Rigid::shouldBeInPhysicsWorld() const
{
    return behavior() != NodeState::inactive;
}

// The velocity field.

std::string Rigid::quantityName() const
{
    return "Velocity";
}

TensorFieldEnums::QuantityType Rigid::quantityType() const
{
    return TensorFieldEnums::Velocity;
}

vec3d Rigid::getVectorAtPos(const vec3d& position, const vec3d&) const
{
    return pointVelocity(position);
}

bool Rigid::canImport() const
{
    return false;
}

bool Rigid::gathersStatsInPostprocessing() const
{
    return true;
}

bool Rigid::isPostprocessor() const
{
    return false;
}

// Properties.

void Rigid::addPropertyGroups()
{
    Physical::addPropertyGroups();
    const bool collapsed = false;
    addChildGroup(QStringLiteral("Rigid Body Settings"), QStringLiteral("Physics"), collapsed);
    addChildGroup(QStringLiteral("Dynamic Settings"), QStringLiteral("Rigid Body Settings"), collapsed);
    addChildGroup(QStringLiteral("Bullet Settings"), QStringLiteral("Rigid Body Settings"), collapsed);
    addChildGroup(QStringLiteral("Constrain DOF"), QStringLiteral("Dynamic Settings"), collapsed);
    addChildGroup(QStringLiteral("Impulse Boundary Handling"), QStringLiteral("Physics"), collapsed);
    enableDisableProperties();
}

void Rigid::addProperties()
{
    using Properties::RangeType;
    const QString physics = QStringLiteral("Physics");
    const QString dynamicSettings = QStringLiteral("Dynamic Settings");
    const QString rigidBody = QStringLiteral("Rigid Body Settings");
    const QString constrain = QStringLiteral("Constrain DOF");
    const QString appearance = QStringLiteral("Appearance");
    const QString transformation = QStringLiteral("Transformation");
    const QString bulletSettings = QStringLiteral("Bullet Settings");
    const Units::Unit dimensionless = Units::Unit::dimensionless();
    const Units::Unit metre(units::length::meters {});
    const Units::Unit metrePerSecond(units::velocity::meters_per_second {});
    const Units::Unit kilogramSquareMetre(Units::Types::KilogramSquareMeters {});

    addProperty(QStringLiteral("rigidType"), QStringLiteral("rigid type"), physics,
        QStringLiteral("Defines whether an object is physically simulated (dynamic), scripted or stationary (does not "
                       "move but seen by the fluid solver as moving)."),
        true);
    addProperty(QStringLiteral("twoWayCoupling"), QStringLiteral("two-way coupling"), dynamicSettings,
        QStringLiteral("Defines whether the object is influenced by fluids."), true);
    PropertyMetaInfo* info = addProperty(QStringLiteral("rigidFriction"), QStringLiteral("rigid friction"), rigidBody,
        QStringLiteral("The friction coefficient of the rigid relevant for interactions with other rigids."), true);
    info->m_QuantityInfo = rigidQuantity(dimensionless, RangeType::NonNegative);
    info = addProperty(QStringLiteral("roughness"), QStringLiteral("roughness"), physics,
        QStringLiteral(
            "The roughness of the surface as a factor of the fluid viscosity in contact. Determines the total "
            "friction of the fluid-solid interface."),
        true);
    info->m_QuantityInfo = rigidQuantity(dimensionless, RangeType::NonNegative);
    info = addProperty(QStringLiteral("adhesion"), QStringLiteral("adhesion"), physics,
        QStringLiteral("Defines the adhesiveness of the solid object. For the potential force cohesion model, adhesion "
                       "is a factor. The effective adhesion is computed by multiplying this factor with the cohesion "
                       "of the fluid in contact. For the pairwise force it is an absolute and independent value. For "
                       "this model, a larger adhesion than cohesion value results in stronger forces between fluid "
                       "and solid than the cohesion forces of fluid to fluid particles."),
        true);
    info->m_QuantityInfo = rigidQuantity(dimensionless, RangeType::NonNegative);
    info = addProperty(QStringLiteral("density"), QStringLiteral("density"), physics,
        QStringLiteral("The density of the object. Together with the volume, this defines the mass."), true);
    info->m_QuantityInfo
        = rigidQuantity(Units::Unit(units::density::kilograms_per_cubic_meter {}), RangeType::NonNegative);
    info = addProperty(QStringLiteral("restitutiveCoefficient"), QStringLiteral("Coefficient of Restitution"),
        QStringLiteral("Impulse Boundary Handling"), QStringLiteral("Bounciness of snow-rigid interaction."), true);
    info->m_QuantityInfo = rigidQuantity(dimensionless, RangeType::NonNegative);
    info = addProperty(QStringLiteral("volume"), QStringLiteral("volume"), dynamicSettings,
        QStringLiteral("Shows the current volume of the (scaled) object."), false);
    info->m_QuantityInfo = rigidQuantity(Units::Unit(units::volume::cubic_meters {}), RangeType::NonNegative);
    info = addProperty(QStringLiteral("mass"), QStringLiteral("mass"), dynamicSettings,
        QStringLiteral("Shows the current mass of the object."), false);
    info->m_QuantityInfo = rigidQuantity(Units::Unit(units::mass::kilograms {}), RangeType::NonNegative);
    info = addProperty(QStringLiteral("linearVelocity"), QStringLiteral("linear velocity"), rigidBody,
        QStringLiteral("The current linear velocity of the object."), false);
    info->m_QuantityInfo = rigidQuantity(metrePerSecond, RangeType::Unbounded);
    info = addProperty(QStringLiteral("angularVelocity"), QStringLiteral("angular velocity"), rigidBody,
        QStringLiteral("The current angular velocity of the object."), false);
    info->m_QuantityInfo
        = rigidQuantity(Units::Unit(units::angular_velocity::radians_per_second {}), RangeType::Unbounded);
    info = addProperty(QStringLiteral("inertiaTensor"), QStringLiteral("inertia tensor"), dynamicSettings,
        QStringLiteral("The unrotated inertia tensor of the object. Note that this is only correctly calculated when "
                       "starting the simulation."),
        false);
    info->m_QuantityInfo = rigidQuantity(kilogramSquareMetre, RangeType::NonNegative);
    info->m_Writable = false;
    addProperty(QStringLiteral("useUserDefinedInertiaTensor"), QStringLiteral("use custom inertia tensor"),
        dynamicSettings, QStringLiteral("If enabled, a custom inertia tensor can be entered."), false);
    info = addProperty(QStringLiteral("userDefinedInertiaTensor"), QStringLiteral("custom inertia tensor"),
        dynamicSettings, QStringLiteral("The unrotated inertia tensor of the object."), false);
    info->m_QuantityInfo = rigidQuantity(kilogramSquareMetre, RangeType::NonNegative);
    for (const char axis : { 'X', 'Y', 'Z' }) {
        const QString lower = QString(QChar(axis)).toLower();
        addProperty(QStringLiteral("freezeMovement") + QChar(axis), QStringLiteral("freeze movement ") + QChar(axis),
            constrain, QStringLiteral("Suppresses movements along the %1-axis.").arg(lower), true);
    }
    for (const char axis : { 'X', 'Y', 'Z' }) {
        const QString lower = QString(QChar(axis)).toLower();
        addProperty(QStringLiteral("freezeRotation") + QChar(axis), QStringLiteral("freeze rotation ") + QChar(axis),
            constrain, QStringLiteral("Suppresses rotations around the %1-axis.").arg(lower), true);
    }
    info = addProperty(QStringLiteral("flipMesh"), QStringLiteral("flip mesh"), QStringLiteral("General"),
        QStringLiteral("Changes the direction of the surface. Inside-pointing areas point outside, and vice versa."),
        false);
    info->m_Visibility = Visibility::Advanced;
    addProperty(QStringLiteral("showBoundingBox"), QStringLiteral("show bounding box"), appearance,
        QStringLiteral("Defines whether the bounding box of the object should be drawn."), false);
    info = addProperty(QStringLiteral("extent"), QStringLiteral("extent"), appearance,
        QStringLiteral("The extent of the object (read-only)."), false);
    info->m_QuantityInfo = rigidQuantity(metre, RangeType::NonNegative);
    info = addProperty(QStringLiteral("userPivot"), QStringLiteral("pivot"), transformation,
        QStringLiteral("The pivot position in local object space."), false);
    info->m_QuantityInfo = rigidQuantity(metre, RangeType::Unbounded);
    addProperty(QStringLiteral("applyScaleOnPivot"), QStringLiteral("apply scaling on pivot"), transformation,
        QStringLiteral("Toggles the scaling to be applied on the pivot or not."), false);
    addProperty(QStringLiteral("twoSidedLighting"), QStringLiteral("two-sided lighting"), appearance,
        QStringLiteral("Enables or disables two-sided lighting. If two-sided lighting is enabled, backface culling is "
                       "enabled."),
        false);
    addProperty(QStringLiteral("bounciness"), QStringLiteral("bounciness"), bulletSettings,
        QStringLiteral("Physical bounciness of the object. The resulting bounce is dependant on the bounciness of both "
                       "colliding rigids."),
        true);
    addProperty(QStringLiteral("rollingFriction"), QStringLiteral("rolling friction"), bulletSettings,
        QStringLiteral("The rolling friction coefficient of the rigid relevant for interactions with other rigids."),
        true);
    addProperty(QStringLiteral("excludeFromRBSimulation"), QStringLiteral("ignore in rigid body simulation"), rigidBody,
        QStringLiteral("When enabled, the solid will not be considered when simulating rigid body dynamics, no matter "
                       "what rigid type or behavior state it has."),
        true);
    addProperty(QStringLiteral("opacity"), QStringLiteral("opacity"), appearance,
        QStringLiteral("Sets the opacity of the object."), true);

    Physical::addProperties();
    forPropertyIfExisting(
        "timestep", [](PropertyMetaInfo* timestep) { timestep->m_Visibility = Visibility::Advanced; });
    setShowBoundingBox(false);
}

void Rigid::enableDisableProperties()
{
    Physical::enableDisableProperties();
    setPropertyGroupEnabled(QStringLiteral("Dynamic Settings"), m_rigidType == dynamic);
    setPropertyGroupEnabled(QStringLiteral("Bullet Settings"), m_bulletPhysicsObject != nullptr);
    if (m_bulletPhysicsObject) {
        setShowInPropertyEditor("userDefinedInertiaTensor", false);
        setShowInPropertyEditor("inertiaTensor", true);
    } else {
        setShowInPropertyEditor("userDefinedInertiaTensor", m_useUserDefinedInertiaTensor);
        setShowInPropertyEditor("inertiaTensor", !m_useUserDefinedInertiaTensor);
    }
}

// Set-up and the per-step updates.

bool Rigid::initInstance(Constants::InitMode mode)
{
    const bool initialized = Physical::initInstance(mode);
    if (initialized) {
        synchronizeMassWithDensityAndVolume();
        updateSimdResources();
    }
    return initialized;
}

void Rigid::updateProperties()
{
    if (m_virtualFluidMode)
        return;
    Physical::updateProperties();
    const SceneContext* owner = sceneContext();
    if (!owner)
        return;
    const SceneState& state = owner->sceneState();
    const bool cached = behavior() == NodeState::cache || (m_rigidType == dynamic && !state.m_isSimulating);
    if (!cached)
        return;

    const int frame = getCurrentObjectFrame();
    const FrameInfo& info = frameInfo();
    const auto entry = [this](int f) -> const RigidFrameCache* {
        if (f < 0)
            return nullptr;
        const auto found = m_frameCache.find(static_cast<std::uint32_t>(f));
        return found == m_frameCache.end() ? nullptr : &found->second;
    };
    if (frame <= info.first || frame >= info.last) {
        if (const RigidFrameCache* e = entry(frame <= info.first ? info.first : info.last))
            applyCachedPose(*e);
        return;
    }
    const RigidFrameCache* a = entry(frame);
    const RigidFrameCache* b = entry(frame + 1);
    if (!a || !b)
        return;
    // The fraction of the frame's own interval, so that a frame-rate change between segments does not
    // extrapolate: time(f) and time(f + 1) come from the segments that hold those frames.
    const FrameMapper& mapper = objectFrameMapper();
    const double t0 = mapper.computeFrameTime(frame);
    const double t1 = mapper.computeFrameTime(frame + 1);
    // At a frame's own time the pose is the frame's, not a blend through quaternions that rounds its angles: a
    // run that goes on from the frame starts from the pose the run that saved it had.
    if (!(t1 > t0) || state.m_time == t0) {
        applyCachedPose(*a);
        return;
    }
    applyCachedPose(*a, *b, (state.m_time - t0) / (t1 - t0));
}

void Rigid::applyCachedPose(const RigidFrameCache& entry)
{
    setPosition(entry.m_position);
    setOrientationAsEulerAngles(entry.m_orientation);
    if (loadScaleFromCache())
        setScale(entry.m_scale);
}

void Rigid::applyCachedPose(const RigidFrameCache& a, const RigidFrameCache& b, double u)
{
    setPosition(a.m_position * (1.0 - u) + b.m_position * u);
    if (loadScaleFromCache())
        setScale(a.m_scale * (1.0 - u) + b.m_scale * u);
    const Math::quatd q1 = Math::RotationUtils::quaternionsFromEulerAngles(a.m_orientation);
    const Math::quatd q2 = Math::RotationUtils::quaternionsFromEulerAngles(b.m_orientation);
    setOrientationAsEulerAngles(Math::RotationUtils::eulerAnglesFromQuaternion(blendOrientations(q1, q2, u)));
}

void Rigid::updatePropertiesBasedOnTimestep(double timestep)
{
    if (m_virtualFluidMode)
        return;
    if ((m_rigidType == scripted || m_rigidType == guided) && behavior() != NodeState::cache) {
        vec3d linear(0.0, 0.0, 0.0);
        vec3d angular(0.0, 0.0, 0.0);
        vec3d scaling(0.0, 0.0, 0.0);
        const double time = scene() ? sceneContext()->sceneState().m_time : 0.0;
        keyframeVelocities(&linear, &angular, &scaling, time, timestep);
        setLinearVelocity(linear);
        setAngularVelocity(angular);
        setScalingVelocity(scaling);
    }
    setStatisticsChanged();
}

} // namespace Merix::Core
