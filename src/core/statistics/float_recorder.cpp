#include "core/statistics/float_recorder.h"

#include "core/statistics/legacy_statistic_name_mapper.h"
#include "core/statistics/statistic.h"
#include "core/statistics/statistics_stream.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"
#include "core/utility/string_utils.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

namespace Merix::Core {

// The value matrix is read and written as raw bytes in one stream call.
static_assert(std::endian::native == std::endian::little, "History files are little-endian");

namespace {

constexpr float kSmallestInterval = std::numeric_limits<float>::min();
constexpr std::uint64_t kHeaderBytes = 20;
// An extension sets the top byte of the row count to 0xFF on the way (see tryExtendFile), which must stay
// above every real count; longer histories are rewritten.
constexpr std::size_t kMaxExtendedRows = 0xFEFFFFFF;

QString toText(const std::string& text)
{
    return QString::fromStdString(text);
}

bool equalsIgnoringCase(const std::string& a, const char* b)
{
    return QString::fromStdString(a).compare(QLatin1String(b), Qt::CaseInsensitive) == 0;
}

/// The fewest bytes one sequence header of a file of this version can take: its meta info and start index.
std::uint64_t minimalSequenceHeaderBytes(std::uint32_t version)
{
    return StatisticMetaInfo::minimalStreamBytes(static_cast<int>(version)) + 4;
}

// The recorder's two errors always carry these texts.
const char* const kSequenceNotAvailable = "Sequence not available.";
const char* const kSequenceHasNoData = "Sequence has no data.";

} // namespace

FloatRecorder::FloatRecorder() = default;

FloatRecorder::~FloatRecorder() = default;

float FloatRecorder::minTimestamp() const
{
    return m_timestamps.empty() ? std::numeric_limits<float>::max() : m_timestamps.front();
}

float FloatRecorder::maxTimestamp() const
{
    return m_timestamps.empty() ? std::numeric_limits<float>::lowest() : m_timestamps.back();
}

float FloatRecorder::getMaxTimeInterval() const
{
    if (m_timestamps.size() < 2)
        return -1.0f;
    float largest = kSmallestInterval;
    for (std::size_t i = 1; i < m_timestamps.size(); ++i)
        largest = std::max(largest, std::abs(m_timestamps[i] - m_timestamps[i - 1]));
    return largest;
}

float FloatRecorder::getMaxValueInterval() const
{
    if (m_sequences.empty())
        return -1.0f;
    float largest = kSmallestInterval;
    for (const auto& [name, sequence] : m_sequences) {
        const TemporalDataSequence<float>& data = *sequence.m_data;
        const std::vector<float>& values = data.values();
        for (std::size_t i = 1; i < values.size(); ++i) {
            const float undefined = data.undefinedValue();
            if (values[i] != undefined && values[i - 1] != undefined)
                largest = std::max(largest, std::abs(values[i] - values[i - 1]));
        }
    }
    return largest > kSmallestInterval ? largest : -1.0f;
}

bool FloatRecorder::hasSequence(const std::string& name) const
{
    return m_sequences.contains(name);
}

bool FloatRecorder::hasSequence(const StatisticMetaInfo::Identifier& identifier) const
{
    return hasSequence(StatisticMetaInfo::displayName(identifier));
}

const FloatRecorder::Sequence& FloatRecorder::sequence(const std::string& name) const
{
    const auto entry = m_sequences.find(name);
    if (entry == m_sequences.end())
        throwCritical<std::runtime_error>("Sequence with name " + name + " is not registered!");
    return entry->second;
}

FloatRecorder::Sequence& FloatRecorder::sequence(const std::string& name)
{
    return const_cast<Sequence&>(std::as_const(*this).sequence(name));
}

const FloatRecorder::Sequence& FloatRecorder::sequence(const StatisticMetaInfo::Identifier& identifier) const
{
    return sequence(StatisticMetaInfo::displayName(identifier));
}

FloatRecorder::Sequence& FloatRecorder::sequence(const StatisticMetaInfo::Identifier& identifier)
{
    return sequence(StatisticMetaInfo::displayName(identifier));
}

const FloatRecorder::Sequence& FloatRecorder::trySequence(const std::string& name) const
{
    if (const auto entry = m_sequences.find(name); entry != m_sequences.end())
        return entry->second;
    StatisticMetaInfo::Identifier identifier(name, StatisticType::None());
    LegacyStatisticNameMapper::apply(
        &identifier, LegacyStatisticNameMapper::preMappingStatisticVersion(), std::string());
    const auto entry = m_sequences.find(StatisticMetaInfo::displayName(identifier));
    if (entry == m_sequences.end()) {
        // A script asked for it by name: the names it could have meant, after the recorder's own words.
        std::vector<std::string> recorded;
        recorded.reserve(m_sequences.size());
        for (const auto& known : m_sequences)
            recorded.push_back(known.first);
        std::string text = std::string(kSequenceNotAvailable) + " No statistic \"" + name + "\" is recorded";
        text += recorded.empty()
            ? std::string(" here: none is recorded yet (statistics are recorded as the scene runs).")
            : "; the nearest recorded names: " + StringUtils::nearestNamesText(name, recorded) + ".";
        throw SequenceDoesNotExist(text);
    }
    qWarning().noquote() << QStringLiteral("Statistic '%1' has been renamed to '%2'. Please adjust your script "
                                           "accordingly. The statistic won't be accessible anymore by the old name "
                                           "in future versions.")
                                .arg(toText(name), toText(entry->second.m_metaInfo->displayName()));
    return entry->second;
}

float FloatRecorder::interpolateNumber(
    const std::string& name, float time, float defaultValue, bool quiet, const Interpolator& interpolator) const
{
    const auto entry = m_sequences.find(name);
    if (entry == m_sequences.end()) {
        if (!quiet)
            logCritical("Sequence with name " + name + " is not registered!");
        return defaultValue;
    }
    const TemporalDataSequence<float>& data = *entry->second.m_data;
    if (!data.hasValues())
        return defaultValue;
    try {
        return interpolator(data, time);
    } catch (const std::runtime_error&) {
        return defaultValue;
    }
}

float FloatRecorder::tryInterpolateNumber(const std::string& name, float time, const Interpolator& interpolator) const
{
    const TemporalDataSequence<float>& data = *trySequence(name).m_data;
    if (!data.hasValues())
        throw SequenceNoData(kSequenceHasNoData);
    return interpolator(data, time);
}

float FloatRecorder::tryMinimum(const std::string& name) const
{
    const TemporalDataSequence<float>& data = *trySequence(name).m_data;
    if (!data.hasValues())
        throw SequenceNoData(kSequenceHasNoData);
    std::optional<float> minimum;
    for (float value : data.values()) {
        if (data.isDefined(value) && (!minimum || value < *minimum))
            minimum = value;
    }
    return minimum.value_or(data.values().front());
}

float FloatRecorder::tryMaximum(const std::string& name) const
{
    const TemporalDataSequence<float>& data = *trySequence(name).m_data;
    if (!data.hasValues())
        throw SequenceNoData(kSequenceHasNoData);
    std::optional<float> maximum;
    for (float value : data.values()) {
        if (data.isDefined(value) && (!maximum || value > *maximum))
            maximum = value;
    }
    return maximum.value_or(data.values().back());
}

FloatRecorder::Sequence& FloatRecorder::getOrCreateSequence(
    const StatisticMetaInfo::Identifier& identifier, const std::string& name)
{
    const std::string key = name.empty() ? StatisticMetaInfo::displayName(identifier) : name;
    if (const auto entry = m_sequences.find(key); entry != m_sequences.end())
        return entry->second;
    Sequence sequence;
    sequence.m_metaInfo = std::make_shared<StatisticMetaInfo>(identifier, StatisticMetaInfo::MsgStatistic);
    if (!name.empty())
        sequence.m_metaInfo->setDisplayName(name);
    sequence.m_data = std::make_shared<TemporalDataSequence<float>>(&m_timestamps, m_timestamps.size());
    return m_sequences.emplace(key, std::move(sequence)).first->second;
}

void FloatRecorder::removeSequence(const std::string& name)
{
    // The file holds a column for the removed sequence: appending rows to it would shift every later column.
    if (m_sequences.erase(name) > 0)
        m_rewriteRequired = true;
}

void FloatRecorder::clear()
{
    m_timestamps.clear();
    m_sequences.clear();
    // The column index points into the sequences just destroyed.
    m_columnIndex.clear();
    m_changeFlag.setDirty();
    m_rewriteRequired = true;
}

void FloatRecorder::copyTimestampsFrom(const FloatRecorder& other)
{
    if (&other == this) {
        // Clearing would lose the very time stamps to be copied.
        const std::vector<float> timestamps = m_timestamps;
        clear();
        m_timestamps = timestamps;
        return;
    }
    clear();
    m_timestamps = other.m_timestamps;
}

void FloatRecorder::appendRecord(float time, const std::vector<Statistic>& statistics)
{
    if (statistics.empty())
        return;
    for (auto& [name, sequence] : m_sequences)
        sequence.m_recordSlot = -1;
    for (std::size_t i = 0; i < statistics.size(); ++i) {
        const Statistic& statistic = statistics[i];
        if (!statistic.isConvertibleToNumber())
            continue;
        const std::string name = statistic.metaInfo().displayName();
        const auto existing = m_sequences.find(name);
        Sequence& sequence = existing != m_sequences.end() ? existing->second
                                                           : getOrCreateSequence(StatisticMetaInfo::Identifier(), name);
        const std::shared_ptr<StatisticMetaInfo> previous = sequence.m_metaInfo;
        sequence.m_metaInfo = statistic.metaInfoPtr();
        if (sequence.m_metaInfo->m_hostValues[0] == -1.0f && previous)
            sequence.m_metaInfo->m_hostValues = previous->m_hostValues;
        sequence.m_recordSlot = static_cast<std::int32_t>(i);
    }

    std::size_t row = static_cast<std::size_t>(
        std::upper_bound(m_timestamps.begin(), m_timestamps.end(), time) - m_timestamps.begin());
    if (row < m_timestamps.size())
        m_rewriteRequired = true;
    m_timestamps.resize(row);
    if (!m_timestamps.empty() && m_timestamps.back() == time) {
        m_timestamps.pop_back();
        --row;
    }
    for (auto& [name, sequence] : m_sequences)
        sequence.m_data->cropToRow(row);
    m_changeFlag.setDirty();

    m_timestamps.push_back(time);
    for (auto& [name, sequence] : m_sequences) {
        TemporalDataSequence<float>& data = *sequence.m_data;
        data.values().push_back(sequence.m_recordSlot < 0
                ? data.undefinedValue()
                : statistics[std::size_t(sequence.m_recordSlot)].value().toFloat());
    }
    m_changeFlag.setDirty();
}

void FloatRecorder::cropAfter(float time)
{
    const std::size_t row = static_cast<std::size_t>(
        std::upper_bound(m_timestamps.begin(), m_timestamps.end(), time) - m_timestamps.begin());
    if (row < m_timestamps.size())
        m_rewriteRequired = true;
    cropToRow(row);
    m_changeFlag.setDirty();
}

void FloatRecorder::appendRowsAfter(const FloatRecorder& older, float time)
{
    const float after = m_timestamps.empty() ? time : std::max(time, m_timestamps.back());
    const auto first = std::upper_bound(older.m_timestamps.begin(), older.m_timestamps.end(), after);
    if (first == older.m_timestamps.end())
        return;
    const std::size_t base = m_timestamps.size();
    const auto from = static_cast<std::size_t>(first - older.m_timestamps.begin());
    const std::size_t added = older.m_timestamps.size() - from;
    m_timestamps.insert(m_timestamps.end(), first, older.m_timestamps.end());
    // Every statistic ends at the last row, so that rows appended later stay aligned.
    const auto padTo = [](TemporalDataSequence<float>& data, std::size_t rows) {
        if (data.startIndex() + data.values().size() < rows)
            data.values().resize(rows - data.startIndex(), data.undefinedValue());
    };
    for (const auto& [name, sequence] : older.m_sequences) {
        const TemporalDataSequence<float>& source = *sequence.m_data;
        std::size_t firstRow = from;
        auto mine = m_sequences.find(name);
        if (mine == m_sequences.end()) {
            // A statistic new to this history starts where `older` has it.
            firstRow = std::min(std::max(from, source.startIndex()), older.m_timestamps.size());
            Sequence fresh;
            fresh.m_metaInfo = sequence.m_metaInfo;
            fresh.m_unitCheckMode = sequence.m_unitCheckMode;
            fresh.m_data = std::make_shared<TemporalDataSequence<float>>(&m_timestamps, base + (firstRow - from));
            mine = m_sequences.emplace(name, std::move(fresh)).first;
        }
        TemporalDataSequence<float>& data = *mine->second.m_data;
        padTo(data, base);
        for (std::size_t row = firstRow; row < from + added; ++row) {
            const bool present = row >= source.startIndex() && row - source.startIndex() < source.values().size();
            data.values().push_back(present ? source.values()[row - source.startIndex()] : data.undefinedValue());
        }
    }
    for (auto& [name, sequence] : m_sequences)
        padTo(*sequence.m_data, m_timestamps.size());
    m_rewriteRequired = true;
    m_changeFlag.setDirty();
}

void FloatRecorder::dropFirstRecords(std::size_t count)
{
    count = std::min(count, m_timestamps.size());
    m_timestamps.erase(m_timestamps.begin(), m_timestamps.begin() + static_cast<std::ptrdiff_t>(count));
    for (auto& [name, sequence] : m_sequences) {
        TemporalDataSequence<float>& data = *sequence.m_data;
        if (data.startIndex() > count) {
            data.setStartIndex(data.startIndex() - count);
            continue;
        }
        std::vector<float>& values = data.values();
        const std::size_t dropped = std::min(count - data.startIndex(), values.size());
        values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(dropped));
        data.setStartIndex(0);
    }
    m_rewriteRequired = true;
    m_changeFlag.setDirty();
}

