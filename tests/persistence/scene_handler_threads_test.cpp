// Scene handlers driven from several std::threads at once, as a C++ host drives them: each thread opens its own saved
// scene, runs it and closes it while the others do the same. Opening sets up state of the whole process (the scene
// scope of the settings, the readers' tables, the objects' property records) and runs take the engine's turn step by
// step; every scene gives what it gives opened and run alone, and keeps its own settings file.

#include "common/columns_by_id.h"
#include "core/buffers/buffer_set.h"
#include "core/objects/post_processing_whitelist.h"
#include "core/objects/spatial.h"
#include "core/parallel/thread_information.h"
#include "core/persistence/save_as_request_data.h"
#include "core/persistence/scene_handler.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/scene.h"
#include "core/solvers/particle_solver.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"
#include "core/utility/math/vec.h"

#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>

#include <algorithm>
#include <cstddef>
#include <exception>
#include <latch>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace SceneHandlerThreadsTest {

using namespace Merix;
using Math::vec3d;

/// Saves "<folder>/tank.mxscene", the liquid tank of the scripts' scene-thread tests: a volume source fills a block of
/// `cells` liquid particles (spacing 5 cm) above the floor of a "Box"; the scene computes on one thread of its own.
QString saveTank(const QString& folder, const int (&cells)[3])
{
    using namespace Core;
    QDir().mkpath(folder);
    SceneHandler handler;
    Scene* scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(folder));
    const auto make = [scene](const char* type, const char* name) {
        Node* node = scene->createObject(QString::fromUtf8(type), QString::fromUtf8(name), Constants::InitMode::New, 0);
        if (!node)
            throw std::runtime_error(std::string("no ") + type);
        return node;
    };
    auto* liquid = dynamic_cast<ParticleSolver*>(make("Merix Solver", "liquid"));
    auto* source = dynamic_cast<Spatial*>(make("Volume Source", "source"));
    auto* tank = dynamic_cast<Spatial*>(make("Box", "tank"));
    if (!liquid || !source || !tank)
        throw std::runtime_error("the tank's objects have other types");
    liquid->setSpacing(0.05);
    source->setScale(vec3d(0.05 * cells[0], 0.05 * cells[1], 0.05 * cells[2]));
    source->setPosition(vec3d(0.0, 0.0, 0.15));
    tank->setScale(vec3d(0.4, 1.0, 0.4));
    tank->setPosition(vec3d(0.0, 0.0, 0.5));
    scene->setIndividualNrOfThreads(true);
    scene->setThreads(1);
    SceneSerializer& serializer = scene->serializer();
    const QString name = QStringLiteral("tank");
    Storage::SaveAsRequestData request(serializer.absoluteCacheDirectory(), serializer.isUntitled(), name, folder);
    if (serializer.saveAs(name, folder, request, [](const SceneSerializer::Job& job) { job(nullptr); }) != 1)
        throw std::runtime_error("the tank could not be saved");
    return folder + QStringLiteral("/tank.mxscene");
}

struct Outcome
{
    std::string error;
    int threads = 0;
    double time = 0.0;
    std::map<std::string, std::string> liquid;
    /// The scene's own settings file, and the value it holds under "tank" after the run, while other scenes write
    /// theirs.
    QString settingsFile;
    QString settingsValue;
};

