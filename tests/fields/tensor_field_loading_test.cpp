// The tensor field of an air flow loading its data: sample files by absolute and relative path, EnSight cases as
// transient data with their time window and slices, and CSV tables imported into sample files.

#include "common/message_capture.h"
#include "core/fields/acceleration_field.h"
#include "core/fields/air_flow.h"
#include "core/fields/tensor_sample_file.h"
#include "core/persistence/scene_serializer.h"
#include "core/solids/sph_rigid.h"
#include "core/storage/storage_item.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_path.h"
#include "core/utility/memory_consumption.h"
#include "core/utility/progress_interface.h"
#include "fields/field_scene_support.h"

#include <gmock/gmock.h>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace TensorFieldLoadingTest {
namespace {

using Merix::Core::AirFlow;
using Merix::Core::FilePath;
using Merix::Core::TensorSampleFile;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using ReturnType = Merix::Core::Constants::ReturnType;
using testing::ElementsAre;
using testing::HasSubstr;

/// A 3 x 3 x 3 lattice of spacing 0.5 around the origin, every sample carrying `vector`.
void writeUniform(const QString& path, const vec3f& vector)
{
    std::vector<vec3f> positions;
    for (int i = -1; i <= 1; ++i)
        for (int j = -1; j <= 1; ++j)
            for (int k = -1; k <= 1; ++k)
                positions.emplace_back(
                    0.5f * static_cast<float>(i), 0.5f * static_cast<float>(j), 0.5f * static_cast<float>(k));
    const std::vector<vec3f> vectors(positions.size(), vector);
    QDir().mkpath(QFileInfo(path).path());
    ASSERT_TRUE(TensorSampleFile::write(path, { { positions.data(), vectors.data(), positions.size() } },
        vec3f(-0.5f, -0.5f, -0.5f), vec3f(0.5f, 0.5f, 0.5f)));
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeText(const QString& path, const QByteArray& text)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text);
}

/// A case of four steps at 0, 1, 2, 3 s (files wind.0000 to wind.0003), step i carrying (i + 1, 0, 0).
QString writeFourStepCase(const QTemporaryDir& dir)
{
    const QString casePath = dir.filePath("flow.case");
    writeText(casePath,
        "FORMAT\ntype: ensight gold\nGEOMETRY\nmodel: flow.geo\nVARIABLE\nvector per node: velocity "
        "wind.****\nTIME\ntime set: 1\nnumber of steps: 4\nfilename start number: 0\nfilename increment: 1\n"
        "time values: 0 1 2 3\n");
    for (int i = 0; i < 4; ++i)
        writeUniform(dir.filePath(QStringLiteral("wind.%1.mxtensor").arg(i, 4, 10, QLatin1Char('0'))),
            vec3f(static_cast<float>(i + 1), 0.0f, 0.0f));
    return casePath;
}

struct TensorFieldScene : Merix::Test::FieldScene
{
    TensorFieldScene()
    {
        scene.serializer().setSaveDir(FilePath(dir.path()));
        scene.serializer().setSceneFilePath(FilePath(dir.filePath("tank.mxscene")));
        air = create<AirFlow>("Air Flow");
    }

    void setTime(double seconds) { scene.sceneState().m_time = seconds; }

    QTemporaryDir dir;
    AirFlow* air = nullptr;
};

std::vector<QString> memoryEntries(const AirFlow& air)
{
    Merix::Core::Utility::MemoryConsumption report;
    air.addToMemoryConsumption(report);
    std::vector<QString> names;
    for (const auto& [name, megabytes] : report.consumers)
        if (name.startsWith(QStringLiteral("airflow grid ")))
            names.push_back(name);
    return names;
}

// ---- Data file paths -------------------------------------------------------------------------------------------

