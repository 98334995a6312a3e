#pragma once

#include "core/solids/sph_rigid.h"
#include "core/utility/aabb.h"

namespace Merix::Core {

class RigidParticleSubsampling;

/// The common base of the analytic solids (box, cuboid, capsule, cylinder, sphere, plane). Each shape builds its
/// display mesh in a unit frame about the origin (object space is that frame times the scale), knows its exact
/// volume and its Bullet shape, and samples its mathematical surface into one cell. This base chooses between
/// that analytic sampling and the sampling of the display mesh ("useMeshSampling") and samples the whole solid
/// when dynamic sampling is off.
class SphPrimitiveShapeRigid : public SphRigid
{
    Q_OBJECT
    Q_PROPERTY(bool useMeshSampling READ useMeshSampling WRITE setUseMeshSampling)

public:
    explicit SphPrimitiveShapeRigid(PluginFactory* factory);

    /// `SphRigid`'s properties, then "useMeshSampling".
    void addProperties() override;
    /// Rebuilds the display mesh, then initialises the solid.
    bool initInstance(Constants::InitMode mode) override;
    /// `SphRigid`'s, then the mass follows: the box's and the plane's volumes depend on the spacing.
    void setSpacing(double spacing) override;

    bool useMeshSampling() const override { return m_useMeshSampling; }
    /// Stores a changed value and marks the particle sampling dirty; the current value changes nothing.
    void setUseMeshSampling(bool use);

    /// With "allowLazySampling" on: the method becomes Mesh_Independent (without notification) and the mesh
    /// driver runs, which only creates the cells under dynamic sampling and samples the mesh on the base lattice
    /// otherwise. With it off: the analytic sampling of the single cell, clipped and post-processed.
    void generateBoundaryParticles() override;
    /// The mesh sampling of the cell with "useMeshSampling", else the shape's analytic sampling into the emptied
    /// cell (the resources are not used then).
    void generateBoundarySamplingForSubrigidImpl(
        RigidParticleSubsampling* cell, UniformRigidSampling::CachedSamplingResources& resources) override;

    /// The shape's surface points in the unit frame, from the current scale, spacing and, where the shape honours
    /// it, surface offset, handed one by one to `cell->generateSimpleSphParticle`. Reads only the solid and writes
    /// only into the cell: cells are sampled concurrently.
    virtual void generatePrimitiveBoundarySamplingForSubrigid(RigidParticleSubsampling* cell) = 0;

    // Every shape gives these.
    double volume() const override = 0;
    BulletPointers computeBulletCollisionShape() override = 0;
    bool createMeshForGeometry() override = 0;

protected:
    /// The tolerance the analytic samplers subtract from or add to extent / spacing before rounding up: 1e-6 in
    /// single precision, widened.
    static constexpr double kIntervalTolerance = static_cast<double>(1e-6f);
    /// ⌈extent / spacing − kIntervalTolerance⌉, at least 1. A quotient that is not finite (a spacing of 0) gives
    /// 1, so the result is always a finite whole number >= 1.
    static double intervalsAlong(double extent, double spacing);
    /// Where the points handed to one cell may lie: while the solid samples dynamically, the cell's object-space
    /// box [min, max), which `generateSimpleSphParticle` applies to every point; otherwise ±9999999 on every axis
    /// and no bound at all. Lets a shape skip a face whose plane misses the cell, and a row of points whose
    /// coordinate the cell would refuse, without changing a single point.
    struct CellBounds
    {
        AABB box;
        bool bounded = false;
        Math::vec3f scale;

        /// Whether the object-space coordinate lies in [min, max) on `axis`, in single precision.
        bool holds(int axis, float coordinate) const
        {
            return box.min()[axis] <= coordinate && coordinate < box.max()[axis];
        }
        /// Whether every point whose unit-frame coordinate on `axis` is `unit` would be refused by the cell; the
        /// object-space coordinate is formed as the cell forms it.
        bool refusesRow(int axis, double unit) const
        {
            return bounded && !holds(axis, static_cast<float>(unit) * scale[axis]);
        }
    };
    CellBounds cellBounds(const RigidParticleSubsampling& cell) const;
    /// World space: the unit frame's corner (−0.5, −0.5, −0.5) under the world transform plus (s, s, s) turned by
    /// the world orientation, s the spacing: the lattice point one spacing inside a box-shaped solid's lower corner.
    Math::vec3d unitBoxAlignmentPoint();
    /// Appends `vertex` with its texture coordinate, which `IndexedTriMesh::appendVertex` leaves out ("texcoords"
    /// is switched on for it).
    static void appendTexturedVertex(IndexedTriMesh& mesh, const TNPVertex& vertex);

private:
    bool m_useMeshSampling = true;
};

} // namespace Merix::Core
