// Runs under mpiexec: a block of the main liquid falling in a closed box, once by a single worker and by all
// workers, split across the block, at one and at two threads each. Values every worker computes together must agree
// bit for bit, a single worker must repeat itself bit for bit at one thread, one step from the same state (the
// emitted block, or a frame the single worker saved) must give the same particles, and after twenty steps the
// particles and the totals of the block must match the single worker's. A frame the first worker cannot read stops
// every worker alike.

#include "core/solvers/particle_solver.h"
#include "core/sources/volume_source.h"
#include "core/timing/scene_state.h"
#include "core/utility/exceptions.h"
#include "core/workers/mpi_world.h"

#include "common/frame_refusal.h"
#include "common/max_threads_guard.h"
#include "distribution/equivalence.h"
#include "distribution/falling_block.h"
#include "distribution/mpi_ranks.h"
#include "hydrostatic_column/tank_scene.h"
#include "mpi/open_mpi_world.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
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

namespace DistributedEquivalenceTest {

constexpr int kSteps = 20;
constexpr double kSpacing = 0.02;
// Below what the block's speeds ask for, so that every step has this size; the block lands in the 16th step.
constexpr double kTimeStep = 4e-3;

const Columns kCompared { { "Pressure", "Density" }, { "Position", "Velocity" } };

struct BlockRun
{
    Snapshot afterOneStep;
    Snapshot afterAllSteps;
    /// Per step: the step size and the scene time after it, which every worker computes alike.
    std::vector<double> collective;
    bool collectiveAgreed = true;
};

Examples::TankLattice boxLattice()
{
    return Test::FallingBlock::closedTank(kSpacing);
}

/// The block: 8 × 4 × 6 lattice places one spacing above the floor, centred in x over the split of two workers,
/// filled by a volume source as the run starts (in a distributed run each worker keeps what lies in its box).
constexpr std::size_t kBlockParticles = 8 * 4 * 6;

/// The volume the source fills: 8 × 4 × 6 spacings around (8, 3, 4) spacings.
const Math::vec3d kBlockCentre(8 * kSpacing, 3 * kSpacing, 4 * kSpacing);
const Math::vec3d kBlockSize(8 * kSpacing, 4 * kSpacing, 6 * kSpacing);

/// The block's source, not yet connected.
Core::VolumeSource* makeBlockSource(Core::Scene& scene)
{
    return Test::FallingBlock::makeBlockSource(scene, kBlockCentre, kBlockSize);
}

void addBlockSource(Core::Scene& scene)
{
    Test::FallingBlock::connectToWorkers(scene, *makeBlockSource(scene));
}

void buildBlockWorkerTree()
{
    Test::FallingBlock::buildWorkerTreeOver(kBlockCentre, kBlockSize);
}

/// The block run by the workers of the installed backend. The worker tree lies over the source's volume, as a host's
/// default tree over the scene's sources does, so it splits the block in the middle along x; its shape is the
/// block's, so that the first balancing pass does not rebuild it.
BlockRun runFallingBlock()
{
    const Examples::TankLattice box = boxLattice();
    buildBlockWorkerTree();
    QTemporaryDir folder;
    // The default scene keeps its data beside its file.
    QDir().mkpath(folder.path() + QStringLiteral("/untitled"));
    Examples::TankScene scene(box, folder.path(), {}, addBlockSource);
    // The worker object and the remote solver were copied from the liquid when it was made, before the tank set
    // its spacing, density and the rest: a host opens a distributed scene with all of them in place.
    scene.liquid().setMaxTimestep(kTimeStep);
    if (Core::ParticleSolver* worker = scene.liquid().getAssociatedMpiWorkerObject()) {
        worker->copySharedProperties(&scene.liquid());
        if (Core::ParticleSolver* remote = worker->mpiRemoteObject())
            remote->copySharedProperties(&scene.liquid());
    }
    BlockRun run;
    int step = 0;
    const Core::SceneState& state = scene.scene().sceneState();
    scene.runUntil(kSteps * kTimeStep, [&] {
        const double values[2] = { state.m_timeStep, state.m_time };
        run.collective.insert(run.collective.end(), values, values + 2);
        run.collectiveAgreed = sameOnAllWorkers(values) && run.collectiveAgreed;
        if (++step == 1)
            run.afterOneStep = gather(scene.liquid(), kCompared);
    });
    run.afterAllSteps = gather(scene.liquid(), kCompared);
    return run;
}

/// The same block by a single worker in this process; the distributed backend is back afterwards.
BlockRun runSingleWorker()
{
    world().setMPIImplementation(nullptr);
    BlockRun run = runFallingBlock();
    world().setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>());
    return run;
}

