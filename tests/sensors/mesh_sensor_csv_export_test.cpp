// The per-frame CSV export of the per-sample sensors: one file per view frame named by its six-digit number, the
// table refilled per frame and resized when the solid's sample count changes, per-frame progress and cancelling,
// unwritable frames reported without stopping the export, and the scene back at its frame on every way out.

#include "common/expect_critical.h"
#include "common/file_text.h"
#include "common/message_capture.h"
#include "core/parallel/op_list.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/sensors/positional_sensor_data.h"
#include "core/sensors/sensor_manager.h"
#include "core/spatial/bvh_collider.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_path.h"
#include "core/utility/progress_interface.h"
#include "sensors/mesh_sensor_test_support.h"
#include "sensors/sensor_test_support.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QEvent>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using namespace Core;

/// Counts the frames announced to it and asks to abort once the progress reached `abortAt` (never when negative).
class ExportProgress : public EmptyProgressImpl
{
public:
    bool getAbortRequested() override { return abortAt >= 0 && lastProgress >= abortAt; }
    void setProgress(int value) override { lastProgress = value; }
    void setProgressText(const QString& text) override { texts.push_back(text); }

    int abortAt = -1;
    int lastProgress = -1;
    std::vector<QString> texts;
};

/// A handler's default scene (view rate 50, simulation rate 25, standing at model frame 5) with a force sensor
/// in it and a solid of three samples outside it.
struct ExportScene
{
    ExportScene()
        : solid(3)
        , collider(QStringLiteral("BVHCollider"))
        , table("ForceSensorData", { "Pressure" })
    {
        scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(temp.path()));
        Manager::PluginTable plugins;
        handler.managerRoot()->sensorManager()->addFactoriesToMaps(
            plugins, new RecordingFactory<TestForceSensor>(QStringLiteral("Test force sensor")));
        Node* node = handler.managerRoot()->sensorManager()->createObject(
            QStringLiteral("Test force sensor"), QStringLiteral("Force"));
        scene->addNodeToMap(node, 0);
        node->initialize(Constants::InitMode::New);
        sensor = dynamic_cast<TestForceSensor*>(node);
        scene->setViewFrameRate(50.0);
        scene->setSimulationFrameRate(25.0);
        handler.synchronizeWithModelFrame(5, false);
        table.addValueColumn("Pressure", false);
    }
    ~ExportScene()
    {
        if (sensor)
            scene->removeNodeFromMap(sensor->uniqueID());
        handler.deleteCurrentScene();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    /// Exports [first, last] with a fill that writes each sample's position and frame * 10 + index.
    void run(int first, int last, ProgressInterface* progress, const std::function<void(int)>& afterFill = {})
    {
        int frame = first;
        MeshSensorHelper::exportSampleDataToCSV<ForceMapSamplingExtension>(
            table, sensor, &collider, &solid.solid, first, last, progress, sensor->csvExportItem(), scene, [&] {
                for (std::size_t i = 0; i < table.numRows(); ++i) {
                    table.setRowPosition(i, Math::vec3f(static_cast<float>(i), 0.5f, 0.0f));
                    table.setRowValue(i, 0, static_cast<float>(frame * 10 + static_cast<int>(i)));
                }
                if (afterFill)
                    afterFill(frame);
                ++frame;
            });
    }
    QString framePath(int frame) const
    {
        return sensor->csvExportItem()->absolutePath(Storage::ViewFramePathValues { frame });
    }
    std::vector<int> writtenFrames() const
    {
        std::vector<int> frames;
        for (int frame = 0; frame < 10; ++frame)
            if (QFileInfo(framePath(frame)).isFile())
                frames.push_back(frame);
        return frames;
    }
    double time() const { return scene->sceneState().m_time; }

    QTemporaryDir temp;
    SceneHandler handler;
    Scene* scene = nullptr;
    TestForceSensor* sensor = nullptr;
    SampledSolid solid;
    BVHCollider collider;
    PositionalSensorData table;
};

