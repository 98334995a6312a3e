#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic.h"
#include "core/tables/csv_interface.h"
#include "core/units/unit_types.h"
#include "core/utility/exceptions.h"

#include "common/cutting_channel.h"
#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "stream_bytes.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>

#include <sys/stat.h>

using namespace Merix::Core;
using Merix::Test::CuttingChannel;
using Merix::Test::MessageCapture;
using Merix::Test::StreamBytes;

namespace {

using Identifier = StatisticMetaInfo::Identifier;
using Linear = TemporalDataSequence<float>::LinearInterpolator;
using LowerKey = TemporalDataSequence<float>::LowerKeyInterpolator;

constexpr float kUndefined = std::numeric_limits<float>::lowest();

std::shared_ptr<StatisticMetaInfo> metaInfo(const std::string& name,
    const StatisticTypeInfoInterface& type = StatisticType::None(), const Units::Unit& unit = Units::Unit())
{
    auto info = std::make_shared<StatisticMetaInfo>(Identifier(name, type), StatisticMetaInfo::MsgStatistic);
    info->setUnit(unit);
    return info;
}

std::string bytesOf(FloatRecorder& recorder)
{
    std::ostringstream stream;
    recorder.writeToStream(stream);
    return stream.str();
}

bool readBytes(
    FloatRecorder& recorder, const std::string& bytes, const std::optional<std::string>& kind = std::string())
{
    std::istringstream stream(bytes);
    return recorder.readFromStream(stream, kind);
}

std::string fileBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

/// Every sequence ends at the last time stamp.
void expectConsistent(const FloatRecorder& recorder)
{
    for (const auto& [name, sequence] : recorder.sequences())
        EXPECT_EQ(sequence.m_data->startIndex() + sequence.m_data->values().size(), recorder.timestamps().size())
            << name;
}

const float kUnset[3] = { -1.0f, -1.0f, -1.0f };

/// A history of two statistics over three rows; "Max. Speed" starts at row 1 and misses row 2.
class History : public testing::Test
{
protected:
    History()
    {
        m_height->m_rank = 4;
        m_recorder.appendRecord(0.0f, { Statistic(m_height, 1.0f) });
        m_recorder.appendRecord(0.5f, { Statistic(m_height, 2.0f), Statistic(m_speed, 10.0f) });
        m_recorder.appendRecord(1.0f, { Statistic(m_height, 3.0f) });
    }

    /// The file of the history as written by hand.
    std::string expectedFile() const
    {
        return StreamBytes()
            .u32(55)
            .u32(2)
            .u32(3)
            .f32(0.0f)
            .f32(1.0f)
            .metaInfo(55, "Height", 0, 0, "m", -1, 4, 1, kUnset)
            .u32(0)
            .metaInfo(55, "Speed", 2, 0, "", -1, 1000, 1, kUnset)
            .u32(1)
            .f32(0.0f)
            .f32(1.0f)
            .f32(0.0f)
            .f32(0.5f)
            .f32(2.0f)
            .f32(10.0f)
            .f32(1.0f)
            .f32(3.0f)
            .f32(kUndefined)
            .bytes();
    }

    std::shared_ptr<StatisticMetaInfo> m_height = metaInfo("Height", StatisticType::None(), units::length::meters());
    std::shared_ptr<StatisticMetaInfo> m_speed = metaInfo("Speed", StatisticType::Maximum());
    FloatRecorder m_recorder;
    QTemporaryDir m_dir;
    std::string m_path = m_dir.filePath(QStringLiteral("object.stats")).toStdString();
};

} // namespace

TEST(FloatRecorder, NewRecorder)
{
    FloatRecorder recorder;
    EXPECT_TRUE(recorder.sequences().empty());
    EXPECT_EQ(recorder.xAxisColumnName(), "time");
    EXPECT_TRUE(recorder.isRewriteRequired());
    EXPECT_EQ(recorder.minTimestamp(), std::numeric_limits<float>::max());
    EXPECT_EQ(recorder.maxTimestamp(), kUndefined);
    EXPECT_EQ(recorder.getMaxTimeInterval(), -1.0f);
    EXPECT_EQ(recorder.getMaxValueInterval(), -1.0f);
    EXPECT_EQ(qobject_cast<TabularDataImportTarget*>(&recorder), static_cast<TabularDataImportTarget*>(&recorder));
    EXPECT_STREQ(recorder.metaObject()->className(), "Merix::Core::FloatRecorder");
}

TEST_F(History, RowsAlignEverySequenceToTheTimeStamps)
{
    EXPECT_EQ(m_recorder.timestamps(), (std::vector<float> { 0.0f, 0.5f, 1.0f }));
    const FloatRecorder::Sequence& speed = m_recorder.sequence("Max. Speed");
    EXPECT_EQ(speed.m_data->startIndex(), 1u);
    EXPECT_EQ(speed.m_data->values(), (std::vector<float> { 10.0f, kUndefined }));
    EXPECT_EQ(speed.m_metaInfo, m_speed);
    EXPECT_EQ(speed.m_unitCheckMode, 0);
    EXPECT_TRUE(m_recorder.hasSequence(Identifier("Speed", StatisticType::Maximum())));
    EXPECT_FALSE(m_recorder.hasSequence(Identifier("Speed", StatisticType::Minimum())));
    expectConsistent(m_recorder);

    // An empty record adds no row; values that are no numbers are left out.
    m_recorder.appendRecord(2.0f, {});
    EXPECT_EQ(m_recorder.timestamps().size(), 3u);
    m_recorder.appendRecord(2.0f, { Statistic(metaInfo("Mode"), QStringLiteral("idle")) });
    EXPECT_EQ(m_recorder.timestamps().size(), 4u);
    EXPECT_FALSE(m_recorder.hasSequence("Mode"));

    // Of two statistics with one display name the later one is recorded.
    m_recorder.appendRecord(3.0f, { Statistic(m_height, 7.0f), Statistic(metaInfo("Height"), 8.0f) });
    EXPECT_EQ(m_recorder.sequence("Height").m_data->values().back(), 8.0f);
    expectConsistent(m_recorder);
}