void FloatRecorder::cropToRow(std::size_t row)
{
    m_timestamps.resize(std::min(row, m_timestamps.size()));
    for (auto& [name, sequence] : m_sequences)
        sequence.m_data->cropToRow(row);
}

void FloatRecorder::writeToStream(std::ostream& stream)
{
    m_rewriteRequired = false;
    using namespace StatisticsStream;
    writeUInt32(stream, STATISTICS_FILE_VERSION);
    writeUInt32(stream, static_cast<std::uint32_t>(m_sequences.size()));
    writeUInt32(stream, static_cast<std::uint32_t>(m_timestamps.size()));
    writeFloat(stream, minTimestamp());
    writeFloat(stream, maxTimestamp());
    for (const auto& [name, sequence] : m_sequences) {
        sequence.m_metaInfo->writeToStream(stream);
        writeUInt32(stream, static_cast<std::uint32_t>(sequence.m_data->startIndex()));
    }

    const std::size_t columns = m_sequences.size() + 1;
    std::vector<float> matrix(m_timestamps.size() * columns, 0.0f);
    for (std::size_t row = 0; row < m_timestamps.size(); ++row)
        matrix[row * columns] = m_timestamps[row];
    std::size_t column = 1;
    for (const auto& [name, sequence] : m_sequences) {
        const TemporalDataSequence<float>& data = *sequence.m_data;
        const std::vector<float>& values = data.values();
        for (std::size_t k = 0; k < values.size() && data.startIndex() + k < m_timestamps.size(); ++k)
            matrix[(data.startIndex() + k) * columns + column] = values[k];
        ++column;
    }
    stream.write(reinterpret_cast<const char*>(matrix.data()), static_cast<std::streamsize>(matrix.size() * 4));
}

