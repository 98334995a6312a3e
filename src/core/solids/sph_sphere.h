#pragma once

#include "core/solids/sph_primitive_shape_rigid.h"

namespace Merix::Core {

/// A sphere of diameter D (the scale is always (D, D, D)). Its display mesh is a latitude-longitude sphere of
/// "nrOfSegments" rings and meridians; its analytic sampling places latitude rings and two poles on the sphere
/// moved by the surface offset, in whole steps along the radius.
class SphSphere : public SphPrimitiveShapeRigid
{
    Q_OBJECT
    Q_PROPERTY(int nrOfSegments READ nrOfSegments WRITE setNrOfSegments)

public:
    explicit SphSphere(PluginFactory* factory = nullptr);

    /// The common properties, then "nrOfSegments".
    void addProperties() override;

    int nrOfSegments() const { return m_nrOfSegments; }
    /// Rebuilds the mesh geometry with `count` rings and meridians, even for the current count; sampling, box and
    /// collision shape are not marked. A count the mesh builder refuses (below 4) throws its error and keeps both
    /// the stored count and the mesh.
    void setNrOfSegments(int count);

    /// The first component that differs from the current scale is taken for all three.
    Constants::ReturnType setScale(const Math::vec3d& scale) override;
    /// The world position ± D/2 on every axis, whatever the rotation.
    bool updateAABB() override;

    double volume() const override;
    /// A Bullet sphere of radius D/2; the sphere's radius is its margin, the collision margin is not applied.
    BulletPointers computeBulletCollisionShape() override;
    bool createMeshForGeometry() override;
    void generatePrimitiveBoundarySamplingForSubrigid(RigidParticleSubsampling* cell) override;

private:
    /// The sphere mesh of `count` segments built into `mesh` (emptied first); throws for a refused count.
    static void buildMesh(IndexedTriMesh& mesh, int count);
    /// The display mesh takes the geometry of `mesh` and keeps its name and observers.
    void adoptMesh(IndexedTriMesh& mesh);

    int m_nrOfSegments = 52;
};

} // namespace Merix::Core
