#include "core/utility/volumetric_csg/grid_node.h"

#include "core/utility/volumetric_csg/generic_dc_grid.h"
#include "core/utility/volumetric_csg/grid_node_octree_wrapper.h"
#include "core/utility/volumetric_csg/solid_volume.h"

#include <algorithm>
#include <cstring>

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
}

GridNode::~GridNode()
{
    m_dcData.reset();
    m_octreeWrapper.reset();
    m_stateFlags &= ~kWrapperValid;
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

bool faceContainsSignChange(const bool* signs, std::uint16_t corner, std::uint16_t strideA, std::uint16_t strideB)
{
    const bool first = signs[corner];
    return signs[corner + strideA] != first || signs[corner + strideB] != first
        || signs[corner + strideA + strideB] != first;
}

} // namespace Merix::Core
