#include "core/solids/sph_porous_rigid.h"

#include "core/buffers/buffer_set.h"
#include "core/geometry/mesh_generator.h"
#include "core/solids/bullet_pointers.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/utility/aabb.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/poisson_sampling/dart_grid.h"
#include "core/utility/poisson_sampling/poisson_mesh_sampling.h"

#include <BulletCollision/CollisionShapes/btBoxShape.h>

#include <QDebug>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

namespace Merix::Core {

using Math::vec3d;
using Math::vec3f;

SphPorousRigid::SphPorousRigid(PluginFactory* factory)
    : SphRigid(factory)
{
    setColor(Color32(255, 0, 0, 255));
    setScale(vec3d(1.0, 1.0, 1.0));
    // Set before the properties are registered, so 0 becomes their default for this solid.
    setRoughness(0.0);
    setAdhesion(0.0);
}

SphPorousRigid::~SphPorousRigid() = default;

void SphPorousRigid::addProperties()
{
    SphRigid::addProperties();
    addProperty(QStringLiteral("porosity"), QStringLiteral("porosity"), QStringLiteral("General"),
        QStringLiteral("The porosity of the solid, 1 means completely porous."), true);
    removeProperty(QStringLiteral("surfaceOffset"));
}

bool SphPorousRigid::initInstance(Constants::InitMode mode)
{
    const bool result = SphRigid::initInstance(mode);
    if (result)
        createMesh();
    return result;
}

void SphPorousRigid::setPorosity(double porosity)
{
    m_porosity = std::clamp(porosity, 0.0, 1.0);
    synchronizeMassWithDensityAndVolume();
    setDirtyParticleSampling(true);
}

Constants::ReturnType SphPorousRigid::setScale(const vec3d& scale)
{
    if (scale[0] == 0.0 || scale[1] == 0.0 || scale[2] == 0.0)
        return Constants::ReturnType::ReturnNotChanged;
    rebuildArrows(scale);
    return SphRigid::setScale(scale);
}

void SphPorousRigid::rebuildArrows(const vec3d& scale)
{
    const double smallest = std::min({ scale[0], scale[1], scale[2] });
    const double angles[2] = { 90.0, -90.0 };
    for (int i = 0; i < 2; ++i) {
        IndexedTriMesh& arrow = m_arrows[i];
        MeshGenerator::createArrowMesh(&arrow, false);
        // Undoes the solid's own scaling, so each arrow is drawn undistorted on a face normal to z.
        Math::matrix44d m = Math::matrix44d::identity();
        Math::MatrixUtils::scale(&m, vec3d(1.0 / scale[0], 1.0 / scale[1], 1.0 / scale[2]));
        Math::MatrixUtils::rotate(&m, angles[i], 1.0, 0.0, 0.0);
        Math::MatrixUtils::translate(&m, vec3d(0.0, 0.5 * scale[2], 0.0));
        Math::MatrixUtils::scale(&m, vec3d(smallest, smallest, smallest));
        arrow.transformMesh(m);
    }
}

void SphPorousRigid::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    SphRigid::getDrawables(drawables);
    if (showParticles())
        return;
    drawables.push_back(&m_arrows[0]);
    drawables.push_back(&m_arrows[1]);
}

double SphPorousRigid::cubeVolume() const
{
    const vec3d& s = scale();
    return static_cast<float>(s[1] * s[0] * s[2]);
}

double SphPorousRigid::frontArea() const
{
    const vec3d& s = scale();
    return static_cast<float>(s[1] * s[0]);
}

double SphPorousRigid::volume() const
{
    return cubeVolume() * (1.0 - m_porosity);
}

BulletPointers SphPorousRigid::computeBulletCollisionShape()
{
    const vec3d& s = scale();
    BulletPointers pointers;
    pointers.m_shape = std::make_unique<btBoxShape>(
        btVector3(static_cast<float>(s[0]) * 0.5f, static_cast<float>(s[1]) * 0.5f, static_cast<float>(s[2]) * 0.5f));
    return pointers;
}