TEST_F(History, HostValuesCarryOverToANewMetaInfo)
{
    m_height->m_hostValues = { 0.2f, 0.4f, 0.6f };
    auto fresh = metaInfo("Height");
    m_recorder.appendRecord(2.0f, { Statistic(fresh, 1.0f) });
    EXPECT_EQ(fresh->m_hostValues, m_height->m_hostValues);
    auto own = metaInfo("Height");
    own->m_hostValues = { 5, 6, 7 };
    m_recorder.appendRecord(3.0f, { Statistic(own, 1.0f) });
    EXPECT_EQ(own->m_hostValues, (std::array<float, 3> { 5, 6, 7 }));
}

TEST_F(History, AppendingAtAnEarlierTimeReplacesLaterRows)
{
    bytesOf(m_recorder);
    ASSERT_FALSE(m_recorder.isRewriteRequired());
    m_recorder.appendRecord(1.0f, { Statistic(m_height, 30.0f) });
    EXPECT_FALSE(m_recorder.isRewriteRequired());
    EXPECT_EQ(m_recorder.sequence("Height").m_data->values(), (std::vector<float> { 1, 2, 30 }));

    m_recorder.appendRecord(0.25f, { Statistic(m_height, 5.0f) });
    EXPECT_TRUE(m_recorder.isRewriteRequired());
    EXPECT_EQ(m_recorder.timestamps(), (std::vector<float> { 0.0f, 0.25f }));
    // The speed started after the new row: it starts there now, without value.
    const FloatRecorder::Sequence& speed = m_recorder.sequence("Max. Speed");
    EXPECT_EQ(speed.m_data->startIndex(), 1u);
    EXPECT_EQ(speed.m_data->values(), std::vector<float> { kUndefined });
    expectConsistent(m_recorder);
}

TEST_F(History, CropAfterKeepsAnEqualTimeStamp)
{
    bytesOf(m_recorder);
    m_recorder.cropAfter(1.0f);
    EXPECT_FALSE(m_recorder.isRewriteRequired());
    m_recorder.cropAfter(0.5f);
    EXPECT_TRUE(m_recorder.isRewriteRequired());
    EXPECT_EQ(m_recorder.timestamps(), (std::vector<float> { 0.0f, 0.5f }));
    m_recorder.cropAfter(-1.0f);
    EXPECT_TRUE(m_recorder.timestamps().empty());
    expectConsistent(m_recorder);
}

TEST_F(History, APassThatEndedEarlyTakesBackTheRowsAfterItsLastFrame)
{
    // What a post-processing pass keeps before it crops: a copy of the whole history.
    FloatRecorder kept;
    kept.appendRowsAfter(m_recorder, -std::numeric_limits<float>::infinity());
    EXPECT_EQ(bytesOf(kept), bytesOf(m_recorder));

    // The pass cropped after 0, wrote a new row at 0.5 with a statistic of its own, then stopped.
    m_recorder.cropAfter(0.0f);
    m_recorder.appendRecord(0.5f, { Statistic(m_height, 20.0f), Statistic(metaInfo("Area"), 4.0f) });
    bytesOf(m_recorder);
    m_recorder.appendRowsAfter(kept, 0.5f);
    EXPECT_EQ(m_recorder.timestamps(), (std::vector<float> { 0.0f, 0.5f, 1.0f }));
    EXPECT_EQ(m_recorder.sequence("Height").m_data->values(), (std::vector<float> { 1, 20, 3 }));
    // The kept "Speed" had no value at 1.0; the new "Area" none before the pass and none at the kept row.
    const FloatRecorder::Sequence& speed = m_recorder.sequence("Max. Speed");
    EXPECT_EQ(speed.m_data->startIndex(), 1u);
    EXPECT_EQ(speed.m_data->values(), (std::vector<float> { kUndefined, kUndefined }));
    const FloatRecorder::Sequence& area = m_recorder.sequence("Area");
    EXPECT_EQ(area.m_data->startIndex(), 1u);
    EXPECT_EQ(area.m_data->values(), (std::vector<float> { 4.0f, kUndefined }));
    EXPECT_TRUE(m_recorder.isRewriteRequired());
    expectConsistent(m_recorder);

    // A history that reached past the time keeps its own rows; nothing after its last row is doubled.
    m_recorder.appendRowsAfter(kept, 0.0f);
    EXPECT_EQ(m_recorder.timestamps().size(), 3u);
    // Rows appended afterwards stay aligned.
    m_recorder.appendRecord(1.5f, { Statistic(m_height, 9.0f) });
    expectConsistent(m_recorder);
    EXPECT_EQ(m_recorder.sequence("Height").m_data->values().back(), 9.0f);
}

TEST_F(History, ChangesMarkTheObservers)
{
    auto observer = std::make_shared<DirtyFlag::Observer>();
    m_recorder.changeFlag().addObserver(observer);
    observer->m_Dirty = false;
    m_recorder.appendRecord(2.0f, { Statistic(m_height, 1.0f) });
    EXPECT_TRUE(observer->m_Dirty);
    observer->m_Dirty = false;
    m_recorder.cropAfter(0.0f);
    EXPECT_TRUE(observer->m_Dirty);
    observer->m_Dirty = false;
    m_recorder.clear();
    EXPECT_TRUE(observer->m_Dirty);
}

