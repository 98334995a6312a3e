#include "core/tables/csv_interface.h"

#include "core/tables/tabular_data_export_source.h"
#include "core/tables/tabular_data_import_target.h"
#include "core/utility/file_replacement.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace Merix::Core {

namespace {

// Abort and progress are asked once per block of rows, not per row.
constexpr std::size_t kRowsPerProgressPoll = 256;

/// Copies the file at `path` into `out`: true when it held something, false when it is empty or missing,
/// empty when it exists but cannot be read.
std::optional<bool> copySavedContent(const QString& path, std::ostream& out)
{
    QFile saved(path);
    if (!saved.exists())
        return false;
    if (!saved.open(QIODevice::ReadOnly))
        return std::nullopt;
    constexpr qint64 kPiece = qint64(1) << 20;
    bool copied = false;
    while (!saved.atEnd()) {
        const QByteArray piece = saved.read(kPiece);
        if (piece.isEmpty())
            return std::nullopt;
        out.write(piece.constData(), piece.size());
        copied = true;
    }
    return copied;
}

// Detection looks at the first lines only.
constexpr std::size_t kLinesForSeparatorDetection = 5;

using SeparatorCounts = std::array<std::size_t, CsvInterface::numPossibleSeperators>;

/// How often each candidate separator occurs in `line` outside double-quoted stretches.
SeparatorCounts countSeparators(const std::string& line)
{
    SeparatorCounts counts {};
    bool quoted = false;
    for (const char c : line) {
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        if (quoted)
            continue;
        for (std::size_t k = 0; k < counts.size(); ++k) {
            if (c == CsvInterface::possibleSeperators[k])
                ++counts[k];
        }
    }
    return counts;
}

/// One leading and one trailing double quote of a header.
void removeQuotes(QString& header)
{
    if (header.startsWith(QLatin1Char('"')))
        header.remove(0, 1);
    if (header.endsWith(QLatin1Char('"')))
        header.chop(1);
}

} // namespace

std::istream& getLineCleaned(std::istream& in, std::string& line)
{
    if (std::getline(in, line) && !line.empty() && line.back() == '\r')
        line.pop_back();
    return in;
}

char CsvInterface::delimiterCharacter(std::size_t index)
{
    if (index >= numPossibleSeperators)
        throw std::out_of_range("CsvInterface::delimiterCharacter: index out of range");
    return possibleSeperators[index];
}

bool CsvInterface::autodetectSeparator(const std::string& path, char* separator)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::vector<SeparatorCounts> lines;
    std::string line;
    while (lines.size() < kLinesForSeparatorDetection && getLineCleaned(in, line))
        lines.push_back(countSeparators(line));
    if (lines.empty())
        return false;
    for (std::size_t k = 0; k < numPossibleSeperators; ++k) {
        const std::size_t first = lines.front()[k];
        if (first == 0)
            continue;
        if (std::all_of(lines.begin(), lines.end(), [&](const SeparatorCounts& counts) { return counts[k] == first; })) {
            *separator = possibleSeperators[k];
            return true;
        }
    }
    return false;
}

QStringList CsvInterface::readColumnHeaders(const QString& line, const char& separator)
{
    QStringList headers = line.split(QLatin1Char(separator), Qt::KeepEmptyParts, Qt::CaseSensitive);
    for (QString& header : headers)
        removeQuotes(header);
    return headers;
}

QStringList CsvInterface::splitHeaderLine(const std::string& line, char separator)
{
    QStringList headers;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(separator, start);
        const std::size_t length = (end == std::string::npos ? line.size() : end) - start;
        QString header = QString::fromUtf8(line.data() + start, static_cast<int>(length));
        removeQuotes(header);
        headers += header;
        if (end == std::string::npos)
            return headers;
        start = end + 1;
    }
}