/// The block run by all workers at `threads` threads each. The balancer weighs the workers by their particles:
/// weighed by computing time, the split would follow the machine's load, and with it the particles each worker
/// holds and the order of every sum.
BlockRun runDistributed(int threads, bool pairExchange = false)
{
    Merix::OpenMpi::OpenMpiWorld::Options options;
    options.particleBasedBalancing = true;
    if (pairExchange)
        world().setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiPairWorld>(options));
    else
        world().setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>(options));
    const Merix::Test::MaxThreadsGuard guard(threads);
    BlockRun run = runFallingBlock();
    world().setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>());
    return run;
}

double particleMass()
{
    return 1000.0 * kSpacing * kSpacing * kSpacing;
}

/// The runs the tests below compare, made once: the single worker twice at one thread, then all workers at one
/// thread and at two threads each.
struct Runs
{
    BlockRun reference;
    BlockRun again;
    BlockRun distributed;
    BlockRun twoThreads;
    BlockRun pairExchange;
};

const Runs& runs()
{
    static const Runs made = [] {
        Runs out;
        // One thread: the single worker's reruns must repeat every bit. The workers' second run shares the
        // particles of each worker among two threads, whose order of work changes from run to run.
        const Merix::Test::MaxThreadsGuard threads(1);
        out.reference = runSingleWorker();
        out.again = runSingleWorker();
        out.distributed = runDistributed(1);
        out.twoThreads = runDistributed(2);
        out.pairExchange = runDistributed(1, true);
        return out;
    }();
    return made;
}

TEST(DistributedRun, ASceneBuiltInTheProcessIsRefusedOnEveryWorkerBeforeItRuns)
{
    // A fresh backend: no worker tree yet, as in a script that builds its scene under a distributing host.
    world().setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>());
    QTemporaryDir folder;
    QDir().mkpath(folder.path() + QStringLiteral("/untitled"));
    std::string message;
    try {
        Examples::TankScene scene(boxLattice(), folder.path(), {}, addBlockSource);
    } catch (const std::runtime_error& error) {
        message = error.what();
    }
    EXPECT_NE(message.find("has no worker tree"), std::string::npos) << message;
    EXPECT_NE(message.find("merix_mpi_run"), std::string::npos) << message;
    // Refused before the first frame was saved: the scene's folder holds no file.
    QStringList written;
    for (QDirIterator it(folder.path(), QDir::Files, QDirIterator::Subdirectories); it.hasNext();)
        written.append(it.next());
    EXPECT_TRUE(written.isEmpty()) << written.join(QLatin1Char(' ')).toStdString();
}

TEST(DistributedEquivalence, ASingleWorkerRepeatsItselfBitForBitAtOneThread)
{
    ASSERT_GE(numRanks(), 2u) << "run under mpiexec with at least two ranks";
    const Runs& r = runs();
    ASSERT_EQ(r.reference.afterAllSteps.size(), kBlockParticles);
    ASSERT_EQ(r.reference.collective.size(), 2u * kSteps);
    EXPECT_EQ(r.reference.collective.front(), kTimeStep) << "every step has the fixed size";
    EXPECT_EQ(r.again.collective, r.reference.collective);
    EXPECT_TRUE(r.again.afterOneStep == r.reference.afterOneStep);
    EXPECT_TRUE(r.again.afterAllSteps == r.reference.afterAllSteps);
}

TEST(DistributedEquivalence, EveryWorkerTakesTheSameStepsBitForBit)
{
    const Runs& r = runs();
    EXPECT_TRUE(r.distributed.collectiveAgreed) << "step sizes or times differ between the workers";
    EXPECT_EQ(r.distributed.collective, r.reference.collective);
}

