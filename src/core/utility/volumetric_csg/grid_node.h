#pragma once

#include "core/geometry/indexed_tri_mesh.h"
#include "core/utility/aabb.h"
#include "core/utility/math/vec.h"
#include "core/utility/volumetric_csg/octree_nodes.h"
#include "core/utility/volumetric_csg/surface_cube.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core {

class GenericDCGrid;
class GridNodeOctreeWrapper;

/// The octree leaf that carries the surface: 17 x 17 x 17 corner signs (index 289x + 17y + z, counted
/// from the cell's m_min) and one surface edge per lattice edge whose two corners differ in sign, with
/// the crossing along it and, when m_storeNormals, the surface normal there (kept apart in
/// m_edgeNormals at the same index).
class GridNode : public OctreeLeafNode
{
public:
    static constexpr int kCornersPerAxis = 17;
    static constexpr int kCornerCount = 4913;
    static constexpr int kStride[3] = { 289, 17, 1 };

    enum StateFlag : std::uint32_t {
        kResolutionComputed = 1u << 0,
        kWrapperValid = 1u << 2,
    };

    /// One lattice edge the surface crosses. Its normal lives in the owning node.
    struct SurfaceEdge
    {
        /// Crossing from corner0 towards corner1, as a fraction of the edge.
        float t = 0.0f;
        std::uint16_t corner0 = 0;
        std::uint16_t corner1 = 0;
        std::uint8_t dir = 0;
        std::uint16_t smoothGroup = 0;

        /// Samples the volume at the edge's midpoint and places the crossing where the sample's tangent
        /// plane cuts the edge.
        void init(GridNode& node, const Math::vec3i& corner, std::uint8_t axis, const Math::vec3f& start, float length,
            const SolidVolume& volume);
        /// t from the plane through `point` with `normal`: clamped below at 0; 1 at or beyond the end
        /// and when the plane is parallel to the edge.
        void initFromNormalAndPosition(GridNode& node, const Math::vec3f& normal, const Math::vec3f& point,
            const Math::vec3f& start, float length);
        /// The stored normal, or zero when the node keeps none.
        Math::vec3f getNormal(const GridNode& node) const;
        void setNormal(GridNode& node, const Math::vec3f& normal) const;

    private:
        std::size_t indexIn(const GridNode& node) const;
    };

    /// Working record of vertex placement: a coarse edge and the finest edge standing for it.
    struct DownscaledEdge
    {
        std::uint16_t edgeIndex = 0;
        std::uint16_t coarseCorner = 0;
    };

    /// Sizes of vertex placement at level L (2^L cubes per axis, each `step` finest cells wide).
    struct ResolutionInfo
    {
        std::uint8_t level;
        std::uint8_t shift;
        std::uint16_t cubesPerAxis;
        std::uint16_t cubesPerSlice;
        std::uint16_t cubeCount;
        std::uint16_t cornersPerAxis;
        std::uint16_t cornersPerSlice;
        std::uint16_t cornerCount;
        std::uint16_t step;
    };

    /// Per-cube data of vertex placement at the node's resolution level.
    struct DCData
    {
        static constexpr std::uint16_t kNoSurfaceCube = 0xFFFF;
        std::vector<SurfaceCube> cubes;
        std::vector<std::uint16_t> cubeToSurfaceCube;
    };

    GridNode(const Area& area, bool storeNormals);
    explicit GridNode(bool storeNormals);
    /// Copies kind, cell, signs, edges with their normals, downscaled edges, level, flags and the
    /// normals setting; links, vertices and DC data start empty.
    GridNode(const GridNode& other);
    GridNode& operator=(const GridNode&) = delete;
    ~GridNode() override;

    void countMemory(unsigned long& bytes) const override;
    /// Toggles every sign and negates every stored normal; crossings stay where they are.
    void invert() override;
    OctreeNode* clone() const override;
    /// No range check: coordinates lie in 0 … 16.
    bool getSign(const Math::vec3i& corner) const override
    {
        return m_signs[kStride[0] * corner[0] + kStride[1] * corner[1] + corner[2]];
    }

    /// Empties the edges (capacity kept) and zeroes every sign.
    void clear();

