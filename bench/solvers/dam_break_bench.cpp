// The dam break as users time it: a block of liquid (1 m³ by default) at one end of a "Box" tank (4 × 3 × 1.5 m)
// filled by a volume source and run for a stretch of simulated time, the scene built on the main thread and the
// steps run as one job of the job thread, as the scripting module runs a simulation. Every case runs in a process
// of its own, because OpenMP reads its wait policy when it starts:
// - the "Density invariant" and the "DFV/DIP" solver,
// - at a large size (by default spacing 0.04 m: 15,600 particles, 0.25 s; the full dam break is --spacing 0.025
//   --duration 0.5, 64,000 particles) with the large team (8 threads) and at a small size (spacing 0.08 m: 2,000
//   particles, 0.25 s) with one thread,
// - under the engine's default wait (a bounded spin, core/parallel/wait_start.h), OMP_WAIT_POLICY=passive and
//   OMP_WAIT_POLICY=active (and, with --bind, OMP_PROC_BIND=close), or the policies --policies lists: "default",
//   "passive", "active", "close", "runtime" (the OpenMP run time's own default, GOMP_SPINCOUNT=300000) and
//   "spin:N" (GOMP_SPINCOUNT=N),
// - with --load, each case also under a controlled competing load: one busy-looping process on every processor
//   the benchmark may use (start it under taskset to choose them), started before the run and stopped after it,
// interleaved: every repetition runs every case once, in turns. Per case the median of the repetitions: seconds per
// simulated second, CPU seconds per simulated second (spinning threads burn it), the times per step the host took a
// processor from one of the process's threads (involuntary context switches; a thread that waits by sleeping gives
// its processor up and is not counted), the threads the process held while it stepped (one team: the waiting main
// thread, the job thread and its team's other threads), µs per particle-step, steps, the mean iterations of each
// pressure solve per step and the time of one iteration, the final density error (the density-invariant solve's
// average error in its last step, and the mean compression of the particles against their rest density at the end),
// and the time per step of the solver graphs' phases. Then the ratios: DFV/DIP against the density solver, every
// policy against passive waiting and against the default, and with --load the default against passive waiting
// under load and against the fastest policy on the free processors.
//
// --dfv-error P adds DFV/DIP cases whose divergence-free pass stops at P percent ("max df error") instead of the
// liquid's 0.005 %: the divergence error is the compression the velocities would cause within one step, so 0.1 is
// the density solve's own tolerance.
//
// --lanes runs every case twice, with the particle loops in four and in eight lanes ("MERIX_SIMD_LANES", eight only
// where the processor runs AVX2), interleaved, and prints the ratios eight / four of the seconds per simulated
// second and of the time of one iteration of each solve (--policies default keeps the default policy's cases). Every
// run prints a hash of the liquid's final columns ("columns=" on the case's RESULT line): the two widths must
// compute the same bits, and a run whose hash differs from its twin's is reported.
//
// --liquid PROPERTY=VALUE (repeatable) sets a Qt property of the liquid in every case, for trying what changes a
// figure (for instance maxToleratedDfvPressureChange=1e30 takes the pressure-change test out of the divergence-free
// pass, rjOmegaDF=0.7 and enableAdaptiveRjOmegaDF=false fix its relaxation).
//
// The time step: the liquid's CFL limit allows particles next to a solid half the displacement of the others.
// --solid-cost shows what that rule costs: the default-policy cases once more at twice the CFL number, where the
// limit next to solids allows what the others are allowed at the liquid's own CFL number; when the fastest
// particles touch a solid (the surge front runs along the floor), the steps then follow the others' limit alone.
//
//     dam_break_bench [--repeats N] [--threads N] [--spacing H] [--duration S] [--small-spacing H]
//                     [--small-duration S] [--solver di|dfv|both] [--bind] [--solid-cost] [--dfv-error P]
//                     [--large-only] [--small-only] [--lanes] [--liquid PROPERTY=VALUE]... [--policies LIST]
//                     [--load]

#include "core/objects/connection_slot_interface.h"
#include "core/objects/plugin_factory.h"
#include "core/objects/spatial.h"
#include "core/parallel/executable_settings.h"
#include "core/parallel/job_thread.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/wait_policy.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/solvers/merix_solver.h"
#include "core/sources/volume_source.h"
#include "core/statistics/statistic.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/timing/scene_state.h"
#include "core/utility/file_path.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QTemporaryDir>

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Clock = std::chrono::steady_clock;

constexpr double kTankLength = 4.0;
constexpr double kTankWidth = 3.0;
constexpr double kTankHeight = 1.5;
constexpr double kBlockEdge = 1.0;
constexpr double kRestDensity = 1000.0;

