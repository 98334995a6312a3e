// One full time step of the main liquid against a plain reference step, at one thread and at every core, for a block
// of 32³ and 64³ particles (spacing 0.01 m) resting under gravity in an open tank of three wall layers of boundary
// particles (the hydrostatic example's scene, run through the scene handler):
// - the engine: one main-loop step of the scene handler (collider, neighbours, both solver graphs, time step,
//   integration and the synchronisation of the scene), the density-invariant solve held at 10 iterations; the
//   frame rate is 0.1 Hz, so that no step crosses a frame and writes frame data; a second case switches the
//   liquid's default cohesion off, the largest part of its step that the reference lacks;
// - the reference: the same particles and wall particles as plain OpenMP loops over std::vector data: a radius
//   search of the k-d tree library (tree rebuilt every step, the walls' tree once), cubic-spline density with the
//   walls' volumes, gravity, 10 relaxed-Jacobi iterations of the pressure equation (ω 0.5, warm started, pressure
//   clamped at zero), the pressure accelerations and symplectic Euler, at the engine's time step.
// A further case saves the liquid's frame after each step and extends the statistics histories, as every saved
// frame of a run does, and reports the histories' share of the frame's save.
// Each case reports µs per particle-step; after the run a table shows where the engine's step spends its time: the
// collider and neighbour updates the simulation manager records and the step timings both solver graphs write into
// the scene's statistics, per step.

#include "hydrostatic_column/tank_scene.h"

#include "core/parallel/executable_settings.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/wait_policy.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/manager_root.h"
#include "core/statistics/statistic.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item_base.h"

#include "../spatial/kdtree_points.h"

#include <benchmark/benchmark.h>
#include <nanoflann.hpp>

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Math::vec3f;
using Clock = std::chrono::steady_clock;

constexpr double kSpacing = 0.01;
constexpr double kRestDensity = 1000.0;
constexpr int kIterations = 10;
constexpr int kWarmUpSteps = 10;
constexpr float kOmega = 0.5f;

