#include "core/utility/poisson_sampling/poisson_volume_sampling.h"

#include "core/parallel/omp_wrappers.h"
#include "core/utility/error_reporting.h"
#include "core/utility/poisson_sampling/dart_batch.h"
#include "core/utility/poisson_sampling/dart_grid.h"
#include "core/utility/precise_timer.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>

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
constexpr int kDartChunk = 16;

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
    // One result slot per task: whichever thread evaluates a task, the merge reads the results in task order.
    std::vector<vec3f> positions(kVoxelBatchSize);
    std::vector<unsigned char> found(kVoxelBatchSize, 0);
    std::vector<DartTask> tasks;
    tasks.reserve(kVoxelBatchSize);
    DartGrid merged(PoissonSampling::kBatchBuckets);
    DartGrid& grid = *m_grid;
    bool remaining = !subVoxels.empty();

#pragma omp parallel default(shared)
    {
        VoxelQueue queue;
        std::vector<vec3f> near;
        DartGrid::Neighbourhood hood;
        while (remaining) {
            // The grid is only read between merges: one neighbourhood serves a thread's darts of a batch.
            hood.reset();
#pragma omp single
            {
                tasks.clear();
                while (tasks.size() < kVoxelBatchSize && !subVoxels.empty()) {
                    const std::size_t index
                        = std::uniform_int_distribution<std::size_t>(0, subVoxels.size() - 1)(engine);
                    const float oz = uniform(engine);
                    const float oy = uniform(engine);
                    const float ox = uniform(engine);
                    tasks.emplace_back(Voxel(subVoxels[index], kSubVoxelLevel), vec3f(ox, oy, oz));
                    subVoxels[index] = subVoxels.back();
                    subVoxels.pop_back();
                }
            }
            const auto taskCount = static_cast<std::ptrdiff_t>(tasks.size());
#pragma omp for schedule(dynamic, kDartChunk)
            for (std::ptrdiff_t t = 0; t < taskCount; ++t) {
                const Voxel& voxel = tasks[static_cast<std::size_t>(t)].m_voxel;
                gatherNearSamples(voxel.m_position + vec3f::filled(halfEdge), kNearThreshold, near, hood);
                queue.clear();
                queue.push({ voxel, edge });
                found[static_cast<std::size_t>(t)] = findSamplePosition(queue, near,
                    tasks[static_cast<std::size_t>(t)].m_offset, grid, hood, positions[static_cast<std::size_t>(t)]);
            }
#pragma omp single
            {
                merged.clear();
                for (std::size_t t = 0; t < tasks.size(); ++t) {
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
                }
                remaining = !subVoxels.empty();
            }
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