struct Options
{
    int repeats = 3;
    int threads = 8;
    double spacing = 0.04;
    double duration = 0.25;
    double smallSpacing = 0.08;
    double smallDuration = 0.25;
    std::string solvers = "both";
    bool bind = false;
    bool solidCost = false;
    /// The divergence-free pass's tolerance of the extra DFV/DIP cases in percent; 0: no such cases.
    double dfvError = 0.0;
    bool large = true;
    bool small = true;
    /// Every case in four and in eight lanes.
    bool lanes = false;
    /// Liquid settings of every case ("--liquid PROPERTY=VALUE").
    std::vector<std::string> liquidSettings;
    /// The wait policies of the cases; empty: default, passive, active (and close with --bind).
    std::vector<std::string> policies;
    /// Every case also under a competing load.
    bool load = false;
};

// One case, run in this process.

/// What one run measured.
struct RunResult
{
    double wallSeconds = 0.0;
    /// The preparation before the first step (the source fills the block, the tank is sampled), part of wallSeconds.
    double preparationSeconds = 0.0;
    /// User and system time of the whole run.
    double cpuSeconds = 0.0;
    /// Times the host took a processor from one of the process's threads during the run (involuntary context
    /// switches): a thread that spins keeps its processor until the host takes it, a sleeping one gives it up.
    long preemptions = 0;
    /// The process's threads while the last step ran.
    long threads = 0;
    double simulatedSeconds = 0.0;
    long steps = 0;
    double particles = 0.0;
    std::map<std::string, double> iterations;
    double solveError = 0.0;
    double meanCompression = 0.0;
    /// Milliseconds per step of each timed phase.
    std::map<std::string, double> phases;
    /// FNV-1a of the liquid's final positions, velocities and densities in the order of the particle IDs: two runs
    /// that computed the same bits print the same value (the lane widths, thread counts and builds are compared so).
    std::uint64_t columnsHash = 0;
};

std::uint64_t columnsHash(const Core::BufferSet& set)
{
    const auto* ids = set.getTypedBuffer<unsigned int>("ID")->typedData();
    const auto* positions = set.getTypedBuffer<Math::vec3f>("Position")->typedData();
    const auto* velocities = set.getTypedBuffer<Math::vec3f>("Velocity")->typedData();
    const auto* densities = set.getTypedBuffer<float>("Density")->typedData();
    std::vector<std::size_t> order(set.numItems());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [ids](std::size_t a, std::size_t b) { return ids[a] < ids[b]; });
    std::uint64_t hash = 14695981039346656037ull;
    const auto add = [&hash](const void* data, std::size_t bytes) {
        for (std::size_t k = 0; k < bytes; ++k) {
            hash ^= static_cast<const unsigned char*>(data)[k];
            hash *= 1099511628211ull;
        }
    };
    for (const std::size_t i : order) {
        add(&ids[i], sizeof(ids[i]));
        add(positions[i].data(), sizeof(Math::vec3f));
        add(velocities[i].data(), sizeof(Math::vec3f));
        add(&densities[i], sizeof(float));
    }
    return hash;
}

bool isTiming(const Core::StatisticRegisterItemBase& item)
{
    const auto timing = Core::StatisticMetaInfo::MsgTiming | Core::StatisticMetaInfo::MsgGranularTiming;
    return !item.metaInfos().empty() && (item.metaInfos().front()->m_msgTypes & timing)
        && !item.quantityName().starts_with("Cum. ");
}

long threadsOfProcess()
{
    std::error_code error;
    long count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

double cpuSecondsOfProcess()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + 1e-6 * t.tv_usec; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

long preemptionsOfProcess()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nivcsw;
}

