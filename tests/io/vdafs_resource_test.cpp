// The VDA-FS motion resource: TMAT records of the file's single set laid down as position and orientation keys,
// the settings that rebuild them, the decomposition of the matrices (also at a quarter turn about the middle
// axis), and files that are malformed, cut short or damaged.

#include "core/io/vdafs_resource.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/property_meta_info.h"
#include "core/scene/scene.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTextStream>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <units.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using Core::FilePath;
using Core::VDAFSResource;

/// One TMAT record: three matrix lines and a position line, as written into the file.
struct TmatText
{
    const char* rows[3];
    const char* position;
};

TmatText kIdentityAt(const char* position)
{
    return { { "1.0, 0.0, 0.0", "0.0, 1.0, 0.0", "0.0, 0.0, 1.0" }, position };
}

/// A file with one set holding `records`, and whatever `extra` adds after the set.
QByteArray vdaFile(const std::vector<TmatText>& records, const QByteArray& extra = {})
{
    QByteArray text = "MOTION = HEADER/30\nSENDER = 'test'\nSET1 = BEGINSET\n";
    int index = 1;
    for (const TmatText& record : records) {
        text += "T" + QByteArray::number(index++) + " = TMAT / 1\n";
        for (const char* row : record.rows)
            text += QByteArray(row) + "\n";
        text += QByteArray(record.position) + "\n";
    }
    text += "SET1 = ENDSET\n" + extra + "MOTION = END\n";
    return text;
}

const std::vector<TmatText> kThreeRecords
    = { kIdentityAt("1.0, 2.0, 3.0"), kIdentityAt("4.0, 5.0, 6.0"), kIdentityAt("7.0, 8.0, 9.0") };

struct VdafsScene : testing::Test
{
    VdafsScene()
    {
        scene.setInitialized();
        resource = dynamic_cast<VDAFSResource*>(scene.createObject(
            QStringLiteral("VDAFSResource"), QStringLiteral("Motion"), Core::Constants::InitMode::New, 0));
    }

    QString write(const QByteArray& content, const QString& name = QStringLiteral("motion.vda"))
    {
        const QString path = dir.filePath(name);
        QFile file(path);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(content);
        return path;
    }
    void load(const QByteArray& content, const QString& name = QStringLiteral("motion.vda"))
    {
        resource->setFilePath(FilePath(write(content, name)));
    }

    std::shared_ptr<Core::KeySequence> sequence(const char* name) const
    {
        Core::Keyframes* keyframes = Core::KeyframeManager::keyframes(resource);
        return keyframes ? keyframes->getKeySequence(QString::fromLatin1(name)) : nullptr;
    }
    std::vector<double> times(const char* name) const
    {
        std::vector<double> result;
        if (const auto keys = sequence(name))
            for (const auto& key : keys->keys())
                result.push_back(key->time());
        return result;
    }
    std::vector<float> values(const char* name) const
    {
        std::vector<float> result;
        if (const auto keys = sequence(name))
            for (const auto& key : keys->keys())
                result.push_back(key->value().toFloat());
        return result;
    }

    QTemporaryDir dir;
    Core::Scene scene;
    VDAFSResource* resource = nullptr;
};

constexpr const char* kAllSequences[]
    = { "positionX", "positionY", "positionZ", "orientationPHI", "orientationTHETA", "orientationPSI" };

void expectTimes(const std::vector<double>& actual, const std::vector<double>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-12) << "key " << i;
}

TEST_F(VdafsScene, OneSetOfThreeRecordsGivesThreeKeysPerPropertyAndDrivesThePlacement)
{
    ASSERT_NE(resource, nullptr);
    load(vdaFile(kThreeRecords));
    for (const char* name : kAllSequences)
        expectTimes(times(name), { 0.0, 0.02, 0.04 });
    EXPECT_EQ(values("positionX"), (std::vector<float> { 1.0f, 4.0f, 7.0f }));
    EXPECT_EQ(values("positionZ"), (std::vector<float> { 3.0f, 6.0f, 9.0f }));
    EXPECT_EQ(values("orientationPSI"), (std::vector<float> { 0.0f, 0.0f, 0.0f }));
    EXPECT_EQ(resource->headerName(), QStringLiteral("MOTION"));
    EXPECT_EQ(sequence("positionX")->keys()[0]->value().userType(), QMetaType::Float);
    EXPECT_NEAR(resource->positionX(), 1.0, 1e-9) << "the placement follows the keys at the scene's time";
    EXPECT_TRUE(scene.propertyRefreshNeeded());
}

