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

/// The world vertices of a record's triangle.
template <class T>
struct Corners
{
    explicit Corners(const T& record)
    {
        const MeshCache<T>& cache = *record.meshCache;
        const TriangleIndexed& triangle = cache.m_Mesh->getTriangles()[record.triangleIndex];
        v[0] = &cache.m_Vertices[triangle.first];
        v[1] = &cache.m_Vertices[triangle.second];
        v[2] = &cache.m_Vertices[triangle.third];
    }

    const vec3f& position(int k) const { return v[k]->position; }
    /// w0·N0 + w1·N1 + w2·N2 of the vertex normals.
    vec3f interpolatedNormal(float w0, float w1, float w2) const
    {
        return v[0]->normal * w0 + v[1]->normal * w1 + v[2]->normal * w2;
    }

    const NPVertex* v[3];
};

template <class T>
AABB vertexBounds(const Corners<T>& corners)
{
    AABB box;
    box.insertPoint(corners.position(0));
    box.insertPoint(corners.position(1));
    box.insertPoint(corners.position(2));
    return box;
}

template <class T>
constexpr bool kIsRobust = std::is_same_v<T, TriangleSurfaceRobust>;

void grow(AABB& box, float margin)
{
    const vec3f m(margin, margin, margin);
    box.min() -= m;
    box.max() += m;
}

/// Accepts `candidate` when it is strictly closer than `best`.
inline void offer(const vec3f& candidate, const vec3f& point, float& best, vec3f& bestPoint, bool& found)
{
    const float d = (candidate - point).squaredLength();
    if (best > d) {
        best = d;
        bestPoint = candidate;
        found = true;
    }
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
    AABB box = vertexBounds(Corners<T>(e));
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
        const Corners<T> corners(*elements[i]);
        for (int k = 0; k < 3; ++k)
            box.insertPoint(corners.position(k));
        if constexpr (kIsRobust<T>)
            tolerance = std::max(tolerance, static_cast<float>(elements[i]->meshCache->m_RayTolerance));
    }
    if constexpr (kIsRobust<T>)
        grow(box, tolerance + kRobustMargin);
    return box;
}

template <class T>
void TriangleLeafElement<T>::closestInRange(const T* const* elements, std::uint32_t begin, std::uint32_t end,
    const vec3f& p, ClosestLeafResult& result, const T* excluded)
{
    for (std::uint32_t i = begin; i < end; ++i) {
        const T& record = *elements[i];
        if (&record == excluded || record.meshCache->m_ExcludeFromClosestSearch)
            continue;
        const Corners<T> corners(record);
        const vec3f& v0 = corners.position(0);
        const vec3f& v1 = corners.position(1);
        const vec3f& v2 = corners.position(2);
        float best = result.m_squaredDistance;
        vec3f bestPoint;
        bool found = false;

        offer(v0, p, best, bestPoint, found);
        offer(v1, p, best, bestPoint, found);
        offer(v2, p, best, bestPoint, found);
        const vec3f* const pairs[3][2] = { { &v0, &v1 }, { &v1, &v2 }, { &v2, &v0 } };
        for (const auto& pair : pairs) {
            const vec3f& a = *pair[0];
            const vec3f e = *pair[1] - a;
            const float lengthSquared = e.squaredLength();
            const float s = (p - a).dot(e) / (lengthSquared > kMinSquaredEdge ? lengthSquared : kMinSquaredEdge);
            if (s > 0.0f && s < 1.0f)
                offer(a + e * s, p, best, bestPoint, found);
        }
        const TriangleProjection& block = record.projection;
        if (!block.degenerate) {
            const vec3f q = p + block.normal * (block.planeOffset - block.normal.dot(p));
            float w1;
            float w2;
            block.weights(q, w1, w2);
            if (w1 > 0.0f && w2 > 0.0f && 1.0f - (w1 + w2) > 0.0f)
                offer(q, p, best, bestPoint, found);
        }

        if (!found)
            continue;
        result.m_squaredDistance = best;
        result.m_position = bestPoint;
        result.m_index = i;
        float w1 = 0.0f;
        float w2 = 0.0f;
        float w0 = 0.0f;
        if (!block.degenerate) {
            block.weights(bestPoint, w1, w2);
            w0 = 1.0f - (w1 + w2);
        }
        const vec3f normal = corners.interpolatedNormal(w0, w1, w2);
        const float length = normal.length();
        result.m_normal = length > 0.0f ? normal / length : normal;
    }
}

template <class T>
bool TriangleLeafElement<T>::intersectsRange(
    const T* const* elements, std::uint32_t begin, std::uint32_t end, const AABB& box)
{
    for (std::uint32_t i = begin; i < end; ++i) {
        const T& record = *elements[i];
        const Corners<T> corners(record);
        if (triangleOverlapsBox(corners.position(0), corners.position(1), corners.position(2), record.projection.normal,
                record.projection.planeOffset, box))
            return true;
    }
    return false;
}

template <class T>
void TriangleLeafElement<T>::rayIntersectRange(
    const T* const* elements, std::uint32_t begin, std::uint32_t end, const Ray& ray, std::vector<Hit>& hits)
{
    const auto append = [&hits](const T& record, const Corners<T>& corners, float t, float w0, float w1, float w2) {
        Ray::Intersection hit;
        hit.m_Distance = t;
        hit.m_Flags = 0;
        const vec3f normal = corners.interpolatedNormal(w0, w1, w2);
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
            append(record, Corners<T>(record), t, w0, w1, w2);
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
            append(record, Corners<T>(record), t, w0, w1, w2);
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
template class BVHScene<TriangleSurfaceRobust>;
template class BVHScene<TriangleSurfaceFast>;

} // namespace Merix::Core