double seconds(Clock::time_point since)
{
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// The engine.

Merix::Examples::TankLattice blockLattice(int side)
{
    Merix::Examples::TankLattice lattice;
    lattice.threeDimensional = true;
    lattice.cells[0] = side;
    lattice.cells[1] = side;
    lattice.cells[2] = side;
    lattice.spacing = kSpacing;
    return lattice;
}

/// Step times accumulated over the measured steps of one case, in milliseconds.
struct StepProfile
{
    std::map<std::string, double> milliseconds;
    double colliderMilliseconds = 0.0;
    double neighbourMilliseconds = 0.0;
    double totalMilliseconds = 0.0;
    long steps = 0;
};

std::map<std::string, StepProfile>& profiles()
{
    static std::map<std::string, StepProfile> all;
    return all;
}

/// The block of one side in its tank scene, warmed up; one at a time lives.
class EngineBlock
{
public:
    explicit EngineBlock(int side)
        : m_side(side)
    {
        m_tank = std::make_unique<Merix::Examples::TankScene>(blockLattice(side), m_folder.path());
        Core::Scene& scene = m_tank->scene();
        scene.setSimulationFrameRate(0.1);
        scene.setViewFrameRate(0.1);
        scene.setIndividualNrOfThreads(true);
        Core::MerixSolver& liquid = m_tank->liquid();
        liquid.setMinIterationsDI(kIterations);
        liquid.setMaxIterationsDI(kIterations);
        setThreads(Core::OMP::get_num_procs());
        for (int i = 0; i < kWarmUpSteps; ++i)
            step();
        scene.clearSnapshots();
    }

    int side() const { return m_side; }
    Merix::Examples::TankScene& tank() { return *m_tank; }
    void setThreads(int threads) { m_tank->scene().setThreads(threads); }
    void step() { m_tank->handler().updateSimAndSynchronizeSceneState(true, {}); }

    /// Adds the latest millisecond timings in the scene's statistics (the solver-graph steps, the collider's parts
    /// and the two totals) and the simulation manager's collider and neighbour times to `profile`, then clears the
    /// scene's latest values, so that a step that did not run this time is not counted again.
    void collectTimings(StepProfile& profile)
    {
        Core::Scene& scene = m_tank->scene();
        const auto timing = Core::StatisticMetaInfo::MsgTiming | Core::StatisticMetaInfo::MsgGranularTiming;
        for (const Core::StatisticRegisterItemBase* item : scene.registeredStatistics()) {
            // The cumulative run times are seconds since the start, no step's share.
            if (item->metaInfos().empty() || !(item->metaInfos().front()->m_msgTypes & timing)
                || item->quantityName().starts_with("Cum. "))
                continue;
            for (const auto& [name, statistic] : item->statisticsSnapshot())
                if (statistic.value().isValid())
                    profile.milliseconds[name] += statistic.value().toDouble();
        }
        scene.clearSnapshots();
        const auto& record = scene.managerRoot()->simulationManager()->timingRecord();
        profile.colliderMilliseconds += record.colliderTime;
        profile.neighbourMilliseconds += record.neighbourTime;
    }

    float largestSpeed() const
    {
        const Core::BufferSet& set = *m_tank->liquid().particlesConst();
        const vec3f* v = set.getTypedBuffer<vec3f>("Velocity")->typedData();
        float largest = 0.0f;
        for (std::size_t i = 0; i < set.numItems(); ++i)
            largest = std::max(largest, v[i].length());
        return largest;
    }

private:
    int m_side;
    QTemporaryDir m_folder;
    std::unique_ptr<Merix::Examples::TankScene> m_tank;
};

/// The live engine block; main ends it before the application.
std::unique_ptr<EngineBlock>& engineBlockSlot()
{
    static std::unique_ptr<EngineBlock> block;
    return block;
}

EngineBlock& engineBlock(int side)
{
    std::unique_ptr<EngineBlock>& block = engineBlockSlot();
    if (!block || block->side() != side) {
        block.reset();
        block = std::make_unique<EngineBlock>(side);
    }
    return *block;
}

// The reference.

/// The cubic spline of support `radius` in 3D: W(r) and ∇W(r) for the offset r = x_i − x_j.
class CubicSpline
{
public:
    explicit CubicSpline(double radius)
        : m_inverse(static_cast<float>(1.0 / radius))
        , m_sigma(static_cast<float>(8.0 / (std::numbers::pi * radius * radius * radius)))
    { }
    float value(float distance) const
    {
        const float q = distance * m_inverse;
        const float s = 1.0f - q;
        return m_sigma * (q < 0.5f ? 6.0f * (q * q * q - q * q) + 1.0f : (q < 1.0f ? 2.0f * s * s * s : 0.0f));
    }
    vec3f gradient(const vec3f& r) const
    {
        const float d = r.length();
        const float q = d * m_inverse;
        if (d <= 1e-9f || q >= 1.0f)
            return vec3f(0.0f, 0.0f, 0.0f);
        const float s = 1.0f - q;
        const float w = q < 0.5f ? 6.0f * (3.0f * q * q - 2.0f * q) : -6.0f * s * s;
        return r * (m_sigma * m_inverse * w / d);
    }

private:
    float m_inverse;
    float m_sigma;
};

using KDTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Merix::Bench::KDTreePoints>,
    Merix::Bench::KDTreePoints, 3, std::uint32_t>;

/// The plain step: per-particle std::vector neighbour lists, columns as std::vector, every loop an OpenMP loop.
class PlainStep
{
public:
    /// The liquid's particles at rest, the walls' particles at `wallSpacing`, the engine's time step `dt`.
    PlainStep(const std::vector<vec3f>& liquid, const std::vector<vec3f>& walls, double wallSpacing, double dt)
        : m_x(liquid)
        , m_v(liquid.size(), vec3f(0.0f, 0.0f, 0.0f))
        , m_predicted(liquid.size())
        , m_pressureAcceleration(liquid.size(), vec3f(0.0f, 0.0f, 0.0f))
        , m_density(liquid.size(), 0.0f)
        , m_pressure(liquid.size(), 0.0f)
        , m_nextPressure(liquid.size(), 0.0f)
        , m_diagonal(liquid.size(), 0.0f)
        , m_source(liquid.size(), 0.0f)
        , m_fluidLists(liquid.size())
        , m_wallLists(liquid.size())
        , m_walls(walls)
        , m_wallVolume(walls.size(), 0.0f)
        , m_fluidCloud { m_x.data(), m_x.size() }
        , m_wallCloud { m_walls.data(), m_walls.size() }
        , m_fluidTree(3, m_fluidCloud, nanoflann::KDTreeSingleIndexAdaptorParams(10))
        , m_wallTree(3, m_wallCloud, nanoflann::KDTreeSingleIndexAdaptorParams(10))
        , m_fluidKernel(2.0 * kSpacing)
        , m_wallKernel(2.0 * wallSpacing)
        , m_fluidRadius(static_cast<float>(2.0 * kSpacing))
        , m_wallRadius(static_cast<float>(2.0 * wallSpacing))
        , m_dt(static_cast<float>(dt))
    {
        m_wallTree.buildIndex();
        // The walls' volumes from their own number density (fixed walls: once).
        const auto n = static_cast<long>(m_walls.size());
#pragma omp parallel
        {
            std::vector<std::pair<std::uint32_t, float>> matches;
            nanoflann::SearchParams params(32, 0.0f, false);
#pragma omp for schedule(dynamic, 256)
            for (long b = 0; b < n; ++b) {
                const float query[3] = { m_walls[b][0], m_walls[b][1], m_walls[b][2] };
                m_wallTree.radiusSearch(query, m_wallRadius * m_wallRadius, matches, params);
                float sum = 0.0f;
                for (const auto& [k, d2] : matches)
                    sum += m_wallKernel.value(std::sqrt(d2));
                m_wallVolume[b] = sum > 0.0f ? 1.0f / sum : 0.0f;
            }
        }
    }

    struct Phases
    {
        double search = 0.0;
        double density = 0.0;
        double solve = 0.0;
        double integration = 0.0;
    };

    void step(int threads, Phases& phases)
    {
        Clock::time_point start = Clock::now();
        search(threads);
        phases.search += seconds(start);
        start = Clock::now();
        densityAndSource(threads);
        phases.density += seconds(start);
        start = Clock::now();
        for (int k = 0; k < kIterations; ++k) {
            pressureAccelerations(threads);
            relax(threads);
        }
        phases.solve += seconds(start);
        start = Clock::now();
        pressureAccelerations(threads);
        integrate(threads);
        phases.integration += seconds(start);
    }

    std::size_t size() const
    {
        return m_x.size();
    }
    float largestSpeed() const
    {
        float largest = 0.0f;
        for (const vec3f& v : m_v)
            largest = std::max(largest, v.length());
        return largest;
    }
    double averageNeighbors() const
    {
        double sum = 0.0;
        for (std::size_t i = 0; i < m_x.size(); ++i)
            sum += static_cast<double>(m_fluidLists[i].size() + m_wallLists[i].size());
        return sum / static_cast<double>(m_x.size());
    }

private:
    long count() const
    {
        return static_cast<long>(m_x.size());
    }

    void search(int threads)
    {
        m_fluidTree.buildIndex();
        const long n = count();
#pragma omp parallel num_threads(threads)
        {
            std::vector<std::pair<std::uint32_t, float>> matches;
            nanoflann::SearchParams params(32, 0.0f, false);
#pragma omp for schedule(dynamic, 256)
            for (long i = 0; i < n; ++i) {
                const float query[3] = { m_x[i][0], m_x[i][1], m_x[i][2] };
                m_fluidTree.radiusSearch(query, m_fluidRadius * m_fluidRadius, matches, params);
                std::vector<std::uint32_t>& fluid = m_fluidLists[i];
                fluid.clear();
                for (const auto& match : matches)
                    fluid.push_back(match.first);
                m_wallTree.radiusSearch(query, m_wallRadius * m_wallRadius, matches, params);
                std::vector<std::uint32_t>& wall = m_wallLists[i];
                wall.clear();
                for (const auto& match : matches)
                    wall.push_back(match.first);
            }
        }
    }

    /// Density (the own particle included), gravity, the predicted velocity, the predicted density's source term and
    /// the Jacobi diagonal.
    void densityAndSource(int threads)
    {
        const float volume = static_cast<float>(kSpacing * kSpacing * kSpacing);
        const auto rho0 = static_cast<float>(kRestDensity);
        const vec3f gravity(0.0f, 0.0f, -9.81f);
        const long n = count();
#pragma omp parallel num_threads(threads)
        {
#pragma omp for schedule(static)
            for (long i = 0; i < n; ++i)
                m_predicted[i] = m_v[i] + gravity * m_dt;
#pragma omp for schedule(dynamic, 256)
            for (long i = 0; i < n; ++i) {
                const vec3f xi = m_x[i];
                const vec3f vi = m_predicted[i];
                float fluidSum = 0.0f;
                float wallSum = 0.0f;
                float divergence = 0.0f;
                float squares = 0.0f;
                vec3f fluidGradient(0.0f, 0.0f, 0.0f);
                vec3f wallGradient(0.0f, 0.0f, 0.0f);
                for (const std::uint32_t j : m_fluidLists[i]) {
                    const vec3f r = xi - m_x[j];
                    fluidSum += m_fluidKernel.value(r.length());
                    const vec3f g = m_fluidKernel.gradient(r) * volume;
                    divergence += (vi - m_predicted[j]).dot(g);
                    fluidGradient += g;
                    squares += g.dot(g);
                }
                for (const std::uint32_t b : m_wallLists[i]) {
                    const vec3f r = xi - m_walls[b];
                    wallSum += m_wallVolume[b] * m_wallKernel.value(r.length());
                    const vec3f g = m_wallKernel.gradient(r) * m_wallVolume[b];
                    divergence += vi.dot(g);
                    wallGradient += g;
                }
                m_density[i] = rho0 * (volume * fluidSum + wallSum);
                const float predicted = m_density[i] + m_dt * rho0 * divergence;
                m_source[i] = std::min((rho0 - predicted) / (m_dt * m_dt), 0.0f);
                const vec3f own = fluidGradient + 2.0f * wallGradient;
                m_diagonal[i] = -(own.dot(fluidGradient + wallGradient) + squares);
            }
        }
    }

    /// a_i = −(1/ρ0) [Σ_j V (p_i + p_j) ∇W_ij + Σ_b V_b 2 p_i ∇W_ib]
    void pressureAccelerations(int threads)
    {
        const float volume = static_cast<float>(kSpacing * kSpacing * kSpacing);
        const auto inverseRho0 = static_cast<float>(1.0 / kRestDensity);
        const long n = count();
#pragma omp parallel for schedule(dynamic, 256) num_threads(threads)
        for (long i = 0; i < n; ++i) {
            const vec3f xi = m_x[i];
            const float pi = m_pressure[i];
            vec3f sum(0.0f, 0.0f, 0.0f);
            for (const std::uint32_t j : m_fluidLists[i])
                sum += m_fluidKernel.gradient(xi - m_x[j]) * (volume * (pi + m_pressure[j]));
            for (const std::uint32_t b : m_wallLists[i])
                sum += m_wallKernel.gradient(xi - m_walls[b]) * (m_wallVolume[b] * 2.0f * pi);
            m_pressureAcceleration[i] = sum * -inverseRho0;
        }
    }

    /// (A p)_i = ρ0 [Σ_j V (a_i − a_j)·∇W_ij + Σ_b V_b a_i·∇W_ib]; p_i += ω (s_i − (A p)_i) / A_ii, clamped at 0.
    void relax(int threads)
    {
        const float volume = static_cast<float>(kSpacing * kSpacing * kSpacing);
        const auto rho0 = static_cast<float>(kRestDensity);
        const long n = count();
#pragma omp parallel for schedule(dynamic, 256) num_threads(threads)
        for (long i = 0; i < n; ++i) {
            const vec3f xi = m_x[i];
            const vec3f ai = m_pressureAcceleration[i];
            float product = 0.0f;
            for (const std::uint32_t j : m_fluidLists[i])
                product += (ai - m_pressureAcceleration[j]).dot(m_fluidKernel.gradient(xi - m_x[j])) * volume;
            for (const std::uint32_t b : m_wallLists[i])
                product += ai.dot(m_wallKernel.gradient(xi - m_walls[b])) * m_wallVolume[b];
            product *= rho0;
            const float diagonal = m_diagonal[i];
            m_nextPressure[i] = std::abs(diagonal) > 1e-9f
                ? std::max(0.0f, m_pressure[i] + kOmega * (m_source[i] - product) / diagonal)
                : 0.0f;
        }
        std::swap(m_pressure, m_nextPressure);
    }

    void integrate(int threads)
    {
        const long n = count();
#pragma omp parallel for schedule(static) num_threads(threads)
        for (long i = 0; i < n; ++i) {
            m_v[i] = m_predicted[i] + m_pressureAcceleration[i] * m_dt;
            m_x[i] += m_v[i] * m_dt;
        }
    }

    std::vector<vec3f> m_x, m_v, m_predicted, m_pressureAcceleration;
    std::vector<float> m_density, m_pressure, m_nextPressure, m_diagonal, m_source;
    std::vector<std::vector<std::uint32_t>> m_fluidLists, m_wallLists;
    std::vector<vec3f> m_walls;
    std::vector<float> m_wallVolume;
    Merix::Bench::KDTreePoints m_fluidCloud, m_wallCloud;
    KDTree m_fluidTree, m_wallTree;
    CubicSpline m_fluidKernel, m_wallKernel;
    float m_fluidRadius, m_wallRadius, m_dt;
};

/// The reference of the engine block of the same side, at the engine's time step after its warm-up; one lives.
std::unique_ptr<PlainStep>& plainStepSlot()
{
    static std::unique_ptr<PlainStep> reference;
    return reference;
}

PlainStep& plainStep(int side)
{
    std::unique_ptr<PlainStep>& reference = plainStepSlot();
    static int referenceSide = 0;
    if (!reference || referenceSide != side) {
        reference.reset();
        EngineBlock& block = engineBlock(side);
        const Merix::Examples::TankLattice lattice = blockLattice(side);
        const double wallSpacing = block.tank().walls().spacing();
        reference = std::make_unique<PlainStep>(
            lattice.liquid(), lattice.walls(wallSpacing), wallSpacing, block.tank().scene().sceneState().m_timeStep);
        referenceSide = side;
        PlainStep::Phases ignored;
        for (int i = 0; i < kWarmUpSteps; ++i)
            reference->step(Core::OMP::get_num_procs(), ignored);
    }
    return *reference;
}

// The cases.

std::string caseName(int side, int threads)
{
    return std::to_string(side) + "^3, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
}

void perParticleStep(benchmark::State& state, std::size_t particles)
{
    state.counters["us_per_particle_step"]
        = benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(particles) * 1e-6,
            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

/// The engine's steps with the liquid's defaults, or without its cohesion (surface tension, which the reference
/// lacks), switched off for the case alone.
void runLiquidSteps(benchmark::State& state, bool cohesion)
{
    const int side = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    EngineBlock& block = engineBlock(side);
    block.setThreads(threads);
    Core::MerixSolver& liquid = block.tank().liquid();
    const Core::SphLiquidSolver::CohesionModel model = liquid.cohesionModel();
    if (!cohesion)
        liquid.setCohesionModel(Core::SphLiquidSolver::CohesionModel::None);
    StepProfile& profile = profiles()[caseName(side, threads) + (cohesion ? "" : ", without cohesion")];
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        block.step();
        const double elapsed = seconds(start);
        state.SetIterationTime(elapsed);
        profile.totalMilliseconds += 1e3 * elapsed;
        ++profile.steps;
        block.collectTimings(profile);
    }
    liquid.setCohesionModel(model);
    perParticleStep(state, liquid.getNumParticles());
    state.counters["dt_ms"] = 1e3 * block.tank().scene().sceneState().m_timeStep;
    state.counters["largest_speed"] = block.largestSpeed();
    state.counters["leaked"] = static_cast<double>(block.tank().leaked());
    state.counters["threads_used"] = block.tank().scene().threadInformation().simThreads();
}

void BM_LiquidStep(benchmark::State& state)
{
    runLiquidSteps(state, true);
}

void BM_LiquidStepWithoutCohesion(benchmark::State& state)
{
    runLiquidSteps(state, false);
}

void BM_PlainReferenceStep(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    PlainStep& reference = plainStep(side);
    PlainStep::Phases phases;
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        reference.step(threads, phases);
        state.SetIterationTime(seconds(start));
    }
    perParticleStep(state, reference.size());
    const double steps = static_cast<double>(state.iterations());
    state.counters["search_ms"] = 1e3 * phases.search / steps;
    state.counters["density_ms"] = 1e3 * phases.density / steps;
    state.counters["solve_ms"] = 1e3 * phases.solve / steps;
    state.counters["integration_ms"] = 1e3 * phases.integration / steps;
    state.counters["neighbors"] = reference.averageNeighbors();
    state.counters["largest_speed"] = reference.largestSpeed();
}