bool CsvInterface::readCSVLine(const std::string& line, std::size_t row, const std::vector<int>& indices,
    TabularDataImportTarget* target, char separator)
{
    if (line.empty())
        return false;
    std::size_t position = line.find_first_not_of(separator);
    if (position == std::string::npos)
        return true;
    // One stream per thread serves every field: making a stream per field (its locale and buffers) cost more than
    // reading the number. Each field starts from a fresh stream's state and formatting.
    thread_local std::istringstream cell;
    thread_local std::string field;
    for (int column : indices) {
        const std::size_t next = std::min(line.find(separator, position), line.size());
        if (column >= 0
            && !target->readField(row, static_cast<std::size_t>(column), line.data() + position, line.data() + next)) {
            field.assign(line, position, next - position);
            cell.str(field);
            cell.clear();
            cell.flags(std::ios_base::skipws | std::ios_base::dec);
            cell.width(0);
            cell.precision(6);
            target->read(row, static_cast<std::size_t>(column), &cell);
        }
        if (next == line.size())
            break;
        position = next + 1;
    }
    return true;
}

bool CsvInterface::readCSVLine(std::string& line, std::size_t row, const std::vector<int>& indices,
    TabularDataImportTarget* target, char separator, std::ifstream& in)
{
    if (!getLineCleaned(in, line))
        return false;
    return readCSVLine(static_cast<const std::string&>(line), row, indices, target, separator);
}

std::size_t CsvInterface::getNumberOfLines(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return 0;
    // Counted block by block, as getLineCleaned would read them: a line counts when something is left of it once
    // one carriage return before its end is removed.
    std::vector<char> block(std::size_t(1) << 20);
    std::size_t count = 0;
    std::size_t length = 0;
    char last = 0;
    const auto lineEnds = [&] {
        if (length > 1 || (length == 1 && last != '\r'))
            ++count;
        length = 0;
    };
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        const std::streamsize got = in.gcount();
        if (got <= 0)
            break;
        const char* p = block.data();
        const char* const end = p + got;
        while (p < end) {
            const auto* lineFeed = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
            const char* stop = lineFeed ? lineFeed : end;
            if (stop > p) {
                length += static_cast<std::size_t>(stop - p);
                last = stop[-1];
            }
            if (!lineFeed)
                break;
            lineEnds();
            p = lineFeed + 1;
        }
    }
    lineEnds();
    return count;
}

int CsvInterface::mapIndices(
    TabularDataImportTarget* target, const std::string& path, char separator, std::vector<int>& indices)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return ReturnFileNotOpened;
    std::string line;
    getLineCleaned(in, line);
    const QStringList headers = splitHeaderLine(line, separator);
    for (int k = 0; k < headers.size(); ++k) {
        // A target that skips a column answers the largest size, which becomes -1.
        indices.push_back(static_cast<int>(target->addColumnIndexFromName(headers[k].toStdString(), std::size_t(k))));
    }
    return ReturnSuccess;
}

int CsvInterface::readCSV(TabularDataImportTarget* target, const std::string& path, char separator,
    std::size_t maxLines, ProgressInterface* progress)
{
    if (progress)
        progress->setProgressText(QStringLiteral("Checking number of lines to parse"));
    const std::size_t lines = getNumberOfLines(path);
    const std::size_t count = std::min(lines > 0 ? lines - 1 : 0, maxLines);
    if (count == 0)
        return ReturnFail;

    std::vector<int> indices;
    if (mapIndices(target, path, separator, indices) != ReturnSuccess || indices.empty())
        return ReturnFail;

    const std::size_t step = std::max<std::size_t>(1, (count / 2) / 25);
    if (progress) {
        progress->setProgressRange(0, 50);
        progress->setProgressText(
            QStringLiteral("Parsing ") + QString::number(count) + QStringLiteral(" lines from CSV file"));
    }
    target->setNumRows(count);

    std::ifstream in(path, std::ios::binary);
    std::string line;
    getLineCleaned(in, line);
    std::size_t rows = 0;
    std::size_t counter = 0;
    // Blank lines are skipped without counting, so every non-empty data line is read.
    while (rows < count && in) {
        if (!readCSVLine(line, rows, indices, target, separator, in)) {
            if (!in)
                break;
            continue;
        }
        ++rows;
        if (!progress)
            continue;
        if (counter == step) {
            if (progress->getAbortRequested()) {
                target->setNumRows(0);
                return ReturnAborted;
            }
            progress->setProgress(int(rows / step));
            counter = 0;
        } else {
            ++counter;
        }
    }
    if (rows < count)
        target->setNumRows(rows);
    return ReturnSuccess;
}

int CsvInterface::readCSV_AutoSeperator(
    TabularDataImportTarget* target, const std::string& path, std::size_t maxLines, ProgressInterface* progress)
{
    char separator = 0;
    if (!autodetectSeparator(path, &separator))
        return ReturnFail;
    return readCSV(target, path, separator, maxLines, progress);
}