TEST_F(TensorFieldScene, PathsResolveInTheSceneDataDirectoryAndRefuseWhatCannotBeRead)
{
    writeUniform(dir.filePath("tank/data/wind.MXTENSOR"), vec3f(2.0f, 0.0f, 0.0f));
    writeText(dir.filePath("broken.case"), "FORMAT\ntype: ensight6\n");
    const QString brokenCase = dir.filePath("broken.case");
    const struct
    {
        QString path;
        ReturnType result;
        QString storedPath; ///< the item's path afterwards
        const char* message; ///< a part of the critical message, or null for none
    } cases[] = {
        { QString(), ReturnType::ReturnSuccess, QString(), nullptr },
        { "data/wind.MXTENSOR/", ReturnType::ReturnSuccess, "data/wind.MXTENSOR/", nullptr },
        { "wind.csv", ReturnType::ReturnCannotOpenFile, "data/wind.MXTENSOR/",
            "TensorField::setTensorFieldPath: Wrong file ending." },
        { brokenCase, ReturnType::ReturnFail, "data/wind.MXTENSOR/",
            "TensorField::setTensorFieldPath: Could not read Ensight case file for transient tensor field. File "
            "name: " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        Merix::Test::MessageCapture capture;
        EXPECT_EQ(air->setTensorFieldPath(FilePath(c.path)), c.result);
        EXPECT_EQ(air->getTensorFieldFileStorageItem()->filePathObj().m_path, c.storedPath);
        bool found = false;
        for (const QString& text : capture.texts(QtCriticalMsg))
            found = found || (c.message && text.contains(QString::fromLatin1(c.message)));
        EXPECT_EQ(found, c.message != nullptr);
    }
    // The relative file was read from "<save directory>/<scene name>/data/wind.MXTENSOR": the air flow blows its
    // samples' wind at the centre of the lattice. The refused case left the data static.
    EXPECT_FALSE(air->isTransient());
    EXPECT_EQ(air->storageA().samples().size(), 27u);
    const vec3f centre = air->worldVector(vec3d(0.0, 0.0, 0.0));
    EXPECT_NEAR(centre[0], 2.0f, 1e-5f);
    EXPECT_NEAR(centre[1], 0.0f, 1e-6f);
    EXPECT_THAT(memoryEntries(*air), ElementsAre(QStringLiteral("airflow grid 1")));
}

TEST_F(TensorFieldScene, ARefusedFileChangesNeitherTheItemNorTheStoragesNorTheData)
{
    const QString wind = dir.filePath("wind.mxtensor");
    writeUniform(wind, vec3f(2.0f, 0.0f, 0.0f));
    writeText(dir.filePath("broken.case"), "FORMAT\ntype: ensight6\n");
    writeText(dir.filePath("magic.mxtensor"), QByteArray(80, 'x'));
    writeText(dir.filePath("short.mxtensor"), QByteArray());
    ASSERT_EQ(air->setTensorFieldPath(FilePath(wind)), ReturnType::ReturnSuccess);
    const struct
    {
        const char* name;
        ReturnType result;
    } refused[] = {
        { "broken.case", ReturnType::ReturnFail },
        { "none.mxtensor", ReturnType::ReturnCannotOpenFile },
        { "magic.mxtensor", ReturnType::ReturnCannotOpenFile },
        { "short.mxtensor", ReturnType::ReturnCannotOpenFile },
    };
    const auto expectUnchanged = [&](bool transient, const QString& storagePath) {
        EXPECT_EQ(air->isTransient(), transient);
        EXPECT_EQ(air->storageA().transient(), transient);
        EXPECT_EQ(air->storageB().transient(), transient);
        EXPECT_EQ(air->storageA().filePath(), storagePath);
        EXPECT_EQ(air->storageB().filePath(), storagePath);
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.name);
        Merix::Test::MessageCapture capture;
        EXPECT_EQ(air->setTensorFieldPath(FilePath(dir.filePath(r.name))), r.result);
        EXPECT_FALSE(capture.texts(QtCriticalMsg).empty());
        EXPECT_EQ(air->getTensorFieldFileStorageItem()->filePathObj().m_path, wind);
        EXPECT_EQ(air->storageA().samples().size(), 27u);
        EXPECT_NEAR(air->worldVector(vec3d(0.0, 0.0, 0.0))[0], 2.0f, 1e-5f);
        expectUnchanged(false, wind);
    }
    // A transient field given a static file it cannot read stays transient, both storages with it.
    const QString flow = writeFourStepCase(dir);
    ASSERT_EQ(air->setTensorFieldPath(FilePath(flow)), ReturnType::ReturnSuccess);
    Merix::Test::MessageCapture capture;
    EXPECT_EQ(air->setTensorFieldPath(FilePath(dir.filePath("none.mxtensor"))), ReturnType::ReturnCannotOpenFile);
    EXPECT_EQ(air->getTensorFieldFileStorageItem()->filePathObj().m_path, flow);
    expectUnchanged(true, flow);
}