TEST_F(History, Interpolation)
{
    // Height 1, 2, 3 at 0, 0.5, 1; speed 10, undefined at 0.5, 1.
    EXPECT_FLOAT_EQ(m_recorder.interpolateNumber("Height", 0.25f, -1, true, Linear()), 1.5f);
    EXPECT_FLOAT_EQ(m_recorder.interpolateNumber("Height", 0.25f, -1, true, LowerKey()), 1.0f);
    EXPECT_EQ(m_recorder.interpolateNumber("Height", -5.0f, -1, true, Linear()), 1.0f);
    EXPECT_EQ(m_recorder.interpolateNumber("Height", 5.0f, -1, true, LowerKey()), 3.0f);
    EXPECT_EQ(m_recorder.interpolateNumber("Height", 0.5f, -1, true, LowerKey()), 2.0f);
    // An undefined neighbour gives the nearer value instead of a blend.
    EXPECT_EQ(m_recorder.interpolateNumber("Max. Speed", 0.7f, -1, true, Linear()), 10.0f);
    EXPECT_EQ(m_recorder.interpolateNumber("Max. Speed", 0.8f, -1, true, Linear()), kUndefined);
    // Before its own first row a sequence gives its first value.
    EXPECT_EQ(m_recorder.interpolateNumber("Max. Speed", 0.0f, -1, true, Linear()), 10.0f);
}

TEST_F(History, QueriesOfMissingOrEmptySequences)
{
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { m_recorder.sequence("Depth"); }, "Sequence with name Depth is not registered!");
    {
        MessageCapture capture;
        EXPECT_EQ(m_recorder.interpolateNumber("Depth", 0, 42.0f, true, Linear()), 42.0f);
        EXPECT_TRUE(capture.messages().empty());
        EXPECT_EQ(m_recorder.interpolateNumber("Depth", 0, 42.0f, false, Linear()), 42.0f);
        EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { "Sequence with name Depth is not registered!" });
    }
    const auto throwing = [](const TemporalDataSequence<float>&, float) -> float { throw std::runtime_error("x"); };
    EXPECT_EQ(m_recorder.interpolateNumber("Height", 0, 42.0f, true, throwing), 42.0f);

    m_recorder.getOrCreateSequence(Identifier("Empty", StatisticType::None()), "");
    EXPECT_EQ(m_recorder.interpolateNumber("Empty", 0, 42.0f, false, Linear()), 42.0f);
    try {
        m_recorder.tryInterpolateNumber("Empty", 0, Linear());
        ADD_FAILURE();
    } catch (const SequenceNoData& error) {
        EXPECT_STREQ(error.what(), "Sequence has no data.");
    }
    EXPECT_THROW(m_recorder.tryMinimum("Empty"), SequenceNoData);
    try {
        m_recorder.tryMaximum("Max Speed");
        ADD_FAILURE();
    } catch (const SequenceDoesNotExist& error) {
        // The recorder's words first, then the name asked for and the recorded names nearest to it.
        EXPECT_STREQ(error.what(),
            "Sequence not available. No statistic \"Max Speed\" is recorded; the nearest recorded names: \"Max. "
            "Speed\", \"Empty\", \"Height\".");
    }
    try {
        FloatRecorder().trySequence("Height");
        ADD_FAILURE();
    } catch (const SequenceDoesNotExist& error) {
        EXPECT_STREQ(error.what(),
            "Sequence not available. No statistic \"Height\" is recorded here: none is recorded yet (statistics are "
            "recorded as the scene runs).");
    }
}

TEST_F(History, MinimumAndMaximumSkipUndefinedValues)
{
    EXPECT_EQ(m_recorder.tryMinimum("Height"), 1.0f);
    EXPECT_EQ(m_recorder.tryMaximum("Max. Speed"), 10.0f);
    auto sparse = metaInfo("Sparse");
    m_recorder.appendRecord(2.0f, { Statistic(sparse, std::numeric_limits<float>::quiet_NaN()) });
    m_recorder.appendRecord(3.0f, { Statistic(m_height, 1.0f) });
    // Nothing qualifies: the first and the last value.
    EXPECT_TRUE(std::isnan(m_recorder.tryMinimum("Sparse")));
    EXPECT_EQ(m_recorder.tryMaximum("Sparse"), kUndefined);
}

TEST_F(History, OldNamesStillFindTheirSequenceWithAWarning)
{
    m_recorder.appendRecord(2.0f, { Statistic(metaInfo("Velocity", StatisticType::Maximum()), 4.0f) });
    MessageCapture capture;
    EXPECT_EQ(m_recorder.tryInterpolateNumber("max vel.", 2.0f, Linear()), 4.0f);
    EXPECT_EQ(capture.texts(QtWarningMsg),
        std::vector<QString> { "Statistic 'max vel.' has been renamed to 'Max. Velocity'. Please adjust your script "
                               "accordingly. The statistic won't be accessible anymore by the old name in future "
                               "versions." });
    EXPECT_THROW(m_recorder.trySequence("min vel."), SequenceDoesNotExist);
}

