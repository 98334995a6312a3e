#include "core/utility/poisson_sampling/poisson_volume_sampling.h"

#include "core/parallel/omp_wrappers.h"
#include "core/utility/error_reporting.h"
#include "core/utility/poisson_sampling/dart_batch.h"
#include "core/utility/poisson_sampling/dart_grid.h"
#include "core/utility/precise_timer.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <new>
#include <utility>
#include <vector>

namespace Merix::Core {

using Math::vec3f;

namespace {

constexpr float kConflictThreshold = 1.0f;
constexpr float kFastConflictThreshold = 0.99f;
constexpr float kNearThreshold = 1.0001f;
/// Edge of a sub-voxel whose diagonal is at most one radius (1/√3).
constexpr float kCoveringEdge = 0.57735026f;
constexpr int kVoxelBinCount = 16;
/// Stored level of the largest voxels in the volume-weighted variant.
constexpr int kTopStoredLevel = 16;
constexpr int kMaxLevel = 20;
/// Levels a pre-split sub-voxel may be halved.
constexpr std::uint8_t kSubVoxelLevel = 4;
constexpr std::size_t kVoxelBatchSize = 1024;
/// Darts a thread claims at a time: a thread the system holds up delays only its own claim.
constexpr std::size_t kDartChunk = 32;
/// Most batches one round of the parallel sampler evaluates at once.
constexpr std::size_t kMaxRoundBatches = 64;
/// Darts of a round evaluated again (each costs about a few dozen ordinary darts) below which the next round is
/// made longer, and above which shorter.
constexpr std::size_t kFewReevaluations = 8;
constexpr std::size_t kManyReevaluations = 32;
/// Darts whose lattice rows are fetched ahead of the one evaluated.
constexpr std::size_t kPrefetchAhead = 3;

const char* const kSourcePath = "src/core/utility/poisson_sampling/poisson_volume_sampling";

vec3f divided(const vec3f& v, float s)
{
    return vec3f(v[0] / s, v[1] / s, v[2] / s);
}

void logOpening()
{
    qInfo() << "[Poisson voxel sampling] Sampling... ";
}

void logClosing(std::size_t samples, const PreciseTimer::TimePoint& start)
{
    qInfo() << "[Poisson voxel sampling] " << samples << " samples generated (took "
            << PreciseTimer::getTimeSince(start) << "ms).";
}

} // namespace

PoissonVolumeSampling::LogBin::LogBin(int index, float edge)
    : m_index(index)
    , m_edge(edge)
    , m_covering(3.0f * edge * edge <= 1.0f)
{ }

void PoissonVolumeSampling::LogBin::addVoxel(const Voxel& voxel)
{
    m_voxels.push_back(voxel);
    m_weight += std::uint64_t { 1 } << (3 * voxel.m_level);
}

void PoissonVolumeSampling::LogBin::removeVoxel(std::vector<Voxel>::iterator voxel)
{
    m_weight -= std::uint64_t { 1 } << (3 * voxel->m_level);
    *voxel = m_voxels.back();
    m_voxels.pop_back();
}

std::vector<PoissonVolumeSampling::Voxel>::iterator PoissonVolumeSampling::LogBin::chooseRandomVoxel(Engine& engine)
{
    std::uniform_int_distribution<std::size_t> pick(0, m_voxels.size() - 1);
    return m_voxels.begin() + static_cast<std::ptrdiff_t>(pick(engine));
}

PoissonVolumeSampling::PoissonVolumeSampling(std::shared_ptr<DartGrid> grid)
    : m_grid(std::move(grid))
{ }

bool PoissonVolumeSampling::covers(const vec3f& sample, const vec3f& lo, float edge)
{
    float sum = 0.0f;
    for (int a = 0; a < 3; ++a) {
        const float toLo = sample[a] - lo[a];
        const float toHi = sample[a] - (lo[a] + edge);
        sum += std::max(toLo * toLo, toHi * toHi);
    }
    return sum < 1.0f;
}

vec3f PoissonVolumeSampling::childCorner(const vec3f& lo, float edge, int i)
{
    const float half = edge / 2;
    return vec3f(lo[0] + static_cast<float>(i / 4) * half, lo[1] + static_cast<float>((i / 2) % 2) * half,
        lo[2] + static_cast<float>(i % 2) * half);
}

void PoissonVolumeSampling::gatherNearSamples(const vec3f& centre, float threshold, std::vector<vec3f>& near) const
{
    DartGrid::Neighbourhood hood;
    gatherNearSamples(centre, threshold, near, hood);
}

void PoissonVolumeSampling::gatherNearSamples(
    const vec3f& centre, float threshold, std::vector<vec3f>& near, DartGrid::Neighbourhood& hood) const
{
    near.clear();
    m_grid->forEachNear(centre, hood, [&](const vec3f& p) {
        if ((p - centre).squaredLength() < threshold)
            near.push_back(p);
    });
}

std::vector<PoissonVolumeSampling::LogBin> PoissonVolumeSampling::buildLogBins(const std::vector<Voxel>& voxels,
    float radius, float voxelSize, vec3f& origin, std::size_t& skipped, bool& overflow)
{
    origin = vec3f::filled(9999.0f);
    int maxLevel = 0;
    for (const Voxel& voxel : voxels) {
        for (int a = 0; a < 3; ++a)
            origin[a] = std::min(origin[a], voxel.m_position[a]);
        maxLevel = std::max(maxLevel, static_cast<int>(voxel.m_level));
    }
    if (maxLevel > kMaxLevel)
        logCritical("Max expo is too large!");

    std::vector<LogBin> bins;
    bins.reserve(kVoxelBinCount);
    for (int k = 0; k < kVoxelBinCount; ++k)
        bins.emplace_back(k, voxelSize / radius * std::ldexp(1.0f, maxLevel) / std::ldexp(1.0f, k));

    // Voxels too small for the sixteen bins would index before the first; their weights, and many voxels of
    // the largest level, could overflow the 64-bit sum that the weighted choice draws from.
    skipped = 0;
    overflow = false;
    std::uint64_t totalWeight = 0;
    for (const Voxel& voxel : voxels) {
        const int k = maxLevel - voxel.m_level;
        if (k >= kVoxelBinCount) {
            ++skipped;
            continue;
        }
        const auto stored = static_cast<std::uint8_t>(kTopStoredLevel - k);
        overflow = __builtin_add_overflow(totalWeight, std::uint64_t { 1 } << (3 * stored), &totalWeight) || overflow;
        bins[static_cast<std::size_t>(k)].addVoxel(Voxel(divided(voxel.m_position - origin, radius), stored));
    }
    return bins;
}

void PoissonVolumeSampling::sampleVoxels(
    const std::vector<Voxel>& voxels, float radius, float voxelSize, std::vector<vec3f>* out)
{
    DartGrid& grid = *m_grid;
    vec3f origin;
    std::size_t skipped = 0;
    bool overflow = false;
    std::vector<LogBin> bins = buildLogBins(voxels, radius, voxelSize, origin, skipped, overflow);
    if (overflow) {
        logCritical("[Poisson voxel sampling] The voxels' total volume exceeds the 64-bit weight range of the "
                    "weighted choice; nothing is sampled.");
        return;
    }
    if (skipped > 0)
        qWarning().noquote() << QStringLiteral("[Poisson voxel sampling] %1 voxels lie more than 15 levels below the "
                                               "largest and are left out.")
                                    .arg(skipped);

    Engine engine(1);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<vec3f> near;
    std::size_t live = voxels.size() - skipped;
    while (live > 0) {
        std::uint64_t total = 0;
        for (const LogBin& bin : bins)
            total += bin.m_weight;
        if (total == 0)
            break;
        const std::uint64_t r = std::uniform_int_distribution<std::uint64_t>(0, total)(engine);
        std::size_t k = 0;
        for (std::uint64_t running = 0; k < bins.size(); ++k) {
            running += bins[k].m_weight;
            if (running > r)
                break;
        }
        if (k == bins.size())
            continue;
        LogBin& bin = bins[k];
        const auto chosen = bin.chooseRandomVoxel(engine);
        const Voxel voxel = *chosen;
        const float edge = bin.m_edge;
        const float dx = uniform(engine);
        const float dy = uniform(engine);
        const float dz = uniform(engine);
        const vec3f dart(
            voxel.m_position[0] + edge * dx, voxel.m_position[1] + edge * dy, voxel.m_position[2] + edge * dz);

        if (!grid.conflicts(dart, kConflictThreshold)) {
            if (out)
                out->push_back(dart * radius + origin);
            grid.insert(dart);
            if (covers(dart, voxel.m_position, edge)) {
                bin.removeVoxel(chosen);
                --live;
                continue;
            }
            if (edge < 1.0f)
                reportSoftAssertion("dartCoversVoxel", kSourcePath, 118);
        }

        if (voxel.m_level > 1) {
            LogBin& next = bins[k + 1];
            const float half = edge / 2;
            if (next.m_covering) {
                const vec3f centre = voxel.m_position + vec3f::filled(half);
                gatherNearSamples(centre, 1.0f, near);
            } else {
                near.clear();
            }
            for (int i = 0; i < 8; ++i) {
                const vec3f corner = childCorner(voxel.m_position, edge, i);
                const bool covered
                    = std::any_of(near.begin(), near.end(), [&](const vec3f& p) { return covers(p, corner, half); });
                if (!covered) {
                    next.addVoxel(Voxel(corner, static_cast<std::uint8_t>(voxel.m_level - 1)));
                    ++live;
                }
            }
        }
        bin.removeVoxel(chosen);
        --live;
    }
}

float PoissonVolumeSampling::preSplit(
    const std::vector<Voxel>& voxels, float radius, float voxelSize, std::vector<vec3f>& subVoxels) const
{
    float edge = voxelSize / radius;
    int halvings = 0;
    while (edge > kCoveringEdge) {
        edge *= 0.5f;
        ++halvings;
    }
    std::size_t total = 0;
    for (const Voxel& voxel : voxels) {
        const std::size_t n = std::size_t { 1 } << (halvings + voxel.m_level);
        total += n * n * n;
    }
    subVoxels.clear();
    subVoxels.reserve(total);
    for (const Voxel& voxel : voxels) {
        const int n = 1 << (halvings + voxel.m_level);
        const vec3f base = divided(voxel.m_position, radius);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                for (int k = 0; k < n; ++k)
                    subVoxels.push_back(base + vec3f(float(i), float(j), float(k)) * edge);
    }
    return edge;
}

void PoissonVolumeSampling::addExistingSamples(
    const std::vector<vec3f>& existingSamples, float radius, std::vector<vec3f>& out) const
{
    for (const vec3f& sample : existingSamples) {
        const vec3f p = divided(sample, radius);
        if (m_grid->conflicts(p, kFastConflictThreshold))
            continue;
        m_grid->insert(p);
        out.push_back(p);
    }
}

namespace {

/// The breadth-first refinement of one dart: voxels that a near sample covers are dropped; otherwise
/// `candidate(lo, edge)` places the dart, and a conflicting dart splits its voxel (a level-0 voxel is dropped).
/// Returns the first free candidate.
template <class Candidate>
bool refineDart(PoissonVolumeSampling::VoxelQueue& queue, const std::vector<vec3f>& nearSamples, const DartGrid& grid,
    DartGrid::Neighbourhood& hood, Candidate&& candidate, vec3f& result)
{
    using Voxel = PoissonVolumeSampling::Voxel;
    while (!queue.empty()) {
        const PoissonVolumeSampling::QueuedVoxel item = queue.pop();
        const vec3f& lo = item.voxel.m_position;
        if (std::any_of(nearSamples.begin(), nearSamples.end(),
                [&](const vec3f& p) { return PoissonVolumeSampling::covers(p, lo, item.edge); }))
            continue;
        result = candidate(lo, item.edge);
        if (!grid.conflicts(result, kFastConflictThreshold, hood))
            return true;
        if (item.voxel.m_level == 0)
            continue;
        const auto childLevel = static_cast<std::uint8_t>(item.voxel.m_level - 1);
        for (int i = 0; i < 8; ++i)
            queue.push({ Voxel(PoissonVolumeSampling::childCorner(lo, item.edge, i), childLevel), item.edge / 2 });
    }
    return false;
}

/// A dense copy of the dart grid's points over the cells one fill can reach: each cell holds its first point
/// in place and chains any further ones, so the points around a dart are a few contiguous rows instead of 27
/// hashed buckets. It answers only for boxes inside its cells; outside them the grid is asked.
class VoxelFillLattice
{
public:
    /// Covers the cells of [lo, hi] widened by two cells, unless that exceeds `maxCells` (false).
    bool build(const DartGrid& grid, const vec3f& lo, const vec3f& hi, std::size_t maxCells)
    {
        std::size_t cells = 1;
        for (int a = 0; a < 3; ++a) {
            if (!(std::abs(lo[a]) < kCoordinateLimit && std::abs(hi[a]) < kCoordinateLimit && lo[a] <= hi[a]))
                return false;
            m_lo[a] = static_cast<int>(std::floor(lo[a])) - 2;
            m_dims[a] = static_cast<int>(std::floor(hi[a])) + 3 - m_lo[a];
            cells *= static_cast<std::size_t>(m_dims[a]);
            if (cells > maxCells)
                return false;
        }
        m_cells.assign(cells, Cell { vec3f(), kEmptyCell });
        m_marks.assign(cells, 0);
        m_overflow.clear();
        grid.forEachPoint([&](const vec3f& p) {
            int c[3];
            if (cellOf(p, c))
                insertAt(p, c);
        });
        return true;
    }

