// Runs under mpiexec: a block of the main liquid falling in a closed box, once by a single worker and once by all
// workers, split across the block. Values every worker computes together must agree bit for bit, a single worker
// must repeat itself bit for bit at one thread, one step from the same state must give the same particles, and
// after twenty steps the particles and the totals of the block must match the single worker's.

#include "core/distribution/mpi_world.h"
#include "core/scene/scene_state.h"
#include "core/sources/volume_source.h"

#include "common/max_threads_guard.h"
#include "distribution/equivalence.h"
#include "distribution/mpi_ranks.h"
#include "distribution/open_mpi_world.h"
#include "hydrostatic_column/tank_scene.h"

#include <QtCore/QDir>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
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
// Far below what the block's speeds ask for, so that every step has this size.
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
    Examples::TankLattice box;
    box.threeDimensional = true;
    box.closed = true;
    box.cells[0] = 16;
    box.cells[1] = 6;
    box.cells[2] = 12;
    box.spacing = kSpacing;
    return box;
}

/// The block: 8 × 4 × 6 lattice places one spacing above the floor, centred in x over the split of two workers,
/// filled by a volume source as the run starts (in a distributed run each worker keeps what lies in its box).
constexpr std::size_t kBlockParticles = 8 * 4 * 6;

void addBlockSource(Core::Scene& scene)
{
    auto* source = dynamic_cast<Core::VolumeSource*>(scene.createObject(
        QStringLiteral("Volume Source"), QStringLiteral("Block"), Core::Constants::InitMode::New, 0));
    if (!source)
        throw std::runtime_error("The volume source could not be created.");
    source->setFillType(Core::VolumeComponent::all);
    source->setFillMethod(Core::VolumeSource::uniform);
    source->setScale(Math::vec3d(8 * kSpacing, 4 * kSpacing, 6 * kSpacing));
    source->setPosition(Math::vec3d(8 * kSpacing, 3 * kSpacing, 4 * kSpacing));
    source->updateWorldTransform();
    // A distributed liquid takes emitted particles through its worker object, to which its sources move when its
    // companions are made; this source comes after them, so it is moved here.
    for (const auto& entry : scene.nodes()) {
        auto* liquid = dynamic_cast<Core::ParticleSolver*>(entry.second);
        Core::ParticleSolver* worker = liquid ? liquid->getAssociatedMpiWorkerObject() : nullptr;
        if (!worker)
            continue;
        liquid->particleEmitterInputSlot().deleteAllConnections(false);
        Core::ConnectionSlotInterface::connect_throw(
            &source->particleEmitterOutputSlot(), &worker->particleEmitterInputSlot());
    }
}

/// The block run by the workers of the installed backend: the decomposition splits the box and its walls along
/// x into equal slabs.
BlockRun runFallingBlock()
{
    const Examples::TankLattice box = boxLattice();
    const float wall = static_cast<float>(box.layers * kSpacing);
    world().buildWorkerTree(nullptr,
        Core::AABB(vec3f(-wall, -wall, -wall),
            vec3f(static_cast<float>(box.cells[0] * kSpacing) + wall, static_cast<float>(box.cells[1] * kSpacing) + wall,
                static_cast<float>(box.cells[2] * kSpacing) + wall)));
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
        {
            Core::ParticleSolver* w = scene.liquid().getAssociatedMpiWorkerObject();
            fprintf(stderr, "DBG rank %u step %d scene %zu worker %zu t %g dt %g\n", ownRank(), step, scene.liquid().getNumParticles(), w ? w->getNumParticles() : 0, state.m_time, state.m_timeStep);
        }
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
    world().setMPIImplementation(std::make_unique<Merix::Test::OpenMpiWorld>());
    return run;
}

double particleMass()
{
    return 1000.0 * kSpacing * kSpacing * kSpacing;
}

TEST(DistributedEquivalence, AFallingBlockMeetsTheSingleWorkersRun)
{
    ASSERT_GE(numRanks(), 2u) << "run under mpiexec with at least two ranks";
    BlockRun reference;
    {
        // One thread: the single worker's reruns must repeat every bit.
        const Merix::Test::MaxThreadsGuard threads(1);
        reference = runSingleWorker();
        const BlockRun again = runSingleWorker();
        EXPECT_EQ(again.collective, reference.collective);
        EXPECT_TRUE(again.afterOneStep == reference.afterOneStep);
        EXPECT_TRUE(again.afterAllSteps == reference.afterAllSteps);
    }
    const std::size_t count = reference.afterAllSteps.size();
    ASSERT_EQ(count, kBlockParticles);
    ASSERT_EQ(reference.collective.size(), 2u * kSteps);
    EXPECT_EQ(reference.collective.front(), kTimeStep) << "the step size is the fixed one";

    const BlockRun distributed = runFallingBlock();
    EXPECT_TRUE(distributed.collectiveAgreed) << "step sizes and times differ between the workers";
    EXPECT_EQ(distributed.collective.size(), reference.collective.size());
    if (ownRank() != 0)
        return;

    {
        const auto& a = reference.afterOneStep; const auto& b = distributed.afterOneStep;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const float pa = a.scalars.at("Pressure")[i], pb = b.scalars.at("Pressure")[i];
            const auto x = a.vectors.at("Position")[i];
            const auto va = a.vectors.at("Velocity")[i], vb = b.vectors.at("Velocity")[i];
            fprintf(stderr, "DBP %u x %.3f %.3f %.3f p %g %g vz %g %g d %g %g\n", a.ids[i], x[0], x[1], x[2], pa, pb, va[2], vb[2], a.scalars.at("Density")[i], b.scalars.at("Density")[i]);
        }
    }
    // One step from the same state: every particle within 1e-5 of the column's largest magnitude.
    ASSERT_EQ(distributed.afterOneStep.ids, reference.afterOneStep.ids);
    for (const char* column : { "Position", "Velocity", "Density", "Pressure" })
        EXPECT_LE(columnDeviation(reference.afterOneStep, distributed.afterOneStep, column), 1e-5) << column;

    {
        const auto& a = reference.afterAllSteps; const auto& b = distributed.afterAllSteps;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const float pa = a.scalars.at("Pressure")[i], pb = b.scalars.at("Pressure")[i];
            const auto x = a.vectors.at("Position")[i];
            const auto va = a.vectors.at("Velocity")[i], vb = b.vectors.at("Velocity")[i];
            fprintf(stderr, "DBQ %u x %.3f %.3f %.3f p %g %g vz %g %g\n", a.ids[i], x[0], x[1], x[2], pa, pb, va[2], vb[2]);
        }
    }
    // Twenty steps: the same particles, and the block's totals within 1e-3.
    ASSERT_EQ(distributed.afterAllSteps.ids, reference.afterAllSteps.ids);
    const Totals expected = totals(reference.afterAllSteps, particleMass());
    const Totals actual = totals(distributed.afterAllSteps, particleMass());
    EXPECT_GT(expected.kineticEnergy, 0.0);
    EXPECT_LE(relativeDifference(actual.kineticEnergy, expected.kineticEnergy), 1e-3);
    EXPECT_LE(relativeDifference(actual.momentum, expected.momentum), 1e-3);
    EXPECT_LE(relativeDifference(actual.centreOfMass, expected.centreOfMass), 1e-3);
}

} // namespace DistributedEquivalenceTest
