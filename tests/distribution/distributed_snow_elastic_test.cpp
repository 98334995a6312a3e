// Runs under mpiexec: a block of snow standing on the floor of a closed box, its elastic solve run by a single worker
// and by all workers, split across the block. The workers agree on the solve's iterations and fall-backs, with five
// fixed iterations each particle's preconditioner and solved elastic acceleration after the first step are the
// single worker's, and with impulse collisions 20 steps keep the single worker's particles and momentum.

#include "core/solvers/snow/snow.h"
#include "core/solvers/snow/snow_elastic.h"
#include "core/sources/volume_source.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"
#include "core/timing/scene_state.h"
#include "core/workers/mpi_world.h"

#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "distribution/equivalence.h"
#include "distribution/falling_block.h"
#include "distribution/mpi_ranks.h"
#include "hydrostatic_column/tank_scene.h"
#include "mpi/open_mpi_world.h"
#include "solvers/snow/snow_test_support.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix;
using namespace Merix::Test::Equivalence;
using Merix::Math::vec3f;
using Merix::Test::numRanks;
using Merix::Test::ownRank;
using Merix::Test::world;

namespace DistributedSnowElasticTest {

constexpr double kSpacing = 0.02;
constexpr double kTimeStep = 1e-3;
// The block: 8 × 4 × 6 spacings standing on the floor, centred in x over the split of two workers.
const Math::vec3d kBlockCentre(8 * kSpacing, 3 * kSpacing, 3 * kSpacing);
const Math::vec3d kBlockSize(8 * kSpacing, 4 * kSpacing, 6 * kSpacing);
constexpr std::size_t kBlockParticles = 8 * 4 * 6;

Examples::TankLattice boxLattice()
{
    return Test::FallingBlock::closedTank(kSpacing, "Snow solver");
}

void addBlockSource(Core::Scene& scene)
{
    Test::FallingBlock::connectToWorkers(scene, *Test::FallingBlock::makeBlockSource(scene, kBlockCentre, kBlockSize));
}

struct SnowRun
{
    /// "Position", "Velocity", "cauchy_accel" and "inv_diag_A" after each step.
    std::vector<Snapshot> steps;
    /// "Iterations" of the scene's snow solver in each step, as this worker logged it.
    std::vector<double> iterations;
    bool iterationsAgreed = true;
    /// "nr. of fall backs performed" in each step, as this worker logged it.
    std::vector<double> fallbacks;
    bool fallbacksAgreed = true;
};

double latestStatistic(const Core::SphLiquidSolver& snow, const std::string& name)
{
    const Core::StatisticRegisterItemBase* item
        = snow.getBaseByIdentifier(Core::StatisticMetaInfo::Identifier(name, Core::StatisticType::None()));
    if (item)
        for (const auto& [name, statistic] : item->statisticsSnapshot())
            if (statistic.value().isValid())
                return statistic.value().toDouble();
    return std::numeric_limits<double>::quiet_NaN();
}

double latestIterations(const Core::SphLiquidSolver& snow)
{
    return latestStatistic(snow, "Iterations");
}

/// The block run by the workers of the installed backend for `steps` steps; `fixedIterations` > 0 sets both limits,
/// 0 solves to a tolerance of 1e-7.
SnowRun runBlock(int steps, int fixedIterations, Core::SnowSolver::BoundaryModel model = Core::SnowSolver::Stress)
{
    Test::FallingBlock::buildWorkerTreeOver(kBlockCentre, kBlockSize);
    QTemporaryDir folder;
    QDir().mkpath(folder.path() + QStringLiteral("/untitled"));
    Examples::TankScene scene(boxLattice(), folder.path(), {}, addBlockSource);
    auto& snow = dynamic_cast<Core::SnowSolver&>(scene.fluid());
    snow.setMaxTimestep(kTimeStep);
    snow.setBoundaryModel(model);
    if (fixedIterations > 0) {
        snow.setElasticMinIterations(fixedIterations);
        snow.setElasticMaxIterations(fixedIterations);
    } else {
        snow.setElasticTolerance(1e-7);
    }
    // The worker object and the remote solver were copied from the snow when it was made.
    if (Core::ParticleSolver* worker = snow.getAssociatedMpiWorkerObject()) {
        worker->copySharedProperties(&snow);
        if (Core::ParticleSolver* remote = worker->mpiRemoteObject())
            remote->copySharedProperties(&snow);
        for (Core::ParticleSolver* copy : { worker, worker->mpiRemoteObject() })
            if (auto* snowCopy = dynamic_cast<Core::SnowSolver*>(copy))
                snowCopy->setBoundaryModel(model);
    }
    SnowRun run;
    const Columns columns { {}, { "Position", "Velocity", "cauchy_accel", "inv_diag_A" } };
    scene.runUntil(steps * kTimeStep, [&] {
        run.steps.push_back(gather(scene.fluid(), columns));
        const double iterations = latestIterations(snow);
        run.iterations.push_back(iterations);
        run.iterationsAgreed = sameOnAllWorkers(iterations) && run.iterationsAgreed;
        const double fallbacks = latestStatistic(snow, Core::SnowSolver::m_NrOfFallbacksPerformedStatStr.toStdString());
        run.fallbacks.push_back(fallbacks);
        run.fallbacksAgreed = sameOnAllWorkers(fallbacks) && run.fallbacksAgreed;
    });
    return run;
}

SnowRun runSingleWorker(
    int steps, int fixedIterations, Core::SnowSolver::BoundaryModel model = Core::SnowSolver::Stress)
{
    world().setMPIImplementation(nullptr);
    SnowRun run = runBlock(steps, fixedIterations, model);
    world().setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>());
    return run;
}

