// The removal of a fluid simplification run: the scores of the fine particles by their overlap with the merged cells,
// formed through the whole-grid lookup or by pairing the trees, the regional balance that marks the best-scored
// particles of each region for deletion, and the keys in which the global balance walks the records.

#include "core/parallel/op_list.h"
#include "core/solvers/fluid_resampling.h"
#include "core/solvers/fluid_resampling_simplification_detail.h"
#include "core/solvers/sph_solver.h"
#include "core/spatial/simplify_candidate_node.h"
#include "core/utility/math/simd_float4.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <emmintrin.h>
#include <xmmintrin.h>

namespace Merix::Core::FluidSimplificationDetail {

void Run::rankMerged(CellNode* chunk, std::uint32_t rank)
{
    CellTree::preOrderTraversal(chunk, [&](CellNode* node) {
        if (node->m_merged) {
            const AABB cell = box(*node);
            mergedBoxes[rank] = { lanesOf(cell.min()), lanesOf(cell.max()) };
            fillVoxels(mergedRankOf, *node, ++rank);
            return false;
        }
        if (!CellTraits::isInner(*node))
            fillVoxels(mergedRankOf, *node, std::uint32_t(0));
        return true;
    });
}

Run::ScoreLanes Run::scoreLanes() const
{
    const CellNode& root = *tree.root();
    return { axes(), VoxelAxes::range(root.m_voxelOrigin, root.m_log2Extent), root.m_log2Extent[0],
        static_cast<std::uint8_t>(root.m_log2Extent[0] + root.m_log2Extent[1]) };
}

float Run::directScore(const ScoreLanes& lanes, const SolverInfo& s, std::uint32_t i, const AABB& leafBox,
    std::vector<std::uint32_t>& ranks) const
{
    const float r = s.radius;
    float score = s.bonus;
    const vec3f& x = s.positions[i];
    const __m128 reach = _mm_set1_ps(r);
    const __m128 centre = lanesOf(x).m_Value;
    const __m128 below = _mm_sub_ps(centre, reach);
    const __m128 above = _mm_add_ps(centre, reach);
    VoxelAxes::Spans spans;
    if (!lanes.grid.spans(x, r, below, above, lanes.root, spans))
        return score;
    const Math::vec3i& first = spans.first;
    const Math::vec3i& last = spans.last;
    // The merged cells in pre-order, each once: a short sorted list on the stack for the usual few voxels, else
    // the thread's list.
    const std::size_t span = static_cast<std::size_t>(last[0] - first[0] + 1)
        * static_cast<std::size_t>(last[1] - first[1] + 1) * static_cast<std::size_t>(last[2] - first[2] + 1);
    constexpr std::size_t kShortList = 64;
    std::uint32_t shortList[kShortList];
    std::uint32_t* list = shortList;
    if (span > kShortList) {
        ranks.resize(span);
        list = ranks.data();
    }
    std::size_t count = 0;
    const std::size_t rowStride = std::size_t(1) << lanes.rowShift;
    const std::size_t sliceStride = std::size_t(1) << lanes.sliceShift;
    const Math::vec3i& origin = lanes.root.lo;
    const std::uint32_t* slice
        = mergedRankOf + blockIndex(origin, lanes.rowShift, lanes.sliceShift, first[0], first[1], first[2]);
    const std::int32_t nx = last[0] - first[0];
    const std::int32_t ny = last[1] - first[1];
    const std::int32_t nz = last[2] - first[2];
    for (std::int32_t dz = 0; dz <= nz; ++dz, slice += sliceStride) {
        const std::uint32_t* row = slice;
        for (std::int32_t dy = 0; dy <= ny; ++dy, row += rowStride)
            for (std::int32_t dv = 0; dv <= nx; ++dv) {
                const std::uint32_t rank = row[dv];
                if (rank == 0)
                    continue;
                // Insertion from the top; a cell met again at a further voxel is moved back out.
                std::size_t at = count;
                while (at > 0 && list[at - 1] > rank) {
                    list[at] = list[at - 1];
                    --at;
                }
                if (at > 0 && list[at - 1] == rank) {
                    std::copy(list + at + 1, list + count + 1, list + at);
                    continue;
                }
                list[at] = rank;
                ++count;
            }
    }
    if (count == 0)
        return score;
    // The spans make the cube touch the cell; the pairing's box test remains. The particle's bounds are formed
    // once, in lanes, as `overlap` forms them per axis.
    const __m128 leafMin = lanesOf(leafBox.min()).m_Value;
    const __m128 leafMax = lanesOf(leafBox.max()).m_Value;
    const bool reachesAll = VoxelAxes::reachesEveryCell(leafMin, leafMax, reach, spans);
    const Math::simd_float4 scale(s.inverseSpacing);
    const Math::simd_float4 lo = Math::simd_float4(below) * scale;
    const Math::simd_float4 hi = Math::simd_float4(above) * scale;
    const unsigned d = dimension;
    for (std::size_t m = 0; m < count; ++m) {
        const LaneBox& cell = mergedBoxes[list[m] - 1];
        if (!reachesAll && !VoxelAxes::leafReaches(leafMin, leafMax, reach, cell.min.m_Value, cell.max.m_Value))
            continue;
        score += laneOverlap(d, lo, hi, cell.min * scale, cell.max * scale);
    }
    return score;
}

void Run::score(const SolverInfo& s, const BVHNode* chunk, std::vector<std::uint32_t>& ranks)
{
    ParticleCellOverlap* const out = records.data() + s.firstRecord;
    if (mergedRankOf) {
        const std::uint8_t* const state = recordState + s.firstRecord;
        const ScoreLanes lanes = scoreLanes();
        leavesOf(chunk, [&](const BVHNode* particles) {
            for (std::uint32_t i = particles->m_begin; i < particles->m_end; ++i)
                if (state[i] == kRecordOpen)
                    out[i].score = directScore(lanes, s, i, particles->m_aabb, ranks);
        });
        return;
    }
    const float r = s.radius;
    const float k = 1.0f / s.spacing;
    pairs(
        tree.root(), chunk, r, [](const CellNode& v) { return v.m_merged; },
        [&](CellNode* v, const BVHNode* particles) {
            if (!v->m_merged)
                return;
            const AABB cell = box(*v);
            for (std::uint32_t i = particles->m_begin; i < particles->m_end; ++i)
                if (cubeTouches(s.positions[i], r, cell))
                    out[i].score += overlap(s.positions[i], r, cell, k);
        });
}

std::uint64_t Run::rankKey(float score, std::size_t g)
{
    const auto bits = std::bit_cast<std::uint32_t>(score);
    const std::uint32_t ascending = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    return static_cast<std::uint64_t>(~ascending) << 32 | static_cast<std::uint64_t>(g);
}

std::span<std::uint64_t> Run::nonZeroKeys(int threads, std::unique_ptr<std::uint64_t[]>& store) const
{
    constexpr std::size_t kBlock = std::size_t(1) << 15;
    const std::size_t blocks = (records.size() + kBlock - 1) / kBlock;
    std::vector<std::size_t> first(blocks + 1, 0);
    std::span<std::uint64_t> out;
    ParallelUtils::OpList<> list(threads);
    list.map(blocks, [this, &first](std::size_t b) {
        const std::size_t end = std::min(records.size(), (b + 1) * kBlock);
        std::size_t count = 0;
        for (std::size_t g = b * kBlock; g < end; ++g)
            count += records[g].score != 0.0f ? 1 : 0;
        first[b + 1] = count;
    });
    list.addMaster([&first, &out, &store, blocks]() {
        for (std::size_t b = 0; b < blocks; ++b)
            first[b + 1] += first[b];
        // Twice the keys: the second half is the sort's scratch.
        store = std::make_unique_for_overwrite<std::uint64_t[]>(2 * first[blocks]);
        out = std::span<std::uint64_t>(store.get(), first[blocks]);
    });
    list.map(blocks, [this, &first, &out](std::size_t b) {
        const std::size_t end = std::min(records.size(), (b + 1) * kBlock);
        std::uint64_t* to = out.data() + first[b];
        for (std::size_t g = b * kBlock; g < end; ++g)
            if (records[g].score != 0.0f)
                *to++ = rankKey(records[g].score, g);
    });
    list.execute();
    return out;
}

double Run::commonVolume() const
{
    double volume = 0.0;
    for (const SolverInfo& s : infos) {
        if (s.numRecords == 0)
            continue;
        if (volume != 0.0 && s.particleVolume != volume)
            return 0.0;
        volume = s.particleVolume;
    }
    return volume;
}

double Run::addedVolume(CellNode* region) const
{
    double added = 0.0;
    CellTree::preOrderTraversal(region, [&](CellNode* node) {
        if (!node->m_merged)
            return true;
        added += coarse[static_cast<std::size_t>(level(*node))]->particleVolume();
        return false;
    });
    return added;
}

void Run::commonVolumeTake(
    RegionalData& data, std::size_t open, double volume, double budget, double v0, std::size_t& taken, double& removed)
{
    std::vector<double>& after = data.removedAfter;
    if (!(budget == data.takeBudget && volume == data.takeVolume && v0 == data.takeV0)) {
        after.assign(1, 0.0);
        data.takeBudget = budget;
        data.takeVolume = volume;
        data.takeV0 = v0;
        data.takeStopped = false;
    }
    while (!data.takeStopped && after.size() - 1 < open) {
        const double sum = after.back();
        if (!(budget > sum + volume)) {
            data.takeStopped = true;
            break;
        }
        after.push_back(sum + volume);
        if (after.back() + v0 > budget)
            data.takeStopped = true;
    }
    taken = std::min(open, after.size() - 1);
    removed = after[taken];
}

double Run::balanceRegion(CellNode* region, double v0, RegionalData& data)
{
    const double added = addedVolume(region);
    if (v0 > added)
        return 0.0;
    const AABB cell = box(*region);
    std::vector<RegionCandidate>& candidates = data.candidates;
    candidates.clear();
    data.leaves.clear();
    // The unmarked candidates are counted as they come, with whether they share one volume.
    std::size_t open = 0;
    double volume = 0.0;
    bool oneVolume = true;
    const __m128 lower = lanesOf(cell.min()).m_Value;
    const __m128 upper = lanesOf(cell.max()).m_Value;
    for (const SolverInfo& s : infos) {
        particlesMaybeIn(s.tree->root(), cell, [&](std::uint32_t j, const BVHNode* leaf) {
            // min <= x < max on every axis, lane by lane.
            const __m128 x = lanesOf(s.positions[j]).m_Value;
            if ((_mm_movemask_ps(_mm_and_ps(_mm_cmple_ps(lower, x), _mm_cmplt_ps(x, upper))) & 0x7) != 0x7)
                return;
            const auto g = static_cast<std::uint32_t>(s.firstRecord + j);
            candidates.push_back({ records[g].score, g });
            data.leaves.push_back(leaf);
            if (s.flags[j] == FluidResampling::kFlagDeleted)
                return;
            if (open > 0 && s.particleVolume != volume)
                oneVolume = false;
            volume = s.particleVolume;
            ++open;
        });
    }
    const double budget = added + 0.001 * v0;
    std::size_t taken = 0;
    double common = 0.0;
    if (oneVolume)
        commonVolumeTake(data, open, volume, budget, v0, taken, common);
    // A region whose particles all go (a calm region merged whole) needs neither scores nor order.
    // Without particles deleted before the run, every candidate is open.
    const bool allOpen = open == candidates.size();
    if (oneVolume && taken == open) {
        for (const RegionCandidate& candidate : candidates)
            if (allOpen || !isMarked(records[candidate.record]))
                markRecord(candidate.record);
        return common;
    }
    if (oneVolume && taken == 0)
        return 0.0;
    if (!scored) {
        const ScoreLanes lanes = scoreLanes();
        for (std::size_t n = 0; n < candidates.size(); ++n) {
            const std::uint32_t g = candidates[n].record;
            if (recordState[g] != kRecordOpen)
                continue;
            ParticleCellOverlap& record = records[g];
            record.score
                = directScore(lanes, infos[record.infoIndex], record.particleIndex, data.leaves[n]->m_aabb, data.ranks);
            candidates[n].score = record.score;
            recordState[g] = kRecordScored;
        }
    }
    const auto higher = [](const RegionCandidate& x, const RegionCandidate& y) { return x.score > y.score; };
    if (oneVolume) {
        // The unmarked ones to the front, and the best `taken` of them before the others.
        const auto openEnd = allOpen
            ? candidates.end()
            : std::partition(candidates.begin(), candidates.end(),
                [this](const RegionCandidate& candidate) { return !isMarked(records[candidate.record]); });
        std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(taken), openEnd, higher);
        for (std::size_t n = 0; n < taken; ++n)
            markRecord(candidates[n].record);
        return common;
    }
    // The scores travel with the indices: the sort compares the same values in the same places as one
    // reading them through the indices, so the order, ties included, is the same.
    std::sort(candidates.begin(), candidates.end(), higher);
    double removed = 0.0;
    for (const RegionCandidate& candidate : candidates) {
        const std::uint32_t g = candidate.record;
        ParticleCellOverlap& record = records[g];
        if (isMarked(record))
            continue;
        const double volume = infos[record.infoIndex].particleVolume;
        if (budget > removed + volume) {
            mark(record);
            removed += volume;
        }
        if (removed + v0 > budget)
            break;
    }
    return removed;
}

} // namespace Merix::Core::FluidSimplificationDetail
