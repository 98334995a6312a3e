#include "core/utility/error_reporting.h"
#include "core/utility/precise_timer.h"
#include "core/volumes/rle_volume.h"
#include "core/volumes/rle_volume_parallel.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <stdexcept>

namespace Merix::Core {

using Math::vec3f;

namespace {

constexpr float kLowest = -3.4028235e38f;
constexpr float kHighest = 3.4028235e38f;

/// One piece of a column between two consecutive crossings.
struct FFNode
{
    std::vector<std::pair<FFNode*, float>> links;
    int column = 0;
    /// Null while unreached; a seed segment is its own parent.
    FFNode* parent = nullptr;
    float entryHeight = 0.0f;
};

/// Height index k of a height, clamped to [-1, limit + 1] before it becomes an int.
long clampedIndex(double value, long limit)
{
    if (!(value > -1.0))
        return -1;
    if (!(value < static_cast<double>(limit) + 1.0))
        return limit + 1;
    return static_cast<long>(value);
}

/// Whether the gate column is free of crossings between lo·sp − h and hi·sp + h. A column outside the gate's
/// grid is closed.
bool passageFree(const RLEVolume& gate, long a, long b, int lo, int hi, float sp, float h)
{
    if (a < 0 || b < 0 || a > gate.nu() || b > gate.nv())
        return false;
    const RLEVolume::HitList& column = gate.hits(gate.columnIndex(static_cast<int>(a), static_cast<int>(b)));
    const float from = static_cast<float>(lo) * sp - h;
    const auto* first = std::lower_bound(column.begin(), column.end(), from,
        [](const RLEVolume::RayHit& hit, float value) { return hit.height < value; });
    return first == column.end() || first->height > static_cast<float>(hi) * sp + h;
}

} // namespace

RLEVolume RLEVolume::floodfillVolume(const std::vector<vec3f>& seeds, const RLEVolume* uGate, const RLEVolume* vGate,
    float minOverlap, bool verbose, const std::function<bool(const vec3f&)>& filter, FloodfillPathInfo* pathInfo) const
{
    RLEVolume result;
    const PreciseTimer::TimePoint fillStart = std::chrono::system_clock::now();
    const float sp = m_Spacing;
    // A fill result has no spacing: its heights could not be stepped through.
    if (!(sp > 0.0f))
        throwCritical<std::invalid_argument>(
            "RLEVolume::floodfillVolume: the volume has no grid spacing; a flood-fill result cannot be filled again.");
    const float h = minOverlap / 2.0f;

    const std::size_t columns = numColumns();
    std::vector<std::size_t> first(columns + 1, 0);
    for (std::size_t c = 0; c < columns; ++c)
        first[c + 1] = first[c] + m_Hits[c].size() + 1;
    std::vector<FFNode> segments(first[columns]);
    const auto columnCount = static_cast<long>(columns);
#pragma omp parallel for schedule(static)
    for (long c = 0; c < columnCount; ++c) {
        for (std::size_t s = first[c]; s < first[c + 1]; ++s)
            segments[s].column = static_cast<int>(c);
    }

    const auto lowerOf = [this](std::size_t c, std::size_t s) { return s == 0 ? kLowest : m_Hits[c][s - 1].height; };
    const auto upperOf
        = [this](std::size_t c, std::size_t s) { return s == m_Hits[c].size() ? kHighest : m_Hits[c][s].height; };

    ParallelFailure failure;
#pragma omp parallel for schedule(guided, 1)
    for (long c = 0; c < columnCount; ++c) {
        failure.run([&] {
            const int i = static_cast<int>(c / (m_NumV + 1));
            const int j = static_cast<int>(c % (m_NumV + 1));
            struct Neighbour
            {
                int i, j;
                const RLEVolume* gate;
                bool alongU;
            };
            const Neighbour neighbours[4] = { { i - 1, j, uGate, true }, { i + 1, j, uGate, true },
                { i, j - 1, vGate, false }, { i, j + 1, vGate, false } };
            for (const Neighbour& n : neighbours) {
                if (!n.gate || n.i < 0 || n.i > m_NumU || n.j < 0 || n.j > m_NumV)
                    continue;
                const bool alongU = n.alongU;
                const std::size_t a0 = static_cast<std::size_t>(c);
                const std::size_t b0 = columnIndex(n.i, n.j);
                const std::size_t countA = m_Hits[a0].size() + 1;
                const std::size_t countB = m_Hits[b0].size() + 1;
                const long limit = alongU ? n.gate->nv() : n.gate->nu();
                const int lo = alongU ? std::min(i, n.i) : std::min(j, n.j);
                const int hi = alongU ? std::max(i, n.i) : std::max(j, n.j);
                std::size_t a = 0;
                std::size_t b = 0;
                while (a < countA && b < countB) {
                    const float lowerA = lowerOf(a0, a);
                    const float upperA = upperOf(a0, a);
                    const float lowerB = lowerOf(b0, b);
                    const float upperB = upperOf(b0, b);
                    if (upperB < lowerA + minOverlap) {
                        ++b;
                        continue;
                    }
                    if (upperA < lowerB + minOverlap) {
                        ++a;
                        continue;
                    }
                    const long kLo = std::max(
                        0L, clampedIndex(std::ceil((static_cast<double>(std::max(lowerA, lowerB)) + h) / sp), limit));
                    const long kHi = std::min(limit,
                        clampedIndex(std::floor((static_cast<double>(std::min(upperA, upperB)) - h) / sp), limit));
                    for (long k = kLo; k <= kHi; ++k) {
                        const bool free = alongU ? passageFree(*n.gate, j, k, lo, hi, sp, h)
                                                 : passageFree(*n.gate, k, i, lo, hi, sp, h);
                        if (free) {
                            segments[first[a0] + a].links.emplace_back(
                                &segments[first[b0] + b], sp * static_cast<float>(k));
                            break;
                        }
                    }
                    if (upperA > upperB)
                        ++b;
                    else
                        ++a;
                }
            }
        });
    }
    failure.rethrowIfFailed();

    const PreciseTimer::TimePoint searchStart = std::chrono::system_clock::now();
    std::vector<FFNode*> starts;
    for (const vec3f& seed : seeds) {
        const GridPoint p = mapPoint(seed);
        if (!onGrid(p))
            continue;
        const std::size_t c = columnIndex(p.i, p.j);
        if (!filter(columnPoint(c, p.h)))
            continue;
        const HitList& column = m_Hits[c];
        const auto* above = std::upper_bound(
            column.begin(), column.end(), p.h, [](float value, const RayHit& hit) { return value < hit.height; });
        FFNode* segment = &segments[first[c] + static_cast<std::size_t>(above - column.begin())];
        starts.push_back(segment);
        segment->parent = segment;
        segment->entryHeight = p.h;
    }
    if (starts.empty())
        throwCritical<std::runtime_error>(
            "No start points found to fill the volume. Maybe the seed point lies outside the volume?");

    std::deque<FFNode*> queue(starts.begin(), starts.end());
    while (!queue.empty()) {
        FFNode* node = queue.front();
        queue.pop_front();
        for (const auto& [target, height] : node->links) {
            if (target->parent)
                continue;
            target->parent = node;
            target->entryHeight = height;
            queue.push_back(target);
        }
    }

    if (pathInfo) {
        const GridPoint p = mapPoint(pathInfo->m_Point);
        FFNode* segment = nullptr;
        if (onGrid(p)) {
            const std::size_t c = columnIndex(p.i, p.j);
            if (filter(columnPoint(c, p.h))) {
                const HitList& column = m_Hits[c];
                const auto* above = std::upper_bound(column.begin(), column.end(), p.h,
                    [](float value, const RayHit& hit) { return value < hit.height; });
                segment = &segments[first[c] + static_cast<std::size_t>(above - column.begin())];
            }
        }
        pathInfo->m_Path.push_back(pathInfo->m_Point);
        if (segment && segment->parent) {
            while (segment->parent != segment) {
                FFNode* parent = segment->parent;
                pathInfo->m_Path.push_back(
                    columnPoint(static_cast<std::size_t>(segment->column), segment->entryHeight));
                pathInfo->m_Path.push_back(columnPoint(static_cast<std::size_t>(parent->column), segment->entryHeight));
                if (!parent->parent) {
                    logCritical("RLEVolume::floodfillVolume: Unable to determine the path to the BadPoint, although it "
                                "must exist.");
                    break;
                }
                segment = parent;
            }
            pathInfo->m_Path.push_back(columnPoint(static_cast<std::size_t>(segment->column), segment->entryHeight));
        }
    }
    const double searchTime = PreciseTimer::getTimeSince(searchStart);
    if (verbose)
        qInfo() << "DFS took " << searchTime;

    result.copyMappingFrom(*this);
    result.allocateColumns();
    const bool withNormals = normalsEnabled();
    result.setNormalsEnabled(withNormals);
#pragma omp parallel for schedule(static)
    for (long c = 0; c < columnCount; ++c) {
        failure.run([&] {
            const HitList& column = m_Hits[c];
            HitList& out = result.m_Hits[c];
            const FFNode* segment = &segments[first[c]];
            const auto appendNew = [&](float height) {
                out.push_back(RayHit { height, 0u });
                if (withNormals)
                    result.m_Normals[c].push_back(vec3f());
            };
            // A reached bottom segment starts its run at the grid plane, or lower when crossings lie below it,
            // so the column stays sorted.
            if (segment[0].parent)
                appendNew(column.size() > 0 ? std::min(0.0f, column[0].height) : 0.0f);
            for (unsigned int k = 0; k < column.size(); ++k) {
                if ((segment[k].parent != nullptr) == (segment[k + 1].parent != nullptr))
                    continue;
                out.push_back(column[k]);
                if (withNormals)
                    result.m_Normals[c].push_back(m_Normals[c].size() == column.size() ? m_Normals[c][k] : vec3f());
            }
            if (out.size() % 2 == 1)
                appendNew(kTopHeight);
        });
    }
    failure.rethrowIfFailed();

    const double fillTime = PreciseTimer::getTimeSince(fillStart);
    if (verbose)
        qInfo() << "Floodfilling took " << fillTime;
    return result;
}

void RLEVolume::cull(const AABB& box)
{
    float uLo;
    float vLo;
    float hLow;
    float uHi;
    float vHi;
    float hTop;
    gridCoordinates(box.min(), uLo, vLo, hLow);
    gridCoordinates(box.max(), uHi, vHi, hTop);
    const bool withNormals = normalsEnabled();
    const auto columnCount = static_cast<long>(numColumns());
    ParallelFailure failure;
#pragma omp parallel for schedule(static)
    for (long c = 0; c < columnCount; ++c) {
        failure.run([&] {
            const auto i = static_cast<float>(c / (m_NumV + 1));
            const auto j = static_cast<float>(c % (m_NumV + 1));
            HitList& column = m_Hits[c];
            // Written as negations so that a box corner that maps to no number empties every column.
            if (!(i >= uLo && i <= uHi && j >= vLo && j <= vHi)) {
                column.clear();
                if (withNormals)
                    m_Normals[c].clear();
                return;
            }
            const bool normalsMatch = withNormals && m_Normals[c].size() == column.size();
            unsigned int keep = column.size();
            while (keep > 0 && column[keep - 1].height > hTop)
                --keep;
            const unsigned int removed = column.size() - keep;
            if (removed == 0)
                return;
            const RayHit lowestRemoved = column[keep];
            const vec3f lowestNormal = normalsMatch ? m_Normals[c][keep] : vec3f();
            column.resize(keep);
            if (withNormals && m_Normals[c].size() > keep)
                m_Normals[c].resize(keep);
            if (removed % 2 == 1) {
                column.push_back(RayHit { hTop, lowestRemoved.flags });
                if (withNormals)
                    m_Normals[c].push_back(lowestNormal);
            }
        });
    }
    failure.rethrowIfFailed();
}

double RLEVolume::runLengthWithin(const AABB& box) const
{
    float uLo = 0.0f;
    float vLo = 0.0f;
    float low = 0.0f;
    float uHi = 0.0f;
    float vHi = 0.0f;
    float top = 0.0f;
    gridCoordinates(box.min(), uLo, vLo, low);
    gridCoordinates(box.max(), uHi, vHi, top);
    const auto columnCount = static_cast<long>(numColumns());
    double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
    for (long c = 0; c < columnCount; ++c) {
        // Column (i, j) stands for the cell from it to (i + 1, j + 1): the footprint's last row and column of
        // columns stand for no cell of the box.
        const auto i = static_cast<float>(c / (m_NumV + 1));
        const auto j = static_cast<float>(c % (m_NumV + 1));
        if (!(i >= uLo && i + 1.0f <= uHi && j >= vLo && j + 1.0f <= vHi))
            continue;
        const HitList& column = m_Hits[c];
        for (unsigned int k = 0; k + 1 < column.size(); k += 2) {
            const float from = std::max(column[k].height, low);
            const float to = std::min(column[k + 1].height, top);
            if (to > from)
                total += static_cast<double>(to) - static_cast<double>(from);
        }
    }
    return total;
}

namespace {

/// The bytes the heap gives a request of `bytes`: the request and the allocator's 8-byte header rounded up to
/// 16, at least 32 (the general-purpose allocator of the platforms the engine runs on).
double heapBlock(double bytes)
{
    if (!(bytes > 0.0))
        return 0.0;
    return std::max(32.0, std::ceil((bytes + 8.0) / 16.0) * 16.0);
}

/// The capacity a list has after `count` appends one by one.
template <class List>
double appendedCapacity(std::uint64_t count)
{
    std::uint64_t capacity = 0;
    for (std::uint64_t n = 1; n <= count; ++n) {
        if (n > capacity)
            capacity = List::grownCapacity(capacity, n);
    }
    return static_cast<double>(capacity);
}

} // namespace

double RLEVolume::floodFillBytes(double columns, const double crossed[3], int crossings)
{
    // Every column of the three ray volumes and of the result keeps its record, the flood an offset of its first
    // segment and at least one segment. A segment links to a segment of each of its four neighbours: the links'
    // list grows by appending, to a capacity of four links.
    const double links = heapBlock(4.0 * static_cast<double>(sizeof(std::pair<FFNode*, float>)));
    const double segment = static_cast<double>(sizeof(FFNode)) + links;
    const double perColumn
        = 4.0 * static_cast<double>(sizeof(HitList)) + static_cast<double>(sizeof(std::size_t)) + segment;
    // A column that crosses the filled box holds `crossings` heights in its ray volume, as many in the result at
    // most, and, in the flood's, as many further segments.
    const auto count = static_cast<std::uint64_t>(std::max(0, crossings));
    const double heights = heapBlock(appendedCapacity<HitList>(count) * static_cast<double>(sizeof(RayHit)));
    return columns * perColumn + (crossed[0] + crossed[1] + crossed[2]) * heights
        + crossed[2] * (heights + static_cast<double>(count) * segment);
}

} // namespace Merix::Core
