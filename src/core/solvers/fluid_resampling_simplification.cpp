// Merging full, calm cells of a chain's fine particles into coarse particles, and removing the same volume.

#include "core/distribution/mpi_world.h"
#include "core/domains/simulation_domain_boundary.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/sort.h"
#include "core/solvers/cohesion/simplify_candidate_volume.h"
#include "core/solvers/fluid_resampling.h"
#include "core/solvers/fluid_resampling_detail.h"
#include "core/solvers/particle_history.h"
#include "core/solvers/particles_to_add.h"
#include "core/solvers/sph_solver.h"
#include "core/spatial/collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/simplify_candidate_node.h"
#include "core/utility/error_reporting.h"
#include "core/utility/inline_singleton.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace Merix::Core {

namespace {

using FluidResamplingDetail::enabledColumn;
using Math::vec3f;
using CellNode = SimplifyCandidateNode;
using CellTree = SimplifyCandidateBVH;
using CellTraits = BVHNodeTraits<SimplifyCandidateNode>;

constexpr float kFillFraction = 0.9f;
constexpr double kLevelWeight = 0.001;
constexpr float kTransitionFactor = 0.25f;
constexpr float kExcludedWeight = -9999999.0f;
constexpr float kTinyWeight = 1e-6f;

/// One record per particle of the run: its removal priority and where it lives.
struct ParticleCellOverlap
{
    float score;
    std::uint32_t particleIndex;
    std::uint32_t infoIndex;
};

/// A record of a region's balance with its score beside it.
struct RegionCandidate
{
    float score;
    std::uint32_t record;
};

/// A participating object with what the passes read of its solver, resolved once per run.
struct SolverInfo
{
    ParticleSolver* solver = nullptr;
    ColliderObject* colliderObject = nullptr;
    int level = 0;
    const ParticleBVH* tree = nullptr;
    const vec3f* positions = nullptr;
    const unsigned int* ids = nullptr;
    std::uint8_t* flags = nullptr;
    const vec3f* velocities = nullptr;
    const float* pressures = nullptr;
    const float* temperatures = nullptr;
    float radius = 0.0f;
    float spacing = 0.0f;
    double particleVolume = 0.0;
    unsigned refinementLevel = 0;
    std::size_t firstRecord = 0;
    std::size_t numRecords = 0;
    /// The active domains of the chain's coarsest solver, asked whether they handle a particle.
    std::vector<const SimulationDomainBoundary*> domains;
};

bool boxesOverlap(const AABB& a, const AABB& b, float margin)
{
    for (int axis = 0; axis < 3; ++axis)
        if (!(b.min()[axis] <= a.max()[axis] + margin && b.max()[axis] >= a.min()[axis] - margin))
            return false;
    return true;
}

double boxVolume(const AABB& box)
{
    const vec3f e = box.max() - box.min();
    return static_cast<double>(e[0]) * e[1] * e[2];
}

/// The whole state of one run, shared read-only by the parallel passes apart from the nodes and records each
/// task owns.
struct Run
{
    const FluidResampling::SimplificationFilter* filter = nullptr;
    std::vector<SolverInfo> infos;
    std::vector<SphSolver*> coarse;
    unsigned dimension = 3;
    int maxLevel = 0;
    bool allSph = true;
    double absVelocityLimit = 0.0;
    double relVelocityLimit = 0.0;
    double lowerDiameter = 0.0;
    double upperDiameter = 0.0;
    float inverseFineSpacing = 1.0f;
    CellTree tree;
    float voxelVolume = 1.0f;
    std::vector<ParticleCellOverlap> records;

    AABB box(const CellNode& node) const { return tree.m_container.cellBox(node); }
    /// The simulated axes: x and y in 2D, all in 3D, and y in 1D, the axis one-dimensional solvers keep.
    int axis(unsigned n) const { return dimension == 1 ? 1 : static_cast<int>(n); }
    int level(const CellNode& node) const
    {
        int e = node.m_log2Extent[axis(0)];
        for (unsigned n = 1; n < dimension; ++n)
            e = std::max<int>(e, node.m_log2Extent[axis(n)]);
        return e;
    }
    bool isCube(const CellNode& node) const
    {
        for (unsigned n = 1; n < dimension; ++n)
            if (node.m_log2Extent[axis(n)] != node.m_log2Extent[axis(0)])
                return false;
        return true;
    }
    /// Overlap of the cube [x - r, x + r] with `box` per simulated axis, in units of 1 / k, multiplied in double.
    float overlap(const vec3f& x, float r, const AABB& box, float k) const
    {
        double w = 1.0;
        for (unsigned n = 0; n < dimension; ++n) {
            const int a = axis(n);
            w *= static_cast<double>(
                std::min((x[a] + r) * k, box.max()[a] * k) - std::max((x[a] - r) * k, box.min()[a] * k));
        }
        return static_cast<float>(w);
    }
    static bool cubeTouches(const vec3f& x, float r, const AABB& box)
    {
        for (int a = 0; a < 3; ++a)
            if (!(x[a] - r <= box.max()[a] && x[a] + r >= box.min()[a]))
                return false;
        return true;
    }

