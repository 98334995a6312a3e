#include "core/solids/sph_sphere.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_generator.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_round_shape_sampling.h"

#include <cmath>
#include <numbers>

namespace Merix::Core {

namespace Round = RoundShapeSampling;
using Math::vec3d;
using Math::vec3f;

SphSphere::SphSphere(PluginFactory* factory)
    : SphPrimitiveShapeRigid(factory)
{
    SphRigid::setScale(vec3d(1.0, 1.0, 1.0));
}

void SphSphere::addProperties()
{
    SphPrimitiveShapeRigid::addProperties();
    addProperty(QStringLiteral("nrOfSegments"), QStringLiteral("segments"), QStringLiteral("General"),
        QStringLiteral("The number of horizontal and vertical segments used for the sphere mesh."), false);
}

void SphSphere::buildMesh(IndexedTriMesh& mesh, int count)
{
    mesh.resize(0, 0);
    MeshGenerator::addSphereToMesh(&mesh, 0.5f, count, count, vec3f(0.0f, 0.0f, 0.0f), 0.0f, Round::kPi, true, true);
}

void SphSphere::adoptMesh(IndexedTriMesh& mesh)
{
    IndexedTriMesh& own = triangleMesh();
    mesh.setName(own.getName());
    own = mesh;
}

void SphSphere::setNrOfSegments(int count)
{
    // Built aside first: a refused count must not leave an empty mesh behind a stored count that every later
    // rebuild (a scene load among them) would refuse again.
    IndexedTriMesh mesh;
    buildMesh(mesh, count);
    m_nrOfSegments = count;
    adoptMesh(mesh);
}

bool SphSphere::createMeshForGeometry()
{
    IndexedTriMesh mesh;
    buildMesh(mesh, m_nrOfSegments);
    adoptMesh(mesh);
    return true;
}

Constants::ReturnType SphSphere::setScale(const vec3d& requested)
{
    const vec3d& current = scale();
    vec3d uniform = requested;
    for (int axis = 0; axis < 3; ++axis)
        if (!(requested[axis] == current[axis])) {
            uniform = vec3d(requested[axis], requested[axis], requested[axis]);
            break;
        }
    return SphRigid::setScale(uniform);
}

bool SphSphere::updateAABB()
{
    const vec3d center = globalPosition();
    const double radius = 0.5 * scale()[0];
    AABB box;
    for (int axis = 0; axis < 3; ++axis) {
        box.min()[axis] = static_cast<float>(center[axis] - radius);
        box.max()[axis] = static_cast<float>(center[axis] + radius);
    }
    setAABB(box);
    clearBoundingBoxDirty();
    return box.isValid();
}

double SphSphere::volume() const
{
    const double r = 0.5 * scale()[0];
    return 1.3333333730697632 * r * r * r * std::numbers::pi;
}

void SphSphere::generatePrimitiveBoundarySamplingForSubrigid(RigidParticleSubsampling* cell)
{
    const double s = spacing();
    const double offset = surfaceOffset();
    const int n = Round::stepCount((0.5 * scale()[0] + s * offset) / s);
    const double d = 0.5 / (n - offset);
    // An offset that eats the whole radius leaves no step to sample with.
    if (!(d > 0.0) || !std::isfinite(d))
        return;
    const double sampled = 0.5 + offset * d;
    const auto rho = static_cast<float>(sampled);

    cell->generateSimpleSphParticle(vec3f(0.0f, 0.0f, rho));
    cell->generateSimpleSphParticle(vec3f(0.0f, 0.0f, static_cast<float>(-sampled)));

    Round::forEachLatitudeRing(rho, d, [&](float lambda, int m) {
        const float a = lambda * Round::kDegreesToRadians;
        const float cosLambda = std::cos(a);
        const float z = std::sin(a) * rho;
        Round::forEachRingAngle(m, [&](float sinPhi, float cosPhi) {
            cell->generateSimpleSphParticle(vec3f(cosPhi * cosLambda * rho, sinPhi * cosLambda * rho, z));
        });
    });
}

} // namespace Merix::Core