TEST(DistributedEquivalence, AHostThatMovesBothHaloDirectionsAtOnceRepeatsTheBlockingRunBitForBit)
{
    // The same messages in the same order per direction: at one thread nothing else may change either.
    const Runs& r = runs();
    EXPECT_TRUE(r.pairExchange.collectiveAgreed) << "step sizes or times differ between the workers";
    EXPECT_EQ(r.pairExchange.collective, r.distributed.collective);
    EXPECT_TRUE(r.pairExchange.afterOneStep == r.distributed.afterOneStep);
    EXPECT_TRUE(r.pairExchange.afterAllSteps == r.distributed.afterAllSteps);
}

/// One step from the emitted block: every particle where the single worker has it. The pressure is driven by the
/// density error, a difference of two nearly equal sums; a worker adds the neighbours it holds and those of the
/// other worker in two runs, so the last bit of a density moves its pressure by up to some 1e-3 of the largest.
void expectTheSingleWorkersFirstStep(const Snapshot& reference, const Snapshot& run)
{
    ASSERT_EQ(run.ids, reference.ids);
    ASSERT_EQ(reference.size(), kBlockParticles);
    for (const char* column : { "Position", "Density", "Velocity" })
        EXPECT_LE(columnDeviation(reference, run, column), 1e-5) << column;
    EXPECT_LE(columnDeviation(reference, run, "Pressure"), 5e-3);
}

void expectTheSingleWorkersTotals(const Snapshot& reference, const Snapshot& run)
{
    ASSERT_EQ(run.ids, reference.ids);
    const Totals expected = totals(reference, particleMass());
    const Totals actual = totals(run, particleMass());
    EXPECT_GT(expected.kineticEnergy, 0.0);
    EXPECT_LE(relativeDifference(actual.kineticEnergy, expected.kineticEnergy), 1e-3);
    EXPECT_LE(relativeDifference(actual.momentum, expected.momentum), 1e-3);
    EXPECT_LE(relativeDifference(actual.centreOfMass, expected.centreOfMass), 1e-3);
}

TEST(DistributedEquivalence, OneStepGivesEveryParticleTheSingleWorkersMotionDensityAndPressure)
{
    const Runs& r = runs();
    if (ownRank() != 0)
        return;
    // The particles beside the split once got no pressure and no cohesion towards the other worker's particles.
    expectTheSingleWorkersFirstStep(r.reference.afterOneStep, r.distributed.afterOneStep);
}

TEST(DistributedEquivalence, AfterTwentyStepsTheParticlesAndTheBlocksTotalsMatch)
{
    const Runs& r = runs();
    if (ownRank() != 0)
        return;
    expectTheSingleWorkersTotals(r.reference.afterAllSteps, r.distributed.afterAllSteps);
}

TEST(DistributedEquivalence, AtTwoThreadsPerWorkerTheRunMeetsTheSameLevels)
{
    const Runs& r = runs();
    EXPECT_TRUE(r.twoThreads.collectiveAgreed) << "step sizes or times differ between the workers";
    EXPECT_EQ(r.twoThreads.collective, r.reference.collective);
    if (ownRank() != 0)
        return;
    expectTheSingleWorkersFirstStep(r.reference.afterOneStep, r.twoThreads.afterOneStep);
    expectTheSingleWorkersTotals(r.reference.afterAllSteps, r.twoThreads.afterAllSteps);
}

/// The single worker saves the block's frame once it is falling, and it and all workers each load it into a fresh
/// scene and take one step from there.
constexpr int kStepsBeforeTheSavedFrame = 5;

/// The liquid's frame file of the single worker's block after kStepsBeforeTheSavedFrame steps, uncompressed.
QByteArray savedBlockFrame()
{
    world().setMPIImplementation(nullptr);
    const Merix::Test::MaxThreadsGuard threads(1);
    buildBlockWorkerTree();
    QTemporaryDir folder;
    QDir().mkpath(folder.path() + QStringLiteral("/untitled"));
    QByteArray bytes;
    {
        Examples::TankScene scene(boxLattice(), folder.path(), {}, addBlockSource);
        scene.liquid().setMaxTimestep(kTimeStep);
        scene.runUntil(kStepsBeforeTheSavedFrame * kTimeStep, [] {});
        Core::ParticleSolver& liquid = scene.liquid();
        liquid.setUseCompression(false);
        const QString path = liquid.frameDataStorageItem()->absolutePath({ liquid.getCurrentObjectFrame() });
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (liquid.saveFrameData(scene.scene().sceneState()) != Core::Constants::ReturnType::ReturnSuccess)
            throw std::runtime_error("The block's frame could not be saved.");
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("The block's saved frame could not be read.");
        bytes = file.readAll();
    }
    world().setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>());
    return bytes;
}

