#include "core/tables/csv_interface.h"

#include "core/tables/tabular_data_export_source.h"
#include "core/tables/tabular_data_import_target.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace Merix::Core {

namespace {

// Abort and progress are asked once per block of rows, not per row.
constexpr std::size_t kRowsPerProgressPoll = 256;

/// Opens the table at `path` for reading through the opener: false, and nothing logged, for a file that is not there,
/// cannot be read or is no regular file (refuseAllButTextTables tells why).
bool openTable(std::ifstream& in, const std::string& path)
{
    FileReadRefusal refusal;
    return openDataFile(in, QString::fromStdString(path), &refusal);
}

/// Refuses, with the critical message and InvalidFileError naming the file, what at `path` cannot be a table:
/// something other than a regular file, a file that cannot be read and one that holds no text. Nothing there passes:
/// the readers answer a missing file their own way.
void refuseAllButTextTables(const std::string& path)
{
    QFile file;
    FileReadRefusal refusal;
    if (!openDataFile(file, QString::fromStdString(path), QIODevice::ReadOnly, &refusal)) {
        if (refusal.notRegular)
            throwCritical<InvalidFileError>(notRegularTableText(QString::fromStdString(path), refusal).toStdString());
        // "it cannot be read (<reason>)."
        if (!refusal.missing)
            throwCritical<InvalidFileError>("The CSV file " + path + " " + refusal.cause.mid(3).toStdString());
        return;
    }
    if (const QString cause = notTextCause(file); !cause.isEmpty())
        throwCritical<InvalidFileError>("The CSV file " + path + " cannot be read: " + cause.toStdString());
}

/// Copies the file at `path` into `out`: true when it held something, false when it is empty or missing,
/// empty when it exists but cannot be read, with why in `reason`.
std::optional<bool> copySavedContent(const QString& path, std::ostream& out, QString& reason)
{
    QFile saved;
    FileReadRefusal refusal;
    if (!openDataFile(saved, path, QIODevice::ReadOnly, &refusal)) {
        reason = QStringLiteral("the saved file cannot be read to append to it: ") + refusal.cause;
        return refusal.missing ? std::optional<bool>(false) : std::nullopt;
    }
    constexpr qint64 kPiece = qint64(1) << 20;
    bool copied = false;
    while (!saved.atEnd()) {
        const QByteArray piece = saved.read(kPiece);
        if (piece.isEmpty()) {
            reason = QStringLiteral("the saved file cannot be read to append to it: ") + saved.errorString();
            return std::nullopt;
        }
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

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

/// A blank that is not the separator: blanks around a field's text are no part of it.
bool isBlank(char c, char separator)
{
    return (c == ' ' || c == '\t') && c != separator;
}

/// What keeps [begin, end) (without blanks around it) from being a number as the reader documents it, one that
/// single precision holds: NotANumber or OutOfRange; nothing when it is one.
std::optional<CsvCellError::Reason> numberProblem(const char* begin, const char* end)
{
    const char* p = begin;
    if (p != end && (*p == '+' || *p == '-'))
        ++p;
    std::size_t digits = 0;
    for (; p != end && isDigit(*p); ++p)
        ++digits;
    if (p != end && *p == '.') {
        for (++p; p != end && isDigit(*p); ++p)
            ++digits;
    }
    if (digits == 0)
        return CsvCellError::Reason::NotANumber;
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p != end && (*p == '+' || *p == '-'))
            ++p;
        const char* exponent = p;
        while (p != end && isDigit(*p))
            ++p;
        if (p == exponent)
            return CsvCellError::Reason::NotANumber;
    }
    if (p != end)
        return CsvCellError::Reason::NotANumber;
    float value = 0.0f;
    const char* first = *begin == '+' ? begin + 1 : begin;
    if (std::from_chars(first, end, value, std::chars_format::general).ec != std::errc::result_out_of_range)
        return std::nullopt;
    // Out of range both ways: a number too tiny for single precision is read as 0, one too large has no value.
    const std::string text(begin, end);
    if (std::fabs(std::strtod(text.c_str(), nullptr)) < 1.0)
        return std::nullopt;
    return CsvCellError::Reason::OutOfRange;
}

/// At most 40 bytes of a field, printable ASCII as it is and every other byte as \xNN, so that a message
/// holds only text that any reader can show.
std::string printableField(const std::string& text)
{
    constexpr std::size_t kShown = 40;
    std::string shown;
    for (std::size_t i = 0; i < text.size() && i < kShown; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            static const char* const kHex = "0123456789ABCDEF";
            shown += "\\x";
            shown += kHex[c >> 4];
            shown += kHex[c & 0xF];
        }
    }
    if (text.size() > kShown)
        shown += "...";
    return shown;
}