bool FloatRecorder::readFromFile(const QString& path, const std::optional<std::string>& objectKind)
{
    // Refused before anything opens it, as the scene file is: a FIFO would keep the reader waiting for a writer, a
    // device such as /dev/zero would be read without end.
    if (const QString cause = notRegularFileCause(path); !cause.isEmpty()) {
        qWarning().noquote() << QStringLiteral("Statistics file \"%1\" can not be read: %2 Statistics will not be "
                                               "available.")
                                    .arg(path, cause);
        return false;
    }
    std::ifstream file;
    FileReadRefusal refusal;
    if (!openDataFile(file, path, &refusal))
        return false;
    return readFromStream(file, objectKind, path);
}

bool FloatRecorder::readFromStream(
    std::istream& stream, const std::optional<std::string>& objectKind, const QString& source)
{
    using namespace StatisticsStream;
    clear();
    // Every message names the file when it is known.
    const QString file = source.isEmpty() ? QString() : QStringLiteral(" \"%1\"").arg(source);
    const std::uint32_t version = readUInt32(stream);
    if (version < 52 || version > STATISTICS_FILE_VERSION) {
        // Version 0 was never written, and no older or newer format tells its version in another place: such a
        // number is as likely damage as another version's file.
        const bool older = version >= 1 && version < 52;
        qWarning().noquote() << QStringLiteral("Statistics file%1 is %2 (format version %3; this version reads 52 to "
                                               "%4) and can not be read. Statistics will not be available.")
                                    .arg(
                                        file, older ? QStringLiteral("outdated") : QStringLiteral("damaged or too new"))
                                    .arg(version)
                                    .arg(STATISTICS_FILE_VERSION);
        return false;
    }
    const auto fail = [this, &file](const char* text) {
        logCritical(QString::fromLatin1(text).arg(file).toStdString());
        clear();
        return false;
    };

    const std::uint32_t sequenceCount = readUInt32(stream);
    const std::uint32_t rowCount = readUInt32(stream);
    readFloat(stream);
    readFloat(stream);
    // A damaged count must not make the reader loop or allocate beyond what the file can hold.
    const std::optional<std::uint64_t> headerBytes = remainingBytes(stream);
    if (!stream || (headerBytes && sequenceCount > *headerBytes / minimalSequenceHeaderBytes(version)))
        return fail("Failed to read statistics file%1.");

    std::vector<Sequence*> headers;
    for (std::uint32_t i = 0; i < sequenceCount && stream; ++i) {
        auto metaInfo
            = std::make_shared<StatisticMetaInfo>(StatisticMetaInfo::Identifier(), StatisticMetaInfo::MsgStatistic);
        metaInfo->readFromStream(stream, static_cast<int>(version), objectKind);
        const std::uint32_t startIndex = readUInt32(stream);
        if (!stream)
            break;
        Sequence& sequence = getOrCreateSequence(metaInfo->identifier(), std::string());
        sequence.m_metaInfo = metaInfo;
        sequence.m_data->setStartIndex(startIndex);
        headers.push_back(&sequence);
    }
    if (!stream)
        return fail("Failed to read statistics file%1.");
    if (m_sequences.size() != sequenceCount)
        return fail("Internal error while reading statistics file%1.");

    // The matrix: read whole rows as far as the file holds them, in pieces when its length is unknown, so a
    // damaged row count allocates no more than the bytes that are there.
    const std::uint64_t columns = std::uint64_t(sequenceCount) + 1;
    const std::uint64_t rowBytes = 4 * columns;
    std::uint64_t wantedRows = rowCount;
    std::uint64_t rowsPerPiece = std::max<std::uint64_t>(1, (std::uint64_t(64) << 20) / rowBytes);
    if (const std::optional<std::uint64_t> matrixBytes = remainingBytes(stream)) {
        wantedRows = std::min(wantedRows, *matrixBytes / rowBytes);
        rowsPerPiece = std::max<std::uint64_t>(1, wantedRows);
    }
    std::vector<float> matrix;
    std::uint64_t rows = 0;
    bool endOfFile = wantedRows < rowCount;
    while (rows < wantedRows) {
        const std::uint64_t piece = std::min(wantedRows - rows, rowsPerPiece);
        matrix.resize((rows + piece) * columns);
        stream.read(
            reinterpret_cast<char*>(matrix.data() + rows * columns), static_cast<std::streamsize>(piece * rowBytes));
        const std::uint64_t bytesRead = static_cast<std::uint64_t>(stream.gcount());
        rows += bytesRead / rowBytes;
        if (bytesRead < piece * rowBytes) {
            if (!stream.eof())
                return fail("Failed to read statistics file%1.");
            endOfFile = true;
            break;
        }
    }
    if (endOfFile) {
        qCritical().noquote() << QStringLiteral("Error loading statistics file%1. Expected  %2  but got only  %3")
                                     .arg(file)
                                     .arg(rowCount)
                                     .arg(rows);
        stream.clear(stream.rdstate() & ~(std::ios::eofbit | std::ios::failbit));
    }

    m_timestamps.resize(rows);
    for (std::uint64_t row = 0; row < rows; ++row)
        m_timestamps[row] = matrix[row * columns];

    std::vector<std::string> truncated;
    for (std::size_t position = 0; position < headers.size(); ++position) {
        Sequence& sequence = *headers[position];
        TemporalDataSequence<float>& data = *sequence.m_data;
        const std::size_t start = data.startIndex();
        const std::string name = sequence.m_metaInfo->displayName();
        if (start > rows && start > rowCount) {
            qCritical().noquote() << QStringLiteral("Invalid start index ( %1 ) in statistic sequence  %2%3")
                                         .arg(start)
                                         .arg(QString::fromStdString(name))
                                         .arg(source.isEmpty() ? QString() : QStringLiteral(" of") + file);
            clear();
            return false;
        }
        if (start > rows) {
            qWarning().noquote() << QStringLiteral("Data of statistic sequence  %1  got truncated entirely%2.")
                                        .arg(QString::fromStdString(name))
                                        .arg(source.isEmpty() ? QString() : QStringLiteral(" in") + file);
            truncated.push_back(name);
            continue;
        }
        std::vector<float>& values = data.values();
        values.resize(rows - start);
        for (std::size_t k = 0; k < values.size(); ++k)
            values[k] = matrix[(start + k) * columns + position + 1];
    }
    for (const std::string& name : truncated)
        m_sequences.erase(name);
    m_rewriteRequired = m_timestamps.size() != rowCount;
    return true;
}