TEST(TensorSampleFileDigest, EveryFlippedBitAndEveryCutIsRefusedAndFilesWithoutADigestStillLoad)
{
    QTemporaryDir temporary;
    const QString path = temporary.filePath("two.mxtensor");
    const std::vector<vec3f> positions { vec3f(0.0f, 1.0f, 2.0f), vec3f(-1.0f, 5.0f, 0.5f) };
    const std::vector<vec3f> vectors { vec3f(3.0f, 0.0f, 0.0f), vec3f(0.0f, -2.0f, 0.25f) };
    ASSERT_TRUE(TensorSampleFile::write(path, { { positions.data(), vectors.data(), positions.size() } },
        vec3f(-1.0f, 1.0f, 0.5f), vec3f(0.0f, 5.0f, 2.0f)));
    const QByteArray original = fileBytes(path);
    ASSERT_EQ(original.size(), 40 + 24 * 2);
    TensorSampleFile::Contents contents;
    ASSERT_EQ(TensorSampleFile::read(path, contents), TensorSampleFile::ReadStatus::Success);
    EXPECT_EQ(contents.vectors, vectors);
    // The magic, the count, the box, the digest, each position and vector, the last byte.
    for (int bit = 0; bit < 8 * original.size(); ++bit) {
        QByteArray flipped = original;
        flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
        writeText(path, flipped);
        EXPECT_NE(TensorSampleFile::read(path, contents), TensorSampleFile::ReadStatus::Success) << "bit " << bit;
        EXPECT_TRUE(contents.positions.empty() && contents.vectors.empty()) << "bit " << bit;
    }
    for (int length = 0; length < original.size(); ++length) {
        writeText(path, original.left(length));
        EXPECT_NE(TensorSampleFile::read(path, contents), TensorSampleFile::ReadStatus::Success) << "cut " << length;
    }
    // A bit of a sample: the digest refuses it.
    QByteArray sample = original;
    sample[60] = static_cast<char>(sample[60] ^ 0x80);
    writeText(path, sample);
    EXPECT_EQ(TensorSampleFile::read(path, contents), TensorSampleFile::ReadStatus::Damaged);
    // The layout of earlier versions: magic 2 and no digest.
    QByteArray unchecked = original.left(32) + original.mid(40);
    unchecked.replace(0, 4, QByteArray("\x02\x00\x00\x00", 4));
    writeText(path, unchecked);
    ASSERT_EQ(TensorSampleFile::read(path, contents), TensorSampleFile::ReadStatus::Success);
    EXPECT_EQ(contents.magic, TensorSampleFile::kMagic);
    EXPECT_EQ(contents.positions, positions);
    EXPECT_EQ(contents.vectors, vectors);
}

TEST(TensorFieldOwnerWithoutScene, ARelativePathIsRefusedAndAnAbsoluteOneIsRead)
{
    QTemporaryDir dir;
    writeUniform(dir.filePath("wind.mxtensor"), vec3f(0.0f, 3.0f, 0.0f));
    AirFlow air;
    air.setObjectName(QStringLiteral("Wind"));
    Merix::Test::MessageCapture capture;
    EXPECT_EQ(air.setTensorFieldPath(FilePath(QStringLiteral("wind.mxtensor"))), ReturnType::ReturnFail);
    EXPECT_THAT(capture.texts(QtCriticalMsg),
        ElementsAre(QStringLiteral("\"Wind\" TensorField::setTensorFieldPath: No scene to resolve the relative path. "
                                   "File name:  \"wind.mxtensor\"")));
    EXPECT_TRUE(air.getTensorFieldFileStorageItem()->unspecified());
    EXPECT_TRUE(air.storageA().samples().empty());

    EXPECT_EQ(air.setTensorFieldPath(FilePath(dir.filePath("wind.mxtensor"))), ReturnType::ReturnSuccess);
    EXPECT_EQ(air.storageA().samples().size(), 27u);
}

TEST(TensorFieldOwnerWithoutScene, CellSizesThatAreNotFiniteOrTooSmallAreIgnored)
{
    AirFlow air;
    air.setCellSize(0.2);
    for (double size :
        { 0.0, 1e-7, -1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() }) {
        air.setCellSize(size);
        EXPECT_EQ(air.cellSize(), 0.2) << size;
        EXPECT_EQ(air.storageB().cellSize(), 0.2) << size;
    }
}

// ---- Transient data --------------------------------------------------------------------------------------------

