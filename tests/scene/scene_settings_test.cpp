#include "core/fields/gravity.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/save_load_data.h"
#include "core/parallel/cpu_topology.h"
#include "core/persistence/scene_serializer.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/storage/delete_request.h"
#include "core/units/unit_types.h"

#include "common/message_capture.h"
#include "common/scene_time.h"

#include <QtCore/QMetaProperty>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::MessageCapture;
using Merix::Test::setSceneTime;

namespace {

TimeDuration duration(const Scene& scene, const char* property)
{
    return scene.property(property).value<TimeDuration>();
}

int machineThreads()
{
    return ParallelUtils::CpuTopology::Instance()->validateNumThreads(std::numeric_limits<int>::max());
}

} // namespace

TEST(SceneSettings, ANewSceneReadsItsDefaults)
{
    Scene scene;
    EXPECT_EQ(scene.property("simulationFrameRate").toDouble(), 50.0);
    EXPECT_EQ(scene.property("viewFrameRate").toDouble(), 50.0);
    EXPECT_EQ(scene.property("cameraUpAxis").value<Constants::CameraUpAxis>(), Constants::CameraUpAxis::AXIS_Z);
    EXPECT_EQ(duration(scene, "simulationEnd").toString(), QStringLiteral("10s"));
    EXPECT_EQ(duration(scene, "simulationStart").toSeconds(), 0.0);
    EXPECT_EQ(duration(scene, "playbackPostprocessEnd").toString(), QStringLiteral("10s"));
    EXPECT_EQ(scene.property("backgroundColor").value<Color32>(), Color32(130, 140, 150, 255));
    EXPECT_EQ(scene.property("backgroundColor2").value<Color32>(), Color32(220, 220, 220, 255));
    EXPECT_TRUE(scene.property("updateSensorsAtSubsteps").toBool());
    EXPECT_EQ(scene.property("frameInfo").value<FrameInfo>(), (FrameInfo { -1, 0, false }));
    EXPECT_EQ(scene.threads(), machineThreads());
    EXPECT_EQ(scene.propertyMetaInfo(QStringLiteral("threads"))->m_DefaultValue.toInt(), machineThreads());
    // The default gravity follows the scene's up axis from the start, not only after the axis is set.
    EXPECT_EQ(scene.managerRoot()->simulationManager()->defaultGravity()->acceleration(),
        Merix::Math::vec3d(0.0, 0.0, -9.81));
}

