#pragma once

#include "core/solids/sph_primitive_shape_rigid.h"

namespace Merix::Core {

/// A cylinder along the local y axis with a top and a bottom cap that can each be left off (a pipe without both).
/// The scale is (D, H, D): D the diameter, H the height. The analytic sampling places rings of points on the caps
/// and rows on the wall, both rims being wall rows; the surface offset is always 0.
class SphCylinder : public SphPrimitiveShapeRigid
{
    Q_OBJECT
    Q_PROPERTY(bool topCap READ topCap WRITE setTopCap)
    Q_PROPERTY(bool bottomCap READ bottomCap WRITE setBottomCap)

public:
    explicit SphCylinder(PluginFactory* factory = nullptr);

    /// "topCap" and "bottomCap", then the common properties.
    void addProperties() override;

    bool topCap() const { return m_topCap; }
    /// A change rebuilds the mesh.
    void setTopCap(bool on);
    bool bottomCap() const { return m_bottomCap; }
    /// A change rebuilds the mesh.
    void setBottomCap(bool on);

    /// x and z move together (a changed x wins); any ratio of diameter and height. A change rebuilds the mesh.
    Constants::ReturnType setScale(const Math::vec3d& scale) override;
    /// The axis is the up direction.
    bool setMembersAccordingToUpAxis() override { return true; }
    /// Stores 0 whatever is asked; anything else (a NaN too) is answered with a warning.
    void setSurfaceOffset(double offset) override;

    /// π·(D/2)²·H when closed; an open cylinder has no inside, so its boundary particles' volume
    /// (spacing³ each) stands in, 0 before any sampling.
    double volume() const override;
    /// Closed: a Bullet cylinder of the scaled half extents. Open: a GImpact shape over the unit mesh, scaled by
    /// Bullet, with the collision margin.
    BulletPointers computeBulletCollisionShape() override;
    bool createMeshForGeometry() override;
    /// Also re-derives the mass, which an open cylinder takes from its particle count.
    void meshCreated() override;
    void generatePrimitiveBoundarySamplingForSubrigid(RigidParticleSubsampling* cell) override;

private:
    bool m_topCap = true;
    bool m_bottomCap = true;
};

} // namespace Merix::Core
