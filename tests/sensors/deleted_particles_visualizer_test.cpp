// The view of deleted particles: each record coloured by its reason and shown from its deletion for a lifetime,
// the counts before the shown time by reason and in total, the cached frames of the records, a second view on one
// solver refused, and crops that shrink the counts and the range.

#include "common/expect_critical.h"
#include "common/scene_time.h"
#include "core/buffers/buffer_set.h"
#include "core/objects/connection_slot_interface.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/sensors/deleted_particles_visualizer.h"
#include "core/sensors/sensor_manager.h"
#include "core/solvers/deleted_particles_serializer.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/statistics/statistic.h"
#include "core/storage/delete_request.h"
#include "core/timing/scene_state.h"
#include "core/utility/file_path.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using namespace Core;
using Math::vec3f;
using Serializer = DeletedParticlesSerializer;

/// A liquid whose records hold a CFL violation and a stuck particle at 1.0 s and a high-pressure one at 2.0 s,
/// connected to a view "Deleted".
struct DeletedScene
{
    DeletedScene()
    {
        scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(temp.path()));
        liquid = dynamic_cast<SphLiquidSolver*>(handler.managerRoot()->simulationManager()->sphLiquidManager()->createObject(
            QStringLiteral("Merix Solver"), QStringLiteral("Water")));
        scene->addNodeToMap(liquid, 0);
        liquid->initialize(Constants::InitMode::New);
        liquid->resizeParticlesVector(3, false);
        Serializer& records = *liquid->getDeletedParticlesSerializer();
        records.addParticles({ { 0, vec3f(0, 0, 0), Serializer::CflViolation }, { 1, vec3f(1, 0, 0), Serializer::StuckParticle } },
            liquid, 1.0);
        records.addParticles({ { 2, vec3f(2, 0, 0), Serializer::HighPressure } }, liquid, 2.0);
        view = add(QStringLiteral("Deleted"));
        ConnectionSlotInterface::connect_throw(&liquid->deletedParticlesOutputSlot(), &view->deletedParticlesInputSlot());
    }
    ~DeletedScene()
    {
        for (Node* node : nodes)
            scene->removeNodeFromMap(node->uniqueID());
        scene->removeNodeFromMap(liquid->uniqueID());
        handler.deleteCurrentScene();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    DeletedParticlesVisualizer* add(const QString& name)
    {
        auto* made = dynamic_cast<DeletedParticlesVisualizer*>(handler.managerRoot()->sensorManager()->createObject(
            QStringLiteral("Deleted particles visualizer"), name));
        scene->addNodeToMap(made, 0);
        made->initialize(Constants::InitMode::New);
        nodes.push_back(made);
        return made;
    }
    /// The view updated at `time`.
    void showAt(double time)
    {
        setSceneTime(scene->sceneState(), time);
        view->update(&scene->sceneState(), 0.0);
    }
    std::vector<Color32> colors() const
    {
        const auto* column = liquid->getDeletedParticlesSerializer()->recordSet().getTypedBuffer<Color32>("Color");
        return std::vector<Color32>(column->typedData(), column->typedData() + column->size());
    }
    std::vector<std::uint8_t> alphas() const
    {
        std::vector<std::uint8_t> result;
        for (const Color32& color : colors())
            result.push_back(color.alpha());
        return result;
    }
    /// The latest value of a count, shown as cumulative over the workers ("Cum. <name>").
    float count(const std::string& name) const
    {
        const std::map<std::string, Statistic> snapshots = view->statisticsSnapshots();
        const auto found = snapshots.find("Cum. " + name);
        if (found != snapshots.end())
            return found->second.value().toFloat();
        std::string names;
        for (const auto& [key, value] : snapshots)
            names += " \"" + key + "\"";
        ADD_FAILURE() << "no statistic \"" << name << "\" among" << names;
        return -1.0f;
    }

    QTemporaryDir temp;
    SceneHandler handler;
    Scene* scene = nullptr;
    SphLiquidSolver* liquid = nullptr;
    DeletedParticlesVisualizer* view = nullptr;
    std::vector<Node*> nodes;
};