    /// Pairs the voxel subtree of `v` with the particle subtree of `p` down to leaf pairs, voxel boxes widened by
    /// `margin`; `descendVoxel(v)` may stop the voxel side (it then stays whole), the larger side is split first.
    template <class Stop, class Leaf>
    void pairs(CellNode* v, const BVHNode* p, float margin, const Stop& stop, const Leaf& leaf) const
    {
        const AABB vbox = box(*v);
        if (!boxesOverlap(vbox, p->m_aabb, margin))
            return;
        const bool voxelInner = CellTraits::isInner(*v) && !stop(*v);
        const bool particleInner = p->isInner();
        if (!voxelInner && !particleInner) {
            leaf(v, p);
        } else if (voxelInner
            && (!particleInner
                || static_cast<double>(voxelCount(v->m_log2Extent)) * voxelVolume >= boxVolume(p->m_aabb))) {
            pairs(v->m_left, p, margin, stop, leaf);
            pairs(v->m_right, p, margin, stop, leaf);
        } else {
            pairs(v, p->m_left, margin, stop, leaf);
            pairs(v, p->m_right, margin, stop, leaf);
        }
    }

    /// Calls `f(j)` for every particle of `tree` inside the closed box.
    template <class F>
    static void particlesIn(const ParticleBVH& tree, const BVHNode* node, const AABB& query, const F& f)
    {
        if (!boxesOverlap(node->m_aabb, query, 0.0f))
            return;
        if (node->isInner()) {
            particlesIn(tree, node->m_left, query, f);
            particlesIn(tree, node->m_right, query, f);
            return;
        }
        for (std::uint32_t j = node->m_begin; j < node->m_end; ++j)
            f(j);
    }

    // Candidate cells.

    void accumulate(CellNode* chunk, const SolverInfo& s) const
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

    void addParticle(CellNode& leaf, const AABB& cell, const SolverInfo& s, std::uint32_t i, float r, float k) const
    {
        const std::uint8_t f = s.flags[i];
        vec3f scratch(0.0f, 0.0f, 0.0f);
        if ((f & (FluidResampling::kFlagScripted | FluidResampling::kFlagScriptedOther)) != 0
            && s.solver->particleShouldRemainScripted(i, scratch))
            return;
        const vec3f x = s.positions[i];
        for (const SimulationDomainBoundary* domain : s.domains)
            if (domain->handledByBoundaryDomain(x, scratch) != SimulationDomainBoundary::ignore)
                return;
        if (!cubeTouches(x, r, cell))
            return;
        float w = overlap(x, r, cell, k);
        if ((*filter)(s.solver, i))
            w = kExcludedWeight;
        if (std::abs(w) < kTinyWeight)
            return;
        if (w > leaf.m_maxWeight) {
            leaf.m_maxWeight = w;
            leaf.m_parentLevel = static_cast<std::uint8_t>(s.level);
            leaf.m_parentId = s.ids[i];
        }
        const vec3f v = s.velocities ? s.velocities[i] : vec3f(0.0f, 0.0f, 0.0f);
        const float total = leaf.m_weight + w;
        const vec3f mean = leaf.m_meanVelocity;
        const vec3f next = total != 0.0f ? mean + (v - mean) * (w / total) : v;
        for (int a = 0; a < 3; ++a)
            leaf.m_velocitySpread[a] += w * (v[a] - mean[a]) * (v[a] - next[a]);
        leaf.m_meanVelocity = next;
        leaf.m_weight = total;
        leaf.m_pressureSum += w * (s.pressures ? s.pressures[i] : 0.0f);
        leaf.m_temperatureSum += w * (s.temperatures ? s.temperatures[i] : 0.0f);
        leaf.m_spacingSum += w * s.spacing;
    }

