#include "core/solids/rigid.h"

#include "core/buffers/buffer_set.h"
#include "core/objects/material.h"
#include "core/parallel/omp_wrappers.h"
#include "core/solids/bullet_physics_object.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/utility/math/rotation_utils.h"
#include "core/utility/ray.h"

#include <units.h>

#include <cmath>
#include <cstddef>
#include <memory>

namespace Merix::Core {

using Math::vec3d;
using Math::vec3f;

namespace {

/// The best distance of a ray that has hit nothing yet.
constexpr float kNoHit = 9999999.0f;
/// Squared length of the unit edges' cross product below which a triangle has no plane.
constexpr float kMinSquaredNormal = 1e-6f;
/// Projected determinants of at most this magnitude admit any hit on the plane.
constexpr double kMinDeterminant = 2.220446049250313e-16;
/// Barycentric slack: hits on edges and vertices count.
constexpr double kInsideTolerance = -1e-5;

Math::matrix44f toFloat(const Math::matrix44d& m)
{
    return Math::matrix44f([&m](int r, int c) { return m(r, c); });
}

/// `v` scaled to length 1; a zero vector stays zero (no exception: this runs inside parallel regions).
vec3f unitOrZero(vec3f v)
{
    v.pseudoNormalize();
    return v;
}

/// The distance along the ray to triangle (p0, p1, p2), if it is hit closer than `best`.
bool hitTriangle(const Ray& ray, const vec3f& p0, const vec3f& p1, const vec3f& p2, float best, float& t)
{
    const vec3f e1 = p1 - p0;
    const vec3f e2 = p2 - p0;
    const vec3f cross = vec3f::crossProduct(unitOrZero(e1), unitOrZero(e2));
    const float squared = cross.squaredLength();
    if (!(squared >= kMinSquaredNormal))
        return false;
    const vec3f n = cross / std::sqrt(squared);

    // Project onto the two axes other than the normal's largest one; on ties y is dropped before z, z before x.
    const float ax = std::abs(n[0]);
    const float ay = std::abs(n[1]);
    const float az = std::abs(n[2]);
    int a = 0;
    int b = 2;
    if (ay >= ax && ay >= az) {
        a = 0;
        b = 2;
    } else if (az >= ax) {
        a = 0;
        b = 1;
    } else {
        a = 1;
        b = 2;
    }
    const double e1a = e1[a];
    const double e1b = e1[b];
    const double e2a = e2[a];
    const double e2b = e2[b];
    const double det = e1a * e2b - e2a * e1b;

    const float dn = ray.direction().dot(n);
    if (dn == 0.0f)
        return false;
    const float distance = (p0.dot(n) - ray.origin().dot(n)) / dn;
    if (distance < 0.0f || !(distance < best))
        return false;
    if (std::abs(det) > kMinDeterminant) {
        const vec3f q = ray.posAt(distance) - p0;
        const double qa = q[a];
        const double qb = q[b];
        const double beta = (qa * e2b - e2a * qb) / det;
        const double gamma = (e1a * qb - qa * e1b) / det;
        if (beta < kInsideTolerance || gamma < kInsideTolerance || 1.0 - beta - gamma < kInsideTolerance)
            return false;
    }
    t = distance;
    return true;
}

} // namespace

// The world box.

bool Rigid::updateAABB()
{
    if (m_boundingBoxDirty) {
        setAABB(triangleMesh().calculateAABB(transform()));
        m_boundingBoxDirty = false;
    }
    return aabb().isValid();
}

Constants::ReturnType Rigid::setScale(const vec3d& scale)
{
    const Constants::ReturnType result = Physical::setScale(scale);
    if (result == Constants::ReturnType::ReturnSuccess) {
        m_boundingBoxDirty = true;
        setDirtyCollisionShape();
        synchronizeMassWithDensityAndVolume();
    }
    return result;
}

void Rigid::onGlobalPositionChanged(const vec3d& position, const vec3d& oldPosition)
{
    // A translation moves the stored box; only rotations and scale changes need the mesh again.
    const vec3d shift = position - oldPosition;
    AABB box = aabb();
    for (int i = 0; i < 3; ++i) {
        const float d = static_cast<float>(shift[i]);
        box.min()[i] += d;
        box.max()[i] += d;
    }
    setAABB(box);
    updateSimdResources();
}

void Rigid::onGlobalOrientationChanged()
{
    m_boundingBoxDirty = true;
}

// Ray cast.

float Rigid::raycastSlow(const Ray& ray)
{
    const IndexedTriMesh& mesh = triangleMesh();
    const Math::matrix44f world = toFloat(transform());
    const vec3f* const positions = mesh.getNumVertices() > 0 ? mesh.getPositions().data() : nullptr;
    const TriangleIndexed* const triangles = mesh.getTriangles().data();
    const std::size_t count = mesh.getNumTriangles();
    float result = kNoHit;
#pragma omp parallel default(none) shared(ray, world, positions, triangles, count, result)
    {
        const auto [begin, end]
            = BufferSet::threadBlock<std::size_t>(count, OMP::get_num_threads(), OMP::get_thread_num());
        float best = kNoHit;
        for (std::size_t i = begin; i < end; ++i) {
            const TriangleIndexed& triangle = triangles[i];
            float t = 0.0f;
            if (hitTriangle(ray, world * positions[triangle.first], world * positions[triangle.second],
                    world * positions[triangle.third], best, t))
                best = t;
        }
#pragma omp barrier
#pragma omp critical(merix_rigid_raycast)
        result = std::min(result, best);
    }
    return result == kNoHit ? -1.0f : result;
}

// Display.

double Rigid::opacity() const
{
    if (const Material* material = getMaterial())
        return material->correctObjectOpacity(m_opacity);
    return m_opacity;
}

bool Rigid::isVisible() const
{
    return Physical::isVisible() && opacity() > 0.0;
}

void Rigid::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    drawables.push_back(&triangleMesh());
    if (!m_showBoundingBox)
        return;
    updateAABB();
    m_boundingBoxLines.clear();
    if (!aabb().isValid())
        return;
    m_boundingBoxLines.addAABB(aabb());
    // The viewer draws the lines with the solid's transform, like the mesh.
    m_boundingBoxLines.transformVertices(toFloat(transform().inverted()));
    drawables.push_back(&m_boundingBoxLines);
}

