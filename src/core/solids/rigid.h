#pragma once

#include "core/field_interfaces/external_forces.h"
#include "core/field_interfaces/tensor_field_interface.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/line_geometry.h"
#include "core/geometry/rigid_frame_cache.h"
#include "core/objects/connections.h"
#include "core/objects/opacity_interface.h"
#include "core/objects/physical.h"
#include "core/solids/bullet_pointers.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/symmetric_matrix33.h"
#include "core/utility/math/vec.h"

#include <QtCore/QVariant>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace Merix::Core {

class Bullet;
class BulletPhysicsObject;
class ParticleRigidBodyObject;
class Ray;
class StatisticRegisterItemBase;

/// Base of every solid of a scene: a placed physical object with a surface mesh, a rigid type that decides how
/// it moves, mass from density and volume, rigid-body velocities, coupling, friction and freeze settings, and
/// display settings. It is also a velocity field (its "VelocityField" output): other objects sample its surface
/// velocity at any point.
///
/// Motion (rigid_motion.cpp): the velocity of a point p is v + ω × (p − g) + s ⊙ (p − g) about the global
/// position g. The four-lane form reads only single-precision broadcasts of g, v, ω and s, which every setter
/// refreshes; it runs on many threads at once in the solvers' loops, while the setters belong to the phases that
/// move solids. Geometry, display and statistics: rigid_geometry.cpp.
class Rigid : public Physical, public OpacityInterface, public TensorFieldInterface
{
    Q_OBJECT
    Q_PROPERTY(RigidType rigidType READ rigidType WRITE setRigidType)
    Q_PROPERTY(bool twoWayCoupling READ twoWayCoupling WRITE setTwoWayCoupling)
    Q_PROPERTY(double rigidFriction READ rigidFriction WRITE setRigidFriction)
    Q_PROPERTY(double roughness READ roughness WRITE setRoughness)
    Q_PROPERTY(double adhesion READ adhesion WRITE setAdhesion)
    Q_PROPERTY(double density READ density WRITE setDensity)
    Q_PROPERTY(double restitutiveCoefficient READ restitutiveCoefficient WRITE setRestitutiveCoefficient)
    Q_PROPERTY(double volume READ volume)
    Q_PROPERTY(double mass READ mass)
    Q_PROPERTY(Merix::Math::vec3d linearVelocity READ linearVelocity WRITE setLinearVelocitySetting)
    Q_PROPERTY(Merix::Math::vec3d angularVelocity READ angularVelocity WRITE setAngularVelocitySetting)
    Q_PROPERTY(Merix::Math::SymmetricMatrix33d inertiaTensor READ inertiaTensor STORED false)
    Q_PROPERTY(bool useUserDefinedInertiaTensor READ useUserDefinedInertiaTensor WRITE setUseUserDefinedInertiaTensor)
    Q_PROPERTY(Merix::Math::SymmetricMatrix33d userDefinedInertiaTensor READ userDefinedInertiaTensor WRITE
            setUserDefinedInertiaTensor)
    Q_PROPERTY(bool freezeMovementX READ freezeMovementX WRITE setFreezeMovementX)
    Q_PROPERTY(bool freezeMovementY READ freezeMovementY WRITE setFreezeMovementY)
    Q_PROPERTY(bool freezeMovementZ READ freezeMovementZ WRITE setFreezeMovementZ)
    Q_PROPERTY(bool freezeRotationX READ freezeRotationX WRITE setFreezeRotationX)
    Q_PROPERTY(bool freezeRotationY READ freezeRotationY WRITE setFreezeRotationY)
    Q_PROPERTY(bool freezeRotationZ READ freezeRotationZ WRITE setFreezeRotationZ)
    Q_PROPERTY(bool flipMesh READ flipMesh WRITE setFlipMesh)
    Q_PROPERTY(bool showBoundingBox READ showBoundingBox WRITE setShowBoundingBox STORED false)
    Q_PROPERTY(Merix::Math::vec3f extent READ extent STORED false)
    Q_PROPERTY(bool twoSidedLighting READ twoSidedLighting WRITE setTwoSidedLighting)
    Q_PROPERTY(double bounciness READ bounciness WRITE setBounciness)
    Q_PROPERTY(double rollingFriction READ rollingFriction WRITE setRollingFriction)
    Q_PROPERTY(bool excludeFromRBSimulation READ excludeFromRBSimulation WRITE setExcludeFromRBSimulation)
    Q_PROPERTY(double opacity READ opacitySetting WRITE setOpacity)
    Q_PROPERTY(double viscosity READ viscosity WRITE setViscosity STORED false)

public:
    /// How the solid moves; the key names are scene-file vocabulary.
    enum RigidType : std::int32_t {
        /// Moved by the rigid-body world from forces.
        dynamic = 0,
        /// Moved by its keyframed or imported transform; velocities from the keys.
        scripted = 1,
        /// Does not move; still a boundary of the liquids.
        stationary = 2,
        /// Moved like a scripted solid, but the liquids' forces on it are gathered.
        guided = 3,
    };
    Q_ENUM(RigidType)