TEST(SceneSettings, PropertyRecordsAndHelpTexts)
{
    struct Row
    {
        const char* name;
        const char* display;
        const char* group;
        bool keyable;
        const char* help;
    };
    const char* timeFormat = " Set this in the time format 1m:3s:500ms for e.g. 1 minute and 3.5 seconds.";
    const std::vector<Row> rows {
        { "backgroundColor", "background color", "Appearance", false, "The background color of the scene." },
        { "backgroundColor2", "background color 2", "Appearance", false,
            "The second background color of the scene used to create a color gradient." },
        { "individualNrOfThreads", "individual #threads", "General", false,
            "If enabled, the number of threads specified below this entry will be used " },
        { "threads", "#threads for this scene", "General", false,
            "The number of threads used by the application for the current scene " },
        { "cameraUpAxis", "up axis", "General", false, "The up axis to be used." },
        { "showRigidParticlesInOSD", "show solid particles", "OSD Settings", false,
            "If enabled, the total and active particle count of solid object particles is printed in OSD." },
        { "simulationFrameRate", "simulation frame rate", "General", true,
            "The number of cached simulation frames per second." },
        { "viewFrameRate", "view frame rate", "General", true, "The number of playback frames per second." },
        { "simulationStart", "simulation start", "General", false, "The start time of the simulation." },
        { "simulationEnd", "simulation end", "General", false, "The end time of the simulation." },
        { "playbackPostprocessStart", "playback/postprocess start", "General", false,
            "The start time of Playback/Postprocess." },
        { "playbackPostprocessEnd", "playback/postprocess end", "General", false,
            "The end time of Playback/Postprocess." },
        { "updateSensorsAtSubsteps", "update sensors at substeps", "General", false,
            "Enables or disables sensor updates at simulation substeps. If this is turned off, sensors will only be "
            "updated at full frames (according to the view frame rate) during the simulation. This may improve "
            "performance, but it also might lead to inaccurate post-processing results if the view frame rate is "
            "not high enough." },
        { "cacheDir", "cache directory", "Caching", false,
            "The path to the directory where simulation data is read from and written to." },
        { "granularTimings", "show granular timings", "OSD Settings", false,
            "If enabled, more specific update timings are printed in OSD." },
    };
    Scene scene;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PropertyMetaInfo* info = scene.propertyMetaInfo(QString::fromLatin1(row.name));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_DisplayName, QString::fromLatin1(row.display));
        EXPECT_EQ(info->m_Group, QString::fromLatin1(row.group));
        EXPECT_EQ(info->m_Keyable, row.keyable);
        QString help = QString::fromLatin1(row.help);
        if (QString::fromLatin1(row.name).contains(QStringLiteral("Start"))
            || QString::fromLatin1(row.name).contains(QStringLiteral("End"))) {
            help += QString::fromLatin1(timeFormat);
            EXPECT_EQ(info->m_QuantityInfo.unit(), Units::Unit(units::time::seconds {}));
        }
        EXPECT_EQ(info->m_Description, help);
    }
    // The object's properties, but not the node's, and neither name nor OSD position.
    for (const char* kept : { "timings", "statistics", "trackMemory", "consoleDebug", "storeStatisticsPerSubstep" })
        EXPECT_NE(scene.propertyMetaInfo(QString::fromLatin1(kept)), nullptr) << kept;
    for (const char* dropped : { "objectName", "osdPosition", "behavior", "individualFramerate" })
        EXPECT_EQ(scene.propertyMetaInfo(QString::fromLatin1(dropped)), nullptr) << dropped;
    for (const char* on : { "timings", "statistics", "trackMemory" })
        EXPECT_TRUE(scene.propertyMetaInfo(QString::fromLatin1(on))->m_DefaultValue.toBool()) << on;
    EXPECT_NE(scene.propertyMetaInfo(QStringLiteral("lengthUnit")), nullptr);
    for (const char* group : { "Appearance", "Physics", "Caching", "General" })
        EXPECT_TRUE(scene.propertyGroups().contains(QString::fromLatin1(group))) << group;
}

TEST(SceneSettings, QtDeclarationOrderEndsWithTheUnits)
{
    const std::vector<std::string> expected { "backgroundColor", "backgroundColor2", "individualNrOfThreads", "threads",
        "cameraUpAxis", "simulationFrameRate", "viewFrameRate", "simulationStart", "simulationEnd",
        "playbackPostprocessStart", "playbackPostprocessEnd", "updateSensorsAtSubsteps", "cacheDir", "frameInfo",
        "showRigidParticlesInOSD", "granularTimings", "accelerationUnit", "angleUnit", "angularVelocityUnit",
        "areaUnit", "damperRateUnit", "densityUnit", "dynamicViscosityUnit", "energyUnit", "forceUnit", "frequencyUnit",
        "heatCapacityUnit", "heatFluxUnit", "heatTransferCoefficientUnit", "lengthUnit", "massUnit", "memoryUnit",
        "momentumUnit", "momentOfInertiaUnit", "precipitationRateUnit", "pressureUnit", "surfaceTensionUnit",
        "temperatureUnit", "thermalConductivityUnit", "torqueUnit", "timeUnit", "velocityUnit", "volumeUnit",
        "volumeFlowRateUnit" };
    const QMetaObject& meta = Scene::staticMetaObject;
    std::vector<std::string> declared;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
        declared.emplace_back(meta.property(i).name());
    EXPECT_EQ(declared, expected);
}