TEST_F(TensorFieldScene, TheWindowMapsSceneTimeIntoTheDataAndLoops)
{
    air->initStartAndEndTimes(2.0, 6.0);
    air->setTimeOffset(10.0);
    air->setDuration(8.0);
    const double cases[][2] = { { 5, 2 }, { 13, 3 }, { 16, 6 }, { 17, 3 }, { 19, 5 }, { 20, 6 }, { 100, 6 } };
    for (const auto& c : cases) {
        setTime(c[0]);
        EXPECT_DOUBLE_EQ(air->getApparentElapsedTime(), c[1]) << "scene time " << c[0];
    }
    // A window without span shows its start, never NaN.
    air->setEndTime(2.0);
    for (double t : { 5.0, 13.0, 50.0 }) {
        setTime(t);
        EXPECT_EQ(air->getApparentElapsedTime(), 2.0) << t;
    }
}

TEST_F(TensorFieldScene, AfterInitialisationTheWindowSettersRefuseValuesOutsideTheData)
{
    air->initStartAndEndTimes(0.0, 5.0);
    air->setDuration(5.0);
    const auto refuses = [](const std::function<void()>& set, const std::string& message) {
        Merix::Test::MessageCapture capture;
        try {
            set();
            ADD_FAILURE() << "accepted; expected: " << message;
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(error.what(), message);
        }
        EXPECT_THAT(capture.texts(QtCriticalMsg), ElementsAre(QString::fromStdString(message)));
    };
    refuses([&] { air->setDuration(4.0); },
        "Sim end time should cover at least the imported airflow data: greater or equal to5");
    refuses([&] { air->setEndTime(6.0); }, "End time should be in range [0,5]");
    refuses([&] { air->setStartTime(-1.0); }, "Start time should be in range [0,5]");
    air->setStartTime(1.0);
    EXPECT_EQ(air->timeOffset(), 0.0);
    refuses([&] { air->setTimeOffset(-2.0); }, "Offset should be greater than: -1");
    EXPECT_EQ(air->duration(), 5.0);

    // A new start or end time whose recheck of the offset or duration fails is not kept either.
    air->setTimeOffset(-1.0);
    refuses([&] { air->setStartTime(0.5); }, "Offset should be greater than: -0.5");
    EXPECT_EQ(air->startTime(), 1.0);
    EXPECT_EQ(air->timeOffset(), -1.0);
    air->setTimeOffset(0.0);
    air->setEndTime(4.0);
    air->setDuration(3.0);
    refuses([&] { air->setEndTime(5.0); },
        "Sim end time should cover at least the imported airflow data: greater or equal to4");
    EXPECT_EQ(air->endTime(), 4.0);
    EXPECT_EQ(air->duration(), 3.0);

    // Before initialisation every value is taken.
    AirFlow loose;
    loose.initStartAndEndTimes(0.0, 5.0);
    loose.setDuration(1.0);
    loose.setEndTime(9.0);
    loose.setStartTime(-3.0);
    loose.setTimeOffset(-20.0);
    EXPECT_EQ(loose.duration(), 1.0);
    EXPECT_EQ(loose.endTime(), 9.0);
    EXPECT_EQ(loose.startTime(), -3.0);
    EXPECT_EQ(loose.timeOffset(), -20.0);
}