TEST(DeletedParticlesVisualizer, RecordsShowByReasonForTheirLifetimeAndCountOnceDeleted)
{
    DeletedScene s;
    ASSERT_NE(s.view->arrayOf(s.liquid), nullptr);
    s.showAt(1.05);
    const std::vector<Color32> shown = s.colors();
    EXPECT_EQ(shown[0], Color32(252, 0, 0, 255));
    EXPECT_EQ(shown[1], Color32(252, 252, 252, 255));
    EXPECT_EQ(shown[2], Color32(152, 152, 152, 0)) << "deleted later: hidden";
    EXPECT_EQ(s.count("Deleted CFL Violating Particles"), 1.0f);
    EXPECT_EQ(s.count("Deleted Stuck Particles"), 1.0f);
    EXPECT_EQ(s.count("Deleted High Pressure Particles"), 0.0f);
    EXPECT_EQ(s.count("Deleted Particles"), 2.0f);

    struct Case
    {
        double time;
        bool restricted;
        std::vector<std::uint8_t> alphas;
        float total;
    };
    const Case cases[] = {
        { 1.0, true, { 0, 0, 0 }, 0.0f }, // deleted at the shown time: neither shown nor counted
        { 1.1, true, { 0, 0, 0 }, 2.0f }, // the lifetime is over
        { 2.05, true, { 0, 0, 255 }, 3.0f },
        { 5.0, false, { 255, 255, 255 }, 3.0f }, // without a lifetime they stay
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "time " << c.time);
        s.view->setRestrictLifeTime(c.restricted);
        s.showAt(c.time);
        EXPECT_EQ(s.alphas(), c.alphas);
        EXPECT_EQ(s.count("Deleted Particles"), c.total);
    }
    EXPECT_EQ(s.view->frameInfo().first, s.view->objectFrameMapper().computeFrameNumber(1.0));
    EXPECT_EQ(s.view->frameInfo().last, s.view->objectFrameMapper().computeFrameNumber(2.0));
    EXPECT_FLOAT_EQ(float(s.view->arrayOf(s.liquid)->particleRadius()), float(s.liquid->particleRadius()));
    // Each worker keeps its own view, whose statistics take the distributed road.
    EXPECT_EQ(s.view->getAssociatedMpiWorkerObject(), s.view);
}

TEST(DeletedParticlesVisualizer, ASecondViewOnOneSolverIsRefusedAndTheFirstKeepsItsColours)
{
    DeletedScene s;
    DeletedParticlesVisualizer* second = s.add(QStringLiteral("Second"));
    expectCriticalThrow<std::invalid_argument>(
        [&] { second->connectSolver(s.liquid); }, "Buffer name Color already in use!");
    EXPECT_EQ(second->arrayOf(s.liquid), nullptr);
    EXPECT_NE(s.liquid->getDeletedParticlesSerializer()->recordSet().findBuffer("Color"), nullptr);
    expectCriticalThrow<std::runtime_error>([&] { second->connectSolver(nullptr); },
        "DeletedParticlesVisualizer::DeletedParticleArray(pSolver): pSolver is null!");
    // Disconnecting the first removes its column again.
    ConnectionSlotInterface::disconnect(&s.liquid->deletedParticlesOutputSlot(), &s.view->deletedParticlesInputSlot());
    EXPECT_EQ(s.view->arrayOf(s.liquid), nullptr);
    EXPECT_EQ(s.liquid->getDeletedParticlesSerializer()->recordSet().findBuffer("Color"), nullptr);
}

TEST(DeletedParticlesVisualizer, CropsShrinkTheCountsAndTheRangeAndNoRecordsGiveFrameZero)
{
    DeletedScene s;
    s.view->setRestrictLifeTime(false);
    s.showAt(1.5);
    Utility::DeleteRequest request;
    request.operation = Utility::DeleteRequest::CropRight;
    s.view->deleteData(request);
    EXPECT_EQ(s.liquid->getDeletedParticlesSerializer()->numRecords(), 2u);
    s.showAt(5.0);
    EXPECT_EQ(s.count("Deleted Particles"), 2.0f);
    EXPECT_EQ(s.view->frameInfo().last, s.view->objectFrameMapper().computeFrameNumber(1.0));

    s.liquid->getDeletedParticlesSerializer()->clear();
    s.showAt(5.0);
    EXPECT_EQ(s.view->frameInfo().first, 0);
    EXPECT_EQ(s.view->frameInfo().last, 0);
    EXPECT_FALSE(s.view->frameInfo().complete);
    EXPECT_EQ(s.count("Deleted Particles"), 0.0f);
}

} // namespace
} // namespace Merix::Test
