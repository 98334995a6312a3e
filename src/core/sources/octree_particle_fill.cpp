#include "core/sources/octree_particle_fill.h"

#include "core/parallel/op_list.h"
#include "core/utility/volumetric_csg/octree_traversal.h"

#include <algorithm>
#include <cmath>

namespace Merix::Core {

using Math::vec3f;
using Math::vec3i;
using OctreeParticleFill::latticePoint;

namespace {

using Traversal = GenericOctreeTraversal<OctreeNode*, InnerNode*>;

constexpr std::uint16_t kNoCandidate = 0xFFFF;
/// Crossings farther than this from their outside corner (as a fraction of the edge) are never candidates.
constexpr float kMaxCandidateDistance = 0.98f;
/// Candidates farther than this are never emitted; their volume goes to cell centres.
constexpr float kMaxEmittedDistance = 0.75f;

vec3i cornerCoordinates(int index)
{
    return vec3i(index / 289, (index / 17) % 17, index % 17);
}

/// Keeps, per outside corner, the crossing closest to it; a later crossing at an equal distance does not
/// replace the earlier one.
void offerCandidate(
    std::uint16_t* owner, std::vector<FillCandidate>& candidates, int corner, const vec3f& position, float distance)
{
    std::uint16_t& slot = owner[corner];
    if (slot == kNoCandidate) {
        slot = static_cast<std::uint16_t>(candidates.size());
        candidates.push_back(FillCandidate { position, distance });
    } else if (candidates[slot].distance > distance) {
        candidates[slot] = FillCandidate { position, distance };
    }
}

vec3f crossingPosition(const GenericDCGrid& lattice, const vec3i& nodeMin, const GridNode::SurfaceEdge& edge)
{
    const vec3i c = cornerCoordinates(edge.corner0);
    vec3f p = latticePoint(lattice, nodeMin[0] + c[0], nodeMin[1] + c[1], nodeMin[2] + c[2]);
    p[edge.dir] += lattice.m_cellSize * edge.t;
    return p;
}

} // namespace

void recordGridNodeFaces(OctreeHermite& octree)
{
    // The edges are walked and leave no trace: only the faces are recorded, on the upper leaf.
    Traversal::forEachFaceAndEdge(
        octree.m_root.get(), OctreeNode::kGrid,
        [](OctreeNode* lower, OctreeNode* upper, std::uint8_t axis) {
            static_cast<GridNode*>(upper)->m_nodeFaces.push_back(OctreeNode::NodeFace { { lower, upper }, axis });
        },
        [](OctreeNode*, OctreeNode*, OctreeNode*, OctreeNode*, std::uint8_t) {});
}

std::vector<OctreeNode*> collectInsideNodes(const OctreeHermite& octree)
{
    std::vector<OctreeNode*> nodes;
    Traversal::bottomUp<OctreeNode*>(
        octree.m_root.get(), OctreeNode::kInside, 0, [&nodes](OctreeNode* node) { nodes.push_back(node); });
    return nodes;
}

void appendInsideNodeLattice(OctreeHermite& octree, BufferSet& bufferSet)
{
    const std::vector<OctreeNode*> inside = collectInsideNodes(octree);
    for (const OctreeNode* node : inside) {
        const vec3i& o = node->m_area.m_min;
        const int e = 1 << node->m_area.m_level;
        std::size_t item = bufferSet.numItems();
        auto* positions = bufferSet.getTypedBuffer<vec3f>("Position");
        bufferSet.resize(
            item + static_cast<std::size_t>(e) * static_cast<std::size_t>(e) * static_cast<std::size_t>(e));
        vec3f* data = positions->typedData();
        for (int x = 0; x < e; ++x)
            for (int y = 0; y < e; ++y)
                for (int z = 0; z < e; ++z)
                    data[item++] = latticePoint(octree, o[0] + x, o[1] + y, o[2] + z);
    }
}

void OctreeParticleFill::appendPointLists(BufferSet& bufferSet, const std::vector<std::vector<vec3f>>& lists)
{
    auto* positions = bufferSet.getTypedBuffer<vec3f>("Position");
    std::size_t total = 0;
    for (const auto& list : lists)
        total += list.size();
    std::size_t item = bufferSet.numItems();
    bufferSet.resize(item + total);
    vec3f* data = positions->typedData();
    for (const auto& list : lists) {
        std::copy(list.begin(), list.end(), data + item);
        item += list.size();
    }
}

void qualityFillLeaf(const GenericDCGrid& lattice, const GridNode& leaf, int dimension,
    std::vector<FillCandidate>& candidates, std::vector<vec3f>& out)
{
    const double cellVolume = std::pow(static_cast<double>(lattice.m_cellSize), dimension);
    std::uint16_t owner[GridNode::kCornerCount];
    std::fill(std::begin(owner), std::end(owner), kNoCandidate);
    candidates.clear();
    const vec3i& g = leaf.m_area.m_min;

    // Own crossings: the owner is the edge's outside end, d its distance to the crossing.
    for (const GridNode::SurfaceEdge& edge : leaf.m_surfaceEdges) {
        if (edge.dir >= dimension)
            continue;
        const bool firstInside = leaf.m_signs[edge.corner0];
        const int corner = firstInside ? edge.corner1 : edge.corner0;
        const float distance = firstInside ? 1.0f - edge.t : edge.t;
        const vec3i c = cornerCoordinates(corner);
        if (std::max({ c[0], c[1], c[2] }) > 15 || distance > kMaxCandidateDistance)
            continue;
        offerCandidate(owner, candidates, corner, crossingPosition(lattice, g, edge), distance);
    }

    // Crossings of lower face neighbours whose outside end lies on the shared face.
    for (const OctreeNode::NodeFace& face : leaf.m_nodeFaces) {
        const auto* lower = static_cast<const GridNode*>(face.nodes[0]);
        const vec3i& l = lower->m_area.m_min;
        for (const GridNode::SurfaceEdge& edge : lower->m_surfaceEdges) {
            if (edge.dir >= dimension || lower->m_signs[edge.corner1])
                continue;
            const vec3i c = cornerCoordinates(edge.corner1);
            const vec3i local(l[0] + c[0] - g[0], l[1] + c[1] - g[1], l[2] + c[2] - g[2]);
            if (std::min({ local[0], local[1], local[2] }) < 0 || std::max({ local[0], local[1], local[2] }) > 15)
                continue;
            const float distance = 1.0f - edge.t;
            if (distance > kMaxCandidateDistance)
                continue;
            const int corner = GridNode::kStride[0] * local[0] + GridNode::kStride[1] * local[1] + local[2];
            offerCandidate(owner, candidates, corner, crossingPosition(lattice, l, edge), distance);
        }
    }

    double total = 0.0;
    for (const FillCandidate& candidate : candidates)
        total += cellVolume * (1.0 - static_cast<double>(candidate.distance));
    std::sort(candidates.begin(), candidates.end(),
        [](const FillCandidate& a, const FillCandidate& b) { return a.distance < b.distance; });

    double emitted = 0.0;
    for (const FillCandidate& candidate : candidates) {
        if (!(total - emitted > 0.5 * cellVolume) || candidate.distance > kMaxEmittedDistance)
            break;
        out.push_back(candidate.position);
        emitted += cellVolume;
    }

    const float half = 0.5f * lattice.m_cellSize;
    for (int x = 0; x < 16; ++x)
        for (int y = 0; y < 16; ++y)
            for (int z = 0; z < 16; ++z) {
                const int corner = GridNode::kStride[0] * x + GridNode::kStride[1] * y + z;
                const vec3f p = latticePoint(lattice, g[0] + x, g[1] + y, g[2] + z);
                if (leaf.m_signs[corner])
                    out.push_back(p);
                if (total - emitted > 0.5 * cellVolume && GridNode::getCubeBitMask(corner, leaf.m_signs) == 255) {
                    out.push_back(vec3f(p[0] + half, p[1] + half, p[2] + half));
                    emitted += cellVolume;
                }
            }
}

void fillOctreeQuality(OctreeHermite& octree, int dimension, BufferSet& bufferSet)
{
    recordGridNodeFaces(octree);
    appendInsideNodeLattice(octree, bufferSet);
    octree.ensureHasGridNodesArray();
    const std::vector<GridNode*>& leaves = octree.m_gridNodes;

    // Leaves run in static blocks; each block's points go to the list of its block number, so the lists in
    // order hold the leaves in array order whatever thread ran a block.
    BufferSet::TypedBuffer<vec3f>* positions = bufferSet.getTypedBuffer<vec3f>("Position");
    ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(std::max(1, OMP::get_max_threads()));
    const auto blocks = static_cast<std::size_t>(list.numThreads());
    const std::size_t blockSize = std::max<std::size_t>(1, (leaves.size() + blocks - 1) / blocks);
    std::vector<std::vector<vec3f>> points(blocks);
    std::vector<std::vector<FillCandidate>> scratch(blocks);
    list.mapWithLocalData(leaves.size(), [&](std::size_t i, int& thread) {
        qualityFillLeaf(
            octree, *leaves[i], dimension, scratch[static_cast<std::size_t>(thread)], points[i / blockSize]);
    });

    // Prefix sum over the lists: thread 0 grows the set once, then every list is copied to its own range.
    std::vector<std::size_t> offsets(blocks, 0);
    list.addMaster([&] {
        std::size_t total = bufferSet.numItems();
        for (std::size_t b = 0; b < blocks; ++b) {
            offsets[b] = total;
            total += points[b].size();
        }
        bufferSet.resize(total);
    });
    list.mapWithoutLocalData(blocks,
        [&](std::size_t b) { std::copy(points[b].begin(), points[b].end(), positions->typedData() + offsets[b]); });
    list.execute();
}

} // namespace Merix::Core
