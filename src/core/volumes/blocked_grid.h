#pragma once

// The sparse blocked grid: scattered (position, value) samples turned into blocks of 2^L x 2^L x 2^L cells,
// stored only where some sample reaches, with trilinear lookup everywhere else falling back to a default.
// The sample tree that construction uses lives in blocked_grid_sample_tree.h; only the construction needs it.

#include "core/utility/aabb.h"
#include "core/utility/compressed_tuple.h"
#include "core/utility/grid/grid.h"
#include "core/utility/math/vec.h"
#include "core/utility/volumetric_csg/area.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace Merix::Core {

struct BVHNode;
template <class T>
class BVHDefaultLeafContainer;
template <class Container, class Node>
class BVH;

/// Instantiated once, for vec3f values and blocks of 8^3 cells (blocked_grid.cpp).
///
/// Construction is a batch job on the calling thread (parallel inside); afterwards the lookups are const and
/// may run on any number of threads. Construction and `clear` must not overlap with lookups.
template <class T, int Log2BlockSize>
class BlockedGrid : public virtual Grid
{
public:
    static constexpr int kBlockEdge = 1 << Log2BlockSize;
    static constexpr int kBlockCells = kBlockEdge * kBlockEdge * kBlockEdge;
    /// Most samples per leaf of the sample tree.
    static constexpr std::uint32_t kSampleTreeLeafSize = 20;
    /// `levels` is clamped to this range, so that 2^(levels - 1) is an int.
    static constexpr int kMaxLevels = 31;

    /// One input sample: position first, then its value.
    using PointSample = std::pair<Math::vec3f, T>;

    /// A sample during one construction: the input sample, read in place, and its radius of influence
    /// (0 until the distance phase sets it).
    struct WeightedSample
    {
        const PointSample* m_sample = nullptr;
        float m_radius = 0.0f;
    };

    using SampleTree = BVH<BVHDefaultLeafContainer<const WeightedSample>, BVHNode>;

    /// A stored block: its area (first cell in the lattice, level Log2BlockSize, world origin and edge) and
    /// one value per cell, local cell (x, y, z) at x * edge^2 + y * edge + z.
    class SubdividedBlock : public Area
    {
    public:
        SubdividedBlock() = default;
        explicit SubdividedBlock(const Area& area);

        /// Kernel-weighted average of the samples that reach each cell (the candidates come from the leaves
        /// whose boxes overlap the block's cell centres), faded towards the grid's default where the weight
        /// sum is below 0.5. Reads the refitted tree only.
        void fillFromSamples(const BlockedGrid& grid, const SampleTree& tree, const Math::vec3f& offset);

        /// kBlockEdge / edge length: 1 / cell edge.
        float m_inverseCellSize = 0.0f;
        std::array<T, kBlockCells> m_values {};
    };

    /// Bit 0: the block is stored; bits 1-31: its place in m_blocks. 0: no values, the default applies.
    using BlockIndexEntry = CompressedTuple<unsigned int, unsigned int, bool, 1>;

    BlockedGrid() = default;
    BlockedGrid(const BlockedGrid&) = default;
    BlockedGrid& operator=(const BlockedGrid&) = default;
    ~BlockedGrid() override;

    /// Replaces the whole content by the grid of the first `count` samples, each value plus `offset`.
    /// `levels` (clamped to 1 ... 31) sets the largest sample spacing that counts, 2^(levels - 1) cells of
    /// edge `cellSize`. A lattice of more than `maxBlocks` blocks, or one whose size cannot be computed (cell
    /// size not positive and finite, extent not finite, more than 2^31 - 1 cells on an axis), is refused with
    /// GridSizeLimitException; a count outside [0, samples.size()] with std::invalid_argument and the grid
    /// unchanged. After a refused lattice the grid holds no blocks and every lookup gives the default.
    void constructFromPointCloud(const std::vector<PointSample>& samples, int count, int levels, float cellSize,
        std::uint64_t maxBlocks, const Math::vec3f& offset);

    /// The trilinear blend of the eight cells around `position`; the default value outside the box between
    /// the outermost cell centres (upper bound excluded), for NaN and on an empty grid.
    T lookup_trilinear(const Math::vec3f& position) const;
    /// The stored value of a cell inside the lattice, the default value in a block without values or on an
    /// empty grid. The cell is not range-checked against the lattice.
    T lookup_cell(const Math::vec3i& cell) const;

    /// Reserved block storage plus 4 bytes per reserved index entry; the object itself is not counted.
    virtual std::size_t byteSize() const;
    /// Releases both arrays (no capacity left); the geometry fields keep their values.
    virtual void clear();

    /// Appends the blocks of `area` that some sample reaches, depth first, children in bit order x, y, z.
    void createNode_PointCloud(const Area& area, const SampleTree& tree);