/// What a host's thread does with its handler once all threads have started: opens the scene, writes its settings,
/// runs it from its first frame to `last` (nothing when 0) as the README's host does, reads its settings back and
/// closes the scene with the handler. The threads that finish first close their scenes while the others still open or
/// run theirs.
Outcome openRunAndClose(const QString& path, int last, std::latch& start)
{
    using namespace Core;
    Outcome outcome;
    start.arrive_and_wait();
    try {
        SceneHandler handler;
        Scene* scene = handler.openScene(SceneBuilder(), path, nullptr, nullptr, false);
        if (!scene)
            throw std::runtime_error("the scene did not open");
        QSettings* settings = scene->serializer().sceneSettings();
        if (!settings)
            throw std::runtime_error("the scene has no settings file");
        outcome.settingsFile = settings->fileName();
        settings->setValue(QStringLiteral("tank"), path);
        outcome.threads = scene->threadInformation().simThreads();
        const SceneState& state = scene->sceneState();
        const FrameMapper& frames = state.m_simulationFrameMapper;
        if (handler.checkRunRange(0, last)) {
            handler.synchronizeWithModelFrame(0, true);
            handler.startSimulationRun();
            while (frames.computeFrameNumber(state.m_time) < last)
                handler.updateSimAndSynchronizeSceneState(true, PostProcessingWhitelist());
            handler.finishSimulation();
        }
        outcome.time = state.m_time;
        outcome.settingsValue = settings->value(QStringLiteral("tank")).toString();
        for (const auto& [id, node] : scene->nodes())
            if (const auto* liquid = dynamic_cast<const ParticleSolver*>(node))
                outcome.liquid = Merix::Test::plainColumnsById(*liquid->particlesConst());
    } catch (const std::exception& error) {
        outcome.error = error.what();
    }
    return outcome;
}

TEST(SceneHandlerThreads, HandlersOnThreeThreadsOpenRunAndCloseTheirScenesAtOnceAsEachAlone)
{
    // Three threads start at the same moment to open their scenes, write their settings, run at a team of one and
    // close; repeated, since a race shows in some repetitions only (the scene scope of the settings, made anew by each
    // opening, was once deleted by two of them and the heap corrupted). The opening alone is repeated more often.
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    const int cells[3][3] = { { 3, 3, 3 }, { 4, 3, 2 }, { 2, 2, 4 } };
    QString paths[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_NO_THROW(paths[i] = saveTank(root.path() + QStringLiteral("/scene%1").arg(i), cells[i]));
    struct Case
    {
        const char* name;
        int last;
        int repetitions;
    };
    for (const Case& c : { Case { "opened only", 0, 8 }, Case { "run to frame 3", 3, 3 } }) {
        SCOPED_TRACE(c.name);
        Outcome alone[3];
        for (int i = 0; i < 3; ++i) {
            std::latch one(1);
            alone[i] = openRunAndClose(paths[i], c.last, one);
            ASSERT_EQ(alone[i].error, "");
            ASSERT_FALSE(alone[i].liquid.empty() && c.last > 0);
            EXPECT_EQ(alone[i].threads, 1);
        }
        for (int repetition = 0; repetition < c.repetitions; ++repetition) {
            SCOPED_TRACE("repetition " + std::to_string(repetition));
            Outcome outcomes[3];
            std::latch start(3);
            std::vector<std::thread> threads;
            for (int i = 0; i < 3; ++i)
                threads.emplace_back([&, i] { outcomes[i] = openRunAndClose(paths[i], c.last, start); });
            for (std::thread& thread : threads)
                thread.join();
            for (int i = 0; i < 3; ++i) {
                SCOPED_TRACE("scene " + std::to_string(i));
                const Outcome& outcome = outcomes[i];
                EXPECT_EQ(outcome.error, "");
                EXPECT_EQ(outcome.threads, 1);
                // Each scene keeps its own file, whichever scene opened last.
                EXPECT_EQ(
                    outcome.settingsFile, QFileInfo(paths[i]).absolutePath() + QStringLiteral("/tank/preferences.dat"));
                EXPECT_EQ(outcome.settingsValue, paths[i]);
                EXPECT_EQ(outcome.time, alone[i].time);
                ASSERT_EQ(outcome.liquid.size(), alone[i].liquid.size());
                for (const auto& [name, bytes] : alone[i].liquid)
                    EXPECT_TRUE(outcome.liquid.at(name) == bytes) << "column " << name << " differs";
            }
        }
    }
}

} // namespace SceneHandlerThreadsTest