/// The share of a saved frame that the statistics histories take: after each step (which records the statistics
/// rows), the liquid's frame is written as a run writes it, then the history files are extended in place, as every
/// saved frame of a run does. The first extension writes the files whole and is not measured.
void BM_FrameSaveWithHistory(benchmark::State& state)
{
    const int side = static_cast<int>(state.range(0));
    EngineBlock& block = engineBlock(side);
    block.setThreads(static_cast<int>(state.range(1)));
    Core::SceneHandler& handler = block.tank().handler();
    block.step();
    handler.saveStatisticsHistoryFiles();
    double frame = 0.0;
    double history = 0.0;
    for (auto _ : state) {
        block.step();
        const Clock::time_point start = Clock::now();
        handler.saveFrameData(true);
        const Clock::time_point saved = Clock::now();
        handler.saveStatisticsHistoryFiles();
        history += seconds(saved);
        frame += std::chrono::duration<double>(saved - start).count();
        state.SetIterationTime(seconds(start));
    }
    const double steps = static_cast<double>(state.iterations());
    state.counters["frame_ms"] = 1e3 * frame / steps;
    state.counters["history_ms"] = 1e3 * history / steps;
    state.counters["history_share_percent"] = 100.0 * history / frame;
}

/// Engine and reference registered in turns, each side at one thread and at every core; few steps per case, so that
/// the machine's load changes little between the two.
const bool kRegistered = [] {
    const int cores = Core::OMP::get_num_procs();
    for (const int side : { 32, 64 })
        for (const int threads : { 1, cores }) {
            if (threads == cores && cores == 1)
                continue;
            const int steps = side == 32 ? 20 : 4;
            using Case = std::pair<const char*, void (*)(benchmark::State&)>;
            for (const Case& each : { Case { "BM_LiquidStep", &BM_LiquidStep },
                     Case { "BM_LiquidStepWithoutCohesion", &BM_LiquidStepWithoutCohesion },
                     Case { "BM_PlainReferenceStep", &BM_PlainReferenceStep },
                     Case { "BM_FrameSaveWithHistory", &BM_FrameSaveWithHistory } })
                benchmark::RegisterBenchmark(each.first, each.second)
                    ->Args({ side, threads })
                    ->ArgNames({ "side", "threads" })
                    ->Iterations(steps)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond);
        }
    return true;
}();

