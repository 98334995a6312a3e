#pragma once

#include "core/objects/connections.h"
#include "core/solids/sph_primitive_shape_rigid.h"

namespace Merix::Core {

/// The flat rectangle: the unit square of the object's x–z plane, normal +y, sized by the scale's x and z. Texture
/// materials connected to "UVGenerator" map world points to its plane coordinates (u, v).
class SphPlane : public SphPrimitiveShapeRigid
{
    Q_OBJECT

public:
    explicit SphPlane(PluginFactory* factory);
    ~SphPlane() override;

    /// Its up direction is its local y axis.
    bool setMembersAccordingToUpAxis() override { return true; }
    /// Only x and z (bits 0 and 2) are sides of the plane.
    int asymmetricScaleDimensionsBitmask() override { return 5; }

    /// A slab one spacing thick: X · Z · spacing.
    double volume() const override;
    /// A box of half extents (X/2, margin, Z/2) with "collisionMargin" as its margin: 2 · margin thick.
    BulletPointers computeBulletCollisionShape() override;
    /// Four vertices and two triangles facing +y; texture coordinates run from 0 to 0.99999.
    bool createMeshForGeometry() override;
    /// Rows one spacing apart in world units, centred on the origin, at height offset × spacing of the unit frame.
    void generatePrimitiveBoundarySamplingForSubrigid(RigidParticleSubsampling* cell) override;

    /// The plane coordinates of the world point `point` projected onto the plane: 0 to 1 across the square, u
    /// along its x and v along its z axis. A zero world orientation fails with std::domain_error ("Normalizing a
    /// zero vector is undefined", also logged critically) before u and v are written.
    void computeBarycentricCoordinates(const Math::vec3f& point, double& u, double& v) const;

    UVGeneratorSlot::Output& uvGeneratorOutputSlot() { return m_uvGeneratorSlot; }

private:
    UVGeneratorSlot::Output m_uvGeneratorSlot;
};

} // namespace Merix::Core
