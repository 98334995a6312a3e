#include "core/utility/volumetric_csg/grid_node.h"

#include "core/utility/error_reporting.h"
#include "core/utility/volumetric_csg/generic_dc_grid.h"
#include "core/utility/volumetric_csg/grid_node_octree_wrapper.h"
#include "core/utility/volumetric_csg/solid_volume.h"
#include "core/utility/volumetric_csg/vertex_scratch.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cstring>
#include <memory>

namespace Merix::Core {

using Math::vec3f;
using Math::vec3i;

namespace {

// One face of a 17 x 17 lattice: typical leaves hold about that many crossings.
constexpr std::size_t kEdgeReserve = 289;

} // namespace

GridNode::GridNode(const Area& area, bool storeNormals)
    : OctreeLeafNode(kGrid, area)
    , m_storeNormals(storeNormals)
{
    std::memset(m_signs, 0, sizeof(m_signs));
}

GridNode::GridNode(bool storeNormals)
    : GridNode(Area(), storeNormals)
{ }

GridNode::GridNode(const GridNode& other)
    : OctreeLeafNode(other.m_type, other.m_area)
    , m_stateFlags(other.m_stateFlags)
    , m_storeNormals(other.m_storeNormals)
    , m_surfaceEdges(other.m_surfaceEdges)
    , m_edgeNormals(other.m_edgeNormals)
    , m_downscaledEdges(other.m_downscaledEdges)
    , m_resolutionLevel(other.m_resolutionLevel)
{
    std::memcpy(m_signs, other.m_signs, sizeof(m_signs));
    // The copy has the same signs, so the source's surface codes hold for it; its tree is not copied.
    if (other.m_octreeWrapper)
        m_octreeWrapper = std::make_unique<GridNodeOctreeWrapper>(this, *other.m_octreeWrapper);
    else
        m_stateFlags &= ~kWrapperValid;
}

GridNode::~GridNode()
{
    m_dcData.reset();
    freeOctreeWrapper();
}

void GridNode::updateOctreeWrapper()
{
    if (m_stateFlags & kWrapperValid)
        return;
    if (m_octreeWrapper)
        m_octreeWrapper->update();
    else
        m_octreeWrapper = std::make_unique<GridNodeOctreeWrapper>(this);
    m_stateFlags |= kWrapperValid;
}

void GridNode::freeOctreeWrapper()
{
    m_octreeWrapper.reset();
    m_stateFlags &= ~kWrapperValid;
}

bool GridNode::vertexIndexInRange(const std::uint32_t* vertexIndices, int i, std::span<const vec3f> positions)
{
    // Reported from here so that every extractor's report names the same place.
    MERIX_SOFT_ASSERT(vertexIndices[i] < positions.size());
    return vertexIndices[i] < positions.size();
}

void GridNode::countMemory(unsigned long& bytes) const
{
    bytes += sizeof(GridNode) + m_surfaceEdges.capacity() * sizeof(SurfaceEdge)
        + m_downscaledEdges.capacity() * sizeof(DownscaledEdge) + m_vertices.capacity() * sizeof(TNPVertex);
}

void GridNode::invert()
{
    for (bool& sign : m_signs)
        sign = !sign;
    for (vec3f& normal : m_edgeNormals)
        normal = -normal;
}

OctreeNode* GridNode::clone() const
{
    return std::make_unique<GridNode>(*this).release();
}

void GridNode::clear()
{
    m_surfaceEdges.clear();
    m_edgeNormals.clear();
    std::memset(m_signs, 0, sizeof(m_signs));
}

void GridNode::computeSigns(GenericDCGrid* grid, const Area& area, const SolidVolume& volume)
{
    int i = 0;
    for (int x = 0; x < kCornersPerAxis; ++x)
        for (int y = 0; y < kCornersPerAxis; ++y)
            for (int z = 0; z < kCornersPerAxis; ++z)
                m_signs[i++] = volume.getSign(grid->getRealPos(area.m_min + vec3i(x, y, z)));
}

void GridNode::computeEdges(GenericDCGrid* grid, const Area& area, const SolidVolume& volume)
{
    computeEdges(grid, area, volume, nullptr);
}

void GridNode::computeEdges(
    GenericDCGrid* grid, const Area& area, const SolidVolume& volume, bool (*skip)[kCornerCount])
{
    if (m_surfaceEdges.capacity() < kEdgeReserve)
        m_surfaceEdges.reserve(kEdgeReserve);
    int corner = 0;
    for (int x = 0; x < kCornersPerAxis; ++x) {
        for (int y = 0; y < kCornersPerAxis; ++y) {
            for (int z = 0; z < kCornersPerAxis; ++z, ++corner) {
                const vec3i c(x, y, z);
                for (int axis = 0; axis < 3; ++axis) {
                    if (c[axis] >= kCornersPerAxis - 1 || m_signs[corner] == m_signs[corner + kStride[axis]])
                        continue;
                    if (skip && skip[axis][corner])
                        continue;
                    const vec3f start = grid->getRealPos(area.m_min + c);
                    addSurfaceEdge().init(*this, c, static_cast<std::uint8_t>(axis), start, grid->m_cellSize, volume);
                }
            }
        }
    }
}

std::size_t GridNode::SurfaceEdge::indexIn(const GridNode& node) const
{
    return static_cast<std::size_t>(this - node.m_surfaceEdges.data());
}

void GridNode::SurfaceEdge::init(
    GridNode& node, const vec3i& corner, std::uint8_t axis, const vec3f& start, float length, const SolidVolume& volume)
{
    smoothGroup = 0;
    dir = axis;
    corner0 = static_cast<std::uint16_t>(kStride[0] * corner[0] + kStride[1] * corner[1] + corner[2]);
    corner1 = static_cast<std::uint16_t>(corner0 + kStride[axis]);
    vec3f samplePoint = start;
    samplePoint[axis] += 0.5f * length;
    SolidVolume::Sample sample;
    volume.getSample(samplePoint, sample);
    initFromNormalAndPosition(node, sample.m_Normal, sample.m_ClosestPoint, start, length);
}

void GridNode::SurfaceEdge::initFromNormalAndPosition(
    GridNode& node, const vec3f& normal, const vec3f& point, const vec3f& start, float length)
{
    const float along = normal[dir];
    setNormal(node, normal);
    const float a = dot(point - start, normal) / (along * length);
    // A NaN quotient (plane parallel to the edge through its start) fails the test and gives 1.
    t = a < 1.0f ? std::max(a, 0.0f) : 1.0f;
}

vec3f GridNode::SurfaceEdge::getNormal(const GridNode& node) const
{
    return node.m_storeNormals ? node.m_edgeNormals[indexIn(node)] : vec3f();
}

void GridNode::SurfaceEdge::setNormal(GridNode& node, const vec3f& normal) const
{
    if (node.m_storeNormals)
        node.m_edgeNormals[indexIn(node)] = normal;
}

GridNode::SurfaceEdge& GridNode::addSurfaceEdge()
{
    m_surfaceEdges.emplace_back();
    if (m_storeNormals)
        m_edgeNormals.emplace_back();
    return m_surfaceEdges.back();
}

GridNode::SurfaceEdge& GridNode::addSurfaceEdgeFromOtherNode(const GridNode& other, const SurfaceEdge& edge)
{
    // Both read before appending: `edge` may live in this node's own list.
    const SurfaceEdge copy = edge;
    const vec3f normal = edge.getNormal(other);
    m_surfaceEdges.push_back(copy);
    if (m_storeNormals)
        m_edgeNormals.push_back(normal);
    return m_surfaceEdges.back();
}

void GridNode::setSmoothGroupID(std::uint16_t id)
{
    for (SurfaceEdge& edge : m_surfaceEdges)
        edge.smoothGroup = id;
}

void GridNode::computeEdgePositions(GenericDCGrid* grid, std::vector<vec3f>& out) const
{
    out.resize(m_surfaceEdges.size());
    for (std::size_t i = 0; i < m_surfaceEdges.size(); ++i) {
        const SurfaceEdge& edge = m_surfaceEdges[i];
        const vec3i corner(
            edge.corner0 / kStride[0], (edge.corner0 / kStride[1]) % kCornersPerAxis, edge.corner0 % kCornersPerAxis);
        vec3f position = grid->getRealPos(m_area.m_min + corner);
        position[edge.dir] += edge.t * grid->m_cellSize;
        out[i] = position;
    }
}

std::uint8_t GridNode::getCubeBitMask(int corner, const bool* signs)
{
    return getCubeBitMask(corner, kStride[0], kStride[1], kStride[2], signs);
}

std::uint8_t GridNode::getCubeBitMask(int corner, int strideX, int strideY, int strideZ, const bool* signs)
{
    std::uint8_t mask = 0;
    for (int bit = 0; bit < 8; ++bit) {
        const int offset = ((bit >> 2) & 1) * strideX + ((bit >> 1) & 1) * strideY + (bit & 1) * strideZ;
        if (signs[corner + offset])
            mask |= static_cast<std::uint8_t>(1u << bit);
    }
    return mask;
}

GridNode::ResolutionInfo GridNode::getResolutionInfo(std::uint8_t level)
{
    ResolutionInfo info {};
    info.level = level;
    info.shift = static_cast<std::uint8_t>(4 - level);
    info.cubesPerAxis = static_cast<std::uint16_t>(1u << level);
    info.cubesPerSlice = static_cast<std::uint16_t>(info.cubesPerAxis * info.cubesPerAxis);
    info.cubeCount = static_cast<std::uint16_t>(info.cubesPerSlice * info.cubesPerAxis);
    info.cornersPerAxis = static_cast<std::uint16_t>(info.cubesPerAxis + 1);
    info.cornersPerSlice = static_cast<std::uint16_t>(info.cornersPerAxis * info.cornersPerAxis);
    info.cornerCount = static_cast<std::uint16_t>(info.cornersPerSlice * info.cornersPerAxis);
    info.step = static_cast<std::uint16_t>(16u >> level);
    return info;
}

void GridNode::allocateDCData()
{
    freeDCData();
    auto data = std::make_unique<DCData>();
    data->cubeToSurfaceCube.assign(getResolutionInfo(m_resolutionLevel).cubeCount, DCData::kNoSurfaceCube);
    m_dcData = std::move(data);
}

void GridNode::freeDCData()
{
    m_dcData.reset();
}

namespace {

constexpr std::uint16_t kNoCombinedEdge = 0xFFFF;

enum class Combination { Union, Intersection };

} // namespace

// One pass over the signs, then B's crossings, then A's own where they still apply; a crossing both
// leaves hold is settled by which side of it the result's inside lies.
static void combineGridNodes(GridNode& a, const GridNode& b, Combination op)
{
    a.m_stateFlags = 0;
    if (op == Combination::Intersection) {
        for (int i = 0; i < GridNode::kCornerCount; ++i)
            a.m_signs[i] = a.m_signs[i] && b.m_signs[i];
    } else {
        for (int i = 0; i < GridNode::kCornerCount; ++i)
            a.m_signs[i] = a.m_signs[i] || b.m_signs[i];
    }

    std::vector<GridNode::SurfaceEdge> ownEdges;
    std::vector<vec3f> ownNormals;
    ownEdges.swap(a.m_surfaceEdges);
    ownNormals.swap(a.m_edgeNormals);
    a.m_surfaceEdges.reserve(ownEdges.size() + b.m_surfaceEdges.size());
    if (a.m_storeNormals)
        a.m_edgeNormals.reserve(ownEdges.size() + b.m_surfaceEdges.size());

    // Scratch per call, on the stack: where B's edge landed in A, by axis and lower corner.
    std::uint16_t fromB[3][GridNode::kCornerCount];
    std::fill(&fromB[0][0], &fromB[0][0] + 3 * GridNode::kCornerCount, kNoCombinedEdge);
    for (const GridNode::SurfaceEdge& edge : b.m_surfaceEdges) {
        if (a.m_signs[edge.corner0] == a.m_signs[edge.corner1])
            continue;
        fromB[edge.dir][edge.corner0] = static_cast<std::uint16_t>(a.m_surfaceEdges.size());
        a.addSurfaceEdgeFromOtherNode(b, edge);
    }

    for (std::size_t i = 0; i < ownEdges.size(); ++i) {
        const GridNode::SurfaceEdge& own = ownEdges[i];
        if (a.m_signs[own.corner0] == a.m_signs[own.corner1])
            continue;
        const std::uint16_t k = fromB[own.dir][own.corner0];
        if (b.m_signs[own.corner0] == b.m_signs[own.corner1] || k == kNoCombinedEdge) {
            a.m_surfaceEdges.push_back(own);
            if (a.m_storeNormals)
                a.m_edgeNormals.push_back(i < ownNormals.size() ? ownNormals[i] : vec3f());
            continue;
        }
        GridNode::SurfaceEdge& theirs = a.m_surfaceEdges[k];
        const bool insideBelow = b.m_signs[own.corner0];
        const bool takeOwn = op == Combination::Intersection ? ((theirs.t > own.t) == insideBelow)
                                                             : ((own.t > theirs.t) == insideBelow);
        if (!takeOwn)
            continue;
        theirs.t = own.t;
        theirs.smoothGroup = own.smoothGroup;
        if (a.m_storeNormals)
            a.m_edgeNormals[k] = i < ownNormals.size() ? ownNormals[i] : vec3f();
    }
}

void GridNode::merge(const GridNode* other)
{
    combineGridNodes(*this, *other, Combination::Union);
}

void GridNode::intersect(const GridNode* other)
{
    combineGridNodes(*this, *other, Combination::Intersection);
}

namespace {

constexpr int kLatticeEnd = GridNode::kCornersPerAxis - 1;

int latticeIndex(const vec3i& p)
{
    return GridNode::kStride[0] * p[0] + GridNode::kStride[1] * p[1] + p[2];
}

/// Offsets of the four leaves' copies of an edge along `dir` (quadrant q = 2·side(a) + side(b)), each
/// leaf's own size along the two other axes where it lies below the edge.
void edgeCopyOffsets(const OctreeNode::QuadEdge& edge, vec3i (&offsets)[4])
{
    const int a = edge.dir == 0 ? 1 : 0;
    const int b = edge.dir == 2 ? 1 : 2;
    for (int q = 0; q < 4; ++q) {
        const int size = 1 << edge.nodes[q]->m_area.m_level;
        offsets[q] = vec3i(0, 0, 0);
        offsets[q][a] = size * (1 - (q >> 1));
        offsets[q][b] = size * (1 - (q & 1));
    }
}

/// Both copies of every corner of a face along `dir`: the lower leaf's at 16 on that axis, the upper
/// leaf's at 0; the other two axes run over 0 … 16 (the next axis outer).
template <typename Visitor>
void forEachFaceCornerPair(int dir, const Visitor& visit)
{
    const int e = (dir + 1) % 3, f = (dir + 2) % 3;
    vec3i p0, p1;
    p0[dir] = kLatticeEnd;
    p1[dir] = 0;
    for (int u = 0; u <= kLatticeEnd; ++u) {
        for (int w = 0; w <= kLatticeEnd; ++w) {
            p0[e] = p1[e] = u;
            p0[f] = p1[f] = w;
            visit(p0, p1);
        }
    }
}

GridNode* gridLeaf(OctreeNode* node)
{
    return static_cast<GridNode*>(node);
}

/// Writes one corner's sign; a change makes the leaf's derived data stale, as any sign change must.
void setSeamSign(GridNode* node, int index, bool sign)
{
    if (node->m_signs[index] == sign)
        return;
    node->m_signs[index] = sign;
    node->m_stateFlags &= ~(GridNode::kResolutionComputed | GridNode::kWrapperValid);
}

} // namespace

void GridNode::faceSignConsistencyCheck(const OctreeNode::NodeFace& face)
{
    const auto* lower = static_cast<const OctreeLeafNode*>(face.nodes[0]);
    const auto* upper = static_cast<const OctreeLeafNode*>(face.nodes[1]);
    forEachFaceCornerPair(face.dir, [lower, upper](const vec3i& p0, const vec3i& p1) {
        if (lower->getSign(p0) == upper->getSign(p1))
            return;
        qInfo() << "Inconsistent signs! Type1 n1: " << int(lower->m_type) << " Type n2: " << int(upper->m_type);
        qInfo() << "Area n1: " << lower->m_area.m_min << " Area n2: " << upper->m_area.m_min;
        qInfo() << "Pos n2: " << p1;
        MERIX_SOFT_ASSERT(false);
    });
}

void GridNode::edgeSignConsistencyCheck(const OctreeNode::QuadEdge& edge)
{
    vec3i offsets[4];
    edgeCopyOffsets(edge, offsets);
    for (int i = 0; i <= kLatticeEnd; ++i) {
        bool containsPositives = false, containsNegatives = false;
        for (int q = 0; q < 4; ++q) {
            vec3i p = offsets[q];
            p[edge.dir] = i;
            if (gridLeaf(edge.nodes[q])->m_signs[latticeIndex(p)])
                containsPositives = true;
            else
                containsNegatives = true;
        }
        // Fails exactly when the four copies disagree.
        MERIX_SOFT_ASSERT(containsPositives != containsNegatives);
    }
}

void GridNode::makeFaceSignsConsistent(const OctreeNode::NodeFace& face)
{
    GridNode* lower = gridLeaf(face.nodes[0]);
    GridNode* upper = gridLeaf(face.nodes[1]);
    forEachFaceCornerPair(face.dir, [lower, upper](const vec3i& p0, const vec3i& p1) {
        const int i0 = latticeIndex(p0), i1 = latticeIndex(p1);
        if (lower->m_signs[i0])
            setSeamSign(upper, i1, true);
        else
            setSeamSign(lower, i0, upper->m_signs[i1]);
    });
}

void GridNode::makeEdgeSignsConsistent(const OctreeNode::QuadEdge& edge)
{
    vec3i offsets[4];
    edgeCopyOffsets(edge, offsets);
    for (int i = 0; i <= kLatticeEnd; ++i) {
        int index[4];
        bool any = false;
        for (int q = 0; q < 4; ++q) {
            vec3i p = offsets[q];
            p[edge.dir] = i;
            index[q] = latticeIndex(p);
            any = any || gridLeaf(edge.nodes[q])->m_signs[index[q]];
        }
        for (int q = 0; q < 4; ++q)
            setSeamSign(gridLeaf(edge.nodes[q]), index[q], any);
    }
}

void GridNode::makeVertexSignsConsistent(const OctreeNode::NodeVertex& vertex)
{
    int index[8];
    bool any = false;
    for (int n = 0; n < 8; ++n) {
        const int size = 1 << vertex.nodes[n]->m_area.m_level;
        index[n] = latticeIndex(vec3i(size * (1 - ((n >> 2) & 1)), size * (1 - ((n >> 1) & 1)), size * (1 - (n & 1))));
        any = any || gridLeaf(vertex.nodes[n])->m_signs[index[n]];
    }
    for (int n = 0; n < 8; ++n)
        setSeamSign(gridLeaf(vertex.nodes[n]), index[n], any);
}

bool faceContainsSignChange(const bool* signs, std::uint16_t corner, std::uint16_t strideA, std::uint16_t strideB)
{
    const bool first = signs[corner];
    return signs[corner + strideA] != first || signs[corner + strideB] != first
        || signs[corner + strideA + strideB] != first;
}

VertexScratch& vertexScratch()
{
    thread_local std::unique_ptr<VertexScratch> scratch;
    if (!scratch)
        scratch = std::make_unique<VertexScratch>();
    return *scratch;
}

std::uint16_t* VertexScratch::clearedCoarseEdges(int level)
{
    std::uint16_t* table = coarseEdges + kCoarseOffset[level];
    std::fill(table, coarseEdges + kCoarseOffset[level + 1], GridNode::kNoSurfaceEdge);
    return table;
}

} // namespace Merix::Core