constexpr const char* kSolversTotal = "Solvers: Update";
constexpr const char* kColliderTotal = "Collider: Update";

/// The scene handler's own timings, outside both totals.
bool isHandlerTiming(const std::string& name)
{
    return name == "Save" || name == "Postprocess" || name == "Load" || name == "GUI: Update";
}

/// Each engine case's time per step split by what the engine recorded: the collider's total with its parts, the
/// solvers' total (explicit forces and both solver graphs) with the graphs' steps, and the rest of the handler's
/// step (time step, synchronisation, statistics).
void printProfiles()
{
    for (const auto& [name, profile] : profiles()) {
        if (profile.steps == 0)
            continue;
        const double steps = static_cast<double>(profile.steps);
        const double total = profile.totalMilliseconds / steps;
        const auto value = [&, &profile = profile](const std::string& key) {
            const auto found = profile.milliseconds.find(key);
            return found == profile.milliseconds.end() ? 0.0 : found->second / steps;
        };
        const auto row = [total](int indent, double milliseconds, const std::string& label) {
            std::printf(
                "%*s%9.3f ms %5.1f %%  %s\n", indent, "", milliseconds, 100.0 * milliseconds / total, label.c_str());
        };
        using Rows = std::vector<std::pair<double, std::string>>;
        Rows collider, solvers, handler;
        for (const auto& [step, milliseconds] : profile.milliseconds) {
            if (step == kSolversTotal || step == kColliderTotal || milliseconds / steps < 0.005)
                continue;
            Rows& rows = step.starts_with("Collider: ") ? collider : (isHandlerTiming(step) ? handler : solvers);
            rows.emplace_back(milliseconds / steps, step);
        }
        const auto rows = [&row](Rows& all) {
            std::sort(all.rbegin(), all.rend());
            for (const auto& [milliseconds, step] : all)
                row(4, milliseconds, step);
        };
        char parts[96];
        std::snprintf(parts, sizeof parts, " (collider %.3f ms, neighbour lists %.3f ms)",
            profile.colliderMilliseconds / steps, profile.neighbourMilliseconds / steps);

        std::printf("\nEngine step, %s: %.3f ms per step over %ld steps\n", name.c_str(), total, profile.steps);
        row(2, value(kColliderTotal), kColliderTotal + std::string(parts));
        rows(collider);
        row(2, value(kSolversTotal), kSolversTotal + std::string(" (explicit forces and both solver graphs)"));
        rows(solvers);
        row(2, total - value(kColliderTotal) - value(kSolversTotal),
            "rest of the handler's step (time step, synchronisation, statistics)");
        rows(handler);
    }
}

} // namespace

// The engine needs its Qt application and thread settings (the scene's thread count is bounded by the default that
// init takes from the processors or OMP_NUM_THREADS), and its scenes must end before the application does.
int main(int argc, char** argv)
{
    // Before anything else: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    QCoreApplication application(argc, argv);
    Core::ExecutableSettings::Instance()->init(true);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printProfiles();
    plainStepSlot().reset();
    engineBlockSlot().reset();
    return 0;
}