TEST(SceneSettings, SimulationFrameRateKeepsTheFrameNumber)
{
    Scene scene;
    SceneState& state = scene.sceneState();
    const PropertyMetaInfo* info = scene.propertyMetaInfo(QStringLiteral("simulationFrameRate"));
    EXPECT_TRUE(info->m_ValidatorFunc()) << "frame 0: a global change needs no confirmation";
    EXPECT_TRUE(info->m_ValidatorResponse.startsWith(
        QStringLiteral("You are about to change the simulation frame rate globally.")));

    // At time 0 nothing moves.
    scene.setProperty("simulationFrameRate", 40.0);
    EXPECT_EQ(state.m_time, 0.0);
    EXPECT_EQ(scene.simulationFrameRate(), 40.0);
    scene.setSimulationFrameRate(50.0);

    setSceneTime(state, 1.0); // frame 50
    EXPECT_FALSE(info->m_ValidatorFunc());
    scene.setProperty("simulationFrameRate", 25.0);
    EXPECT_DOUBLE_EQ(state.m_time, 2.0);
    EXPECT_EQ(state.m_previousTime, 1.0);
    EXPECT_EQ(state.m_simulationFrameMapper.computeFrameNumber(state.m_time), 50);

    // The view rate never moves the time.
    scene.setProperty("viewFrameRate", 10.0);
    EXPECT_DOUBLE_EQ(state.m_time, 2.0);
    EXPECT_EQ(scene.viewFrameRate(), 10.0);
    EXPECT_EQ(scene.simulationFrameRate(), 25.0);
}

TEST(SceneSettings, FrameRatesARunCannotStepThroughAreRefusedAndNothingMoves)
{
    Scene scene;
    Merix::Test::setSceneTime(scene.sceneState(), 0.3);
    const double inf = std::numeric_limits<double>::infinity();
    // Zero, negative and NaN rates get the text of the zero-rate correction, the others the range.
    for (const double rate : { 0.0, -25.0, -inf, std::nan(""), 1e-300, 5e-324, inf, 1e300, 2e6 }) {
        const bool notPositive = !(rate > 0.0);
        for (const char* property : { "simulationFrameRate", "viewFrameRate" }) {
            MessageCapture capture;
            scene.setProperty(property, rate);
            EXPECT_EQ(scene.property(property).toDouble(), 50.0) << property << " " << rate;
            EXPECT_EQ(scene.sceneState().m_time, 0.3) << property << " " << rate;
            ASSERT_EQ(capture.texts(QtWarningMsg).size(), 1u) << property << " " << rate;
            EXPECT_EQ(
                capture.texts(QtWarningMsg)[0] == QStringLiteral("Framerate must be greater than 0!"), notPositive)
                << property << " " << rate;
            EXPECT_EQ(capture.texts(QtWarningMsg)[0].contains(
                          QStringLiteral("frame rates lie between 1e-06 and 1e+06 frames per second.")),
                !notPositive)
                << property << " " << rate;
            EXPECT_EQ(FrameMapper::frameRateRefusal(rate), capture.texts(QtWarningMsg)[0]);
        }
    }
    // The bounds themselves are rates.
    for (const double rate : { 1e6, static_cast<double>(1e-6f) }) {
        EXPECT_FALSE(FrameMapper::frameRateRefusal(rate)) << rate;
        scene.setViewFrameRate(rate);
        EXPECT_EQ(scene.viewFrameRate(), rate);
    }
}

