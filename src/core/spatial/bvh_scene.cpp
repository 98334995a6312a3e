#include "core/spatial/bvh_scene.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/utility/math/math_misc.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace Merix::Core {

using Math::vec3f;

namespace {

/// w0·N0 + w1·N1 + w2·N2 of the world vertex normals of a record's triangle, read through its cache; only
/// the results of the searches need them, so the searches themselves read the record's vertex copies alone.
template <class T>
vec3f interpolatedNormal(const T& record, float w0, float w1, float w2)
{
    const MeshCache<T>& cache = *record.meshCache;
    const TriangleIndexed& triangle = cache.m_Mesh->getTriangles()[record.triangleIndex];
    const NPVertex* vertices = cache.m_Vertices.data();
    return vertices[triangle.first].normal * w0 + vertices[triangle.second].normal * w1
        + vertices[triangle.third].normal * w2;
}

template <class T>
AABB vertexBounds(const T& record)
{
    AABB box;
    box.insertPoint(record.vertices[0]);
    box.insertPoint(record.vertices[1]);
    box.insertPoint(record.vertices[2]);
    return box;
}

/// Asks for every record of a leaf before the first is read, so that their cache misses overlap instead of
/// following one another. Covers the record's first 112 bytes: the world block, the back links and the
/// vertex copies.
template <class T>
inline void prefetchRecords(const T* const* elements, std::uint32_t begin, std::uint32_t end)
{
    for (std::uint32_t i = begin; i < end; ++i) {
        const char* record = reinterpret_cast<const char*>(elements[i]);
        __builtin_prefetch(record);
        __builtin_prefetch(record + 56);
        __builtin_prefetch(record + 111);
    }
}

template <class T>
constexpr bool kIsRobust = std::is_same_v<T, TriangleSurfaceRobust>;

void grow(AABB& box, float margin)
{
    const vec3f m(margin, margin, margin);
    box.min() -= m;
    box.max() += m;
}

/// The separating-axis test of a triangle against a closed box; no tolerance.
bool triangleOverlapsBox(
    const vec3f& v0, const vec3f& v1, const vec3f& v2, const vec3f& normal, float planeOffset, const AABB& box)
{
    const vec3f& bmin = box.min();
    const vec3f& bmax = box.max();
    for (int axis = 0; axis < 3; ++axis) {
        const float lo = std::min(v0[axis], std::min(v1[axis], v2[axis]));
        const float hi = std::max(v0[axis], std::max(v1[axis], v2[axis]));
        if (bmin[axis] > hi || lo > bmax[axis])
            return false;
    }

    const vec3f corners[2] = { bmin, bmax };
    float boxLo;
    float boxHi;
    Math::MathMisc::projectAABBOnAxis(normal, corners, boxLo, boxHi);
    if (planeOffset < boxLo || planeOffset > boxHi)
        return false;

    // Each edge with the two vertices that span its triangle's interval on the edge's cross axes.
    const vec3f edges[3] = { v1 - v0, v2 - v0, v2 - v1 };
    const vec3f* const spanning[3][2] = { { &v0, &v2 }, { &v0, &v1 }, { &v0, &v1 } };
    for (int e = 0; e < 3; ++e) {
        const vec3f& d = edges[e];
        const vec3f axes[3] = { vec3f(0.0f, d[2], -d[1]), vec3f(-d[2], 0.0f, d[0]), vec3f(d[1], -d[0], 0.0f) };
        for (const vec3f& axis : axes) {
            const float pa = axis.dot(*spanning[e][0]);
            const float pb = axis.dot(*spanning[e][1]);
            Math::MathMisc::projectAABBOnAxis(axis, corners, boxLo, boxHi);
            if (std::max(pa, pb) < boxLo || std::min(pa, pb) > boxHi)
                return false;
        }
    }
    return true;
}

/// The edge rule of the robust test: positive, or zero on the edges that the sign rule gives this side.
inline bool edgePasses(const vec3f& edge, float x, float y, float tolerance)
{
    float value = edge[0] * x + edge[1] * y + edge[2];
    if (tolerance > 0.0f)
        value += tolerance * (std::abs(edge[0]) + std::abs(edge[1]));
    return value > 0.0f || (value == 0.0f && (edge[0] > 0.0f || (edge[0] == 0.0f && edge[1] > 0.0f)));
}

} // namespace