TEST(MeshSensorCsvExport, OneFrameGivesOneFileNamedByItsNumber)
{
    ExportScene setup;
    ASSERT_NE(setup.sensor, nullptr);
    ASSERT_NEAR(setup.time(), 0.2, 1e-12);
    MessageCapture capture;

    setup.run(3, 3, nullptr);

    EXPECT_EQ(setup.writtenFrames(), std::vector<int> { 3 });
    EXPECT_EQ(QFileInfo(setup.framePath(3)).fileName(), QStringLiteral("000003.csv"));
    EXPECT_EQ(
        readFileText(setup.framePath(3)), "PositionX;PositionY;PositionZ;Pressure\n0;0.5;0;30\n1;0.5;0;31\n2;0.5;0;32");
    EXPECT_TRUE(capture.contains(QtInfoMsg,
        QStringLiteral("[Exporting data to CSV file] Finished! Files are located at ")
            + setup.sensor->csvExportItem()->representativePath()));
    EXPECT_TRUE(setup.sensor->csvExportItem()->representativePath().endsWith(QStringLiteral("<Frame>.csv")));
    EXPECT_NEAR(setup.time(), 0.2, 1e-12);
}

TEST(MeshSensorCsvExport, AnAbortStopsBeforeTheNextFrameAndIsReported)
{
    struct Case
    {
        int first;
        int last;
        int abortAt;
        std::vector<int> written;
    };
    const std::vector<Case> cases = {
        { 0, 3, 0, { 0 } },
        { 0, 3, 1, { 0, 1 } },
        { 0, 1, 1, { 0, 1 } },
    };
    for (const Case& c : cases) {
        ExportScene setup;
        ExportProgress progress;
        progress.abortAt = c.abortAt;
        MessageCapture capture;
        setup.run(c.first, c.last, &progress);
        EXPECT_EQ(setup.writtenFrames(), c.written) << c.abortAt;
        EXPECT_TRUE(capture.contains(QtInfoMsg, QStringLiteral("[Exporting data to CSV file] Canceled!")));
        EXPECT_NEAR(setup.time(), 0.2, 1e-12);
    }

    // An abort requested before the first frame writes nothing.
    ExportScene setup;
    ExportProgress progress;
    progress.abortAt = 0;
    progress.lastProgress = 0;
    MessageCapture capture;
    setup.run(2, 4, &progress);
    EXPECT_TRUE(setup.writtenFrames().empty());
    EXPECT_TRUE(capture.contains(QtInfoMsg, QStringLiteral("[Exporting data to CSV file] Canceled!")));
    EXPECT_EQ(progress.texts.front(), QStringLiteral("Get solid object sampling..."));
    EXPECT_NEAR(setup.time(), 0.2, 1e-12);
}

TEST(MeshSensorCsvExport, ProgressIsReportedPerFrame)
{
    ExportScene setup;
    ExportProgress progress;
    setup.run(1, 2, &progress);
    EXPECT_EQ(progress.texts,
        (std::vector<QString> { QStringLiteral("Get solid object sampling..."),
            QStringLiteral("Exporting sampling data to CSV... (frame 1 to 2)... Current frame: 1"),
            QStringLiteral("Exporting sampling data to CSV... (frame 1 to 2)... Current frame: 2") }));
    EXPECT_EQ(setup.writtenFrames(), (std::vector<int> { 1, 2 }));
}

TEST(MeshSensorCsvExport, EachFileHoldsTheSamplesOfItsFrame)
{
    ExportScene setup;
    // After frame 0 the solid grows to five samples, after frame 1 it shrinks to none.
    setup.run(0, 2, nullptr, [&setup](int frame) { setup.solid.resize(frame == 0 ? 5 : 0); });
    const auto lines = [&setup](int frame) {
        const std::string text = readFileText(setup.framePath(frame));
        return QString::fromStdString(text).split(QLatin1Char('\n')).size();
    };
    EXPECT_EQ(lines(0), 4);
    EXPECT_EQ(lines(1), 6);
    EXPECT_EQ(readFileText(setup.framePath(2)), "PositionX;PositionY;PositionZ;Pressure");
}

