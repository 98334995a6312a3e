// Fluid resampling against plain OpenMP loops, at one thread and at every core:
// - the refinement heuristics over the stored own lists of the 10^6-particle liquid block (gradient check on;
//   every neighbour of the block's solver, so ρ_f stays 0) beside the same gradient sum as a plain loop over
//   per-particle std::vector lists;
// - refinement of 10^6 coarse particles of which every tenth is marked, into a fine level kept from run to run,
//   beside a plain split into per-thread std::vectors joined in thread order;
// - simplification of 10^6 fine particles at rest into a coarse level kept from run to run and emptied before each
//   run, beside a dense voxel grid with the same fill and velocity tests (OpenMP binning over std::vector).
// Each pair checks once that both sides agree before it is timed.

#include "core/parallel/id_pair64.h"
#include "core/parallel/omp_wrappers.h"
#include "core/solvers/fluid_resampling.h"
#include "core/solvers/particle_history.h"
#include "core/spatial/collider_object.h"
#include "core/steps/particle_world_state.h"
#include "solvers/sph_engine_support.h"
#include "solvers/stored_lists_liquid.h"

#include "../buffers/bench_threads.h"
#include "liquid_block.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Core::FluidResampling;
using Math::vec3f;
using Merix::Bench::DefaultThreads;
using Merix::Test::StoredLists::TestLiquid;

constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;
constexpr int kSide = 100;

float shapeDerivative(float q)
{
    if (q < 0.5f)
        return (18.0f * q - 12.0f) * q;
    const float t = 1.0f - q;
    return q < 1.0f ? -6.0f * t * t : 0.0f;
}

/// A level of a chain as a running simulation keeps it from step to step: one solver whose particles of the last
/// resampling are removed again before the next one, as the collider removes particles, so its columns keep their
/// capacity the way the plain side's vectors keep theirs. Each resampling writes its lineage into a history of its
/// own, as new records of a growing history land in storage not touched before.
class KeptLevel : public TestLiquid
{
public:
    KeptLevel(double spacing, std::uint32_t id)
        : TestLiquid(spacing, id)
    {
        place({});
    }
    void removeParticles()
    {
        resizeParticlesVector(0, false);
        setNextParticleId(0);
        m_particleHistory = std::make_unique<Core::ParticleHistory>(this);
    }
};

// Heuristics.

std::uint32_t heuristicsMasks(Merix::Bench::Block& b)
{
    return b.liquid.objectMask() | 0x18u;
}

/// Marks with the plain loop; returns the number of marked particles.
std::size_t plainHeuristics(Merix::Bench::Block& b, std::vector<std::uint8_t>& flags, int threads)
{
    const auto& kernel = b.liquid.cubicSplineKernels().own();
    const float inverse = kernel.inverseSupportRadius();
    const float coefficient = kernel.radiusAgnosticGradientCoefficient();
    const double spacing = b.liquid.spacing();
    const vec3f* x = b.positions.data();
    const std::vector<std::uint32_t>* lists = b.lists.data();
    const auto n = static_cast<std::ptrdiff_t>(b.positions.size());
    std::size_t marked = 0;
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads) reduction(+ : marked)
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        vec3f g(0.0f, 0.0f, 0.0f);
        for (const std::uint32_t j : lists[i]) {
            const vec3f d = x[j] - x[i];
            const float r = d.length();
            if (r > 1e-6f)
                g += d * (coefficient * shapeDerivative(r * inverse) / r);
        }
        if (static_cast<double>(static_cast<float>(static_cast<double>(g.length()) * spacing)) > 0.4) {
            flags[static_cast<std::size_t>(i)] |= 0x10;
            ++marked;
        }
    }
    return marked;
}

std::size_t heuristicsPass(Merix::Bench::Block& b)
{
    Core::ParticleWorldState world;
    std::uint8_t* flags = b.liquid.particleStates();
    std::fill(flags, flags + b.liquid.getNumParticles(), 0);
    FluidResampling::refineParticlesDueToHeuristics(world, &b.liquid, heuristicsMasks(b), { 1e9, true, 0.4 })
        ->execute();
    return static_cast<std::size_t>(std::count(flags, flags + b.liquid.getNumParticles(), 0x10));
}