template <class T>
AABB TriangleLeafElement<T>::boundingVolume(const T& e)
{
    AABB box = vertexBounds(e);
    if constexpr (kIsRobust<T>)
        grow(box, static_cast<float>(e.meshCache->m_RayTolerance) + kRobustMargin);
    return box;
}

template <class T>
AABB TriangleLeafElement<T>::leafBox(const T* const* elements, std::uint32_t begin, std::uint32_t end)
{
    AABB box;
    if (begin == end)
        return box;
    float tolerance = 0.0f;
    for (std::uint32_t i = begin; i < end; ++i) {
        const T& record = *elements[i];
        for (const vec3f& vertex : record.vertices)
            box.insertPoint(vertex);
        if constexpr (kIsRobust<T>)
            tolerance = std::max(tolerance, static_cast<float>(record.meshCache->m_RayTolerance));
    }
    if constexpr (kIsRobust<T>)
        grow(box, tolerance + kRobustMargin);
    return box;
}

namespace {

/// Bounds on how close a triangle's candidates can come to a query point, which let the closest-point search
/// leave out candidates that certainly are not strictly closer than the running best. A vertex or edge
/// candidate lies in the triangle's vertex bounds, the face candidate at the plane distance from the point,
/// each up to the rounding of its computation, which stays far below 2^-14 of the magnitude of the
/// coordinates involved; the bounds are widened by that and by a relative 1e-5 on both sides, so nothing they
/// leave out would have been accepted. A coordinate that is not a number (or is infinite) makes the bounds so,
/// and then nothing is left out.
struct CandidateBounds
{
    static constexpr float kRelative = 1e-5f;
    static constexpr float kRounding = 1.0f / 16384.0f;

    CandidateBounds(const vec3f (&v)[3], const vec3f& p)
    {
        float magnitude = 0.0f;
        for (int axis = 0; axis < 3; ++axis) {
            const float a = v[0][axis];
            const float b = v[1][axis];
            const float c = v[2][axis];
            const float q = p[axis];
            const float below = std::min(a, std::min(b, c)) - q;
            const float above = q - std::max(a, std::max(b, c));
            if (below > 0.0f)
                boxSquared += below * below;
            else if (above > 0.0f)
                boxSquared += above * above;
            magnitude += std::abs(a) + std::abs(b) + std::abs(c) + std::abs(q);
        }
        margin = magnitude * kRounding;
    }

    /// The reach beyond which nothing is strictly closer than `radius`, squared.
    float reachSquared(float radius) const
    {
        const float reach = radius * (1.0f + kRelative) + margin;
        return reach * reach;
    }
    /// No vertex or edge candidate is strictly closer than `radius`.
    bool boxFarther(float radius) const { return boxSquared * (1.0f - kRelative) > reachSquared(radius); }
    /// The face candidate, at `planeDistance` from the point, is not strictly closer than `radius`.
    bool planeFarther(float planeDistance, float radius) const
    {
        return planeDistance * planeDistance * (1.0f - kRelative) > reachSquared(radius);
    }

    float boxSquared = 0.0f;
    float margin = 0.0f;
};

} // namespace