bool FloatRecorder::tryExtendFile(const std::string& path, FileWriteChannel& channel)
{
    QFile file(QString::fromStdString(path));
    // Unbuffered, so that every write reaches the file in the order given below. A link in the file's place inside
    // the scene folder is not updated through, and what is no regular file is not extended (a FIFO would keep the
    // open waiting): the file is written anew in its place, which refuses it by its kind.
    if (!openForUpdate(file))
        return false;
    const QByteArray head = file.read(qint64(kHeaderBytes));
    if (head.size() != qint64(kHeaderBytes))
        return false;
    std::istringstream header(head.toStdString());
    using namespace StatisticsStream;
    const std::uint32_t version = readUInt32(header);
    const std::uint32_t sequenceCount = readUInt32(header);
    const std::uint32_t fileRows = readUInt32(header);
    const float first = readFloat(header);
    const float last = readFloat(header);
    const std::size_t rows = m_timestamps.size();
    if (version != STATISTICS_FILE_VERSION || sequenceCount != m_sequences.size() || fileRows == 0 || fileRows >= rows
        || rows > kMaxExtendedRows || minTimestamp() != first || m_timestamps[fileRows - 1] != last
        || !(m_timestamps[fileRows] > last))
        return false;
    const std::size_t newRows = rows - fileRows;
    for (const auto& [name, sequence] : m_sequences) {
        if (sequence.m_data->values().size() < newRows)
            return false;
    }
    // A file that is not exactly the headers and rows this history would write for its first rows (cut
    // short, left with the rows of an unfinished extension, or changed outside) would misplace the rows.
    std::ostringstream headerText;
    for (const auto& [name, sequence] : m_sequences) {
        sequence.m_metaInfo->writeToStream(headerText);
        writeUInt32(headerText, 0);
    }
    const std::uint64_t expectedSize
        = kHeaderBytes + headerText.str().size() + std::uint64_t(fileRows) * (m_sequences.size() + 1) * 4;
    if (static_cast<std::uint64_t>(file.size()) != expectedSize)
        return false;

    const std::size_t columns = m_sequences.size() + 1;
    std::vector<float> appended(newRows * columns);
    for (std::size_t row = 0; row < newRows; ++row) {
        appended[row * columns] = m_timestamps[fileRows + row];
        std::size_t column = 1;
        for (const auto& [name, sequence] : m_sequences) {
            const std::vector<float>& values = sequence.m_data->values();
            appended[row * columns + column++] = values[values.size() - newRows + row];
        }
    }
    // The rows first: readers take no more rows than the header counts, so until the count changes they see
    // the old history. The rows reach the storage before the header does.
    std::ostringstream times;
    writeFloat(times, minTimestamp());
    writeFloat(times, maxTimestamp());
    const std::string timeBytes = times.str();
    const std::array<char, 3> lowCountBytes
        = { char(rows & 0xFF), char((rows >> 8) & 0xFF), char((rows >> 16) & 0xFF) };
    const char topCountByte = char((rows >> 24) & 0xFF);
    const char placeholderTopByte = char(0xFF);
    // Then the row count, one part at a time, so that a cut at any byte leaves the old count or one at least
    // as large as the new one: the top byte becomes 0xFF (a count beyond every row of the file, which a reader
    // takes as all rows that are there), then the three low bytes, then the real top byte.
    QString syncFailure;
    const bool written = file.seek(qint64(expectedSize))
        && channel.write(file, reinterpret_cast<const char*>(appended.data()), appended.size() * 4)
        && channel.sync(file, &syncFailure) && file.seek(12) && channel.write(file, timeBytes.data(), timeBytes.size())
        && file.seek(11) && channel.write(file, &placeholderTopByte, 1) && file.seek(8)
        && channel.write(file, lowCountBytes.data(), lowCountBytes.size()) && file.seek(11)
        && channel.write(file, &topCountByte, 1);
    if (written)
        return true;
    const std::string reason = syncFailure.isEmpty() ? std::string() : " (" + syncFailure.toStdString() + ")";
    qWarning() << "Appending statistics to " << (path + " failed" + reason + ". Rewriting whole file.").c_str();
    return false;
}

