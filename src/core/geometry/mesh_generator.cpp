#include "core/geometry/mesh_generator.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/tolerances.h"

#include <cmath>
#include <stdexcept>
#include <vector>

namespace Merix::Core {

namespace {

/// Segments of the discs, cones and cylinders: 72 of 5°.
constexpr int kRimPoints = 72;
constexpr double kRimStepDegrees = 5.0;
constexpr float kTwoPi = 6.28318530717958647692f;
/// More segments than any sector needs; keeps the count an int and the mesh's size sane.
constexpr float kMaxCakeSegments = 1 << 20;

std::uint32_t vertexCount(const IndexedTriMesh& mesh)
{
    return static_cast<std::uint32_t>(mesh.getNumVertices());
}

void appendPoint(IndexedTriMesh* mesh, const Math::vec3f& position)
{
    TNPVertex vertex;
    vertex.position = position;
    mesh->appendVertex(vertex);
}

void appendTriangle(IndexedTriMesh* mesh, std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    mesh->getTriangles().emplace_back(a, b, c);
    mesh->getDirtyFlag().setDirty();
}

/// The rim point at step `k` of 5° around the y axis: (center.x + radiusX·sin θ, y, center.z + radiusZ·cos θ),
/// evaluated in double precision.
Math::vec3f rimPoint(const Math::vec3f& center, float radiusX, float radiusZ, float y, int k)
{
    const double theta = k * kRimStepDegrees * Math::kDegreesToRadians;
    return Math::vec3f(static_cast<float>(center[0] + radiusX * std::sin(theta)), y,
        static_cast<float>(center[2] + radiusZ * std::cos(theta)));
}

/// One annulus of a thick-walled cylinder at height `y` between the outer and the inner rim, facing +y for
/// the top end and −y for the bottom end. `last` is the index of the last vertex so far; it moves past the
/// ring's 144 vertices.
void appendRing(
    IndexedTriMesh* mesh, float y, bool top, const Math::vec3f& outer, const Math::vec3f& inner, std::uint32_t* last)
{
    const Math::vec3f origin;
    const std::uint32_t l = *last;
    for (int k = 0; k < kRimPoints; ++k) {
        appendPoint(mesh, rimPoint(origin, outer[0], outer[2], y, k));
        appendPoint(mesh, rimPoint(origin, inner[0], inner[2], y, k));
        if (k == 0)
            continue;
        // p is the inner vertex of the previous pair; p − 1 its outer vertex, p + 1 and p + 2 the new pair.
        const std::uint32_t p = l + 2 + 2 * static_cast<std::uint32_t>(k - 1);
        if (top) {
            appendTriangle(mesh, p, p - 1, p + 1);
            appendTriangle(mesh, p + 1, p + 2, p);
        } else {
            appendTriangle(mesh, p, p + 1, p - 1);
            appendTriangle(mesh, p + 1, p, p + 2);
        }
    }
    const std::uint32_t o0 = l + 1;
    const std::uint32_t i0 = l + 2;
    const std::uint32_t oL = l + 2 * kRimPoints - 1;
    const std::uint32_t iL = l + 2 * kRimPoints;
    if (top) {
        appendTriangle(mesh, iL, oL, o0);
        appendTriangle(mesh, o0, i0, iL);
    } else {
        appendTriangle(mesh, iL, o0, oL);
        appendTriangle(mesh, o0, iL, i0);
    }
    *last = l + 2 * kRimPoints;
}

/// A wall of 72 bottom/top vertex pairs with radii (radiusX, radiusZ) between yBottom and yTop, facing away
/// from the axis, or towards it with `inward`.
void appendWall(IndexedTriMesh* mesh, float radiusX, float radiusZ, float yBottom, float yTop, bool inward)
{
    const Math::vec3f origin;
    const std::uint32_t base = vertexCount(*mesh);
    for (int k = 0; k < kRimPoints; ++k) {
        appendPoint(mesh, rimPoint(origin, radiusX, radiusZ, yBottom, k));
        appendPoint(mesh, rimPoint(origin, radiusX, radiusZ, yTop, k));
    }
    const std::uint32_t n = 2 * kRimPoints;
    for (std::uint32_t i = 0; i + 2 < n; ++i) {
        const bool evenOutward = (i % 2 == 0) != inward;
        if (evenOutward)
            appendTriangle(mesh, base + i, base + i + 2, base + i + 1);
        else
            appendTriangle(mesh, base + i, base + i + 1, base + i + 2);
    }
    if (inward) {
        appendTriangle(mesh, base, base + n - 2, base + n - 1);
        appendTriangle(mesh, base, base + n - 1, base + 1);
    } else {
        appendTriangle(mesh, base + n - 2, base, base + n - 1);
        appendTriangle(mesh, base + n - 1, base, base + 1);
    }
}

} // namespace

void MeshGenerator::addQuadToMesh(
    IndexedTriMesh* mesh, const Math::vec3f& p0, const Math::vec3f& p1, const Math::vec3f& p2, const Math::vec3f& p3)
{
    const std::uint32_t b = vertexCount(*mesh);
    for (const Math::vec3f* p : { &p0, &p1, &p2, &p3 })
        appendPoint(mesh, *p);
    mesh->appendQuad(b, b + 1, b + 2, b + 3);
}

void MeshGenerator::addQuadToMesh_CW(
    IndexedTriMesh* mesh, const Math::vec3f& p0, const Math::vec3f& p1, const Math::vec3f& p2, const Math::vec3f& p3)
{
    const std::uint32_t b = vertexCount(*mesh);
    for (const Math::vec3f* p : { &p0, &p1, &p2, &p3 })
        appendPoint(mesh, *p);
    mesh->appendQuad(b + 3, b + 2, b + 1, b);
}

void MeshGenerator::addCuboidToMesh(IndexedTriMesh* mesh, const AABB& box)
{
    const float x0 = box.min()[0], y0 = box.min()[1], z0 = box.min()[2];
    const float x1 = box.max()[0], y1 = box.max()[1], z1 = box.max()[2];
    using V = Math::vec3f;
    addQuadToMesh_CW(mesh, V(x0, y0, z0), V(x0, y1, z0), V(x0, y1, z1), V(x0, y0, z1));
    addQuadToMesh_CW(mesh, V(x1, y0, z0), V(x1, y0, z1), V(x1, y1, z1), V(x1, y1, z0));
    addQuadToMesh_CW(mesh, V(x0, y0, z0), V(x1, y0, z0), V(x1, y1, z0), V(x0, y1, z0));
    addQuadToMesh_CW(mesh, V(x0, y0, z1), V(x0, y1, z1), V(x1, y1, z1), V(x1, y0, z1));
    addQuadToMesh_CW(mesh, V(x0, y1, z0), V(x1, y1, z0), V(x1, y1, z1), V(x0, y1, z1));
    addQuadToMesh_CW(mesh, V(x0, y0, z0), V(x0, y0, z1), V(x1, y0, z1), V(x1, y0, z0));
    mesh->getDirtyFlag().setDirty();
}

void MeshGenerator::addCircleToMesh(IndexedTriMesh* mesh, const Math::vec3f& center, float radiusX, float radiusZ,
    float apexHeight, bool flip, bool separateCenters)
{
    const std::uint32_t firstCenter = vertexCount(*mesh);
    const Math::vec3f apex(center[0], center[1] + apexHeight, center[2]);
    const int centers = separateCenters ? kRimPoints : 1;
    for (int i = 0; i < centers; ++i)
        appendPoint(mesh, apex);
    const std::uint32_t rim = vertexCount(*mesh);
    for (int k = 0; k < kRimPoints; ++k)
        appendPoint(mesh, rimPoint(center, radiusX, radiusZ, center[1], k));

    const auto centerOf
        = [&](int k) { return separateCenters ? firstCenter + static_cast<std::uint32_t>(k - 1) : firstCenter; };
    const auto fan = [&](std::uint32_t c, std::uint32_t previous, std::uint32_t next) {
        if (flip)
            appendTriangle(mesh, next, previous, c);
        else
            appendTriangle(mesh, c, previous, next);
    };
    for (int k = 1; k < kRimPoints; ++k)
        fan(centerOf(k), rim + static_cast<std::uint32_t>(k - 1), rim + static_cast<std::uint32_t>(k));
    fan(centerOf(kRimPoints), rim + kRimPoints - 1, rim);
}

void MeshGenerator::addConeToMesh(
    IndexedTriMesh* mesh, const Math::vec3f& center, float radiusX, float radiusZ, float height)
{
    addCircleToMesh(mesh, center, radiusX, radiusZ, 0.0f, false, false);
    addCircleToMesh(mesh, center, radiusX, radiusZ, height, false, false);
}

void MeshGenerator::addSphereToMesh(IndexedTriMesh* mesh, float radius, int nrOfVerticalSplits,
    int nrOfHorizontalSegments, const Math::vec3f& center, float thetaStart, float thetaRange, bool topCap,
    bool bottomCap)
{
    if (nrOfVerticalSplits < 2)
        throwCritical<std::domain_error>("MeshGenerator::addSphereToMesh: nrOfVerticalSplits too small.");
    if (nrOfHorizontalSegments < 4)
        throwCritical<std::domain_error>("MeshGenerator::addSphereToMesh: nrOfHorizontalSegments too small.");
    if (!(radius > 0.0f))
        throwCritical<std::domain_error>("MeshGenerator::addSphereToMesh: radius must be positive.");

    const auto splits = static_cast<std::uint32_t>(nrOfVerticalSplits);
    const auto segments = static_cast<std::uint32_t>(nrOfHorizontalSegments);
    // The ring vertices are made before anything is appended: a radius too small to normalise their offsets
    // fails here and leaves the mesh as it was.
    std::vector<TNPVertex> rings;
    rings.reserve(static_cast<std::size_t>(segments) * (splits - 1));
    for (std::uint32_t k = 0; k < segments; ++k) {
        const float phi = kTwoPi * static_cast<float>(k) * (1.0f / static_cast<float>(segments));
        for (std::uint32_t i = 1; i < splits; ++i) {
            const float theta = thetaStart + static_cast<float>(i) * (1.0f / static_cast<float>(splits)) * thetaRange;
            const double s = radius * std::sin(static_cast<double>(theta));
            const Math::vec3f offset(static_cast<float>(std::cos(static_cast<double>(phi)) * s),
                static_cast<float>(radius * std::cos(static_cast<double>(theta))),
                static_cast<float>(std::sin(static_cast<double>(phi)) * s));
            TNPVertex& vertex = rings.emplace_back();
            vertex.normal = offset.normalized();
            vertex.position = center + offset;
        }
    }

    const std::uint32_t b = vertexCount(*mesh);
    TNPVertex pole;
    pole.position = center + Math::vec3f(0.0f, radius, 0.0f);
    pole.normal = Math::vec3f(0.0f, 1.0f, 0.0f);
    mesh->appendVertex(pole);
    pole.position = center + Math::vec3f(0.0f, -radius, 0.0f);
    pole.normal = Math::vec3f(0.0f, -1.0f, 0.0f);
    mesh->appendVertex(pole);
    for (const TNPVertex& vertex : rings)
        mesh->appendVertex(vertex);

    const auto ring = [&](std::uint32_t k, std::uint32_t j) { return b + 2 + (k % segments) * (splits - 1) + j; };
    for (std::uint32_t k = 0; k < segments; ++k) {
        if (topCap)
            appendTriangle(mesh, ring(k + 1, 0), ring(k, 0), b);
        if (bottomCap)
            appendTriangle(mesh, b + 1, ring(k, splits - 2), ring(k + 1, splits - 2));
    }
    if (splits != 2)
        for (std::uint32_t k = 0; k < segments; ++k)
            for (std::uint32_t j = 0; j + 3 <= splits; ++j) {
                appendTriangle(mesh, ring(k + 1, j), ring(k, j + 1), ring(k, j));
                appendTriangle(mesh, ring(k + 1, j), ring(k + 1, j + 1), ring(k, j + 1));
            }
}

void MeshGenerator::addCylinderToMesh(
    IndexedTriMesh* mesh, bool topCap, bool bottomCap, const Math::vec3f& halfThickness, bool skipInnerWall)
{
    const Math::vec3f& g = halfThickness;
    const Math::vec3f outer(0.5f + g[0], 0.0f, 0.5f + g[2]);
    const Math::vec3f inner(0.5f - g[0], 0.0f, 0.5f - g[2]);
    const float outerBottom = -0.5f - g[1];
    const float outerTop = 0.5f + g[1];
    const auto disc = [&](float y, const Math::vec3f& radii, bool flip) {
        addCircleToMesh(mesh, Math::vec3f(0.0f, y, 0.0f), radii[0], radii[2], 0.0f, flip, false);
    };

    appendWall(mesh, outer[0], outer[2], outerBottom, outerTop, false);
    const bool solid = g == Math::vec3f();
    if ((topCap && bottomCap) || solid) {
        if (topCap)
            disc(outerTop, outer, false);
        if (bottomCap)
            disc(outerBottom, outer, true);
    } else {
        if (!skipInnerWall) {
            float yBottom = -0.5f - g[1];
            float yTop = 0.5f + g[1];
            if (topCap)
                yTop = 0.5f - g[1];
            else if (bottomCap)
                yBottom = g[1] - 0.5f;
            appendWall(mesh, inner[0], inner[2], yBottom, yTop, true);
        }
        std::uint32_t last = vertexCount(*mesh) - 1;
        if (topCap) {
            appendRing(mesh, outerBottom, false, outer, inner, &last);
            disc(outerTop, outer, false);
            disc(0.5f - g[1], inner, true);
        } else {
            appendRing(mesh, outerTop, true, outer, inner, &last);
            if (bottomCap) {
                disc(outerBottom, outer, true);
                disc(g[1] - 0.5f, inner, false);
            } else {
                appendRing(mesh, outerBottom, false, outer, inner, &last);
            }
        }
    }
    if (mesh->getNumTriangles() > 0)
        mesh->recomputeNormals();
}

void MeshGenerator::createArrowMesh(IndexedTriMesh* mesh, bool boxHead)
{
    mesh->resize(0, 0);
    addCylinderToMesh(mesh, true, true, Math::vec3f(), false);
    Math::matrix44d shaft;
    Math::MatrixUtils::translate(&shaft, Math::vec3d(0.0, 0.5, 0.0));
    Math::MatrixUtils::scale(&shaft, Math::vec3d(0.05, 1.0, 0.05));
    mesh->transformMesh(shaft);
    if (boxHead)
        addCuboidToMesh(mesh, AABB(Math::vec3f(-0.05f, 0.95f, -0.05f), Math::vec3f(0.05f, 1.05f, 0.05f)));
    else
        addConeToMesh(mesh, Math::vec3f(0.0f, 1.0f, 0.0f), 0.05f, 0.05f, 0.15f);
    mesh->recomputeNormals();
}

void MeshGenerator::addPieceOfCakeToMesh(IndexedTriMesh* mesh, const Math::vec3f& center, float radius, float height,
    float angleRange, float startAngle, float angleStep)
{
    // The segment count divides by the step and becomes an int: refuse what would divide by zero or overflow.
    if (!(angleStep > 0.0f) || !std::isfinite(angleStep))
        throwCritical<std::domain_error>("MeshGenerator::addPieceOfCakeToMesh: angleStep must be positive.");
    const float segmentsWanted = std::ceil(angleRange / angleStep);
    if (!std::isfinite(segmentsWanted) || std::abs(segmentsWanted) > kMaxCakeSegments)
        throwCritical<std::domain_error>("MeshGenerator::addPieceOfCakeToMesh: angleRange gives too many segments.");
    const int n = static_cast<int>(segmentsWanted);
    const float d = n > 0 ? angleRange / static_cast<float>(n) : 0.0f;
    const float bottom = center[2] - 0.5f * height;
    const float top = center[2] + 0.5f * height;
    // The point at `radius` from the axis in the direction of `degrees`; the strip faces away from the axis
    // for a growing angle.
    const auto rim = [&](float degrees, float z) {
        const double a = degrees * Math::kDegreesToRadians;
        return Math::vec3f(static_cast<float>(center[0] - radius * std::sin(a)),
            static_cast<float>(center[1] + radius * std::cos(a)), z);
    };

    const std::uint32_t b = vertexCount(*mesh);
    for (int j = 0; j <= n; ++j) {
        const float a = startAngle + static_cast<float>(j) * d;
        appendPoint(mesh, rim(a, bottom));
        appendPoint(mesh, rim(a, top));
    }
    for (int step = 0; step < 2 * n; ++step) {
        const std::uint32_t i = b + static_cast<std::uint32_t>(step);
        if (step % 2 == 0)
            appendTriangle(mesh, i, i + 2, i + 1);
        else
            appendTriangle(mesh, i, i + 1, i + 2);
    }
    if (angleRange < 360.0f) {
        const Math::vec3f bottomCenter(center[0], center[1], bottom);
        const Math::vec3f topCenter(center[0], center[1], top);
        for (const float t : { startAngle, startAngle + angleRange })
            addQuadToMesh_CW(mesh, bottomCenter, topCenter, rim(t, top), rim(t, bottom));
    }
}

} // namespace Merix::Core