    void insert(const vec3f& p)
    {
        int c[3];
        if (cellOf(p, c))
            insertAt(p, c);
    }

    /// Stamps the cells that meet the box p ± reach with `stamp` (cells outside the lattice are left alone).
    void mark(const vec3f& p, float reach, std::uint32_t stamp)
    {
        int from[3];
        int to[3];
        for (int a = 0; a < 3; ++a) {
            if (!(std::abs(p[a]) < kCoordinateLimit))
                return;
            from[a] = std::max(0, static_cast<int>(std::floor(p[a] - reach)) - m_lo[a]);
            to[a] = std::min(m_dims[a] - 1, static_cast<int>(std::floor(p[a] + reach)) - m_lo[a]);
            if (from[a] > to[a])
                return;
        }
        for (int x = from[0]; x <= to[0]; ++x)
            for (int y = from[1]; y <= to[1]; ++y) {
                std::uint32_t* row = &m_marks[(static_cast<std::size_t>(x) * m_dims[1] + y) * m_dims[2]];
                std::fill(row + from[2], row + to[2] + 1, stamp);
            }
    }
    /// Whether the cell of `p` carries a stamp of at least `stamp`; true outside the lattice.
    bool markedSince(const vec3f& p, std::uint32_t stamp) const
    {
        int c[3];
        if (!cellOf(p, c))
            return true;
        return m_marks[index(c)] >= stamp;
    }
    void prefetchMark(const vec3f& p) const
    {
        int c[3];
        if (cellOf(p, c))
            __builtin_prefetch(&m_marks[index(c)]);
    }

