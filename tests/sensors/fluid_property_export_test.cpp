// The sample export of the fluid property sensor: the columns chosen by name and active mapper, zeros for
// samples without data, one CSV file per frame in a post-processing pass, unwritable frames reported, and the
// samples of a frame as a buffer set.

#include "common/expect_critical.h"
#include "common/file_text.h"
#include "common/message_capture.h"
#include "core/buffers/buffer_set.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/sensors/fluid_property_sensor.h"
#include "core/sensors/positional_sensor_data.h"
#include "core/sensors/sensor_manager.h"
#include "core/sensors/sensor_plane.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_path.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QEvent>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using namespace Core;
using Result = FluidPropertySensor::DensityPropertyResult;

/// Three samples at (i, 1, 2): sample 0 valid with values[k] = 10 k + frame, sample 1 without data (not valid),
/// sample 2 not reported at all. `badRow` reports one sample beyond the count.
class SampleOwner : public FluidPropertySensor::ExportSensorSamplesCSVInterface
{
public:
    void gatherCSVSensorData(bool localCoordinates, const Resize& resize, const Sample& sample) override
    {
        lastLocal = localCoordinates;
        resize(3);
        Result valid;
        valid.valid = true;
        for (std::size_t k = 0; k < valid.values.size(); ++k)
            valid.values[k] = 10.0 * static_cast<double>(k) + frame;
        sample(0, Math::vec3f(0.0f, 1.0f, 2.0f), valid);
        Result empty;
        empty.values.fill(99.0);
        sample(1, Math::vec3f(1.0f, 1.0f, 2.0f), empty);
        if (badRow)
            sample(3, Math::vec3f(3.0f, 1.0f, 2.0f), valid);
        ++frame;
    }

    int frame = 0;
    bool lastLocal = false;
    bool badRow = false;
};

std::vector<std::string> valueNamesAt(std::initializer_list<std::pair<std::size_t, std::string>> chosen)
{
    std::vector<std::string> list(10);
    for (const auto& [index, name] : chosen)
        list[index] = name;
    return list;
}

/// A progress that asks to abort once the progress reached `abortAt` (never when negative).
class AbortingProgress : public EmptyProgressImpl
{
public:
    bool getAbortRequested() override { return abortAt >= 0 && lastProgress >= abortAt; }
    void setProgress(int value) override { lastProgress = value; }

    int abortAt = -1;
    int lastProgress = -1;
};

/// A handler's default scene at model frame 5 with a sensor plane that owns the component and a CSV item.
struct SamplePlaneScene
{
    SamplePlaneScene()
    {
        scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(temp.path()));
        plane = dynamic_cast<SensorPlane*>(handler.managerRoot()->sensorManager()->createObject(
            QStringLiteral("Sensor plane"), QStringLiteral("Plane")));
        scene->addNodeToMap(plane, 0);
        plane->initialize(Constants::InitMode::New);
        csvItem = plane->registerStorage(
            Storage::viewFrameBased(plane, Storage::Category::Results).objectDir().frameFile(QStringLiteral("csv")));
        sensor = std::make_unique<FluidPropertySensor>(plane);
        sensor->m_activeMappers = { 0, 1, 6 };
        handler.synchronizeWithModelFrame(5, false);
    }
    ~SamplePlaneScene()
    {
        sensor.reset();
        scene->removeNodeFromMap(plane->uniqueID());
        handler.deleteCurrentScene();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    void run(int first, int last, const std::vector<std::string>& valueNames, ProgressInterface* progress = nullptr)
    {
        sensor->exportSampleDataToCSV(&handler, *csvItem, first, last, false, valueNames, &owner, progress);
    }
    QString framePath(int frame) const { return csvItem->absolutePath(Storage::ViewFramePathValues { frame }); }
    std::vector<int> writtenFrames() const
    {
        std::vector<int> frames;
        for (int frame = 0; frame < 10; ++frame)
            if (QFileInfo(framePath(frame)).isFile())
                frames.push_back(frame);
        return frames;
    }

    QTemporaryDir temp;
    SceneHandler handler;
    Scene* scene = nullptr;
    SensorPlane* plane = nullptr;
    Storage::StorageItem<Storage::ViewFramePathValues>* csvItem = nullptr;
    std::unique_ptr<FluidPropertySensor> sensor;
    SampleOwner owner;
};

std::string headerOf(const FluidPropertySensor& sensor, const std::vector<std::string>& valueNames, SampleOwner& owner)
{
    PositionalSensorData table("SensorPlaneData", FluidPropertySensor::namesOfMeasuredValues());
    sensor.exportData(true, valueNames, &owner, table);
    std::string text;
    for (std::size_t c = 0; c < table.numColumns(true); ++c)
        text += (c ? ";" : "") + table.columnName(c, true);
    return text;
}