std::string reasonText(const CsvCellError& error)
{
    const std::string field = "\"" + printableField(error.m_text) + "\"";
    switch (error.m_reason) {
    case CsvCellError::Reason::NotANumber:
        return field + " is not a number";
    case CsvCellError::Reason::OutOfRange:
        return field + " is out of the range of a single-precision number";
    case CsvCellError::Reason::Empty:
        return "the field is empty, and this table has no value for an empty field";
    case CsvCellError::Reason::Missing:
        return "the line ends before this field, and this table has no value for a missing field";
    case CsvCellError::Reason::UnclosedQuote:
        return "the quoted field " + field + " does not end with a closing quote before the next separator";
    case CsvCellError::Reason::Extra:
        return "the line holds more fields than the header names, from " + field + " on";
    }
    return field;
}

/// Counts the lines as getNumberOfLines does; empty when `progress` asked to abort (it is asked once per block).
std::optional<std::size_t> countLines(const std::string& path, ProgressInterface* progress)
{
    std::ifstream in;
    if (!openTable(in, path))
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
    for (bool first = true; in; first = false) {
        // A file of one block is counted at once, as it always was; a longer one asks before every further block.
        if (!first && progress && progress->getAbortRequested())
            return std::nullopt;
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

/// The header line of the file split into its column names, and the target's column for each. False when the
/// file cannot be opened. More than CsvInterface::kMaxColumns names: critical message and InvalidFileError.
/// Whether the target refuses a row that does not hold every column it reads (no preset for a missing cell): such a
/// target takes a table only when its lines and header agree.
bool strictTarget(const TabularDataImportTarget& target, const std::vector<int>& indices)
{
    return std::any_of(indices.begin(), indices.end(),
        [&target](int column) { return column >= 0 && !target.keepsPresetForEmptyCell(std::size_t(column)); });
}

bool mapHeaders(TabularDataImportTarget* target, const std::string& path, char separator, std::vector<int>& indices,
    QStringList* names)
{
    std::ifstream in;
    if (!openTable(in, path))
        return false;
    std::string line;
    getLineCleaned(in, line);
    // Counted before anything is split or made: a table of a million columns is refused at once.
    const auto columns = static_cast<std::size_t>(std::count(line.begin(), line.end(), separator)) + 1;
    if (columns > CsvInterface::kMaxColumns)
        throwCritical<InvalidFileError>("The CSV file " + path + " has " + std::to_string(columns)
            + " columns in its header; at most " + std::to_string(CsvInterface::kMaxColumns) + " are read.");
    const QStringList headers = CsvInterface::splitHeaderLine(line, separator);
    for (int k = 0; k < headers.size(); ++k) {
        // A target that skips a column answers the largest size, which becomes -1.
        indices.push_back(static_cast<int>(target->addColumnIndexFromName(headers[k].toStdString(), std::size_t(k))));
    }
    if (names)
        *names = headers;
    return true;
}

} // namespace

QString notRegularTableText(const QString& path, const FileReadRefusal& refusal)
{
    // A link circle is no file of any kind.
    if (refusal.cause.startsWith(QLatin1String("it is a symbolic link")))
        return QStringLiteral("The CSV file %1 cannot be read: %2").arg(path, refusal.cause);
    return QStringLiteral("The CSV file %1 is not a regular file.").arg(path);
}

CsvCellError::CsvCellError(std::size_t field, std::string text, Reason reason)
    : InvalidFileError("field " + std::to_string(field + 1) + ": " + text)
    , m_field(field)
    , m_text(std::move(text))
    , m_reason(reason)
{ }

CsvCellError::~CsvCellError() = default;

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
    std::ifstream in;
    refuseAllButTextTables(path);
    if (!openTable(in, path))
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
    // A line of separators only holds no value: nothing is read, unless a column refuses to keep its preset.
    if (line.find_first_not_of(separator) == std::string::npos) {
        for (std::size_t i = 0; i < indices.size(); ++i)
            if (indices[i] >= 0 && !target->keepsPresetForEmptyCell(static_cast<std::size_t>(indices[i])))
                throw CsvCellError(i, std::string(), CsvCellError::Reason::Empty);
        return true;
    }
    // Only the blank separator may indent a line; any other separator at the start ends an empty first field.
    std::size_t position = separator == ' ' ? line.find_first_not_of(' ') : 0;
    // One stream per thread serves every field: making a stream per field (its locale and buffers) cost more than
    // reading the number. Each field starts from a fresh stream's state and formatting.
    thread_local std::istringstream cell;
    thread_local std::string field;
    thread_local std::string unquoted;
    const std::size_t size = line.size();
    std::size_t i = 0;
    for (; i < indices.size(); ++i) {
        const int column = indices[i];
        const char* begin = line.data() + position;
        const char* end = nullptr;
        std::size_t next = 0;
        std::size_t quote = position;
        while (quote < size && isBlank(line[quote], separator))
            ++quote;
        if (quote < size && line[quote] == '"') {
            // A quoted field: up to the quote that is not doubled, then only blanks before the separator.
            unquoted.clear();
            std::size_t p = quote + 1;
            bool closed = false;
            for (; p < size; ++p) {
                if (line[p] != '"') {
                    unquoted += line[p];
                } else if (p + 1 < size && line[p + 1] == '"') {
                    unquoted += '"';
                    ++p;
                } else {
                    closed = true;
                    ++p;
                    break;
                }
            }
            while (p < size && isBlank(line[p], separator))
                ++p;
            if (!closed || (p < size && line[p] != separator))
                throw CsvCellError(i, line.substr(quote, std::min(size, line.find(separator, quote + 1)) - quote),
                    CsvCellError::Reason::UnclosedQuote);
            next = p;
            begin = unquoted.data();
            end = begin + unquoted.size();
        } else {
            next = std::min(line.find(separator, position), size);
            end = line.data() + next;
        }
        if (column >= 0) {
            while (begin != end && (*begin == ' ' || *begin == '\t'))
                ++begin;
            while (end != begin && (end[-1] == ' ' || end[-1] == '\t'))
                --end;
            const auto targetColumn = static_cast<std::size_t>(column);
            if (begin == end) {
                if (!target->keepsPresetForEmptyCell(targetColumn))
                    throw CsvCellError(i, std::string(), CsvCellError::Reason::Empty);
            } else if (const std::optional<CsvCellError::Reason> problem = numberProblem(begin, end)) {
                throw CsvCellError(i, std::string(begin, end), *problem);
            }
            if (!target->readField(row, targetColumn, begin, end)) {
                field.assign(begin, end);
                cell.str(field);
                cell.clear();
                cell.flags(std::ios_base::skipws | std::ios_base::dec);
                cell.width(0);
                cell.precision(6);
                target->read(row, targetColumn, &cell);
            }
        }
        if (next >= size) {
            ++i;
            break;
        }
        position = next + 1;
        // A value after the last column: the line and the header disagree, and the values may be shifted. Empty
        // fields there (a separator that ends the line) shift nothing.
        if (i + 1 == indices.size()
            && line.find_first_not_of(std::string { separator, ' ', '\t' }, position) != std::string::npos
            && strictTarget(*target, indices))
            throw CsvCellError(i + 1, line.substr(position), CsvCellError::Reason::Extra);
    }
    // The fields the line did not reach keep what the target holds, where it keeps a preset.
    for (; i < indices.size(); ++i)
        if (indices[i] >= 0 && !target->keepsPresetForEmptyCell(static_cast<std::size_t>(indices[i])))
            throw CsvCellError(i, std::string(), CsvCellError::Reason::Missing);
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
    return countLines(path, nullptr).value_or(0);
}