TEST_F(VdafsScene, NumericSettingsRebuildTheKeysFromTheRecordsAlreadyRead)
{
    load(vdaFile({ kIdentityAt("1000, 0, 0"), kIdentityAt("2000, 0, 0"), kIdentityAt("3000, 0, 0") }));
    // The file goes; the numeric settings must not need it.
    QFile::remove(dir.filePath(QStringLiteral("motion.vda")));

    resource->setNumRepeatedKeyframes(2);
    expectTimes(times("positionX"), { 0.0, 0.02, 0.04, 0.06, 0.08, 0.10 });
    EXPECT_EQ(values("positionX")[3], values("positionX")[0]) << "the list is laid down again without a gap";

    for (int ignored : { 0, -3 }) {
        resource->setNumRepeatedKeyframes(ignored);
        EXPECT_EQ(resource->numRepeatedKeyframes(), 2);
        EXPECT_EQ(times("positionX").size(), 6u);
    }
    // A count that would lay down billions of keys is refused at once, with the count kept.
    for (int huge : { std::numeric_limits<int>::max(), int(VDAFSResource::kMaxRepeatedKeyframes / 3 + 1) }) {
        MessageCapture capture;
        resource->setNumRepeatedKeyframes(huge);
        EXPECT_EQ(resource->numRepeatedKeyframes(), 2);
        EXPECT_EQ(times("positionX").size(), 6u);
        EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u) << huge;
    }
    resource->setNumRepeatedKeyframes(1);

    resource->setTimeOffset(1.5);
    expectTimes(times("orientationPHI"), { 1.5, 1.52, 1.54 });
    resource->setImportTimestep(0.1);
    expectTimes(times("positionY"), { 1.5, 1.6, 1.7 });

    EXPECT_EQ(values("positionX"), (std::vector<float> { 1000.0f, 2000.0f, 3000.0f }));
    resource->setUnits(Core::Units::Unit(units::length::millimeters {}));
    EXPECT_EQ(values("positionX"), (std::vector<float> { 1.0f, 2.0f, 3.0f })) << "millimetres become metres";
}

TEST_F(VdafsScene, MatricesBecomeEulerAnglesInDegrees)
{
    struct Case
    {
        const char* what;
        TmatText record;
        bool transpose;
        float phi, theta, psi;
    };
    const Case cases[] = {
        { "identity", kIdentityAt("0, 0, 0"), false, 0.0f, 0.0f, 0.0f },
        { "quarter turn about z", { { "0, -1, 0", "1, 0, 0", "0, 0, 1" }, "0, 0, 0" }, false, 0.0f, 0.0f, 90.0f },
        { "the same, read as columns", { { "0, -1, 0", "1, 0, 0", "0, 0, 1" }, "0, 0, 0" }, true, 0.0f, 0.0f, -90.0f },
        { "trailing and doubled commas", { { "0, -1, 0,", "1,, 0,, 0", ",0, 0, 1,," }, "0, 0, 0" }, false, 0.0f, 0.0f,
            90.0f },
        { "quarter turn about x", { { "1, 0, 0", "0, 0, -1", "0, 1, 0" }, "0, 0, 0" }, false, 90.0f, 0.0f, 0.0f },
        { "a[2][0] = 1, a quarter turn about y", { { "0, 0, -1", "0, 1, 0", "1, 0, 0" }, "0, 0, 0" }, false, 0.0f,
            -90.0f, 0.0f },
        { "a[2][0] = 1 after a turn about z", { { "0, -0.5, -0.8660254", "0, 0.8660254, -0.5", "1, 0, 0" }, "0,0,0" },
            false, 0.0f, -90.0f, 30.0f },
        { "a[2][0] = -1", { { "0, 0, 1", "0, 1, 0", "-1, 0, 0" }, "0, 0, 0" }, false, 0.0f, 90.0f, 0.0f },
        { "a[2][0] beyond 1, no rotation", { { "0, 0, 0", "0, 1, 0", "2, 0, 0" }, "0, 0, 0" }, false, 0.0f, -90.0f,
            0.0f },
        { "short lines read as zeros", { { "1", "0, 1", "" }, "5" }, false, 0.0f, 0.0f, 0.0f },
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resource->setTransposeMatrices(c.transpose);
        load(vdaFile({ c.record }), QStringLiteral("matrix%1.vda").arg(index++));
        ASSERT_EQ(values("orientationPHI").size(), 1u);
        EXPECT_NEAR(values("orientationPHI")[0], c.phi, 1e-4);
        EXPECT_NEAR(values("orientationTHETA")[0], c.theta, 1e-4);
        EXPECT_NEAR(values("orientationPSI")[0], c.psi, 1e-4);
    }
    EXPECT_EQ(values("positionX"), (std::vector<float> { 5.0f }));
    EXPECT_EQ(values("positionY"), (std::vector<float> { 0.0f }));
}

