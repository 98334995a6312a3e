// The candidate cells of a fluid simplification run: the sums of the fine particles over the cells of the candidate
// tree, by pairing its leaves with the particle trees or through a chunk's voxel lookup, the collection of the cells
// that merge, and the coarse particles of the merged cells.

#include "core/domains/simulation_domain_boundary.h"
#include "core/solvers/fluid_resampling.h"
#include "core/solvers/fluid_resampling_detail.h"
#include "core/solvers/fluid_resampling_simplification_detail.h"
#include "core/solvers/particle_history.h"
#include "core/solvers/particles_to_add.h"
#include "core/solvers/sph_solver.h"
#include "core/spatial/simplify_candidate_node.h"
#include "core/utility/math/simd_float4.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <emmintrin.h>
#include <xmmintrin.h>

namespace Merix::Core::FluidSimplificationDetail {

constexpr float kTransitionFactor = 0.25f;
constexpr float kExcludedWeight = -9999999.0f;

void Run::accumulate(CellNode* chunk, const SolverInfo& s) const
{
    const float r = s.radius;
    const float k = inverseFineSpacing;
    pairs(
        chunk, s.tree->root(), r, [](const CellNode&) { return false; },
        [&](CellNode* leaf, const BVHNode* particles) {
            if (level(*leaf) >= maxLevel)
                return;
            const AABB cell = box(*leaf);
            for (std::uint32_t i = particles->m_begin; i < particles->m_end; ++i)
                addParticle(*leaf, cell, s, i, r, k);
        });
}

bool Run::joinsCells(const SolverInfo& s, std::uint32_t i) const
{
    return joinsCells(s, s.domains, i);
}

bool Run::joinsCells(const SolverInfo& s, const std::vector<const SimulationDomainBoundary*>& domains, std::uint32_t i)
{
    const std::uint8_t f = s.flags[i];
    vec3f scratch(0.0f, 0.0f, 0.0f);
    if ((f & (FluidResampling::kFlagScripted | FluidResampling::kFlagScriptedOther)) != 0
        && s.solver->particleShouldRemainScripted(i, scratch))
        return false;
    for (const SimulationDomainBoundary* domain : domains)
        if (domain->handledByBoundaryDomain(s.positions[i], scratch) != SimulationDomainBoundary::ignore)
            return false;
    return true;
}

void Run::addParticle(CellNode& leaf, const AABB& cell, const SolverInfo& s, std::uint32_t i, float r, float k) const
{
    if (!joinsCells(s, i) || !cubeTouches(s.positions[i], r, cell))
        return;
    contribute(leaf, cell, s, i, r, k, (*filter)(s.solver, i));
}

Run::ParticleItems Run::itemsOf(const SolverInfo& s, std::uint32_t i)
{
    return { s.velocities ? s.velocities[i] : vec3f(0.0f, 0.0f, 0.0f), s.pressures ? s.pressures[i] : 0.0f,
        s.temperatures ? s.temperatures[i] : 0.0f, s.spacing, s.ids[i], static_cast<std::uint8_t>(s.level) };
}

template <class Sums>
bool Run::counts(Sums& leaf, float w, std::uint32_t id, std::uint8_t level)
{
    if (std::abs(w) < kTinyWeight)
        return false;
    if (w > leaf.m_maxWeight) {
        leaf.m_maxWeight = w;
        leaf.m_parentLevel = level;
        leaf.m_parentId = id;
    }
    return true;
}

void Run::addWeighted(CellNode& leaf, float w, const ParticleItems& p)
{
    if (!counts(leaf, w, p.id, p.level))
        return;
    const vec3f v = p.velocity;
    const float total = leaf.m_weight + w;
    const vec3f mean = leaf.m_meanVelocity;
    const vec3f next = total != 0.0f ? mean + (v - mean) * (w / total) : v;
    for (int a = 0; a < 3; ++a)
        leaf.m_velocitySpread[a] += w * (v[a] - mean[a]) * (v[a] - next[a]);
    leaf.m_meanVelocity = next;
    leaf.m_weight = total;
    leaf.m_pressureSum += w * p.pressure;
    leaf.m_temperatureSum += w * p.temperature;
    leaf.m_spacingSum += w * p.spacing;
}

Run::LaneItems Run::laneItemsOf(const SolverInfo& s, std::uint32_t i)
{
    return { s.velocities ? lanesOf(s.velocities[i]) : Math::simd_float4(),
        Math::simd_float4(
            s.pressures ? s.pressures[i] : 0.0f, s.temperatures ? s.temperatures[i] : 0.0f, s.spacing, 0.0f),
        s.ids[i], static_cast<std::uint8_t>(s.level) };
}

void Run::addWeighted(CellSums& leaf, float w, const LaneItems& p)
{
    if (!counts(leaf, w, p.id, p.level))
        return;
    const Math::simd_float4 v = p.velocity;
    const float total = leaf.m_weight + w;
    const Math::simd_float4 mean = leaf.m_meanVelocity;
    const Math::simd_float4 next = total != 0.0f ? mean + (v - mean) * Math::simd_float4(w / total) : v;
    const Math::simd_float4 weight(w);
    leaf.m_velocitySpread += weight * (v - mean) * (v - next);
    leaf.m_meanVelocity = next;
    leaf.m_weight = total;
    leaf.m_itemSums += weight * p.items;
}

void Run::contribute(
    CellNode& leaf, const AABB& cell, const SolverInfo& s, std::uint32_t i, float r, float k, bool filtered) const
{
    addWeighted(leaf, filtered ? kExcludedWeight : overlap(s.positions[i], r, cell, k), itemsOf(s, i));
}

void Run::prepareChunk(CellNode* chunk, ChunkCells& cells) const
{
    cells.leaves.clear();
    cells.places.clear();
    cells.origin = chunk->m_voxelOrigin;
    cells.extent = chunk->m_log2Extent;
    cells.slot.resize(voxelCount(chunk->m_log2Extent));
    CellTree::traverseLeaves(
        chunk,
        [&](CellNode* leaf) {
            const auto number = static_cast<std::uint32_t>(cells.leaves.size());
            ChunkCell& cell = cells.leaves.emplace_back();
            ChunkCellPlace& place = cells.places.emplace_back();
            place.node = leaf;
            place.box = box(*leaf);
            cell.scaledMin = lanesOf(place.box.min()) * Math::simd_float4(inverseFineSpacing);
            cell.scaledMax = lanesOf(place.box.max()) * Math::simd_float4(inverseFineSpacing);
            cell.origin = leaf->m_voxelOrigin;
            cell.kind = level(*leaf) >= maxLevel      ? 0
                : voxelCount(leaf->m_log2Extent) == 1 ? ChunkCell::kOpenVoxel
                                                      : ChunkCell::kOpenCells;
            const Math::vec3i& o = leaf->m_voxelOrigin;
            const std::int32_t ex = voxelExtent(leaf->m_log2Extent[0]);
            const std::int32_t ey = voxelExtent(leaf->m_log2Extent[1]);
            const std::int32_t ez = voxelExtent(leaf->m_log2Extent[2]);
            for (std::int32_t z = o[2]; z < o[2] + ez; ++z)
                for (std::int32_t y = o[1]; y < o[1] + ey; ++y)
                    std::fill_n(cells.slot.data() + cells.index(o[0], y, z), ex, number);
        },
        [](const CellNode* node) { return CellTraits::isInner(*node); });
}

void Run::accumulateDirect(ChunkCells& cells, const AABB& chunkBox, const SolverInfo& s) const
{
    const float r = s.radius;
    cells.near.clear();
    leavesNear(s.tree->root(), chunkBox, r, [&cells](const BVHNode* leaf) { cells.near.push_back(leaf); });
    // Everything the loop reads is held here: the sums' stores go through lane types, which may alias any
    // object whose address is known elsewhere. The columns are copied without the domain list, which would
    // allocate.
    SolverInfo own;
    own.solver = s.solver;
    own.positions = s.positions;
    own.ids = s.ids;
    own.flags = s.flags;
    own.velocities = s.velocities;
    own.pressures = s.pressures;
    own.temperatures = s.temperatures;
    own.spacing = s.spacing;
    own.level = s.level;
    const unsigned d = dimension;
    const FluidResampling::SimplificationFilter& accepts = *filter;
    const __m128 reach = _mm_set1_ps(r);
    const __m128 k = _mm_set1_ps(inverseFineSpacing);
    const unsigned rowShift = cells.extent[0];
    const unsigned sliceShift = cells.extent[0] + cells.extent[1];
    const std::size_t rowStride = std::size_t(1) << rowShift;
    const std::size_t sliceStride = std::size_t(1) << sliceShift;
    const std::uint32_t* const slot = cells.slot.data();
    ChunkCell* const leaves = cells.leaves.data();
    const ChunkCellPlace* const places = cells.places.data();
    const VoxelAxes grid = axes();
    const VoxelAxes::Range range = VoxelAxes::range(cells.origin, cells.extent);
    const Math::vec3i origin = cells.origin;
    const std::size_t numNear = cells.near.size();
    const BVHNode* const* const near = cells.near.data();
    for (std::size_t n = 0; n < numNear; ++n) {
        const BVHNode* const particles = near[n];
        const __m128 leafMin = lanesOf(particles->m_aabb.min()).m_Value;
        const __m128 leafMax = lanesOf(particles->m_aabb.max()).m_Value;
        for (std::uint32_t i = particles->m_begin, end = particles->m_end; i < end; ++i) {
            const vec3f& x = own.positions[i];
            const __m128 centre = lanesOf(x).m_Value;
            const __m128 below = _mm_sub_ps(centre, reach);
            const __m128 above = _mm_add_ps(centre, reach);
            VoxelAxes::Spans spans;
            if (!grid.spans(x, r, below, above, range, spans) || !joinsCells(own, s.domains, i))
                continue;
            const bool reachesAll = VoxelAxes::reachesEveryCell(leafMin, leafMax, reach, spans);
            // The filter is asked once, at the first cell the particle touches; the items are read then too.
            int filtered = -1;
            LaneItems items {};
            const Math::simd_float4 lo = _mm_mul_ps(below, k);
            const Math::simd_float4 hi = _mm_mul_ps(above, k);
            const Math::vec3i first = spans.first;
            const std::int32_t nx = spans.last[0] - first[0];
            const std::int32_t ny = spans.last[1] - first[1];
            const std::int32_t nz = spans.last[2] - first[2];
            // The voxel numbers of the spans, x fastest, walked by their strides.
            const std::uint32_t* slice = slot + blockIndex(origin, rowShift, sliceShift, first[0], first[1], first[2]);
            for (std::int32_t dz = 0; dz <= nz; ++dz, slice += sliceStride) {
                const std::uint32_t* row = slice;
                for (std::int32_t dy = 0; dy <= ny; ++dy, row += rowStride)
                    for (std::int32_t dv = 0; dv <= nx; ++dv) {
                        const std::uint32_t number = row[dv];
                        ChunkCell& cell = leaves[number];
                        // A leaf of several voxels is taken at its first voxel in the spans only.
                        if (cell.kind != ChunkCell::kOpenVoxel
                            && (cell.kind == 0 || first[0] + dv != std::max(cell.origin[0], first[0])
                                || first[1] + dy != std::max(cell.origin[1], first[1])
                                || first[2] + dz != std::max(cell.origin[2], first[2])))
                            continue;
                        // The spans make the cube touch the leaf; the pairing's box test remains, unless it is
                        // known to pass for every cell of the spans.
                        if (!reachesAll && !boxesOverlap(places[number].box, particles->m_aabb, r))
                            continue;
                        if (filtered < 0) {
                            filtered = accepts(own.solver, i) ? 1 : 0;
                            items = laneItemsOf(own, i);
                        }
                        addWeighted(cell.sums,
                            filtered != 0 ? kExcludedWeight : laneOverlap(d, lo, hi, cell.scaledMin, cell.scaledMax),
                            items);
                    }
            }
        }
    }
}

void Run::storeChunk(const ChunkCells& cells)
{
    for (std::size_t n = 0; n < cells.leaves.size(); ++n) {
        const ChunkCell& cell = cells.leaves[n];
        if (cell.kind == 0)
            continue;
        CellNode& node = *cells.places[n].node;
        node.m_weight = cell.sums.m_weight;
        node.m_meanVelocity = lanes3(cell.sums.m_meanVelocity);
        node.m_velocitySpread = lanes3(cell.sums.m_velocitySpread);
        const vec3f items = lanes3(cell.sums.m_itemSums);
        node.m_pressureSum = items[0];
        node.m_temperatureSum = items[1];
        node.m_spacingSum = items[2];
        node.m_maxWeight = cell.sums.m_maxWeight;
        node.m_parentId = cell.sums.m_parentId;
        node.m_parentLevel = cell.sums.m_parentLevel;
    }
}

bool Run::passesTransition(int e, const vec3f& c) const
{
    const SphSolver* target = coarse[static_cast<std::size_t>(e)];
    float sum = 0.0f;
    for (const SolverInfo& s : infos) {
        if (s.level >= e)
            continue;
        const auto& kernels = target->cubicSplineKernels();
        const Kernel::CubicSplineKernel* kernel = &kernels.own();
        float q = 1.0f;
        if (s.solver->spacing() != target->spacing()) {
            kernel = kernels.pairwise().get(s.solver->uniqueID());
            // Without a cross kernel the solver is left out of the sum.
            if (!kernel)
                continue;
            q = static_cast<float>(
                s.particleVolume / std::pow(kernel->spacing(), static_cast<double>(kernel->dimension())));
        }
        const auto h = static_cast<float>(kernel->supportRadius());
        const float inverse = kernel->inverseSupportRadius();
        const float normalisation = kernel->radiusAgnosticValueCoefficient();
        const AABB query(c - vec3f(h, h, h), c + vec3f(h, h, h));
        particlesIn(*s.tree, s.tree->root(), query, [&](std::uint32_t j, const BVHNode*) {
            const float contribution
                = normalisation * FluidResamplingDetail::cubicShape((s.positions[j] - c).length() * inverse) * q;
            sum += contribution;
            if (contribution > kTinyWeight && (*filter)(s.solver, j))
                sum = 9999999.0f;
        });
    }
    return !(static_cast<double>(sum) > kTransitionFactor * target->refineToTransitionLevelThreshold());
}

void Run::select(CellNode* chunk, std::vector<std::vector<CellNode*>>& picked) const
{
    CellTree::preOrderTraversal(chunk, [&](CellNode* node) {
        if (!isCube(*node) || !node->m_eligible)
            return true;
        const int e = level(*node);
        const AABB cell = box(*node);
        const vec3f c = (cell.min() + cell.max()) * 0.5f;
        if (allSph && e > 0 && !passesTransition(e, c))
            return true;
        picked[static_cast<std::size_t>(e)].push_back(node);
        node->m_merged = true;
        return false;
    });
}

void Run::writeCoarseParticle(
    const CellNode& node, ParticlesToAdd& batch, std::size_t k, ParticleHistory::ParticleWithParent& parent) const
{
    const AABB cell = box(node);
    batch.m_positions.data()[k] = (cell.min() + cell.max()) * 0.5f;
    batch.m_parentInfos.data()[k] = ParentIdAndLevel { node.m_parentId, node.m_parentLevel };
    if (batch.m_velocities.buffer())
        batch.m_velocities.data()[k] = node.m_meanVelocity;
    if (batch.m_pressures.buffer())
        batch.m_pressures.data()[k] = node.m_pressureSum;
    if (batch.m_temperatures.buffer())
        batch.m_temperatures.data()[k] = node.m_temperatureSum;
    parent = { 0, node.m_parentId, node.m_parentLevel };
}

} // namespace Merix::Core::FluidSimplificationDetail