RunResult runCase(const std::string& solver, int threads, double spacing, double duration, double cflScale,
    double dfvError, const std::vector<std::string>& liquidSettings)
{
    QTemporaryDir folder;
    Core::SceneHandler handler;
    Core::Scene* scene = handler.newDefaultInitializedScene(Core::SceneBuilder(), Core::FilePath(folder.path()));
    // No step crosses a frame, so no frame data is written.
    scene->setSimulationFrameRate(0.1);
    scene->setViewFrameRate(0.1);
    scene->setIndividualNrOfThreads(true);
    scene->setThreads(threads);

    auto* liquid = dynamic_cast<Core::MerixSolver*>(scene->createObject(
        QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Core::Constants::InitMode::New, 0));
    auto* source = dynamic_cast<Core::VolumeSource*>(
        scene->createObject(QStringLiteral("Volume Source"), QStringLiteral("Dam"), Core::Constants::InitMode::New, 0));
    auto* tank = dynamic_cast<Core::Spatial*>(
        scene->createObject(QStringLiteral("Box"), QStringLiteral("Tank"), Core::Constants::InitMode::New, 0));
    if (!liquid || !source || !tank)
        throw std::runtime_error("The dam break's objects could not be created.");
    liquid->setSpacing(spacing);
    liquid->setRestDensity(kRestDensity);
    liquid->setSolverType(solver == "dfv" ? Core::MerixSolver::MerixDFVDIP : Core::MerixSolver::MerixDI);
    liquid->setCfl(cflScale * liquid->cfl());
    if (dfvError > 0.0)
        liquid->setProperty("maxToleratedDfvDensityError", dfvError);
    for (const std::string& setting : liquidSettings) {
        const std::size_t equals = setting.find('=');
        const std::string name = setting.substr(0, equals);
        const QString value
            = equals == std::string::npos ? QString() : QString::fromStdString(setting.substr(equals + 1));
        if (equals == std::string::npos || !liquid->setProperty(name.c_str(), value))
            throw std::runtime_error("The liquid has no setting " + name + " that takes " + value.toStdString() + ".");
    }
    // A new "Box" stands on its own y axis, turned to the scene's z axis: its scale is (length, height, width).
    tank->setScale(Math::vec3d(kTankLength, kTankHeight, kTankWidth));
    tank->setPosition(Math::vec3d(0.0, 0.0, 0.5 * kTankHeight));
    tank->updateWorldTransform();
    source->setFillType(Core::VolumeComponent::all);
    source->setFillMethod(Core::VolumeSource::uniform);
    source->setScale(Math::vec3d(kBlockEdge, kBlockEdge, kBlockEdge));
    const double half = 0.5 * kBlockEdge + spacing;
    source->setPosition(Math::vec3d(-0.5 * kTankLength + half, -0.5 * kTankWidth + half, half));
    source->updateWorldTransform();
    liquid->particleEmitterInputSlot().deleteAllConnections(false);
    Core::ConnectionSlotInterface::connect_throw(
        &source->particleEmitterOutputSlot(), &liquid->particleEmitterInputSlot());

    RunResult result;
    std::map<std::string, double> sums;
    std::map<std::string, long> counts;
    // The solver graphs' steps time themselves in the scene's statistics, the solves log theirs on the liquid.
    const auto collect = [&] {
        for (Core::StatisticUser* owner :
            { static_cast<Core::StatisticUser*>(scene), static_cast<Core::StatisticUser*>(liquid) }) {
            for (const Core::StatisticRegisterItemBase* item : owner->registeredStatistics()) {
                const bool timing = isTiming(*item);
                for (const auto& [name, statistic] : item->statisticsSnapshot()) {
                    if (!statistic.value().isValid())
                        continue;
                    const double value = statistic.value().toDouble();
                    if (timing) {
                        result.phases[name] += value;
                    } else if (name.ends_with(" Iterations")) {
                        sums[name] += value;
                        ++counts[name];
                    } else if (name.ends_with("DI Density Error") || name.ends_with("DIP Density Error")) {
                        if (name.starts_with("Avg"))
                            result.solveError = value;
                    }
                }
            }
            owner->clearSnapshots();
        }
    };

    double particleSteps = 0.0;
    // As a script's simulation: the scene is prepared (the source fills the block) on the building thread, the steps
    // run as one job.
    Core::SceneState& state = scene->sceneState();
    state.m_isSimulating = true;
    state.m_isRunning = true;
    const Clock::time_point start = Clock::now();
    const double cpuStart = cpuSecondsOfProcess();
    const long preemptionsStart = preemptionsOfProcess();
    handler.prepareCurrentSceneForSimulation(true);
    result.preparationSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    ParallelUtils::Job job([&] {
        while (scene->sceneState().m_time < duration) {
            handler.updateSimAndSynchronizeSceneState(true, {});
            ++result.steps;
            particleSteps += static_cast<double>(liquid->particlesConst()->numItems());
            collect();
        }
        result.threads = threadsOfProcess();
    });
    job.wait();
    handler.finishSimulation();
    result.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.cpuSeconds = cpuSecondsOfProcess() - cpuStart;
    result.preemptions = preemptionsOfProcess() - preemptionsStart;
    result.simulatedSeconds = scene->sceneState().m_time;
    result.particles = result.steps > 0 ? particleSteps / static_cast<double>(result.steps) : 0.0;
    for (auto& [name, milliseconds] : result.phases)
        milliseconds /= static_cast<double>(std::max(1L, result.steps));
    for (const auto& [name, sum] : sums)
        result.iterations[name] = sum / static_cast<double>(counts[name]);

    const Core::BufferSet& set = *liquid->particlesConst();
    const float* density = set.getTypedBuffer<float>("Density")->typedData();
    double compression = 0.0;
    for (std::size_t i = 0; i < set.numItems(); ++i)
        compression += std::max(0.0, static_cast<double>(density[i]) / kRestDensity - 1.0);
    result.meanCompression = set.numItems() > 0 ? compression / static_cast<double>(set.numItems()) : 0.0;
    result.columnsHash = columnsHash(set);
    return result;
}

