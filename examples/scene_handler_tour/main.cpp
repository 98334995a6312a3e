// The scene tour through the scene handler, as a host drives a scene: a new default scene in the output
// folder (the first argument, "scene_handler_tour_output" in the current folder when none is given),
// objects made by plug-in name, one second of main-loop steps at 50 frames per second, then the scene
// statistics. No liquid or solid solver exists yet, so the steps only advance the time frame by frame
// and record the frames and statistics; nothing moves.

#include "core/parallel/wait_policy.h"
#include "core/persistence/scene_handler.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/temporal_data_sequence.h"
#include "core/timing/scene_state.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <cstdio>
#include <iostream>

using namespace Merix::Core;

int main(int argc, char** argv)
{
    // Before anything else: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    QCoreApplication app(argc, argv);
    MerixCore::registerCustomQVariantTypes();

    const QString folder
        = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("scene_handler_tour_output")).absolutePath();
    // The data folder exists beforehand, so it stays when the untitled scene goes.
    if (!QDir().mkpath(folder + QStringLiteral("/untitled"))) {
        std::cerr << "Cannot create the output folder " << folder.toStdString() << '\n';
        return 1;
    }

    SceneHandler handler;
    Scene* scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(folder));
    std::cout << "scene file: " << scene->serializer().sceneFilePath().toStdString() << '\n';
    for (const char* type : { "Transform group", "Point", "Box domain", "Gravity" }) {
        Node* node = scene->createObject(QString::fromUtf8(type), {}, Constants::InitMode::New, 0);
        std::cout << "created " << type << ": "
                  << (node ? node->objectName().toStdString() + " (id " + std::to_string(node->uniqueID()) + ")"
                           : std::string("not available"))
                  << '\n';
    }
    std::cout << scene->nodes().size() << " nodes in the scene\n";

    SceneState& state = scene->sceneState();
    state.m_isSimulating = true;
    state.m_isRunning = true;
    handler.cropStatisticsHistory(static_cast<float>(state.m_time + 1e-10), false, {});
    handler.prepareCurrentSceneForSimulation(true);
    int steps = 0;
    std::cout << " step   time   model frame changed   view frame changed\n";
    while (state.m_time < 1.0 - 1e-9) {
        const SynchronizationResult result = handler.updateSimAndSynchronizeSceneState(true, {});
        ++steps;
        if (steps <= 4 || steps % 20 == 0)
            std::printf("%5d  %5.2f   %-19s   %s\n", steps, state.m_time, result.modelFrameChanged ? "yes" : "no",
                result.viewFrameChanged ? "yes" : "no");
    }
    handler.finishSimulation();

    std::cout << steps << " steps; cached frames " << scene->frameInfo().first << " to " << scene->frameInfo().last
              << '\n';
    std::cout << "scene statistics at " << state.m_time << " s:\n";
    for (const auto& [name, sequence] : scene->statisticsRecorder()->sequences())
        if (sequence.m_data && sequence.m_data->hasValues())
            std::cout << "  " << name << ": " << sequence.m_data->values().back() << '\n';
    std::cout << "statistics history: " << scene->absoluteStatisticsFilePath().toStdString() << '\n';
    std::cout << "frame information:  " << folder.toStdString() << "/untitled/SimData/frameInfo.xml\n";
    return 0;
}
