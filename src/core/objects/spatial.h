#pragma once

#include "core/objects/connections.h"
#include "core/objects/frame_info.h"
#include "core/objects/node.h"
#include "core/utility/aabb.h"
#include "core/utility/color32.h"
#include "core/utility/constants.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/vec.h"

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {

class GeometryProvider;

/// Base of every placed scene object: a local pose (position, rotation, scale, pivot and pivot orientation)
/// under an optional transform parent, the world pose composed from both, motion over time, a bounding box
/// and appearance settings.
///
/// The world pose is lazy: changing a local quantity marks the object and its transform children dirty;
/// transform(), updateWorldTransform(), reading "globalPosition" and the world/local conversions recompute
/// it. A recomputation updates the children at once. "Global" in names means world values.
class Spatial : public Node
{
    Q_OBJECT
    Q_PROPERTY(RenderMode renderMode READ renderMode WRITE setRenderMode)
    Q_PROPERTY(Merix::Math::vec3d position READ position WRITE setPosition)
    Q_PROPERTY(Merix::Math::vec3d globalPosition READ globalPosition)
    Q_PROPERTY(double positionX READ positionX WRITE setPositionX STORED false)
    Q_PROPERTY(double positionY READ positionY WRITE setPositionY STORED false)
    Q_PROPERTY(double positionZ READ positionZ WRITE setPositionZ STORED false)
    Q_PROPERTY(Merix::Math::eulerd orientation READ orientation WRITE setOrientationAsEulerAngles)
    Q_PROPERTY(double orientationPHI READ orientationPHI WRITE setOrientationPHI STORED false)
    Q_PROPERTY(double orientationTHETA READ orientationTHETA WRITE setOrientationTHETA STORED false)
    Q_PROPERTY(double orientationPSI READ orientationPSI WRITE setOrientationPSI STORED false)
    Q_PROPERTY(Merix::Math::vec3d scale READ scale WRITE setScale NOTIFY scaleChanged)
    Q_PROPERTY(double scaleX READ scaleX WRITE setScaleX STORED false)
    Q_PROPERTY(double scaleY READ scaleY WRITE setScaleY STORED false)
    Q_PROPERTY(double scaleZ READ scaleZ WRITE setScaleZ STORED false)
    Q_PROPERTY(bool applyScaleOnPivot READ applyScaleOnPivot WRITE setApplyScaleOnPivot)
    Q_PROPERTY(Merix::Math::vec3d userPivot READ pivot WRITE setPivot_FixPosition STORED false)
    Q_PROPERTY(Merix::Math::vec3d pivot READ pivot WRITE setPivot NOTIFY pivotChanged)
    Q_PROPERTY(Merix::Math::quatd pivotOrientationQuat READ pivotOrientationQuat WRITE setPivotOrientationQuat NOTIFY
            pivotOrientationQuatChanged)
    Q_PROPERTY(bool allowAdjustOwnTransform READ allowAdjustOwnTransform WRITE setAllowAdjustOwnTransform)
    Q_PROPERTY(bool allowAdjustChildTransform READ allowAdjustChildTransform WRITE setAllowAdjustChildTransform)
    Q_PROPERTY(Color32 color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(bool excludeFromReflections READ excludeFromReflections WRITE setExcludeFromReflections)
    Q_PROPERTY(FrameInfo frameInfo READ frameInfo WRITE setFrameInfo)
    Q_PROPERTY(PositionControl positionControlMode READ positionControlMode WRITE setPositionControlMode)
    Q_PROPERTY(OrientationControl orientationControlMode READ orientationControlMode WRITE setOrientationControlMode)
    Q_PROPERTY(TransformInheritanceMode transformInheritanceMode READ transformInheritanceMode WRITE
            setTransformInheritanceMode)
    Q_PROPERTY(Merix::Math::vec3d objectVelocity READ objectVelocity WRITE setObjectVelocity)
    Q_PROPERTY(Merix::Math::vec3d startPosition READ startPosition WRITE setStartPosition)
    Q_PROPERTY(Merix::Math::vec3d acceleration READ acceleration WRITE setAcceleration)
    Q_PROPERTY(Merix::Math::vec3d startVelocity READ startVelocity WRITE setStartVelocity)
    Q_PROPERTY(Merix::Math::vec3d localRotationAxis READ localRotationAxis WRITE setLocalRotationAxis)
    Q_PROPERTY(double currentRotation READ currentRotation WRITE setCurrentRotation)
    Q_PROPERTY(double rotationStart READ rotationStart WRITE setRotationStart)
    Q_PROPERTY(double rotationsPerSecond READ rotationsPerSecond WRITE setRotationsPerSecond)
    Q_PROPERTY(double rotationsPerMinute READ rotationsPerMinute STORED false)
    Q_PROPERTY(double pivotX READ pivotX WRITE setPivotX STORED false)
    Q_PROPERTY(double pivotY READ pivotY WRITE setPivotY STORED false)
    Q_PROPERTY(double pivotZ READ pivotZ WRITE setPivotZ STORED false)
    Q_PROPERTY(double objectVelocityX READ objectVelocityX WRITE setObjectVelocityX STORED false)
    Q_PROPERTY(double objectVelocityY READ objectVelocityY WRITE setObjectVelocityY STORED false)
    Q_PROPERTY(double objectVelocityZ READ objectVelocityZ WRITE setObjectVelocityZ STORED false)
    Q_PROPERTY(double accelerationX READ accelerationX WRITE setAccelerationX STORED false)
    Q_PROPERTY(double accelerationY READ accelerationY WRITE setAccelerationY STORED false)
    Q_PROPERTY(double accelerationZ READ accelerationZ WRITE setAccelerationZ STORED false)

public:
    // Key names are stored in scene files.
    enum class RenderMode : std::int32_t {
        smoothShaded = 0,
        wireframe = 1,
        invisible = 2,
    };
    Q_ENUM(RenderMode)

    enum class PositionControl : std::int32_t {
        position = 0,
        velocity = 1,
        acceleration = 2,
    };
    Q_ENUM(PositionControl)

    enum class OrientationControl : std::int32_t {
        eulerAngles = 0,
        revolution = 1,
        revolutions_PerSecond = 2,
    };
    Q_ENUM(OrientationControl)

    /// Bits: 1 the world position follows the parent, 2 the world orientation does.
    enum class TransformInheritanceMode : std::int32_t {
        Position = 1,
        Orientation = 2,
        All = 3,
    };
    Q_ENUM(TransformInheritanceMode)

    /// One rotation held as Euler angles (degrees) and as an axis with an angle of revolution in turns;
    /// the switch says which of the two counts.
    class Rotation
    {
    public:
        Math::quatd getQuaternion() const;
        /// With `updateAxisAndAngle` the axis and angle are derived from the angles too.
        void setEulerAngles(const Math::eulerd& angles, bool updateAxisAndAngle);
        /// With `updateEulerAngles` the Euler angles are derived from the axis and angle too.
        void setAxisAndRotation(const Math::vec3d& axis, double turns, bool updateEulerAngles);
        /// Rewrites both representations.
        void setQuaternion(const Math::quatd& q);
        /// The axis scaled to length 1; (1, 0, 0) for a zero or too short axis.
        void updateNormalizedAxis();

        bool useEulerAngles() const { return m_useEulerAngles; }
        void setUseEulerAngles(bool use) { m_useEulerAngles = use; }
        const Math::eulerd& eulerAngles() const { return m_eulerAngles; }
        const Math::vec3d& axis() const { return m_axis; }
        const Math::vec3d& normalizedAxis() const { return m_normalizedAxis; }
        double turns() const { return m_turns; }

        /// (cos(a/2), n·sin(a/2)) with a = turns·2π, normalised; fails for a quaternion of length zero.
        static Math::quatd axisAngleQuaternion(const Math::vec3d& normalizedAxis, double turns);

    private:
        /// Axis and angle of `q` (normalised first).
        void setAxisAndAngleFromQuaternion(Math::quatd q);

        bool m_useEulerAngles = true;
        Math::eulerd m_eulerAngles;
        Math::vec3d m_axis { 1.0, 0.0, 0.0 };
        Math::vec3d m_normalizedAxis { 1.0, 0.0, 0.0 };
        double m_turns = 0.0;
    };

    Spatial();
    /// Releases the observers, then empties the slots (distance, clipping, transform children, transform
    /// parent) while every member is still intact, so children detaching from this object can read its pose.
    ~Spatial() override;

    // World transform.
    /// The world matrix, brought up to date first.
    const Math::matrix44d& transform();
    /// Recomputes the world pose when dirty and not already being updated; children follow at once.
    void updateWorldTransform();
    /// Sets the world-dirty flag; `true` also marks every transform child, recursively.
    void setWorldTransformDirty(bool dirty);
    bool isWorldTransformDirty() const { return m_worldDirty; }
    /// The stored world pose; not brought up to date.
    const Math::vec3d& storedGlobalPosition() const { return m_globalPosition; }
    const Math::quatd& storedGlobalOrientation() const { return m_globalOrientation; }
    /// The world orientation, brought up to date first.
    const Math::quatd& globalOrientation();
    /// The world position, brought up to date first.
    Math::vec3d globalPosition();

    /// The transform parent (first peer of the transform input slot), or null.
    Spatial* transformParent() const;
    TransformSlot::Input& transformInputSlot() { return m_transformInput; }
    TransformSlot::Output& transformOutputSlot() { return m_transformOutput; }
    ClippingSlot::Input& clippingInputSlot() { return m_clippingInput; }
    DistanceSensorSlot::Output& distanceOutputSlot() { return m_distanceOutput; }

    // Orientation.
    Math::quatd localOrientationQuat() const { return m_rotation.getQuaternion(); }
    /// P·R·P⁻¹: the rotation R applied in the frame of the pivot orientation P.
    Math::quatd fullLocalOrientationQuat() const;
    /// Sets the rotation so that fullLocalOrientationQuat() becomes `f`; no signal.
    void setFullLocalOrientationQuat(const Math::quatd& f);
    /// The full local orientation that gives world orientation `g` under the current parent.
    Math::quatd fullLocalFromGlobalOrientation(const Math::quatd& g);
    void setGlobalOrientation(const Math::quatd& g);
    const Rotation& rotation() const { return m_rotation; }

    // Position.
    Math::vec3d localFromGlobalPosition(const Math::vec3d& p);
    static Math::vec3d localFromGlobalPosition(Spatial* parent, const Math::vec3d& p);
    /// (p − origin) rotated by `q`; callers pass the inverse of the frame's orientation.
    static Math::vec3d localFromGlobalPosition(const Math::quatd& q, const Math::vec3d& origin, const Math::vec3d& p);
    Constants::ReturnType setGlobalPosition(const Math::vec3d& p);

    // Pivot.
    /// Moves the position so that the object stays in place (exactly so without scale on the pivot).
    virtual Constants::ReturnType setPivot_FixPosition(const Math::vec3d& pivot);
    /// Sets the pivot orientation and re-expresses the rotation in it, so the object does not turn.
    void setPivotOrientation_FixOrientation(const Math::quatd& pivotOrientation);
    Math::quatd globalPivotOrientationQuat();
    void setGlobalPivotOrientationQuat_FixOrientation(const Math::quatd& globalPivotOrientation);
    virtual void resetPivot();

    /// A particle position of the scaled object space in world space, from the stored world pose.
    Math::vec3f localToWorldSpaceParticlePos(const Math::vec3f& x) const;

    /// Recomputes the box; true when the object has a box to offer.
    virtual bool updateAABB();
    const AABB& aabb() const { return m_aabb; }
    virtual void reset();
    virtual void getDrawables(std::vector<GeometryProvider*>& drawables);
    virtual bool contributesToMPIDefaultAABB() const;
    virtual void syncWithWorldTransform();

    // Property access.
    RenderMode renderMode() const { return m_renderMode; }
    virtual void setRenderMode(RenderMode mode);
    const Math::vec3d& position() const { return m_position; }
    virtual Constants::ReturnType setPosition(const Math::vec3d& p);
    double positionX() const { return m_position[0]; }
    double positionY() const { return m_position[1]; }
    double positionZ() const { return m_position[2]; }
    virtual Constants::ReturnType setPositionX(double x);
    virtual Constants::ReturnType setPositionY(double y);
    virtual Constants::ReturnType setPositionZ(double z);
    const Math::eulerd& orientation() const { return m_rotation.eulerAngles(); }
    virtual Constants::ReturnType setOrientationAsEulerAngles(const Math::eulerd& angles);
    virtual Constants::ReturnType setOrientation(const Math::eulerd& angles);
    double orientationPHI() const { return orientation().phi(); }
    double orientationTHETA() const { return orientation().theta(); }
    double orientationPSI() const { return orientation().psi(); }
    virtual Constants::ReturnType setOrientationPHI(double phi);
    virtual Constants::ReturnType setOrientationTHETA(double theta);
    virtual Constants::ReturnType setOrientationPSI(double psi);
    const Math::vec3d& scale() const { return m_scale; }
    /// The largest scale factor: a unit object scaled by it keeps a size that single-precision world positions and
    /// boxes hold with room to spare.
    static constexpr double kLargestScale = 1e9;
    /// Why `s` cannot be a scale (a component that is not finite, negative or above kLargestScale); empty when it
    /// can. The setter refuses such a scale with this text as a warning.
    static std::optional<QString> scaleRefusal(const Math::vec3d& s);
    /// A scale of scaleRefusal is refused (ReturnFail, logged as a warning) and the scale kept.
    virtual Constants::ReturnType setScale(const Math::vec3d& s);
    double scaleX() const { return m_scale[0]; }
    double scaleY() const { return m_scale[1]; }
    double scaleZ() const { return m_scale[2]; }
    virtual Constants::ReturnType setScaleX(double x);
    virtual Constants::ReturnType setScaleY(double y);
    virtual Constants::ReturnType setScaleZ(double z);
    bool applyScaleOnPivot() const { return m_applyScaleOnPivot; }
    /// The position is not corrected.
    virtual void setApplyScaleOnPivot(bool apply);
    const Math::vec3d& pivot() const { return m_pivot; }
    virtual Constants::ReturnType setPivot(const Math::vec3d& pivot);
    double pivotX() const { return m_pivot[0]; }
    double pivotY() const { return m_pivot[1]; }
    double pivotZ() const { return m_pivot[2]; }
    Constants::ReturnType setPivotX(double x);
    Constants::ReturnType setPivotY(double y);
    Constants::ReturnType setPivotZ(double z);
    const Math::quatd& pivotOrientationQuat() const { return m_pivotOrientation; }
    virtual Constants::ReturnType setPivotOrientationQuat(const Math::quatd& pivotOrientation);
    bool allowAdjustOwnTransform() const { return m_allowAdjustOwnTransform; }
    void setAllowAdjustOwnTransform(bool allow) { m_allowAdjustOwnTransform = allow; }
    bool allowAdjustChildTransform() const { return m_allowAdjustChildTransform; }
    void setAllowAdjustChildTransform(bool allow) { m_allowAdjustChildTransform = allow; }
    const Color32& color() const { return m_color; }
    /// Emits colorChanged after a change.
    virtual Constants::ReturnType setColor(const Color32& color);
    bool excludeFromReflections() const { return m_excludeFromReflections; }
    void setExcludeFromReflections(bool exclude) { m_excludeFromReflections = exclude; }
    const FrameInfo& frameInfo() const { return m_frameInfo; }
    void setFrameInfo(const FrameInfo& info) { m_frameInfo = info; }
    PositionControl positionControlMode() const { return m_positionControlMode; }
    OrientationControl orientationControlMode() const { return m_orientationControlMode; }
    TransformInheritanceMode transformInheritanceMode() const { return m_transformInheritanceMode; }
    /// Stores and marks the world transform dirty; no comparison, no signal.
    void setTransformInheritanceMode(TransformInheritanceMode mode);
    const Math::vec3d& localRotationAxis() const { return m_rotation.axis(); }
    void setLocalRotationAxis(const Math::vec3d& axis);
    double currentRotation() const { return m_rotation.turns(); }
    void setCurrentRotation(double turns);

    // Motion parameters.
    const Math::vec3d& objectVelocity() const { return m_objectVelocity; }
    const Math::vec3d& startPosition() const { return m_startPosition; }
    const Math::vec3d& acceleration() const { return m_acceleration; }
    const Math::vec3d& startVelocity() const { return m_startVelocity; }
    double rotationStart() const { return m_rotationStart; }
    double rotationsPerSecond() const { return m_rotationsPerSecond; }
    double rotationsPerMinute() const { return 60.0 * m_rotationsPerSecond; }
    double objectVelocityX() const { return m_objectVelocity[0]; }
    double objectVelocityY() const { return m_objectVelocity[1]; }
    double objectVelocityZ() const { return m_objectVelocity[2]; }
    double accelerationX() const { return m_acceleration[0]; }
    double accelerationY() const { return m_acceleration[1]; }
    double accelerationZ() const { return m_acceleration[2]; }
    void setObjectVelocity(const Math::vec3d& velocity);
    void setObjectVelocityX(double x);
    void setObjectVelocityY(double y);
    void setObjectVelocityZ(double z);
    void setStartPosition(const Math::vec3d& position);
    void setAcceleration(const Math::vec3d& acceleration);
    void setAccelerationX(double x);
    void setAccelerationY(double y);
    void setAccelerationZ(double z);
    void setStartVelocity(const Math::vec3d& velocity);
    void setRotationStart(double turns);
    void setRotationsPerSecond(double rate);
    /// Shows the mode's properties; a real change on an initialised node also drops the key sequences of
    /// the position modes and restarts the motion where the object stands.
    void setPositionControlMode(PositionControl mode);
    void setOrientationControlMode(OrientationControl mode);

    // Motion over time.
    /// The local pose at `time`: the outputs, filled by the caller with the current pose, are overwritten
    /// where keyframes and the orientation mode decide. The orientation is the rotation alone, before the
    /// pivot orientation. True when no component is keyed.
    virtual bool interpolateLocalPoseAt(
        double time, Math::vec3d& position, Math::quatd& orientation, Math::vec3d& scale);
    /// Integrates the derivatives of the current modes into the driven key sequences where needed; unless
    /// `skipPropertyUpdate`, then applies the keyframed values at the scene's time and notifies the scene.
    void computeTransformFromDerivatives(bool skipPropertyUpdate);
    void computeTransformFromDerivativesForCurrentTime(bool skipPropertyUpdate);

    /// Not while the render mode is "invisible"; derived objects add their own conditions.
    virtual bool isVisible() const;
    /// True when the class wants to be turned upright on creation in a Z-up scene; false here.
    virtual bool setMembersAccordingToUpAxis();
    /// Bits 0, 1, 2: the scale axes x, y, z that may be changed independently.
    virtual int asymmetricScaleDimensionsBitmask();
    virtual std::string scaleDraggerCaption() const;
    virtual std::string positionDraggerCaption() const;
    virtual std::string rotationDraggerCaption() const;
    virtual bool enablePositionDragger() const;
    virtual bool enableRotationDragger() const;
    virtual bool enableScaleDragger() const;

    // Static-transform analysis.
    /// Whether the object's own local transform cannot change over time.
    virtual bool hasStaticTransform() const;
    /// Whether the transform of `a` relative to `b` cannot change over time.
    static bool isStaticRelativeTransform(const Spatial& a, const Spatial& b);
    /// Appends the transform chain, root first and this object last; a cycle in the chain ends the walk
    /// with a critical message.
    void getPathFromTransformRoot(std::vector<const Spatial*>* path) const;

    // Cached-frame range.
    virtual void setCacheInformation(int first, int last, bool complete);
    /// Records that the data of `frame` has just been written.
    void updateFrameCachingInformation(int frame);
    virtual bool cleanData();
    virtual void cleanInMemoryData(bool clearStatistics);
    /// Narrows the cached-frame range for a crop, then hands the request on.
    void deleteData(const Utility::DeleteRequest& request) override;
    /// The frames the object's record lists once a crop (`request`) has deleted its files; the record as it is for
    /// any other request.
    FrameInfo frameInfoAfter(const Utility::DeleteRequest& request) const;

    void addProperties() override;
    void addPropertyGroups() override;
    using Node::addPropertyGroups;

    // Node hooks.
    /// The node's set-up, then, for a new object of a class that asks for it in a Z-up scene, a quarter turn
    /// about X; then the driven key sequences are brought up to date. False without a scene (warning).
    bool initInstance(Constants::InitMode mode) override;
    /// Brings the driven key sequences up to date (in a scene), then applies the keyframes.
    void updateProperties() override;
    /// The driven key sequences are brought up to date before they are saved.
    void onSaveSceneCallback() override;
    /// The statistics interval, widened by the times of a valid cached-frame range.
    std::pair<double, double> getDataInterval() const override;

Q_SIGNALS:
    void globalTransformChanged(const Merix::Math::matrix44d& oldTransform);
    void globalPositionChanged(const Merix::Math::vec3d& globalPosition, const Merix::Math::vec3d& oldGlobalPosition);
    void globalOrientationChanged(
        const Merix::Math::quatd& globalOrientation, const Merix::Math::quatd& oldGlobalRotation);
    void scaleChanged(const Merix::Math::vec3d& scale);
    void pivotChanged(const Merix::Math::vec3d& pivot);
    void pivotOrientationQuatChanged(const Merix::Math::quatd& rotation);
    void colorChanged(const Merix::Core::Color32& color);
    void renderModeChanged(Merix::Core::Spatial::RenderMode renderMode);

protected:
    /// For derived objects that compute their box themselves.
    void setAABB(const AABB& box) { m_aabb = box; }
    /// Recomputes the world orientation and matrix from the local pose and the stored world position at once,
    /// without signals: for an object that turns itself while its own world update runs (a camera aiming at
    /// its target), which would otherwise keep the orientation from before the turn.
    void refreshWorldOrientationNow();
    /// Whether "acceleration" and "accelerationX" to "accelerationZ" are this object's motion acceleration, which
    /// the position-control mode shows, drops and integrates; false for classes that declare these names again
    /// for a setting of their own (their motion acceleration stays 0).
    virtual bool namesMotionAcceleration() const;

private:
    /// Whether the node has a scene that is being torn down.
    bool sceneBeingDestroyed() const;

    void onTransformParentAttached(Spatial* parent);
    void onTransformParentDetached(Spatial* parent);
    /// Redraw mark and sceneChanged, when the node has a scene that is not being torn down.
    void notifySceneRedraw();
    /// Whether the record of `name` exists and is shown in the property editor.
    bool isPropertyShown(const char* name) const;
    bool transformGroupAllows(bool candidate) const;
    /// Drops the named key sequences with all their keyframes; absent ones are skipped.
    void removeKeySequences(std::initializer_list<const char*> names);
    /// The parameter-write rule: unless keyframes are being applied, on an initialised node in a scene, set
    /// the observer and integrate again.
    void motionParameterWritten(DirtyFlag::Observer& observer);

    TransformSlot::Input m_transformInput;
    TransformSlot::Output m_transformOutput;
    ClippingSlot::Input m_clippingInput;
    DistanceSensorSlot::Output m_distanceOutput;
    AABB m_aabb;
    FrameInfo m_frameInfo;
    Math::matrix44d m_worldMatrix;
    Math::vec3d m_globalPosition;
    Math::quatd m_globalOrientation;
    Math::vec3d m_position;
    Math::vec3d m_scale { 1.0, 1.0, 1.0 };
    bool m_applyScaleOnPivot = false;
    Math::vec3d m_pivot;
    Math::quatd m_pivotOrientation;
    bool m_allowAdjustOwnTransform = true;
    bool m_allowAdjustChildTransform = true;
    Color32 m_color { 0, 110, 154, 255 };
    RenderMode m_renderMode = RenderMode::smoothShaded;
    bool m_excludeFromReflections = false;
    bool m_worldDirty = true;
    bool m_updateInProgress = false;
    PositionControl m_positionControlMode = PositionControl::position;
    OrientationControl m_orientationControlMode = OrientationControl::eulerAngles;
    TransformInheritanceMode m_transformInheritanceMode = TransformInheritanceMode::All;

    std::shared_ptr<DirtyFlag::Observer> m_positionIntegrationObserver;
    Math::vec3d m_startPosition;
    Math::vec3d m_objectVelocity;

    std::shared_ptr<DirtyFlag::Observer> m_velocityIntegrationObserver;
    Math::vec3d m_startVelocity;
    Math::vec3d m_acceleration;

    std::shared_ptr<DirtyFlag::Observer> m_rotationIntegrationObserver;
    double m_rotationStart = 0.0;
    double m_rotationsPerSecond = 0.0;
    Rotation m_rotation;
};

} // namespace Merix::Core