SnowRun runDistributed(
    int steps, int fixedIterations, Core::SnowSolver::BoundaryModel model = Core::SnowSolver::Stress)
{
    Merix::OpenMpi::OpenMpiWorld::Options options;
    options.particleBasedBalancing = true;
    world().setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>(options));
    SnowRun run = runBlock(steps, fixedIterations, model);
    world().setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>());
    return run;
}

TEST(DistributedSnowElastic, TheWorkersAgreeOnTheIterationsOfEverySolve)
{
    ASSERT_GE(numRanks(), 2u) << "run under mpiexec with at least two ranks";
    const Merix::Test::MaxThreadsGuard threads(1);
    // The worker objects log into their scene solvers: every worker reads the solve's count there. The scene
    // solver, whose particles its worker object and remote solver hold, is no neighbour of the solve.
    const Merix::Test::MessageCapture capture;
    const SnowRun run = runDistributed(3, 0);
    for (const QString& text : capture.texts(QtCriticalMsg))
        EXPECT_FALSE(text.contains(QStringLiteral("outside the elastic solve"))) << text.toStdString();
    ASSERT_EQ(run.iterations.size(), 3u);
    EXPECT_TRUE(run.iterationsAgreed);
    EXPECT_TRUE(run.fallbacksAgreed);
    for (const double iterations : run.iterations)
        EXPECT_GE(iterations, 2.0) << "the block on the floor needs more than one iteration";
    for (const double fallbacks : run.fallbacks)
        EXPECT_TRUE(fallbacks >= 0.0) << "every step logs its count";
}

