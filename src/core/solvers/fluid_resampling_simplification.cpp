// Merging full, calm cells of a chain's fine particles into coarse particles, and removing the same volume: the run
// from its set-up to the agreed IDs of the coarse particles, with the test that decides whether a candidate cell
// merges. Its passes over the candidate cells and of the removal are in fluid_resampling_simplification_cells.cpp and
// fluid_resampling_simplification_removal.cpp.

#include "core/domains/simulation_domain_boundary.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/sort.h"
#include "core/solvers/cohesion/simplify_candidate_volume.h"
#include "core/solvers/fluid_resampling.h"
#include "core/solvers/fluid_resampling_detail.h"
#include "core/solvers/fluid_resampling_simplification_detail.h"
#include "core/solvers/particle_history.h"
#include "core/solvers/particles_to_add.h"
#include "core/solvers/sph_solver.h"
#include "core/spatial/collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/simplify_candidate_node.h"
#include "core/utility/error_reporting.h"
#include "core/utility/inline_singleton.h"
#include "core/workers/mpi_world.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace Merix::Core {

namespace {

using FluidResamplingDetail::enabledColumn;
using FluidSimplificationDetail::CellNode;
using FluidSimplificationDetail::CellTraits;
using FluidSimplificationDetail::CellTree;
using FluidSimplificationDetail::ChunkCells;
using FluidSimplificationDetail::kRecordOpen;
using FluidSimplificationDetail::ParticleCellOverlap;
using FluidSimplificationDetail::RegionalData;
using FluidSimplificationDetail::Run;
using FluidSimplificationDetail::SolverInfo;
using Math::vec3f;

constexpr double kLevelWeight = 0.001;
/// Grids up to this many voxels, or this many per particle, get direct addressing (4 bytes per voxel for the
/// whole-grid lookup).
constexpr std::uint64_t kMinLookupVoxels = std::uint64_t(1) << 21;
constexpr std::uint64_t kLookupVoxelsPerRecord = 4;
/// The share of a cell its particles must fill for the cell to merge.
constexpr float kFillFraction = 0.9f;

/// The column items the passes read; to be bound again whenever the solver's columns may have moved.
void bindColumns(SolverInfo& s)
{
    BufferSet& columns = s.solver->particleColumns();
    s.positions = s.solver->positionRef().data();
    s.ids = columns.getTypedBuffer<unsigned int>("ID")->typedData();
    s.flags = s.solver->particleStates();
    s.velocities = enabledColumn<vec3f>(columns, "Velocity");
    s.pressures = enabledColumn<float>(columns, "Pressure");
    s.temperatures = enabledColumn<float>(columns, "temperature");
}

/// How the candidate tree is built: the frontier is cut into several tasks per thread before whole subtrees are
/// built, as a node's voxel count, by which the tasks are cut, says little of the work below it (an empty stretch
/// of the grid ends at once); the threads claim the tasks as they go. Only where the nodes live changes, not the
/// tree.
class CellTreeBuild : public CellTree::ThreadedBuildInterface
{
public:
    static constexpr std::uint64_t kTasksPerThread = 8;

    using ThreadedBuildInterface::ThreadedBuildInterface;

    bool createTasks(
        const CellTree& bvh, std::vector<CellNode*>& nodes, std::vector<CellTree::BuilderTask>* tasks) const override
    {
        const std::uint64_t shares = static_cast<std::uint64_t>(std::max(1, maxNumThreads())) * kTasksPerThread;
        const std::uint64_t rootSize = voxelCount(bvh.root()->m_log2Extent);
        const std::uint64_t target = rootSize / shares + (rootSize % shares != 0 ? 1 : 0);
        std::uint64_t sum = 0;
        std::uint64_t largest = 0;
        CellNode** first = nodes.data();
        CellNode** const end = nodes.data() + nodes.size();
        for (CellNode** node = first; node != end; ++node) {
            const std::uint64_t size = voxelCount((*node)->m_log2Extent);
            sum += size;
            largest = std::max(largest, size);
            if (sum >= target || node + 1 == end) {
                tasks->push_back(CellTree::BuilderTask { first, node + 1, sum });
                first = node + 1;
                sum = 0;
            }
        }
        return target > largest;
    }
};

/// What the calling thread keeps between runs: the candidate tree, whose rebuild keeps its node pools' blocks, and
/// the record storage, so a run neither allocates nor faults in their pages again. Each thread has its own, so runs
/// on several threads at once share nothing.
struct RunStorage
{
    CellTree tree;
    std::unique_ptr<ParticleCellOverlap[]> records;
    std::unique_ptr<std::uint8_t[]> states;
    std::size_t capacity = 0;
    /// While a run of this thread uses it.
    bool inUse = false;