    /// The pose keys a dynamic solid keeps without applying them.
    static constexpr std::array<const char*, 4> kDynamicPoseKeys
        = { "positionX", "positionY", "positionZ", "orientation" };
    /// The four-lane broadcasts: global position, linear, angular and scaling velocity, x, y, z each.
    enum SimdResource : int { kGx, kGy, kGz, kVx, kVy, kVz, kWx, kWy, kWz, kSx, kSy, kSz, kSimdResourceCount };

    explicit Rigid(PluginFactory* factory = nullptr);
    /// Unlinks the velocity-field output before the members go.
    ~Rigid() override;

    // Settings (the Qt properties).
    RigidType rigidType() const { return m_rigidType; }
    /// A change re-applies the pose-key rule, marks the collision shape, re-runs the editor rules and marks the
    /// scene changed; the current type changes nothing.
    virtual void setRigidType(RigidType type);
    bool twoWayCoupling() const { return m_twoWayCoupling; }
    void setTwoWayCoupling(bool on) { m_twoWayCoupling = on; }
    double rigidFriction() const { return m_rigidFriction; }
    void setRigidFriction(double value) { m_rigidFriction = value; }
    double rollingFriction() const { return m_rollingFriction; }
    void setRollingFriction(double value) { m_rollingFriction = value; }
    double bounciness() const { return m_bounciness; }
    void setBounciness(double value) { m_bounciness = value; }
    double roughness() const { return m_roughness; }
    void setRoughness(double value) { m_roughness = value; }
    double adhesion() const { return m_adhesion; }
    void setAdhesion(double value) { m_adhesion = value; }
    /// The fluid friction of older scenes, only read by their conversion; no metadata, not stored.
    double viscosity() const { return m_viscosity; }
    void setViscosity(double value) { m_viscosity = value; }
    double restitutiveCoefficient() const { return m_restitutiveCoefficient; }
    void setRestitutiveCoefficient(double value) { m_restitutiveCoefficient = value; }
    /// kg/m³; stored as written, then the mass follows.
    double density() const { return m_density; }
    void setDensity(double density);
    /// The shape's volume in m³, scaled.
    virtual double volume() const = 0;
    /// kg; never negative, a NaN is stored as 0.
    double mass() const { return m_mass; }
    void setMass(double mass);
    /// mass := volume × density, then the collision shape is marked.
    void synchronizeMassWithDensityAndVolume();
    bool useUserDefinedInertiaTensor() const { return m_useUserDefinedInertiaTensor; }
    void setUseUserDefinedInertiaTensor(bool on);
    const Math::SymmetricMatrix33d& userDefinedInertiaTensor() const { return m_userDefinedInertiaTensor; }
    void setUserDefinedInertiaTensor(const Math::SymmetricMatrix33d& tensor);
    /// From the particle rigid-body world's object, else the Bullet object's shape, else zero; the user-defined
    /// tensor is the worlds' own business. Defined with the Bullet physics object (bullet_physics_object.cpp).
    Math::SymmetricMatrix33d inertiaTensor() const;
    // A frozen axis also zeroes that velocity component at once (without refreshing the four-lane copies).
    bool freezeMovementX() const { return m_freezeMovement[0]; }
    bool freezeMovementY() const { return m_freezeMovement[1]; }
    bool freezeMovementZ() const { return m_freezeMovement[2]; }
    bool freezeRotationX() const { return m_freezeRotation[0]; }
    bool freezeRotationY() const { return m_freezeRotation[1]; }
    bool freezeRotationZ() const { return m_freezeRotation[2]; }
    void setFreezeMovementX(bool on) { setFreezeMovement(0, on); }
    void setFreezeMovementY(bool on) { setFreezeMovement(1, on); }
    void setFreezeMovementZ(bool on) { setFreezeMovement(2, on); }
    void setFreezeRotationX(bool on) { setFreezeRotation(0, on); }
    void setFreezeRotationY(bool on) { setFreezeRotation(1, on); }
    void setFreezeRotationZ(bool on) { setFreezeRotation(2, on); }
    bool excludeFromRBSimulation() const { return m_excludeFromRBSimulation; }
    void setExcludeFromRBSimulation(bool exclude) { m_excludeFromRBSimulation = exclude; }
    bool flipMesh() const { return m_flipMesh; }
    /// Flips the solid's own mesh on a change (also when a derived class serves another mesh).
    virtual Constants::ReturnType setFlipMesh(bool flip);
    bool showBoundingBox() const { return m_showBoundingBox; }
    /// Brings the box up to date when switched on; "extent" is shown exactly while it is on.
    void setShowBoundingBox(bool show);
    /// Maximum minus minimum of the stored world box; zero while the box is invalid.
    Math::vec3f extent() const;
    bool twoSidedLighting() const { return m_twoSidedLighting; }
    void setTwoSidedLighting(bool on) { m_twoSidedLighting = on; }
    double opacitySetting() const { return m_opacity; }
    void setOpacity(double opacity) { m_opacity = opacity; }