TEST_F(History, LargestIntervals)
{
    EXPECT_EQ(m_recorder.getMaxTimeInterval(), 0.5f);
    EXPECT_EQ(m_recorder.getMaxValueInterval(), 1.0f);
    FloatRecorder onlyUndefined;
    onlyUndefined.appendRecord(0.0f, { Statistic(metaInfo("a"), 1.0f) });
    onlyUndefined.appendRecord(1.0f, { Statistic(metaInfo("b"), 1.0f) });
    onlyUndefined.appendRecord(2.0f, { Statistic(metaInfo("b"), 1.0f) });
    EXPECT_EQ(onlyUndefined.getMaxValueInterval(), -1.0f);
    FloatRecorder one;
    one.appendRecord(0.0f, { Statistic(metaInfo("a"), 1.0f) });
    EXPECT_EQ(one.getMaxTimeInterval(), -1.0f);
}

TEST_F(History, RemovingAndCopying)
{
    m_recorder.removeSequence("Nothing");
    EXPECT_EQ(m_recorder.sequences().size(), 2u);
    FloatRecorder copy;
    copy.copyTimestampsFrom(m_recorder);
    EXPECT_EQ(copy.timestamps(), m_recorder.timestamps());
    EXPECT_TRUE(copy.sequences().empty());
    m_recorder.copyTimestampsFrom(m_recorder);
    EXPECT_EQ(m_recorder.timestamps().size(), 3u);
    EXPECT_TRUE(m_recorder.sequences().empty());
}

TEST_F(History, FileIsByteExactAndReadsBack)
{
    EXPECT_EQ(bytesOf(m_recorder), expectedFile());
    EXPECT_FALSE(m_recorder.isRewriteRequired());

    FloatRecorder read;
    ASSERT_TRUE(readBytes(read, expectedFile()));
    EXPECT_FALSE(read.isRewriteRequired());
    EXPECT_EQ(read.timestamps(), m_recorder.timestamps());
    ASSERT_EQ(read.sequences().size(), 2u);
    for (const auto& [name, sequence] : m_recorder.sequences()) {
        const FloatRecorder::Sequence& other = read.sequence(name);
        EXPECT_EQ(other.m_data->startIndex(), sequence.m_data->startIndex());
        EXPECT_EQ(other.m_data->values(), sequence.m_data->values());
        EXPECT_EQ(other.m_metaInfo->unit(), sequence.m_metaInfo->unit());
        EXPECT_EQ(other.m_metaInfo->m_rank, sequence.m_metaInfo->m_rank);
    }
    EXPECT_EQ(bytesOf(read), expectedFile());

    FloatRecorder empty;
    EXPECT_EQ(bytesOf(empty),
        StreamBytes().u32(55).u32(0).u32(0).f32(std::numeric_limits<float>::max()).f32(kUndefined).bytes());
}

TEST_F(History, OlderVersionsAreReadAndMapped)
{
    for (int version : { 52, 53, 54 }) {
        SCOPED_TRACE(version);
        const std::string file = StreamBytes()
                                     .u32(version)
                                     .u32(1)
                                     .u32(2)
                                     .f32(0)
                                     .f32(1)
                                     .metaInfo(version, "max vel.", 2, 0, "m/s", -1, 1, 1, kUnset)
                                     .u32(0)
                                     .f32(0)
                                     .f32(3)
                                     .f32(1)
                                     .f32(4)
                                     .bytes();
        FloatRecorder read;
        ASSERT_TRUE(readBytes(read, file, std::string("Sphere")));
        const std::string name = version <= 53 ? "Max. Velocity" : "Max. max vel.";
        ASSERT_TRUE(read.hasSequence(name));
        EXPECT_EQ(read.sequence(name).m_data->values(), (std::vector<float> { 3, 4 }));
    }
}

TEST_F(History, VersionsOutsideTheRangeAreRefused)
{
    std::string file = expectedFile();
    // Version 0 was never written: it is damage as likely as a version beyond this one's.
    const std::pair<char, const char*> cases[] = {
        { 51,
            "Statistics file is outdated (format version 51; this version reads 52 to 55) and can not be read. "
            "Statistics will not be available." },
        { 56,
            "Statistics file is damaged or too new (format version 56; this version reads 52 to 55) and can not be "
            "read. Statistics will not be available." },
        { 0,
            "Statistics file is damaged or too new (format version 0; this version reads 52 to 55) and can not be "
            "read. Statistics will not be available." },
    };
    for (const auto& [version, text] : cases) {
        file[0] = version;
        MessageCapture capture;
        EXPECT_FALSE(readBytes(m_recorder, file));
        EXPECT_EQ(capture.texts(QtWarningMsg), std::vector<QString> { text });
        EXPECT_TRUE(m_recorder.sequences().empty());
        EXPECT_TRUE(m_recorder.timestamps().empty());
    }
}

TEST_F(History, TruncatedFileKeepsItsCompleteRows)
{
    // Cut inside the third row: two complete rows remain.
    const std::string file = expectedFile();
    FloatRecorder read;
    MessageCapture capture;
    ASSERT_TRUE(readBytes(read, file.substr(0, file.size() - 5)));
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        std::vector<QString> { "Error loading statistics file. Expected  3  but got only  2" });
    EXPECT_TRUE(read.isRewriteRequired());
    EXPECT_EQ(read.timestamps(), (std::vector<float> { 0.0f, 0.5f }));
    EXPECT_EQ(read.sequence("Max. Speed").m_data->values(), std::vector<float> { 10.0f });
    expectConsistent(read);

    // Without a complete row the speed, which starts at row 1, is dropped.
    capture.clear();
    ASSERT_TRUE(readBytes(read, file.substr(0, file.size() - 25)));
    EXPECT_EQ(capture.texts(QtWarningMsg),
        std::vector<QString> { "Data of statistic sequence  Max. Speed  got truncated entirely." });
    EXPECT_FALSE(read.hasSequence("Max. Speed"));
    EXPECT_TRUE(read.timestamps().empty());
    EXPECT_TRUE(read.hasSequence("Height"));

    // A row count far beyond the file is a truncated file too, not an allocation of that size.
    std::string huge = file;
    huge.replace(8, 4, StreamBytes().u32(0xFFFFFFFFu).bytes());
    capture.clear();
    ASSERT_TRUE(readBytes(read, huge));
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        std::vector<QString> { "Error loading statistics file. Expected  4294967295  but got only  3" });
    EXPECT_EQ(read.timestamps().size(), 3u);
    EXPECT_TRUE(read.isRewriteRequired());
}

