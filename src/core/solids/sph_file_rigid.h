#pragma once

#include "core/geometry/mesh_resource_listener.h"
#include "core/solids/sph_rigid.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/file_path.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core {

class IndexedTriMesh;
class IndexedTriMeshData;
namespace Storage {
class VariableStorageItem;
}

/// A boundary-particle solid whose shape is any triangle mesh: its own mesh, loaded from the file "objFile", or
/// the mesh behind a connected "MeshResource" input, which replaces the own mesh while it is connected. The mass
/// follows the mesh's volume (the divergence-theorem volume, taken absolute) or a volume set by hand.
///
/// Bullet: the collision shape is built from the solid's mesh or from the meshes of an external collision file,
/// one shape per mesh (sph_file_rigid_collision.cpp keeps Bullet's headers out of this one). Mesh shapes point
/// into the meshes' storage without copying it, so every replacement of a mesh marks the collision shape dirty
/// first (`meshCreated` does), and a body must be rebuilt from a new shape before its world steps again.
class SphFileRigid : public SphRigid, public MeshResourceListener
{
    Q_OBJECT
    Q_PROPERTY(Merix::Core::FilePath objFile READ objFile WRITE setObjFile)
    Q_PROPERTY(double baseVolume READ baseVolume WRITE setBaseVolume)
    Q_PROPERTY(bool useUserVolume READ useUserVolume WRITE setUseUserVolume)
    Q_PROPERTY(double userBaseVolume READ userBaseVolume WRITE setUserBaseVolume)
    Q_PROPERTY(double userVolume READ volume WRITE setUserVolume STORED false)
    Q_PROPERTY(CollisionShapeType collisionShapeType READ collisionShapeType WRITE setCollisionShapeType)
    Q_PROPERTY(bool useExternalMeshForCollisionShape READ useExternalMeshForCollisionShape WRITE
            setUseExternalMeshForCollisionShape)
    Q_PROPERTY(Merix::Core::FilePath externalCollisionShapeMeshPath READ collisionShapeMeshPath WRITE
            setCollisionShapeMeshPath)
    Q_PROPERTY(bool showCollisionShape READ showCollisionShape WRITE setShowCollisionShape)
    Q_PROPERTY(double shapeShrinkOffset READ shapeShrinkOffset WRITE setShapeShrinkOffset)

public:
    /// How each collision mesh becomes a Bullet shape; the key names are scene-file vocabulary.
    enum CollisionShapeType : std::int32_t {
        /// The convex hull of the mesh's triangles.
        meshConvexHull = 0,
        /// A hull of a few support points, pulled inwards by "shapeShrinkOffset".
        meshConvexHullReduced = 1,
        /// The best-fitting oriented box.
        obb = 2,
        /// A concave triangle mesh that may move.
        gImpactMesh = 3,
        /// A concave triangle mesh for solids that do not move.
        bvhTriangleMesh = 4,
    };
    Q_ENUM(CollisionShapeType)

    explicit SphFileRigid(PluginFactory* factory = nullptr);
    /// Disconnects the mesh resource first: its cleanup may still read the solid.
    ~SphFileRigid() override;

    // Properties and their visibility.
    void addProperties() override;
    /// "userVolume" is shown exactly while the volume is set by hand, "volume" exactly while it is not.
    void enableDisableProperties() override;

    // The mesh.
    /// The connected resource's mesh when it yields one, else the own mesh.
    const IndexedTriMesh& triangleMesh() const override;
    IndexedTriMesh& triangleMesh() override;
    /// The mesh behind the first connection of "MeshResource", or null.
    IndexedTriMesh* getConnectedTriMesh() const;
    IndexedTriMesh* connectedMesh() const { return getConnectedTriMesh(); }
    /// Copies `mesh` into the own mesh, runs meshCreated and applies the render mode again.
    void setTriMesh(const IndexedTriMesh& mesh) override;
    Q_INVOKABLE Merix::Core::FilePath objFile() const;
    /// Loads the mesh file into the own mesh; an empty path empties the own mesh and touches nothing else. A
    /// file that cannot be imported is logged and gives ReturnCannotOpenFile, or the import's exception in host
    /// mode while no resource is connected; the path and the mesh then stay as they were.
    Q_INVOKABLE virtual Constants::ReturnType setObjFile(const Merix::Core::FilePath& path);
    /// Takes the data's file as "objFile" and its meshes, merged, as the own mesh.
    Q_INVOKABLE virtual void setObjFile(const Merix::Core::IndexedTriMeshData& data);
    /// Replaces the own mesh by the data's merged meshes; meshCreated runs only while no resource is connected.
    void reloadMesh(const IndexedTriMeshData& data);
    /// The solid's own bookkeeping, then the base volume of the mesh now in use.
    void meshCreated() override;
    /// The mesh file is already in the own mesh: nothing to build. With "flipMesh" the own mesh is turned back
    /// first, so that the flip of the mesh creation that follows leaves it as it was.
    bool createMeshForGeometry() override;
    /// Recomputes the base volume when the flip changed.
    Q_INVOKABLE Constants::ReturnType setFlipMesh(bool flip) override;
    /// ReturnFail for a component ≤ 0, the scale then unchanged; a change re-synchronises the mass.
    Q_INVOKABLE Constants::ReturnType setScale(const Math::vec3d& scale) override;
    /// No axis scales independently.
    int asymmetricScaleDimensionsBitmask() override { return 0; }
    /// Called by the mesh resource whenever its meshes changed, and on connection: the connected mesh becomes
    /// the solid's shape. Nothing happens while the connection yields no mesh.
    void notifyConnectedMeshResourceChanged() override;
    /// The observer of the connected mesh's change flag: it tells that the world box must be recomputed.
    const std::shared_ptr<DirtyFlag::Observer>& meshObserver() const { return m_connectedMeshObserver; }
    MeshResourceSlot::Input& meshResourceInputSlot() { return m_MeshResourceInput; }
    Storage::VariableStorageItem& objFileItem() const { return *m_objFileItem; }
    Storage::VariableStorageItem& collisionMeshItem() const { return *m_collisionMeshItem; }