    /// The lattice cells (relative numbers) that meet the box centre ± reach; false when the box leaves the
    /// lattice.
    bool cellRange(const vec3f& centre, float reach, int from[3], int to[3]) const
    {
        for (int a = 0; a < 3; ++a) {
            from[a] = static_cast<int>(std::floor(centre[a] - reach)) - m_lo[a];
            to[a] = static_cast<int>(std::floor(centre[a] + reach)) - m_lo[a];
            if (!(from[a] >= 0 && to[a] < m_dims[a]))
                return false;
        }
        return true;
    }
    /// The 27 cells around the point's cell, as the grid's queries visit them; false when they leave the
    /// lattice.
    bool blockRange(const vec3f& point, int from[3], int to[3]) const
    {
        for (int a = 0; a < 3; ++a) {
            const int c = static_cast<int>(std::floor(point[a])) - m_lo[a];
            from[a] = c - 1;
            to[a] = c + 1;
            if (!(from[a] >= 0 && to[a] < m_dims[a]))
                return false;
        }
        return true;
    }

    /// Appends the points of the cells from..to (inclusive, as given by the ranges above).
    void gather(const int from[3], const int to[3], std::vector<vec3f>& out) const
    {
        for (int x = from[0]; x <= to[0]; ++x)
            for (int y = from[1]; y <= to[1]; ++y) {
                const Cell* row = &m_cells[(static_cast<std::size_t>(x) * m_dims[1] + y) * m_dims[2]];
                for (int z = from[2]; z <= to[2]; ++z) {
                    const Cell& cell = row[z];
                    if (cell.link == kEmptyCell)
                        continue;
                    out.push_back(cell.point);
                    for (std::uint32_t n = cell.link; n != kEndOfCell; n = m_overflow[n].link)
                        out.push_back(m_overflow[n].point);
                }
            }
    }

