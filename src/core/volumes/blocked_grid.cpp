#include "core/volumes/blocked_grid.h"

#include "core/parallel/op_list.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/precise_timer.h"
#include "core/volumes/blocked_grid_sample_tree.h"

#include <QtCore/QDebug>
#include <QtCore/QString>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace Merix::Core {

namespace {

constexpr const char* kConstructPrefix = "[BlockedGrid::constructFromPointCloud] ";
/// The estimate of a lattice whose size cannot be computed: above every limit a caller can give.
constexpr std::uint64_t kUnknownEstimate = std::numeric_limits<std::uint64_t>::max();

void logInfo(const QString& text)
{
    qInfo().noquote() << text;
}

QString milliseconds(const PreciseTimer::TimePoint& start)
{
    return QString::number(PreciseTimer::getTimeSince(start));
}

} // namespace

template <class T, int L>
BlockedGrid<T, L>::SubdividedBlock::SubdividedBlock(const Area& area)
    : Area(area)
    , m_inverseCellSize(static_cast<float>(kBlockEdge) / area.m_worldSize)
{ }

template <class T, int L>
BlockedGrid<T, L>::~BlockedGrid() = default;

template <class T, int L>
std::int64_t BlockedGrid<T, L>::blockCount(float extent) const
{
    // Counts are taken in double: a NaN or huge extent, or a tiny block, would overflow the int conversion.
    const double quotient = std::ceil(static_cast<double>(extent / m_blockSize));
    constexpr double kMaxCount = static_cast<double>(std::numeric_limits<std::int32_t>::max() / kBlockEdge);
    if (!(quotient <= kMaxCount))
        return -1;
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(quotient));
}

