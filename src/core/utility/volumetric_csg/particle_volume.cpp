#include "core/utility/volumetric_csg/particle_volume.h"

#include "core/buffers/buffer_set.h"
#include "core/utility/math/sph_kernel.h"

#include <algorithm>
#include <cmath>

namespace Merix::Core {

using Math::vec3f;
using Math::vec3i;

namespace {

/// The marker position of particles that are not there.
constexpr float kMissingParticle = 9999999.0f;

bool acceptedPosition(const vec3f& p)
{
    if (std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2]))
        return false;
    return !(p[0] == kMissingParticle && p[1] == kMissingParticle && p[2] == kMissingParticle);
}

/// Lattice bounds far beyond the 17 corners but inside the int range, so that far particles convert safely
/// and still give an empty range.
constexpr float kCellBound = 1e9f;

} // namespace

ParticleVolume::ParticleVolume(float smoothingRadius, float isoRadius, float particleRadius, const BufferSet& particles,
    bool experimentalSurfaceQuery)
    : m_smoothingRadius(smoothingRadius)
    , m_isoRadius(isoRadius)
    , m_experimentalSurfaceQuery(experimentalSurfaceQuery)
{
    m_SmoothGroupID = 0;
    const float h = particleRadius + particleRadius;
    m_kernel = std::make_unique<CubicSplineKernel>(static_cast<double>(h), 2.0, 3);
    const auto support = static_cast<float>(m_kernel->supportRadius());
    m_kernelSupportSq = support * support;

    // The lookup fails before the tree exists.
    const vec3f* items = particles.getTypedBuffer<vec3f>("Position", false)->typedData();

    m_bvh = std::make_unique<BVHPointCloud>();
    const int count = static_cast<int>(particles.numItems());
    std::vector<const vec3f*>& points = m_bvh->m_container.m_points;
    points.reserve(static_cast<std::size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) {
        if (acceptedPosition(items[i]))
            points.push_back(items + i);
    }
    m_bvh->buildBVH(BVHPointCloud::ThreadedBuildInterface(BVHPointCloud::kDefaultBucketSize, 1));

    const AABB& root = m_bvh->root()->m_aabb;
    const vec3f margin = vec3f::filled(2.0f * m_smoothingRadius);
    m_aabb = AABB(root.min() - margin, root.max() + margin);

    m_smoothingRadiusSq = m_smoothingRadius * m_smoothingRadius;
    const float invR = 1.0f / m_smoothingRadius;
    m_invSmoothingRadiusSq = invR * invR;

    m_densityHigh = m_kernel->value(particleRadius);
    m_densityLow = 0.5f * m_densityHigh;
}

ParticleVolume::~ParticleVolume() = default;

AABB ParticleVolume::getAABB() const
{
    return m_aabb;
}

bool ParticleVolume::getSign(const vec3f&) const
{
    return false;
}

bool ParticleVolume::intersectsSurface(const AABB& box) const
{
    const vec3f e = vec3f::filled(2.01f * m_isoRadius);
    const AABB grown(box.min() - e, box.max() + e);
    return m_bvh->intersectsAABB(m_bvh->root(), grown);
}

void ParticleVolume::getParticlesInAABB(const AABB& box, std::vector<const vec3f*>* out) const
{
    const std::vector<const vec3f*>& points = m_bvh->m_container.m_points;
    const vec3f& lo = box.min();
    const vec3f& hi = box.max();
    BVHPointCloud::traverseLeaves(
        m_bvh->root(),
        [&](const BVHNode* node) {
            if (node->isInner() || !node->m_aabb.intersects(box))
                return;
            for (std::uint32_t i = node->m_begin; i < node->m_end; ++i) {
                const vec3f& p = *points[i];
                if (lo[0] <= p[0] && p[0] <= hi[0] && lo[1] <= p[1] && p[1] <= hi[1] && lo[2] <= p[2] && p[2] <= hi[2])
                    out->push_back(points[i]);
            }
        },
        [&box](const BVHNode* node) { return node->isInner() && node->m_aabb.intersects(box); });
}

void ParticleVolume::getMinAndMaxCell(const vec3f& local, float invCellSize, vec3i& minCell, vec3i& maxCell) const
{
    for (int k = 0; k < 3; ++k) {
        const float lo = std::min((local[k] - m_smoothingRadius) * invCellSize, kCellBound);
        minCell[k] = lo > 0.0f ? static_cast<int>(std::ceil(lo)) : 0;
        const float hi = std::max((local[k] + m_smoothingRadius) * invCellSize, -kCellBound);
        maxCell[k] = hi < float(kCornersPerAxis - 1) ? static_cast<int>(hi) : kCornersPerAxis - 1;
    }
}

} // namespace Merix::Core