    /// Fetches the rows of the cells that meet the box centre ± reach, so that the scattered reads of several
    /// darts overlap.
    void prefetch(const vec3f& centre, float reach) const
    {
        int from[3];
        int to[3];
        if (!cellRange(centre, reach, from, to))
            return;
        for (int x = from[0]; x <= to[0]; ++x)
            for (int y = from[1]; y <= to[1]; ++y) {
                const Cell* row = &m_cells[(static_cast<std::size_t>(x) * m_dims[1] + y) * m_dims[2]];
                __builtin_prefetch(row + from[2]);
                __builtin_prefetch(row + to[2]);
            }
    }

private:
    static constexpr std::uint32_t kEmptyCell = 0xFFFFFFFFu;
    static constexpr std::uint32_t kEndOfCell = 0xFFFFFFFEu;
    /// Cell numbers stay well inside int.
    static constexpr float kCoordinateLimit = 1.0e9f;

    struct Cell
    {
        vec3f point;
        /// kEmptyCell, kEndOfCell or the next point in m_overflow.
        std::uint32_t link;
    };

    bool cellOf(const vec3f& p, int c[3]) const
    {
        for (int a = 0; a < 3; ++a) {
            if (!(std::abs(p[a]) < kCoordinateLimit))
                return false;
            c[a] = static_cast<int>(std::floor(p[a])) - m_lo[a];
            if (c[a] < 0 || c[a] >= m_dims[a])
                return false;
        }
        return true;
    }
    std::size_t index(const int c[3]) const
    {
        return (static_cast<std::size_t>(c[0]) * m_dims[1] + c[1]) * m_dims[2] + c[2];
    }
    void insertAt(const vec3f& p, const int c[3])
    {
        Cell& cell = m_cells[index(c)];
        if (cell.link == kEmptyCell) {
            cell = Cell { p, kEndOfCell };
            return;
        }
        // Appended at the chain's end; the order inside a cell does not matter to the distance tests.
        std::uint32_t* link = &cell.link;
        while (*link != kEndOfCell)
            link = &m_overflow[*link].link;
        *link = static_cast<std::uint32_t>(m_overflow.size());
        m_overflow.push_back(Cell { p, kEndOfCell });
    }

    int m_lo[3] = { 0, 0, 0 };
    int m_dims[3] = { 0, 0, 0 };
    std::vector<Cell> m_cells;
    /// Per cell, the stamp of the latest `mark` that reached it (0: none).
    std::vector<std::uint32_t> m_marks;
    std::vector<Cell> m_overflow;
};

/// Squared distance of a dart conflict, less a margin for rounding: a voxel whose corners all lie this close to
/// one point holds no free candidate, and neither do its children.
constexpr float kEngulfedThreshold = kFastConflictThreshold - 1.0e-3f;

/// A few points by coordinate, so that the distance tests of a voxel run over plain arrays without a branch.
struct LatticePointColumns
{
    void clear()
    {
        x.clear();
        y.clear();
        z.clear();
    }
    void push(const vec3f& p)
    {
        x.push_back(p[0]);
        y.push_back(p[1]);
        z.push_back(p[2]);
    }
    std::size_t size() const { return x.size(); }