TEST(MeshSensorCsvExport, AnUnwritableFrameIsReportedTheOthersAreWrittenAndTheCallerIsTold)
{
    ExportScene setup;
    // A folder where frame 1's file belongs: the file cannot take its place.
    ASSERT_TRUE(QDir().mkpath(setup.framePath(1)));
    MessageCapture capture;
    expectCriticalThrow<FileIOException>([&setup] { setup.run(0, 2, nullptr); },
        "Could not write the CSV files of 1 frame, the first: " + setup.framePath(1).toStdString()
            + " (a folder is in its place)");
    EXPECT_EQ(setup.writtenFrames(), (std::vector<int> { 0, 2 }));
    EXPECT_TRUE(QFileInfo(setup.framePath(1)).isDir());
    EXPECT_TRUE(capture.contains(QtCriticalMsg,
        QStringLiteral("Could not write CSV file ") + setup.framePath(1)
            + QStringLiteral(" (a folder is in its place)")));
    EXPECT_FALSE(capture.contains(QtInfoMsg, QStringLiteral("[Exporting data to CSV file] Finished!")));
}

TEST(MeshSensorCsvExport, AFailingFillEndsTheExportWithTheSceneBackAtItsFrame)
{
    ExportScene setup;
    MessageCapture capture;
    EXPECT_THROW(setup.run(0, 3, nullptr,
                     [](int frame) {
                         if (frame == 1)
                             throw std::runtime_error("fill failed");
                     }),
        std::runtime_error);
    EXPECT_NEAR(setup.time(), 0.2, 1e-12);
    EXPECT_EQ(setup.writtenFrames(), std::vector<int> { 0 });
    for (const QString& text : capture.texts(QtInfoMsg))
        EXPECT_FALSE(text.startsWith(QStringLiteral("[Exporting data to CSV file]"))) << text.toStdString();

    // So does a failure inside a parallel pass of the fill, and a row the table does not have.
    EXPECT_THROW(MeshSensorHelper::exportSampleDataToCSV<ForceMapSamplingExtension>(setup.table, setup.sensor,
                     &setup.collider, &setup.solid.solid, 2, 3, nullptr, setup.sensor->csvExportItem(), setup.scene,
                     [] {
                         ParallelUtils::OpList<> pass(4);
                         pass.map(64, [](std::size_t i) {
                             if (i == 40)
                                 throw std::runtime_error("pass failed");
                         });
                         pass.execute();
                     }),
        std::runtime_error);
    EXPECT_NEAR(setup.time(), 0.2, 1e-12);
    EXPECT_THROW(MeshSensorHelper::exportSampleDataToCSV<ForceMapSamplingExtension>(setup.table, setup.sensor,
                     &setup.collider, &setup.solid.solid, 0, 0, nullptr, setup.sensor->csvExportItem(), setup.scene,
                     [&setup] { setup.table.setRowValue(setup.table.numRows(), 0, 1.0f); }),
        std::out_of_range);
    EXPECT_NEAR(setup.time(), 0.2, 1e-12);
}

TEST(MeshSensorCsvExport, ExportingAgainReplacesOnlyTheFramesOfTheRange)
{
    ExportScene setup;
    ASSERT_TRUE(QDir().mkpath(QFileInfo(setup.framePath(5)).path()));
    {
        QFile old(setup.framePath(5));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
    setup.run(0, 1, nullptr);
    setup.solid.resize(1);
    setup.run(0, 1, nullptr);
    EXPECT_EQ(readFileText(setup.framePath(1)), "PositionX;PositionY;PositionZ;Pressure\n0;0.5;0;10");
    EXPECT_EQ(readFileText(setup.framePath(5)), "old");
}

} // namespace
} // namespace Merix::Test