    // Volume and mass.
    /// The scale's product times the hand-set or the computed base volume.
    double volume() const override;
    double baseVolume() const { return m_baseVolume; }
    /// Stores max(v, 0) (a NaN as 0), then the mass follows.
    void setBaseVolume(double volume);
    bool useUserVolume() const { return m_useUserVolume; }
    void setUseUserVolume(bool use);
    double userBaseVolume() const { return m_userBaseVolume; }
    /// Stores max(v, 0) (a NaN as 0), then the mass follows.
    void setUserBaseVolume(double volume);
    /// The hand-set volume of the scaled solid; ignored while the scale's product is about zero.
    void setUserVolume(double volume);
    /// The volume of the mesh in use from its triangles (summed in parallel), taken absolute: a mesh wound
    /// inwards gives the same volume as one wound outwards (a warning with "consoleDebug").
    Q_INVOKABLE void calculateBaseVolume();
    /// Minus the mean of the triangles' centroids; (0, 0, 0), with a warning, for a mesh without triangles.
    Q_INVOKABLE Math::vec3d computeMeanPivotCenter() const;
    /// With a connected mesh, recomputed when the mesh or the solid's own box flag says so.
    bool updateAABB() override;
    /// The solid's report with "collision mesh" (the view) and "external collision shape mesh".
    Utility::MemoryConsumption memoryConsumption() const override;

    // Collision shape (sph_file_rigid_collision.cpp for the Bullet parts).
    Q_INVOKABLE CollisionShapeType collisionShapeType() const { return m_collisionShapeType; }
    /// A changed value marks the collision shape dirty; any integer is stored.
    Q_INVOKABLE void setCollisionShapeType(CollisionShapeType type);
    Q_INVOKABLE bool useExternalMeshForCollisionShape() const { return m_useExternalMeshForCollisionShape; }
    /// A change shows the external mesh path exactly when on and marks the collision shape dirty.
    Q_INVOKABLE void setUseExternalMeshForCollisionShape(bool use);
    Q_INVOKABLE Merix::Core::FilePath collisionShapeMeshPath() const;
    /// Loads the external collision meshes, one per group of the file. An empty path with nothing loaded gives
    /// ReturnSuccess and does nothing; a missing file ReturnCannotOpenFile ("File <path> not found!"), the rest
    /// unchanged; an import error ReturnFail, the new path kept and no external mesh. Does not mark the shape.
    Q_INVOKABLE Constants::ReturnType setCollisionShapeMeshPath(const Merix::Core::FilePath& path);
    Q_INVOKABLE bool showCollisionShape() const { return m_showCollisionShape; }
    Q_INVOKABLE void setShowCollisionShape(bool show) { m_showCollisionShape = show; }
    Q_INVOKABLE double shapeShrinkOffset() const { return m_shapeShrinkOffset; }
    /// Always marks the collision shape dirty, also for the current value.
    Q_INVOKABLE void setShapeShrinkOffset(double offset);
    /// The external collision meshes in file order with "useExternalMeshForCollisionShape" (maybe none), else
    /// the mesh in use. Owns nothing.
    Q_INVOKABLE std::vector<IndexedTriMesh*> getCollisionBaseMeshes() const;
    const std::vector<std::unique_ptr<IndexedTriMesh>>& externalCollisionMeshes() const
    {
        return m_externalCollisionMeshes;
    }
    /// One shape per base mesh by the collision-shape type, several in a compound, scaled by the solid's scale;
    /// an empty shape without triangles.
    BulletPointers computeBulletCollisionShape() override;
    /// Rebuilds the drawable view of the collision shape in object space, unscaled.
    virtual void updateCollisionViewMesh();
    const IndexedTriMesh& collisionViewMesh() const { return m_collisionViewMesh; }
    /// With "showCollisionShape" only the collision view (rebuilt when stale), else the solid's drawables.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;

private:
    /// meshCreated for an own mesh that already had its flip: "flipMesh" must not turn it once more.
    void meshCreatedKeepingOwnMesh();
    void onMeshResourceConnected();
    void onMeshResourceDisconnected(bool ownSideDestroyed);
    /// The scene's resolution of a scene-relative path; without a scene the path as given.
    QString resolvePath(const FilePath& path) const;

    MeshResourceSlot::Input m_MeshResourceInput;
    std::shared_ptr<DirtyFlag::Observer> m_collisionViewObserver;
    std::shared_ptr<DirtyFlag::Observer> m_connectedMeshObserver;
    Storage::VariableStorageItem* m_objFileItem = nullptr;
    Storage::VariableStorageItem* m_collisionMeshItem = nullptr;
    CollisionShapeType m_collisionShapeType = meshConvexHullReduced;
    bool m_useExternalMeshForCollisionShape = false;
    std::vector<std::unique_ptr<IndexedTriMesh>> m_externalCollisionMeshes;
    bool m_useUserVolume = false;
    double m_userBaseVolume = 1.0;
    double m_baseVolume = 0.0;
    double m_shapeShrinkOffset = 0.0;
    bool m_showCollisionShape = false;
    IndexedTriMesh m_collisionViewMesh;
};

} // namespace Merix::Core