/// The result as one line for the parent: "key=value" pairs, names with blanks written with '_'.
void printResultLine(const RunResult& r)
{
    const auto key = [](std::string name) {
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    };
    std::printf("RESULT wall=%.6f preparation=%.6f cpu=%.6f preemptions=%ld threads=%ld simulated=%.6f steps=%ld "
                "particles=%.1f solve_error=%.8g compression=%.8g",
        r.wallSeconds, r.preparationSeconds, r.cpuSeconds, r.preemptions, r.threads, r.simulatedSeconds, r.steps,
        r.particles, r.solveError, r.meanCompression);
    std::printf(" columns=%llu", static_cast<unsigned long long>(r.columnsHash));
    for (const auto& [name, value] : r.iterations)
        std::printf(" it:%s=%.4f", key(name).c_str(), value);
    for (const auto& [name, value] : r.phases)
        std::printf(" ph:%s=%.4f", key(name).c_str(), value);
    std::printf("\n");
    std::fflush(stdout);
}

std::map<std::string, double> parseResultLine(const std::string& line)
{
    std::map<std::string, double> values;
    std::istringstream words(line.substr(std::strlen("RESULT ")));
    std::string word;
    while (words >> word) {
        const std::size_t equals = word.rfind('=');
        if (equals != std::string::npos)
            values[word.substr(0, equals)] = std::atof(word.c_str() + equals + 1);
    }
    return values;
}

// The parent: cases in child processes.

struct Case
{
    std::string solver;
    std::string size;
    int threads = 1;
    std::string policy;
    double cflScale = 1.0;
    double dfvError = 0.0;
    /// The particle loops' lane width forced on the case (4 or 8); 0 leaves the processor's choice.
    int lanes = 0;
    std::vector<std::map<std::string, double>> runs;
    bool loaded = false;
    /// The columns hash of every run, as printed (the parsed values are doubles).
    std::vector<std::string> hashes;

    std::string label() const
    {
        char tolerance[64] = "";
        if (dfvError > 0.0)
            std::snprintf(tolerance, sizeof tolerance, ", df error %g %%", dfvError);
        return (solver == "dfv" ? "DFV/DIP" : "Density invariant") + std::string(", ") + size + ", "
            + std::to_string(threads) + " thr, " + policy + (cflScale != 1.0 ? ", CFL x2" : "") + tolerance
            + (loaded ? ", under load" : "") + (lanes != 0 ? ", " + std::to_string(lanes) + " lanes" : "");
    }
};

double median(std::vector<double> values)
{
    if (values.empty())
        return 0.0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : 0.5 * (values[n / 2 - 1] + values[n / 2]);
}

double medianOf(const Case& c, const std::string& key)
{
    std::vector<double> values;
    for (const auto& run : c.runs) {
        const auto found = run.find(key);
        if (found != run.end())
            values.push_back(found->second);
    }
    return median(values);
}

double secondsPerSimulated(const std::map<std::string, double>& run)
{
    const auto simulated = run.find("simulated");
    return simulated == run.end() || simulated->second <= 0.0 ? 0.0 : run.at("wall") / simulated->second;
}

double medianSecondsPerSimulated(const Case& c)
{
    std::vector<double> values;
    for (const auto& run : c.runs)
        values.push_back(secondsPerSimulated(run));
    return median(values);
}

double medianCpuSecondsPerSimulated(const Case& c)
{
    std::vector<double> values;
    for (const auto& run : c.runs) {
        const auto cpu = run.find("cpu");
        const auto simulated = run.find("simulated");
        if (cpu != run.end() && simulated != run.end() && simulated->second > 0.0)
            values.push_back(cpu->second / simulated->second);
    }
    return median(values);
}