void FloatRecorder::extendOrRewriteFile(const std::string& path)
{
    extendOrRewriteFile(path, FileWriteChannel::direct());
}

void FloatRecorder::extendOrRewriteFile(const std::string& path, FileWriteChannel& channel)
{
    if (m_sequences.empty())
        return;
    if (!m_rewriteRequired && tryExtendFile(path, channel)) {
        m_toldFailure.clear();
        return;
    }
    // A history whose folder is not there yet (a world without solids has no rigid folder) has no place: nothing is
    // written, as for an object that saved no frame.
    const QString file = QString::fromStdString(path);
    if (path.empty() || !QFileInfo(QFileInfo(file).absolutePath()).isDir())
        return;
    // A new file replaces the old one only when complete: a crash or a full disk keeps the old history.
    FileReplacement replacement(file, channel);
    if (replacement.open()) {
        writeToStream(replacement.stream());
        if (replacement.commit()) {
            m_toldFailure.clear();
            return;
        }
    }
    // The file on disk is the old one: the next save writes it anew rather than extending it.
    m_rewriteRequired = true;
    const std::string failure = QStringLiteral("Writing of statistics file %1 failed! (%2)")
                                    .arg(file, replacement.errorString())
                                    .toStdString();
    // The save that follows a failed one (a run's end saves the histories again after the step whose save failed)
    // fails alike on a full disk: it is raised, and told once.
    if (failure == m_toldFailure)
        throw IoFailure(failure);
    m_toldFailure = failure;
    throwCritical<IoFailure>(failure);
}

