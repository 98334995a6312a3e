#pragma once

// World-space snapshots of triangle meshes for the ray, nearest-triangle and overlap searches: the transformed
// vertices and one precomputed record per triangle. The search trees (spatial/bvh_scene.h, the renderer's
// scene) point at the records; a record leads back to its cache, its triangle and the cached vertices.

#include "core/parallel/parallel_fwd.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <vector>

namespace Merix::Core {

class IndexedTriMesh;
template <class T>
class MeshCache;

namespace Renderer {
class SurfaceObject;
} // namespace Renderer

/// One cached world-space vertex.
struct NPVertex
{
    /// Unit length unless the transformed normal was zero.
    Math::vec3f normal;
    Math::vec3f position;
};

/// A triangle's plane and its inverse projection onto two coordinate axes, in the coordinates its vertices
/// were given in (world space, or a ray frame of the robust records).
struct TriangleProjection
{
    /// Squared sine of the corner angle at v0 below which a triangle has no plane.
    static constexpr float kMinSquaredNormal = 1e-6f;
    /// Projected determinants of at most this magnitude cannot be inverted reliably.
    static constexpr double kMinDeterminant = 2.220446049250313e-16;
    /// The inverse a singular projection gets instead of 1 / det (2^52).
    static constexpr double kSingularInverse = 4503599627370496.0;

    /// Forms the block from the vertices `v0`, `v1`, `v2`. A triangle without a normal gets normal and
    /// offset 0; one whose projection is singular keeps its normal and plane. Either is flagged degenerate.
    static TriangleProjection fromVertices(const Math::vec3f& v0, const Math::vec3f& v1, const Math::vec3f& v2);

    /// The barycentric weights of the second and third vertex at `q`, a point of the plane. Meaningless for a
    /// degenerate block.
    void weights(const Math::vec3f& q, float& w1, float& w2) const
    {
        const float dx = q[projectionAxes[0]] - projectionOrigin[0];
        const float dy = q[projectionAxes[1]] - projectionOrigin[1];
        w1 = weightMatrix[0] * dx + weightMatrix[1] * dy;
        w2 = weightMatrix[2] * dx + weightMatrix[3] * dy;
    }

    /// Zero for a triangle without a plane.
    Math::vec3f normal;
    /// normal · v0.
    float planeOffset = 0.0f;
    /// m00, m01, m10, m11: w1 = m00·dx + m01·dy, w2 = m10·dx + m11·dy for an offset (dx, dy) from the origin.
    float weightMatrix[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
    /// v0 on the two projection axes.
    float projectionOrigin[2] = { 0.0f, 0.0f };
    /// The two coordinate indices (0 x, 1 y, 2 z) kept by the projection.
    std::uint8_t projectionAxes[2] = { 0, 1 };
    /// 1 when the normal or the weights are unusable.
    std::uint8_t degenerate = 0;
};

/// The part every triangle record shares; T is the record type itself. The virtual destructor is the only
/// virtual operation.
template <class T>
class TriangleSurfaceBase
{
public:
    TriangleSurfaceBase() = default;
    TriangleSurfaceBase(const TriangleSurfaceBase&) = default;
    TriangleSurfaceBase& operator=(const TriangleSurfaceBase&) = default;
    virtual ~TriangleSurfaceBase() = default;

    /// Sets the world block, the centre and the vertex copies from the triangle's world vertices.
    void setWorldVertices(const Math::vec3f& p0, const Math::vec3f& p1, const Math::vec3f& p2);

    /// The world block.
    TriangleProjection projection;
    /// Centre of the vertex bounds, the bounds starting from the empty box (±9999); the tree builds sort by it.
    Math::vec3f center;
    const MeshCache<T>* meshCache = nullptr;
    /// Index of the triangle in the mesh's triangle list.
    std::uint32_t triangleIndex = 0;
    /// The triangle's world vertex positions, copies of the cache's vertex records at the triangle's indices.
    /// The tree's builds and searches read them here, one record per triangle, instead of following the
    /// cache, its mesh's triangle and three vertex records; vertex normals are still read through the cache.
    Math::vec3f vertices[3];
};

/// The record of the sensor plane's and the rigid normals' trees: the common part only.
class TriangleSurfaceFast final : public TriangleSurfaceBase<TriangleSurfaceFast>
{
public:
    ~TriangleSurfaceFast() override = default;

    void resetRayFrame() { }
};

/// The record of the solid volumes and sources: the common part plus the triangle in the frame of one
/// casting direction, which makes the ray test watertight for rays along that frame's third axis.
class TriangleSurfaceRobust final : public TriangleSurfaceBase<TriangleSurfaceRobust>
{
public:
    ~TriangleSurfaceRobust() override = default;

    /// Zero edge functions and frame normal: a record in this state is never hit by the robust ray test.
    void resetRayFrame();
    /// Prepares the record for rays cast along `c2`, in the frame whose coordinates are (p·c0, p·c1, p·c2).
    /// Reads the record's world vertices, so the cache must have been computed.
    void prepareRayFrame(const Math::vec3f& c0, const Math::vec3f& c1, const Math::vec3f& c2);

    /// (a, b, c) of a·X + b·Y + c for the vertex pairs (v0, v1), (v2, v0), (v1, v2), oriented so that points
    /// inside the projected triangle give positive values.
    Math::vec3f rayEdges[3];
    /// The block in frame coordinates; a triangle degenerate in the frame has a zero frame normal.
    TriangleProjection rayProjection;
};

namespace Renderer {

/// The record of the ray tracer's scene: the common part only.
class TriangleSurface final : public TriangleSurfaceBase<TriangleSurface>
{
public:
    ~TriangleSurface() override = default;

    void resetRayFrame() { }
};

} // namespace Renderer

/// A world-space snapshot of one mesh under one object-to-world transform. Made with std::make_shared; the
/// creator sets the members it needs, calls `computeCache` and runs the list before handing out pointers.
/// A snapshot does not follow later changes of the mesh or the transform.
template <class T>
class MeshCache
{
public:
    /// Sizes the vertices and records to the mesh's counts and appends to `list` the two operations that fill
    /// them (vertices, a barrier, triangles; no barrier after the triangles). Nothing is computed until the
    /// list runs; the mesh must not change until then. Record storage is reused across calls.
    void computeCache(ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData>* list);

    /// Not owned; outlives every use of the cache.
    const IndexedTriMesh* m_Mesh = nullptr;
    Math::matrix44d m_Transform;
    /// The nearest-triangle searches skip this cache's triangles (ray and box queries do not).
    bool m_ExcludeFromClosestSearch = false;
    /// Widens the robust ray test and the robust tree's element boxes.
    double m_RayTolerance = 0.0;
    /// Non-zero marks the internal surface border of a triangle-mesh volume.
    std::int32_t m_InternalBorder = 0;
    /// Record t describes triangle t of the mesh.
    std::vector<T> m_Surfaces;
    /// Entry i is vertex i of the mesh.
    std::vector<NPVertex> m_Vertices;
    /// The ray tracer's surface object; null everywhere else.
    Renderer::SurfaceObject* m_Owner = nullptr;
};

extern template class TriangleSurfaceBase<TriangleSurfaceFast>;
extern template class TriangleSurfaceBase<TriangleSurfaceRobust>;
extern template class TriangleSurfaceBase<Renderer::TriangleSurface>;
extern template class MeshCache<TriangleSurfaceFast>;
extern template class MeshCache<TriangleSurfaceRobust>;
extern template class MeshCache<Renderer::TriangleSurface>;

} // namespace Merix::Core