void BM_PlainHeuristics(benchmark::State& state)
{
    Merix::Bench::Block& b = Merix::Bench::liquidBlock();
    std::vector<std::uint8_t> flags(b.positions.size(), 0);
    const std::size_t marked = plainHeuristics(b, flags, static_cast<int>(state.range(0)));
    if (marked != heuristicsPass(b))
        throw std::logic_error("the heuristics and the plain loop mark different particles");
    for (auto _ : state) {
        benchmark::DoNotOptimize(plainHeuristics(b, flags, static_cast<int>(state.range(0))));
        benchmark::ClobberMemory();
    }
    state.counters["marked"] = static_cast<double>(marked);
}
BENCHMARK(BM_PlainHeuristics)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_RefinementHeuristics(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    Merix::Bench::Block& b = Merix::Bench::liquidBlock();
    Core::ParticleWorldState world;
    for (auto _ : state) {
        FluidResampling::refineParticlesDueToHeuristics(world, &b.liquid, heuristicsMasks(b), { 1e9, true, 0.4 })
            ->execute();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RefinementHeuristics)->Apply(arguments)->Unit(benchmark::kMillisecond);

// Refinement.

struct Lattice
{
    explicit Lattice(double spacing)
    {
        const auto s = static_cast<float>(spacing);
        points.reserve(static_cast<std::size_t>(kSide) * kSide * kSide);
        for (int z = 0; z < kSide; ++z)
            for (int y = 0; y < kSide; ++y)
                for (int x = 0; x < kSide; ++x)
                    points.emplace_back((static_cast<float>(x) + 0.5f) * s, (static_cast<float>(y) + 0.5f) * s,
                        (static_cast<float>(z) + 0.5f) * s);
    }
    std::vector<vec3f> points;
};

struct RefinementScene
{
    RefinementScene()
        : coarse(0.2, 1)
        , lattice(0.2)
    {
        coarse.place(lattice.points);
    }
    void mark()
    {
        // The count once, not through the solver's virtual accessor per particle.
        std::uint8_t* const flags = coarse.particleStates();
        for (std::size_t i = 0, n = coarse.getNumParticles(); i < n; ++i)
            flags[i] = i % 10 == 0 ? 0x10 : 0;
    }
    TestLiquid coarse;
    Lattice lattice;
};

RefinementScene& refinementScene()
{
    static RefinementScene scene;
    return scene;
}

struct PlainChildren
{
    std::vector<vec3f> positions;
    std::vector<vec3f> velocities;
    std::vector<std::uint32_t> parents;
};

void plainRefinement(const std::vector<vec3f>& x, std::vector<std::uint8_t>& flags, int threads, PlainChildren& out,
    std::vector<PlainChildren>& staged)
{
    staged.resize(static_cast<std::size_t>(threads));
    const std::size_t n = x.size();
    const float e = 0.05f;
#pragma omp parallel num_threads(threads)
    {
        const auto t = static_cast<std::size_t>(Core::OMP::get_thread_num());
        const std::size_t block = (n + static_cast<std::size_t>(threads) - 1) / static_cast<std::size_t>(threads);
        PlainChildren& mine = staged[t];
        mine.positions.clear();
        mine.velocities.clear();
        mine.parents.clear();
        for (std::size_t i = t * block; i < std::min(n, (t + 1) * block); ++i) {
            if ((flags[i] & 0x10) == 0)
                continue;
            flags[i] = 1;
            for (unsigned j = 0; j < 8; ++j) {
                const auto sign = [j, e](unsigned bit) { return ((j >> bit) & 1u) != 0 ? e : -e; };
                mine.positions.push_back(x[i] + vec3f(sign(2), sign(1), sign(0)));
                mine.velocities.emplace_back(0.0f, 0.0f, 0.0f);
                mine.parents.push_back(static_cast<std::uint32_t>(i));
            }
        }
    }
    out.positions.clear();
    out.velocities.clear();
    out.parents.clear();
    for (const PlainChildren& part : staged) {
        out.positions.insert(out.positions.end(), part.positions.begin(), part.positions.end());
        out.velocities.insert(out.velocities.end(), part.velocities.begin(), part.velocities.end());
        out.parents.insert(out.parents.end(), part.parents.begin(), part.parents.end());
    }
}

void BM_PlainRefinement(benchmark::State& state)
{
    RefinementScene& scene = refinementScene();
    const int threads = static_cast<int>(state.range(0));
    PlainChildren out;
    std::vector<PlainChildren> staged;
    std::vector<std::uint8_t> flags(scene.lattice.points.size());
    const auto reset = [&flags] {
        for (std::size_t i = 0; i < flags.size(); ++i)
            flags[i] = i % 10 == 0 ? 0x10 : 0;
    };
    reset();
    plainRefinement(scene.lattice.points, flags, threads, out, staged);
    scene.mark();
    KeptLevel fine(0.1, 2);
    FluidResampling::performFluidRefinement(&scene.coarse, &fine);
    const vec3f* children = fine.positionRef().data();
    if (fine.getNumParticles() != out.positions.size() || children[0] != out.positions.front()
        || children[fine.getNumParticles() - 1] != out.positions.back())
        throw std::logic_error("refinement and the plain split place different children");
    for (auto _ : state) {
        state.PauseTiming();
        reset();
        state.ResumeTiming();
        plainRefinement(scene.lattice.points, flags, threads, out, staged);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_PlainRefinement)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_FluidRefinement(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    RefinementScene& scene = refinementScene();
    KeptLevel fine(0.1, 2);
    scene.mark();
    FluidResampling::performFluidRefinement(&scene.coarse, &fine);
    const std::vector<vec3f> first(fine.positionRef().data(), fine.positionRef().data() + fine.getNumParticles());
    for (auto _ : state) {
        state.PauseTiming();
        scene.mark();
        fine.removeParticles();
        state.ResumeTiming();
        FluidResampling::performFluidRefinement(&scene.coarse, &fine);
        benchmark::ClobberMemory();
    }
    // The kept level gets the children of a new one, every time.
    if (!std::equal(
            first.begin(), first.end(), fine.positionRef().data(), fine.positionRef().data() + fine.getNumParticles()))
        throw std::logic_error("refinement into the kept fine level places other children than into a new one");
}
BENCHMARK(BM_FluidRefinement)->Apply(arguments)->Unit(benchmark::kMillisecond);

// Simplification.

struct SimplificationScene
{
    SimplificationScene()
        : fine(0.1, 2)
        , coarse(0.2, 1)
        , lattice(0.1)
    {
        // In Morton order, as the collider sorts a liquid before it builds the liquid's tree.
        const auto spread = [](std::uint64_t v) {
            std::uint64_t r = 0;
            for (int b = 0; b < 21; ++b)
                r |= ((v >> b) & 1u) << (3 * b);
            return r;
        };
        std::vector<std::pair<std::uint64_t, vec3f>> ordered;
        for (const vec3f& p : lattice.points) {
            const auto cell = [&p](int a) { return static_cast<std::uint64_t>(p[a] * 10.0f); };
            ordered.emplace_back(spread(cell(0)) | spread(cell(1)) << 1 | spread(cell(2)) << 2, p);
        }
        std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < ordered.size(); ++i)
            lattice.points[i] = ordered[i].second;
        fine.place(lattice.points);
        const auto n = static_cast<std::uint32_t>(lattice.points.size());
        for (std::uint32_t i = 0; i < n; ++i)
            keys.push_back(Core::IdPair64 { ordered[i].first, i });
        fineObject = std::make_unique<Core::ColliderObject>(&fine, Core::ColliderObject::kFluidPrelinkDepth);
        auto& container = fineObject->m_bvh.m_container;
        container.m_positions.bind(fine.particleColumns().getTypedBuffer<vec3f>("Position"));
        container.m_sortedKeys = &keys;
        container.m_numElements = n;
        fineObject->m_bvh.buildBVH(Core::ParticleBVH::ThreadedBuildInterface(4096, 1));
        fineObject->m_bvh.recomputeBoundingVolumes();
        fineObject->m_bvh.setupNodeChunkCache(10.0f, 0);
        // The coarse level is kept from run to run, as a running simulation keeps it.
        Core::ConnectionSlotInterface::connect_throw(
            &coarse.fluidRefinementOutputSlot(), &fine.fluidRefinementInputSlot());
        coarse.setSpacing(0.2);
        fine.setSpacing(0.1);
        coarseObject = std::make_unique<Core::ColliderObject>(&coarse, Core::ColliderObject::kFluidPrelinkDepth);
        coarseObject->m_bvh.setupNodeChunkCache(10.0f, 0);
    }
    ~SimplificationScene()
    {
        Core::ConnectionSlotInterface::disconnect(
            &coarse.fluidRefinementOutputSlot(), &fine.fluidRefinementInputSlot());
    }
    /// The state before a run, the benchmark's own work: no fine particle marked, the coarse level emptied.
    void reset()
    {
        // The count is read once, not through the solver's virtual accessor per particle.
        for (std::size_t i = 0, n = fine.getNumParticles(); i < n; ++i)
            fine.flag(i) = 0;
        coarse.removeParticles();
    }
    /// One run into the emptied coarse level; returns the particles it created.
    std::size_t run()
    {
        FluidResampling::performFluidSimplification(
            { coarseObject.get(), fineObject.get() }, [](const Core::ParticleSolver*, std::size_t) { return false; });
        return coarse.getNumParticles();
    }
    TestLiquid fine;
    KeptLevel coarse;
    Lattice lattice;
    std::vector<Core::IdPair64> keys;
    std::unique_ptr<Core::ColliderObject> fineObject;
    std::unique_ptr<Core::ColliderObject> coarseObject;
};

SimplificationScene& simplificationScene()
{
    static SimplificationScene scene;
    return scene;
}

/// The dense grid's count of full, calm voxels (spacing 0.1, voxels of 0.2 from the first particle's centre).
std::size_t plainSimplification(const std::vector<vec3f>& x, int threads, std::vector<float>& weights,
    std::vector<float>& speeds, std::vector<float>& squares)
{
    const float vs = 0.2f;
    const float r = 0.05f;
    const vec3f origin(0.05f, 0.05f, 0.05f);
    const int cells = static_cast<int>(std::ceil((static_cast<float>(kSide) * 0.1f - 0.1f) / vs));
    const auto total = static_cast<std::size_t>(cells) * cells * cells;
    weights.assign(total, 0.0f);
    speeds.assign(total, 0.0f);
    squares.assign(total, 0.0f);
    const auto n = static_cast<std::ptrdiff_t>(x.size());
    const float k = 10.0f;
#pragma omp parallel for num_threads(threads)
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const vec3f p = x[static_cast<std::size_t>(i)];
        int lo[3];
        int hi[3];
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::max(0, static_cast<int>(std::floor((p[a] - r - origin[a]) / vs)));
            hi[a] = std::min(cells - 1, static_cast<int>(std::floor((p[a] + r - origin[a]) / vs)));
        }
        for (int cz = lo[2]; cz <= hi[2]; ++cz)
            for (int cy = lo[1]; cy <= hi[1]; ++cy)
                for (int cx = lo[0]; cx <= hi[0]; ++cx) {
                    const int c[3] = { cx, cy, cz };
                    double w = 1.0;
                    for (int a = 0; a < 3; ++a) {
                        const float mn = static_cast<float>(c[a]) * vs + origin[a];
                        w *= static_cast<double>(
                            std::min((p[a] + r) * k, (mn + vs) * k) - std::max((p[a] - r) * k, mn * k));
                    }
                    if (w < 1e-6)
                        continue;
                    const auto cell = (static_cast<std::size_t>(cz) * cells + cy) * cells + cx;
                    std::atomic_ref<float>(weights[cell]).fetch_add(static_cast<float>(w), std::memory_order_relaxed);
                    // At rest: the velocity sums stay 0 but are formed as the tests need them.
                    std::atomic_ref<float>(speeds[cell]).fetch_add(0.0f, std::memory_order_relaxed);
                    std::atomic_ref<float>(squares[cell]).fetch_add(0.0f, std::memory_order_relaxed);
                }
    }
    std::size_t full = 0;
