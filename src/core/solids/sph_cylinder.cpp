#include "core/solids/sph_cylinder.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_generator.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_round_shape_sampling.h"

#include <QtCore/QtGlobal>

#include <numbers>

namespace Merix::Core {

namespace Round = RoundShapeSampling;
using Math::vec3d;
using Math::vec3f;

SphCylinder::SphCylinder(PluginFactory* factory)
    : SphPrimitiveShapeRigid(factory)
{
    SphRigid::setScale(vec3d(1.0, 1.0, 1.0));
}

void SphCylinder::addProperties()
{
    addProperty(QStringLiteral("topCap"), QStringLiteral("top cap"), QStringLiteral("General"),
        QStringLiteral("Use top cap. If not used the cylinder is open at the top."), false);
    addProperty(QStringLiteral("bottomCap"), QStringLiteral("bottom cap"), QStringLiteral("General"),
        QStringLiteral("Use bottom cap. If not used the cylinder is open at the bottom."), false);
    SphPrimitiveShapeRigid::addProperties();
}

void SphCylinder::setTopCap(bool on)
{
    if (on == m_topCap)
        return;
    m_topCap = on;
    createMesh();
}

void SphCylinder::setBottomCap(bool on)
{
    if (on == m_bottomCap)
        return;
    m_bottomCap = on;
    createMesh();
}

Constants::ReturnType SphCylinder::setScale(const vec3d& requested)
{
    const Constants::ReturnType result = Rigid::setScale(Round::equalDiameterScale(requested, scale()));
    if (result == Constants::ReturnType::ReturnSuccess)
        createMesh();
    return result;
}

void SphCylinder::setSurfaceOffset(double offset)
{
    SphRigid::setSurfaceOffset(0.0);
    if (offset != 0.0)
        qWarning("Surface offset of cylinder is clamped to zero.");
}

double SphCylinder::volume() const
{
    if (m_topCap && m_bottomCap) {
        const double r = 0.5 * scale()[0];
        return std::numbers::pi * r * r * scale()[1];
    }
    const double s = spacing();
    return s * s * s * static_cast<double>(getNumParticles());
}

bool SphCylinder::createMeshForGeometry()
{
    IndexedTriMesh& mesh = triangleMesh();
    mesh.resize(0, 0);
    MeshGenerator::addCylinderToMesh(&mesh, m_topCap, m_bottomCap, vec3f(0.0f, 0.0f, 0.0f), false);
    return true;
}

void SphCylinder::meshCreated()
{
    SphPrimitiveShapeRigid::meshCreated();
    synchronizeMassWithDensityAndVolume();
}

void SphCylinder::generatePrimitiveBoundarySamplingForSubrigid(RigidParticleSubsampling* cell)
{
    const double s = spacing();
    if (s == 0.0)
        return;
    const int nR = Round::stepCount(0.5 * scale()[0] / s);
    const int nH = Round::stepCount(scale()[1] / s);
    const double dR = 0.5 / nR;
    // The whole height is one unit here, where the capsule's axial step covers half of it.
    const double dH = 1.0 / nH;

    if (m_topCap)
        cell->generateSimpleSphParticle(vec3f(0.0f, 0.5f, 0.0f));
    if (m_bottomCap)
        cell->generateSimpleSphParticle(vec3f(0.0f, -0.5f, 0.0f));

    if (m_topCap || m_bottomCap)
        for (auto rho = static_cast<float>(dR); rho < 0.5f; rho = static_cast<float>(rho + dR)) {
            const int n = Round::floorCount(static_cast<double>(rho * Round::kTwoPi) / dR);
            Round::forEachRingAngle(n, [&](float sinPhi, float cosPhi) {
                if (m_topCap)
                    cell->generateSimpleSphParticle(vec3f(sinPhi * rho, 0.5f, cosPhi * rho));
                if (m_bottomCap)
                    cell->generateSimpleSphParticle(vec3f(sinPhi * rho, -0.5f, cosPhi * rho));
            });
        }

    // The rim (radius 0.5) belongs to the wall: its first and last rows lie on the two rims.
    const int circumference = Round::floorCount(static_cast<double>(Round::kTwoPi * 0.5f) / dR);
    const int count = Round::floorCount(1.0 / dH);
    const float dy = 1.0f / static_cast<float>(count);
    for (int i = 0; i <= count; ++i) {
        const float y = -0.5f + static_cast<float>(i) * dy;
        Round::forEachRingAngle(circumference, [&](float sinPhi, float cosPhi) {
            cell->generateSimpleSphParticle(vec3f(sinPhi * 0.5f, y, cosPhi * 0.5f));
        });
    }
}

} // namespace Merix::Core