    /// Set while the boundary-particle solid serves as virtual fluid particles; both property updates then do
    /// nothing.
    bool virtualFluidMode() const { return m_virtualFluidMode; }
    void setVirtualFluidMode(bool on) { m_virtualFluidMode = on; }

    // Mesh.
    /// The surface in object space; derived solids may serve another mesh.
    virtual const IndexedTriMesh& triangleMesh() const { return m_triMesh; }
    virtual IndexedTriMesh& triangleMesh() { return m_triMesh; }
    virtual void setTriMesh(const IndexedTriMesh& mesh) { m_triMesh = mesh; }
    /// The mesh the boundary particles are sampled from.
    virtual const IndexedTriMesh& particleMesh() const { return triangleMesh(); }

    // Frame cache: the saved state per frame, and how the pose follows it.
    std::map<std::uint32_t, RigidFrameCache>& frameCache() { return m_frameCache; }
    const std::map<std::uint32_t, RigidFrameCache>& frameCache() const { return m_frameCache; }
    /// Whether a cached pose also sets the scale; false here.
    virtual bool loadScaleFromCache() const;
    /// The keyframed velocities at time `t` over the step `dt`.
    void keyframeVelocities(Math::vec3d* linear, Math::vec3d* angular, Math::vec3d* scaling, double t, double dt);
    // Saved frames (rigid_frames.cpp).
    /// Whether the pose belongs in the state files: a cached solid's cacheData, never a scripted one's.
    bool needsSaveTransformFrameData() const;
    /// Records the current pose, scale and velocities as the cache entry of the current object frame.
    Constants::ReturnType saveFrameData(const SceneState& state) override;
    /// Sets the velocities that belong to the current frame; the pose follows in updateProperties.
    Constants::ReturnType loadFrameData(const SceneState& state) override;
    /// The value the scene file keeps for the start-state setting `name` ("position", "orientation", "linearVelocity",
    /// "angularVelocity") of a solid whose pose follows its saved frames outside a run (a dynamic or cached solid):
    /// the state frame 0 shows, whichever frame is shown, so that a reopened run from frame 0 is the run that saved
    /// it. Nothing for any other setting or solid, or while the frame cache holds no state of the start.
    std::optional<QVariant> startStateSetting(const QString& name) const;
    /// Stores `cache` as the entry of `frame` and widens the cached range.
    void cacheFrame(const RigidFrameCache& cache, int frame);
    /// Called once the frame cache of an opened scene is filled: a scene file of an earlier version kept the pose
    /// and velocities of the frame shown when it was saved, which the scene's load takes as velocities set at the
    /// start frame. Where the file's pose is not the first stored frame's (the pose today's files keep), its
    /// velocities are no start either: the start frame shows its own stored state, and the start velocities are
    /// the ones stored at frame 0.
    void settleStartOfOpenedScene();
    void clearRigidCache() { m_frameCache.clear(); }
    /// Forgets the saved state unless the solid is cached; true. A dynamic solid goes back to its start first: the
    /// pose and velocities the scene file keeps as its start (startStateSetting), which frame 0 then shows.
    bool cleanData() override;
    /// Crops the frame cache, then the placed object's data; nothing outside a scene.
    void deleteData(const Utility::DeleteRequest& request) override;
    /// The velocities of cached motion at `frame` (time `t`): from the entries of `frame` and `frame` + 1 and
    /// the motion of the transform parent. Untouched outside a scene; zero when the frame interval has no
    /// positive finite length.
    void cacheVelocities(Math::vec3d* linear, Math::vec3d* angular, Math::vec3d* scaling, int frame, double t);

