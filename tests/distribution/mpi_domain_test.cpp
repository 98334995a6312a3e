// The MPI domain object in one process: its drawing, its per-worker statistics, its frame files and the tree it
// builds when a scene opens.

#include "core/distribution/mpi_domain.h"
#include "core/scene/simulation_manager.h"
#include "core/timing/scene_state.h"
#include "core/workers/mpi_world.h"
#include "core/workers/worker_container.h"

#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"
#include "common/saved_scene.h"
#include "scene/scene_managers_support.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::ReplayMpiBackend;

namespace {

class DomainObject : public testing::Test
{
protected:
    DomainObject()
    {
        Merix::Test::saveSceneInto(managed.scene.serializer(), folder.path());
        world.setMPIImplementation(nullptr);
    }
    ~DomainObject() override { world.setMPIImplementation(nullptr); }

    MpiDomain* create()
    {
        auto* domain = qobject_cast<MpiDomain*>(managed.create(QStringLiteral("Mpi domain")));
        if (domain)
            domain->initialize(Constants::InitMode::New);
        return domain;
    }
    QString frameFile(MpiDomain& domain) { return domain.frameFilePath(domain.getCurrentObjectFrame()); }

    QTemporaryDir folder;
    Merix::Test::ManagedScene managed;
    MPI::World& world = *MPI::World::Instance();
};

} // namespace

TEST_F(DomainObject, DrawsTheOwnershipBoxesOnlyWhenAskedTo)
{
    MpiDomain* domain = create();
    ASSERT_NE(domain, nullptr);
    std::vector<GeometryProvider*> drawables;
    domain->getDrawables(drawables);
    EXPECT_TRUE(drawables.empty());
    ASSERT_TRUE(domain->setProperty("visualizeDomains", true));
    domain->getDrawables(drawables);
    EXPECT_EQ(drawables, (std::vector<GeometryProvider*> { const_cast<LineGeometry*>(&domain->domainLines()) }))
        << "also while there is nothing to draw";

    // Two workers over a structure box: each box clipped to it, as twelve edges; an empty structure box draws none.
    world.workerContainer().setNumWorkers(2);
    world.buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(2, 1, 1)));
    world.setStructureAABB(AABB());
    domain->redrawDomains();
    EXPECT_TRUE(domain->domainLines().indices().empty());
    world.setStructureAABB(AABB(vec3f(0.5f, 0, 0), vec3f(1.5f, 1, 1)));
    domain->redrawDomains();
    EXPECT_EQ(domain->domainLines().indices().size(), 2u * 24u);
    float largest = -1.0f;
    for (const vec3f& vertex : domain->domainLines().vertices())
        largest = std::max(largest, vertex[0]);
    EXPECT_EQ(largest, 1.5f) << "clipped to the structure box";
}

TEST_F(DomainObject, WorkerStatisticsAreRegisteredOncePerWorkerCount)
{
    MpiDomain* domain = create();
    ASSERT_NE(domain, nullptr);
    const std::size_t own = domain->registeredStatistics().size();
    EXPECT_NE(domain->structureAABBStatistic(), nullptr);
    domain->getWorkerStats(4);
    EXPECT_EQ(domain->getWorkerStats(4).size(), 4u);
    EXPECT_EQ(domain->registeredStatistics().size(), own + 12);
    domain->getWorkerStats(2);
    EXPECT_EQ(domain->registeredStatistics().size(), own + 6);
    EXPECT_NE(domain->getBaseByIdentifier(StatisticMetaInfo::Identifier("Particles Worker 1", StatisticType::None())),
        nullptr);
    EXPECT_EQ(
        domain->getBaseByIdentifier(StatisticMetaInfo::Identifier("Metric Worker 3", StatisticType::None())), nullptr);
}

TEST_F(DomainObject, ADistributedSceneWithoutSourcesGetsADomainAndTheUnitCube)
{
    ReplayMpiBackend::Traffic traffic;
    const ReplayMpiBackend::Installed backend(2, 0, &traffic);
    ASSERT_EQ(managed.root.simulationManager()->mpiDomain(), nullptr);
    world.buildOrLoadWorkerTree(&managed.scene);
    Node* domain = managed.root.simulationManager()->mpiDomain();
    ASSERT_NE(domain, nullptr);
    EXPECT_EQ(domain->objectName(), QStringLiteral("MpiDomain_1"));
    const AABB& box = world.workerContainer().m_domainAABB;
    EXPECT_EQ(box.min(), vec3f(-1, -1, -1));
    EXPECT_EQ(box.max(), vec3f(1, 1, 1));
    EXPECT_EQ(traffic.sent.size(), 2u) << "both ownership boxes broadcast to the other worker";
    managed.remove(domain);
}