    /// Every corner's sign from the volume at getRealPos(area.m_min + corner).
    void computeSigns(GenericDCGrid* grid, const Area& area, const SolidVolume& volume);
    /// Appends one surface edge per sign-changing lattice edge, in corner order, x before y before z.
    void computeEdges(GenericDCGrid* grid, const Area& area, const SolidVolume& volume);
    /// The same, leaving out the edges skip[axis][corner] marks as already provided.
    void computeEdges(GenericDCGrid* grid, const Area& area, const SolidVolume& volume, bool (*skip)[kCornerCount]);

    /// Appends an edge of smooth group 0 (and a zero normal when normals are stored).
    SurfaceEdge& addSurfaceEdge();
    /// Appends a copy of `edge` with its normal as `other` holds it.
    SurfaceEdge& addSurfaceEdgeFromOtherNode(const GridNode& other, const SurfaceEdge& edge);
    void setSmoothGroupID(std::uint16_t id);
    /// World position of every edge's crossing, at the edge's index.
    void computeEdgePositions(GenericDCGrid* grid, std::vector<Math::vec3f>& out) const;

    /// Corner mask of the unit cube at `corner`: bit 4dx + 2dy + dz is the sign at that offset.
    static std::uint8_t getCubeBitMask(int corner, const bool* signs);
    static std::uint8_t getCubeBitMask(int corner, int strideX, int strideY, int strideZ, const bool* signs);
    static ResolutionInfo getResolutionInfo(std::uint8_t level);

    /// Fresh DC data for the current resolution level (no cubes, every cube entry kNoSurfaceCube).
    void allocateDCData();
    void freeDCData();

    /// This leaf becomes its union with `other`, a leaf over the same cell. Every lattice edge whose new
    /// corner signs differ keeps one crossing: where both change sign, the one farther from the inside.
    void merge(const GridNode* other);
    /// This leaf becomes its intersection with `other`; where both change sign on an edge, the crossing
    /// nearer the inside is kept. Resolution, vertices and links become stale (state flags cleared).
    void intersect(const GridNode* other);

    /// Coarse volume from 8 x 8 x 8 cubes: a full cube counts whole, a mixed cube half.
    float getVolume() const;
    /// Grows `box` by the world positions of the inside corners.
    void getAABB(AABB& box) const;
    /// Adds every finest cube's centre weighted by its inside volume to `weightedSum`, and that volume
    /// to `volume`. A mixed cube counts its full volume less the box around its outside corners and
    /// crossings.
    void getCenterOfVolume(Math::vec3f& weightedSum, double& volume) const;

    /// Logs every corner of the shared face whose two copies differ (leaves of any kind).
    static void faceSignConsistencyCheck(const OctreeNode::NodeFace& face);
    /// Logs every point of the shared edge where the four grid leaves' copies differ.
    static void edgeSignConsistencyCheck(const OctreeNode::QuadEdge& edge);
    /// Both grid leaves take the OR of their copies of every face corner.
    static void makeFaceSignsConsistent(const OctreeNode::NodeFace& face);
    /// The four grid leaves take the OR of their copies of every edge point.
    static void makeEdgeSignsConsistent(const OctreeNode::QuadEdge& edge);
    /// The eight grid leaves take the OR of their copies of the shared corner.
    static void makeVertexSignsConsistent(const OctreeNode::NodeVertex& vertex);

    bool m_signs[kCornerCount];
    std::uint32_t m_stateFlags = 0;
    bool m_storeNormals;
    std::vector<SurfaceEdge> m_surfaceEdges;
    std::vector<Math::vec3f> m_edgeNormals;
    std::vector<DownscaledEdge> m_downscaledEdges;
    std::vector<TNPVertex> m_vertices;
    std::vector<OctreeNode::QuadEdge> m_quadEdges;
    std::vector<OctreeNode::NodeFace> m_nodeFaces;
    std::unique_ptr<DCData> m_dcData;
    std::unique_ptr<GridNodeOctreeWrapper> m_octreeWrapper;
    std::uint8_t m_resolutionLevel = 4;
};

/// True when the four signs at corner, +strideA, +strideB and +both are not all equal.
bool faceContainsSignChange(const bool* signs, std::uint16_t corner, std::uint16_t strideA, std::uint16_t strideB);

} // namespace Merix::Core