    // Motion (rigid_motion.cpp).
    const Math::vec3d& linearVelocity() const { return m_linearVelocity; }
    const Math::vec3d& angularVelocity() const { return m_angularVelocity; }
    /// Per axis, the factor of the offset from the global position (see setScalingVelocity).
    const Math::vec3d& scalingVelocity() const { return m_scalingVelocity; }
    void setLinearVelocity(const Math::vec3d& velocity);
    void setAngularVelocity(const Math::vec3d& velocity);
    /// The settings "linear velocity" and "angular velocity": outside a run they are a dynamic solid's start
    /// state, the velocity it has in frames that hold none of its own (its start, before any run or after a
    /// reset), and the velocity a run from the frame shown when they were set starts with, whether `simulate` loads
    /// that frame again or single steps go on from it. During a run they set the live velocity.
    void setLinearVelocitySetting(const Math::vec3d& velocity);
    void setAngularVelocitySetting(const Math::vec3d& velocity);
    /// `rate` is the rate of change of the scale per axis. Half of it becomes the velocity of the box's farthest
    /// coordinate per axis relative to the global position, falling off linearly to zero at that position; an
    /// axis whose farthest coordinate is the global position gets 0. Nothing happens when half the rate equals
    /// the stored factors.
    void setScalingVelocity(const Math::vec3d& rate);
    /// Brings the world transform up to date and refreshes the four-lane broadcasts.
    virtual void updateSimdResources();
    Math::vec3d pointVelocity(const Math::vec3d& position) const;
    /// pointVelocity at four positions from the single-precision broadcasts.
    Math::vec3s pointVelocitySimd(const Math::vec3s& positions) const
    {
        const Math::simd_float4* r = m_simd.data();
        const Math::simd_float4 dx = positions[0] - r[kGx];
        const Math::simd_float4 dy = positions[1] - r[kGy];
        const Math::simd_float4 dz = positions[2] - r[kGz];
        return Math::vec3s(r[kVx] + r[kWy] * dz - r[kWz] * dy + r[kSx] * dx,
            r[kVy] + r[kWz] * dx - r[kWx] * dz + r[kSy] * dy, r[kVz] + r[kWx] * dy - r[kWy] * dx + r[kSz] * dz);
    }
    const std::array<Math::simd_float4, kSimdResourceCount>& simdResources() const { return m_simd; }
    /// Two-way coupled, dynamic or guided, and active.
    bool requiresForces() const;
    /// Static as a placed object, and neither dynamic nor cached.
    bool hasStaticTransform() const override;
    /// The double-precision sum of computeRigidForce over the connected active force fields, in connection
    /// order; fields in another state are not asked. Called once per step, outside any parallel region.
    ExternalForces getExternalForces() const;
    /// Puts the pivot at the centre of the mesh's best-fitting box and the pivot orientation along its axes,
    /// keeping the world placement.
    void computeSystem();