TEST_F(History, DamagedFilesAreRejected)
{
    const std::string file = expectedFile();
    const auto damaged = [&](std::size_t offset, std::uint32_t value) {
        std::string bytes = file;
        bytes.replace(offset, 4, StreamBytes().u32(value).bytes());
        return bytes;
    };
    const std::size_t speedHeader
        = 20 + StreamBytes().metaInfo(55, "Height", 0, 0, "m", -1, 4, 1, kUnset).bytes().size() + 4;
    const std::pair<std::string, const char*> cases[] = {
        { damaged(4, 0xFFFFFFFFu), "Failed to read statistics file." },
        { damaged(4, 3), "Failed to read statistics file." },
        { damaged(20, 0x7FFFFFFFu), "Failed to read statistics file." },
        { file.substr(0, 40), "Failed to read statistics file." },
        { damaged(speedHeader - 4, 9), "Invalid start index ( 9 ) in statistic sequence  Height" },
        // The second header renamed to the first one's name.
        { StreamBytes()
                .u32(55)
                .u32(2)
                .u32(0)
                .f32(0)
                .f32(0)
                .metaInfo(55, "A", 0, 0, "", -1, 1, 1, kUnset)
                .u32(0)
                .metaInfo(55, "A", 0, 0, "", -1, 1, 1, kUnset)
                .u32(0)
                .bytes(),
            "Internal error while reading statistics file." },
    };
    for (const auto& [bytes, text] : cases) {
        SCOPED_TRACE(text);
        FloatRecorder read;
        read.appendRecord(0.0f, { Statistic(metaInfo("Old"), 1.0f) });
        MessageCapture capture;
        EXPECT_FALSE(readBytes(read, bytes));
        EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { text });
        EXPECT_TRUE(read.sequences().empty());
        EXPECT_TRUE(read.timestamps().empty());
    }
}

TEST_F(History, AFileIsNamedInItsMessagesAndOnlyARegularFileIsRead)
{
    const QString path = QString::fromStdString(m_path);
    std::string damaged = expectedFile();
    damaged.replace(4, 4, StreamBytes().u32(3).bytes());
    writeFile(m_path, damaged);
    FloatRecorder read;
    MessageCapture capture;
    EXPECT_FALSE(read.readFromFile(path, std::string()));
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        std::vector<QString> { QStringLiteral("Failed to read statistics file \"%1\".").arg(path) });

    // A FIFO would keep the reader waiting for a writer, a device be read without end: refused before opening.
    const QString fifo = m_dir.filePath(QStringLiteral("pipe.stats"));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString device = m_dir.filePath(QStringLiteral("zero.stats"));
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/zero"), device));
    const std::pair<QString, QString> refused[] = {
        { fifo, QStringLiteral("it is a FIFO, not a regular file.") },
        { device, QStringLiteral("it is a device, not a regular file.") },
        { m_dir.path(), QStringLiteral("it is a folder.") },
    };
    for (const auto& [file, cause] : refused) {
        capture.clear();
        EXPECT_FALSE(read.readFromFile(file, std::string()));
        EXPECT_EQ(capture.texts(QtWarningMsg),
            std::vector<QString> { QStringLiteral("Statistics file \"%1\" can not be read: %2 Statistics will not be "
                                                  "available.")
                                       .arg(file, cause) });
    }
    EXPECT_FALSE(read.readFromFile(m_dir.filePath(QStringLiteral("missing.stats")), std::string()));
    writeFile(m_path, expectedFile());
    EXPECT_TRUE(read.readFromFile(path, std::string()));
    EXPECT_EQ(read.timestamps().size(), 3u);
}

TEST_F(History, RetiredUnitInAnOldFileReadsAsDimensionless)
{
    const std::string file = StreamBytes()
                                 .u32(52)
                                 .u32(1)
                                 .u32(1)
                                 .f32(0)
                                 .f32(0)
                                 .metaInfo(52, "Temperature", 0, 0, "\u00b0F", -1, 1, 1, kUnset)
                                 .u32(0)
                                 .f32(0)
                                 .f32(70)
                                 .bytes();
    FloatRecorder read;
    MessageCapture capture;
    ASSERT_TRUE(readBytes(read, file));
    EXPECT_EQ(read.sequence("Temperature").m_metaInfo->unit(), Units::Unit::dimensionless());
    EXPECT_EQ(read.sequence("Temperature").m_data->values(), std::vector<float> { 70 });
}

