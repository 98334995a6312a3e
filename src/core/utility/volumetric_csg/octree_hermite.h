#pragma once

#include "core/utility/aabb.h"
#include "core/utility/obb.h"
#include "core/utility/volumetric_csg/area.h"
#include "core/utility/volumetric_csg/generic_dc_grid.h"
#include "core/utility/volumetric_csg/octree_nodes.h"

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace Merix::Core {

class GridNode;
class IndexedTriMesh;
class SolidVolume;

/// The adaptive octree of Hermite data: a solid volume sampled over a cubic root cell, with uniform
/// leaves where the volume has no surface and grid leaves (level 4 and below) where it has. Derived
/// data (grid-leaf list, resolutions, neighbour links) is cached with a stamp compared against
/// m_modificationCount, which every operation that replaces nodes increments; kNeverBuilt marks a
/// cache never built. One caller at a time; no locks.
class OctreeHermite : public GenericDCGrid
{
public:
    static constexpr std::uint32_t kNeverBuilt = 0xFFFFFFFFu;
    /// Cells at or below this level that hold surface become grid leaves.
    static constexpr int kGridLeafLevel = 4;
    static constexpr int kMaxRootLevel = 15;

    /// A single outside empty leaf over `area`, whose finest cell is its size / 2^level.
    explicit OctreeHermite(const Area& area);
    /// A deep copy of the tree with the frame of `other`, but default meshing parameters, normals off
    /// and every cache stale.
    OctreeHermite(const OctreeHermite& other);
    OctreeHermite& operator=(const OctreeHermite&) = delete;
    ~OctreeHermite() override;

    /// Copies the root cell, lattice frame, next smoothing group and verbosity; resets the count and stamps.
    void cloneFlat(const OctreeHermite& other);
    std::shared_ptr<OctreeHermite> clone() const;

    /// The root cell at `level` or above that covers `box` with finest cells of `cellSize`, centred on
    /// the box. More than kMaxRootLevel levels is logged as critical and gives an uncovering root.
    static Area computeOctreeRootArea(const AABB& box, float cellSize, int level);
    /// Samples `volume` over the cube on the box's minimum corner with `maxDepth` levels.
    static std::shared_ptr<OctreeHermite> sampleVolume(const std::shared_ptr<SolidVolume>& volume, const AABB& box,
        int maxDepth, int smoothGroup, bool threaded, bool verbose, bool storeNormals);
    /// Finest cell `cellSize`, lattice aligned to world multiples of it, root beyond the volume's box.
    static std::shared_ptr<OctreeHermite> sampleVolumeByCellSize(
        const std::shared_ptr<SolidVolume>& volume, float cellSize, bool threaded, bool verbose, bool storeNormals);
    static std::shared_ptr<OctreeHermite> sampleVolumeByMaxDepth(
        const std::shared_ptr<SolidVolume>& volume, int maxDepth, bool threaded, bool verbose, bool storeNormals);

    /// The subtree of one cell, grid leaves filled by the volume.
    std::unique_ptr<OctreeNode> createNode(const Area& area, SolidVolume* volume);
    /// The same, with the grid leaves filled in a parallel loop after the structure is built.
    std::unique_ptr<OctreeNode> createNodeThreaded(const Area& area, SolidVolume* volume);
    /// The structure only: new grid leaves are left unfilled and appended to `pending` depth first.
    std::unique_ptr<OctreeNode> createNode_DeferredSampling(
        const Area& area, SolidVolume* volume, std::vector<GridNode*>& pending);

    /// Turns grid leaves without surface into empty leaves and collapses inner nodes whose children are
    /// all empty, bottom-up in one pass.
    void simplify();
    /// The node that takes `node`'s place after simplifying its subtree.
    std::unique_ptr<OctreeNode> simplifyNode(std::unique_ptr<OctreeNode> node);
    /// The same, looking at `node` itself only.
    std::unique_ptr<OctreeNode> simplifyNodeFlat(std::unique_ptr<OctreeNode> node);
    /// Sets the error bounds of adaptive meshing and marks every grid leaf's resolution as not computed.
    virtual void setSimplificationThreshold(float maxError, float maxNormalDeviation);

    /// Rebuilds m_gridNodes (post-order) unless it matches the current modification count.
    void ensureHasGridNodesArray();
    void freeGridNodesArray();

    int countNodes() const;
    /// Grid leaves only.
    int countLeaves() const;
    /// Sum of the nodes' own memory over the nodes whose kind shares a bit with `kindMask`.
    unsigned long countMemory(int kindMask) const;
    /// The closed box of the root cell.
    AABB getAABB() const;
    /// Has no effect: an octree keeps the cell it was sampled over.
    void resize(const AABB&) { }

    /// Box of every surface crossing of the grid leaves below `node`; (9999, -9999) when they have none.
    /// Without grid leaves it reports that on standard output and returns the zero box.
    AABB getAccurateAABB(OctreeNode* node);
    /// Best-fitting oriented box of the same crossings; the identity box of zero size without grid leaves.
    OBB getAccurateOBB(OctreeNode* node);
    /// Coarse centre of the solid: inside empty leaves count whole, grid leaves half their cube.
    Math::vec3f getCenterOfVolume(float& volume) const;
    Math::vec3f getCenterOfVolume() const;
    /// Centre of the solid below `node` from the grid leaves' cube estimates; (0, 0, 0) and 0 when empty.
    Math::vec3f getCenterOfVolumeAccurate(OctreeNode* node, double& volume) const;
    /// The same for the whole tree, timed when verbose.
    Math::vec3f getCenterOfVolumeAccurate(double& volume) const;
    /// Logs the effective grid resolution of the surface, the memory of the tree and its grid-leaf count.
    void printSizeStatistics();

    /// Union, intersection and difference with a volume sampled where its surface meets the tree.
    void merge(const std::shared_ptr<SolidVolume>& volume);
    void intersect(const std::shared_ptr<SolidVolume>& volume);
    void subtract(const std::shared_ptr<SolidVolume>& volume);
    /// The node that takes `node`'s place; `count` grows by one per pair of grid leaves combined.
    std::unique_ptr<OctreeNode> merge(std::unique_ptr<OctreeNode> node, SolidVolume* volume);
    std::unique_ptr<OctreeNode> intersect(std::unique_ptr<OctreeNode> node, SolidVolume* volume, int& count);
    /// This tree intersected with a volume prepared for this tree's root cell, as a new octree.
    std::shared_ptr<OctreeHermite> createIntersection(const std::shared_ptr<SolidVolume>& volume);
    /// A new subtree for `node`'s cell holding node ∩ volume, built with this octree's settings.
    std::unique_ptr<OctreeNode> createIntersection(const OctreeNode* node, SolidVolume* volume);

    /// In-place operations with an octree on the same root cell and cell size; any other octree is
    /// refused with std::invalid_argument and both stay unchanged. `other` is only read.
    void mergeAlignedOctree(const OctreeHermite* other);
    void intersectAlignedOctree(const OctreeHermite* other);
    void subtractAlignedOctree(const OctreeHermite* other);
    std::unique_ptr<OctreeNode> mergeAlignedNode(std::unique_ptr<OctreeNode> a, const OctreeNode* b);
    std::unique_ptr<OctreeNode> intersectAlignedNode(std::unique_ptr<OctreeNode> a, const OctreeNode* b, int& count);
    std::unique_ptr<OctreeNode> subtractAlignedNode(std::unique_ptr<OctreeNode> a, const OctreeNode* b, int& count);
    /// The intersection with an aligned octree as a new octree; both inputs unchanged.
    std::shared_ptr<OctreeHermite> createAlignedIntersection(const std::shared_ptr<OctreeHermite>& other);
    std::unique_ptr<OctreeNode> createAlignedIntersection(const OctreeNode* a, const OctreeNode* b);

    /// This octree keeps the part inside the volume; the returned octree holds the part outside.
    std::shared_ptr<OctreeHermite> split(const std::shared_ptr<SolidVolume>& volume);
    /// (inside part, outside part) of `node`'s subtree, each a complete subtree over its cell.
    std::pair<std::unique_ptr<OctreeNode>, std::unique_ptr<OctreeNode>> split(
        std::unique_ptr<OctreeNode> node, SolidVolume* volume);

    /// Chooses every grid leaf's vertex-generation level (in parallel) unless the tree is unchanged since.
    void ensureHasGridNodeResolutions();
    /// Rebuilds every grid leaf's face and node-edge links (m_nodeFaces, m_quadEdges) unless the tree is
    /// unchanged since the last build.
    void ensureHasDCNeighbors();

    /// The surface as a closed triangle mesh: the adaptive extractor when `useOctreeDC`, else the
    /// grid-leaf one. Timed and counted when verbose.
    void generateMesh(IndexedTriMesh& mesh, bool useOctreeDC, const Math::vec3f& scale);
    /// Simplifies the tree, then meshes each grid leaf at its own level; the result is the same for
    /// every thread count. The mesh's vertices and triangles are replaced; the links end stale and the
    /// grid-leaf list freed.
    void extractMesh_GridNodeDC(const Math::vec3f& scale, IndexedTriMesh* mesh);
    /// Meshes the adaptive trees inside the grid leaves; with m_maxError exactly 0 the grid-leaf
    /// extractor. Vertex numbering follows the threads' shares; geometry and triangle order do not.
    void extractMesh_OctreeDC(const Math::vec3f& scale, IndexedTriMesh* mesh);

    /// Logs every disagreement between neighbouring grid leaves' copies of shared corners; repairs nothing.
    void runSignConsistencyCheck();
    /// Brings every leaf's face-neighbour list up to date unless the tree is unchanged since the last build.
    void ensureHasFloodFillNeighbors();

    std::unique_ptr<OctreeNode> m_root;
    Area m_rootArea;
    std::uint16_t m_nextSmoothGroupID = 0;
    std::uint32_t m_modificationCount = 0;
    bool m_storeNormals = false;
    std::uint32_t m_dcNeighborsStamp = kNeverBuilt;
    std::uint32_t m_floodFillNeighborsStamp = kNeverBuilt;
    std::uint32_t m_gridNodesStamp = kNeverBuilt;
    std::uint32_t m_gridNodeResolutionsStamp = kNeverBuilt;
    /// Every grid leaf, not owned; current when m_gridNodesStamp == m_modificationCount.
    std::vector<GridNode*> m_gridNodes;
    bool m_verbose = false;

private:
    OctreeHermite() = default;
    void setFrameFrom(const Area& area);
    /// Refuses an octree that is missing or not on this octree's root cell and cell size.
    void requireAligned(const OctreeHermite* other, const char* operation) const;
};

} // namespace Merix::Core