TEST(SceneSettings, TimeRangesAreCheckedOnceInitialised)
{
    Scene scene;
    // While a file is read every value goes in.
    scene.setSimulationEnd(TimeDuration("0ms"));
    EXPECT_EQ(scene.simulationEnd().toSeconds(), 0.0);
    scene.setSimulationEnd(TimeDuration("10s"));

    scene.setInitialized();
    std::vector<double> ends;
    QObject::connect(&scene, &Scene::simulationEndChanged, &scene,
        [&](const TimeDuration& end) { ends.push_back(end.toSeconds()); });
    scene.setProperty("simulationEnd", QVariant::fromValue(TimeDuration("0ms")));
    scene.setSimulationStart(TimeDuration("2s"));
    scene.setSimulationEnd(TimeDuration("2s"));
    scene.setSimulationEnd(TimeDuration("1s"));
    EXPECT_EQ(scene.simulationEnd().toSeconds(), 10.0);
    EXPECT_TRUE(ends.empty()) << "a refused value emits nothing";
    scene.setSimulationEnd(TimeDuration("3s"));
    EXPECT_EQ(ends, std::vector<double> { 3.0 });
    scene.setSimulationStart(TimeDuration("3s"));
    EXPECT_EQ(scene.simulationStart().toSeconds(), 2.0);

    scene.setPlaybackPostprocessStart(TimeDuration("10s"));
    EXPECT_EQ(scene.playbackPostprocessStart().toSeconds(), 0.0);
    scene.setPlaybackPostprocessEnd(TimeDuration("0ms"));
    EXPECT_EQ(scene.playbackPostprocessEnd().toSeconds(), 10.0);
    scene.setPlaybackPostprocessEnd(TimeDuration("4s"));
    EXPECT_EQ(scene.playbackPostprocessEnd().toSeconds(), 4.0);
}

TEST(SceneSettings, ThreadCountIsClamped)
{
    Scene scene;
    scene.setThreads(0);
    EXPECT_EQ(scene.threads(), 1);
    scene.setThreads(machineThreads() + 100);
    EXPECT_EQ(scene.threads(), machineThreads());
    // A negative count is refused and the count stays.
    Merix::Test::MessageCapture capture;
    scene.setThreads(-1);
    EXPECT_EQ(scene.threads(), machineThreads());
    EXPECT_EQ(capture.texts(QtWarningMsg), std::vector<QString> { "The number of threads must not be negative." });
}

TEST(SceneSettings, FrameCachingInformationGrowsBothWays)
{
    Scene scene;
    scene.updateFrameCachingInformation(10);
    EXPECT_EQ(scene.frameInfo(), (FrameInfo { 10, 10, false }));
    scene.updateFrameCachingInformation(5);
    EXPECT_EQ(scene.frameInfo(), (FrameInfo { 5, 5, false }));
    scene.updateFrameCachingInformation(7);
    EXPECT_EQ(scene.frameInfo(), (FrameInfo { 5, 7, false }));
}

TEST(SceneSettings, KeyframedFrameRatesRebuildTheMappers)
{
    Scene scene;
    FrameMapper& mapper = scene.sceneState().m_simulationFrameMapper;
    mapper.setEntries({ { 0.0, 0.0, 50.0 }, { 1.0, 50.0, 25.0 }, { 2.0, 75.0, 10.0 } });
    scene.updateKeyframedFramerates();
    ASSERT_EQ(mapper.entries().size(), 1u);
    EXPECT_EQ(mapper.entries()[0].rate, 50.0);

    scene.setSimulationFrameRate(30.0);
    scene.updateKeyframedFramerates();
    EXPECT_EQ(mapper.entries()[0].rate, 30.0) << "one segment without keyframes stays";

    auto sequence = std::make_shared<KeySequence>();
    sequence->createKeyframe(0.0, QVariant(50.0));
    sequence->createKeyframe(1.0, QVariant(100.0));
    KeyframeManager::getOrCreateKeyframes(&scene)->sequences()["simulationFrameRate"] = sequence;
    scene.updateKeyframedFramerates();
    ASSERT_EQ(mapper.entries().size(), 2u);
    EXPECT_EQ(mapper.entries()[1].rate, 100.0);

    // Subsampling halves the keys and the current rate; the view rate stays.
    scene.subsampleFramerate(2);
    EXPECT_EQ(sequence->keys()[0]->value().toDouble(), 25.0);
    EXPECT_EQ(sequence->keys()[1]->value().toDouble(), 50.0);
    EXPECT_EQ(scene.simulationFrameRate(), 25.0);
    EXPECT_EQ(scene.viewFrameRate(), 50.0);
}