std::size_t FloatRecorder::addColumnIndexFromName(const std::string& name, std::size_t column)
{
    if (column == 0) {
        // A new header: columns of an earlier import no longer apply.
        m_columnIndex.clear();
        const bool timeColumn
            = QString::fromStdString(name).startsWith(QString::fromStdString(m_xAxisColumnName), Qt::CaseInsensitive)
            || equalsIgnoringCase(name, "temperature") || equalsIgnoringCase(name, "deflection")
            || equalsIgnoringCase(name, "velocity");
        if (!timeColumn)
            qWarning() << "CSV import: Interpreting " << name.c_str() << " column as x axis.";
        return 0;
    }
    Sequence& sequence = getOrCreateSequence(StatisticMetaInfo::Identifier(name, StatisticType::None()), std::string());
    m_columnIndex.push_back(sequence.m_data.get());
    return m_columnIndex.size();
}

void FloatRecorder::setNumRows(std::size_t rows)
{
    m_rewriteRequired = true;
    m_timestamps.resize(rows, 0.0f);
    for (auto& [name, sequence] : m_sequences) {
        sequence.m_data->setStartIndex(0);
        sequence.m_data->values().resize(rows, 0.0f);
    }
}

void FloatRecorder::read(std::size_t row, std::size_t column, std::istringstream* cell)
{
    float value = std::numeric_limits<float>::lowest();
    if (cell)
        *cell >> value;
    // Cells outside the rows and columns set up by the import are ignored rather than written out of bounds.
    if (column == 0) {
        if (row < m_timestamps.size())
            m_timestamps[row] = value;
        return;
    }
    if (column > m_columnIndex.size())
        return;
    std::vector<float>& values = m_columnIndex[column - 1]->values();
    if (row < values.size())
        values[row] = value;
}

} // namespace Merix::Core