std::map<std::string, double> runChild(const Case& c, const Options& o, std::string& hash)
{
    const bool large = c.size == "large";
    std::string environment = "env -u OMP_WAIT_POLICY -u OMP_PROC_BIND -u GOMP_SPINCOUNT -u MERIX_SIMD_LANES";
    if (c.lanes != 0)
        environment += " MERIX_SIMD_LANES=" + std::to_string(c.lanes);
    if (c.policy == "active")
        environment += " OMP_WAIT_POLICY=active";
    else if (c.policy == "passive")
        environment += " OMP_WAIT_POLICY=passive";
    else if (c.policy == "close")
        environment += " OMP_PROC_BIND=close";
    else if (c.policy == "runtime")
        environment += " GOMP_SPINCOUNT=300000";
    else if (c.policy.starts_with("spin:"))
        environment += " GOMP_SPINCOUNT=" + c.policy.substr(5);
    char head[1024];
    std::snprintf(head, sizeof head, "%s OMP_NUM_THREADS=%d '%s' --case %s %d %.9g %.9g %.9g %.9g", environment.c_str(),
        c.threads, std::filesystem::canonical("/proc/self/exe").c_str(), c.solver.c_str(), c.threads,
        large ? o.spacing : o.smallSpacing, large ? o.duration : o.smallDuration, c.cflScale, c.dfvError);
    std::string command = head;
    for (const std::string& setting : o.liquidSettings)
        command += " '" + setting + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        throw std::runtime_error("The case could not be started.");
    std::map<std::string, double> values;
    char line[65536];
    while (std::fgets(line, sizeof line, pipe))
        if (std::strncmp(line, "RESULT ", 7) == 0) {
            values = parseResultLine(line);
            const char* columns = std::strstr(line, " columns=");
            hash = columns ? std::string(columns + 9, std::strcspn(columns + 9, " \n")) : std::string();
        }
    if (pclose(pipe) != 0 || values.empty())
        std::fprintf(stderr, "case %s failed\n", c.label().c_str());
    return values;
}

