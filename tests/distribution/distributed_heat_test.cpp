// Runs under mpiexec: the falling block of the equivalence tests as an isolated thermal liquid whose left half is at
// 80 °C and whose right half is at 20 °C, the split of the two workers lying on that front. The heat crosses the split
// only through the border particles each worker receives from the other, which an isolated liquid must take as its
// own; the workers' temperatures and rates must match the single worker's, and the block keeps its heat.
// The same block with implicit conduction of ten fixed iterations matches the single worker as well.

#include "core/solvers/krylov/multiphase_cg_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/sources/volume_source.h"
#include "core/timing/scene_state.h"
#include "core/workers/mpi_world.h"

#include "common/max_threads_guard.h"
#include "distribution/equivalence.h"
#include "distribution/falling_block.h"
#include "distribution/mpi_ranks.h"
#include "hydrostatic_column/tank_scene.h"
#include "mpi/open_mpi_world.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <stdexcept>

using namespace Merix;
using namespace Merix::Test::Equivalence;
using Merix::Math::vec3f;
using Merix::Test::numRanks;
using Merix::Test::ownRank;
using Merix::Test::world;

namespace DistributedHeatTest {

constexpr double kSpacing = 0.02;
constexpr double kTimeStep = 4e-3;
constexpr int kSteps = 6;
constexpr std::size_t kBlockParticles = 8 * 4 * 6;
const Math::vec3d kBlockCentre(8 * kSpacing, 3 * kSpacing, 4 * kSpacing);
const Math::vec3d kBlockSize(8 * kSpacing, 4 * kSpacing, 6 * kSpacing);
const Columns kCompared { { "temperature", "temperature_change" }, { "Position" } };

Examples::TankLattice boxLattice()
{
    return Test::FallingBlock::closedTank(kSpacing);
}

void addBlockSource(Core::Scene& scene)
{
    Test::FallingBlock::connectToWorkers(scene, *Test::FallingBlock::makeBlockSource(scene, kBlockCentre, kBlockSize));
}

struct HeatRun
{
    Snapshot start;
    Snapshot afterOneStep;
    Snapshot afterAllSteps;
};

/// The block by the workers of the installed backend: emitted in the first step, then given its two temperatures,
/// then kSteps steps of conduction; with `implicitIterations` > 0 implicit conduction of exactly that many
/// conjugate-gradient iterations per step, whose counts of the last step go to `iterations`.
HeatRun runHotAndColdBlock(int implicitIterations = 0, std::uint32_t* iterations = nullptr)
{
    Test::FallingBlock::buildWorkerTreeOver(kBlockCentre, kBlockSize);
    QTemporaryDir folder;
    QDir().mkpath(folder.path() + QStringLiteral("/untitled"));
    Examples::TankScene scene(boxLattice(), folder.path(), {}, addBlockSource);
    Core::MerixSolver& liquid = scene.liquid();
    liquid.setMaxTimestep(kTimeStep);
    liquid.setThermodynamicSystemType(Core::ThermoEnums::ThermodynamicSystemType::Isolated);
    // A conductor far better than water, within the explicit limit of the fixed step.
    liquid.setThermalConductivity(20000.0);
    if (implicitIterations > 0) {
        liquid.setImplicitThermoEnabled(true);
        liquid.setImplicitThermoMinIterations(implicitIterations);
        liquid.setImplicitThermoMaxIterations(implicitIterations);
    }
    if (Core::ParticleSolver* worker = liquid.getAssociatedMpiWorkerObject()) {
        worker->copySharedProperties(&liquid);
        if (Core::ParticleSolver* remote = worker->mpiRemoteObject())
            remote->copySharedProperties(&liquid);
    }
    auto* holder = dynamic_cast<Core::SphLiquidSolver*>(
        liquid.getAssociatedMpiWorkerObject() ? liquid.getAssociatedMpiWorkerObject() : &liquid);
    if (!holder
        || holder->thermoSolverFluid()->thermodynamicSystemType()
            != Core::ThermoEnums::ThermodynamicSystemType::Isolated)
        throw std::runtime_error("The liquid that holds the particles runs no heat conduction.");
    HeatRun run;
    int step = 0;
    scene.runUntil((kSteps + 1) * kTimeStep, [&] {
        ++step;
        if (step == 1) {
            const vec3f* x = holder->particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
            float* t = holder->thermoSolverFluid()->temperatures().data();
            for (std::size_t i = 0; i < holder->getNumParticles(); ++i)
                t[i] = x[i][0] < static_cast<float>(kBlockCentre[0]) ? 80.0f : 20.0f;
            run.start = gather(liquid, kCompared);
        } else if (step == 2) {
            run.afterOneStep = gather(liquid, kCompared);
        }
    });
    run.afterAllSteps = gather(liquid, kCompared);
    if (iterations) {
        const Core::ThermoSolver::ImplicitSolver* solver = holder->thermoSolverFluid()->implicitSolver();
        *iterations = solver ? solver->m_iterations : 0;
    }
    return run;
}

struct Runs
{
    HeatRun reference;
    HeatRun distributed;
    std::uint32_t referenceIterations = 0;
    std::uint32_t distributedIterations = 0;
};

/// One worker, then the workers of the run, explicit or with `implicitIterations` fixed iterations.
Runs compare(int implicitIterations)
{
    const Merix::Test::MaxThreadsGuard threads(1);
    Runs out;
    world().setMPIImplementation(nullptr);
    out.reference = runHotAndColdBlock(implicitIterations, &out.referenceIterations);
    Merix::OpenMpi::OpenMpiWorld::Options options;
    options.particleBasedBalancing = true;
    world().setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>(options));
    out.distributed = runHotAndColdBlock(implicitIterations, &out.distributedIterations);
    world().setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>());
    return out;
}