    // Geometry, display and statistics (rigid_geometry.cpp).
    /// Recomputes the world box from the mesh when it is marked; whether the stored box is valid.
    bool updateAABB() override;
    void setBoundingBoxDirty() { m_boundingBoxDirty = true; }
    /// For overrides of updateAABB that compute the box without the mesh.
    void clearBoundingBoxDirty() { m_boundingBoxDirty = false; }
    bool isBoundingBoxDirty() const { return m_boundingBoxDirty; }
    /// A changed scale marks the box and the collision shape and re-synchronises the mass.
    Constants::ReturnType setScale(const Math::vec3d& scale) override;
    /// Distance along the ray to the nearest hit of the world-space mesh, −1 for none. Degenerate triangles are
    /// skipped. Opens its own OpenMP region; the mesh and the placement must not change meanwhile.
    float raycastSlow(const Ray& ray);
    /// The opacity setting as the connected material corrects it.
    double opacity() const override;
    /// Not while invisible, nor at opacity 0.
    bool isVisible() const override;
    /// The mesh, and the box lines (in object space) while the box is shown and valid.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;
    /// The observers (physics objects) rebuild their bodies.
    void setDirtyCollisionShape() { m_collisionShapeDirty.setDirty(); }
    DirtyFlag& collisionShapeDirtyFlag() { return m_collisionShapeDirty; }
    /// The shape type's own bundle, wrapped in a compound shape at the pivot unless the pivot is the origin.
    BulletPointers createBulletCollisionShape();
    virtual BulletPointers computeBulletCollisionShape() = 0;
    /// Attaches a new Bullet physics object (owned by the component list) and re-runs the editor rules.
    void addBulletPhysicsObject(Bullet* world);
    /// Destroys every Bullet physics object among the components, keeping the others in order.
    void removeBulletPhysicsObject();
    BulletPhysicsObject* bulletPhysicsObject() const { return m_bulletPhysicsObject; }
    /// The solid's state in the particle rigid-body world; not owned.
    ParticleRigidBodyObject* particleRigidBodyObject() const { return m_particleRigidBodyObject; }
    void setParticleRigidBodyObject(ParticleRigidBodyObject* object) { m_particleRigidBodyObject = object; }
    /// Logs position, rotation and both velocities, with the world transform brought up to date.
    void logPositionAndVelocityStatistics();

    /// "VelocityField" output.
    TensorFieldSlot::Output& velocityFieldOutputSlot() { return m_velocityFieldOutput; }
    /// Unless inactive.
    virtual bool shouldBeInPhysicsWorld() const;

    // The velocity field.
    std::string quantityName() const override;
    TensorFieldEnums::QuantityType quantityType() const override;
    /// pointVelocity; the fallback is not used.
    Math::vec3d getVectorAtPos(const Math::vec3d& position, const Math::vec3d& fallback) const override;
    bool canImport() const override;

