// The remote copy of a distributed liquid holds the other workers' border particles; the worker's kernels read the
// copy's cohesion and viscosity models for every pair that crosses into another worker's box. The copy takes part
// in no solver graph, so the worker's preprocessing must prepare its models too.

#include "core/solvers/cohesion/cohesion_model.h"
#include "core/solvers/merix_solver.h"

#include "solvers/merix_solver_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::MerixSolverScene;

namespace RemoteCopyModelsTest {

using Liquid = SphLiquidSolver;

struct Trio
{
    Trio()
    {
        scene = s.add(QStringLiteral("Water"));
        worker = s.add(QStringLiteral("Water_local"));
        remote = s.add(QStringLiteral("Water_remote"));
        scene->linkMpiCompanions(worker, remote);
    }
    MerixSolverScene s;
    MerixSolver* scene = nullptr;
    MerixSolver* worker = nullptr;
    MerixSolver* remote = nullptr;
};

struct CohesionCase
{
    const char* label;
    Liquid::CohesionModel model;
    Liquid::PerformanceMode mode;
};

TEST(RemoteCopyModels, TheWorkersPreprocessingPreparesTheCohesionOfItsRemoteCopy)
{
    const std::vector<CohesionCase> cases {
        { "main-liquid cohesion", Liquid::CohesionModel::MerixCohesion, Liquid::PerformanceMode::Speed },
        { "pairwise force", Liquid::CohesionModel::PairwiseForce, Liquid::PerformanceMode::Speed },
        { "potential force, speed", Liquid::CohesionModel::PotentialForce, Liquid::PerformanceMode::Speed },
        { "potential force, quality", Liquid::CohesionModel::PotentialForce, Liquid::PerformanceMode::Quality },
    };
    for (const CohesionCase& c : cases) {
        SCOPED_TRACE(c.label);
        Trio trio;
        for (MerixSolver* liquid : { trio.scene, trio.worker, trio.remote }) {
            liquid->setSpacing(0.02);
            liquid->setCohesionModel(c.model);
            liquid->setCohesionPerformanceMode(c.mode);
        }
        // A new model object knows no spacing yet: its prefactor stays 0 until it is prepared.
        ASSERT_EQ(trio.remote->getCohesionModelImpl(Liquid::OtherUse)->fluidPrefactor(1.0), 0.0);

        trio.worker->preprocess();
        const double own = trio.worker->getCohesionModelImpl(Liquid::OtherUse)->fluidPrefactor(1.0);
        EXPECT_GT(own, 0.0);
        EXPECT_EQ(trio.remote->getCohesionModelImpl(Liquid::OtherUse)->fluidPrefactor(1.0), own)
            << "pairs that reach the other worker's particles get the cohesion of pairs within the own box";
        EXPECT_EQ(trio.remote->numUnscriptedParticles(), trio.remote->getNumParticles());
    }
}

TEST(RemoteCopyModels, ASpacingChangedDuringTheRunReachesTheRemoteCopysModelsWithTheNextStep)
{
    Trio trio;
    for (MerixSolver* liquid : { trio.scene, trio.worker, trio.remote }) {
        liquid->setSpacing(0.02);
        liquid->setCohesionModel(Liquid::CohesionModel::PotentialForce);
        liquid->setCohesionPerformanceMode(Liquid::PerformanceMode::Quality);
    }
    trio.worker->preprocess();
    for (MerixSolver* liquid : { trio.worker, trio.remote })
        liquid->setSpacing(0.04);
    trio.worker->preprocess();
    const CohesionModelInterface* own = trio.worker->getCohesionModelImpl(Liquid::OtherUse);
    const CohesionModelInterface* copy = trio.remote->getCohesionModelImpl(Liquid::OtherUse);
    EXPECT_EQ(copy->fluidPrefactor(1.0), own->fluidPrefactor(1.0));
    EXPECT_EQ(copy->supportRadius(), own->supportRadius());
}

TEST(RemoteCopyModels, ALiquidWithoutCompanionsPreparesOnlyItself)
{
    MerixSolverScene s;
    MerixSolver* alone = s.add(QStringLiteral("Alone"));
    MerixSolver* other = s.add(QStringLiteral("Other"));
    for (MerixSolver* liquid : { alone, other }) {
        liquid->setSpacing(0.02);
        liquid->setCohesionModel(Liquid::CohesionModel::PairwiseForce);
    }
    alone->preprocess();
    EXPECT_GT(alone->getCohesionModelImpl(Liquid::OtherUse)->fluidPrefactor(1.0), 0.0);
    EXPECT_EQ(other->getCohesionModelImpl(Liquid::OtherUse)->fluidPrefactor(1.0), 0.0);
}

} // namespace RemoteCopyModelsTest