    /// Whether a point's squared distance to the farthest corner of [lo, lo + edge] is below `threshold` (the
    /// sums as `covers` forms them).
    bool anyReachesAllCorners(const vec3f& lo, float edge, float threshold) const
    {
        const float hx = lo[0] + edge;
        const float hy = lo[1] + edge;
        const float hz = lo[2] + edge;
        bool any = false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const float ax = x[i] - lo[0];
            const float bx = x[i] - hx;
            const float ay = y[i] - lo[1];
            const float by = y[i] - hy;
            const float az = z[i] - lo[2];
            const float bz = z[i] - hz;
            float sum = std::max(ax * ax, bx * bx);
            sum += std::max(ay * ay, by * by);
            sum += std::max(az * az, bz * bz);
            any |= sum < threshold;
        }
        return any;
    }
    /// Whether a point lies at squared distance below `threshold` from q (the sums as `squaredLength` forms them).
    bool anyCloserThan(const vec3f& q, float threshold) const
    {
        bool any = false;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const float dx = x[i] - q[0];
            const float dy = y[i] - q[1];
            const float dz = z[i] - q[2];
            any |= dx * dx + dy * dy + dz * dz < threshold;
        }
        return any;
    }

    std::vector<float> x;
    std::vector<float> y;
    std::vector<float> z;
};

/// Per-thread lists of one dart's evaluation against the lattice.
struct LatticeDartScratch
{
    LatticeDartScratch()
    {
        around.reserve(64);
        nodes.reserve(512);
    }
    /// A voxel of the breadth-first refinement.
    struct Node
    {
        vec3f corner;
        float edge;
        int level;
    };
    std::vector<vec3f> around;
    LatticePointColumns near;
    LatticePointColumns close;
    std::vector<Node> nodes;
};

/// The read-only dart of `sampleVoxelsFast` through the lattice; false in `handled` when the sub-voxel's
/// surroundings leave the lattice (the grid then answers). Coverage is tested, as through the grid, against the
/// points of the 27 cells around the sub-voxel's centre that lie near it; most darts end there. Conflicts are
/// tested against the points that can reach the sub-voxel at all: within one radius, per axis, of it. A voxel
/// that one point engulfs is dropped with its subtree: every candidate in it conflicts, so the first free
/// candidate of the breadth-first order stays the same.
bool evaluateLatticeDart(const VoxelFillLattice& lattice, LatticeDartScratch& scratch,
    const PoissonVolumeSampling::Voxel& subVoxel, float edge, float reach, const vec3f& centre, const vec3f& offset,
    vec3f& result, bool& handled)
{
    const vec3f& lo = subVoxel.m_position;
    int from[3];
    int to[3];
    int wideFrom[3];
    int wideTo[3];
    handled = lattice.blockRange(centre, from, to) && lattice.cellRange(centre, reach, wideFrom, wideTo);
    if (!handled)
        return false;
    LatticePointColumns& near = scratch.near;
    near.clear();
    scratch.around.clear();
    lattice.gather(from, to, scratch.around);
    for (const vec3f& p : scratch.around) {
        if (!((p - centre).squaredLength() < kNearThreshold))
            continue;
        if (PoissonVolumeSampling::covers(p, lo, edge))
            return false;
        near.push(p);
    }

    LatticePointColumns& close = scratch.close;
    close.clear();
    scratch.around.clear();
    lattice.gather(wideFrom, wideTo, scratch.around);
    for (const vec3f& p : scratch.around) {
        // Squared distance to the sub-voxel's box: no candidate inside conflicts with a point farther away.
        float outside = 0.0f;
        for (int a = 0; a < 3; ++a) {
            const float d = std::max({ lo[a] - p[a], p[a] - (lo[a] + edge), 0.0f });
            outside += d * d;
        }
        if (outside < kFastConflictThreshold + 1.0e-2f)
            close.push(p);
    }

    auto candidateIn = [&](const vec3f& corner, float e) {
        return vec3f(corner[0] + offset[0] * e, corner[1] + offset[1] * e, corner[2] + offset[2] * e);
    };
    result = candidateIn(lo, edge);
    if (!close.anyCloserThan(result, kFastConflictThreshold))
        return true;
    if (subVoxel.m_level == 0 || close.anyReachesAllCorners(lo, edge, kEngulfedThreshold))
        return false;
    std::vector<LatticeDartScratch::Node>& nodes = scratch.nodes;
    nodes.clear();
    auto pushChildren = [&](const vec3f& corner, float e, int level) {
        for (int i = 0; i < 8; ++i)
            nodes.push_back({ PoissonVolumeSampling::childCorner(corner, e, i), e / 2, level - 1 });
    };
    pushChildren(lo, edge, subVoxel.m_level);
    for (std::size_t head = 0; head < nodes.size(); ++head) {
        const LatticeDartScratch::Node node = nodes[head];
        if (near.anyReachesAllCorners(node.corner, node.edge, 1.0f))
            continue;
        result = candidateIn(node.corner, node.edge);
        if (!close.anyCloserThan(result, kFastConflictThreshold))
            return true;
        if (node.level == 0 || close.anyReachesAllCorners(node.corner, node.edge, kEngulfedThreshold))
            continue;
        pushChildren(node.corner, node.edge, node.level);
    }
    return false;
}

} // namespace

bool PoissonVolumeSampling::findSamplePosition(VoxelQueue& queue, const std::vector<vec3f>& nearSamples,
    const vec3f& offset, const DartGrid& grid, vec3f& result) const
{
    DartGrid::Neighbourhood hood;
    return findSamplePosition(queue, nearSamples, offset, grid, hood, result);
}