TEST_F(TensorFieldScene, TransientSlicesFollowTheTimeAndTheStoragesSwapWithoutReloading)
{
    EXPECT_EQ(air->setTensorFieldPath(FilePath(writeFourStepCase(dir))), ReturnType::ReturnSuccess);
    ASSERT_TRUE(air->isTransient());
    air->resetTimes();
    EXPECT_EQ(air->startTime(), 0.0);
    EXPECT_EQ(air->endTime(), 3.0);
    EXPECT_EQ(air->duration(), 3.0);
    air->setTransientFilesPattern(QStringLiteral("wind.****.mxtensor"));

    setTime(1.0);
    air->resampleGrid(false);
    EXPECT_EQ(air->storageA().sliceTime(), 1.0);
    EXPECT_EQ(air->storageB().sliceTime(), 2.0);
    EXPECT_EQ(air->storageB().sliceIndex(), 2);
    const Merix::Core::AbstractVectorFieldStorage* holdingTwo = &air->storageB();
    // On slice A the field answers slice A (w = 0).
    const vec3d centre(0.0, 0.0, 0.0);
    EXPECT_EQ(air->getVector(centre), air->storageA().lookupVector(vec3f(0.0f, 0.0f, 0.0f)));
    EXPECT_NEAR(air->getVector(centre)[0], 2.0f, 1e-5f);
    EXPECT_THAT(memoryEntries(*air), ElementsAre(QStringLiteral("airflow grid 1"), QStringLiteral("airflow grid 2")));

    setTime(2.5);
    air->resampleGrid(false);
    EXPECT_EQ(&air->storageA(), holdingTwo);
    EXPECT_EQ(air->storageA().sliceTime(), 2.0);
    EXPECT_EQ(air->storageB().sliceTime(), 3.0);
    EXPECT_FALSE(air->storageB().reloadPending());
    // Halfway between the slices the mean of both: (3 + 4) / 2.
    const vec3f a = air->storageA().lookupVector(vec3f(0.0f, 0.0f, 0.0f));
    const vec3f b = air->storageB().lookupVector(vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_NEAR(air->getVector(centre)[0], 0.5f * (a[0] + b[0]), 1e-6f);
    EXPECT_NEAR(air->getVector(centre)[0], 3.5f, 1e-5f);

    // Before the first usable step: that step in A, none in B, which answers alone.
    air->setDataStartTimeLimit(1.5);
    setTime(0.5);
    air->resampleGrid(false);
    EXPECT_EQ(air->storageA().sliceTime(), 2.0);
    EXPECT_EQ(air->storageB().sliceIndex(), -1);
    EXPECT_NEAR(air->getVector(centre)[0], 3.0f, 1e-5f);
}

TEST_F(TensorFieldScene, TheSlicesAndTheirWeightFollowEveryStepAndNeverExtrapolate)
{
    ASSERT_EQ(air->setTensorFieldPath(FilePath(writeFourStepCase(dir))), ReturnType::ReturnSuccess);
    air->setTransientFilesPattern(QStringLiteral("wind.****.mxtensor"));
    air->resetTimes();
    const vec3d centre(0.0, 0.0, 0.0);
    // What the scene runs for every node at every step.
    setTime(1.5);
    air->updateProperties();
    EXPECT_EQ(air->blendWeight(), 0.5);
    EXPECT_NEAR(air->getVector(centre)[0], 2.5f, 1e-5f);
    // Time moving on without the step's update keeps the blend within the held slices (2 and 3 m/s), never
    // beyond the later one.
    setTime(2.9);
    EXPECT_NEAR(air->getVector(centre)[0], 2.5f, 1e-5f);
    air->updateProperties();
    EXPECT_EQ(air->storageA().sliceTime(), 2.0);
    EXPECT_NEAR(air->blendWeight(), 0.9, 1e-12);
    EXPECT_NEAR(air->getVector(centre)[0], 3.9f, 1e-5f);
    // Past the last step the last slice answers alone.
    setTime(7.0);
    air->updateProperties();
    EXPECT_EQ(air->storageA().sliceTime(), 3.0);
    EXPECT_EQ(air->storageB().sliceIndex(), -1);
    EXPECT_EQ(air->blendWeight(), 0.0);
    EXPECT_NEAR(air->getVector(centre)[0], 4.0f, 1e-5f);
}

TEST_F(TensorFieldScene, AStaticFileGivenToATransientFieldIsRead)
{
    ASSERT_EQ(air->setTensorFieldPath(FilePath(writeFourStepCase(dir))), ReturnType::ReturnSuccess);
    air->setTransientFilesPattern(QStringLiteral("wind.****.mxtensor"));
    air->resetTimes();
    air->resampleGrid(false);
    ASSERT_TRUE(air->isTransient());

    writeUniform(dir.filePath("static.mxtensor"), vec3f(0.0f, 0.0f, 7.0f));
    EXPECT_EQ(air->setTensorFieldPath(FilePath(dir.filePath("static.mxtensor"))), ReturnType::ReturnSuccess);
    EXPECT_FALSE(air->isTransient());
    EXPECT_FALSE(air->storageA().transient());
    EXPECT_NEAR(air->getVector(vec3d(0.0, 0.0, 0.0))[2], 7.0f, 1e-5f);
    EXPECT_THAT(memoryEntries(*air), ElementsAre(QStringLiteral("airflow grid 1")));
}

// ---- CSV import -------------------------------------------------------------------------------------------------

/// Asks for an abort from the start.
class AbortedProgress : public Merix::Core::ProgressInterface
{
public:
    bool getAbortRequested() override { return true; }
    void setProgressRange(int, int) override { }
    void setProgress(int) override { }
    void incrementProgress(int) override { }
    void setProgressText(const QString&) override { }
    int getProgress() const override { return 0; }
    std::pair<int, int> getProgressRange() const override { return { 0, 0 }; }
};

const std::vector<std::string> kWindColumns = { "x", "y", "z", "vx", "vy", "vz" };

template <class Error>
void expectImportRefused(AirFlow& air, const QString& path, const std::vector<std::string>& columns,
    const std::string& message, Merix::Core::ProgressInterface* progress = nullptr)
{
    Merix::Test::MessageCapture capture;
    try {
        air.importFromCSV(path, progress, ';', columns);
        ADD_FAILURE() << "accepted; expected: " << message;
    } catch (const Error& error) {
        EXPECT_EQ(error.what(), message);
    }
    const auto texts = capture.texts(QtCriticalMsg);
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), QString::fromStdString(message));
}