int CsvInterface::mapIndices(
    TabularDataImportTarget* target, const std::string& path, char separator, std::vector<int>& indices)
{
    return mapHeaders(target, path, separator, indices, nullptr) ? ReturnSuccess : ReturnFileNotOpened;
}

int CsvInterface::readCSV(TabularDataImportTarget* target, const std::string& path, char separator,
    std::size_t maxLines, ProgressInterface* progress)
{
    // A device or a pipe has no end to count the lines up to (/dev/zero holds one endless line), and a file of
    // holes or zero bytes no line to split: refused before a line is read.
    refuseAllButTextTables(path);
    if (progress)
        progress->setProgressText(QStringLiteral("Checking number of lines to parse"));
    const std::optional<std::size_t> lines = countLines(path, progress);
    if (!lines) {
        target->setNumRows(0);
        return ReturnAborted;
    }
    const std::size_t count = std::min(*lines > 0 ? *lines - 1 : 0, maxLines);
    if (count == 0)
        return ReturnFail;

    std::vector<int> indices;
    QStringList headers;
    if (!mapHeaders(target, path, separator, indices, &headers) || indices.empty())
        return ReturnFail;
    // Two columns of one name would be read into one, the second over the first.
    if (strictTarget(*target, indices)) {
        std::unordered_map<std::string, int> seen;
        for (int k = 0; k < headers.size(); ++k) {
            const std::string name = headers[k].toUtf8().toStdString();
            const auto [at, added] = seen.try_emplace(name, k);
            if (!added)
                throwCritical<InvalidFileError>("The CSV file " + path + " names the column \"" + name
                    + "\" twice, as columns " + std::to_string(at->second + 1) + " and " + std::to_string(k + 1) + ".");
        }
    }

    const std::size_t step = std::max<std::size_t>(1, (count / 2) / 25);
    if (progress) {
        progress->setProgressRange(0, 50);
        progress->setProgressText(
            QStringLiteral("Parsing ") + QString::number(count) + QStringLiteral(" lines from CSV file"));
    }
    target->setNumRows(count);

    std::ifstream in;
    openTable(in, path);
    std::string line;
    getLineCleaned(in, line);
    std::size_t lineNumber = 1;
    std::size_t rows = 0;
    std::size_t counter = 0;
    // Blank lines are skipped without counting, so every non-empty data line is read.
    while (rows < count && getLineCleaned(in, line)) {
        ++lineNumber;
        try {
            if (!readCSVLine(static_cast<const std::string&>(line), rows, indices, target, separator))
                continue;
        } catch (const CsvCellError& error) {
            const int k = static_cast<int>(error.m_field);
            // The header is UTF-8 as the names were read; the field's bytes are shown escaped.
            const std::string header = k < headers.size() ? headers[k].toUtf8().toStdString() : std::string();
            throwCritical<InvalidFileError>("The CSV file " + path + ", line " + std::to_string(lineNumber)
                + ", column " + std::to_string(error.m_field + 1) + " (\"" + header
                + "\"): " + reasonText(error) + ".");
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
    float skipValue, ProgressInterface* progress, bool writeHeader, bool lineBreakAfterRow, std::ios::openmode mode,
    QString* failure)
{
    return writeCSV(source, path, separator, skipValue, progress, writeHeader, lineBreakAfterRow, mode,
        FileWriteChannel::direct(), failure);
}

bool CsvInterface::writeCSV(const TabularDataExportSource& source, const std::string& path, char separator,
    float skipValue, ProgressInterface* progress, bool writeHeader, bool lineBreakAfterRow, std::ios::openmode mode,
    FileWriteChannel& channel, QString* failure)
{
    const QString filePath = QString::fromStdString(path);
    FileReplacement file(filePath, channel);
    const auto failed = [&](const QString& reason) {
        if (failure)
            *failure = reason.isEmpty() ? QStringLiteral("the system gave no reason") : reason;
        return false;
    };
    if (!file.open())
        return failed(file.errorString());
    std::ostream& out = file.stream();
    // An append writes the saved rows and the new ones into the replacement, so that the file shows either
    // all of its old rows or all of them and the new ones.
    if ((mode & std::ios::app) == std::ios::app) {
        QString unread;
        std::optional<bool> copied = copySavedContent(filePath, out, unread);
        if (!copied)
            return failed(unread);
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
    return file.commit() || failed(file.errorString());
}

bool CsvInterface::writeFrameTable(
    const TabularDataExportSource& table, const std::string& path, std::vector<std::string>& unwritten)
{
    QString failure;
    if (writeCSV(
            table, path, ';', std::numeric_limits<float>::quiet_NaN(), nullptr, true, true, std::ios::out, &failure))
        return true;
    const std::string named = path + " (" + failure.toStdString() + ")";
    logCritical("Could not write CSV file " + named);
    unwritten.push_back(named);
    return false;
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