/// A tank whose liquid loads `frame` as its current frame (the first worker reads it and hands every worker the
/// particles of its box), then one step, by the workers of the installed backend. The tank is empty, or runs its
/// own emitted block for `stepsBefore` steps first, so that the workers hold particles and border lists of their
/// own when the frame replaces them.
BlockRun stepOnceFromTheFrame(const QByteArray& frame, int stepsBefore)
{
    buildBlockWorkerTree();
    QTemporaryDir folder;
    QDir().mkpath(folder.path() + QStringLiteral("/untitled"));
    Examples::TankScene scene(
        boxLattice(), folder.path(), {}, stepsBefore > 0 ? addBlockSource : [](Core::Scene&) {});
    Core::ParticleSolver& liquid = scene.liquid();
    liquid.setMaxTimestep(kTimeStep);
    if (Core::ParticleSolver* worker = liquid.getAssociatedMpiWorkerObject()) {
        worker->copySharedProperties(&liquid);
        if (Core::ParticleSolver* remote = worker->mpiRemoteObject())
            remote->copySharedProperties(&liquid);
    }
    scene.runUntil(stepsBefore * kTimeStep, [] {});
    const QString path = liquid.frameDataStorageItem()->absolutePath({ liquid.getCurrentObjectFrame() });
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(frame) != frame.size())
        throw std::runtime_error("The saved frame could not be put in place.");
    file.close();
    const Core::SceneState& state = scene.scene().sceneState();
    if (liquid.loadFrameData(state) != Core::Constants::ReturnType::ReturnSuccess)
        throw std::runtime_error("The saved frame could not be loaded.");
    BlockRun run;
    scene.runUntil((stepsBefore + 1) * kTimeStep, [&] {
        const double values[2] = { state.m_timeStep, state.m_time };
        run.collective.insert(run.collective.end(), values, values + 2);
        run.collectiveAgreed = sameOnAllWorkers(values) && run.collectiveAgreed;
    });
    run.afterOneStep = gather(liquid, kCompared);
    return run;
}

struct RunsFromTheSavedFrame
{
    BlockRun reference;
    BlockRun distributed;
};

/// The steps the tank runs before it loads the frame, per case: none (an empty tank), and a few of its own block.
constexpr int kStepsBeforeTheLoad[] = { 0, 2 };

const RunsFromTheSavedFrame& runsFromTheSavedFrame(int stepsBefore)
{
    static const std::vector<RunsFromTheSavedFrame> made = [] {
        const QByteArray frame = savedBlockFrame();
        const Merix::Test::MaxThreadsGuard threads(1);
        std::vector<RunsFromTheSavedFrame> out;
        for (const int steps : kStepsBeforeTheLoad) {
            RunsFromTheSavedFrame runs;
            world().setMPIImplementation(nullptr);
            runs.reference = stepOnceFromTheFrame(frame, steps);
            Merix::OpenMpi::OpenMpiWorld::Options options;
            options.particleBasedBalancing = true;
            world().setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>(options));
            runs.distributed = stepOnceFromTheFrame(frame, steps);
            world().setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>());
            out.push_back(std::move(runs));
        }
        return out;
    }();
    const auto* at = std::find(std::begin(kStepsBeforeTheLoad), std::end(kStepsBeforeTheLoad), stepsBefore);
    return made.at(static_cast<std::size_t>(at - std::begin(kStepsBeforeTheLoad)));
}