TEST(SceneSettings, OsdMaskFollowsStatisticsAndTimings)
{
    Scene scene; // statistics and timings are on
    EXPECT_EQ(scene.getOsdVisibilityMask(), 1u | 2u | 16u);
    scene.setShowRigidParticlesInOSD(true);
    scene.setGranularTimings(true);
    EXPECT_EQ(scene.getOsdVisibilityMask(), 31u);
    scene.setShowStatistics(false);
    scene.setShowTimings(false);
    EXPECT_EQ(scene.getOsdVisibilityMask(), 16u) << "solid particles and granular timings need their parents";
    EXPECT_EQ(scene.getOsdMsgPos(), 0);
}

// Statistics, deletion and memory.

TEST(SceneStatistics, ElevenStatisticsInOrder)
{
    Scene scene;
    // The collider registers its statistics on the scene first, as the scene hands itself to the managers.
    std::vector<const StatisticRegisterItemBase*> items = scene.registeredStatistics();
    items.erase(items.begin(), std::find_if(items.begin(), items.end(), [](const StatisticRegisterItemBase* item) {
        return item->metaInfos().front()->m_identifier.name() == "Memory";
    }));
    std::vector<std::string> names;
    for (const StatisticRegisterItemBase* item : items)
        names.push_back(item->metaInfos().front()->m_identifier.name());
    const std::vector<std::string> expected { "Memory", "Time", "Simulation Step", "Solver Particles",
        "Active Solid Particles", "Solid Particles", "Cum. Update", "Cum. Update Simulation", "Cum. Update Physics",
        "Solvers: Update", "Collider: Update", "GUI: Update",
        // Hidden: the run's time step, exactly, for a run that goes on from a frame.
        "Run Time Step (bits 0-21)", "Run Time Step (bits 22-43)", "Run Time Step (bits 44-63)" };
    EXPECT_EQ(names, expected);
    for (std::size_t i = expected.size() - 3; i < items.size(); ++i)
        EXPECT_TRUE(items[i]->metaInfos().front()->m_msgTypes.testFlag(StatisticMetaInfo::MsgHidden)) << expected[i];
    const auto rank = [&](std::size_t i) { return items[i]->metaInfos().front()->m_rank; };
    for (std::size_t i = 1; i <= 8; ++i)
        EXPECT_EQ(rank(i), static_cast<int>(i)) << expected[i];
}

TEST(SceneStatistics, CountersComeBackFromTheHistoryExceptAtTimeZero)
{
    Scene scene;
    SimulationManager& simulation = *scene.managerRoot()->simulationManager();
    simulation.setStepCount(12);
    SceneState state;
    state.m_isSimulating = true;
    scene.loadFrameStatistics(state);
    EXPECT_EQ(simulation.stepCount(), 12) << "a run that writes frames keeps its counters";
    state.m_isSimulating = false;
    scene.loadFrameStatistics(state);
    EXPECT_EQ(simulation.stepCount(), 0);
    EXPECT_TRUE(scene.isStatisticsChanged());
}

TEST(SceneStatistics, DeleteRequestsNarrowTheCachedFrames)
{
    using Request = Utility::DeleteRequest;
    static_assert(Request::DeleteBefore == Request::CropLeft && Request::DeleteAfter == Request::CropRight);
    struct Case
    {
        FrameInfo before;
        Request::Operation operation;
        int frame;
        FrameInfo after;
    };
    const std::vector<Case> cases {
        { { 10, 50, false }, Request::DeleteBefore, 20, { 20, 50, false } },
        { { 10, 50, false }, Request::DeleteAfter, 30, { 10, 30, false } },
        { { 10, 50, false }, Request::DeleteBefore, 5, { 10, 50, false } },
        { { 10, 50, false }, Request::DeleteAfter, 60, { 10, 50, false } },
        { { -1, 0, false }, Request::DeleteAfter, -5, { -1, 0, false } },
        { { 10, 50, false }, Request::DeleteAll, 30, { 10, 50, false } },
    };
    for (const Case& c : cases) {
        Scene scene;
        scene.setFrameInfo(c.before);
        Request request;
        request.operation = c.operation;
        request.modelFrame = c.frame;
        scene.deleteData(request);
        EXPECT_EQ(scene.frameInfo(), c.after) << c.before.first << ".." << c.before.last << " op " << c.operation;
    }
}

