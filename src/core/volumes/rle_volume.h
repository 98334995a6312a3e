#pragma once

#include "core/buffers/buffer_set.h"
#include "core/buffers/rle_ray_hit.h"
#include "core/utility/aabb.h"
#include "core/utility/math/vec.h"
#include "core/utility/ray.h"
#include "core/utility/volumetric_csg/area.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace Merix::Core {

class OctreeHermite;
template <class T>
class BVHScene;

/// A run-length encoded occupancy volume: a two-dimensional grid of parallel column rays, each with the
/// ascending list of heights at which it crosses a surface. Reading a column upwards, the first crossing
/// enters the solid, the second leaves it, and so on. Column (i, j), 0 ≤ i ≤ nu and 0 ≤ j ≤ nv, has index
/// i · (nv + 1) + j and runs through corner + (i / nu) · uSpan + (j / nv) · vSpan; columns sit on grid
/// points. Heights of mesh-built volumes and flood-fill results are world lengths above the grid plane;
/// volumes built from an octree count finest cells from the octree's lower face.
///
/// The columns live in the volume's own buffer set ("positionsAndFlags", and "normals", which is kept only
/// while enabled). Volumes are moved, never copied.
class RLEVolume
{
public:
    using RayHit = RLERayHit;
    using HitList = SmallVector<RayHit, unsigned int, DefaultMemoryAllocator, 2>;
    using NormalList = SmallVector<Math::vec3f, unsigned int, DefaultMemoryAllocator, 2>;

    /// Where a flood fill reports the way from `m_Point` back to a seed; the fill appends to `m_Path`.
    struct FloodfillPathInfo
    {
        Math::vec3f m_Point;
        std::vector<Math::vec3f> m_Path;
    };

    /// The product nu · nv above which no volume is built.
    static constexpr std::int64_t kMaxGridProduct = 2147483647;
    /// Height of the crossing that closes a run reaching the top of a flood-filled column.
    static constexpr float kTopHeight = 3.4028235e38f;

    /// An empty volume: no columns, every number zero, both buffers set up.
    RLEVolume();
    /// The occupancy of `octree` in columns along +z over its whole root cell (2^D + 1 columns per axis),
    /// heights in finest cells above the root's lower face. With `withNormals` every crossing carries the
    /// surface normal of its edge or the face normal of its leaf. The octree is only read.
    explicit RLEVolume(const std::shared_ptr<OctreeHermite>& octree, bool withNormals = false);
    ~RLEVolume();
    RLEVolume(RLEVolume&& other) noexcept;
    /// Takes over the columns and geometry of `other`, which keeps no columns afterwards.
    RLEVolume& operator=(RLEVolume&& other) noexcept;
    RLEVolume(const RLEVolume&) = delete;
    RLEVolume& operator=(const RLEVolume&) = delete;

    /// The inside vote at `point`: 0 outside, 2 inside, 1 where the rays from below and from above disagree
    /// (an open surface). Adds 2 to `votes` on every call; a point off the grid is logged and votes 0.
    int queryPointIsInside(const Math::vec3f& point, int& votes) const;

    /// Reports every crossing of the columns over one octree block that falls into one of its 16 cells along
    /// `axis`: callback(cell (vec3i, local), axis, fraction in [0, 1), flags, normal). Columns i = nu and
    /// j = nv are never reported. `scale` turns world lengths into cells.
    template <class Callback>
    void getSurfaceEdges(const Area& area, unsigned char axis, float scale, Callback&& callback) const;

