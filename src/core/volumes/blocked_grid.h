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
    /// The value of a cell whose block entry is `entry`.
    const T& cellValue(BlockIndexEntry entry, const Math::vec3i& cell) const;
};

extern template class BlockedGrid<Math::vec3f, 3>;

} // namespace Merix::Core