TEST_F(TensorFieldScene, ACsvTableBecomesTheSampleFileBesideIt)
{
    const QString csv = dir.filePath("wind.csv");
    // The columns in another order than the names: the names decide.
    writeText(csv, "vx;x;y;z;vy;vz\n3;0;1;2;0;0\n3;-1;5;0.5;0;0\n");
    air->importFromCSV(csv, nullptr, ';', kWindColumns);
    const QString target = dir.filePath("wind.mxtensor");
    EXPECT_EQ(QFileInfo(target).size(), 88);
    EXPECT_EQ(air->getTensorFieldFileStorageItem()->filePathObj().m_path, target);
    TensorSampleFile::Contents contents;
    ASSERT_EQ(TensorSampleFile::read(target, contents), TensorSampleFile::ReadStatus::Success);
    EXPECT_EQ(contents.boxMin, vec3f(-1.0f, 1.0f, 0.5f));
    EXPECT_EQ(contents.boxMax, vec3f(0.0f, 5.0f, 2.0f));
    EXPECT_EQ(contents.vectors[1], vec3f(3.0f, 0.0f, 0.0f));
    EXPECT_EQ(air->storageA().samples().size(), 2u);

    // Importing again replaces the file; a table named a.b.csv gives a.b.mxtensor.
    writeText(csv, "x;y;z;vx;vy;vz\n0;0;0;1;1;1\n");
    air->importFromCSV(csv, nullptr, ';', kWindColumns);
    EXPECT_EQ(QFileInfo(target).size(), 64);
    writeText(dir.filePath("wind.data.csv"), "x;y;z;vx;vy;vz\n0;0;0;1;1;1\n");
    air->importFromCSV(dir.filePath("wind.data.csv"), nullptr, ';', kWindColumns);
    EXPECT_TRUE(QFileInfo::exists(dir.filePath("wind.data.mxtensor")));
}

TEST_F(TensorFieldScene, RefusedCsvImportsLeaveTheFieldAndTheFolderAsTheyWere)
{
    const QString good = dir.filePath("wind.csv");
    writeText(good, "x;y;z;vx;vy;vz\n0;0;0;1;1;1\n");
    writeText(dir.filePath("headers.csv"), "x;y;z;vx;vy;vz\n");
    writeText(dir.filePath("nopos.csv"), "vx;vy;vz;x;y;z\n1;1;1;;;\n");
    writeText(dir.filePath("x.mxtensor"), "x;y;z;vx;vy;vz\n0;0;0;1;1;1\n");
    QDir(dir.path()).mkdir("folder.csv");
    const std::string parse = "Could not parse the CSV file properly for the Tensor Field: ";

    expectImportRefused<Merix::Core::FileNotFoundError>(*air, dir.filePath("none.csv"), kWindColumns,
        ("Cannot import the Tensor Field, because the file does not exist: " + dir.filePath("none.csv")).toStdString());
    expectImportRefused<std::runtime_error>(*air, good, { "x", "y", "z", "vx", "vy" },
        "The CSV import of " + good.toStdString()
            + " takes 6 column names, the x, y and z position columns and then the 3 value columns; it was given 5: "
              "\"x\", \"y\", \"z\", \"vx\", \"vy\".");
    expectImportRefused<std::runtime_error>(*air, good, { "x", "y", "z", "vx", "vy", "w" },
        "The CSV file " + good.toStdString()
            + " has no column \"w\"; its header names \"x\", \"y\", \"z\", \"vx\", \"vy\", \"vz\".");
    expectImportRefused<Merix::Core::InvalidFileError>(
        *air, dir.filePath("headers.csv"), kWindColumns, parse + dir.filePath("headers.csv").toStdString());
    // A sample without its position has none the field could use: the cell is refused by its place.
    const std::string empty = "the field is empty, and this table has no value for an empty field.";
    expectImportRefused<Merix::Core::InvalidFileError>(*air, dir.filePath("nopos.csv"), kWindColumns,
        "The CSV file " + dir.filePath("nopos.csv").toStdString() + ", line 2, column 4 (\"x\"): " + empty);
    // Positions without z are no positions either.
    writeText(dir.filePath("noz.csv"), "vx;vy;vz;x;y;z\n1;1;1;1;2;\n");
    expectImportRefused<Merix::Core::InvalidFileError>(*air, dir.filePath("noz.csv"), kWindColumns,
        "The CSV file " + dir.filePath("noz.csv").toStdString() + ", line 2, column 6 (\"z\"): " + empty);
    // A table that is no regular file.
    expectImportRefused<Merix::Core::InvalidFileError>(*air, dir.filePath("folder.csv"), kWindColumns,
        "The CSV file " + dir.filePath("folder.csv").toStdString() + " is not a regular file.");
    expectImportRefused<Merix::Core::InvalidFileError>(
        *air, "/dev/zero", kWindColumns, "The CSV file /dev/zero is not a regular file.");
    // A table that its own samples would overwrite.
    expectImportRefused<std::runtime_error>(*air, dir.filePath("x.mxtensor"), kWindColumns,
        ("The Tensor Field file would replace the imported file: " + dir.filePath("x.mxtensor")).toStdString());
    // A target that cannot be written (a folder stands in its place).
    QDir(dir.path()).mkdir("wind.mxtensor");
    expectImportRefused<std::runtime_error>(*air, good, kWindColumns,
        ("Could not write the Tensor Field file: " + dir.filePath("wind.mxtensor")).toStdString());
    QDir(dir.path()).rmdir("wind.mxtensor");

    // An aborted import writes nothing and changes nothing.
    AbortedProgress aborted;
    air->importFromCSV(good, &aborted, ';', kWindColumns);
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("wind.mxtensor")));

    EXPECT_TRUE(air->getTensorFieldFileStorageItem()->unspecified());
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot),
        QStringList({ "folder.csv", "headers.csv", "nopos.csv", "noz.csv", "wind.csv", "x.mxtensor" }));
}