    /// Half the sample spacing times this is a sample's radius of influence.
    float m_radiusFactor = 4.0f;
    T m_defaultValue {};
    std::vector<SubdividedBlock> m_blocks;
    std::vector<BlockIndexEntry> m_blockIndex;
    float m_sampleSize = 1.0f;
    float m_blockSize = 0.0f;
    float m_inverseBlockSize = 0.0f;
    Math::vec3f m_blockOrigin { 0.0f, 0.0f, 0.0f };
    float m_cellSize = 0.0f;
    float m_inverseCellSize = 0.0f;
    Math::vec3f m_cellOrigin { 0.0f, 0.0f, 0.0f };
    bool m_verbose = false;
    AABB m_bounds;
    Math::vec3i m_numBlocks { 0, 0, 0 };
    Math::vec3i m_numCells { 0, 0, 0 };
    std::int64_t m_blockStrideX = 0;

private:
    /// The block count of one axis for `extent`, or -1 when it is not finite, not positive-sized or its cell
    /// count leaves the int range.
    std::int64_t blockCount(float extent) const;
};

// The two lookups run per particle: inline, no allocation, no virtual call.

template <class T, int L>
inline T BlockedGrid<T, L>::lookup_cell(const Math::vec3i& cell) const
{
    // After clear or a refused lattice the counts may describe an earlier grid: the empty index decides.
    if (m_blockIndex.empty())
        return m_defaultValue;
    const std::int64_t entry
        = std::int64_t(cell[0] >> L) * m_blockStrideX + std::int64_t(cell[1] >> L) * m_numBlocks[2] + (cell[2] >> L);
    const BlockIndexEntry e = m_blockIndex[static_cast<std::size_t>(entry)];
    if (!e.flag())
        return m_defaultValue;
    // Stored blocks start on multiples of the block edge, so the low bits are the cell within the block.
    constexpr int kLast = kBlockEdge - 1;
    return m_blocks[e.value()]
        .m_values[((cell[0] & kLast) * kBlockEdge + (cell[1] & kLast)) * kBlockEdge + (cell[2] & kLast)];
}

template <class T, int L>
inline T BlockedGrid<T, L>::lookup_trilinear(const Math::vec3f& position) const
{
    if (m_blockIndex.empty())
        return m_defaultValue;
    const Math::vec3f u = ((position - Math::vec3f::filled(0.5f * m_cellSize)) - m_cellOrigin) * m_inverseCellSize;
    // The region between the outermost cell centres, tested before any int conversion; NaN fails it.
    for (int axis = 0; axis < 3; ++axis)
        if (!(u[axis] >= 0.0f && static_cast<double>(u[axis]) < static_cast<double>(m_numCells[axis]) - 1.0))
            return m_defaultValue;
    // u is not negative here, so truncation is the floor.
    const int i = static_cast<int>(u[0]), j = static_cast<int>(u[1]), k = static_cast<int>(u[2]);
    const float fx = u[0] - static_cast<float>(i), fy = u[1] - static_cast<float>(j), fz = u[2] - static_cast<float>(k);
    const float gx = 1.0f - fx, gy = 1.0f - fy, gz = 1.0f - fz;

    // Cells i and i + 1 of an axis: the offsets of their blocks in the index and of the cells within their
    // blocks. Only the last cell layer of a block reaches into the next block. Plain scalars, so the lookup
    // stays small enough to inline into the caller's loop.
    constexpr int kLast = kBlockEdge - 1;
    const std::int64_t bx0 = std::int64_t(i >> L) * m_blockStrideX, bx1 = std::int64_t((i + 1) >> L) * m_blockStrideX;
    const std::int64_t by0 = std::int64_t(j >> L) * m_numBlocks[2], by1 = std::int64_t((j + 1) >> L) * m_numBlocks[2];
    const std::int64_t bz0 = k >> L, bz1 = (k + 1) >> L;
    const int cx0 = (i & kLast) * kBlockEdge * kBlockEdge, cx1 = ((i + 1) & kLast) * kBlockEdge * kBlockEdge;
    const int cy0 = (j & kLast) * kBlockEdge, cy1 = ((j + 1) & kLast) * kBlockEdge;
    const int cz0 = k & kLast, cz1 = (k + 1) & kLast;

    // The eight cells in the order (0,0,0), (0,0,1), ..., (1,1,1), each weighted by (wx * wy) * wz; a cell of a
    // block without values reads the default.
    const BlockIndexEntry* index = m_blockIndex.data();
    const SubdividedBlock* blocks = m_blocks.data();
    T sum {};
    const auto add = [&](std::int64_t block, int cell, float weight) {
        const BlockIndexEntry e = index[block];
        const T* value = e.flag() ? blocks[e.value()].m_values.data() + cell : &m_defaultValue;
        sum += *value * weight;
    };
    add(bx0 + by0 + bz0, cx0 + cy0 + cz0, gx * gy * gz);
    add(bx0 + by0 + bz1, cx0 + cy0 + cz1, gx * gy * fz);
    add(bx0 + by1 + bz0, cx0 + cy1 + cz0, gx * fy * gz);
    add(bx0 + by1 + bz1, cx0 + cy1 + cz1, gx * fy * fz);
    add(bx1 + by0 + bz0, cx1 + cy0 + cz0, fx * gy * gz);
    add(bx1 + by0 + bz1, cx1 + cy0 + cz1, fx * gy * fz);
    add(bx1 + by1 + bz0, cx1 + cy1 + cz0, fx * fy * gz);
    add(bx1 + by1 + bz1, cx1 + cy1 + cz1, fx * fy * fz);
    return sum;
}

extern template class BlockedGrid<Math::vec3f, 3>;

} // namespace Merix::Core