    /// Fills this empty volume by casting one ray per grid point through `scene` along `direction`: the grid
    /// is centred on `origin`, spans size.x along `u` and size.y along `v` in steps of `spacing`. The
    /// scene's triangles keep the ray frame of this call afterwards. Throws before any column exists when
    /// nu · nv exceeds kMaxGridProduct.
    template <class T>
    void fromMesh(BVHScene<T>& scene, const Math::vec2f& spacing, const Math::vec2f& size, const Math::vec3f& origin,
        const Math::vec3f& direction, const Math::vec3f& u, const Math::vec3f& v, const AABB& bounds);
    /// A new volume of rays along `direction` over the cube of `area`, 2^level columns along the axes the
    /// direction leaves (twice as many, at half the step, along an axis that is not a coordinate axis).
    template <class T>
    static std::unique_ptr<RLEVolume> createFromMesh(
        BVHScene<T>& scene, const Area& area, const AABB& bounds, Math::vec3f direction);
    /// Orders ray hits by distance.
    template <class T>
    static bool compareIntersections(
        const std::pair<const T*, Ray::Intersection>& a, const std::pair<const T*, Ray::Intersection>& b)
    {
        return a.second.m_Distance < b.second.m_Distance;
    }

    /// The region connected to `seeds` as a new volume on this grid: the segments between crossings are linked
    /// to neighbouring columns' segments that overlap by at least `minOverlap` where the gate volumes (rays
    /// across the columns along u and v; null gives no links along that axis) show a free passage. Seeds are
    /// tried on the column line after `filter` accepts them. The result has no spacing, corner or spans, so it
    /// answers votes and culls but is no input of a further fill.
    RLEVolume floodfillVolume(
        const std::vector<Math::vec3f>& seeds, const RLEVolume* uGate, const RLEVolume* vGate, float minOverlap,
        bool verbose, const std::function<bool(const Math::vec3f&)>& filter = [](const Math::vec3f&) { return true; },
        FloodfillPathInfo* pathInfo = nullptr) const;
    /// Trims the volume to `box`: columns off its footprint become empty, runs are cut at its top.
    void cull(const AABB& box);
    /// The summed length of the runs of the columns over `box` (each standing for the cell from it to the next
    /// column along u and v) between the heights of its lower and upper face (a run left open at the top ends at
    /// the upper face); times a column's cross-section it is the volume the runs hold.
    double runLengthWithin(const AABB& box) const;
    /// The bytes a seed-point flood fill holds at its peak over `columns` columns per ray volume, counted as its
    /// structures are built (each heap block with the allocator's header and rounding): each column of the three
    /// ray volumes and of the result, the flood's segment with its links to the four neighbours; and where
    /// `crossed[a]` columns of ray volume a (a = 2 the flood's) cross the filled box, their `crossings` heights
    /// and, in the flood's, the further segments they cut.
    static double floodFillBytes(double columns, const double crossed[3], int crossings);

    int nu() const { return m_NumU; }
    int nv() const { return m_NumV; }
    float spacing() const { return m_Spacing; }
    const Math::vec3f& direction() const { return m_Direction; }
    float planeOffset() const { return m_PlaneOffset; }
    const Math::vec3f& corner() const { return m_Corner; }
    const Math::vec3f& uSpan() const { return m_USpan; }
    const Math::vec3f& vSpan() const { return m_VSpan; }
    bool isDegenerate() const { return m_Degenerate; }
    std::size_t numColumns() const { return m_Columns.numItems(); }
    std::size_t columnIndex(int i, int j) const
    {
        return static_cast<std::size_t>(i) * static_cast<std::size_t>(m_NumV + 1) + static_cast<std::size_t>(j);
    }
    /// The crossings of column `c`; writers keep them ascending.
    HitList& hits(std::size_t c) { return m_Hits[c]; }
    const HitList& hits(std::size_t c) const { return m_Hits[c]; }
    bool normalsEnabled() const;
    /// Enabling gives every column an empty normal list; disabling frees them.
    void setNormalsEnabled(bool enabled);
    /// The normals of column `c`; only while normals are enabled.
    NormalList& normals(std::size_t c) { return m_Normals[c]; }
    const NormalList& normals(std::size_t c) const { return m_Normals[c]; }

private:
    /// A point in grid terms: column (i, j) and height h. A coordinate that is not a number or lies far off
    /// the grid gives -1 or n + 1, so that it counts as off the grid.
    struct GridPoint
    {
        int i = 0;
        int j = 0;
        float h = 0.0f;
    };