TEST_F(TensorFieldScene, AWindCellThatIsNoFiniteNumberRefusesTheTableAndKeepsTheField)
{
    const QString good = dir.filePath("wind.csv");
    writeText(good, "x;y;z;vx;vy;vz\n0;0;0;1;1;1\n");
    air->importFromCSV(good, nullptr, ';', kWindColumns);
    const QByteArray samples = fileBytes(dir.filePath("wind.mxtensor"));
    // The second sample's x velocity (line 3, column 4); an empty wind would have been the largest float.
    const struct
    {
        const char* cell;
        const char* refusal;
    } cases[] = {
        { "", "the field is empty, and this table has no value for an empty field." },
        { "1e99999", "\"1e99999\" is out of the range of a single-precision number." },
        { "1e308", "\"1e308\" is out of the range of a single-precision number." },
        { "1,5", "\"1,5\" is not a number." },
        { "nan", "\"nan\" is not a number." },
        { "-inf", "\"-inf\" is not a number." },
        { "abc", "\"abc\" is not a number." },
        { "0x10", "\"0x10\" is not a number." },
    };
    const QString table = dir.filePath("wind.csv");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cell);
        writeText(table, QByteArray("x;y;z;vx;vy;vz\n0;0;0;1;1;1\n1;0;0;") + c.cell + ";0;0\n");
        expectImportRefused<Merix::Core::InvalidFileError>(*air, table, kWindColumns,
            "The CSV file " + table.toStdString() + ", line 3, column 4 (\"vx\"): " + c.refusal);
        EXPECT_EQ(fileBytes(dir.filePath("wind.mxtensor")), samples);
        EXPECT_EQ(air->storageA().samples().size(), 1u);
    }
    // A line that is cut short misses its last cells; "1;;" at the front of a line has two empty cells.
    writeText(table, "x;y;z;vx;vy;vz\n0;0;0;1;1;1\n1;0;0;1\n");
    expectImportRefused<Merix::Core::InvalidFileError>(*air, table, kWindColumns,
        "The CSV file " + table.toStdString()
            + ", line 3, column 5 (\"vy\"): the line ends before this field, and this table has no value for a "
              "missing field.");
}