    /// Sub-cells of an inner cell of level e: the first nodes of lower level and the leaves below it.
    void aggregate(CellNode& node, int e, CellNode* below) const
    {
        if (CellTraits::isInner(*below) && level(*below) >= e) {
            aggregate(node, e, below->m_left);
            aggregate(node, e, below->m_right);
            return;
        }
        const float wc = below->m_weight;
        if (std::abs(wc) < kTinyWeight)
            return;
        if (wc > node.m_maxWeight) {
            node.m_maxWeight = wc;
            node.m_parentId = below->m_parentId;
            node.m_parentLevel = below->m_parentLevel;
        }
        const float total = node.m_weight + wc;
        const vec3f mean = node.m_meanVelocity;
        const vec3f mc = below->m_meanVelocity;
        const vec3f next = total != 0.0f ? mean + (mc - mean) * (wc / total) : mc;
        for (int a = 0; a < 3; ++a)
            node.m_velocitySpread[a] += wc * (mc[a] - next[a]) * (mc[a] - mean[a]);
        node.m_meanVelocity = next;
        node.m_weight = total;
        node.m_pressureSum += below->m_pressureSum * wc;
        node.m_temperatureSum += below->m_temperatureSum * wc;
        node.m_spacingSum += below->m_spacingSum * wc;
    }

    void evaluate(CellNode& node) const
    {
        if (CellTraits::isInner(node)) {
            if (!isCube(node) || level(node) >= maxLevel)
                return;
            const int e = level(node);
            aggregate(node, e, node.m_left);
            aggregate(node, e, node.m_right);
        }
        const float w = node.m_weight;
        if (w >= kTinyWeight) {
            for (int a = 0; a < 3; ++a)
                node.m_velocitySpread[a] = std::sqrt(node.m_velocitySpread[a] / w);
            node.m_pressureSum /= w;
            node.m_temperatureSum /= w;
            node.m_spacingSum /= w;
        }
        const AABB cell = box(node);
        double volume = 1.0;
        for (unsigned n = 0; n < dimension; ++n)
            volume *= static_cast<double>(
                cell.max()[axis(n)] * inverseFineSpacing - cell.min()[axis(n)] * inverseFineSpacing);
        if (!(static_cast<double>(w) > static_cast<double>(kFillFraction) * volume))
            return;
        const int e = level(node);
        if (e >= static_cast<int>(coarse.size()))
            return;
        const double u = static_cast<double>(node.m_spacingSum) / coarse[static_cast<std::size_t>(e)]->spacing();
        if (!(lowerDiameter <= u && u <= upperDiameter))
            return;
        const float speed = node.m_meanVelocity.length();
        const double b = speed > 1e-6f ? speed : 1e-6;
        for (unsigned n = 0; n < dimension; ++n) {
            const double sd = node.m_velocitySpread[axis(n)];
            if (!(sd < absVelocityLimit || std::abs(sd / b) < relVelocityLimit))
                return;
        }
        node.m_eligible = true;
    }

