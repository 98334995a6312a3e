#include "core/solids/sph_capsule.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_generator.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_round_shape_sampling.h"

#include <numbers>

namespace Merix::Core {

namespace Round = RoundShapeSampling;
using Math::vec3d;
using Math::vec3f;

SphCapsule::SphCapsule(PluginFactory* factory)
    : SphPrimitiveShapeRigid(factory)
{
    // The solid's own setter: a new capsule is a sphere of diameter 1, outside the capsule's scale rule.
    SphRigid::setScale(vec3d(1.0, 1.0, 1.0));
}

Constants::ReturnType SphCapsule::setScale(const vec3d& requested)
{
    const vec3d adjusted = Round::equalDiameterScale(requested, scale());
    if (adjusted[0] > requested[1])
        return Constants::ReturnType::ReturnFail;
    if (Rigid::setScale(adjusted) != Constants::ReturnType::ReturnSuccess)
        return Constants::ReturnType::ReturnFail;
    // The mesh depends on the ratio of diameter and length; its meshCreated marks the sampling.
    createMesh();
    return Constants::ReturnType::ReturnSuccess;
}

double SphCapsule::volume() const
{
    const auto r = static_cast<float>(0.5 * scale()[0]);
    const auto wall = static_cast<float>(scale()[1] - static_cast<double>(r + r));
    const double rd = r;
    return std::numbers::pi * rd * rd * static_cast<double>(wall) + 4.1887903296220665 * rd * rd * rd;
}

std::vector<Triangle> SphCapsule::createPolygons(int levels)
{
    const float a = static_cast<float>(0.5 * 0.7071067811865475);
    const vec3f v[6] = { vec3f(0.0f, 0.0f, 0.5f), vec3f(0.0f, 0.0f, -0.5f), vec3f(-a, -a, 0.0f), vec3f(a, -a, 0.0f),
        vec3f(a, a, 0.0f), vec3f(-a, a, 0.0f) };
    const int faces[8][3]
        = { { 0, 3, 4 }, { 0, 4, 5 }, { 0, 5, 2 }, { 0, 2, 3 }, { 1, 4, 3 }, { 1, 5, 4 }, { 1, 2, 5 }, { 1, 3, 2 } };
    const auto triangle = [](const vec3f& p0, const vec3f& p1, const vec3f& p2) {
        Triangle t {};
        t.vertices[0].position = p0;
        t.vertices[1].position = p1;
        t.vertices[2].position = p2;
        return t;
    };
    // Keys are the positions in the list: a split triangle keeps its key for its middle part and appends its
    // three corner parts at N + 3i, so the ascending key order is the list order.
    std::vector<Triangle> triangles;
    for (const auto& f : faces)
        triangles.push_back(triangle(v[f[0]], v[f[1]], v[f[2]]));
    const auto onSphere = [](const vec3f& p, const vec3f& q) { return (0.5f * (p + q)).normalized() * 0.5f; };
    for (int level = 0; level < levels; ++level) {
        const std::size_t n = triangles.size();
        triangles.resize(4 * n);
        for (std::size_t i = 0; i < n; ++i) {
            const vec3f p0 = triangles[i].vertices[0].position;
            const vec3f p1 = triangles[i].vertices[1].position;
            const vec3f p2 = triangles[i].vertices[2].position;
            const vec3f a01 = onSphere(p0, p1);
            const vec3f a12 = onSphere(p1, p2);
            const vec3f a20 = onSphere(p2, p0);
            triangles[n + 3 * i] = triangle(p0, a01, a20);
            triangles[n + 3 * i + 1] = triangle(a01, p1, a12);
            triangles[n + 3 * i + 2] = triangle(a12, p2, a20);
            triangles[i] = triangle(a01, a12, a20);
        }
    }
    return triangles;
}

bool SphCapsule::createMeshForGeometry()
{
    IndexedTriMesh& mesh = triangleMesh();
    mesh.resize(0, 0);
    const double d = scale()[0];
    const double h = scale()[1];
    // A capsule of length 0 (only reachable with diameter 0) has no frame to stretch the sphere into.
    if (!(h > 0.0))
        return true;
    const double t = 0.5 * h - 0.5 * d;
    for (const Triangle& triangle : createPolygons(3)) {
        const auto first = static_cast<std::uint32_t>(mesh.getNumVertices());
        for (const TNPVertex& corner : triangle.vertices) {
            const vec3f& p = corner.position;
            TNPVertex vertex {};
            vertex.normal = p.normalized();
            const double shift = p[1] > 0.0f ? t : -t;
            vertex.position = vec3f(p[0], static_cast<float>((p[1] * d + shift) / h), p[2]);
            mesh.appendVertex(vertex);
        }
        mesh.getTriangles().emplace_back(first, first + 1, first + 2);
    }
    mesh.getDirtyFlag().setDirty();
    return true;
}

void SphCapsule::generatePrimitiveBoundarySamplingForSubrigid(RigidParticleSubsampling* cell)
{
    const double d = scale()[0];
    const double h = scale()[1];
    if (!(h > 0.0))
        return;
    const double s = spacing();
    const double c = 0.5 * h - 0.5 * d;
    const int nR = Round::stepCount(0.5 * d / s);
    const int nH = Round::stepCount(0.5 * h / s);
    const double dR = 0.5 / nR;
    const double dH = 0.5 / nH;
    constexpr float r = 0.5f;

    cell->generateSimpleSphParticle(vec3f(0.0f, static_cast<float>((0.5 * d + c) / h), 0.0f));
    cell->generateSimpleSphParticle(vec3f(0.0f, static_cast<float>((-0.5 * d - c) / h), 0.0f));

    std::size_t upper = 0;
    std::size_t lower = 0;
    Round::forEachLatitudeRing(r, dR, [&](float lambda, int n) {
        const float a = lambda * Round::kDegreesToRadians;
        const float cosLambda = std::cos(a);
        const float yRing = r * std::sin(a);
        const bool isUpper = yRing >= 0.0f;
        const auto y = static_cast<float>(isUpper ? (yRing * d + c) / h : (yRing * d - c) / h);
        std::size_t& count = isUpper ? upper : lower;
        Round::forEachRingAngle(n, [&](float sinPhi, float cosPhi) {
            cell->generateSimpleSphParticle(vec3f(cosPhi * cosLambda * r, y, sinPhi * cosLambda * r));
            ++count;
        });
    });

    // The rows start on the seam that no ring covers yet (see the tie-break of the two hemispheres).
    const int circumference = Round::floorCount(static_cast<double>(Round::kTwoPi * r) / dR);
    const int rows = Round::floorCount((2.0 * c / h) / dH + 0.5);
    double y0 = -c / h;
    if (upper == lower)
        y0 += 0.5 * dH;
    else if (upper < lower)
        y0 += dH;
    for (int k = 0; k < rows; ++k) {
        const auto y = static_cast<float>(y0 + k * dH);
        Round::forEachRingAngle(circumference,
            [&](float sinPhi, float cosPhi) { cell->generateSimpleSphParticle(vec3f(sinPhi * r, y, cosPhi * r)); });
    }
}

} // namespace Merix::Core
