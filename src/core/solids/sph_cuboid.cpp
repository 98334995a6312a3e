#include "core/solids/sph_cuboid.h"

#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_box.h"

#include <algorithm>

namespace Merix::Core {

SphCuboid::SphCuboid(PluginFactory* factory)
    : SphPrimitiveShapeRigid(factory)
    , m_alignSlot(this, static_cast<ParticleAlignmentInterface*>(this))
{
    SphRigid::setScale(Math::vec3d(1.0, 1.0, 1.0));
    addBuiltInSlot(&m_alignSlot);
}

SphCuboid::~SphCuboid() = default;

double SphCuboid::volume() const
{
    const Math::vec3d& v = scale();
    return v[0] * v[1] * v[2];
}

double SphCuboid::getTotalSurfaceArea()
{
    const Math::vec3d& v = scale();
    const double grow = 2.0 * surfaceOffset() * spacing();
    const double x = std::max(v[0] + grow, 0.0);
    const double y = std::max(v[1] + grow, 0.0);
    const double z = std::max(v[2] + grow, 0.0);
    return 2.0 * (x * y + y * z + z * x);
}

bool SphCuboid::createMeshForGeometry()
{
    IndexedTriMesh& mesh = triangleMesh();
    mesh.resize(0, 0);
    SphBox::createVertices(mesh, 1.0f, true);
    SphBox::createShellTriangles(mesh, 0, 6, false);
    return true;
}

void SphCuboid::generatePrimitiveBoundarySamplingForSubrigid(RigidParticleSubsampling* cell)
{
    const double s = spacing();
    const double o = surfaceOffset();
    const Math::vec3d& v = scale();
    const double dx = 1.0 / intervalsAlong(v[0], s);
    const double dy = 1.0 / intervalsAlong(v[1], s);
    const double dz = 1.0 / intervalsAlong(v[2], s);
    // The faces, moved outwards by o steps of their axis.
    const auto lox = static_cast<float>(-0.5 - o * dx);
    const auto hix = static_cast<float>(0.5 + o * dx);
    const auto loy = static_cast<float>(-0.5 - o * dy);
    const auto hiy = static_cast<float>(0.5 + o * dy);
    const auto loz = static_cast<float>(-0.5 - o * dz);
    const auto hiz = static_cast<float>(0.5 + o * dz);
    const CellBounds cellBox = cellBounds(*cell);
    const auto facePairHit = [&](int axis, float lo, float hi) {
        const auto extent = static_cast<float>(v[axis]);
        return cellBox.holds(axis, lo * extent) || cellBox.holds(axis, hi * extent);
    };
    // A little beyond the last face coordinate, so that rounding in the sums does not lose the last row.
    constexpr double kSlack = 0.00001;

    // Edges and corners belong to the y faces, then to the x faces. Rows the cell refuses are skipped; the sums run
    // on, so every point is the one of the whole solid.
    if (facePairHit(1, loy, hiy))
        for (double x = lox; x <= hix + kSlack; x += dx) {
            if (cellBox.refusesRow(0, x))
                continue;
            for (double z = loz; z <= hiz + kSlack; z += dz) {
                const auto fx = static_cast<float>(x);
                const auto fz = static_cast<float>(z);
                cell->generateSimpleSphParticle(Math::vec3f(fx, loy, fz));
                cell->generateSimpleSphParticle(Math::vec3f(fx, hiy, fz));
            }
        }
    if (facePairHit(0, lox, hix))
        for (double y = loy + dy; y <= hiy - dy + kSlack; y += dy) {
            if (cellBox.refusesRow(1, y))
                continue;
            for (double z = loz; z <= hiz + kSlack; z += dz) {
                const auto fy = static_cast<float>(y);
                const auto fz = static_cast<float>(z);
                cell->generateSimpleSphParticle(Math::vec3f(lox, fy, fz));
                cell->generateSimpleSphParticle(Math::vec3f(hix, fy, fz));
            }
        }
    if (facePairHit(2, loz, hiz))
        for (double y = loy + dy; y <= hiy - dy + kSlack; y += dy) {
            if (cellBox.refusesRow(1, y))
                continue;
            for (double x = lox + dx; x <= hix - dx + kSlack; x += dx) {
                const auto fx = static_cast<float>(x);
                const auto fy = static_cast<float>(y);
                cell->generateSimpleSphParticle(Math::vec3f(fx, fy, loz));
                cell->generateSimpleSphParticle(Math::vec3f(fx, fy, hiz));
            }
        }
}

Math::vec3d SphCuboid::getAlignmentPosition()
{
    return unitBoxAlignmentPoint();
}

} // namespace Merix::Core
