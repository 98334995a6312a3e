#pragma once

#include "core/geometry/indexed_tri_mesh.h"
#include "core/solids/sph_rigid.h"

namespace Merix::Core {

/// A block that liquid passes through (a radiator, a condenser): its boundary particles are columns along the
/// local z axis standing on Poisson-disk samples of the front face, as many as it takes for squares of one
/// spacing to cover 1 − porosity of the face. The block is the unit cube stretched by the scale; it is always
/// sampled whole into its single cell and has no surface offset. Two arrows on the faces normal to z show the
/// direction of the columns.
class SphPorousRigid : public SphRigid
{
    Q_OBJECT
    Q_PROPERTY(double porosity READ porosity WRITE setPorosity)

public:
    explicit SphPorousRigid(PluginFactory* factory = nullptr);
    ~SphPorousRigid() override;

    /// `SphRigid`'s properties and "porosity", without "surfaceOffset".
    void addProperties() override;
    /// The display mesh is built after a successful initialisation.
    bool initInstance(Constants::InitMode mode) override;

    double porosity() const { return m_porosity; }
    /// Clamped to [0, 1]; the mass follows at once, the particles at the next regeneration.
    void setPorosity(double porosity);

    /// A scale with a zero component changes nothing (ReturnNotChanged); otherwise the arrows are rebuilt and
    /// the scale goes through `SphRigid`'s setter, which clamps negative components to 0.
    Constants::ReturnType setScale(const Math::vec3d& scale) override;
    /// The mesh and bounding box, then the two arrows unless the particles are shown.
    void getDrawables(std::vector<GeometryProvider*>& drawables) override;

    /// sx·sy·sz and sx·sy, each rounded to single precision.
    double cubeVolume() const;
    double frontArea() const;
    /// The solid part of the block: cube volume × (1 − porosity).
    double volume() const override;
    /// A box of the block's half extents with Bullet's default margin.
    BulletPointers computeBulletCollisionShape() override;
    /// The unit cube.
    bool createMeshForGeometry() override;
    /// The columns of particles, centred in the depth, into the single cell; clipped and post-processed. A block
    /// without depth, without front area or too porous for one column is left without particles.
    void generateBoundaryParticles() override;
    bool rigidTypeSupportsLazySampling() const override { return false; }

    const IndexedTriMesh& frontArrow() const { return m_arrows[0]; }
    const IndexedTriMesh& backArrow() const { return m_arrows[1]; }

private:
    void rebuildArrows(const Math::vec3d& scale);

    double m_porosity = 0.75;
    IndexedTriMesh m_arrows[2];
};

} // namespace Merix::Core