    /// The kernel-weighted volume of the particles at least two levels finer than a new particle of level e at c.
    bool passesTransition(int e, const vec3f& c) const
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
            particlesIn(*s.tree, s.tree->root(), query, [&](std::uint32_t j) {
                const float contribution
                    = normalisation * FluidResamplingDetail::cubicShape((s.positions[j] - c).length() * inverse) * q;
                sum += contribution;
                if (contribution > kTinyWeight && (*filter)(s.solver, j))
                    sum = 9999999.0f;
            });
        }
        return !(static_cast<double>(sum) > kTransitionFactor * target->refineToTransitionLevelThreshold());
    }

    /// Collects the merged cells of `chunk` per level, in pre-order; the particles are written later, once the
    /// counts of every chunk are known.
    void select(CellNode* chunk, std::vector<std::vector<CellNode*>>& picked) const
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

    /// The coarse particle of merged cell `node` into row k of `batch`, its lineage record into `parent`.
    void writeCoarseParticle(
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

    // Removal.

    void score(const SolverInfo& s, const BVHNode* chunk)
    {
        const float r = s.radius;
        const float k = 1.0f / s.spacing;
        ParticleCellOverlap* const out = records.data() + s.firstRecord;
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

    void mark(ParticleCellOverlap& record) const
    {
        infos[record.infoIndex].flags[record.particleIndex] = FluidResampling::kFlagDeleted;
        record.score = 0.0f;
    }
    bool isMarked(const ParticleCellOverlap& record) const
    {
        return infos[record.infoIndex].flags[record.particleIndex] == FluidResampling::kFlagDeleted;
    }

    double addedVolume(CellNode* region) const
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

    /// The regional balance of one region: the best-scored particles inside its box (half-open) go first.
    double balanceRegion(CellNode* region, double v0, std::vector<RegionCandidate>& candidates)
    {
        const double added = addedVolume(region);
        if (v0 > added)
            return 0.0;
        const AABB cell = box(*region);
        candidates.clear();
        for (const SolverInfo& s : infos) {
            particlesIn(*s.tree, s.tree->root(), cell, [&](std::uint32_t j) {
                const vec3f& x = s.positions[j];
                for (int a = 0; a < 3; ++a)
                    if (!(cell.min()[a] <= x[a] && x[a] < cell.max()[a]))
                        return;
                const auto g = static_cast<std::uint32_t>(s.firstRecord + j);
                candidates.push_back({ records[g].score, g });
            });
        }
        // The scores travel with the indices: the sort compares the same values in the same places as one
        // reading them through the indices, so the order, ties included, is the same.
        std::sort(candidates.begin(), candidates.end(),
            [](const RegionCandidate& a, const RegionCandidate& b) { return a.score > b.score; });
        const double budget = added + 0.001 * v0;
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
};

struct RegionalData
{
    double removed = 0.0;
    std::vector<RegionCandidate> candidates;
};

} // namespace

bool FluidResampling::performFluidSimplification(
    std::vector<ColliderObject*> objects, const SimplificationFilter& filter)
{
    const std::string kNotSolvers = "Collider objects passed to performFluidSimplification must be ParticleSolvers!";
    Run run;
    run.filter = &filter;
    std::size_t numRecords = 0;
    std::vector<const ParticleBVH*> fineTrees;
    for (ColliderObject* object : objects) {
        auto* solver = object && object->m_object ? dynamic_cast<ParticleSolver*>(object->m_object) : nullptr;
        if (!solver)
            throwCritical<std::runtime_error>(kNotSolvers);
        SolverInfo info;
        info.solver = solver;
        info.colliderObject = object;
        info.level = static_cast<int>(solver->getSimplificationLevel());
        info.tree = &object->m_bvh;
        const BVHNode* root = object->m_bvh.root();
        info.firstRecord = numRecords;
        info.numRecords = root->m_end > root->m_begin ? root->m_end - root->m_begin : 0;
        numRecords += info.numRecords;
        run.allSph = run.allSph && dynamic_cast<SphSolver*>(solver) != nullptr;
        if (solver->finerSolver())
            if (auto* sph = dynamic_cast<SphSolver*>(solver))
                run.coarse.push_back(sph);
        if (solver->coarserSolver())
            fineTrees.push_back(&object->m_bvh);
        run.infos.push_back(std::move(info));
    }
    if (run.infos.empty())
        return false;
    ParticleSolver* const finest = run.infos.front().solver->finestSolver();
    run.dimension = std::clamp(run.infos.front().solver->dimensionExponent(), 1u, 3u);
    const double s0 = finest->spacing();
    SimplifyCandidateVolume volume;
    volume.m_particleTrees = fineTrees;
    volume.m_dimension = static_cast<int>(run.dimension);
    volume.m_cellSize = 2.0 * s0;
    if (fineTrees.empty() || run.coarse.empty())
        return false;

    std::stable_sort(run.coarse.begin(), run.coarse.end(), [](const SphSolver* a, const SphSolver* b) {
        return a->getSimplificationLevel() < b->getSimplificationLevel();
    });
    const SphSolver* coarsest = run.coarse.back();
    run.maxLevel = static_cast<int>(coarsest->getSimplificationLevel());
    run.absVelocityLimit = coarsest->mergeMaxVelDeviation() * coarsest->spacing();
    run.relVelocityLimit = 0.01 * coarsest->mergeMaxRelativeVelDeviation();
    run.lowerDiameter = 0.01 * coarsest->minParticleDiameterForMerging();
    run.upperDiameter = 0.01 * coarsest->maxParticleDiameterForMerging();
    run.inverseFineSpacing = static_cast<float>(1.0 / s0);

    // What the passes read of every solver, on this thread.
    for (std::size_t n = 0; n < run.infos.size(); ++n) {
        SolverInfo& s = run.infos[n];
        BufferSet& columns = s.solver->particleColumns();
        s.positions = s.solver->positionRef().data();
        s.ids = columns.getTypedBuffer<unsigned int>("ID")->typedData();
        s.flags = s.solver->particleStates();
        s.velocities = enabledColumn<vec3f>(columns, "Velocity");
        s.pressures = enabledColumn<float>(columns, "Pressure");
        s.temperatures = enabledColumn<float>(columns, "temperature");
        s.radius = static_cast<float>(s.solver->particleRadius());
        s.spacing = static_cast<float>(s.solver->spacing());
        s.particleVolume = s.solver->particleVolume();
        s.refinementLevel = s.solver->getRefinementLevel();
        if (const Collider* collider = s.solver->coarsestSolver()->m_collider)
            for (const SimulationDomainBoundary* domain : collider->simulationBoundaries())
                if (domain->behavior() != Node::NodeState::inactive)
                    s.domains.push_back(domain);
    }

    run.tree.m_container.setupGrid(2.0, s0, &volume);
    run.voxelVolume
        = run.tree.m_container.m_voxelSize * run.tree.m_container.m_voxelSize * run.tree.m_container.m_voxelSize;
    run.tree.buildBVH(CellTree::ThreadedBuildInterface(4096, 1));
    const int threads = OMP::get_max_threads();
    const auto targets = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<float>(threads) * 10.0f));
    const std::uint64_t chunkSize = voxelCount(run.tree.root()->m_log2Extent) / targets;
    std::vector<CellNode*> chunks;
    run.tree.getNodeChunks(run.tree.root(), &chunks,
        static_cast<std::uint32_t>(std::min<std::uint64_t>(chunkSize, std::numeric_limits<std::uint32_t>::max())),
        static_cast<std::uint32_t>(targets));

    // Candidates and merged cells, chunk by chunk.
    run.records.resize(numRecords);
    std::vector<std::vector<std::vector<CellNode*>>> picked(
        chunks.size(), std::vector<std::vector<CellNode*>>(run.coarse.size()));
    {
        ParallelUtils::OpList<> list(threads);
        for (std::size_t n = 0; n < run.infos.size(); ++n) {
            const SolverInfo& s = run.infos[n];
            const auto bonus = static_cast<float>(s.refinementLevel * kLevelWeight);
            ParticleCellOverlap* const out = run.records.data() + s.firstRecord;
            list.map(
                s.numRecords,
                [out, bonus, n](std::size_t i) {
                    out[i] = { bonus, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(n) };
                },
                {}, ParallelUtils::NoBarrier);
        }
        list.map(
            chunks.size(),
            [&run, &chunks, &picked](std::size_t c) {
                for (const SolverInfo& s : run.infos)
                    run.accumulate(chunks[c], s);
                CellTree::postOrderTraversal(
                    chunks[c], [&run](CellNode* node) { run.evaluate(*node); }, [](const CellNode*) { return true; });
                run.select(chunks[c], picked[c]);
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
    }

    // Overlap scores over every object's own chunks; a tree without chunks ends the run here.
    std::vector<std::pair<std::size_t, const BVHNode*>> particleChunks;
    for (std::size_t n = 0; n < run.infos.size(); ++n)
        for (const BVHNode* chunk : run.infos[n].tree->nodeChunks())
            particleChunks.emplace_back(n, chunk);
    {
        ParallelUtils::OpList<> list(threads);
        list.map(
            particleChunks.size(),
            [&run, &particleChunks](
                std::size_t c) { run.score(run.infos[particleChunks[c].first], particleChunks[c].second); },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
    }

    // Appending: per coarse solver one batch in chunk order, so the order does not depend on the schedule. The
    // added volume is summed chunk by chunk and within a chunk solver by solver.
    std::vector<std::size_t> before(run.coarse.size());
    std::vector<std::vector<ParticleHistory::ParticleWithParent>> parents(run.coarse.size());
    std::vector<std::vector<std::size_t>> firstRow(run.coarse.size(), std::vector<std::size_t>(chunks.size() + 1, 0));
    double added = 0.0;
    std::size_t appended = 0;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
        for (std::size_t j = 0; j < run.coarse.size(); ++j) {
            const std::size_t count = picked[c][j].size();
            firstRow[j][c + 1] = firstRow[j][c] + count;
            if (count == 0)
                continue;
            added += static_cast<double>(count) * run.coarse[j]->particleVolume();
            appended += count;
        }
    }
    for (std::size_t j = 0; j < run.coarse.size(); ++j) {
        before[j] = run.coarse[j]->getNumParticles();
        const std::size_t total = firstRow[j][chunks.size()];
        if (total == 0)
            continue;
        ParticlesToAdd batch;
        batch.init(run.coarse[j]->particleColumns());
        std::vector<BufferSet::AbstractBuffer*> written;
        for (const auto& column : batch.m_particles.buffers())
            written.push_back(column.get());
        batch.m_particles.resizeForOverwrite(total, written);
        parents[j].resize(total);
        ParallelUtils::OpList<> list(threads);
        list.map(
            chunks.size(),
            [&run, &picked, &batch, &firstRow, &parents, j](std::size_t c) {
                const std::vector<CellNode*>& nodes = picked[c][j];
                for (std::size_t k = 0, row = firstRow[j][c]; k < nodes.size(); ++k, ++row)
                    run.writeCoarseParticle(*nodes[k], batch, row, parents[j][row]);
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
        run.coarse[j]->addParticles_withoutmpiFiltering(batch.m_particles, true, false);
    }
    picked.clear();

    // The count, not the volume, decides: tiny particle volumes must still get agreed IDs and lineage.
    const std::uint8_t nothing = appended == 0 ? 1 : 0;
    std::uint8_t nothingAnywhere = nothing;
    MPI::World* world = MPI::World::Instance();
    world->queueReduceGlobally(nothing, nothingAnywhere,
        [](std::uint8_t sofar, std::uint8_t next) { return static_cast<std::uint8_t>(sofar & next); });
    world->waitForMessages("Reducing noSimplification");
    if (nothingAnywhere != 0)
        return false;

    // Regional balance, then the global one over all records by score.
    const double v0 = finest->particleVolume();
    double removed = 0.0;
    {
        const auto create = [](int) { return RegionalData(); };
        ParallelUtils::OpList<unsigned char, decltype(create)> list(threads, create);
        list.mapWithLocalData(
            chunks.size(),
            [&run, &chunks, v0](std::size_t c, RegionalData& data) {
                CellTree::traverseLeaves(
                    chunks[c],
                    [&](CellNode* region) { data.removed += run.balanceRegion(region, v0, data.candidates); },
                    [&run](const CellNode* node) {
                        return CellTraits::isInner(*node) && !(run.isCube(*node) && run.level(*node) == 2);
                    });
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.addFold([&removed](RegionalData& data) { removed += data.removed; }, ParallelUtils::FoldOrdered);
        list.execute();
    }
    const auto byScore = [](const ParticleCellOverlap& a, const ParticleCellOverlap& b) { return a.score > b.score; };
    Sort& sorting = InlineSingleton<Sort>::Instance();
    sorting.sort(run.records.begin(), run.records.end(), static_cast<std::uint32_t>(threads), byScore);
    const double target = 0.5 * v0 + added;
    for (ParticleCellOverlap& record : run.records) {
        // A record marked before (regionally, or a particle deleted already) must not count twice.
        if (run.isMarked(record))
            continue;
        const double volume = run.infos[record.infoIndex].particleVolume;
        if (target > removed + volume) {
            run.mark(record);
            removed += volume;
        }
        if (removed + v0 > target)
            break;
    }

    // Agreed IDs (every worker, every coarse solver), final flags and lineage.
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> settle;
    for (std::size_t j = 0; j < run.coarse.size(); ++j) {
        const auto offset
            = static_cast<std::uint32_t>(synchronizeAddedParticleIdsMpi(run.coarse[j], parents[j].size()));
        settle.push_back(FluidResamplingDetail::settleAppendedParticles(run.coarse[j], before[j], parents[j], offset));
    }
    ParallelUtils::mergedExecution(settle);
    for (std::size_t j = 0; j < run.coarse.size(); ++j)
        run.coarse[j]->getParticleHistory()->addParticles(parents[j]);
    for (const SolverInfo& s : run.infos) {
        s.solver->setSortingConsistentWithCollider(false, true);
        s.solver->notifyCoarsening();
    }
    return true;
}

} // namespace Merix::Core