#pragma omp parallel for num_threads(threads) reduction(+ : full)
    for (std::ptrdiff_t c = 0; c < static_cast<std::ptrdiff_t>(total); ++c) {
        const auto cell = static_cast<std::size_t>(c);
        const float w = weights[cell];
        if (!(w > 0.9f * 8.0f))
            continue;
        const float mean = speeds[cell] / w;
        const float sd = std::sqrt(std::max(0.0f, squares[cell] / w - mean * mean));
        if (sd < 1.0f)
            ++full;
    }
    return full;
}

void BM_PlainSimplification(benchmark::State& state)
{
    SimplificationScene& scene = simplificationScene();
    const int threads = static_cast<int>(state.range(0));
    std::vector<float> weights;
    std::vector<float> speeds;
    std::vector<float> squares;
    const std::size_t full = plainSimplification(scene.lattice.points, threads, weights, speeds, squares);
    scene.reset();
    if (full != scene.run())
        throw std::logic_error("simplification and the dense grid merge different cells");
    for (auto _ : state) {
        benchmark::DoNotOptimize(plainSimplification(scene.lattice.points, threads, weights, speeds, squares));
        benchmark::ClobberMemory();
    }
    state.counters["cells"] = static_cast<double>(full);
}
BENCHMARK(BM_PlainSimplification)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_FluidSimplification(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    SimplificationScene& scene = simplificationScene();
    for (auto _ : state) {
        state.PauseTiming();
        scene.reset();
        state.ResumeTiming();
        benchmark::DoNotOptimize(scene.run());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_FluidSimplification)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace
