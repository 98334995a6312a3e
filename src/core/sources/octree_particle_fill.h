#pragma once

// Lattice fills of an octree volume for the volume sources: face records between grid leaves, the lattice
// points of homogeneous inside nodes, the collision-checked lattice of the hybrid Poisson fill and the
// quality fill. Points are written to the "Position" column of a buffer set, in the octree's frame.

#include "core/buffers/buffer_set.h"
#include "core/parallel/omp_wrappers.h"
#include "core/utility/math/vec.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace Merix::Core {

/// A surface crossing next to an outside corner of a grid leaf and its distance from that corner, as a
/// fraction of the cell edge.
struct FillCandidate
{
    Math::vec3f position;
    float distance = 0.0f;
};

/// Appends to every grid leaf's face list one record (lower, upper, axis) per face it shares with a lower grid
/// leaf. Faces that touch a homogeneous leaf are not recorded; an octree whose root is a leaf records nothing.
void recordGridNodeFaces(OctreeHermite& octree);
/// The homogeneous inside nodes in post-order (children before their parent).
std::vector<OctreeNode*> collectInsideNodes(const OctreeHermite& octree);
/// Every lattice point of every homogeneous inside node (2^(3L) per node of level L, x outermost), node by node
/// in post-order, appended to the "Position" column.
void appendInsideNodeLattice(OctreeHermite& octree, BufferSet& bufferSet);

/// The uniform lattice of the octree without the points for which collides(point) holds. Every inside corner of
/// a grid leaf and every point on the three lower faces of a homogeneous inside node is tested, in two parallel
/// regions with one point list per thread; the remaining points of homogeneous inside nodes are written
/// untested. The appended points do not depend on the number of threads.
template <class Collides>
void fillOctreeUniform_CollisionCheck(
    const std::shared_ptr<OctreeHermite>& octree, const Collides& collides, BufferSet& bufferSet);

/// Leaf procedure of the quality fill: appends the leaf's inside corners, the surface crossings chosen from its
/// volume budget and the centres of fully inside cells to `out`. `candidates` is scratch kept by the caller.
void qualityFillLeaf(const GenericDCGrid& lattice, const GridNode& leaf, int dimension,
    std::vector<FillCandidate>& candidates, std::vector<Math::vec3f>& out);
/// The quality fill of an octree volume in `dimension` (2 or 3) dimensions: face records, the lattice of the
/// homogeneous inside nodes, then every grid leaf's points, written with one resize of the buffer set.
void fillOctreeQuality(OctreeHermite& octree, int dimension, BufferSet& bufferSet);

namespace OctreeParticleFill {

/// The lattice position of integer point `p` of the octree (origin + cellSize · p).
inline Math::vec3f latticePoint(const GenericDCGrid& lattice, int x, int y, int z)
{
    return lattice.getRealPos(Math::vec3i(x, y, z));
}

/// Grows the set by the points of `lists`, copied in list order after the current items.
void appendPointLists(BufferSet& bufferSet, const std::vector<std::vector<Math::vec3f>>& lists);

} // namespace OctreeParticleFill

template <class Collides>
void fillOctreeUniform_CollisionCheck(
    const std::shared_ptr<OctreeHermite>& octree, const Collides& collides, BufferSet& bufferSet)
{
    using OctreeParticleFill::latticePoint;
    OctreeHermite& tree = *octree;
    tree.ensureHasGridNodesArray();
    std::vector<std::vector<Math::vec3f>> lists(static_cast<std::size_t>(std::max(1, OMP::get_max_threads())));
    const std::vector<GridNode*>& leaves = tree.m_gridNodes;

    // Inside corners of the grid leaves; contiguous blocks in thread order keep the leaves' order.
#pragma omp parallel default(shared)
    {
        const int thread = OMP::get_thread_num();
        std::vector<Math::vec3f>& list = lists[static_cast<std::size_t>(thread)];
        const auto [begin, end] = BufferSet::threadBlock(leaves.size(), OMP::get_num_threads(), thread);
        for (std::size_t n = begin; n < end; ++n) {
            const GridNode& leaf = *leaves[n];
            const Math::vec3i& o = leaf.m_area.m_min;
            for (int x = 0; x < 16; ++x)
                for (int y = 0; y < 16; ++y)
                    for (int z = 0; z < 16; ++z) {
                        if (!leaf.m_signs[GridNode::kStride[0] * x + GridNode::kStride[1] * y + z])
                            continue;
                        const Math::vec3f p = latticePoint(tree, o[0] + x, o[1] + y, o[2] + z);
                        if (!collides(p))
                            list.push_back(p);
                    }
        }
    }

    // The three lower faces of every homogeneous inside node are tested; its interior is written untested below.
    const std::vector<OctreeNode*> inside = collectInsideNodes(tree);
#pragma omp parallel default(shared)
    {
        const int thread = OMP::get_thread_num();
        std::vector<Math::vec3f>& list = lists[static_cast<std::size_t>(thread)];
        const auto [begin, end] = BufferSet::threadBlock(inside.size(), OMP::get_num_threads(), thread);
        for (std::size_t n = begin; n < end; ++n) {
            const Math::vec3i& o = inside[n]->m_area.m_min;
            const int e = 1 << inside[n]->m_area.m_level;
            for (int i = 0; i < e; ++i)
                for (int j = 0; j < e; ++j)
                    for (int k = 0; k < e; ++k) {
                        if (i != 0 && j != 0 && k != 0)
                            continue;
                        const Math::vec3f p = latticePoint(tree, o[0] + i, o[1] + j, o[2] + k);
                        if (!collides(p))
                            list.push_back(p);
                    }
        }
    }
    OctreeParticleFill::appendPointLists(bufferSet, lists);
    lists.clear();

    auto* positions = bufferSet.getTypedBuffer<Math::vec3f>("Position");
    for (const OctreeNode* node : inside) {
        const Math::vec3i& o = node->m_area.m_min;
        const int e = 1 << node->m_area.m_level;
        const std::size_t inner
            = static_cast<std::size_t>(e - 1) * static_cast<std::size_t>(e - 1) * static_cast<std::size_t>(e - 1);
        if (inner == 0)
            continue;
        std::size_t item = bufferSet.numItems();
        bufferSet.resize(item + inner);
        Math::vec3f* data = positions->typedData();
        for (int i = 1; i < e; ++i)
            for (int j = 1; j < e; ++j)
                for (int k = 1; k < e; ++k)
                    data[item++] = latticePoint(tree, o[0] + i, o[1] + j, o[2] + k);
    }
}

} // namespace Merix::Core
