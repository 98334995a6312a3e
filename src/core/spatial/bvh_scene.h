#pragma once

// Triangle scenes: the engine's tree over the per-triangle records of world-space mesh caches, answering the
// closest surface point with its normal, every ray crossing and box overlap, from any number of threads.

#include "core/geometry/mesh_cache.h"
#include "core/spatial/bvh_default_leaf_container.h"
#include "core/spatial/spatial_subdivision_interface.h"
#include "core/utility/aabb.h"
#include "core/utility/bvh/bvh.h"
#include "core/utility/bvh/closest_leaf_result.h"
#include "core/utility/ray.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Merix::Core {

/// The element adaptor shared by both triangle records: boxes from the cached world vertices, the record's
/// stored centre, and the leaf searches. The robust record's boxes are grown by its cache's tolerance plus
/// 1e-6; the fast record's are the plain vertex bounds.
template <class T>
struct TriangleLeafElement
{
    using Hit = std::pair<const T*, Ray::Intersection>;

    /// The margin every robust box carries beyond its cache's tolerance.
    static constexpr float kRobustMargin = 1e-6f;
    /// Edges at most this long (squared) divide their projection parameter by it instead.
    static constexpr float kMinSquaredEdge = 1e-6f;
    /// Distances at or beyond this are no hits.
    static constexpr float kMaxRayDistance = 9999999.0f;
    /// How far outside a triangle the fast ray test still accepts a hit, in barycentric weight.
    static constexpr float kFastWeightTolerance = -1e-5f;
    /// Frame normals with a smaller third component see their triangle edge-on.
    static constexpr float kMinFrameNormal = 1e-10f;

    static AABB boundingVolume(const T& e);
    static Math::vec3f center(const T& e) { return e.center; }
    static AABB leafBox(const T* const* elements, std::uint32_t begin, std::uint32_t end);
    /// Improves `result` from the range: strictly closer only, never `excluded` nor an excluded cache.
    static void closestInRange(const T* const* elements, std::uint32_t begin, std::uint32_t end,
        const Math::vec3f& point, ClosestLeafResult& result, const T* excluded);
    static bool intersectsRange(const T* const* elements, std::uint32_t begin, std::uint32_t end, const AABB& box);
    static void rayIntersectRange(
        const T* const* elements, std::uint32_t begin, std::uint32_t end, const Ray& ray, std::vector<Hit>& hits);
};

template <>
struct BVHLeafElement<TriangleSurfaceRobust> : TriangleLeafElement<TriangleSurfaceRobust>
{ };
template <>
struct BVHLeafElement<TriangleSurfaceFast> : TriangleLeafElement<TriangleSurfaceFast>
{ };
template <>
struct BVHLeafElement<Renderer::TriangleSurface> : TriangleLeafElement<Renderer::TriangleSurface>
{ };

/// The triangles of one or more mesh caches, made searchable. The owner adds its caches, builds once and then
/// only queries; queries are const and may run on any number of threads at once.
template <class T>
class BVHScene : public SpatialSubdivisionInterface
{
public:
    using Tree = BVH<BVHDefaultLeafContainer<T>, BVHNode>;
    using Hit = std::pair<const T*, Ray::Intersection>;

    static constexpr std::uint32_t kLeafSize = 10;
    static constexpr std::uint64_t kPoolBlockSize = 4096;
    /// The distance a closest-point search starts from when the caller sets no radius.
    static constexpr float kNoRadius = 9999999.0f;

    /// An empty scene: a tree with leaf size 10 and its 2047 pre-linked nodes, no caches.
    BVHScene();
    ~BVHScene();
    BVHScene(const BVHScene&) = delete;
    BVHScene& operator=(const BVHScene&) = delete;

    /// Computes `cache` (its mesh and transform set) on all threads and keeps it; its records join the tree at
    /// the next build.
    void addMeshCache(std::shared_ptr<MeshCache<T>> cache);
    /// The element list becomes every record of every cache, caches in the order added, records in triangle
    /// order; then the tree is built on all threads.
    void buildBVH();

    /// The closest surface point to `point` strictly within `result`'s squared distance, with the interpolated
    /// unit normal there and the element index; `excluded` is never returned. Unchanged when none is closer.
    void getClosestLeaf(const Math::vec3f& point, ClosestLeafResult& result, const T* excluded = nullptr) const;
    /// Appends every crossing of the ray (unsorted). The robust scene reads the ray's frame origin
    /// (`Ray::auxiliary()`) and needs records prepared for that frame.
    void rayIntersectAll(const Ray& ray, std::vector<Hit>& hits) const;
    /// Whether some triangle touches the closed box.
    bool intersectsAABB(const AABB& box) const;

    bool needsSubdivision(const AABB& box) const override;
    AABB getRootAABB() const override;

    std::shared_ptr<Tree> m_bvh;
    std::vector<std::shared_ptr<MeshCache<T>>> m_meshes;
};

extern template struct TriangleLeafElement<TriangleSurfaceRobust>;
extern template struct TriangleLeafElement<TriangleSurfaceFast>;
extern template struct TriangleLeafElement<Renderer::TriangleSurface>;
extern template class BVHScene<TriangleSurfaceRobust>;
extern template class BVHScene<TriangleSurfaceFast>;
extern template class BVHScene<Renderer::TriangleSurface>;

} // namespace Merix::Core