TEST_F(History, MutatedFilesNeverCrashTheReader)
{
    m_recorder.appendRecord(1.5f, { Statistic(metaInfo("Weighted", StatisticType::Average(0.5)), 4.0f) });
    const std::string file = bytesOf(m_recorder);
    MessageCapture quiet;
    const auto check = [](const std::string& bytes) {
        FloatRecorder read;
        if (readBytes(read, bytes)) {
            expectConsistent(read);
            bytesOf(read);
        }
    };
    for (std::size_t length = 0; length < file.size(); length += 3)
        check(file.substr(0, length));
    std::mt19937 random(20240611);
    std::uniform_int_distribution<std::size_t> position(0, file.size() - 1);
    std::uniform_int_distribution<int> bit(0, 7);
    for (int mutation = 0; mutation < 300; ++mutation) {
        std::string bytes = file;
        for (int flips = 1 + mutation % 3; flips > 0; --flips)
            bytes[position(random)] ^= static_cast<char>(1 << bit(random));
        check(bytes);
    }
}

TEST_F(History, FileIsExtendedInPlaceWhenOnlyRowsWereAdded)
{
    m_recorder.extendOrRewriteFile(m_path);
    ASSERT_EQ(fileBytes(m_path), expectedFile());

    // Mark a cell on disk: an extension keeps it, a rewrite would restore it.
    std::string marked = fileBytes(m_path);
    const std::size_t cell = marked.size() - 4;
    marked.replace(cell, 4, StreamBytes().f32(99.0f).bytes());
    writeFile(m_path, marked);

    m_recorder.appendRecord(1.5f, { Statistic(m_height, 4.0f), Statistic(m_speed, 20.0f) });
    m_recorder.appendRecord(2.0f, { Statistic(m_height, 5.0f) });
    m_recorder.extendOrRewriteFile(m_path);
    std::string expected = bytesOf(m_recorder);
    expected.replace(cell, 4, StreamBytes().f32(99.0f).bytes());
    EXPECT_EQ(fileBytes(m_path), expected);

    FloatRecorder read;
    std::ifstream file(m_path, std::ios::binary);
    ASSERT_TRUE(read.readFromStream(file, std::string()));
    EXPECT_EQ(read.timestamps().size(), 5u);
    EXPECT_EQ(read.sequence("Max. Speed").m_data->values(), (std::vector<float> { 10, 99, 20, kUndefined }));
}

TEST_F(History, FileIsRewrittenWhenItCannotBeExtended)
{
    const auto rewrittenAfter = [&](const std::function<void()>& change) {
        m_recorder.clear();
        m_recorder.appendRecord(0.0f, { Statistic(m_height, 1.0f), Statistic(m_speed, 2.0f) });
        m_recorder.extendOrRewriteFile(m_path);
        // Mark a cell on disk: an extension keeps it, a rewrite restores it.
        std::string marked = fileBytes(m_path);
        marked.replace(marked.size() - 4, 4, StreamBytes().f32(99.0f).bytes());
        writeFile(m_path, marked);
        change();
        m_recorder.extendOrRewriteFile(m_path);
        return fileBytes(m_path) == bytesOf(m_recorder);
    };
    const auto append = [&](float time) { m_recorder.appendRecord(time, { Statistic(m_height, 3.0f) }); };
    // Only rows added: extended, the marked cell stays.
    EXPECT_FALSE(rewrittenAfter([&] { append(1.0f); }));
    // Nothing new.
    EXPECT_TRUE(rewrittenAfter([] {}));
    // A row replaced.
    EXPECT_TRUE(rewrittenAfter([&] { append(0.0f); }));
    // Another sequence.
    EXPECT_TRUE(rewrittenAfter([&] { m_recorder.appendRecord(1.0f, { Statistic(metaInfo("New"), 1.0f) }); }));
    // A sequence removed and one with a header of the same size added in its place: the file's column
    // header would be stale.
    EXPECT_TRUE(rewrittenAfter([&] {
        m_recorder.removeSequence("Max. Speed");
        m_recorder.appendRecord(
            1.0f, { Statistic(metaInfo("Sleep", StatisticType::Maximum()), 1.0f), Statistic(m_height, 1.0f) });
    }));
    // The file on disk changed size behind the recorder's back.
    EXPECT_TRUE(rewrittenAfter([&] {
        const std::string bytes = fileBytes(m_path);
        writeFile(m_path, bytes.substr(0, bytes.size() - 4));
        append(1.0f);
    }));
}

namespace {

/// What a history file reads back as: the rows and, per sequence, its start and values.
struct Content
{
    std::vector<float> times;
    std::map<std::string, std::pair<std::size_t, std::vector<float>>> sequences;
    bool operator==(const Content&) const = default;
};

Content contentOf(const FloatRecorder& recorder)
{
    Content content { recorder.timestamps(), {} };
    for (const auto& [name, sequence] : recorder.sequences())
        content.sequences[name] = { sequence.m_data->startIndex(), sequence.m_data->values() };
    return content;
}

/// Empty when the file does not read.
std::optional<Content> readContent(const std::string& path)
{
    FloatRecorder read;
    std::ifstream file(path, std::ios::binary);
    if (!file || !read.readFromStream(file, std::string()))
        return std::nullopt;
    return contentOf(read);
}

std::vector<std::string> folderEntries(const QTemporaryDir& dir)
{
    std::vector<std::string> entries;
    for (const QString& entry : QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot))
        entries.push_back(entry.toStdString());
    return entries;
}

} // namespace

