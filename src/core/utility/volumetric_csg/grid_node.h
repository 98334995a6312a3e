#pragma once

#include "core/geometry/indexed_tri_mesh.h"
#include "core/utility/aabb.h"
#include "core/utility/math/vec.h"
#include "core/utility/volumetric_csg/octree_nodes.h"
#include "core/utility/volumetric_csg/surface_cube.h"

#include <cstdint>
#include <memory>
#include <span>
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

    /// A cube's trial vertex while a level is tested (all zero before use).
    struct VertexCandidate
    {
        Math::vec3f position;
        /// Unit mean of the crossing normals, zero when they cancel.
        Math::vec3f normal;
        bool valid;
    };

    /// A coarse edge of the node's level as the triangulation reads it: its lower corner at the level, its
    /// axis and the finest lower corner (whose sign orients the quad).
    struct TriangulationEdge
    {
        std::uint16_t corner0;
        std::uint8_t corner[3];
        std::uint8_t axis;
    };

    /// Per-cube data of vertex placement at the node's resolution level.
    struct DCData
    {
        static constexpr std::uint16_t kNoSurfaceCube = 0xFFFF;
        /// Buckets of `edges`: the edges inside the node (all four cubes in it); those inside face f (normal
        /// axis f) on its lower (side 0) or upper side, away from the face's rim; those on the node edge along
        /// axis a whose other two coordinates are at the lower (0) or upper (1) end.
        static constexpr int kInteriorBucket = 0;
        static constexpr int faceBucket(int f, int side) { return 1 + 2 * f + side; }
        static constexpr int lineBucket(int a, int upper1, int upper2) { return 7 + 4 * a + 2 * upper1 + upper2; }
        static constexpr int kBucketCount = 19;

        std::vector<SurfaceCube> cubes;
        std::vector<std::uint16_t> cubeToSurfaceCube;
        /// The downscaled edges decoded once, grouped by bucket, each bucket in m_downscaledEdges order;
        /// edges that no triangulation path takes are left out.
        std::vector<TriangulationEdge> edges;
        std::uint32_t bucketBegin[kBucketCount + 1] = {};

        std::span<const TriangulationEdge> bucket(int b) const
        {
            return { edges.data() + bucketBegin[b], edges.data() + bucketBegin[b + 1] };
        }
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

    // Vertex placement. `positions` are the crossings of computeEdgePositions; `coarseEdges` holds, per
    // axis and coarse corner of a level (entry axis·cornerCount + corner), the surface edge standing for
    // that coarse edge, kNoSurfaceEdge for none.
    static constexpr std::uint16_t kNoSurfaceEdge = 0xFFFF;

    /// Chooses m_resolutionLevel and m_downscaledEdges, unless kResolutionComputed is set (then sets it).
    void computeRequiredGridResolution(float maxError, float maxNormalDeviation, GenericDCGrid* grid);
    /// Whether the whole node can be represented at `level`; fills `out` with the level's coarse edges.
    bool testGridResolution(int level, float maxError, float maxNormalDeviation, GenericDCGrid* grid,
        const std::vector<Math::vec3f>& positions, std::vector<DownscaledEdge>& out, bool& downscaled,
        bool& failedOnCluster) const;
    /// Per-cube acceptance of `level`: clears the flags of the rejected cubes and fills `coarseEdges`
    /// (which the caller has set to kNoSurfaceEdge).
    void testCubesAtLayer(int level, float maxError, float maxNormalDeviation, int iterations, GenericDCGrid* grid,
        const std::vector<Math::vec3f>& positions, std::uint16_t* coarseEdges, bool* acceptedCubes) const;
    /// Enters every surface edge lying on a coarse edge of the level into `coarseEdges` (the first one
    /// wins) and, when given, into `out`. A second crossing on a coarse edge, and with topologicalSafety a
    /// crossing in a coarse face without a sign change, is a conflict: false at once with
    /// stopAtFirstFailure, else the cubes around it are cleared in `acceptedCubes`.
    bool downscaleEdges(const ResolutionInfo& info, bool topologicalSafety, bool stopAtFirstFailure,
        std::uint16_t* coarseEdges, std::vector<DownscaledEdge>* out, bool* acceptedCubes) const;
    /// One candidate per cube of the level. 0 when done; 1 when a cube has several sign clusters, 2 when
    /// a candidate leaves its cube (or a cube has no usable crossing); with `acceptedCubes` such cubes
    /// are cleared instead.
    int generateCandidateVertices(const ResolutionInfo& info, const std::vector<Math::vec3f>& positions,
        GenericDCGrid* grid, int iterations, const std::uint16_t* coarseEdges, VertexCandidate* candidates,
        bool* acceptedCubes) const;
    /// Every crossing against the candidates of the cubes around it (distance to the tangent plane,
    /// normal deviation).
    bool testCandidateVertices(const ResolutionInfo& info, const std::vector<Math::vec3f>& positions, float maxError,
        float maxNormalDeviation, const VertexCandidate* candidates, bool* acceptedCubes) const;
    /// Fills `cube` and appends its vertices: one position per sign cluster, one vertex per group of the
    /// cluster's edges with equal smoothing group and similar normals.
    void processSurfaceCube(std::uint8_t mask, std::uint16_t coarseCorner, const ResolutionInfo& info,
        const std::uint16_t* coarseEdges, const std::vector<Math::vec3f>& positions, GenericDCGrid* grid,
        SurfaceCube& cube, std::vector<TNPVertex>& vertices) const;
    /// The surface cubes and vertices of the node at m_resolutionLevel, into fresh DC data, and the
    /// downscaled edges sorted for the triangulation.
    void generateVerticesDC(GenericDCGrid* grid);
    /// One vertex position per surface cube of level 4 − depth; no normals, no clusters.
    void generateVertexForEachCube(int depth, GenericDCGrid* grid, std::vector<Math::vec3f>& out) const;

    // Triangles of the grid-node extraction; vertex numbers in the DC data are the mesh's.
    /// Own faces, own node edges, then the edges inside the node.
    void generateIndicesDC(const IndexedTriMesh& mesh, std::vector<TriangleIndexed>& out) const;
    static void generateFaceIndices(
        const OctreeNode::NodeFace& face, const IndexedTriMesh& mesh, std::vector<TriangleIndexed>& out);
    static void generateEdgeIndices(const OctreeNode::QuadEdge& edge, std::vector<TriangleIndexed>& out);
    /// Fills the edge buckets of the DC data from m_downscaledEdges.
    void sortTriangulationEdges();

    /// Reports the soft assertion of a vertex index outside the mesh; true when it lies inside.
    static bool vertexIndexInRange(const std::uint32_t* vertexIndices, int i, std::span<const Math::vec3f> positions);

    /// Gives the node an up-to-date private tree wrapper (kWrapperValid).
    void updateOctreeWrapper();
    void freeOctreeWrapper();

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