template <class T>
void TriangleLeafElement<T>::closestInRange(const T* const* elements, std::uint32_t begin, std::uint32_t end,
    const vec3f& p, ClosestLeafResult& result, const T* excluded)
{
    prefetchRecords(elements, begin, end);
    float radius = std::sqrt(result.m_squaredDistance);
    for (std::uint32_t i = begin; i < end; ++i) {
        const T* const element = elements[i];
        if (element == excluded)
            continue;
        const T& record = *element;
        const TriangleProjection& block = record.projection;
        const vec3f& v0 = record.vertices[0];
        const vec3f& v1 = record.vertices[1];
        const vec3f& v2 = record.vertices[2];
        const CandidateBounds bounds(record.vertices, p);
        const bool boxFarther = bounds.boxFarther(radius);
        // The plane distance is the face candidate's own factor, computed once for the bound and the point.
        const float planeDistance = block.planeOffset - block.normal.dot(p);
        if (boxFarther && (block.degenerate || bounds.planeFarther(planeDistance, radius)))
            continue;

        float best = result.m_squaredDistance;
        vec3f bestPoint;
        bool found = false;
        // A candidate is accepted only when strictly closer.
        const auto offer = [&](const vec3f& candidate) {
            const float d = (candidate - p).squaredLength();
            if (best > d) {
                best = d;
                bestPoint = candidate;
                found = true;
            }
        };

        if (!boxFarther) {
            offer(v0);
            offer(v1);
            offer(v2);
            const vec3f* const pairs[3][2] = { { &v0, &v1 }, { &v1, &v2 }, { &v2, &v0 } };
            for (const auto& pair : pairs) {
                const vec3f& a = *pair[0];
                const vec3f e = *pair[1] - a;
                const float lengthSquared = e.squaredLength();
                const float divisor = lengthSquared > kMinSquaredEdge ? lengthSquared : kMinSquaredEdge;
                const float along = (p - a).dot(e);
                // The quotient lies strictly between 0 and 1 only when the dividend does between 0 and the
                // divisor: the division is left out where it cannot give a candidate.
                if (!(along > 0.0f && along < divisor))
                    continue;
                const float s = along / divisor;
                if (s > 0.0f && s < 1.0f)
                    offer(a + e * s);
            }
        }
        if (!block.degenerate) {
            const vec3f q = p + block.normal * planeDistance;
            float w1;
            float w2;
            block.weights(q, w1, w2);
            if (w1 > 0.0f && w2 > 0.0f && 1.0f - (w1 + w2) > 0.0f)
                offer(q);
        }

        // The cache's exclusion is asked only of a triangle that would improve the result: skipping it
        // before or after its candidates leaves the same result.
        if (!found || record.meshCache->m_ExcludeFromClosestSearch)
            continue;
        result.m_squaredDistance = best;
        result.m_position = bestPoint;
        result.m_index = i;
        radius = std::sqrt(best);
        float w1 = 0.0f;
        float w2 = 0.0f;
        float w0 = 0.0f;
        if (!block.degenerate) {
            block.weights(bestPoint, w1, w2);
            w0 = 1.0f - (w1 + w2);
        }
        const vec3f normal = interpolatedNormal(record, w0, w1, w2);
        const float length = normal.length();
        result.m_normal = length > 0.0f ? normal / length : normal;
    }
}

template <class T>
bool TriangleLeafElement<T>::intersectsRange(
    const T* const* elements, std::uint32_t begin, std::uint32_t end, const AABB& box)
{
    prefetchRecords(elements, begin, end);
    for (std::uint32_t i = begin; i < end; ++i) {
        const T& record = *elements[i];
        if (triangleOverlapsBox(record.vertices[0], record.vertices[1], record.vertices[2], record.projection.normal,
                record.projection.planeOffset, box))
            return true;
    }
    return false;
}