/// Saves the fixture's three rows; `change` then turns a recorder that holds them (as read from the file)
/// into the new history. The save of the new history is cut at every byte it writes: the file holds the old
/// history or the new one at the cut and after the writer gave up, and the next save writes the new one.
class HistoryCut : public History
{
protected:
    void checkEveryCut(const std::function<void(FloatRecorder&)>& change)
    {
        m_recorder.extendOrRewriteFile(m_path);
        const std::string oldBytes = fileBytes(m_path);
        const std::optional<Content> oldContent = readContent(m_path);
        ASSERT_TRUE(oldContent);
        const auto changed = [&](FloatRecorder& recorder) {
            writeFile(m_path, oldBytes);
            std::istringstream stream(oldBytes);
            ASSERT_TRUE(recorder.readFromStream(stream, std::string()));
            change(recorder);
        };
        FloatRecorder measured;
        changed(measured);
        const Content newContent = contentOf(measured);
        ASSERT_NE(newContent, *oldContent);
        CuttingChannel unlimited;
        measured.extendOrRewriteFile(m_path, unlimited);
        ASSERT_EQ(readContent(m_path), newContent);

        MessageCapture quiet;
        for (std::size_t budget = 0; budget < unlimited.written(); ++budget) {
            SCOPED_TRACE(budget);
            FloatRecorder recorder;
            changed(recorder);
            std::optional<Content> atCut;
            CuttingChannel channel(budget, [&] { atCut = readContent(m_path); });
            // The writer gives up with the file's path: the history stays unsaved.
            EXPECT_THROW(recorder.extendOrRewriteFile(m_path, channel), IoFailure);
            ASSERT_TRUE(channel.wasCut());
            ASSERT_TRUE(atCut);
            EXPECT_TRUE(*atCut == *oldContent || *atCut == newContent);
            const std::optional<Content> afterwards = readContent(m_path);
            ASSERT_TRUE(afterwards);
            EXPECT_TRUE(*afterwards == *oldContent || *afterwards == newContent);
            EXPECT_EQ(folderEntries(m_dir), std::vector<std::string> { "object.stats" });

            recorder.extendOrRewriteFile(m_path);
            EXPECT_EQ(fileBytes(m_path), bytesOf(recorder));
        }
    }
};

TEST_F(HistoryCut, AnExtensionCutAtAnyByteLeavesTheOldOrTheNewHistory)
{
    // 255 rows, so that the new count 257 differs from the old one in two bytes: a count cut between them
    // would read as 1 row or 511.
    for (int row = 3; row < 255; ++row)
        m_recorder.appendRecord(float(row), { Statistic(m_height, float(row)) });
    checkEveryCut([this](FloatRecorder& recorder) {
        recorder.appendRecord(300.0f, { Statistic(m_height, 4.0f), Statistic(m_speed, 20.0f) });
        recorder.appendRecord(301.0f, { Statistic(m_speed, 30.0f) });
        ASSERT_FALSE(recorder.isRewriteRequired());
    });
}

TEST_F(HistoryCut, ARewriteCutAtAnyByteKeepsTheOldHistory)
{
    checkEveryCut([this](FloatRecorder& recorder) {
        recorder.appendRecord(0.5f, { Statistic(m_height, 7.0f), Statistic(m_speed, 8.0f) });
        ASSERT_TRUE(recorder.isRewriteRequired());
    });
}

TEST_F(History, AFileCutAtAnyByteReadsTheWholeRowsBeforeTheCut)
{
    // What a killed writer leaves: the file cut anywhere. Inside the headers it is refused; after them it reads
    // as the rows that are whole, each sequence cut with them; a sequence that starts later is dropped.
    const std::string file = bytesOf(m_recorder);
    const Content whole = contentOf(m_recorder);
    const std::size_t rowBytes = 4 * (whole.sequences.size() + 1);
    const std::size_t headers = file.size() - whole.times.size() * rowBytes;
    MessageCapture quiet;
    for (std::size_t length = 0; length <= file.size(); ++length) {
        SCOPED_TRACE(length);
        FloatRecorder read;
        const bool readable = readBytes(read, file.substr(0, length));
        ASSERT_EQ(readable, length >= headers);
        if (!readable)
            continue;
        const std::size_t rows = (length - headers) / rowBytes;
        Content expected { std::vector<float>(whole.times.begin(), whole.times.begin() + rows), {} };
        for (const auto& [name, sequence] : whole.sequences) {
            const auto& [start, values] = sequence;
            if (start <= rows)
                expected.sequences[name] = { start, std::vector<float>(values.begin(), values.begin() + (rows - start)) };
        }
        EXPECT_EQ(contentOf(read), expected);
        EXPECT_EQ(read.isRewriteRequired(), rows != whole.times.size());
    }
}

TEST_F(History, AFailedSaveReportsAndLeavesTheOldFile)
{
    m_recorder.extendOrRewriteFile(m_path);
    const std::string saved = fileBytes(m_path);
    m_recorder.appendRecord(1.5f, { Statistic(m_height, 4.0f) });
    MessageCapture capture;
    CuttingChannel full(0);
    const std::string failure = "Writing of statistics file " + m_path + " failed! (";
    try {
        m_recorder.extendOrRewriteFile(m_path, full);
        ADD_FAILURE() << "a history that cannot be written reaches the caller";
    } catch (const IoFailure& error) {
        EXPECT_EQ(std::string(error.what()).rfind(failure, 0), 0u) << error.what();
    }
    EXPECT_EQ(capture.texts(QtWarningMsg),
        std::vector<QString> {
            "Appending statistics to  " + QString::fromStdString(m_path) + " failed. Rewriting whole file." });
    const std::vector<QString> critical = capture.texts(QtCriticalMsg);
    ASSERT_EQ(critical.size(), 1u);
    EXPECT_TRUE(critical[0].startsWith(QString::fromStdString(failure))) << critical[0].toStdString();
    EXPECT_EQ(fileBytes(m_path), saved);
    // The file on disk is the old one: the next save writes the whole history.
    EXPECT_TRUE(m_recorder.isRewriteRequired());
}