// The first step after the load once searched the neighbours of trees rebuilt without the border exchange: the
// particles beside the split missed the other worker's particles in their densities (850 instead of 1000) and got
// no pressure. A tank that ran before the load also holds border lists of its own particles, which the frame's
// particles must not be handed out by.
TEST(DistributedEquivalence, OneStepFromASavedFrameGivesEveryParticleTheSingleWorkersMotionDensityAndPressure)
{
    for (const int stepsBefore : kStepsBeforeTheLoad) {
        SCOPED_TRACE(testing::Message() << stepsBefore << " steps before the load");
        const RunsFromTheSavedFrame& r = runsFromTheSavedFrame(stepsBefore);
        ASSERT_EQ(r.reference.collective.size(), 2u) << "one step from the loaded frame";
        EXPECT_TRUE(r.distributed.collectiveAgreed) << "step sizes or times differ between the workers";
        EXPECT_EQ(r.distributed.collective, r.reference.collective);
        if (ownRank() != 0)
            continue;
        // The frame holds a falling block: the step starts from motion the frame brought, not from rest.
        double fastest = 0.0;
        for (const vec3f& v : r.reference.afterOneStep.vectors.at("Velocity"))
            fastest = std::max(fastest, static_cast<double>(v.length()));
        EXPECT_GT(fastest, 9.81 * kStepsBeforeTheSavedFrame * kTimeStep * 0.5);
        expectTheSingleWorkersFirstStep(r.reference.afterOneStep, r.distributed.afterOneStep);
    }
}

TEST(DistributedEquivalence, ASourceOfTheSceneSolverFillsTheWorkerObjects)
{
    // A source connected after the liquid's companions were made emits into the liquid the scene shows, which
    // keeps only its frame data: the particles go to the worker objects, each keeping those of its box.
    buildBlockWorkerTree();
    QTemporaryDir folder;
    QDir().mkpath(folder.path() + QStringLiteral("/untitled"));
    const auto connectToTheLiquid = [](Core::Scene& s) {
        Core::VolumeSource* source = makeBlockSource(s);
        for (const auto& entry : s.nodes())
            if (auto* liquid = dynamic_cast<Core::ParticleSolver*>(entry.second);
                liquid && liquid->getAssociatedMpiWorkerObject())
                Core::ConnectionSlotInterface::connect_throw(
                    &source->particleEmitterOutputSlot(), &liquid->particleEmitterInputSlot());
    };
    Examples::TankScene scene(boxLattice(), folder.path(), {}, connectToTheLiquid);
    if (Core::ParticleSolver* worker = scene.liquid().getAssociatedMpiWorkerObject()) {
        worker->copySharedProperties(&scene.liquid());
        if (Core::ParticleSolver* remote = worker->mpiRemoteObject())
            remote->copySharedProperties(&scene.liquid());
    }
    scene.liquid().setMaxTimestep(kTimeStep);
    scene.runUntil(kTimeStep, [] {});
    EXPECT_EQ(scene.liquid().getNumParticles(), 0u);
    const Snapshot block = gather(scene.liquid(), kCompared);
    if (ownRank() != 0)
        return;
    ASSERT_EQ(block.size(), kBlockParticles);
    for (std::size_t k = 0; k < block.size(); ++k)
        ASSERT_EQ(block.ids[k], block.ids.front() + k) << "every particle once, with consecutive IDs";
}

// Only the first worker reads a frame; the others were sent an empty one and must not go on from it.
TEST(DistributedFrameRefusal, AFrameTheFirstWorkerCannotReadStopsEveryWorkerWithItsReadError)
{
    buildBlockWorkerTree();
    QTemporaryDir folder;
    QDir().mkpath(folder.path() + QStringLiteral("/untitled"));
    Examples::TankScene scene(boxLattice(), folder.path(), {}, [](Core::Scene&) {});
    Core::SceneHandler& handler = scene.handler();
    handler.finishSimulation();
    Core::ParticleSolver& liquid = scene.liquid();
    const QString path = liquid.frameDataStorageItem()->absolutePath({ 3 });
    if (ownRank() == 0) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a frame of particles");
    }
    const std::string refusal = Merix::Test::frameRefusal(handler, 3);
    EXPECT_EQ(refusal.rfind("Error while reading file: ", 0), 0u) << "worker " << ownRank() << ": " << refusal;
    EXPECT_NE(refusal.find("Not a particle frame file (signature 0x"), std::string::npos) << refusal;
    const auto length = static_cast<std::uint64_t>(refusal.size());
    ASSERT_TRUE(sameOnAllWorkers(length));
    EXPECT_TRUE(sameOnAllWorkers(refusal.data(), refusal.size())) << "every worker holds the first worker's text";
    EXPECT_THROW(handler.requireReadableFrame(), Core::InvalidFileError);
    EXPECT_EQ(liquid.getNumParticles(), 0u);
}

} // namespace DistributedEquivalenceTest