bool PoissonVolumeSampling::findSamplePosition(VoxelQueue& queue, const std::vector<vec3f>& nearSamples,
    const vec3f& offset, const DartGrid& grid, DartGrid::Neighbourhood& hood, vec3f& result)
{
    return refineDart(
        queue, nearSamples, grid, hood,
        [&](const vec3f& lo, float edge) {
            return vec3f(lo[0] + offset[0] * edge, lo[1] + offset[1] * edge, lo[2] + offset[2] * edge);
        },
        result);
}

bool PoissonVolumeSampling::findSamplePosition(VoxelQueue& queue, const std::vector<vec3f>& nearSamples, DartGrid& grid,
    std::uniform_real_distribution<float>& distribution, Engine& engine, std::vector<vec3f>* out) const
{
    DartGrid::Neighbourhood hood;
    return findSamplePosition(queue, nearSamples, grid, hood, distribution, engine, out);
}

bool PoissonVolumeSampling::findSamplePosition(VoxelQueue& queue, const std::vector<vec3f>& nearSamples, DartGrid& grid,
    DartGrid::Neighbourhood& hood, std::uniform_real_distribution<float>& distribution, Engine& engine,
    std::vector<vec3f>* out)
{
    vec3f sample;
    const bool found = refineDart(
        queue, nearSamples, grid, hood,
        [&](const vec3f& lo, float edge) {
            const float dx = distribution(engine);
            const float dy = distribution(engine);
            const float dz = distribution(engine);
            return vec3f(lo[0] + edge * dx, lo[1] + edge * dy, lo[2] + edge * dz);
        },
        sample);
    if (found) {
        if (out)
            out->push_back(sample);
        grid.insert(sample);
    }
    return found;
}

void PoissonVolumeSampling::runPreSplitSampling(const std::vector<Voxel>& voxels, float radius, float voxelSize,
    const std::vector<vec3f>& existingSamples, std::vector<vec3f>& out, bool verbose,
    const std::function<void(std::vector<vec3f>&, float, Engine&)>& sample)
{
    const auto start = std::chrono::system_clock::now();
    if (verbose)
        logOpening();
    const std::size_t first = out.size();
    std::vector<vec3f> subVoxels;
    const float edge = preSplit(voxels, radius, voxelSize, subVoxels);
    addExistingSamples(existingSamples, radius, out);
    Engine engine(1);
    sample(subVoxels, edge, engine);
    for (std::size_t i = first; i < out.size(); ++i)
        out[i] *= radius;
    if (verbose)
        logClosing(out.size(), start);
}

void PoissonVolumeSampling::sampleVoxelsFast(const std::vector<Voxel>& voxels, float radius, float voxelSize,
    const std::vector<vec3f>& existingSamples, std::vector<vec3f>& out, bool verbose)
{
    runPreSplitSampling(voxels, radius, voxelSize, existingSamples, out, verbose,
        [&](std::vector<vec3f>& subVoxels, float edge, Engine& engine) {
            throwDartBatches(subVoxels, edge, engine, out);
        });
}