TEST_F(VdafsScene, TheTransposeChoiceReadsTheFileAgain)
{
    load(vdaFile({ { { "0, -1, 0", "1, 0, 0", "0, 0, 1" }, "0, 0, 0" } }));
    EXPECT_NEAR(values("orientationPSI").at(0), 90.0f, 1e-4);
    resource->setTransposeMatrices(true);
    EXPECT_NEAR(values("orientationPSI").at(0), -90.0f, 1e-4);
}

TEST_F(VdafsScene, ClearingRemovesTheSequencesWithHandSetKeys)
{
    load(vdaFile(kThreeRecords));
    sequence("positionX")->createKeyframe(5.0, QVariant(1.0f));
    resource->clearKeyframes();
    for (const char* name : kAllSequences)
        EXPECT_EQ(sequence(name), nullptr) << name;
}

TEST_F(VdafsScene, RejectedFilesLeaveNoKeys)
{
    struct Case
    {
        const char* what;
        QByteArray content;
        QtMsgType type;
        const char* message;
    };
    const QByteArray body = vdaFile(kThreeRecords).mid(QByteArray("MOTION = HEADER/30\n").size());
    const Case cases[] = {
        { "two blanks before =", "MOTION  = HEADER/30\n" + body, QtCriticalMsg, "Wrong header. Stopped parsing." },
        { "empty file", "", QtCriticalMsg, "Wrong header. Stopped parsing." },
        { "end before any set closed", "MOTION = HEADER/30\nSET1 = BEGINSET\nMOTION = END\n", QtWarningMsg,
            "did not contain any TMAT sub-group." },
        { "no end line", vdaFile(kThreeRecords).replace("MOTION = END\n", ""), QtDebugMsg, nullptr },
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(vdaFile(kThreeRecords));
        ASSERT_EQ(times("positionX").size(), 3u);
        MessageCapture capture;
        load(c.content, QStringLiteral("rejected%1.vda").arg(index++));
        for (const char* name : kAllSequences)
            EXPECT_EQ(sequence(name), nullptr) << name;
        if (c.message) {
            EXPECT_EQ(capture.texts(c.type).size(), 1u);
            for (const QString& text : capture.texts(c.type))
                EXPECT_TRUE(text.contains(QString::fromLatin1(c.message))) << text.toStdString();
        }
        if (c.type == QtWarningMsg) {
            EXPECT_TRUE(capture.texts(c.type).at(0).contains(QStringLiteral("\"Motion\" : vda-file \"")));
        }
    }
}

TEST_F(VdafsScene, OnlyRecordsOfTheFirstSetCount)
{
    // A record before the set, a TMAT line with two blanks (its number lines are ordinary lines) and a
    // second set are all skipped.
    QByteArray text = vdaFile(
        { kIdentityAt("1, 0, 0") }, "SET2 = BEGINSET\nT9 = TMAT / 1\n1,0,0\n0,1,0\n0,0,1\n9,9,9\nSET2 = ENDSET\n");
    text.replace("SET1 = BEGINSET\n",
        "T0 = TMAT / 1\n1,0,0\n0,1,0\n0,0,1\n8,8,8\nSET1 = BEGINSET\n"
        "T7  = TMAT / 1\n1,0,0\n0,1,0\n0,0,1\n7,7,7\n");
    MessageCapture capture;
    load(text);
    EXPECT_EQ(values("positionX"), (std::vector<float> { 1.0f }));
    ASSERT_EQ(capture.texts(QtWarningMsg).size(), 1u);
    EXPECT_TRUE(capture.texts(QtWarningMsg)[0].contains(
        QStringLiteral("\"Motion\" : Currently only a single TMAT sub-group is supported.")));
}