    void setupBuffers();
    /// Unrounded grid coordinates (s · nu, r · nv) and the height of `point`.
    void gridCoordinates(const Math::vec3f& point, float& x, float& y, float& h) const;
    GridPoint mapPoint(const Math::vec3f& point) const;
    /// A volume without columns (never built, or moved from) has no grid point at all.
    bool onGrid(const GridPoint& p) const
    {
        return p.i >= 0 && p.i <= m_NumU && p.j >= 0 && p.j <= m_NumV && columnIndex(p.i, p.j) < numColumns();
    }
    /// Sizes the column set to (nu + 1) · (nv + 1) empty columns, or throws when nu · nv is too large.
    void allocateColumns();
    /// Copies the grid mapping (not spacing, corner and spans) from `other`.
    void copyMappingFrom(const RLEVolume& other);
    /// corner + (i / nu) · uSpan + (j / nv) · vSpan + direction · t for column index `c`.
    Math::vec3f columnPoint(std::size_t c, float t) const;

    BufferSet m_Columns;
    BufferSet::TypedBufferRef<HitList> m_Hits;
    BufferSet::TypedBufferRef<NormalList> m_Normals;
    int m_NumU = 0;
    int m_NumV = 0;
    float m_Spacing = 0.0f;
    Math::vec3f m_Direction;
    float m_PlaneOffset = 0.0f;
    /// s = m00·Δ0 + m01·Δ1, r = m10·Δ0 + m11·Δ1 from the offsets on the kept axes.
    float m_InverseMap[4] = { 0.0f, 0.0f, 0.0f, 0.0f };
    float m_ProjectedCorner[2] = { 0.0f, 0.0f };
    std::uint8_t m_KeptAxes[2] = { 0, 0 };
    bool m_Degenerate = false;
    Math::vec3f m_Corner;
    Math::vec3f m_USpan;
    Math::vec3f m_VSpan;
};

template <class Callback>
void RLEVolume::getSurfaceEdges(const Area& area, unsigned char axis, float scale, Callback&& callback) const
{
    const int a1 = (axis + 1) % 3;
    const int a2 = (axis + 2) % 3;
    const float d = m_PlaneOffset - area.m_worldMin.dot(m_Direction);
    const float bottom = -d;
    const float top = area.m_worldSize - d;
    const int side = 1 << area.m_level;
    const bool withNormals = normalsEnabled();
    for (int i = area.m_min[a1]; i <= area.m_min[a1] + side; ++i) {
        if (i < 0 || i >= m_NumU)
            continue;
        for (int j = area.m_min[a2]; j <= area.m_min[a2] + side; ++j) {
            if (j < 0 || j >= m_NumV)
                continue;
            const std::size_t c = columnIndex(i, j);
            const HitList& column = m_Hits[c];
            const NormalList* normals = withNormals && m_Normals[c].size() == column.size() ? &m_Normals[c] : nullptr;
            for (unsigned int k = 0; k < column.size(); ++k) {
                const float position = column[k].height;
                if (position > top)
                    break;
                if (position < bottom)
                    continue;
                const float g = (position + d) * scale;
                const float cell = std::floor(g);
                if (!(cell >= 0.0f && cell <= 15.0f))
                    continue;
                Math::vec3i local;
                local[a1] = i - area.m_min[a1];
                local[a2] = j - area.m_min[a2];
                local[axis] = static_cast<int>(cell);
                const Math::vec3f normal = normals ? (*normals)[k] : Math::vec3f(0.0f, 0.0f, 0.0f);
                callback(local, axis, g - cell, column[k].flags, normal);
            }
        }
    }
}

} // namespace Merix::Core