const Runs& runs()
{
    static const Runs made = compare(0);
    return made;
}

double sumOf(const Snapshot& snapshot, const char* column)
{
    const std::vector<float>& values = snapshot.scalars.at(column);
    return std::accumulate(values.begin(), values.end(), 0.0);
}

TEST(DistributedHeat, AnIsolatedBlockConductsAcrossTheSplitAsOneWorkerDoes)
{
    ASSERT_GE(numRanks(), 2u) << "run under mpiexec with at least two ranks";
    const Runs& r = runs();
    if (ownRank() != 0)
        return;
    ASSERT_EQ(r.reference.afterAllSteps.size(), kBlockParticles);
    ASSERT_EQ(r.distributed.afterAllSteps.ids, r.reference.afterAllSteps.ids);
    // The rates of the first conduction step, scaled by the largest rate (a difference of sums over the neighbours
    // a worker holds and those it received), and the temperatures after all steps, by the 80 °C of the hot half.
    EXPECT_LE(columnDeviation(r.reference.afterOneStep, r.distributed.afterOneStep, "temperature_change"), 1e-4);
    EXPECT_LE(columnDeviation(r.reference.afterAllSteps, r.distributed.afterAllSteps, "temperature"), 1e-4);

    // Heat crossed the split: the cold half's particles next to the front warmed.
    const Snapshot& end = r.distributed.afterAllSteps;
    const std::vector<float>& t = end.scalars.at("temperature");
    const std::vector<vec3f>& x = r.distributed.start.vectors.at("Position");
    ASSERT_EQ(r.distributed.start.ids, end.ids);
    float warmest = 0.0f;
    for (std::size_t i = 0; i < end.size(); ++i)
        if (x[i][0] > static_cast<float>(kBlockCentre[0]))
            warmest = std::max(warmest, t[i]);
    EXPECT_GT(warmest, 25.0f);
    // Equal masses: the sum of temperatures is the heat content.
    const double start = sumOf(r.distributed.start, "temperature");
    EXPECT_NEAR(sumOf(end, "temperature"), start, 1e-5 * start);
    EXPECT_NEAR(sumOf(r.reference.afterAllSteps, "temperature"), sumOf(r.reference.start, "temperature"), 1e-5 * start);
}

TEST(DistributedHeat, TheImplicitSolveOfFixedIterationsMatchesOneWorker)
{
    ASSERT_GE(numRanks(), 2u) << "run under mpiexec with at least two ranks";
    const Runs r = compare(10);
    // Every worker ran the same iterations of the one coupled system.
    EXPECT_EQ(r.distributedIterations, 10u) << "rank " << ownRank();
    EXPECT_EQ(r.referenceIterations, 10u) << "rank " << ownRank();
    if (ownRank() != 0)
        return;
    ASSERT_EQ(r.distributed.afterAllSteps.ids, r.reference.afterAllSteps.ids);
    EXPECT_LE(columnDeviation(r.reference.afterOneStep, r.distributed.afterOneStep, "temperature_change"), 1e-4);
    EXPECT_LE(columnDeviation(r.reference.afterAllSteps, r.distributed.afterAllSteps, "temperature"), 1e-4);
}

} // namespace DistributedHeatTest