    /// Room for `count` records and their states, whatever they held before.
    void reserve(std::size_t count)
    {
        if (count <= capacity)
            return;
        records.reset();
        states.reset();
        capacity = 0;
        records = std::make_unique_for_overwrite<ParticleCellOverlap[]>(count);
        states = std::make_unique_for_overwrite<std::uint8_t[]>(count);
        capacity = count;
    }
};

RunStorage& cachedRunStorage()
{
    thread_local RunStorage storage;
    return storage;
}

/// Holds a run's storage while the run lasts; at its end the tree forgets the run's candidate volume.
class RunStorageLease
{
public:
    explicit RunStorageLease(RunStorage& storage)
        : m_storage(storage)
    {
        m_storage.inUse = true;
    }
    ~RunStorageLease()
    {
        m_storage.tree.m_container.m_subdivision = nullptr;
        m_storage.inUse = false;
    }
    RunStorageLease(const RunStorageLease&) = delete;
    RunStorageLease& operator=(const RunStorageLease&) = delete;

private:
    RunStorage& m_storage;
};

} // namespace

void Run::aggregate(CellNode& node, int e, CellNode* below) const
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

void Run::evaluate(CellNode& node) const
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
        volume
            *= static_cast<double>(cell.max()[axis(n)] * inverseFineSpacing - cell.min()[axis(n)] * inverseFineSpacing);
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