template <class T, int L>
void BlockedGrid<T, L>::constructFromPointCloud(const std::vector<PointSample>& samples, int count, int levels,
    float cellSize, std::uint64_t maxBlocks, const Math::vec3f& offset)
{
    if (count < 0 || static_cast<std::size_t>(count) > samples.size())
        throwCritical<std::invalid_argument>(std::string(kConstructPrefix) + "Sample count " + std::to_string(count)
            + " lies outside the list of " + std::to_string(samples.size()) + " samples.");
    levels = std::clamp(levels, 1, kMaxLevels);

    if (m_verbose)
        logInfo(QString(kConstructPrefix) + "Constructing air flow field from " + QString::number(count)
            + " sample points.");

    m_blocks.clear();
    m_blockIndex.clear();
    m_sampleSize = cellSize;

    const auto numSamples = static_cast<std::size_t>(count);
    std::vector<WeightedSample> weighted(numSamples);
    for (std::size_t k = 0; k < numSamples; ++k)
        weighted[k].m_sample = &samples[k];

    const float spacing = static_cast<float>(1 << (levels - 1)) * cellSize;

    const auto treeStart = std::chrono::system_clock::now();
    // Released on every way out, a refused lattice included.
    auto tree = std::make_unique<SampleTree>();
    tree->m_container.m_elements.reserve(numSamples);
    for (const WeightedSample& s : weighted)
        tree->m_container.m_elements.push_back(&s);
    tree->m_container.m_maxLeafSize = kSampleTreeLeafSize;
    tree->buildBVH(typename SampleTree::ThreadedBuildInterface());

    const float pad = spacing * m_radiusFactor * 0.5f + cellSize;
    const AABB& rootBox = tree->root()->m_aabb;
    m_bounds = AABB(rootBox.min() - Math::vec3f::filled(pad), rootBox.max() + Math::vec3f::filled(pad));
    m_blockSize = static_cast<float>(kBlockEdge) * cellSize;

    const Math::vec3f extent = m_bounds.max() - m_bounds.min();
    bool known = cellSize > 0.0f && std::isfinite(cellSize);
    std::int64_t counts[3];
    for (int axis = 0; axis < 3; ++axis) {
        counts[axis] = blockCount(extent[axis]);
        known = known && counts[axis] > 0;
        m_numBlocks[axis] = static_cast<int>(std::max<std::int64_t>(0, counts[axis]));
    }
    m_blockStrideX = std::int64_t(m_numBlocks[1]) * m_numBlocks[2];
    std::uint64_t total = kUnknownEstimate;
    if (known) {
        std::uint64_t product = 0;
        if (!__builtin_mul_overflow(
                static_cast<std::uint64_t>(counts[0]), static_cast<std::uint64_t>(counts[1]), &product)
            && !__builtin_mul_overflow(product, static_cast<std::uint64_t>(counts[2]), &product))
            total = product;
        else
            known = false;
    }
    if (!known || maxBlocks < total) {
        const GridSizeLimitException error("VectorFieldGrid", total, maxBlocks);
        logCritical(error.what());
        throw error;
    }

    m_blockIndex.resize(static_cast<std::size_t>(total));
    m_numCells = m_numBlocks * kBlockEdge;
    m_blockOrigin = m_bounds.min();
    m_cellOrigin = m_bounds.min();
    m_inverseBlockSize = 1.0f / m_blockSize;
    m_cellSize = cellSize;
    m_inverseCellSize = 1.0f / cellSize;

    if (m_verbose) {
        logInfo(QString(kConstructPrefix) + "Building the BVH took " + milliseconds(treeStart) + " ms.");
    }

    const auto distanceStart = std::chrono::system_clock::now();
    const float maxBound = spacing * spacing;
    const float cellBound = cellSize * cellSize;
    {
        ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(OMP::get_max_threads());
        list.map(
            numSamples,
            [&](std::size_t k) {
                WeightedSample& s = weighted[k];
                const Math::vec3f& p = s.m_sample->first;
                float bound = maxBound;
                if (k > 0) {
                    const float d = (p - weighted[k - 1].m_sample->first).squaredLength();
                    if (d < bound)
                        bound = d;
                }
                if (k + 1 < numSamples) {
                    const float d = (p - weighted[k + 1].m_sample->first).squaredLength();
                    if (d < bound)
                        bound = d;
                }
                if (bound > cellBound) {
                    // Reads positions and the position boxes only, so the radii written meanwhile do not race.
                    ClosestLeafResult nearest(bound);
                    tree->getClosestLeaf(tree->root(), p, nearest, static_cast<const WeightedSample*>(&s));
                    bound = nearest.m_squaredDistance;
                }
                s.m_radius = m_radiusFactor * 0.5f * std::max(std::sqrt(bound), cellSize);
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
    }
    if (m_verbose)
        logInfo(QString(kConstructPrefix) + "Distance computations took " + milliseconds(distanceStart) + " ms.");

    tree->recomputeBoundingVolumes();
    if (m_verbose)
        logInfo(QString(kConstructPrefix) + "Recomputed bounding volumes.");

    const int largest = std::max({ m_numCells[0], m_numCells[1], m_numCells[2] });
    const std::uint64_t rootCells = std::bit_ceil(static_cast<std::uint64_t>(largest));
    const Area rootArea(Math::vec3i(0, 0, 0), static_cast<std::uint8_t>(std::countr_zero(rootCells)), m_blockOrigin,
        static_cast<float>(rootCells) * cellSize);
    createNode_PointCloud(rootArea, *tree);

    // The index was zeroed by its resize; each stored block writes its own entry.
    {
        ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(OMP::get_max_threads());
        list.map(
            m_blocks.size(),
            [&](std::size_t i) {
                SubdividedBlock& block = m_blocks[i];
                const std::int64_t entry = std::int64_t(block.m_min[0] >> L) * m_blockStrideX
                    + std::int64_t(block.m_min[1] >> L) * m_numBlocks[2] + (block.m_min[2] >> L);
                m_blockIndex[static_cast<std::size_t>(entry)] = BlockIndexEntry(static_cast<unsigned>(i), true);
                block.fillFromSamples(*this, *tree, offset);
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
    }

    if (m_verbose) {
        logInfo(QString(kConstructPrefix) + "Num subdivided blocks: " + QString::number(m_blocks.size()));
        logInfo(QString(kConstructPrefix) + "Memory consumption: " + QString::number(byteSize()));
    }
}

template <class T, int L>
void BlockedGrid<T, L>::createNode_PointCloud(const Area& area, const SampleTree& tree)
{
    if (area.m_min[0] >= m_numCells[0] || area.m_min[1] >= m_numCells[1] || area.m_min[2] >= m_numCells[2])
        return;
    const float halfCell = m_sampleSize * 0.5f;
    const AABB cellCentres(area.m_worldMin + Math::vec3f::filled(halfCell),
        (area.m_worldMin + Math::vec3f::filled(area.m_worldSize)) - Math::vec3f::filled(halfCell));
    // The root box first, then the children left before right; a leaf root tests its samples.
    if (!tree.intersectsAABB(tree.root(), cellCentres))
        return;
    if (area.m_level == L) {
        m_blocks.emplace_back(area);
        return;
    }
    for (int i = 0; i < 8; ++i)
        createNode_PointCloud(area.child(i), tree);
}

template <class T, int L>
void BlockedGrid<T, L>::SubdividedBlock::fillFromSamples(
    const BlockedGrid& grid, const SampleTree& tree, const Math::vec3f& offset)
{
    const float h = grid.m_sampleSize * 0.5f;
    const Math::vec3f& o = m_worldMin;
    const AABB cellCentres(o + Math::vec3f::filled(h), (o + Math::vec3f::filled(m_worldSize)) - Math::vec3f::filled(h));
    const float inv = m_inverseCellSize;
    constexpr float kLastCell = static_cast<float>(kBlockEdge - 1);

    // Cell centres per axis, as the lattice places them.
    float centres[3][kBlockEdge];
    for (int axis = 0; axis < 3; ++axis)
        for (int l = 0; l < kBlockEdge; ++l)
            centres[axis][l] = grid.m_cellOrigin[axis] + static_cast<float>(m_min[axis] + l) * grid.m_cellSize + h;

    std::array<float, kBlockCells> weights {};
    m_values.fill(T {});

    const auto accumulate = [&](const WeightedSample& s) {
        const Math::vec3f& x = s.m_sample->first;
        const float r = s.m_radius;
        int lo[3];
        int hi[3];
        for (int axis = 0; axis < 3; ++axis) {
            const float rel = (x[axis] - o[axis]) - h;
            const float first = (rel - r) * inv;
            const float low = first > 0.0f ? std::ceil(first) : 0.0f;
            const float high = std::min((rel + r) * inv, kLastCell);
            // Tested in floating point first: a NaN or far sample reaches no cell of this block.
            if (!(low <= high))
                return;
            lo[axis] = static_cast<int>(low);
            hi[axis] = static_cast<int>(high);
        }
        const float r2 = r * r;
        const float invR = 1.0f / r;
        const T value = s.m_sample->second + offset;
        for (int lx = lo[0]; lx <= hi[0]; ++lx) {
            const float dx = x[0] - centres[0][lx];
            for (int ly = lo[1]; ly <= hi[1]; ++ly) {
                const float dy = x[1] - centres[1][ly];
                for (int lz = lo[2]; lz <= hi[2]; ++lz) {
                    const float dz = x[2] - centres[2][lz];
                    const float d2 = (dx * dx + dy * dy) + dz * dz;
                    if (!(d2 < r2))
                        continue;
                    float w = 1.0f - d2 * invR * invR;
                    w = w * w * w;
                    const int cell = (lx * kBlockEdge + ly) * kBlockEdge + lz;
                    weights[cell] += w;
                    m_values[cell] += value * w;
                }
            }
        }
    };

    const WeightedSample* const* elements = tree.m_container.m_elements.data();
    SampleTree::traverseLeaves(
        tree.root(),
        [&](const BVHNode* node) {
            if (node->isInner() || !node->m_aabb.intersects(cellCentres))
                return;
            for (std::uint32_t i = node->m_begin; i < node->m_end; ++i)
                accumulate(*elements[i]);
        },
        [&](const BVHNode* node) { return node->isInner() && node->m_aabb.intersects(cellCentres); });

    for (int cell = 0; cell < kBlockCells; ++cell) {
        const float w = weights[cell];
        if (w > 0.0f) {
            T value = m_values[cell] / w;
            if (w < 0.5f)
                value = value * (2.0f * w) + grid.m_defaultValue * (1.0f - 2.0f * w);
            m_values[cell] = value;
        } else {
            m_values[cell] = grid.m_defaultValue;
        }
    }
}

template <class T, int L>
std::size_t BlockedGrid<T, L>::byteSize() const
{
    return m_blocks.capacity() * sizeof(SubdividedBlock) + m_blockIndex.capacity() * sizeof(BlockIndexEntry);
}

template <class T, int L>
void BlockedGrid<T, L>::clear()
{
    std::vector<SubdividedBlock>().swap(m_blocks);
    std::vector<BlockIndexEntry>().swap(m_blockIndex);
}

template class BVH<BVHDefaultLeafContainer<const BlockedGridSample>, BVHNode>;
template class BlockedGrid<Math::vec3f, 3>;

} // namespace Merix::Core