TEST(SceneStatistics, MemoryReportGroupsTheNodes)
{
    Scene scene;
    const Utility::MemoryConsumption report = scene.memoryConsumption();
    std::vector<QString> names;
    for (const auto& [name, group] : report.subConsumers)
        names.push_back(name);
    EXPECT_EQ(names,
        (std::vector<QString> { QStringLiteral("Solvers"), QStringLiteral("Solids"), QStringLiteral("Mesh resources"),
            QStringLiteral("Other"), QStringLiteral("Collider") }));
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(report.subConsumers[i].second.subConsumers.empty());

    scene.createAndInitStaticObjects();
    const Utility::MemoryConsumption withStatics = scene.memoryConsumption();
    EXPECT_EQ(withStatics.subConsumers[3].second.subConsumers.size(), 11u) << "the static objects are Other";
    EXPECT_EQ(withStatics.subConsumers[3].second.subConsumers[0].first, QStringLiteral("CamPersp"))
        << "in id order: the cameras (500) before the light (600) and the materials (700)";
}

TEST(SceneStatistics, StatisticsFilesAreNamedForTheScene)
{
    QTemporaryDir directory;
    ASSERT_TRUE(directory.isValid());
    Scene scene;
    scene.setCacheDir(FilePath(directory.path()));
    EXPECT_EQ(scene.cacheDir().m_path, directory.path());
    EXPECT_EQ(scene.absoluteStatisticsFilePath(), directory.path() + QStringLiteral("/scene.stats"));
    EXPECT_EQ(scene.absoluteStatisticsCsvPath(), directory.path() + QStringLiteral("/scene.csv"));
}

TEST(SceneAdditionalData, BlocksAreKeyedByNameAndReplaced)
{
    Scene scene;
    QVariantSaveLoadData* ui = scene.createAndGetUiAdditionalData(QStringLiteral("layout"));
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(ui->name(), QStringLiteral("layout"));
    EXPECT_EQ(scene.createAndGetUiAdditionalData(QStringLiteral("layout")), ui);
    ui->setKeyValue(QStringLiteral("b"), 2);
    ui->setKeyValue(QStringLiteral("a"), 1);
    EXPECT_EQ(ui->getKeys(), (QStringList { QStringLiteral("a"), QStringLiteral("b") }));

    scene.registerCoreAdditionalData(std::make_unique<QVariantSaveLoadData>(QStringLiteral("rigid"), Version(1, 0, 0)));
    scene.registerCoreAdditionalData(std::make_unique<QVariantSaveLoadData>(QStringLiteral("rigid"), Version(2, 0, 0)));
    ASSERT_NE(scene.getCoreAdditionalData(QStringLiteral("rigid")), nullptr);
    EXPECT_EQ(scene.getCoreAdditionalData(QStringLiteral("rigid"))->version(), Version(2, 0, 0));
    EXPECT_EQ(scene.createAndGetCoreAdditionalData(QStringLiteral("rigid")),
        scene.getCoreAdditionalData(QStringLiteral("rigid")));

    scene.removeCoreAdditionalData(QStringLiteral("absent"));
    scene.deleteAllSaveLoadData();
    EXPECT_EQ(scene.getCoreAdditionalData(QStringLiteral("rigid")), nullptr);
    EXPECT_EQ(scene.getUiAdditionalData(QStringLiteral("layout")), nullptr);
}

TEST(SceneStatistics, InitialisingTheSceneAsANodeKeepsItsStatistics)
{
    Scene scene;
    const std::size_t registered = scene.registeredStatistics().size();
    scene.initializeWithoutProperties(Constants::InitMode::New);
    EXPECT_EQ(scene.registeredStatistics().size(), registered);
}
