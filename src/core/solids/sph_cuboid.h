#pragma once

#include "core/objects/connections.h"
#include "core/particles/particle_alignment_interface.h"
#include "core/solids/sph_primitive_shape_rigid.h"

namespace Merix::Core {

/// The closed block filling its unit frame [−0.5, 0.5]³. Its sampled faces follow the surface offset, its volume
/// is the full block and its collision shape one box. It offers the lattice point one spacing inside its lower
/// corner to a volume filling connected to "Align".
class SphCuboid : public SphPrimitiveShapeRigid, public ParticleAlignmentInterface
{
    Q_OBJECT

public:
    explicit SphCuboid(PluginFactory* factory);
    ~SphCuboid() override;

    /// X·Y·Z; the surface offset does not enter.
    double volume() const override;
    /// 2(X′Y′ + Y′Z′ + Z′X′) with each side grown by twice the offset (offset × spacing), never below 0.
    double getTotalSurfaceArea() override;
    /// One box of the scale's half extents with "collisionMargin" as its margin.
    BulletPointers computeBulletCollisionShape() override;
    /// The closed unit cube: 24 vertices, 12 triangles; neither scale nor offset enters.
    bool createMeshForGeometry() override;
    /// The lattice points of the six faces, each once, the faces moved outwards by offset times the point
    /// distance of their axis: 2(nx + 1)(nz + 1) + 2(ny − 1)(nz + 1) + 2(ny − 1)(nx − 1) of them with offset 0.
    void generatePrimitiveBoundarySamplingForSubrigid(RigidParticleSubsampling* cell) override;
    /// World space: the unit frame's corner (−0.5, −0.5, −0.5) plus (s, s, s) along the cuboid's axes; the surface
    /// offset does not enter.
    Math::vec3d getAlignmentPosition() override;

    AlignmentSlot::Output& alignOutputSlot() { return m_alignSlot; }

private:
    AlignmentSlot::Output m_alignSlot;
};

} // namespace Merix::Core