void PoissonVolumeSampling::throwDartBatches(
    std::vector<vec3f>& subVoxels, float edge, Engine& engine, std::vector<vec3f>& out)
{
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    const float halfEdge = 0.5f * edge;
    DartGrid& grid = *m_grid;

    // Every point that can cover a sub-voxel or conflict with a dart inside it lies within one radius, per axis,
    // of the sub-voxel (the margin absorbs rounding); a lattice over the sub-voxels' cells hands them over.
    const float reach = 1.0f + halfEdge + 1.0e-3f;
    VoxelFillLattice lattice;
    bool useLattice = false;
    if (!subVoxels.empty()) {
        vec3f lo = subVoxels.front();
        vec3f hi = subVoxels.front();
        for (const vec3f& corner : subVoxels)
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], corner[a]);
                hi[a] = std::max(hi[a], corner[a]);
            }
        // Sub-voxels of a compact volume outnumber its cells; a sparse one falls back to the grid.
        useLattice = lattice.build(grid, lo, hi + vec3f::filled(edge), 2 * subVoxels.size() + 65536);
    }

    // A round evaluates several consecutive batches at once against the grid as it stood before the first; its
    // merge then takes the batches in order and evaluates again, against the grid as it now stands, each dart of
    // a later batch that a sample merged earlier in the round could reach. A dart reads only the points within
    // `influence` of its sub-voxel's centre, so every other dart's result is that of its own batch, and the
    // samples are those of batches evaluated one at a time. A round costs the barriers of one batch; on a team
    // whose threads sleep at barriers, those wake-ups outweigh a batch's work. The round length follows how many
    // darts had to be evaluated again, which changes the cost, never the samples.
    const float influence = std::sqrt(kNearThreshold) + std::sqrt(3.0f) * halfEdge + 1.0e-2f;
    const bool fuseBatches = useLattice && OMP::get_max_threads() > 1;
    const std::size_t maxRoundBatches = fuseBatches ? kMaxRoundBatches : 1;
    const std::size_t capacity = maxRoundBatches * kVoxelBatchSize;
    // One result slot per task: whichever thread evaluates a task, the merge reads the results in task order.
    std::vector<vec3f> positions(capacity);
    std::vector<unsigned char> found(capacity, 0);
    // The round being evaluated and the next one, drawn meanwhile: the draws do not depend on the results.
    std::vector<DartTask> rounds[2];
    for (std::vector<DartTask>& round : rounds)
        round.reserve(capacity);
    std::vector<std::size_t> drawn(capacity);
    DartGrid merged(PoissonSampling::kBatchBuckets);
    // The samples merged so far in the round, at a quarter of their scale: a cell is then wider than the
    // influence's diameter, and the at most two cells per axis that the influence around a centre meets hold
    // every sample within it.
    DartGrid roundSamples(PoissonSampling::kBatchBuckets);
    const float quarterInfluence = 0.25f * influence;
    const float quarterInfluenceSquared = quarterInfluence * quarterInfluence;
    auto reachedByRound = [&](const vec3f& centre) {
        const vec3f quarterCentre = centre * 0.25f;
        int from[3];
        int to[3];
        for (int a = 0; a < 3; ++a) {
            from[a] = static_cast<int>(std::floor(quarterCentre[a] - quarterInfluence));
            to[a] = static_cast<int>(std::floor(quarterCentre[a] + quarterInfluence));
        }
        bool reached = false;
        for (int x = from[0]; x <= to[0] && !reached; ++x)
            for (int y = from[1]; y <= to[1] && !reached; ++y)
                for (int z = from[2]; z <= to[2] && !reached; ++z)
                    roundSamples.forEachInBucket(roundSamples.computeBucket(Math::vec3i(x, y, z)), [&](const vec3f& q) {
                        reached = reached || (q - quarterCentre).squaredLength() < quarterInfluenceSquared;
                    });
        return reached;
    };
    std::size_t roundBatches = 1;
    // Batches merged so far; the lattice marks the cells a sample's influence reaches with its batch's number.
    std::uint32_t batchesMerged = 0;

    // The draws first, then the removals: the draws do not depend on the sub-voxels, so the scattered reads of
    // the removals can be fetched ahead.
    auto drawRound = [&](std::vector<DartTask>& tasks, std::size_t batches) {
        const std::size_t count = std::min(batches * kVoxelBatchSize, subVoxels.size());
        const std::size_t size = subVoxels.size();
        tasks.resize(count);
        for (std::size_t t = 0; t < count; ++t) {
            drawn[t] = std::uniform_int_distribution<std::size_t>(0, size - t - 1)(engine);
            const float oz = uniform(engine);
            const float oy = uniform(engine);
            const float ox = uniform(engine);
            tasks[t].m_offset = vec3f(ox, oy, oz);
        }
        constexpr std::size_t kAhead = 16;
        for (std::size_t t = 0; t < std::min(kAhead, count); ++t)
            __builtin_prefetch(&subVoxels[drawn[t]]);
        for (std::size_t t = 0; t < count; ++t) {
            if (t + kAhead < count)
                __builtin_prefetch(&subVoxels[drawn[t + kAhead]]);
            const std::size_t index = drawn[t];
            tasks[t].m_voxel = Voxel(subVoxels[index], kSubVoxelLevel);
            subVoxels[index] = subVoxels.back();
            subVoxels.pop_back();
        }
    };

    auto centreOf = [&](const DartTask& task) { return task.m_voxel.m_position + vec3f::filled(halfEdge); };
    auto evaluate = [&](const DartTask& task, vec3f& position, VoxelQueue& queue, std::vector<vec3f>& near,
                        LatticeDartScratch& scratch, DartGrid::Neighbourhood& hood) {
        const vec3f centre = centreOf(task);
        if (useLattice) {
            bool handled = false;
            const bool hit = evaluateLatticeDart(
                lattice, scratch, task.m_voxel, edge, reach, centre, task.m_offset, position, handled);
            if (handled)
                return hit;
        }
        gatherNearSamples(centre, kNearThreshold, near, hood);
        queue.clear();
        queue.push({ task.m_voxel, edge });
        return findSamplePosition(queue, near, task.m_offset, grid, hood, position);
    };

    auto mergeRound = [&](const std::vector<DartTask>& tasks, VoxelQueue& queue, std::vector<vec3f>& near,
                          LatticeDartScratch& scratch, DartGrid::Neighbourhood& hood) {
        const std::uint32_t roundStamp = batchesMerged + 1;
        roundSamples.clear();
        std::size_t evaluatedAgain = 0;

        for (std::size_t begin = 0; begin < tasks.size(); begin += kVoxelBatchSize) {
            const std::size_t end = std::min(tasks.size(), begin + kVoxelBatchSize);
            if (begin > 0) {
                // Before this batch merges anything: the grid now holds exactly the batches before it.
                hood.reset();
                constexpr std::size_t kMarkAhead = 8;
                for (std::size_t t = begin; t < end; ++t) {
                    if (t + kMarkAhead < end)
                        lattice.prefetchMark(centreOf(tasks[t + kMarkAhead]));
                    const vec3f centre = centreOf(tasks[t]);
                    if (!lattice.markedSince(centre, roundStamp))
                        continue;
                    if (!reachedByRound(centre))
                        continue;
                    found[t] = evaluate(tasks[t], positions[t], queue, near, scratch, hood);
                    ++evaluatedAgain;
                }
            }
            ++batchesMerged;
            merged.clear();
            for (std::size_t t = begin; t < end; ++t) {
                if (!found[t])
                    continue;
                const vec3f& candidate = positions[t];
                bool drop = false;
                merged.forEachNear(candidate, [&](const vec3f& p) {
                    double sum = 0.0;
                    for (int a = 0; a < 3; ++a) {
                        const double d = double(p[a]) - double(candidate[a]);
                        sum += d * d;
                    }
                    drop = drop || sum < 0.99;
                });
                if (drop)
                    continue;
                out.push_back(candidate);
                grid.insert(candidate);
                merged.insert(candidate);
                if (useLattice)
                    lattice.insert(candidate);
                if (fuseBatches) {
                    lattice.mark(candidate, influence, batchesMerged);
                    roundSamples.insert(candidate * 0.25f);
                }
            }
        }
        // The darts evaluated again lie close to new samples and are the costliest (they refine deepest), and
        // they run on this one thread: longer rounds while they are few, shorter ones when they are many.
        if (fuseBatches) {
            if (evaluatedAgain <= kFewReevaluations)
                roundBatches = std::min(2 * roundBatches, maxRoundBatches);
            else if (evaluatedAgain > kManyReevaluations)
                roundBatches = std::max<std::size_t>(roundBatches / 2, 1);
        }
    };

    drawRound(rounds[0], roundBatches);
    // Per round parity: whether the round exists. The merging thread writes only the other parity, which no thread
    // reads before the barrier that ends the round.
    bool roundExists[2] = { !rounds[0].empty(), false };
    // Units of a round finished: its chunks of darts and the draw of the next round.
    std::atomic<std::ptrdiff_t> finishedUnits { 0 };