// Memory and statistics.

Utility::MemoryConsumption Rigid::memoryConsumption() const
{
    Utility::MemoryConsumption report = Physical::memoryConsumption();
    report.addSubConsumer(QStringLiteral("triangle mesh"), m_triMesh.memoryConsumption());
    const std::size_t perFrame = sizeof(std::uint32_t) + sizeof(RigidFrameCache);
    report.insertConsumer(QStringLiteral("rigid cache"), static_cast<unsigned long>(m_frameCache.size() * perFrame));
    return report;
}

void Rigid::registerStatistics()
{
    Physical::registerStatistics();
    const auto id = [](const char* name) { return StatisticMetaInfo::Identifier(name, StatisticType::None()); };
    using Scalar = units::dimensionless::scalar;
    m_statistics[0] = registerStatistic<Scalar, float>(id("Triangles"), " ");
    m_statistics[1] = registerStatistic<Scalar, float>(id("Vertices"), " ");
    m_statistics[2] = registerStatistic<units::length::meters, vec3f>(id("Position"), " ");
    m_statistics[3] = registerStatistic<units::angle::degrees, Math::eulerf>(id("Rotation"), " ");
    m_statistics[4] = registerStatistic<units::velocity::meters_per_second, vec3f>(id("Linear Velocity"), " ");
    m_statistics[5]
        = registerStatistic<units::angular_velocity::radians_per_second, vec3f>(id("Angular Velocity"), " ");
}

void Rigid::prepareStatistics()
{
    Physical::prepareStatistics();
    if (!m_statistics[0])
        return;
    const IndexedTriMesh& mesh = triangleMesh();
    m_statistics[0]->updateForAverageReduction();
    m_statistics[0]->logFloat(static_cast<float>(mesh.getNumTriangles()));
    m_statistics[1]->updateForAverageReduction();
    m_statistics[1]->logFloat(static_cast<float>(mesh.getNumVertices()));
    logPositionAndVelocityStatistics();
}

void Rigid::logPositionAndVelocityStatistics()
{
    if (!m_statistics[2])
        return;
    updateWorldTransform();
    const auto toFloat3 = [](const vec3d& v) {
        return vec3f(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
    };
    const Math::eulerd rotation = Math::RotationUtils::eulerAnglesFromQuaternion(storedGlobalOrientation());
    m_statistics[2]->updateForAverageReduction();
    m_statistics[2]->logVec(toFloat3(storedGlobalPosition()));
    m_statistics[3]->updateForAverageReduction();
    m_statistics[3]->logEuler(Math::eulerf(
        static_cast<float>(rotation.phi()), static_cast<float>(rotation.theta()), static_cast<float>(rotation.psi())));
    m_statistics[4]->updateForAverageReduction();
    m_statistics[4]->logVec(toFloat3(m_linearVelocity));
    m_statistics[5]->updateForAverageReduction();
    m_statistics[5]->logVec(toFloat3(m_angularVelocity));
}

// The Bullet coupling.

BulletPointers Rigid::createBulletCollisionShape()
{
    BulletPointers bundle = computeBulletCollisionShape();
    const vec3d& p = pivot();
    if (p[0] != 0.0 || p[1] != 0.0 || p[2] != 0.0)
        bundle.wrapInCompound(vec3f(static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])));
    return bundle;
}

void Rigid::addBulletPhysicsObject(Bullet* world)
{
    m_bulletPhysicsObject
        = static_cast<BulletPhysicsObject*>(addComponent(std::make_unique<BulletPhysicsObject>(this, world)));
    enableDisableProperties();
}

void Rigid::removeBulletPhysicsObject()
{
    while (findComponent<BulletPhysicsObject>() != nullptr)
        removeComponent<BulletPhysicsObject>();
    m_bulletPhysicsObject = nullptr;
    enableDisableProperties();
}

} // namespace Merix::Core
