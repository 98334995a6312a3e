#pragma once

#include "core/utility/math/vec.h"
#include "core/utility/object_pool.h"
#include "core/utility/volumetric_csg/area.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_traversal.h"
#include "core/utility/volumetric_csg/surface_cube.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Merix::Core {

class GenericDCGrid;
class IndexedTriMesh;
struct TNPVertex;
struct TriangleIndexed;

/// Whether any of the eight codes at p + i·dx + j·dy + k·dz (i, j, k in {0, 1}) is non-zero.
bool containsSurfaceCube(int p, int dx, int dy, int dz, const std::uint8_t* codes);

/// The adaptive tree of surface cells a grid leaf builds inside itself for the octree extractor: each
/// leaf a block of 16, 8, 4, 2 or 1 finest cells as coarse as the per-cube tests allow, holding one
/// surface cube. A pyramid of per-cube codes answers in one read whether a block holds any surface cube.
class GridNodeOctreeWrapper
{
public:
    /// A tree node; the kind byte uses the octree's bits (1 inner, 4 grid leaf), so the octree walks
    /// run over these trees unchanged.
    class Node
    {
    public:
        static constexpr std::uint8_t kSubdivided = 1;
        static constexpr std::uint8_t kSurfaceLeaf = 4;

        explicit Node(std::uint8_t type)
            : m_type(type)
        { }
        virtual ~Node() = default;

        std::uint8_t m_type;
    };

    class SurfaceLeafNode : public Node
    {
    public:
        SurfaceLeafNode()
            : Node(kSurfaceLeaf)
        { }
        /// `level` is the leaf block's level (log2 of its edge in finest cells).
        SurfaceCube m_cube;
    };

    class SubdividedNode : public Node
    {
    public:
        SubdividedNode()
            : Node(kSubdivided)
        { }
        /// The walks' child accessor; null for a child block without surface.
        Node* child(int i) const { return m_children[i]; }
        std::array<Node*, 8> m_children {};
    };

    /// The pools one thread takes tree nodes from; nodes never move until the pools are emptied.
    struct NodePools
    {
        ObjectPool<SubdividedNode>* subdividedNodes = nullptr;
        ObjectPool<SurfaceLeafNode>* surfaceLeaves = nullptr;
    };

    explicit GridNodeOctreeWrapper(GridNode* node);
    /// For a copied node: the codes of `other`, no tree.
    GridNodeOctreeWrapper(GridNode* node, const GridNodeOctreeWrapper& other);
    GridNodeOctreeWrapper(const GridNodeOctreeWrapper&) = delete;
    GridNodeOctreeWrapper& operator=(const GridNodeOctreeWrapper&) = delete;
    virtual ~GridNodeOctreeWrapper() = default;

    /// Recomputes the surface codes from the node's signs.
    void update();
    /// Whether `block` (inside the node) holds a surface cube.
    bool areaContainsSurface(const Area_i<int>& block) const;

    /// The subtree of `block`, null when it holds no surface cube. `acceptedCubes` has levels 0 … 3,
    /// `coarseEdges` levels 0 … 4 (index: the vertex-placement level 4 − block level).
    Node* constructDualContouringNode(const Area_i<int>& block, GenericDCGrid* grid,
        const std::vector<Math::vec3f>& positions, bool** acceptedCubes, std::uint16_t** coarseEdges,
        std::vector<TNPVertex>& vertices, NodePools& pools);
    /// Tests every level, builds the tree into `pools` and its vertices into `vertices`; the root is
    /// also kept in m_dcRoot.
    Node* constructDualContouringTree(float maxError, float maxNormalDeviation, int iterations, GenericDCGrid* grid,
        std::vector<TNPVertex>& vertices, NodePools& pools);

    /// Calls visit(q0, q1, q2, q3, dir) for every minimal edge this grid leaf owns whose four cells are
    /// surface leaves: inside its own tree, on its node edges, then in its faces (QuadEdge order).
    template <class EdgeVisitor>
    void forEachDCEdge(const EdgeVisitor& visit) const;

    GridNode* m_node;
    /// Per finest cube (x·256 + y·16 + z): 5 a surface cube; else 1 + the largest level L < 4 whose block
    /// based here holds one; else 0.
    std::uint8_t m_surfaceCodes[4096];
    GridNode::ResolutionInfo m_resolutions[5];
    Node* m_dcRoot = nullptr;
};

template <class EdgeVisitor>
void GridNodeOctreeWrapper::forEachDCEdge(const EdgeVisitor& visit) const
{
    using Walk = GenericOctreeTraversal<Node*, SubdividedNode*>;
    constexpr int kMask = Node::kSubdivided | Node::kSurfaceLeaf;
    const auto noFace = [](Node*, Node*, std::uint8_t) {};
    const auto rootOf = [](OctreeNode* node) -> Node* {
        const GridNodeOctreeWrapper* wrapper = static_cast<GridNode*>(node)->m_octreeWrapper.get();
        return wrapper ? wrapper->m_dcRoot : nullptr;
    };
    if (m_dcRoot && m_dcRoot->m_type == Node::kSubdivided)
        Walk::forEachFaceAndEdge(m_dcRoot, kMask, noFace, visit);
    for (const OctreeNode::QuadEdge& edge : m_node->m_quadEdges) {
        Node* q[4];
        bool complete = true;
        for (int k = 0; k < 4; ++k) {
            q[k] = rootOf(edge.nodes[k]);
            complete = complete && q[k];
        }
        if (!complete)
            continue;
        if (edge.dir == 0)
            Walk::forEachMinEdgeX(q[0], q[1], q[2], q[3], kMask, visit);
        else if (edge.dir == 1)
            Walk::forEachMinEdgeY(q[0], q[1], q[2], q[3], kMask, visit);
        else
            Walk::forEachMinEdgeZ(q[0], q[1], q[2], q[3], kMask, visit);
    }
    for (const OctreeNode::NodeFace& face : m_node->m_nodeFaces) {
        Node* lower = rootOf(face.nodes[0]);
        Node* upper = rootOf(face.nodes[1]);
        if (face.dir == 0)
            Walk::forEachMinFaceX(lower, upper, kMask, noFace, visit);
        else if (face.dir == 1)
            Walk::forEachMinFaceY(lower, upper, kMask, noFace, visit);
        else
            Walk::forEachMinFaceZ(lower, upper, kMask, noFace, visit);
    }
}

} // namespace Merix::Core