bool CsvInterface::writeCSV(const TabularDataExportSource& source, const std::string& path, char separator,
    float skipValue, ProgressInterface* progress, bool writeHeader, bool lineBreakAfterRow, std::ios::openmode mode)
{
    return writeCSV(
        source, path, separator, skipValue, progress, writeHeader, lineBreakAfterRow, mode, FileWriteChannel::direct());
}

bool CsvInterface::writeCSV(const TabularDataExportSource& source, const std::string& path, char separator,
    float skipValue, ProgressInterface* progress, bool writeHeader, bool lineBreakAfterRow, std::ios::openmode mode,
    FileWriteChannel& channel)
{
    const QString filePath = QString::fromStdString(path);
    FileReplacement file(filePath, channel);
    if (!file.open())
        return false;
    std::ostream& out = file.stream();
    // An append writes the saved rows and the new ones into the replacement, so that the file shows either
    // all of its old rows or all of them and the new ones.
    if ((mode & std::ios::app) == std::ios::app) {
        std::optional<bool> copied = copySavedContent(filePath, out);
        if (!copied)
            return false;
        // The writer ends a file without a line break, so appended text begins on a line of its own.
        if (*copied)
            out << '\n';
    }
    const std::size_t rows = source.numRows();
    const int lastProgress = static_cast<int>(std::min<std::size_t>(rows, std::numeric_limits<int>::max()));
    if (progress) {
        progress->setProgressText(QStringLiteral("Exporting to CSV..."));
        progress->setProgressRange(0, lastProgress);
    }
    if (writeHeader && lineBreakAfterRow) {
        const std::size_t columns = source.numColumns(true);
        for (std::size_t column = 0; column < columns; ++column) {
            if (column > 0)
                out << separator;
            out << source.columnName(column, true);
        }
        if (rows > 0)
            out << '\n';
    }

    CSVExportVisitor visitor(out, skipValue, separator);
    const std::size_t columns = source.numColumns(false);
    for (std::size_t row = 0; row < rows; ++row) {
        if (progress && row % kRowsPerProgressPoll == 0) {
            if (progress->getAbortRequested())
                break;
            progress->setProgress(static_cast<int>(std::min<std::size_t>(row, std::size_t(lastProgress))));
        }
        for (std::size_t column = 0; column < columns; ++column) {
            visitor.m_precision7AfterDot = source.precision7AfterDot(column);
            source.accept(row, column, visitor);
            if (column + 1 < columns)
                out << separator;
        }
        if (row + 1 < rows)
            out << (lineBreakAfterRow ? '\n' : separator);
    }
    if (progress && progress->getAbortRequested()) {
        // Only the unfinished replacement goes; the file saved at the path stays as it was.
        file.discard();
        return true;
    }
    return file.commit();
}

CSVExportVisitor::CSVExportVisitor(std::ostream& stream, float noValue, char separator)
    : m_stream(stream)
    , m_noValue(noValue)
    , m_separator(separator)
{ }

void CSVExportVisitor::exportVal(float value)
{
    if (std::isnan(value) || value == m_noValue)
        return;
    // An infinite value has no digit count; it keeps the default precision.
    if (!m_precision7AfterDot || value == 0.0f || !std::isfinite(value)) {
        m_stream << value;
        return;
    }
    const std::streamsize previous = m_stream.precision();
    m_stream.precision(static_cast<std::streamsize>(std::floor(std::log10(std::abs(value)))) + 8);
    m_stream << value;
    m_stream.precision(previous);
}

void CSVExportVisitor::exportVal(const Math::vec3f& value)
{
    for (int k = 0; k < 3; ++k) {
        if (k > 0)
            m_stream << m_separator;
        exportVal(value[k]);
    }
}

void CSVExportVisitor::exportVal(const Math::vec4f& value)
{
    for (int k = 0; k < 4; ++k) {
        if (k > 0)
            m_stream << m_separator;
        exportVal(value[k]);
    }
}

void CSVExportVisitor::exportVal(bool value)
{
    m_stream << (value ? '1' : '0');
}

void CSVExportVisitor::exportVal(unsigned int value)
{
    m_stream << value;
}

} // namespace Merix::Core
