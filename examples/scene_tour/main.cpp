// A small scene without solvers: a turntable rises at 0.5 m/s while it turns half a revolution per
// second, carrying a probe one metre from its axis. The tour steps the scene time over two seconds at
// 25 frames per second, applies the motion at each frame, records the probe's world position as a
// statistic and writes the probe's history file and its CSV export into the output folder (the first
// argument, "scene_tour_output" in the current folder when none is given).

#include "core/objects/connection_slot_interface.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/manager.h"
#include "core/objects/spatial.h"
#include "core/parallel/wait_policy.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/timing/scene_state.h"
#include "core/utility/file_path.h"
#include "core/utility/math/vec.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <units.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;

namespace {

/// The manager of the tour's objects; they keep their data in the folder "Objects".
class TourManager : public Manager
{
public:
    QString cachePathSuffix() const override { return QStringLiteral("Objects"); }
};

constexpr int kFramesPerSecond = 25;
constexpr int kFrames = 2 * kFramesPerSecond;

/// The objects of the tour, entered in one scene under one manager; they leave the scene before it goes.
struct Tour
{
    explicit Tour(const QString& folder)
    {
        scene.serializer().setSceneFilePath(FilePath(folder + QStringLiteral("/tour.mxscene")));
        scene.serializer().setSaveDir(FilePath(folder));
        QDir().mkpath(folder + QStringLiteral("/tour/cache"));
        scene.serializer().setCacheDir(FilePath(QStringLiteral("cache")));
        manager.setScene(&scene);
    }
    ~Tour()
    {
        for (auto it = objects.rbegin(); it != objects.rend(); ++it)
            scene.removeNodeFromMap((*it)->uniqueID());
    }

    Spatial& add(const QString& name)
    {
        auto spatial = std::make_unique<Spatial>();
        Spatial& added = *spatial;
        added.setManager(&manager);
        added.setScene(&scene);
        added.setObjectName(name);
        added.setUniqueID(static_cast<uint32_t>(objects.size() + 1));
        scene.addNodeToMap(&added, added.uniqueID());
        added.initialize(Constants::InitMode::New);
        objects.push_back(std::move(spatial));
        return added;
    }

    Scene scene;
    TourManager manager;
    std::vector<std::unique_ptr<Spatial>> objects;
};

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    QCoreApplication app(argc, argv);
    MerixCore::registerCustomQVariantTypes();

    const QString folder
        = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("scene_tour_output")).absolutePath();
    if (!QDir().mkpath(folder)) {
        std::cerr << "Cannot create the output folder " << folder.toStdString() << '\n';
        return 1;
    }

    Tour tour(folder);
    Spatial& turntable = tour.add(QStringLiteral("Turntable"));
    Spatial& probe = tour.add(QStringLiteral("Probe"));

    // Rising and turning are given as rates; the turntable integrates them into its own key sequences.
    turntable.setPositionControlMode(Spatial::PositionControl::velocity);
    turntable.setObjectVelocity(vec3d(0.0, 0.0, 0.5));
    turntable.setOrientationControlMode(Spatial::OrientationControl::revolutions_PerSecond);
    turntable.setLocalRotationAxis(vec3d(0.0, 0.0, 1.0));
    turntable.setRotationsPerSecond(0.5);

    probe.setPosition(vec3d(1.0, 0.0, 0.0));
    ConnectionSlotInterface::connect_throw(&probe.transformInputSlot(), &turntable.transformOutputSlot());

    auto* position = probe.registerStatistic<units::length::meters, vec3f>(
        StatisticMetaInfo::Identifier("Position", StatisticType::None()), " ");

    SceneState& state = tour.scene.sceneState();
    // What a run does to the scene state: the host sets the run flag, the scene handler moves the time.
    state.m_isSimulating = true;
    std::cout << "frame   time    probe world position (m)\n";
    for (int frame = 0; frame <= kFrames; ++frame) {
        state.m_previousTime = state.m_timeValid ? state.m_time : -1.0;
        state.m_time = static_cast<double>(frame) / kFramesPerSecond;
        state.m_timeValid = true;
        for (const auto& object : tour.objects)
            object->updateProperties();
        const vec3d world = probe.globalPosition();
        position->log(vec3f(static_cast<float>(world[0]), static_cast<float>(world[1]), static_cast<float>(world[2])));
        probe.updateStatisticsHistory(state);
        if (frame % 5 == 0) {
            std::printf("%5d  %5.2f    (% .4f, % .4f, % .4f)\n", frame, state.m_time, world[0], world[1], world[2]);
        }
    }
    state.m_isSimulating = false;

    const QString history = probe.absoluteStatisticsFilePath();
    const QString csv = probe.absoluteStatisticsCsvPath();
    QDir().mkpath(QFileInfo(history).absolutePath());
    probe.saveStatisticsHistory(history.toStdString(), csv.toStdString());
    probe.writeStatisticsToCSV(csv, false);

    std::cout << "history: " << history.toStdString() << " (" << QFile(history).size() << " bytes)\n";
    std::cout << "CSV:     " << csv.toStdString() << " (" << QFile(csv).size() << " bytes)\n";
    return 0;
}