    // Node hooks.
    void addProperties() override;
    void addPropertyGroups() override;
    using Physical::addPropertyGroups;
    void enableDisableProperties() override;
    /// After the placed object's set-up: the mass from volume and density, and the four-lane broadcasts.
    bool initInstance(Constants::InitMode mode) override;
    /// Also takes the pose from the frame cache for cached solids, and for dynamic ones outside a run.
    void updateProperties() override;
    /// Scripted and guided solids take their velocities from their keys.
    void updatePropertiesBasedOnTimestep(double timestep) override;
    bool gathersStatsInPostprocessing() const override;
    bool isPostprocessor() const override;
    void registerStatistics() override;
    void prepareStatistics() override;
    Utility::MemoryConsumption memoryConsumption() const override;

protected:
    void setFreezeMovement(int axis, bool on);
    void setFreezeRotation(int axis, bool on);
    /// The pose of one cache entry, or the blend of two at `u` (0 gives `a`, 1 gives `b`).
    void applyCachedPose(const RigidFrameCache& entry);
    void applyCachedPose(const RigidFrameCache& a, const RigidFrameCache& b, double u);

    IndexedTriMesh m_triMesh;
    RigidType m_rigidType = scripted;
    double m_density = 1000.0;
    double m_mass = 100.0;
    bool m_twoWayCoupling = true;
    bool m_freezeMovement[3] = { false, false, false };
    bool m_freezeRotation[3] = { false, false, false };
    bool m_excludeFromRBSimulation = false;
    double m_rigidFriction = 0.5;
    double m_rollingFriction = 0.5;
    double m_bounciness = 0.0;
    bool m_useUserDefinedInertiaTensor = false;
    Math::SymmetricMatrix33d m_userDefinedInertiaTensor { 1.0, 0.0, 0.0, 1.0, 0.0, 1.0 };
    double m_viscosity = 0.0005;
    double m_roughness = 1.0;
    double m_adhesion = 0.65;
    double m_restitutiveCoefficient = 0.0;
    bool m_flipMesh = false;
    bool m_showBoundingBox = false;
    bool m_twoSidedLighting = true;
    double m_opacity = 1.0;
    bool m_boundingBoxDirty = true;
    bool m_virtualFluidMode = false;

private:
    void onGlobalPositionChanged(const Math::vec3d& position, const Math::vec3d& oldPosition);
    void onGlobalOrientationChanged();
    /// Outside a run: `velocity` becomes the start state `start`, and the shown frame the one it was set at.
    void keepAsStartVelocity(Math::vec3d& start, const Math::vec3d& velocity);

    Math::vec3d m_linearVelocity { 0.0, 0.0, 0.0 };
    Math::vec3d m_angularVelocity { 0.0, 0.0, 0.0 };
    Math::vec3d m_startLinearVelocity { 0.0, 0.0, 0.0 };
    Math::vec3d m_startAngularVelocity { 0.0, 0.0, 0.0 };
    /// The frame shown when a velocity setting was last written outside a run, until another frame is loaded.
    std::optional<int> m_velocitySetAtFrame;
    Math::vec3d m_scalingVelocity { 0.0, 0.0, 0.0 };
    std::array<Math::simd_float4, kSimdResourceCount> m_simd {};
    std::map<std::uint32_t, RigidFrameCache> m_frameCache;
    DirtyFlag m_collisionShapeDirty;
    LineGeometry m_boundingBoxLines;
    BulletPhysicsObject* m_bulletPhysicsObject = nullptr;
    ParticleRigidBodyObject* m_particleRigidBodyObject = nullptr;
    TensorFieldSlot::Output m_velocityFieldOutput;
    /// Triangles, Vertices, Position, Rotation, Linear Velocity, Angular Velocity; owned by the statistics.
    std::array<StatisticRegisterItemBase*, 6> m_statistics {};
};

} // namespace Merix::Core