template <class T>
void TriangleLeafElement<T>::rayIntersectRange(
    const T* const* elements, std::uint32_t begin, std::uint32_t end, const Ray& ray, std::vector<Hit>& hits)
{
    const auto append = [&hits](const T& record, float t, float w0, float w1, float w2) {
        Ray::Intersection hit;
        hit.m_Distance = t;
        hit.m_Flags = 0;
        const vec3f normal = interpolatedNormal(record, w0, w1, w2);
        for (int k = 0; k < 3; ++k)
            hit.m_Auxiliary[k] = normal[k];
        hit.m_Coordinate = w1;
        hit.m_Coordinate2 = w2;
        hit.m_Coordinate3 = w0;
        hits.emplace_back(&record, hit);
    };

    if constexpr (kIsRobust<T>) {
        // The line through the frame origin along the frame's third axis; the edge functions alone decide.
        const float* frameOrigin = ray.auxiliary();
        const float x = frameOrigin[0];
        const float y = frameOrigin[1];
        const float z = frameOrigin[2];
        for (std::uint32_t i = begin; i < end; ++i) {
            const T& record = *elements[i];
            const auto tolerance = static_cast<float>(record.meshCache->m_RayTolerance);
            if (!edgePasses(record.rayEdges[0], x, y, tolerance) || !edgePasses(record.rayEdges[1], x, y, tolerance)
                || !edgePasses(record.rayEdges[2], x, y, tolerance))
                continue;
            const TriangleProjection& block = record.rayProjection;
            const vec3f& n = block.normal;
            if (std::abs(n[2]) < kMinFrameNormal)
                continue;
            // No lower limit: crossings behind the origin keep their negative distance.
            const float t = (block.planeOffset - (n[0] * x + n[1] * y + n[2] * z)) / n[2];
            if (t >= kMaxRayDistance)
                continue;
            float w1 = 0.0f;
            float w2 = 0.0f;
            float w0 = 0.0f;
            if (!block.degenerate) {
                block.weights(vec3f(x, y, z + t), w1, w2);
                w0 = 1.0f - (w1 + w2);
            }
            append(record, t, w0, w1, w2);
        }
    } else {
        const vec3f& origin = ray.origin();
        const vec3f& direction = ray.direction();
        for (std::uint32_t i = begin; i < end; ++i) {
            const T& record = *elements[i];
            const TriangleProjection& block = record.projection;
            const float b = block.normal.dot(direction);
            if (b == 0.0f)
                continue;
            const float t = (block.planeOffset - block.normal.dot(origin)) / b;
            if (!(t >= 0.0f) || t >= kMaxRayDistance)
                continue;
            float w1 = 0.0f;
            float w2 = 0.0f;
            float w0 = 0.0f;
            if (!block.degenerate) {
                block.weights(origin + direction * t, w1, w2);
                if (!(w1 >= kFastWeightTolerance))
                    continue;
                if (!(w2 >= kFastWeightTolerance))
                    continue;
                w0 = 1.0f - (w1 + w2);
                if (!(w0 >= kFastWeightTolerance))
                    continue;
            }
            append(record, t, w0, w1, w2);
        }
    }
}

template <class T>
BVHScene<T>::BVHScene()
    : m_bvh(std::make_shared<Tree>())
{
    m_bvh->m_container.m_maxLeafSize = kLeafSize;
}

template <class T>
BVHScene<T>::~BVHScene() = default;

template <class T>
void BVHScene<T>::addMeshCache(std::shared_ptr<MeshCache<T>> cache)
{
    {
        ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(OMP::get_max_threads());
        cache->computeCache(&list);
        list.execute();
    }
    m_meshes.push_back(std::move(cache));
}

template <class T>
void BVHScene<T>::buildBVH()
{
    std::vector<const T*>& elements = m_bvh->m_container.m_elements;
    elements.clear();
    std::size_t count = 0;
    for (const auto& cache : m_meshes)
        count += cache->m_Surfaces.size();
    elements.reserve(count);
    for (const auto& cache : m_meshes) {
        for (const T& record : cache->m_Surfaces)
            elements.push_back(&record);
    }
    m_bvh->buildBVH(typename Tree::ThreadedBuildInterface(kPoolBlockSize, 1));
}

template <class T>
void BVHScene<T>::getClosestLeaf(const vec3f& point, ClosestLeafResult& result, const T* excluded) const
{
    m_bvh->getClosestLeaf(m_bvh->root(), point, result, excluded);
}

template <class T>
void BVHScene<T>::rayIntersectAll(const Ray& ray, std::vector<Hit>& hits) const
{
    m_bvh->rayIntersectAll(ray, hits);
}

template <class T>
bool BVHScene<T>::intersectsAABB(const AABB& box) const
{
    return m_bvh->intersectsAABB(m_bvh->root(), box);
}

template <class T>
bool BVHScene<T>::needsSubdivision(const AABB& box) const
{
    return intersectsAABB(box);
}

template <class T>
AABB BVHScene<T>::getRootAABB() const
{
    return m_bvh->root()->m_aabb;
}

template struct TriangleLeafElement<TriangleSurfaceRobust>;
template struct TriangleLeafElement<TriangleSurfaceFast>;
template struct TriangleLeafElement<Renderer::TriangleSurface>;
template class BVHScene<TriangleSurfaceRobust>;
template class BVHScene<TriangleSurfaceFast>;
template class BVHScene<Renderer::TriangleSurface>;

} // namespace Merix::Core
