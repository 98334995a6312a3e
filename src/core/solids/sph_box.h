#pragma once

#include "core/objects/connections.h"
#include "core/particles/particle_alignment_interface.h"
#include "core/solids/sph_primitive_shape_rigid.h"

namespace Merix::Core {

/// The open-topped box: a bottom and four side walls, no wall at +y of its unit frame [−0.5, 0.5]³. Its walls are
/// one spacing thick for the volume, its surface offset is always 0, its display mesh holds an outer and an inner
/// shell joined by a rim, and volume filling reads a separate five-quad mesh. It offers the lattice point one
/// spacing inside its lower corner to a volume filling connected to "Align".
class SphBox : public SphPrimitiveShapeRigid, public ParticleAlignmentInterface
{
    Q_OBJECT

public:
    explicit SphBox(PluginFactory* factory);
    ~SphBox() override;

    /// Through `Rigid`'s setter; a change rebuilds both meshes and answers ReturnSuccess, anything else answers
    /// ReturnFail (not ReturnNotChanged).
    Constants::ReturnType setScale(const Math::vec3d& scale) override;
    /// Stays 0: any other value (NaN included) is refused with a warning; the meshes are not rebuilt.
    void setSurfaceOffset(double offset) override;
    /// Its up direction is its local y axis.
    bool setMembersAccordingToUpAxis() override { return true; }

    /// The walls only: (X + s)(Y + s)(Z + s) − (X − s)·Y·(Z − s) with s the spacing.
    double volume() const override;
    /// Bottom and four sides: 2XY + XZ + 2YZ.
    double getTotalSurfaceArea() override;
    /// The five-quad open box that volume filling uses.
    const IndexedTriMesh& particleMesh() const override { return m_particleMesh; }
    /// A compound of five thin boxes of half thickness "collisionMargin" centred on the faces; the side walls
    /// reach the margin above the opening and below the bottom.
    BulletPointers computeBulletCollisionShape() override;
    /// Two coincident open shells (outward and inward normals) and a rim of zero area: 56 vertices, 28 triangles.
    bool createMeshForGeometry() override;
    /// Rebuilds the particle mesh with the display mesh.
    void meshCreated() override;
    /// The lattice points of the five faces, each once, (nx + 1)(nz + 1) + 2·ny·(nz + 1) + 2·ny·(nx − 1) of them.
    void generatePrimitiveBoundarySamplingForSubrigid(RigidParticleSubsampling* cell) override;
    /// World space: the unit frame's corner (−0.5, −0.5, −0.5) plus (s, s, s) along the box's axes.
    Math::vec3d getAlignmentPosition() override;

    AlignmentSlot::Output& alignOutputSlot() { return m_alignSlot; }

    /// Appends the twenty vertices of one shell (faces −x, +x, −z, +z, −y, four each), normals along `sign` times
    /// the face's outward axis, texture coordinates 0 or 0.99999, and the `withTop` face +y after them.
    static void createVertices(IndexedTriMesh& mesh, float sign, bool withTop = false);
    /// Appends the two triangles of each face of a shell that begins at vertex `first`, counter-clockwise seen
    /// from outside (or, `inward`, from inside the box); `faces` is 5 or 6.
    static void createShellTriangles(IndexedTriMesh& mesh, std::uint32_t first, int faces, bool inward);

private:
    void createParticleMesh();

    // Destroyed in reverse order: the particle mesh first, then "Align" with its connections.
    AlignmentSlot::Output m_alignSlot;
    IndexedTriMesh m_particleMesh;
};

} // namespace Merix::Core