bool FluidResampling::performFluidSimplification(
    std::vector<ColliderObject*> objects, const SimplificationFilter& filter)
{
    const std::string kNotSolvers = "Collider objects passed to performFluidSimplification must be ParticleSolvers!";
    // A run started from within another on this thread (by its filter) gets storage of its own.
    RunStorage& cached = cachedRunStorage();
    const std::unique_ptr<RunStorage> nested = cached.inUse ? std::make_unique<RunStorage>() : nullptr;
    RunStorage& storage = nested ? *nested : cached;
    const RunStorageLease lease(storage);
    Run run(storage.tree);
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
        bindColumns(s);
        s.radius = static_cast<float>(s.solver->particleRadius());
        s.spacing = static_cast<float>(s.solver->spacing());
        s.inverseSpacing = 1.0f / s.spacing;
        s.particleVolume = s.solver->particleVolume();
        s.refinementLevel = s.solver->getRefinementLevel();
        s.bonus = static_cast<float>(s.refinementLevel * kLevelWeight);
        if (const Collider* collider = s.solver->coarsestSolver()->m_collider)
            for (const SimulationDomainBoundary* domain : collider->simulationBoundaries())
                if (domain->behavior() != Node::NodeState::inactive)
                    s.domains.push_back(domain);
    }

    run.tree.m_container.setupGrid(2.0, s0, &volume);
    run.voxelVolume
        = run.tree.m_container.m_voxelSize * run.tree.m_container.m_voxelSize * run.tree.m_container.m_voxelSize;
    const int threads = OMP::get_max_threads();
    volume.reserveHints(threads);
    // The top levels, with fewer nodes than threads, are decided on this thread: a node there costs less than
    // waking the team.
    run.tree.buildBVH(CellTreeBuild(4096, static_cast<std::uint64_t>(threads)));
    const auto targets = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<float>(threads) * 10.0f));
    const std::uint64_t chunkSize = voxelCount(run.tree.root()->m_log2Extent) / targets;
    std::vector<CellNode*> chunks;
    run.tree.getNodeChunks(run.tree.root(), &chunks,
        static_cast<std::uint32_t>(std::min<std::uint64_t>(chunkSize, std::numeric_limits<std::uint32_t>::max())),
        static_cast<std::uint32_t>(targets));

    // Grids of moderate size are addressed through whole-grid lookups; the trees of larger (sparse) ones are
    // paired instead, which gives the same result.
    const std::uint64_t voxels = voxelCount(run.tree.root()->m_log2Extent);
    run.direct = !FluidResamplingDetail::simplificationPairsTrees()
        && voxels <= std::max<std::uint64_t>(kMinLookupVoxels, kLookupVoxelsPerRecord * numRecords);
    if (run.direct)
        for (int a = 0; a < 3; ++a) {
            const std::int32_t count = voxelExtent(run.tree.root()->m_log2Extent[a]) + 2;
            run.voxelBounds[a].resize(static_cast<std::size_t>(count));
            for (std::int32_t j = 0; j < count; ++j)
                run.voxelBounds[a][static_cast<std::size_t>(j)] = run.voxelBound(a, j);
        }

    // Candidates and merged cells, chunk by chunk.
    storage.reserve(numRecords);
    run.records = std::span<ParticleCellOverlap>(storage.records.get(), numRecords);
    // Through the lookups every record starts open, cleared where it is laid out.
    if (run.direct)
        run.recordState = storage.states.get();
    std::vector<std::vector<std::vector<CellNode*>>> picked(
        chunks.size(), std::vector<std::vector<CellNode*>>(run.coarse.size()));
    {
        const auto create = [](int) { return ChunkCells(); };
        ParallelUtils::OpList<unsigned char, decltype(create)> list(threads, create);
        for (std::size_t n = 0; n < run.infos.size(); ++n) {
            const SolverInfo& s = run.infos[n];
            const float bonus = s.bonus;
            ParticleCellOverlap* const out = run.records.data() + s.firstRecord;
            std::uint8_t* const state = run.recordState ? run.recordState + s.firstRecord : nullptr;
            list.map(
                s.numRecords,
                [out, state, bonus, n](std::size_t i) {
                    out[i] = { bonus, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(n) };
                    if (state)
                        state[i] = kRecordOpen;
                },
                {}, ParallelUtils::NoBarrier);
        }
        list.mapWithLocalData(
            chunks.size(),
            [&run, &chunks, &picked](std::size_t c, ChunkCells& cells) {
                // A chunk that is one leaf (an empty stretch of the grid) needs no lookup.
                if (run.direct && CellTraits::isInner(*chunks[c])) {
                    run.prepareChunk(chunks[c], cells);
                    const AABB chunkBox = run.box(*chunks[c]);
                    for (const SolverInfo& s : run.infos)
                        run.accumulateDirect(cells, chunkBox, s);
                    Run::storeChunk(cells);
                } else {
                    for (const SolverInfo& s : run.infos)
                        run.accumulate(chunks[c], s);
                }
                CellTree::postOrderTraversal(
                    chunks[c], [&run](CellNode* node) { run.evaluate(*node); }, [](const CellNode*) { return true; });
                run.select(chunks[c], picked[c]);
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
    }

    // Overlap scores over every object's own chunks; a tree without chunks ends the run here. Through the lookups
    // they are formed only where a sort needs them, after the append; else here.
    std::vector<std::pair<std::size_t, const BVHNode*>> particleChunks;
    for (std::size_t n = 0; n < run.infos.size(); ++n)
        for (const BVHNode* chunk : run.infos[n].tree->nodeChunks())
            particleChunks.emplace_back(n, chunk);
    std::unique_ptr<std::uint32_t[]> mergedRankOf;
    std::vector<std::uint32_t> firstRank(chunks.size() + 1, 0);
    if (run.direct) {
        for (std::size_t c = 0; c < chunks.size(); ++c) {
            std::size_t merged = 0;
            for (const std::vector<CellNode*>& cells : picked[c])
                merged += cells.size();
            firstRank[c + 1] = firstRank[c] + static_cast<std::uint32_t>(merged);
        }
        mergedRankOf = std::make_unique_for_overwrite<std::uint32_t[]>(voxels);
        run.mergedRankOf = mergedRankOf.get();
        run.mergedBoxes.resize(firstRank[chunks.size()]);
        run.scored = false;
    }
    const auto scoreAll = [&run, &particleChunks, threads]() {
        const auto create = [](int) { return std::vector<std::uint32_t>(); };
        ParallelUtils::OpList<unsigned char, decltype(create)> list(threads, create);
        list.mapWithLocalData(
            particleChunks.size(),
            [&run, &particleChunks](std::size_t c, std::vector<std::uint32_t>& ranks) {
                run.score(run.infos[particleChunks[c].first], particleChunks[c].second, ranks);
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
        run.scored = true;
    };
    if (run.mergedRankOf) {
        ParallelUtils::OpList<> list(threads);
        list.map(
            chunks.size(), [&run, &chunks, &firstRank](std::size_t c) { run.rankMerged(chunks[c], firstRank[c]); },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
    } else {
        scoreAll();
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
    // Growing a coarse solver may have moved its columns; the removal passes read and mark its particles through
    // them (the appended ones lie beyond its tree and are never visited).
    for (SolverInfo& s : run.infos)
        bindColumns(s);

    // The count, not the volume, decides: tiny particle volumes must still get agreed IDs and lineage.
    const std::uint8_t nothing = appended == 0 ? 1 : 0;
    std::uint8_t nothingAnywhere = nothing;
    MPI::World* world = MPI::World::Instance();
    world->queueReduceGlobally(nothing, nothingAnywhere,
        [](std::uint8_t sofar, std::uint8_t next) { return static_cast<std::uint8_t>(sofar & next); });
    world->waitForMessages("Reducing noSimplification");
    if (nothingAnywhere != 0)
        return false;

    // Regional balance, then the global one over all records by score. The regions are taken chunk by chunk, and
    // their removed volumes are summed in that order, whatever the schedule.
    const double v0 = finest->particleVolume();
    double removed = 0.0;
    {
        std::vector<std::vector<double>> regionRemoved(chunks.size());
        const auto create = [](int) { return RegionalData(); };
        ParallelUtils::OpList<unsigned char, decltype(create)> list(threads, create);
        list.mapWithLocalData(
            chunks.size(),
            [&run, &chunks, &regionRemoved, v0](std::size_t c, RegionalData& data) {
                CellTree::traverseLeaves(
                    chunks[c],
                    [&run, &data, &regionRemoved, c, v0](
                        CellNode* region) { regionRemoved[c].push_back(run.balanceRegion(region, v0, data)); },
                    [&run](const CellNode* node) {
                        return CellTraits::isInner(*node) && !(run.isCube(*node) && run.level(*node) == 2);
                    });
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
        for (const std::vector<double>& volumes : regionRemoved)
            for (const double volume : volumes)
                removed += volume;
    }
    const double target = 0.5 * v0 + added;
    Sort& sorting = InlineSingleton<Sort>::Instance();
    // No particle is smaller than the finest, so once the removed volume is within v0 of the target no record can
    // go, in whatever order the records come: the global pass then changes nothing. With validation on, the sort
    // runs all the same, so that it is checked.
    bool settled = !sorting.validateSorting.load(std::memory_order_relaxed) && removed + v0 > target;
    for (const SolverInfo& s : run.infos)
        settled = settled && s.particleVolume >= v0;
    if (!settled) {
        if (!run.scored)
            scoreAll();
        // Records of equal score may go in any order. The many that score 0 (the marked ones among them) stay out
        // of the sort and are walked in record order where they belong, between the positive and the negative
        // scores; the others are sorted with their record order breaking ties, so the walk does not depend on the
        // sorting method or the thread count.
        // A key holds the record number in 32 bits, as the regional candidates do.
        std::unique_ptr<std::uint64_t[]> keyStore;
        const std::span<std::uint64_t> keys = run.nonZeroKeys(threads, keyStore);
        const bool checked = sorting.validateSorting.load(std::memory_order_relaxed);
        const double volume = run.commonVolume();
        // With one volume among the records and no check of the sort, the keys need no order to say which go (see
        // below): on one thread they are only split into the positive and the negative scores, which the sort
        // would order so, and the best are found as they are needed; a team sorts them faster.
        const bool ordered = checked || !(volume > 0.0) || threads > 1;
        if (ordered)
            sorting.sort(keys.data(), keys.data() + keys.size(), keys.data() + keys.size(),
                static_cast<std::uint32_t>(threads), std::less<std::uint64_t>());
        // Whether the record goes; true once nothing more can.
        const auto take = [&run, &removed, target, v0](ParticleCellOverlap& record) {
            // A record marked before (regionally, or a particle deleted already) must not count twice.
            if (run.isMarked(record))
                return false;
            const double volume = run.infos[record.infoIndex].particleVolume;
            if (target > removed + volume) {
                run.mark(record);
                removed += volume;
            }
            return removed + v0 > target;
        };
        const auto positive = [](std::uint64_t key) { return !Run::negativeKey(key); };
        const auto negative = ordered ? std::partition_point(keys.begin(), keys.end(), positive)
                                      : std::partition(keys.begin(), keys.end(), positive);
        bool done = false;
        auto walked = keys.begin();
        // With one volume among the records, how many of the positive ones go follows from their count alone, as the
        // walk would add them up, and the first that many unmarked ones go: they are counted block by block in
        // parallel. When all of them go, they are marked so, in any order; else the best that many are found first.
        if (volume > 0.0) {
            const auto positives = static_cast<std::size_t>(negative - keys.begin());
            constexpr std::size_t kBlock = 4096;
            const std::size_t blocks = (positives + kBlock - 1) / kBlock;
            std::vector<std::size_t> open(blocks + 1, 0);
            std::size_t goes = 0;
            {
                ParallelUtils::OpList<> list(threads);
                list.map(blocks, [&run, &keys, &open, positives](std::size_t b) {
                    std::size_t count = 0;
                    for (std::size_t k = b * kBlock, end = std::min(positives, k + kBlock); k < end; ++k)
                        count += run.isMarked(run.records[Run::recordOfKey(keys[k])]) ? 0 : 1;
                    open[b + 1] = count;
                });
                list.addMaster([&open, &goes, &removed, &done, blocks, volume, target, v0]() {
                    for (std::size_t b = 0; b < blocks; ++b)
                        open[b + 1] += open[b];
                    // Once a record cannot go, none of this volume can: the walk is over either way.
                    while (goes < open[blocks]) {
                        if (!(target > removed + volume)) {
                            done = true;
                            break;
                        }
                        removed += volume;
                        ++goes;
                        if (removed + v0 > target) {
                            done = true;
                            break;
                        }
                    }
                });
                list.execute();
            }
            if (ordered || goes == open[blocks]) {
                // In key order, or all of them: the first `goes` unmarked ones in the keys' order, block by block.
                ParallelUtils::OpList<> list(threads);
                list.map(blocks, [&run, &keys, &open, &goes, positives](std::size_t b) {
                    std::size_t rank = open[b];
                    for (std::size_t k = b * kBlock, end = std::min(positives, k + kBlock); k < end && rank < goes;
                         ++k) {
                        ParticleCellOverlap& record = run.records[Run::recordOfKey(keys[k])];
                        if (!run.isMarked(record)) {
                            run.mark(record);
                            ++rank;
                        }
                    }
                });
                list.execute();
            } else {
                // The keys are distinct, so the best `goes` unmarked ones are one set. The smallest keys are brought
                // to the front in batches, the first of `goes` and each twice the last, so never fewer than are still
                // missing (marked ones can lead the keys); a batch's unmarked ones go while all are needed, else its
                // best.
                auto from = keys.begin();
                std::size_t batch = goes;
                for (std::size_t missing = goes; missing > 0; batch *= 2) {
                    const auto upTo = from
                        + static_cast<std::ptrdiff_t>(std::min(batch, static_cast<std::size_t>(negative - from)));
                    std::nth_element(from, upTo - 1, negative);
                    const auto unmarked = std::partition(from, upTo,
                        [&run](std::uint64_t key) { return !run.isMarked(run.records[Run::recordOfKey(key)]); });
                    auto end = unmarked;
                    if (static_cast<std::size_t>(unmarked - from) > missing) {
                        end = from + static_cast<std::ptrdiff_t>(missing);
                        std::nth_element(from, end - 1, unmarked);
                    }
                    for (auto it = from; it != end; ++it)
                        run.mark(run.records[Run::recordOfKey(*it)]);
                    missing -= static_cast<std::size_t>(end - from);
                    from = upTo;
                }
            }
            walked = negative;
        }
        // The sorted keys visit the records out of order: their records are asked for well ahead, and the flags
        // of the records asked for before once those have arrived.
        constexpr std::ptrdiff_t kAhead = 16;
        for (auto it = walked; !done && it != negative; ++it) {
            if (negative - it > kAhead) {
                __builtin_prefetch(&run.records[Run::recordOfKey(it[kAhead])]);
                const ParticleCellOverlap& near = run.records[Run::recordOfKey(it[kAhead / 2])];
                __builtin_prefetch(run.infos[near.infoIndex].flags + near.particleIndex);
            }
            done = take(run.records[Run::recordOfKey(*it)]);
        }
        for (auto it = run.records.begin(); !done && it != run.records.end(); ++it)
            if (it->score == 0.0f)
                done = take(*it);
        if (!done && !ordered)
            std::sort(negative, keys.end());
        for (auto it = negative; !done && it != keys.end(); ++it)
            done = take(run.records[Run::recordOfKey(*it)]);
    }

    // Agreed IDs (every worker, every coarse solver), final flags and lineage.
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> settle;
    for (std::size_t j = 0; j < run.coarse.size(); ++j) {
        const auto offset
            = static_cast<std::uint32_t>(synchronizeAddedParticleIdsMpi(run.coarse[j], parents[j].size()));
        settle.push_back(FluidResamplingDetail::settleAppendedParticles(run.coarse[j], before[j], parents[j], offset));
    }
    ParallelUtils::mergedExecution(settle);
    for (const SolverInfo& s : run.infos) {
        s.solver->setSortingConsistentWithCollider(false, true);
        s.solver->notifyCoarsening();
    }
    return true;
}

} // namespace Merix::Core
