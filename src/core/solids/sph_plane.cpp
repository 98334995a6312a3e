#include "core/solids/sph_plane.h"

#include "core/solids/rigid_particle_subsampling.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace Merix::Core {

namespace {

/// ⌈side / spacing + 1e-6⌉ as a count of rows; a quotient that is not finite gives one row.
std::int64_t rowsAlong(double side, double spacing)
{
    const double n = std::ceil(side / spacing + static_cast<double>(1e-6f));
    // Beyond 2^53 rows the positions no longer differ; such a count is never sampled anyway.
    constexpr double kMaxRows = 9007199254740992.0;
    if (!std::isfinite(n))
        return 1;
    return static_cast<std::int64_t>(std::min(n, kMaxRows));
}

/// q · (0, v) · q̄ written out as the two products, normalised.
Math::vec3d rotatedAxis(const Math::quatd& q, const Math::vec3d& v)
{
    const Math::quatd r = q * Math::quatd(0.0, v) * q.conjugated();
    return Math::vec3d(r.x(), r.y(), r.z()).normalized();
}

} // namespace

SphPlane::SphPlane(PluginFactory* factory)
    : SphPrimitiveShapeRigid(factory)
    , m_uvGeneratorSlot(this, this)
{
    SphRigid::setScale(Math::vec3d(1.0, 1.0, 1.0));
    addBuiltInSlot(&m_uvGeneratorSlot);
}

SphPlane::~SphPlane() = default;

double SphPlane::volume() const
{
    // The spacing of the base level as stored, not a derived class's answer.
    return scale()[0] * scale()[2] * m_spacing;
}

bool SphPlane::createMeshForGeometry()
{
    // Texture coordinates stop short of 1 so that a texture's last texel row is not wrapped onto the edge.
    constexpr float kTexMax = 0.99999f;
    struct Corner
    {
        float u, v, x, z;
    };
    constexpr std::array<Corner, 4> kCorners { { { 0, 0, -0.5f, -0.5f }, { 0, kTexMax, -0.5f, 0.5f },
        { kTexMax, kTexMax, 0.5f, 0.5f }, { kTexMax, 0, 0.5f, -0.5f } } };
    IndexedTriMesh& mesh = triangleMesh();
    mesh.resize(0, 0);
    for (const Corner& c : kCorners) {
        TNPVertex vertex;
        vertex.texCoord = Math::vec2f(c.u, c.v);
        vertex.normal = Math::vec3f(0.0f, 1.0f, 0.0f);
        vertex.position = Math::vec3f(c.x, 0.0f, c.z);
        appendTexturedVertex(mesh, vertex);
    }
    mesh.getTriangles().emplace_back(1, 3, 0);
    mesh.getDirtyFlag().setDirty();
    mesh.getTriangles().emplace_back(1, 2, 3);
    mesh.getDirtyFlag().setDirty();
    return true;
}

void SphPlane::generatePrimitiveBoundarySamplingForSubrigid(RigidParticleSubsampling* cell)
{
    constexpr double kZeroSide = 2.220446049250313e-15;
    const Math::vec3d& v = scale();
    if (std::abs(v[0]) < kZeroSide || std::abs(v[2]) < kZeroSide)
        return;
    const double s = spacing();
    const std::int64_t nx = rowsAlong(v[0], s);
    const std::int64_t nz = rowsAlong(v[2], s);
    // Unit-frame steps of one spacing in object space; the height is not divided by the scale.
    const double dx = s / v[0];
    const double dz = s / v[2];
    const auto y = static_cast<float>(surfaceOffset() * s);
    const double x0 = -static_cast<double>(nx) * 0.5 * dx + 0.5 * dx;
    const double z0 = -static_cast<double>(nz) * 0.5 * dz + 0.5 * dz;
    const CellBounds cellBox = cellBounds(*cell);
    if (nx < 1 || nz < 1 || cellBox.refusesRow(1, y))
        return;
    for (std::int64_t i = 0; i < nx; ++i) {
        const double x = static_cast<double>(i) * dx + x0;
        // A row the cell would refuse point by point.
        if (cellBox.refusesRow(0, x))
            continue;
        for (std::int64_t j = 0; j < nz; ++j)
            cell->generateSimpleSphParticle(
                Math::vec3f(static_cast<float>(x), y, static_cast<float>(static_cast<double>(j) * dz + z0)));
    }
}

void SphPlane::computeBarycentricCoordinates(const Math::vec3f& point, double& u, double& v) const
{
    const Math::quatd& q = storedGlobalOrientation();
    const Math::vec3d n = rotatedAxis(q, Math::vec3d(0.0, 1.0, 0.0));
    const Math::vec3d ex = rotatedAxis(q, Math::vec3d(1.0, 0.0, 0.0));
    const Math::vec3d ez = rotatedAxis(q, Math::vec3d(0.0, 0.0, 1.0));
    const Math::vec3d& c = storedGlobalPosition();
    const Math::vec3d p(point[0], point[1], point[2]);
    const Math::vec3d onPlane = p + n * (n.dot(c) - n.dot(p));
    const Math::vec3d offset = onPlane - c;
    const double a = ex.dot(offset) / scale()[0];
    const double b = ez.dot(offset) / scale()[2];
    u = (2.0 * a + 1.0) * 0.5;
    v = (2.0 * b + 1.0) * 0.5;
}

} // namespace Merix::Core