bool SphPorousRigid::createMeshForGeometry()
{
    IndexedTriMesh& mesh = triangleMesh();
    mesh.resize(0, 0);
    MeshGenerator::addCuboidToMesh(&mesh, AABB(vec3f(-0.5f, -0.5f, -0.5f), vec3f(0.5f, 0.5f, 0.5f)));
    mesh.recomputeNormals();
    return true;
}

void SphPorousRigid::generateBoundaryParticles()
{
    const double s = spacing();
    const vec3d& size = scale();
    constexpr double epsilon = 2.220446049250313e-15;

    // Stale particles never survive a regeneration, whatever stops it below.
    RigidParticleSubsampling* cell = singularSubsampling(false);
    BufferSet& set = cell->particleSet();
    clearSphParticles();
    set.resize(0);

    // Layers along z: a block without depth gets none.
    const double layerCount = std::ceil(size[2] / s);
    if (!(layerCount > 0.0) || !std::isfinite(layerCount))
        return;
    const auto layers = static_cast<std::size_t>(layerCount);
    const float dz = static_cast<float>(size[2] / layerCount);

    // Columns per layer. Without front area or with too few columns to aim at, the disk radius would be 0/0 or
    // infinite: no sampler runs and the block stays fully open.
    const double area = frontArea();
    const float solidArea = static_cast<float>((1.0 - m_porosity) * area);
    const float spacingSquared = static_cast<float>(s * s);
    const double columnCount = std::floor(solidArea / spacingSquared);
    std::vector<vec3f> samples;
    if (area > 0.0 && columnCount >= 1.0 && std::isfinite(columnCount)) {
        const float radius = std::sqrt(0.6949999928474426f * static_cast<float>(area / columnCount));
        // The front face inset by half a spacing on every side, in the unit frame.
        const float hx = static_cast<float>(0.5 * (1.0 - s / std::max(size[0], epsilon)));
        const float hy = static_cast<float>(0.5 * (1.0 - s / std::max(size[1], epsilon)));
        IndexedTriMesh quad;
        MeshGenerator::addQuadToMesh(
            &quad, vec3f(-hx, -hy, -0.5f), vec3f(-hx, hy, -0.5f), vec3f(hx, hy, -0.5f), vec3f(hx, -hy, -0.5f));
        const vec3f* corners = quad.getPositions().data();
        const std::vector<vec3f> vertices(corners, corners + quad.getNumVertices());
        PoissonMeshSampling sampler(std::make_shared<DartGrid>());
        sampler.sampleTriangles(quad.getTriangles(), vertices,
            vec3f(static_cast<float>(size[0]), static_cast<float>(size[1]), static_cast<float>(size[2])), radius,
            &samples, nullptr);
    }
    const float openArea = area > 0.0
        ? (static_cast<float>(area) - static_cast<float>(samples.size()) * spacingSquared) / static_cast<float>(area)
        : 1.0f;
    qInfo().noquote() << QStringLiteral("Actual porosity is ") + QString::number(openArea);

    const std::size_t count = samples.size();
    set.resize(count * layers);
    vec3f* positions = set.getTypedBuffer<vec3f>("objectSpacePosition")->typedData();
    const float z0 = static_cast<float>((dz - size[2]) / 2.0);
    const auto total = static_cast<std::ptrdiff_t>(count);
#pragma omp parallel for schedule(static)
    for (std::ptrdiff_t i = 0; i < total; ++i) {
        vec3f* column = positions + static_cast<std::size_t>(i) * layers;
        for (std::size_t j = 0; j < layers; ++j)
            column[j] = vec3f(samples[i][0], samples[i][1], z0 + static_cast<float>(j) * dz);
    }

    removeDroppedObjectSpaceParticles(0);
    postProcessParticleGeneration(true, 0);
}

} // namespace Merix::Core