TEST_F(DomainObject, OnlyTheMasterOfADistributedRunWritesFrameFiles)
{
    MpiDomain* domain = create();
    ASSERT_NE(domain, nullptr);
    struct Case
    {
        std::uint32_t workers;
        std::uint32_t rank;
        bool distributed;
        bool written;
    };
    ReplayMpiBackend::Traffic traffic;
    for (const Case& c : { Case { 1, 0, false, false }, Case { 2, 1, true, false }, Case { 2, 0, true, true } }) {
        SCOPED_TRACE(c.rank);
        if (c.distributed)
            world.setMPIImplementation(std::make_unique<ReplayMpiBackend>(c.workers, c.rank, &traffic));
        else
            world.setMPIImplementation(nullptr);
        world.buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(4, 1, 1)));
        QFile::remove(frameFile(*domain));
        domain->saveFrameData(managed.scene.sceneState());
        const QFileInfo file(frameFile(*domain));
        EXPECT_EQ(file.exists(), c.written);
        if (c.written) {
            EXPECT_EQ(file.size(), 60 + 40 * 3);
            EXPECT_EQ(file.fileName(), QStringLiteral("000000.mxdomains"));
        }
    }

    // The master loads its saved tree back; with the skip flag, and while the scene simulates (the run keeps its
    // own decomposition, a frame it reaches has no file yet), the tree stays as it is.
    world.buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(8, 1, 1)));
    SceneState& state = managed.scene.sceneState();
    state.m_skipOwnFrameDataLoading = true;
    domain->loadFrameData(state);
    EXPECT_EQ(world.workerContainer().m_domainAABB.max()[0], 8.0f);
    state.m_skipOwnFrameDataLoading = false;
    state.m_isSimulating = true;
    domain->loadFrameData(state);
    EXPECT_EQ(world.workerContainer().m_domainAABB.max()[0], 8.0f) << "a run's tree is not replaced at a frame";
    state.m_isSimulating = false;
    domain->loadFrameData(state);
    EXPECT_EQ(world.workerContainer().m_domainAABB.max()[0], 4.0f);
    EXPECT_EQ(world.workerNodes()[0].m_ownershipAABB.max()[0], 2.0f);

    // A frame saved under the name of earlier runs ("mxdomains000000.") is read when the new name is missing.
    const QString current = frameFile(*domain);
    const QString legacy = QFileInfo(current).absolutePath() + QStringLiteral("/mxdomains000000.");
    ASSERT_TRUE(QFile::rename(current, legacy));
    world.buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(8, 1, 1)));
    domain->loadFrameData(state);
    EXPECT_EQ(world.workerContainer().m_domainAABB.max()[0], 4.0f) << "the tree of the old name";
    EXPECT_EQ(domain->storedFrameFilePath(domain->getCurrentObjectFrame()), legacy);
    QFile::remove(legacy);
}

TEST_F(DomainObject, AFrameFileThatCannotBeWrittenIsReportedAndTheOldOneKept)
{
    MpiDomain* domain = create();
    ASSERT_NE(domain, nullptr);
    ReplayMpiBackend::Traffic traffic;
    const ReplayMpiBackend::Installed backend(2, 0, &traffic);
    world.buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(4, 1, 1)));
    const QString path = frameFile(*domain);
    // A folder where the file goes: nothing can be renamed over it.
    ASSERT_TRUE(QDir().mkpath(path));
    Merix::Test::MessageCapture capture;
    domain->saveFrameData(managed.scene.sceneState());
    bool reported = false;
    for (const QString& text : capture.texts(QtWarningMsg))
        reported = reported || text.contains(path);
    EXPECT_TRUE(reported);
    EXPECT_TRUE(QFileInfo(path).isDir());
}

TEST_F(DomainObject, AMissingOrRefusedFrameFileFallsBackToTheDefaultTree)
{
    MpiDomain* domain = create();
    ASSERT_NE(domain, nullptr);
    world.workerContainer().setNumWorkers(1);
    world.buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(8, 1, 1)));
    const QString path = frameFile(*domain);
    QDir().mkpath(QFileInfo(path).absolutePath());
    for (const char* content : { "", "garbage that is no tree" }) {
        SCOPED_TRACE(content);
        if (*content) {
            std::ofstream(path.toStdString(), std::ios::binary) << content;
        } else {
            QFile::remove(path);
        }
        Merix::Test::MessageCapture capture;
        domain->loadOrBuildWorkerTreeForCurrentState();
        EXPECT_EQ(world.workerContainer().m_domainAABB.max(), vec3f(1, 1, 1));
        world.buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(8, 1, 1)));
    }
}
