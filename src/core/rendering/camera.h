#pragma once

#include "core/objects/connections.h"
#include "core/objects/spatial.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/quat.h"
#include "core/utility/ray.h"

#include <mutex>

namespace Merix::Core {

namespace Storage {
struct ViewFramePathValues;
template <class PathValues>
class StorageItem;
} // namespace Storage

/// A viewpoint and a perspective or orthographic projection for rendering; shows its factory's camera mesh.
/// Renderers connect to its "Camera" output; its "Lookat" input names an object it keeps aiming at. The
/// renderer builds the projection for its image size every frame and turns image points into rays.
class Camera : public Spatial
{
    Q_OBJECT
    Q_PROPERTY(bool orthographic READ orthographic WRITE setOrthographic)
    Q_PROPERTY(bool backgroundGrid MEMBER m_backgroundGrid)
    Q_PROPERTY(double fov READ fov WRITE setFov)
    Q_PROPERTY(double nearClip READ nearClip WRITE setNearClip)
    Q_PROPERTY(double farClip READ farClip WRITE setFarClip)
    Q_PROPERTY(double orthoWidth READ orthoWidth WRITE setOrthoWidth)
    Q_PROPERTY(double focusDistance MEMBER m_focusDistance)
    Q_PROPERTY(bool inverseDirection READ inverseDirection WRITE setInverseDirection)
    Q_PROPERTY(bool fixedUpAxis READ fixedUpAxis WRITE setFixedUpAxis)
    Q_PROPERTY(bool locked READ locked WRITE setLocked)

public:
    explicit Camera(PluginFactory* factory);
    /// Disconnects the "Lookat" input, then the "Camera" output.
    ~Camera() override;

    /// The orthographic half width, the perspective angle and clip planes, the direction and up-axis flags.
    void setCameraDefaultValues();

    double fov() const { return m_fov; }
    /// Stores a field of view between 0 and 180 degrees (both excluded); another is refused with a warning.
    void setFov(double degrees);
    double nearClip() const { return m_nearClip; }
    void setNearClip(double distance) { m_nearClip = distance; }
    double farClip() const { return m_farClip; }
    void setFarClip(double distance) { m_farClip = distance; }
    /// Kept in single precision, as the tracer reads it.
    double orthoWidth() const { return m_orthoWidth; }
    void setOrthoWidth(double width) { m_orthoWidth = static_cast<float>(width); }
    /// The distance from the camera to the point it focuses on, in metres.
    double focusDistance() const { return m_focusDistance; }
    bool backgroundGrid() const { return m_backgroundGrid; }
    bool orthographic() const { return m_orthographic; }
    /// On an initialised camera the view keeps its focus point and the size shown there.
    void setOrthographic(bool on);
    bool inverseDirection() const { return m_inverseDirection; }
    /// On an initialised camera it moves to the mirror point through its focus point and turns about its up axis.
    void setInverseDirection(bool on);
    bool fixedUpAxis() const { return m_fixedUpAxis; }
    void setFixedUpAxis(bool on);
    bool locked() const { return m_locked; }
    /// Marks the change flag and emits lockingStateChangedSignal.
    void setLocked(bool on);
    DirtyFlag& changeFlag() { return m_changeFlag; }

    const Math::matrix44d& projectionMatrix() const { return m_projection; }
    const Math::matrix44d& rayProjectionMatrix() const { return m_rayProjection; }
    const Math::matrix44d& viewMatrix() const { return m_viewMatrix; }
    const Math::matrix44d& inverseViewProjectionMatrix() const { return m_inverseViewProjection; }
    /// Guards the matrices against the renderer's reads on its own thread; the camera never takes it itself.
    std::mutex& mutex() { return m_mutex; }

    /// The projection, ray projection and inverse view-projection for an image of that size (aspect 1 when a
    /// side is 0). Nothing changes while a rendering is in progress.
    void computeProjection(int width, int height);
    /// The view matrix from the pose (aiming at the look-at target first, and without roll about the scene's up
    /// axis when that is fixed). Nothing changes while a rendering is in progress.
    void computeViewer();
    void syncWithWorldTransform() override;

    /// The ray through the normalised device point (x, y) of `inverseViewProjection`, from the near plane.
    /// Coincident near and far points log and throw std::domain_error.
    static Ray computeRay(const Math::matrix44d& inverseViewProjection, double x, double y);
    Ray computeRay(double x, double y) const { return computeRay(m_inverseViewProjection, x, y); }

    /// A rotation whose columns are right, up and `backward` (a unit vector); an `up` parallel to `backward`
    /// takes an auxiliary axis. A zero vector logs and throws std::domain_error.
    static Math::matrix33d computeLookAtMatrix(const Math::vec3d& backward, const Math::vec3d& up);
    /// Turns the camera in world space so that it looks from its world position at `target`, with `up` as the
    /// up direction, and sets the focus distance; a target at the camera's position changes nothing.
    void setGlobalLookAt(const Math::vec3d& target, const Math::vec3d& up);
    /// The focus point in world space.
    Math::vec3d getGlobalLookAt();

    /// Shows the orthographic or the perspective group, whichever applies.
    void updatePropertyGroupVisibility();
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;

    CameraSlot::Output& cameraOutputSlot() { return m_cameraOutput; }
    TransformSlot::Input& lookAtInputSlot() { return m_lookAtInput; }
    Storage::StorageItem<Storage::ViewFramePathValues>* snapshotItem() const { return m_snapshotItem; }
    Storage::StorageItem<Storage::ViewFramePathValues>* stepSnapshotItem() const { return m_stepSnapshotItem; }

Q_SIGNALS:
    void viewAllObjectsActionTriggered();
    void lockingStateChangedSignal();

protected:
    void addProperties() override;
    void addPropertyGroups() override;
    using Spatial::addPropertyGroups;

private:
    /// Whether the render manager refuses transform changes now (after its critical message).
    bool transformUpdateBlocked() const;
    /// Whether the switches may move the camera: not while it is created or read, nor while its scene is being
    /// read (the scene's own cameras are set up before a file is read into them).
    bool keepsViewOnSwitch() const;
    /// The scene's up axis as a vector: z unless the scene is Y-up.
    Math::vec3d sceneUpAxis() const;
    /// The world orientation that the look-at rotation `r` gives, through Euler angles in degrees.
    static Math::quatd orientationOfLookAt(const Math::matrix33d& r);

    DirtyFlag m_changeFlag;
    std::mutex m_mutex;
    bool m_orthographic = false;
    bool m_backgroundGrid = false;
    bool m_locked = false;
    double m_orthoWidth = 5.0;
    double m_fov = 45.0;
    double m_nearClip = 0.01;
    double m_farClip = 1000.0;
    double m_focusDistance = 10.0;
    Math::matrix44d m_projection;
    Math::matrix44d m_rayProjection;
    Math::matrix44d m_viewMatrix;
    Math::quatd m_viewOrientation;
    Math::matrix44d m_inverseViewProjection;
    bool m_inverseDirection = false;
    bool m_fixedUpAxis = true;
    CameraSlot::Output m_cameraOutput;
    TransformSlot::Input m_lookAtInput;
    Storage::StorageItem<Storage::ViewFramePathValues>* m_snapshotItem = nullptr;
    Storage::StorageItem<Storage::ViewFramePathValues>* m_stepSnapshotItem = nullptr;
};

} // namespace Merix::Core