TEST_F(VdafsScene, AnEmptySetLeavesTheSequencesWithoutKeys)
{
    load(vdaFile({}));
    for (const char* name : kAllSequences) {
        ASSERT_NE(sequence(name), nullptr) << name;
        EXPECT_TRUE(sequence(name)->keys().empty()) << name;
    }
}

TEST_F(VdafsScene, AMissingFileIsReportedAndChangesNothing)
{
    load(vdaFile(kThreeRecords));
    const FilePath before = resource->filePath();
    MessageCapture capture;
    resource->setFilePath(FilePath(dir.filePath(QStringLiteral("absent.vda"))));
    resource->setFilePath(FilePath());
    EXPECT_EQ(resource->filePath(), before);
    EXPECT_EQ(times("positionX").size(), 3u);
    const auto critical = capture.texts(QtCriticalMsg);
    ASSERT_EQ(critical.size(), 2u);
    EXPECT_TRUE(critical[0].startsWith(QStringLiteral("\"Motion\" : File  \""))) << critical[0].toStdString();
    EXPECT_TRUE(critical[0].contains(QStringLiteral("absent.vda\"  not found!"))) << critical[0].toStdString();

    expectCriticalThrow<std::invalid_argument>(
        [&] { resource->parse(dir.filePath(QStringLiteral("motion.vda")), nullptr); }, "Output vector cannot be null.");
    std::vector<VDAFSResource::Record> records;
    MessageCapture unreadable;
    EXPECT_FALSE(resource->parse(dir.filePath(QStringLiteral("absent.vda")), &records));
    ASSERT_EQ(unreadable.texts(QtCriticalMsg).size(), 1u);
    EXPECT_TRUE(unreadable.texts(QtCriticalMsg)[0].startsWith(QStringLiteral("Cannot open given input file \"")));
}