TEST_F(TensorFieldScene, ACaseFileWithoutTimeStepsIsRefusedAndKeepsTheData)
{
    const QString wind = dir.filePath("wind.mxtensor");
    writeUniform(wind, vec3f(2.0f, 0.0f, 0.0f));
    ASSERT_EQ(air->setTensorFieldPath(FilePath(wind)), ReturnType::ReturnSuccess);
    const QByteArray full = "FORMAT\ntype: ensight gold\nGEOMETRY\nmodel: flow.geo\nVARIABLE\nvector per node: "
                            "velocity wind.****\nTIME\ntime set: 1\nnumber of steps: 2\nfilename start number: 0\n"
                            "filename increment: 1\ntime values: 0 1\n";
    const struct
    {
        const char* name;
        QByteArray text;
        const char* problem;
    } cases[] = {
        { "empty.case", "", "it describes no time step (a time value with its file number)" },
        { "cut.case", full.left(full.indexOf("TIME")),
            "it describes no time step (a time value with its file number)" },
        { "nan.case", QByteArray(full).replace("0 1", "0 nan"), "time set 1 holds a time that is not a finite number" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(dir.filePath(c.name), c.text);
        Merix::Test::MessageCapture capture;
        EXPECT_EQ(air->setTensorFieldPath(FilePath(dir.filePath(c.name))), ReturnType::ReturnFail);
        const QString message = QStringLiteral("%1 TensorField::setTensorFieldPath: The Ensight case file %2 cannot "
                                               "give a transient tensor field its data: %3.")
                                    .arg(air->objectName(), dir.filePath(c.name), QString::fromLatin1(c.problem));
        EXPECT_TRUE(capture.contains(QtCriticalMsg, message)) << message.toStdString();
        EXPECT_EQ(air->getTensorFieldFileStorageItem()->filePathObj().m_path, wind);
        EXPECT_FALSE(air->isTransient());
        EXPECT_NEAR(air->worldVector(vec3d(0.0, 0.0, 0.0))[0], 2.0f, 1e-5f);
    }
    writeText(dir.filePath("full.case"), full);
    // Its step files are not written here: the field only reports that it cannot read them yet.
    Merix::Test::MessageCapture quiet;
    EXPECT_EQ(air->setTensorFieldPath(FilePath(dir.filePath("full.case"))), ReturnType::ReturnSuccess);
    EXPECT_TRUE(air->isTransient());
}

TEST_F(TensorFieldScene, TheAccelerationFieldImportsThroughItsVectorField)
{
    auto* field = create<Merix::Core::AccelerationField>("Acceleration Field");
    writeText(dir.filePath("push.csv"), "a,b,c,d,e,f\n0,0,0,0,0,-2\n");
    field->importFromCSV(dir.filePath("push.csv"), nullptr, ',', { "a", "b", "c", "d", "e", "f" });
    EXPECT_EQ(QFileInfo(dir.filePath("push.mxtensor")).size(), 64);
    EXPECT_EQ(field->storageA().samples().size(), 1u);
    // The liquid there gets the sample; a solid there its mass times the default acceleration, which is what
    // solids take from an acceleration field wherever they are.
    field->setDefaultAcceleration(vec3d(1.0, 0.0, 0.0));
    EXPECT_EQ(field->acceleration(vec3d(0.0, 0.0, 0.0), vec3d(0.0, 0.0, 0.0)), vec3d(0.0, 0.0, -2.0));
    Merix::Core::SphRigid solid;
    solid.setMass(3.0);
    EXPECT_EQ(field->computeRigidForce(&solid).force, vec3d(3.0, 0.0, 0.0));
}

TEST_F(TensorFieldScene, ASeparatorAboveAsciiNamesTheColumnsAsTheTableReaderDoes)
{
    // 0xE9 is "é" in Latin-1, a byte of no UTF-8 text of its own; the names between are UTF-8 ("v\xc2\xb0" is "v°").
    writeText(dir.filePath("latin.csv"),
        "x\xe9y\xe9z\xe9vx\xe9v\xc2\xb0\xe9vz\r\n0\xe9"
        "0\xe9"
        "0\xe9"
        "1\xe9"
        "2\xe9"
        "3\r\n");
    air->importFromCSV(dir.filePath("latin.csv"), nullptr, '\xe9', { "x", "y", "z", "vx", "v\xc2\xb0", "vz" });
    ASSERT_EQ(air->storageA().samples().size(), 1u);
    TensorSampleFile::Contents contents;
    ASSERT_EQ(TensorSampleFile::read(dir.filePath("latin.mxtensor"), contents), TensorSampleFile::ReadStatus::Success);
    EXPECT_EQ(contents.vectors[0], vec3f(1.0f, 2.0f, 3.0f));
}

} // namespace
} // namespace TensorFieldLoadingTest