TEST(DistributedSnowElastic, WithFiveFixedIterationsEveryParticleGetsTheSingleWorkersElasticAcceleration)
{
    ASSERT_GE(numRanks(), 2u) << "run under mpiexec with at least two ranks";
    const Merix::Test::MaxThreadsGuard threads(1);
    // The first step, from F_E = I: later steps start from deformation gradients whose float rounding depends on
    // the order in which each worker sums a particle's neighbours, and the strain, F_E − I of some 1e-4, carries
    // that rounding at the 1e-3 level.
    const SnowRun reference = runSingleWorker(1, 5);
    const SnowRun distributed = runDistributed(1, 5);
    ASSERT_EQ(distributed.iterations.size(), 1u);
    EXPECT_TRUE(distributed.iterationsAgreed);
    EXPECT_EQ(distributed.iterations.front(), 5.0);
    EXPECT_EQ(reference.iterations.front(), 5.0);
    if (ownRank() != 0)
        return;
    const Snapshot& single = reference.steps.front();
    const Snapshot& all = distributed.steps.front();
    ASSERT_EQ(single.size(), kBlockParticles);
    ASSERT_EQ(all.ids, single.ids);
    // The floor's boundary term carries the block from the first step on: the solution is not trivially zero.
    double largest = 0.0;
    for (const vec3f& a : single.vectors.at("cauchy_accel"))
        largest = std::max(largest, static_cast<double>(a.length()));
    EXPECT_GT(largest, 0.1);
    EXPECT_LE(columnDeviation(single, all, "Position"), 1e-5);
    EXPECT_LE(columnDeviation(single, all, "cauchy_accel"), 1e-4);
    // The preconditioner of the step, border particles with their neighbours from the other worker.
    double smallest = 1.0;
    for (const vec3f& d : single.vectors.at("inv_diag_A"))
        smallest = std::min(smallest, static_cast<double>(std::min({ d[0], d[1], d[2] })));
    EXPECT_LT(smallest, 0.0025 * 0.99) << "the stiffness shows in the diagonal";
    EXPECT_LE(columnDeviation(single, all, "inv_diag_A"), 1e-5);
}

TEST(DistributedSnowElastic, WithImpulseCollisionsTwentyStepsKeepTheSingleWorkersParticlesAndMomentum)
{
    ASSERT_GE(numRanks(), 2u) << "run under mpiexec with at least two ranks";
    const Merix::Test::MaxThreadsGuard threads(1);
    const SnowRun reference = runSingleWorker(20, 0, Core::SnowSolver::Impulse);
    const SnowRun distributed = runDistributed(20, 0, Core::SnowSolver::Impulse);
    ASSERT_EQ(distributed.iterations.size(), 20u);
    EXPECT_TRUE(distributed.iterationsAgreed);
    EXPECT_TRUE(distributed.fallbacksAgreed);
    if (ownRank() != 0)
        return;
    const Snapshot& single = reference.steps.back();
    const Snapshot& all = distributed.steps.back();
    ASSERT_EQ(single.size(), kBlockParticles);
    ASSERT_EQ(all.ids, single.ids);
    const Totals a = totals(single, 1.0);
    const Totals b = totals(all, 1.0);
    ASSERT_GT(a.momentum.length(), 1e-3) << "the block moves";
    EXPECT_LE((a.momentum - b.momentum).length() / a.momentum.length(), 1e-3);
}

TEST(DistributedSnowElastic, AWorkerAfterOneIterationMakesEveryWorkerStartDamped)
{
    ASSERT_GE(numRanks(), 2u) << "run under mpiexec with at least two ranks";
    const Merix::Test::MaxThreadsGuard threads(1);
    // Each worker's own snow block, its previous solve recorded: 1 iteration on the first worker and 3 on the
    // others makes all of them take the damped start; 3 everywhere keeps the greedy one.
    for (const bool firstNeededOne : { true, false }) {
        SCOPED_TRACE(firstNeededOne);
        Merix::Test::PlacedSnow snow { Merix::Test::kSnowH };
        Merix::Test::ColliderScene scene;
        scene.add(snow);
        snow.place(Merix::Test::lattice(2, Merix::Test::kSnowH));
        scene.step();
        Core::ParticleWorldState state;
        state.m_timestep = 0.001;
        Merix::Test::PlacedSnow::run(snow.computePlasticDetAndCacheHelpers(state));
        snow.registerStatistics();
        snow.m_cgPeer = std::make_unique<Core::SnowCgPeer>(&snow);
        auto& peer = static_cast<Core::SnowCgPeer&>(*snow.m_cgPeer);
        snow.logElasticStatistic(Core::SnowSolver::kIterations, firstNeededOne && ownRank() == 0 ? 1.0 : 3.0);
        Core::SceneState recorded;
        recorded.m_isSimulating = true;
        snow.updateStatisticsHistory(recorded);
        Core::SnowCgPeer::initialGuessChooser(state, { &peer });
        EXPECT_EQ(snow.m_runGreedyGuess, !firstNeededOne);
    }
}

} // namespace DistributedSnowElasticTest