TEST(FluidPropertyExport, ColumnsFollowTheMapperOrderAndOnlyActiveMappersGetOne)
{
    SamplePlaneScene setup;
    struct Case
    {
        std::vector<std::string> valueNames;
        std::string header;
    };
    const std::vector<Case> cases {
        { valueNamesAt({ { 6, "Pressure" }, { 0, "FlowRate" } }), "PositionX;PositionY;PositionZ;FlowRate;Pressure" },
        // Temperature is asked for but its mapper has no data in this update.
        { valueNamesAt({ { 7, "Temperature" }, { 1, "VelocityMagnitude" } }),
            "PositionX;PositionY;PositionZ;VelocityMagnitude" },
        { valueNamesAt({}), "PositionX;PositionY;PositionZ" },
        // A shorter list: the missing entries count as empty.
        { { "FlowRate" }, "PositionX;PositionY;PositionZ;FlowRate" },
        { {}, "PositionX;PositionY;PositionZ" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(headerOf(*setup.sensor, c.valueNames, setup.owner), c.header);
    EXPECT_TRUE(setup.owner.lastLocal);
}

TEST(FluidPropertyExport, FramesGiveOneFileEachWithZerosWhereASampleHasNoData)
{
    SamplePlaneScene setup;
    const double time = setup.scene->sceneState().m_time;
    MessageCapture capture;
    setup.run(5, 7, valueNamesAt({ { 6, "Pressure" }, { 0, "FlowRate" } }));
    EXPECT_EQ(setup.writtenFrames(), (std::vector<int> { 5, 6, 7 }));
    EXPECT_EQ(QFileInfo(setup.framePath(5)).fileName(), QStringLiteral("000005.csv"));
    EXPECT_EQ(readFileText(setup.framePath(5)),
        "PositionX;PositionY;PositionZ;FlowRate;Pressure\n0;1;2;0;60\n1;1;2;0;0\n0;0;0;0;0");
    EXPECT_EQ(readFileText(setup.framePath(7)),
        "PositionX;PositionY;PositionZ;FlowRate;Pressure\n0;1;2;2;62\n1;1;2;0;0\n0;0;0;0;0");
    EXPECT_TRUE(capture.contains(QtInfoMsg,
        QStringLiteral("[Exporting data to CSV file] Finished! Files are located at ")
            + setup.csvItem->representativePath()));
    EXPECT_EQ(setup.scene->sceneState().m_time, time);
}

TEST(FluidPropertyExport, AnAbortAfterTheFirstFileIsReported)
{
    SamplePlaneScene setup;
    AbortingProgress progress;
    progress.abortAt = 5;
    MessageCapture capture;
    setup.run(5, 7, valueNamesAt({ { 0, "FlowRate" } }), &progress);
    EXPECT_EQ(setup.writtenFrames(), (std::vector<int> { 5 }));
    EXPECT_TRUE(capture.contains(QtInfoMsg, QStringLiteral("[Exporting data to CSV file] Canceled!")));
}

TEST(FluidPropertyExport, AFrameThatCannotBeWrittenIsReportedTheOthersAreWrittenAndTheCallerIsTold)
{
    SamplePlaneScene setup;
    // Frame 6's file name taken by a folder, which is never replaced, and frame 7's by a link to a pipe: inside the
    // scene's folder the file takes the link's place, and the pipe stays as it was.
    ASSERT_TRUE(QDir().mkpath(setup.framePath(6)));
    const QString pipe = setup.temp.filePath(QStringLiteral("pipe"));
    ASSERT_EQ(mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    ASSERT_TRUE(QFile::link(pipe, setup.framePath(7)));
    MessageCapture capture;
    expectCriticalThrow<FileIOException>(
        [&setup] {
            setup.run(5, 7, valueNamesAt({ { 0, "FlowRate" } }));
        },
        "Could not write the CSV files of 1 frame, the first: " + setup.framePath(6).toStdString()
            + " (a folder is in its place)");
    EXPECT_TRUE(QFileInfo(setup.framePath(5)).isFile());
    EXPECT_FALSE(QFileInfo(setup.framePath(7)).isSymLink());
    EXPECT_TRUE(QFileInfo(setup.framePath(7)).isFile());
    EXPECT_TRUE(QFileInfo(pipe).exists() && !QFileInfo(pipe).isFile());
    EXPECT_TRUE(capture.contains(QtCriticalMsg,
        QStringLiteral("Could not write CSV file ") + setup.framePath(6)
            + QStringLiteral(" (a folder is in its place)")));
    EXPECT_FALSE(capture.contains(QtInfoMsg, QStringLiteral("[Exporting data to CSV file] Finished!")));
}

TEST(FluidPropertyExport, ASampleBeyondTheCountLeavesTheExportAndTheSceneReturnsToItsFrame)
{
    SamplePlaneScene setup;
    const double time = setup.scene->sceneState().m_time;
    setup.owner.badRow = true;
    expectCriticalThrow<std::out_of_range>(
        [&setup] {
            setup.run(2, 3, valueNamesAt({ { 0, "FlowRate" } }));
        },
        "SensorPlaneData::write: row out of range");
    EXPECT_TRUE(setup.writtenFrames().empty());
    EXPECT_EQ(setup.scene->sceneState().m_time, time);
}

TEST(FluidPropertyExport, TheBufferSetHoldsThePositionsAndAFloatBufferPerColumn)
{
    SamplePlaneScene setup;
    setup.owner.frame = 1;
    const std::unique_ptr<BufferSet> set = setup.sensor->exportSampleDataToBufferSet(
        false, valueNamesAt({ { 6, "Pressure" }, { 1, "Speed" } }), &setup.owner);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(set->numItems(), 3u);
    const auto* position = dynamic_cast<const BufferSet::TypedBuffer<Math::vec3f>*>(set->findBuffer("Position"));
    const auto* speed = dynamic_cast<const BufferSet::TypedBuffer<float>*>(set->findBuffer("Speed"));
    const auto* pressure = dynamic_cast<const BufferSet::TypedBuffer<float>*>(set->findBuffer("Pressure"));
    ASSERT_NE(position, nullptr);
    ASSERT_NE(speed, nullptr);
    ASSERT_NE(pressure, nullptr);
    EXPECT_EQ(position->typedData()[0], Math::vec3f(0.0f, 1.0f, 2.0f));
    EXPECT_EQ(position->typedData()[2], Math::vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(speed->typedData()[0], 11.0f);
    EXPECT_EQ(pressure->typedData()[0], 61.0f);
    EXPECT_EQ(pressure->typedData()[1], 0.0f);
    EXPECT_EQ(set->findBuffer("FlowRate"), nullptr);
}

} // namespace
} // namespace Merix::Test
