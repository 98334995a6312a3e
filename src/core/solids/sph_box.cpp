#include "core/solids/sph_box.h"

#include "core/geometry/mesh_generator.h"
#include "core/solids/rigid_particle_subsampling.h"

#include <QtCore/QDebug>

#include <array>

namespace Merix::Core {

namespace {

constexpr float kLo = -0.5f;
constexpr float kHi = 0.5f;
// Texture coordinates stop short of 1 so that a texture's last texel row is not wrapped onto the edge.
constexpr float kTexMax = 0.99999f;

struct FaceCorner
{
    float x, y, z, u, v;
};

struct Face
{
    Math::vec3f outward;
    std::array<FaceCorner, 4> corners;
    /// The face's two triangles counter-clockwise seen from outside, as indices among its own four corners.
    std::array<std::uint32_t, 6> triangles;
};

// The faces in the order of the vertex numbering: −x, +x, −z, +z, −y, +y (the box has no +y).
constexpr std::array<Face, 6> kFaces { {
    { { -1, 0, 0 },
        { { { kLo, kLo, kLo, 0, 0 }, { kLo, kLo, kHi, kTexMax, 0 }, { kLo, kHi, kLo, 0, kTexMax },
            { kLo, kHi, kHi, kTexMax, kTexMax } } },
        { 0, 1, 3, 0, 3, 2 } },
    { { 1, 0, 0 },
        { { { kHi, kLo, kLo, 0, 0 }, { kHi, kLo, kHi, kTexMax, 0 }, { kHi, kHi, kLo, 0, kTexMax },
            { kHi, kHi, kHi, kTexMax, kTexMax } } },
        { 1, 2, 3, 1, 0, 2 } },
    { { 0, 0, -1 },
        { { { kLo, kLo, kLo, 0, 0 }, { kLo, kHi, kLo, 0, kTexMax }, { kHi, kHi, kLo, kTexMax, kTexMax },
            { kHi, kLo, kLo, kTexMax, 0 } } },
        { 3, 1, 2, 3, 0, 1 } },
    { { 0, 0, 1 },
        { { { kLo, kLo, kHi, 0, 0 }, { kLo, kHi, kHi, 0, kTexMax }, { kHi, kHi, kHi, kTexMax, kTexMax },
            { kHi, kLo, kHi, kTexMax, 0 } } },
        { 0, 2, 1, 0, 3, 2 } },
    { { 0, -1, 0 },
        { { { kLo, kLo, kLo, 0, 0 }, { kLo, kLo, kHi, 0, kTexMax }, { kHi, kLo, kHi, kTexMax, kTexMax },
            { kHi, kLo, kLo, kTexMax, 0 } } },
        { 2, 0, 3, 2, 1, 0 } },
    { { 0, 1, 0 },
        { { { kLo, kHi, kLo, 0, 0 }, { kLo, kHi, kHi, 0, kTexMax }, { kHi, kHi, kHi, kTexMax, kTexMax },
            { kHi, kHi, kLo, kTexMax, 0 } } },
        { 1, 3, 0, 1, 2, 3 } },
} };

constexpr int kOpenBoxFaces = 5;
constexpr std::uint32_t kShellVertices = 4 * kOpenBoxFaces;
// The rim copies the top vertices of the outer shell, then those of the inner one.
constexpr std::array<std::uint32_t, 16> kRimSources { 2, 3, 6, 7, 9, 10, 13, 14, 22, 23, 26, 27, 29, 30, 33, 34 };
constexpr std::uint32_t kRimFirst = 2 * kShellVertices;
constexpr std::array<std::uint32_t, 24> kRimTriangles { 40, 41, 48, 41, 49, 48, 42, 50, 43, 50, 51, 43, 44, 52, 45, 52,
    53, 45, 46, 47, 54, 55, 54, 47 };

void appendTriangle(IndexedTriMesh& mesh, std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    mesh.getTriangles().emplace_back(a, b, c);
    mesh.getDirtyFlag().setDirty();
}

} // namespace

SphBox::SphBox(PluginFactory* factory)
    : SphPrimitiveShapeRigid(factory)
    , m_alignSlot(this, static_cast<ParticleAlignmentInterface*>(this))
{
    setScale(Math::vec3d(1.0, 1.0, 1.0));
    addBuiltInSlot(&m_alignSlot);
    // Each wall is one layer of particles: the liquid sees the solid behind it through a virtual second layer.
    backWallWithVirtualLayer();
}

SphBox::~SphBox() = default;

Constants::ReturnType SphBox::setScale(const Math::vec3d& scale)
{
    if (ParticleRigid::setScale(scale) != Constants::ReturnType::ReturnSuccess)
        return Constants::ReturnType::ReturnFail;
    createMesh();
    // The rebuilt mesh marks the sampling only in an initialised scene; a solid sampled by its own set-up before
    // that would keep particles of the old size.
    setDirtyParticleSampling(true);
    return Constants::ReturnType::ReturnSuccess;
}

void SphBox::setSurfaceOffset(double offset)
{
    // The offset is 0 from construction on, so this stores nothing and rebuilds nothing.
    SphRigid::setSurfaceOffset(0.0);
    if (!(offset == 0.0))
        qWarning().noquote() << QStringLiteral("Surface offset of box is clamped to (and has to be) zero.");
}

double SphBox::volume() const
{
    const Math::vec3d& v = scale();
    const double s = spacing();
    return (v[0] + s) * (v[1] + s) * (v[2] + s) - (v[0] - s) * v[1] * (v[2] - s);
}

double SphBox::getTotalSurfaceArea()
{
    const Math::vec3d& v = scale();
    return 2.0 * v[0] * v[1] + v[0] * v[2] + 2.0 * v[1] * v[2];
}

void SphBox::createVertices(IndexedTriMesh& mesh, float sign, bool withTop)
{
    const int faces = withTop ? 6 : kOpenBoxFaces;
    for (int f = 0; f < faces; ++f)
        for (const FaceCorner& c : kFaces[f].corners) {
            TNPVertex vertex;
            vertex.texCoord = Math::vec2f(c.u, c.v);
            vertex.normal = sign * kFaces[f].outward;
            vertex.position = Math::vec3f(c.x, c.y, c.z);
            appendTexturedVertex(mesh, vertex);
        }
}

void SphBox::createShellTriangles(IndexedTriMesh& mesh, std::uint32_t first, int faces, bool inward)
{
    for (int f = 0; f < faces; ++f) {
        const std::uint32_t base = first + 4 * static_cast<std::uint32_t>(f);
        const std::array<std::uint32_t, 6>& t = kFaces[f].triangles;
        for (int k = 0; k < 6; k += 3) {
            // Seen from inside, the winding turns: the second and third corner swap.
            if (inward)
                appendTriangle(mesh, base + t[k], base + t[k + 2], base + t[k + 1]);
            else
                appendTriangle(mesh, base + t[k], base + t[k + 1], base + t[k + 2]);
        }
    }
}

bool SphBox::createMeshForGeometry()
{
    IndexedTriMesh& mesh = triangleMesh();
    mesh.resize(0, 0);
    createVertices(mesh, 1.0f);
    createVertices(mesh, -1.0f);
    for (const std::uint32_t source : kRimSources) {
        TNPVertex vertex;
        vertex.normal = Math::vec3f(0.0f, 1.0f, 0.0f);
        vertex.position = mesh.getPositions()[source];
        appendTexturedVertex(mesh, vertex);
    }
    createShellTriangles(mesh, 0, kOpenBoxFaces, false);
    createShellTriangles(mesh, kShellVertices, kOpenBoxFaces, true);
    static_assert(kRimFirst == 40);
    for (std::size_t k = 0; k < kRimTriangles.size(); k += 3)
        appendTriangle(mesh, kRimTriangles[k], kRimTriangles[k + 1], kRimTriangles[k + 2]);
    return true;
}

void SphBox::createParticleMesh()
{
    using V = Math::vec3f;
    m_particleMesh.resize(0, 0);
    // Every quad faces out of the box. The corners of each pair of opposite faces are listed in the same order, so
    // the faces at −z and −x take the other winding.
    MeshGenerator::addQuadToMesh(
        &m_particleMesh, V(kLo, kLo, kLo), V(kLo, kHi, kLo), V(kHi, kHi, kLo), V(kHi, kLo, kLo));
    MeshGenerator::addQuadToMesh_CW(
        &m_particleMesh, V(kLo, kLo, kHi), V(kLo, kHi, kHi), V(kHi, kHi, kHi), V(kHi, kLo, kHi));
    MeshGenerator::addQuadToMesh(
        &m_particleMesh, V(kLo, kLo, kHi), V(kLo, kHi, kHi), V(kLo, kHi, kLo), V(kLo, kLo, kLo));
    MeshGenerator::addQuadToMesh_CW(
        &m_particleMesh, V(kHi, kLo, kHi), V(kHi, kHi, kHi), V(kHi, kHi, kLo), V(kHi, kLo, kLo));
    MeshGenerator::addQuadToMesh_CW(
        &m_particleMesh, V(kLo, kLo, kLo), V(kLo, kLo, kHi), V(kHi, kLo, kHi), V(kHi, kLo, kLo));
    m_particleMesh.recomputeNormals();
}

void SphBox::meshCreated()
{
    createParticleMesh();
    SphRigid::meshCreated();
}

void SphBox::generatePrimitiveBoundarySamplingForSubrigid(RigidParticleSubsampling* cell)
{
    const double s = spacing();
    if (s == 0.0)
        return;
    const Math::vec3d& v = scale();
    const double dx = 1.0 / intervalsAlong(v[0], s);
    const double dy = 1.0 / intervalsAlong(v[1], s);
    const double dz = 1.0 / intervalsAlong(v[2], s);
    const CellBounds cellBox = cellBounds(*cell);
    const auto planeHit = [&](int axis) {
        const auto half = static_cast<float>(v[axis] / 2.0);
        return cellBox.holds(axis, -half) || cellBox.holds(axis, half);
    };
    // A little beyond 0.5, so that rounding in the sums does not lose the last row.
    constexpr double kEnd = 0.50001;

    // Rows the cell refuses are skipped; the sums run on, so every point is the one of the whole solid.
    if (cellBox.holds(1, static_cast<float>(-v[1] / 2.0)))
        for (double x = -0.5; x <= kEnd; x += dx) {
            if (cellBox.refusesRow(0, x))
                continue;
            for (double z = -0.5; z <= kEnd; z += dz)
                cell->generateSimpleSphParticle(Math::vec3f(static_cast<float>(x), kLo, static_cast<float>(z)));
        }
    // The bottom row belongs to the bottom, the edges shared with the x walls to those.
    if (planeHit(0))
        for (double y = -0.5 + dy; y <= kEnd; y += dy) {
            if (cellBox.refusesRow(1, y))
                continue;
            for (double z = -0.5; z <= kEnd; z += dz) {
                const auto fy = static_cast<float>(y);
                const auto fz = static_cast<float>(z);
                cell->generateSimpleSphParticle(Math::vec3f(kLo, fy, fz));
                cell->generateSimpleSphParticle(Math::vec3f(kHi, fy, fz));
            }
        }
    if (planeHit(2))
        for (double y = -0.5 + dy; y <= kEnd; y += dy) {
            if (cellBox.refusesRow(1, y))
                continue;
            for (double x = -0.5 + dx; x <= 0.5 - dx + 0.00001; x += dx) {
                const auto fx = static_cast<float>(x);
                const auto fy = static_cast<float>(y);
                cell->generateSimpleSphParticle(Math::vec3f(fx, fy, kLo));
                cell->generateSimpleSphParticle(Math::vec3f(fx, fy, kHi));
            }
        }
}

Math::vec3d SphBox::getAlignmentPosition()
{
    return unitBoxAlignmentPoint();
}

} // namespace Merix::Core
