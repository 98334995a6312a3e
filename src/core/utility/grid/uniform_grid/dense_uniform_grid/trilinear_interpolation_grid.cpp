#include "core/utility/grid/uniform_grid/dense_uniform_grid/trilinear_interpolation_grid.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/sort.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/inline_singleton.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace Merix::Core {

namespace {

// The soft assertion of unequal sample lists names this file and line as its users know them.
constexpr const char* kTrilinearGridSourceFile
    = "src/core/utility/grid/uniform_grid/dense_uniform_grid/trilinear_interpolation_grid.cpp";
constexpr int kTrilinearGridAssertionLine = 25;

bool trilinearGridFinite(const Math::vec3f& v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

void trilinearGridSort(std::vector<IdPair64>& pairs)
{
    const Sort& sorter = InlineSingleton<Sort>::Instance();
    const auto threads = static_cast<std::uint32_t>(std::max(1, OMP::get_num_threads()));
    sorter.sort(pairs.data(), pairs.data() + pairs.size(), threads, std::less<IdPair64>());
}

} // namespace

TrilinearInterpolationGrid::~TrilinearInterpolationGrid() = default;

void TrilinearInterpolationGrid::fillGrid(
    const std::vector<Math::vec3f>& positions, const std::vector<Math::vec3f>& velocities)
{
    const std::size_t count = std::min(positions.size(), velocities.size());
    const float largest = std::numeric_limits<float>::max();
    Math::vec3f lower = Math::vec3f::filled(largest);
    Math::vec3f upper = Math::vec3f::filled(-largest);
    // Non-finite positions reach no node, so they do not widen the box either.
#pragma omp parallel
    {
        Math::vec3f ownLower = Math::vec3f::filled(largest);
        Math::vec3f ownUpper = Math::vec3f::filled(-largest);
#pragma omp for schedule(static)
        for (std::size_t i = 0; i < count; ++i) {
            const Math::vec3f& p = positions[i];
            if (!trilinearGridFinite(p))
                continue;
            for (int axis = 0; axis < 3; ++axis) {
                ownLower[axis] = std::min(ownLower[axis], p[axis]);
                ownUpper[axis] = std::max(ownUpper[axis], p[axis]);
            }
        }
#pragma omp critical(trilinear_grid_box)
        for (int axis = 0; axis < 3; ++axis) {
            lower[axis] = std::min(lower[axis], ownLower[axis]);
            upper[axis] = std::max(upper[axis], ownUpper[axis]);
        }
    }
    fillGrid(lower, upper, positions, velocities);
}

void TrilinearInterpolationGrid::fillGrid(const Math::vec3f& min, const Math::vec3f& max,
    const std::vector<Math::vec3f>& positions, const std::vector<Math::vec3f>& velocities)
{
    if (positions.size() != velocities.size())
        reportSoftAssertion(
            "positions.size() == velocities.size()", kTrilinearGridSourceFile, kTrilinearGridAssertionLine);
    fillOverBox(min, max, positions, velocities, std::min(positions.size(), velocities.size()));
}

void TrilinearInterpolationGrid::fillOverBox(const Math::vec3f& min, const Math::vec3f& max,
    const std::vector<Math::vec3f>& positions, const std::vector<Math::vec3f>& velocities, std::size_t count)
{
    const float shift = static_cast<float>(m_cellSize * 0.5 - static_cast<double>(1e-6f));

    // Node counts in 64 bits, checked before anything changes: a box too large for 32-bit ids is refused.
    Math::vec3i counts { 0, 0, 0 };
    if (min[0] <= max[0] && min[1] <= max[1] && min[2] <= max[2]) {
        std::int64_t total = 1;
        bool tooLarge = false;
        std::int64_t axisCounts[3] = { 0, 0, 0 };
        for (int axis = 0; axis < 3; ++axis) {
            const float extent = max[axis] - min[axis];
            const double nodes = std::floor(static_cast<double>(extent) / m_cellSize + 0.5) + 1.0;
            if (!(nodes >= 1.0 && nodes <= static_cast<double>(kMaxNodes))) {
                tooLarge = true;
                axisCounts[axis] = kMaxNodes;
            } else {
                axisCounts[axis] = static_cast<std::int64_t>(nodes);
            }
        }
        for (int axis = 0; axis < 3 && !tooLarge; ++axis) {
            total *= axisCounts[axis];
            tooLarge = total > kMaxNodes;
        }
        if (tooLarge) {
            double estimate = 1.0;
            for (int axis = 0; axis < 3; ++axis)
                estimate *= static_cast<double>(axisCounts[axis]);
            const unsigned long estimated = estimate >= static_cast<double>(std::numeric_limits<unsigned long>::max())
                ? std::numeric_limits<unsigned long>::max()
                : static_cast<unsigned long>(estimate);
            const GridSizeLimitException error("TrilinearInterpolationGrid", estimated, kMaxNodes);
            logCritical(error.what());
            throw error;
        }
        for (int axis = 0; axis < 3; ++axis)
            counts[axis] = static_cast<int>(axisCounts[axis]);
    }

    m_halfCellShift = shift;
    m_nrOfCells = counts;
    m_boundingBox = AABB(min, max);
    const std::int64_t total = totalNrOfCells();
    m_cellValues.assign(static_cast<std::size_t>(total), Math::vec3f(0.0f, 0.0f, 0.0f));
    if (total == 0)
        return;
    for (int axis = 0; axis < 3; ++axis)
        m_boundingBox.max()[axis]
            = static_cast<float>(static_cast<double>(static_cast<float>(counts[axis])) * m_cellSize) + min[axis];

    const float weightFactor = 1.0f / static_cast<float>(m_cellSize * 0.8660254037844386);

    Stochastics::Statistics<float> statistics;
    if (m_sampleDiscarding == StandardDeviation) {
        const auto length = [](const Math::vec3f& v) { return v.length(); };
        const std::function<bool(const Math::vec3f&)> every([](const Math::vec3f&) { return true; });
        // Over the common length only: a longer vector list is cut to it first.
        if (velocities.size() == count) {
            Stochastics::calculateStatistics(velocities, &statistics, length, every);
        } else {
            const std::vector<Math::vec3f> common(
                velocities.begin(), velocities.begin() + static_cast<std::ptrdiff_t>(count));
            Stochastics::calculateStatistics(common, &statistics, length, every);
        }
    }

    // Only the common length takes part; the pairs of positions beyond it are never built.
    if (positions.size() == count) {
        buildIdPairVector(positions);
    } else {
        const std::vector<Math::vec3f> common(
            positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(count));
        buildIdPairVector(common);
    }
    if (count == 0)
        return;
    std::vector<std::uint32_t> starts(count);
    const std::size_t runs = streamCompaction(&starts);

    const Math::vec3f shiftVector = Math::vec3f::filled(shift);
    const std::uint64_t nodeCount = static_cast<std::uint64_t>(total);
#pragma omp parallel for schedule(static)
    for (std::size_t run = 0; run < runs; ++run) {
        const std::uint64_t node = m_idPairs[starts[run]].id;
        if (node >= nodeCount)
            continue;
        Math::vec3f value(0.0f, 0.0f, 0.0f);
        float weightSum = 0.0f;
        for (std::uint32_t k = starts[run]; k < starts[run + 1]; ++k) {
            const std::uint32_t n = m_idPairs[k].ref;
            const Math::vec3f& velocity = velocities[n];
            if (m_sampleDiscarding != None && discardValue(velocity.length(), statistics))
                continue;
            const Math::vec3f& p = positions[n];
            const Math::vec3f nodePosition = positionOfCell(computeCellCoordinate(p + shiftVector));
            const float distance = (p - nodePosition).length();
            const float weight = 1.0f - distance * weightFactor;
            value += velocity * weight;
            weightSum += weight;
        }
        if (std::fabs(weightSum) >= 1e-6f)
            for (int axis = 0; axis < 3; ++axis)
                value[axis] /= weightSum;
        m_cellValues[node] = value;
    }
}

void TrilinearInterpolationGrid::buildIdPairVector(const std::vector<Math::vec3f>& positions)
{
    m_idPairs.resize(positions.size());
    const Math::vec3f shiftVector = Math::vec3f::filled(m_halfCellShift);
    const std::size_t n = positions.size();
#pragma omp parallel for schedule(static)
    for (std::size_t i = 0; i < n; ++i) {
        const Math::vec3f& p = positions[i];
        std::uint64_t key = kNoNode;
        if (trilinearGridFinite(p)) {
            const Math::vec3i cell = computeCellCoordinate(p + shiftVector);
            if (ccValid(cell))
                key = static_cast<std::uint64_t>(static_cast<std::uint32_t>(gridCellId(cell)));
        }
        m_idPairs[i].id = key;
        m_idPairs[i].ref = static_cast<std::uint32_t>(i);
    }
    trilinearGridSort(m_idPairs);
}

std::size_t TrilinearInterpolationGrid::streamCompaction(std::vector<std::uint32_t>* segmentStarts) const
{
    std::vector<std::uint32_t>& starts = *segmentStarts;
    const std::size_t n = std::min(starts.size(), m_idPairs.size());
    if (n == 0) {
        starts.assign(1, 0);
        return 0;
    }
    starts.resize(n);
    const auto past = static_cast<std::uint32_t>(n + 1);
    starts[0] = 0;
    std::atomic<std::size_t> distinct { 1 };
#pragma omp parallel for schedule(static)
    for (std::size_t i = 1; i < n; ++i) {
        if (m_idPairs[i].id == m_idPairs[i - 1].id) {
            starts[i] = past;
        } else {
            starts[i] = static_cast<std::uint32_t>(i);
            distinct.fetch_add(1, std::memory_order_relaxed);
        }
    }
    const std::size_t runs = distinct.load();
    if (static_cast<float>(runs) > std::floor(static_cast<float>(n) * 0.01f)) {
        const Sort& sorter = InlineSingleton<Sort>::Instance();
        const auto threads = static_cast<std::uint32_t>(std::max(1, OMP::get_num_threads()));
        sorter.sort(starts.begin(), starts.end(), threads, std::less<std::uint32_t>());
    } else {
        std::partial_sort(starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(runs), starts.end());
    }
    starts.resize(runs + 1);
    starts[runs] = static_cast<std::uint32_t>(n);
    return runs;
}

bool TrilinearInterpolationGrid::discardValue(
    const float& length, const Stochastics::Statistics<float>& statistics) const
{
    switch (m_sampleDiscarding) {
    case StandardDeviation: {
        const float band
            = static_cast<float>(static_cast<double>(statistics.m_StdDeviation) * m_allowedDeviationFactor);
        return length > statistics.m_Mean + band || length < statistics.m_Mean - band;
    }
    case FixedValue:
        return static_cast<double>(length) > m_discardingValue;
    case None:
        break;
    }
    return false;
}

Math::vec3f TrilinearInterpolationGrid::velocityAtCell(const Math::vec3i& cell) const
{
    if (!ccValid(cell))
        return Math::vec3f(0.0f, 0.0f, 0.0f);
    return m_cellValues[static_cast<std::size_t>(static_cast<std::uint32_t>(gridCellId(cell)))];
}

Math::vec3f TrilinearInterpolationGrid::velocityAtPosition(const Math::vec3f& position) const
{
    if (!ccValid(computeCellCoordinate(position)))
        return Math::vec3f(0.0f, 0.0f, 0.0f);
    TrilinearGridInterpolator<Math::vec3f> interpolator(static_cast<float>(m_cellSize), m_boundingBox.min(), this);
    interpolator.interpolate(position);
    const float inverse = 1.0f / interpolator.m_weightSum;
    return interpolator.m_accumulated * inverse;
}

std::size_t TrilinearInterpolationGrid::byteSize() const
{
    return m_cellValues.size() * sizeof(Math::vec3f);
}

template <>
void TrilinearGridInterpolator<Math::vec3f>::interpolationStep(const Math::vec3i& cell, float weight)
{
    m_weightSum += weight;
    m_accumulated += m_grid->velocityAtCell(cell) * weight;
}

} // namespace Merix::Core