#pragma omp parallel default(shared)
    {
        VoxelQueue queue;
        std::vector<vec3f> near;
        LatticeDartScratch scratch;
        DartGrid::Neighbourhood hood;
        for (int parity = 0; roundExists[parity]; parity = 1 - parity) {
            // The grid is only read between merges: one neighbourhood serves a thread's darts of a round.
            hood.reset();
            const std::vector<DartTask>& tasks = rounds[parity];
            const std::size_t taskCount = tasks.size();
            const auto chunkCount = static_cast<std::ptrdiff_t>((taskCount + kDartChunk - 1) / kDartChunk);
            std::ptrdiff_t unitsDone = 0;
            // One thread draws the next round while the others start on this one.
#pragma omp single nowait
            {
                drawRound(rounds[1 - parity], roundBatches);
                ++unitsDone;
            }
#pragma omp for schedule(dynamic, 1) nowait
            for (std::ptrdiff_t chunk = 0; chunk < chunkCount; ++chunk) {
                ++unitsDone;
                const std::size_t begin = static_cast<std::size_t>(chunk) * kDartChunk;
                const std::size_t end = std::min(taskCount, begin + kDartChunk);
                // The lattice rows of the next darts are fetched while this one is evaluated: the darts are
                // scattered over the volume, and their reads would otherwise wait one after the other.
                if (useLattice)
                    for (std::size_t t = begin; t < std::min(end, begin + kPrefetchAhead); ++t)
                        lattice.prefetch(centreOf(tasks[t]), reach);
                for (std::size_t slot = begin; slot < end; ++slot) {
                    if (useLattice && slot + kPrefetchAhead < end)
                        lattice.prefetch(centreOf(tasks[slot + kPrefetchAhead]), reach);
                    found[slot] = evaluate(tasks[slot], positions[slot], queue, near, scratch, hood);
                }
            }
            // The thread that finishes the round's last unit merges it at once (every result and the next round
            // are written before their unit is counted); one barrier then starts the next round.
            if (unitsDone > 0
                && finishedUnits.fetch_add(unitsDone, std::memory_order_acq_rel) + unitsDone == chunkCount + 1) {
                finishedUnits.store(0, std::memory_order_relaxed);
                mergeRound(tasks, queue, near, scratch, hood);
                roundExists[1 - parity] = !rounds[1 - parity].empty();
            }
#pragma omp barrier
        }
    }
}

void PoissonVolumeSampling::sampleVoxelsFast_SP(const std::vector<Voxel>& voxels, float radius, float voxelSize,
    const std::vector<vec3f>& existingSamples, std::vector<vec3f>& out)
{
    runPreSplitSampling(voxels, radius, voxelSize, existingSamples, out, true,
        [&](std::vector<vec3f>& subVoxels, float edge, Engine& engine) {
            std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
            const float halfEdge = 0.5f * edge;
            VoxelQueue queue;
            std::vector<vec3f> near;
            DartGrid::Neighbourhood hood;
            while (!subVoxels.empty()) {
                const std::size_t index = std::uniform_int_distribution<std::size_t>(0, subVoxels.size() - 1)(engine);
                const Voxel voxel(subVoxels[index], kSubVoxelLevel);
                // Each dart may insert a sample: its neighbourhood starts afresh.
                hood.reset();
                gatherNearSamples(voxel.m_position + vec3f::filled(halfEdge), kNearThreshold, near, hood);
                queue.clear();
                queue.push({ voxel, edge });
                findSamplePosition(queue, near, *m_grid, hood, uniform, engine, &out);
                subVoxels[index] = subVoxels.back();
                subVoxels.pop_back();
            }
        });
}

} // namespace Merix::Core
