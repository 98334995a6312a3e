#include "core/volumes/adaptive_point_cloud.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/spatial/particle_bvh_factory.h"
#include "core/utility/math/simd_float4.h"

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>

namespace Merix::Core {

using Math::simd_float4;
using Math::vec3f;

namespace {

/// Four-wide sums of one value type: the weighted values of the lanes, reduced once at the end.
template <class T>
struct LaneSum;

template <>
struct LaneSum<float>
{
    simd_float4 sum;

    void add(const float* values, std::uint32_t first, std::uint32_t lanes, simd_float4 weight)
    {
        alignas(16) float v[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
        for (std::uint32_t lane = 0; lane < lanes; ++lane)
            v[lane] = values[first + lane];
        sum += simd_float4(_mm_load_ps(v)) * weight;
    }
    float total() const { return (sum.lane(0) + sum.lane(1)) + (sum.lane(2) + sum.lane(3)); }
};

template <>
struct LaneSum<vec3f>
{
    simd_float4 sum[3];

    void add(const vec3f* values, std::uint32_t first, std::uint32_t lanes, simd_float4 weight)
    {
        alignas(16) float v[3][4] = {};
        for (std::uint32_t lane = 0; lane < lanes; ++lane)
            for (int axis = 0; axis < 3; ++axis)
                v[axis][lane] = values[first + lane][axis];
        for (int axis = 0; axis < 3; ++axis)
            sum[axis] += simd_float4(_mm_load_ps(v[axis])) * weight;
    }
    void add(const AdaptivePointCloud::ComponentColumns& values, std::uint32_t first, std::uint32_t lanes,
        simd_float4 weight)
    {
        alignas(16) float v[3][4] = {};
        for (std::uint32_t lane = 0; lane < lanes; ++lane) {
            v[0][lane] = values.x[first + lane];
            v[1][lane] = values.y[first + lane];
            v[2][lane] = values.z[first + lane];
        }
        for (int axis = 0; axis < 3; ++axis)
            sum[axis] += simd_float4(_mm_load_ps(v[axis])) * weight;
    }
    vec3f total() const
    {
        vec3f t;
        for (int axis = 0; axis < 3; ++axis)
            t[axis] = (sum[axis].lane(0) + sum[axis].lane(1)) + (sum[axis].lane(2) + sum[axis].lane(3));
        return t;
    }
};

/// The leaves whose boxes hold `p` (closed on both bounds), left before right.
template <class Visit>
void visitLeavesContaining(const BVHNode* node, const vec3f& p, Visit& visit)
{
    while (node->m_aabb.isInside(p)) {
        if (!node->isInner()) {
            visit(node);
            return;
        }
        visitLeavesContaining(node->m_left, p, visit);
        node = node->m_right;
    }
}

} // namespace

AdaptivePointCloud::AdaptivePointCloud()
{
    resetBufferset();
}

// Handles first, then the tree, then the set: the members' reverse order.
AdaptivePointCloud::~AdaptivePointCloud() = default;

void AdaptivePointCloud::resetBufferset()
{
    m_bufferSet.clearAllBuffers();
    m_bufferSet.addUniqueBuffer<vec3f>("Position", true, &m_positions, vec3f(0.0f, 0.0f, 0.0f));
    m_bufferSet.addUniqueBuffer<float>("SmoothingRadius", false, &m_smoothingRadii, 0.0f);
}

void AdaptivePointCloud::adoptBufferset(AdaptivePointCloud& other)
{
    m_bvh.clear(false, ParticleBVH::kDefaultBucketSize);
    m_bvh.m_container.m_numElements = 0;
    m_bufferSet = std::move(other.m_bufferSet);
    m_positions.bind(m_bufferSet.getTypedBuffer<vec3f>("Position"));
    m_smoothingRadii.bind(m_bufferSet.getTypedBuffer<float>("SmoothingRadius"));
}

void AdaptivePointCloud::buildBVH(unsigned leafSize)
{
    const auto count = static_cast<std::uint32_t>(m_bufferSet.numItems());
    BVHParticleContainer& container = m_bvh.m_container;
    if (count > 0) {
        // Both refuse a "Position" of another type before anything moves.
        const GenericGridDomain<float> domain = ParticleBVHFactory::computeDomain(m_bufferSet, count);
        // Ties by position: the order, and with it every sum over a leaf, does not depend on the sort's timing.
        const auto records = ParticleBVHFactory::reorderInDomain(&m_bufferSet, count, domain, true).first;
        container.m_sortedKeys = records;
        container.m_positions.bind(m_bufferSet.getTypedBuffer<vec3f>("Position"));
        container.m_radiusBuffer = nullptr;
        container.m_radii = nullptr;
        container.m_numElements = count;
        container.m_leafSize = leafSize;
        m_bvh.buildBVH(ParticleBVH::ThreadedBuildInterface());
        // The records are process-wide and refilled by the next re-sort; only the build reads them.
        container.m_sortedKeys = nullptr;
        m_bvh.recomputeBoundingVolumes();
    } else {
        m_bvh.clear(false, ParticleBVH::kDefaultBucketSize);
        container.m_numElements = 0;
        container.m_leafSize = leafSize;
    }

    computeRadii();

    if (count > 0) {
        // Boxes that enclose every point's cube, so that a lookup needs only the leaves holding its position.
        container.m_radiusBuffer = m_smoothingRadii.buffer();
        container.m_radii = m_smoothingRadii.data();
        m_bvh.recomputeBoundingVolumes();
        container.m_radiusBuffer = nullptr;
        container.m_radii = nullptr;
    }

    float* radii = m_smoothingRadii.data();
    ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(OMP::get_max_threads());
    list.map(count, [radii](std::size_t i) { radii[i] = 1.0f / (radii[i] * radii[i]); });
    list.execute();
}

void AdaptivePointCloud::computeRadii()
{
    const auto count = static_cast<std::uint32_t>(m_bufferSet.numItems());
    const vec3f* positions = m_positions.data();
    float* radii = m_smoothingRadii.data();
    const BVHNode* root = m_bvh.root();
    const double factor = m_smoothingFactor;

    ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(OMP::get_max_threads());
    list.map(
        count,
        [&](std::size_t index) {
            const auto i = static_cast<std::uint32_t>(index);
            const vec3f x = positions[i];
            // The six smallest squared distances so far; the largest is the one replaced.
            float nearest[kNeighbourCount];
            std::fill(std::begin(nearest), std::end(nearest), kUnreachedDistance);
            std::uint32_t largest = 0;
            const auto visit = [&](const BVHNode* leaf) {
                for (std::uint32_t j = leaf->m_begin; j < leaf->m_end; ++j) {
                    if (j == i)
                        continue;
                    const float d = (positions[j] - x).squaredLength();
                    if (d < nearest[largest]) {
                        nearest[largest] = d;
                        for (std::uint32_t k = 0; k < kNeighbourCount; ++k)
                            if (nearest[k] > nearest[largest])
                                largest = k;
                    }
                }
            };
            const auto enter
                = [&](const BVHNode* node) { return ParticleBVH::squaredDistance(node->m_aabb, x) < nearest[largest]; };
            ParticleBVH::traverseBucketsOrderedByDistance(root, x, visit, enter);

            float m = 0.0f;
            for (float d : nearest)
                if (d != kUnreachedDistance && d > m)
                    m = d;
            const float distance = m == 0.0f ? 1.0f : std::sqrt(m);
            radii[i] = static_cast<float>(static_cast<double>(distance) * factor);
        },
        ParallelUtils::ScheduleHints::dynamic(1));
    list.execute();
}

template <class T>
T AdaptivePointCloud::lookup(const vec3f& position, const T* values, const T& fallback) const
{
    return lookupImpl<T>(position, values, fallback);
}

vec3f AdaptivePointCloud::lookup(const vec3f& position, const ComponentColumns& values, const vec3f& fallback) const
{
    return lookupImpl<vec3f>(position, values, fallback);
}

template <class T, class Values>
T AdaptivePointCloud::lookupImpl(const vec3f& position, const Values& values, const T& fallback) const
{
    const std::uint32_t count = m_bvh.m_container.m_numElements;
    // A set resized or reset since the build would be read past its columns through the tree's ranges.
    if (count == 0 || count != m_bufferSet.numItems())
        return fallback;

    const vec3f* positions = m_positions.data();
    const float* inverseSquaredRadii = m_smoothingRadii.data();
    const simd_float4 px(position[0]), py(position[1]), pz(position[2]);
    const simd_float4 zero(0.0f), one(1.0f);
    simd_float4 weight;
    LaneSum<T> sum;

    const auto visit = [&](const BVHNode* leaf) {
        for (std::uint32_t group = leaf->m_begin; group < leaf->m_end; group += 4) {
            // The last group loads only the points that exist; its other lanes carry weight 0.
            const std::uint32_t lanes = std::min(4u, leaf->m_end - group);
            alignas(16) float x[4] = {}, y[4] = {}, z[4] = {}, q[4] = {};
            alignas(16) float valid[4] = {};
            for (std::uint32_t lane = 0; lane < lanes; ++lane) {
                const vec3f& p = positions[group + lane];
                x[lane] = p[0];
                y[lane] = p[1];
                z[lane] = p[2];
                q[lane] = inverseSquaredRadii[group + lane];
                valid[lane] = 1.0f;
            }
            const simd_float4 dx = simd_float4(_mm_load_ps(x)) - px;
            const simd_float4 dy = simd_float4(_mm_load_ps(y)) - py;
            const simd_float4 dz = simd_float4(_mm_load_ps(z)) - pz;
            const simd_float4 s = one - (dx * dx + dy * dy + dz * dz) * simd_float4(_mm_load_ps(q));
            const simd_float4 inside = (s > zero) & (simd_float4(_mm_load_ps(valid)) > zero);
            const simd_float4 k = select(inside, s * s * s, zero);
            weight += k;
            sum.add(values, group, lanes, k);
        }
    };
    visitLeavesContaining(m_bvh.root(), position, visit);

    const float w = (weight.lane(0) + weight.lane(1)) + (weight.lane(2) + weight.lane(3));
    if (!(w > kMinWeight))
        return fallback;
    T result = sum.total() / w;
    if (w < 0.5f)
        result = result * (2.0f * w) + fallback * (1.0f - 2.0f * w);
    return result;
}

template float AdaptivePointCloud::lookup<float>(const vec3f&, const float*, const float&) const;
template vec3f AdaptivePointCloud::lookup<vec3f>(const vec3f&, const vec3f*, const vec3f&) const;

} // namespace Merix::Core
