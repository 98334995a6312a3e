#pragma once

#include "core/solids/sph_primitive_shape_rigid.h"

#include <vector>

namespace Merix::Core {

struct Triangle;

/// A cylinder closed by two hemispheres, its axis along the local y axis. The scale is (D, H, D): D the diameter,
/// H the overall length with both ends, never below D. The display mesh is a subdivided octahedron whose halves
/// are pulled apart along y into the unit frame; the analytic sampling places latitude rings on both hemispheres
/// and rows of points on the wall between them. The surface offset is not applied.
class SphCapsule : public SphPrimitiveShapeRigid
{
    Q_OBJECT

public:
    explicit SphCapsule(PluginFactory* factory = nullptr);

    /// x and z move together (a changed x wins); a diameter above the length is refused. 0 refused or unchanged,
    /// 1 changed (the mesh is then rebuilt).
    Constants::ReturnType setScale(const Math::vec3d& scale) override;
    /// The axis is the up direction.
    bool setMembersAccordingToUpAxis() override { return true; }
    /// Only the length may be edited on its own.
    int asymmetricScaleDimensionsBitmask() override { return 2; }

    /// π·r²·L + 4π/3·r³ from the single-precision radius and wall length.
    double volume() const override;
    /// A Bullet capsule (y axis) of radius D/2 and wall height H − D with the collision margin.
    BulletPointers computeBulletCollisionShape() override;
    /// The subdivided octahedron stretched into the capsule; empty for a capsule of length 0.
    bool createMeshForGeometry() override;
    void generatePrimitiveBoundarySamplingForSubrigid(RigidParticleSubsampling* cell) override;

    /// The octahedron of radius 0.5 (poles on z), each triangle split into four `levels` times and the new
    /// corners pushed onto the sphere: 8·4^levels triangles with only positions filled.
    static std::vector<Triangle> createPolygons(int levels);
};

} // namespace Merix::Core