TEST_F(VdafsScene, FilesThatCannotBeTextAreRefusedAtOnceAndChangeNothing)
{
    load(vdaFile(kThreeRecords));
    const FilePath before = resource->filePath();
    const QString fifo = dir.filePath(QStringLiteral("pipe.vda"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString sparse = write("MOTION = HEADER/30\n", QStringLiteral("sparse.vda"));
    ASSERT_TRUE(QFile(sparse).resize(qint64(20) << 30));
    const QString zeros = write(QByteArray(1 << 20, '\0'), QStringLiteral("zeros.vda"));
    const std::pair<QString, QString> cases[] = {
        { fifo, QStringLiteral("it is a FIFO, not a regular file.") },
        { QStringLiteral("/dev/zero"), QStringLiteral("it is a device, not a regular file.") },
        { dir.path(), QStringLiteral("it is a folder.") },
        { sparse,
            QStringLiteral("it is no text file: it has holes (stretches of zero bytes that no disk block holds).") },
        { zeros, QStringLiteral("it is no text file: it holds zero bytes.") },
    };
    for (const auto& [path, cause] : cases) {
        SCOPED_TRACE(path.toStdString());
        MessageCapture capture;
        resource->setFilePath(FilePath(path));
        EXPECT_EQ(resource->filePath(), before);
        EXPECT_EQ(times("positionX").size(), 3u);
        EXPECT_EQ(capture.texts(QtCriticalMsg),
            std::vector<QString> { QStringLiteral("Motion: The file \"%1\" is not read: %2").arg(path, cause) });
    }
    // A line far longer than a card of 80 columns is not read whole: the file is no VDA-FS file.
    std::vector<VDAFSResource::Record> records;
    MessageCapture capture;
    const QString wide = write("MOTION = HEADER/30\n" + QByteArray(1 << 20, 'x') + "\n", QStringLiteral("wide.vda"));
    EXPECT_FALSE(resource->parse(wide, &records));
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        std::vector<QString> { QStringLiteral("The VDA-FS file \"%1\" holds a line of more than 4096 characters: it "
                                              "is no VDA-FS file. Stopped parsing.")
                                   .arg(wide) });
}

TEST_F(VdafsScene, SettingsAreRegisteredAsTheEditorShowsThem)
{
    for (const char* name :
        { "filePath", "importTimestep", "timeOffset", "units", "numRepeatedKeyframes", "transposeMatrices" }) {
        const Core::PropertyMetaInfo* info = resource->propertyMetaInfo(QString::fromLatin1(name));
        ASSERT_NE(info, nullptr) << name;
        EXPECT_EQ(info->m_Group, QStringLiteral("Import")) << name;
        EXPECT_FALSE(info->m_Keyable) << name;
        EXPECT_EQ(info->m_Visibility == Core::Visibility::Advanced, std::string(name) == "transposeMatrices") << name;
    }
    EXPECT_EQ(resource->propertyMetaInfo(QStringLiteral("scale")), nullptr);
    EXPECT_FALSE(resource->propertyMetaInfo(QStringLiteral("position"))->m_Writable);
    EXPECT_FALSE(resource->propertyMetaInfo(QStringLiteral("orientation"))->m_Writable);
    EXPECT_FALSE(resource->isPropertyGroupEnabled(QStringLiteral("Appearance")));
    EXPECT_TRUE(resource->isPropertyGroupEnabled(QStringLiteral("Import")));
    EXPECT_EQ(resource->clippingInputSlot().numAllowedConnections(), 0);
    EXPECT_EQ(resource->importTimestep(), 0.02);
    EXPECT_EQ(resource->numRepeatedKeyframes(), 1);
}

TEST_F(VdafsScene, FilesCutShortOrDamagedNeverGiveKeysFromPartialRecords)
{
    const QByteArray full = vdaFile(kThreeRecords);
    const QString path = write(full);
    std::size_t previous = 0;
    MessageCapture quiet;
    for (int length = 0; length <= full.size(); ++length) {
        write(full.left(length));
        std::vector<VDAFSResource::Record> records;
        const bool complete = resource->parse(path, &records);
        EXPECT_EQ(complete, length >= full.size() - 1) << "only the end line completes a file; cut " << length;
        EXPECT_LE(records.size(), 3u);
        EXPECT_GE(records.size(), previous) << "a longer file never holds fewer records; cut " << length;
        previous = records.size();
        resource->clearKeyframes();
        resource->loadKeyframesFromVDAFSFile(path);
        EXPECT_EQ(times("positionX").size(), complete ? 3u : 0u) << "cut " << length;
    }
    // A record is kept only when its four lines are there: cut inside its position line it still has four lines,
    // cut before that line it has three.
    const int lastPosition = full.indexOf("7.0, 8.0, 9.0");
    for (const auto& [length, expected] : { std::pair { lastPosition, 2u }, std::pair { lastPosition + 4, 3u } }) {
        write(full.left(length));
        std::vector<VDAFSResource::Record> records;
        resource->parse(path, &records);
        EXPECT_EQ(records.size(), expected) << "cut " << length;
    }
    for (int at = 0; at < full.size(); ++at) {
        // Alternately every bit of a byte and its lowest bit.
        QByteArray damaged = full;
        damaged[at] = static_cast<char>(damaged[at] ^ (at % 2 == 0 ? 0xff : 0x01));
        write(damaged);
        std::vector<VDAFSResource::Record> records;
        resource->parse(path, &records);
        EXPECT_LE(records.size(), 3u);
        for (const auto& record : records)
            for (int i = 0; i < 3; ++i) {
                EXPECT_TRUE(std::isfinite(record.position[i]));
                EXPECT_TRUE(std::isfinite(record.angles[i])) << "flip at " << at;
            }
    }
}

} // namespace
} // namespace Merix::Test

TEST(VdafsResourceOutsideAScene, ARelativePathNamesAFileBelowTheWorkingDirectory)
{
    QTemporaryDir dir;
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    {
        QFile file(QStringLiteral("motion.vda"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    VDAFSResource resource;
    MessageCapture capture;
    resource.setFilePath(FilePath(QStringLiteral("motion.vda")));
    const QString stored = resource.filePath().absolutePath(QString());
    // An empty path names no file, not the working directory.
    resource.setFilePath(FilePath());
    QDir::setCurrent(previous);
    EXPECT_EQ(QFileInfo(stored).canonicalFilePath(), QFileInfo(dir.filePath(QStringLiteral("motion.vda"))).canonicalFilePath());
    EXPECT_EQ(resource.filePath().absolutePath(QString()), stored);
}