TEST_F(History, NothingIsWrittenWithoutSequences)
{
    FloatRecorder empty;
    empty.extendOrRewriteFile(m_path);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(m_path)));
    // A folder where the file belongs is never replaced: the save names it. A file whose folder is not there yet has
    // no place and is skipped without a message.
    MessageCapture capture;
    EXPECT_THROW(m_recorder.extendOrRewriteFile(m_dir.path().toStdString()), IoFailure);
    EXPECT_TRUE(QFileInfo(m_dir.path()).isDir());
    capture.clear();
    m_recorder.extendOrRewriteFile(m_dir.filePath(QStringLiteral("missing/object.stats")).toStdString());
    EXPECT_TRUE(capture.messages().empty());
}

TEST(FloatRecorderCsv, ImportsColumnsBesideTheTimeColumn)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("table.csv")).toStdString();
    writeFile(path, "Time [s];Height;Speed\r\n0;1;\n0.5;2;-2.5\n\n1;3;7\n");
    FloatRecorder recorder;
    MessageCapture capture;
    ASSERT_EQ(CsvInterface::readCSV(&recorder, path, ';', std::numeric_limits<std::size_t>::max(), nullptr),
        CsvInterface::ReturnSuccess);
    EXPECT_TRUE(capture.messages().empty());
    EXPECT_EQ(recorder.timestamps(), (std::vector<float> { 0.0f, 0.5f, 1.0f }));
    EXPECT_EQ(recorder.sequence("Height").m_data->values(), (std::vector<float> { 1, 2, 3 }));
    // An empty cell has no value.
    EXPECT_EQ(recorder.sequence("Speed").m_data->values(), (std::vector<float> { kUndefined, -2.5f, 7 }));
    EXPECT_TRUE(recorder.isRewriteRequired());
    // Text that is no number refuses the table by its place.
    writeFile(path, "Time [s];Height;Speed\n0;1;2\n0.5;2;abc\n");
    FloatRecorder refused;
    Merix::Test::expectCriticalThrow<InvalidFileError>(
        [&] { CsvInterface::readCSV(&refused, path, ';', std::numeric_limits<std::size_t>::max(), nullptr); },
        "The CSV file " + path + ", line 3, column 3 (\"Speed\"): \"abc\" is not a number.");

    // Any other first column is taken as time with a warning; a second import maps its own columns.
    writeFile(path, "Depth;Speed\n4;5\n");
    ASSERT_EQ(CsvInterface::readCSV(&recorder, path, ';', 10, nullptr), CsvInterface::ReturnSuccess);
    EXPECT_EQ(
        capture.texts(QtWarningMsg), std::vector<QString> { "CSV import: Interpreting  Depth  column as x axis." });
    EXPECT_EQ(recorder.sequence("Speed").m_data->values(), std::vector<float> { 5 });
    for (const char* name : { "velocity", "Temperature", "DEFLECTION", "timestamp" })
        EXPECT_EQ(recorder.addColumnIndexFromName(name, 0), 0u);
    EXPECT_EQ(capture.texts(QtWarningMsg).size(), 1u);

    // Cells outside what the import set up are ignored.
    std::istringstream cell("8");
    recorder.read(5, 1, &cell);
    recorder.read(0, 9, &cell);
}

namespace {

struct AverageCase
{
    std::vector<float> values;
    float time;
    float width;
    float expected;
};

} // namespace

TEST(TemporalDataSequence, WindowAverageOrNearestValue)
{
    const float u = kUndefined;
    const std::vector<float> stamps { 0.0f, 1.0f, 2.0f, 3.0f };
    const std::vector<AverageCase> cases {
        { { 10, 20, 30, 40 }, 1.5f, 1.0f, 25.0f }, // 20 and 30 inside
        { { 10, 20, 30, 40 }, 1.5f, 5.0f, 25.0f }, // all four
        { { 10, 20, 30, 40 }, 1.5f, 0.5f, 30.0f }, // window ends on the stamps: nearest, f = 0.5 takes the later
        { { 10, 20, 30, 40 }, 1.0f, 1.0f, 20.0f }, // only stamp 1 strictly inside
        { { 10, u, 30, 40 }, 1.2f, 0.5f, u }, // one stamp inside: its value as stored
        { { 10, u, 30, 40 }, 1.5f, 1.0f, 30.0f }, // the undefined value counts neither in sum nor count
        { { 10, u, u, 40 }, 1.5f, 1.0f, u }, // nothing defined inside: nearest
        { { 10, 20, 30, 40 }, 2.0f, 0.0f, 30.0f },
        { { 10, 20, 30, 40 }, 2.0f, -1.0f, 30.0f },
        { { 10, 20, 30, 40 }, -4.0f, 0.5f, 10.0f },
        { { 10, 20, 30, 40 }, 9.0f, 0.5f, 40.0f },
        { { 10, std::nanf(""), 30, 40 }, 1.5f, 1.0f, 30.0f },
    };
    for (const AverageCase& c : cases) {
        TemporalDataSequence<float> sequence(&stamps, 0);
        sequence.values() = c.values;
        const float value = TemporalDataSequence<float>::AverageInterpolator { c.width }(sequence, c.time);
        EXPECT_EQ(value, c.expected) << "t " << c.time << " w " << c.width;
    }

    const std::vector<float> one { 5.0f };
    TemporalDataSequence<float> single(&one, 0);
    single.values() = { 7.0f };
    for (const float time : { -1.0f, 5.0f, 50.0f })
        EXPECT_EQ((TemporalDataSequence<float>::AverageInterpolator { 3.0f }(single, time)), 7.0f);
}