/// One busy-looping process on each of the given processors while it lives.
class CompetingLoad
{
public:
    explicit CompetingLoad(const std::vector<int>& processors)
    {
        for (const int cpu : processors) {
            const pid_t child = fork();
            if (child == 0) {
                cpu_set_t one;
                CPU_ZERO(&one);
                CPU_SET(cpu, &one);
                sched_setaffinity(0, sizeof one, &one);
                volatile unsigned long turns = 0;
                for (;;)
                    turns = turns + 1;
            }
            if (child > 0)
                m_children.push_back(child);
        }
        // The loops run before the case starts.
        if (!m_children.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ~CompetingLoad()
    {
        for (const pid_t child : m_children)
            kill(child, SIGKILL);
        for (const pid_t child : m_children)
            waitpid(child, nullptr, 0);
    }
    CompetingLoad(const CompetingLoad&) = delete;
    CompetingLoad& operator=(const CompetingLoad&) = delete;

private:
    std::vector<pid_t> m_children;
};

std::string spaced(std::string name)
{
    std::replace(name.begin(), name.end(), '_', ' ');
    return name;
}

void printCase(const Case& c)
{
    const double steps = medianOf(c, "steps");
    const double particles = medianOf(c, "particles");
    std::vector<double> perParticleStep;
    for (const auto& run : c.runs) {
        const auto s = run.find("steps");
        const auto p = run.find("particles");
        if (s != run.end() && p != run.end() && s->second > 0 && p->second > 0)
            perParticleStep.push_back(1e6 * (run.at("wall") - run.at("preparation")) / (s->second * p->second));
    }
    std::printf("\n%s (%zu runs):\n", c.label().c_str(), c.runs.size());
    std::printf("  %.3f s per simulated second (runs:", medianSecondsPerSimulated(c));
    for (const auto& run : c.runs)
        std::printf(" %.3f", secondsPerSimulated(run));
    std::printf(
        "), %.4f µs per particle-step, %.0f steps, %.0f particles\n", median(perParticleStep), steps, particles);
    std::printf("  %.3f CPU s per simulated second, %.0f threads in the process while stepping, %.0f preemptions per "
                "step (runs:",
        medianCpuSecondsPerSimulated(c), medianOf(c, "threads"),
        steps > 0.0 ? medianOf(c, "preemptions") / steps : 0.0);
    for (const auto& run : c.runs) {
        const auto s = run.find("steps");
        const auto p = run.find("preemptions");
        if (s != run.end() && p != run.end() && s->second > 0.0)
            std::printf(" %.0f", p->second / s->second);
    }
    std::printf(")\n");
    std::printf("  density error: solve %.5f %%, particles' mean compression %.5f %%\n", medianOf(c, "solve_error"),
        100.0 * medianOf(c, "compression"));
    std::map<std::string, bool> keys;
    for (const auto& run : c.runs)
        for (const auto& [key, value] : run)
            keys[key] = true;
    // The solves' phases: the divergence-free pass ("DFV") is "MerixDFV", the density solve "Compute Pressures".
    for (const auto& [key, present] : keys) {
        if (!key.starts_with("it:"))
            continue;
        const double iterations = medianOf(c, key);
        const std::string phase = key.starts_with("it:DFV") ? "ph:MerixDFV" : "ph:MerixSolver:_Compute_Pressures";
        const double milliseconds = keys.count(phase) ? medianOf(c, phase) : 0.0;
        std::printf("  mean %s per step: %.2f (%.3f ms per step, %.3f ms per iteration)\n",
            spaced(key.substr(3)).c_str(), iterations, milliseconds,
            iterations > 0.0 ? milliseconds / iterations : 0.0);
    }
    std::vector<std::pair<double, std::string>> phases;
    for (const auto& [key, present] : keys)
        if (key.starts_with("ph:"))
            phases.emplace_back(medianOf(c, key), spaced(key.substr(3)));
    std::sort(phases.rbegin(), phases.rend());
    std::printf("  phases, ms per step:\n");
    for (const auto& [milliseconds, name] : phases)
        if (milliseconds >= 0.01)
            std::printf("    %9.3f  %s\n", milliseconds, name.c_str());
}

const Case* findCase(const std::vector<Case>& cases, const std::string& solver, const std::string& size, int threads,
    const std::string& policy, double cflScale = 1.0, double dfvError = 0.0, bool loaded = false)
{
    for (const Case& c : cases)
        if (c.solver == solver && c.size == size && c.threads == threads && c.policy == policy && c.cflScale == cflScale
            && c.dfvError == dfvError && c.loaded == loaded && !c.runs.empty())
            return &c;
    return nullptr;
}

void printRatio(const char* what, const Case* a, const Case* b)
{
    if (!a || !b)
        return;
    const double x = medianSecondsPerSimulated(*a);
    const double y = medianSecondsPerSimulated(*b);
    if (y > 0.0)
        std::printf("  %-70s %.3f\n", what, x / y);
}

int runParent(const Options& o)
{
    std::vector<std::string> solvers;
    if (o.solvers != "dfv")
        solvers.push_back("di");
    if (o.solvers != "di")
        solvers.push_back("dfv");
    std::vector<std::string> policies { "default", "passive", "active" };
    if (o.bind)
        policies.push_back("close");
    if (!o.policies.empty())
        policies = o.policies;
    std::vector<Case> cases;
    for (const std::string& solver : solvers)
        for (const std::string& policy : policies) {
            if (o.large)
                cases.push_back(Case { solver, "large", o.threads, policy, 1.0, 0.0, 0, {}, false, {} });
            if (o.small)
                cases.push_back(Case { solver, "small", 1, policy, 1.0, 0.0, 0, {}, false, {} });
        }
    if (o.dfvError > 0.0 && o.solvers != "di") {
        if (o.large)
            cases.push_back(Case { "dfv", "large", o.threads, "default", 1.0, o.dfvError, 0, {}, false, {} });
        if (o.small)
            cases.push_back(Case { "dfv", "small", 1, "default", 1.0, o.dfvError, 0, {}, false, {} });
    }
    if (o.solidCost)
        for (const std::string& solver : solvers) {
            if (o.large)
                cases.push_back(Case { solver, "large", o.threads, "default", 2.0, 0.0, 0, {}, false, {} });
            if (o.small)
                cases.push_back(Case { solver, "small", 1, "default", 2.0, 0.0, 0, {}, false, {} });
        }
    if (o.lanes) {
        // Each case once per width, the two next to each other, so that the host's load meets both alike.
        std::vector<Case> twins;
        for (const Case& c : cases)
            for (const int lanes : { 4, 8 }) {
                twins.push_back(c);
                twins.back().lanes = lanes;
            }
        cases = std::move(twins);
    }
    if (o.load) {
        const std::size_t free = cases.size();
        for (std::size_t i = 0; i < free; ++i) {
            Case loaded = cases[i];
            loaded.loaded = true;
            cases.push_back(loaded);
        }
    }
    const std::vector<int> processors = Merix::Core::OMP::processorsOfProcess();
    if (o.load)
        std::printf("load: one busy-looping process on each of the %zu processors of the run\n", processors.size());
    for (int repeat = 0; repeat < o.repeats; ++repeat)
        for (Case& c : cases) {
            CompetingLoad load(c.loaded ? processors : std::vector<int>());
            std::string hash;
            std::map<std::string, double> run = runChild(c, o, hash);
            if (!run.empty()) {
                c.runs.push_back(std::move(run));
                c.hashes.push_back(hash);
                std::printf("run %d: %-55s %.3f s per simulated second%s%s\n", repeat + 1, c.label().c_str(),
                    secondsPerSimulated(c.runs.back()), o.lanes ? ", columns " : "", o.lanes ? hash.c_str() : "");
                std::fflush(stdout);
            }
        }
    std::string settings;
    for (const std::string& setting : o.liquidSettings)
        settings += (settings.empty() ? "; liquid: " : ", ") + setting;
    std::printf("\nlarge: spacing %g m, %g s simulated; small: spacing %g m, %g s simulated%s\n", o.spacing, o.duration,
        o.smallSpacing, o.smallDuration, settings.c_str());
    for (const Case& c : cases)
        if (!c.runs.empty())
            printCase(c);

    if (o.lanes) {
        std::printf("\nEight lanes / four lanes (medians; iterations: the time of one iteration of each solve):\n");
        for (std::size_t k = 0; k + 1 < cases.size(); k += 2) {
            const Case& four = cases[k];
            const Case& eight = cases[k + 1];
            if (four.runs.empty() || eight.runs.empty())
                continue;
            std::string label = four.label();
            label = label.substr(0, label.rfind(", 4 lanes"));
            const double x = medianSecondsPerSimulated(eight);
            const double y = medianSecondsPerSimulated(four);
            std::printf("  %-60s s/sim-s %.3f", label.c_str(), y > 0.0 ? x / y : 0.0);
            for (const char* solve : { "DFV", "DIP", "DI" }) {
                const std::string key = std::string("it:") + solve + "_Iterations";
                const std::string phase
                    = std::string(solve) == "DFV" ? "ph:MerixDFV" : "ph:MerixSolver:_Compute_Pressures";
                const double i4 = medianOf(four, key);
                const double i8 = medianOf(eight, key);
                const double p4 = medianOf(four, phase);
                const double p8 = medianOf(eight, phase);
                if (i4 > 0.0 && i8 > 0.0 && p4 > 0.0)
                    std::printf(", %s iteration %.3f", solve, (p8 / i8) / (p4 / i4));
            }
            const double c4 = medianOf(four, "ph:Solvers:_Compute_Quality_Cohesions");
            const double c8 = medianOf(eight, "ph:Solvers:_Compute_Quality_Cohesions");
            if (c4 > 0.0)
                std::printf(", cohesion %.3f", c8 / c4);
            bool same = !four.hashes.empty();
            for (const std::string& hash : four.hashes)
                same = same && hash == four.hashes.front();
            for (const std::string& hash : eight.hashes)
                same = same && hash == four.hashes.front();
            std::printf(same ? ", same columns\n" : ", COLUMNS DIFFER\n");
        }
    }

    std::printf("\nRatios of seconds per simulated second (medians):\n");
    for (const std::string& size : { std::string("large"), std::string("small") }) {
        const int threads = size == "large" ? o.threads : 1;
        const std::string team = size + ", " + std::to_string(threads) + " threads";
        for (const std::string& policy : policies)
            printRatio(("DFV/DIP / density invariant, " + team + ", " + policy).c_str(),
                findCase(cases, "dfv", size, threads, policy), findCase(cases, "di", size, threads, policy));
        if (o.dfvError > 0.0) {
            char tolerance[96];
            std::snprintf(tolerance, sizeof tolerance, "DFV/DIP (df error %g %%) / density invariant, ", o.dfvError);
            printRatio((tolerance + team + ", default").c_str(),
                findCase(cases, "dfv", size, threads, "default", 1.0, o.dfvError),
                findCase(cases, "di", size, threads, "default"));
        }
        for (const std::string& solver : solvers)
            for (const std::string& reference : { std::string("passive"), std::string("default") })
                for (const std::string& policy : policies)
                    if (policy != reference && !(reference == "default" && policy == "passive"))
                        printRatio((policy + " / " + reference + ", "
                                       + (solver == "dfv" ? "DFV/DIP" : "density invariant") + ", " + team)
                                       .c_str(),
                            findCase(cases, solver, size, threads, policy),
                            findCase(cases, solver, size, threads, reference));
        for (const std::string& solver : solvers) {
            const Case* wide = findCase(cases, solver, size, threads, "default", 2.0);
            const Case* own = findCase(cases, solver, size, threads, "default");
            if (wide && own && medianOf(*wide, "steps") > 0.0)
                std::printf("  %-70s %.3f (steps %.3f)\n",
                    ("the halved step next to solids: CFL x1 / CFL x2, "
                        + std::string(solver == "dfv" ? "DFV/DIP" : "density invariant") + ", " + team)
                        .c_str(),
                    medianSecondsPerSimulated(*own) / medianSecondsPerSimulated(*wide),
                    medianOf(*own, "steps") / medianOf(*wide, "steps"));
        }
        for (const std::string& solver : o.load ? solvers : std::vector<std::string>()) {
            const std::string name = solver == "dfv" ? "DFV/DIP" : "density invariant";
            for (const bool loaded : { true, false })
                for (const std::string& policy : policies)
                    if (policy != "passive")
                        printRatio((policy + " / passive, " + name + ", " + team + (loaded ? ", under load" : ", free"))
                                       .c_str(),
                            findCase(cases, solver, size, threads, policy, 1.0, 0.0, loaded),
                            findCase(cases, solver, size, threads, "passive", 1.0, 0.0, loaded));
            const Case* fastest = nullptr;
            for (const std::string& policy : policies) {
                const Case* c = findCase(cases, solver, size, threads, policy);
                if (c && (!fastest || medianSecondsPerSimulated(*c) < medianSecondsPerSimulated(*fastest)))
                    fastest = c;
            }
            if (fastest)
                printRatio(("default / fastest (" + fastest->policy + "), " + name + ", " + team + ", free").c_str(),
                    findCase(cases, solver, size, threads, "default"), fastest);
            printRatio(("default under load / default free, " + name + ", " + team).c_str(),
                findCase(cases, solver, size, threads, "default", 1.0, 0.0, true),
                findCase(cases, solver, size, threads, "default"));
        }
        for (const std::string& solver : solvers) {
            const Case* c = findCase(cases, solver, size, threads, "default");
            if (!c)
                continue;
            std::vector<double> values;
            for (const auto& run : c->runs)
                values.push_back(secondsPerSimulated(run));
            std::printf("  %-70s %.3f\n",
                ("scatter (slowest / fastest run), " + std::string(solver == "dfv" ? "DFV/DIP" : "density invariant")
                    + ", " + team + ", default")
                    .c_str(),
                *std::max_element(values.begin(), values.end()) / *std::min_element(values.begin(), values.end()));
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    QCoreApplication application(argc, argv);
    if (argc >= 8 && std::strcmp(argv[1], "--case") == 0) {
        Core::ExecutableSettings::Instance()->init(true);
        try {
            const RunResult result = runCase(argv[2], std::atoi(argv[3]), std::atof(argv[4]), std::atof(argv[5]),
                std::atof(argv[6]), std::atof(argv[7]), std::vector<std::string>(argv + 8, argv + argc));
            printResultLine(result);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
        return 0;
    }
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto next = [&] {
            if (i + 1 >= argc)
                throw std::invalid_argument("missing value after " + a);
            return std::string(argv[++i]);
        };
        if (a == "--repeats")
            o.repeats = std::stoi(next());
        else if (a == "--threads")
            o.threads = std::stoi(next());
        else if (a == "--spacing")
            o.spacing = std::stod(next());
        else if (a == "--duration")
            o.duration = std::stod(next());
        else if (a == "--small-spacing")
            o.smallSpacing = std::stod(next());
        else if (a == "--small-duration")
            o.smallDuration = std::stod(next());
        else if (a == "--solver")
            o.solvers = next();
        else if (a == "--bind")
            o.bind = true;
        else if (a == "--solid-cost")
            o.solidCost = true;
        else if (a == "--dfv-error")
            o.dfvError = std::stod(next());
        else if (a == "--large-only")
            o.small = false;
        else if (a == "--small-only")
            o.large = false;
        else if (a == "--lanes")
            o.lanes = true;
        else if (a == "--load")
            o.load = true;
        else if (a == "--policies") {
            std::stringstream list(next());
            for (std::string policy; std::getline(list, policy, ',');) {
                const bool known = policy == "default" || policy == "passive" || policy == "active"
                    || policy == "close" || policy == "runtime"
                    || (policy.starts_with("spin:") && policy.size() > 5
                        && policy.find_first_not_of("0123456789", 5) == std::string::npos);
                if (!known) {
                    std::fprintf(stderr, "unknown policy %s\n", policy.c_str());
                    return 2;
                }
                o.policies.push_back(policy);
            }
        } else if (a == "--liquid") {
            const std::string setting = next();
            if (setting.find('=') == std::string::npos || setting.find('\'') != std::string::npos) {
                std::fprintf(stderr, "--liquid takes PROPERTY=VALUE, got %s\n", setting.c_str());
                return 2;
            }
            o.liquidSettings.push_back(setting);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    return runParent(o);
}
