#pragma once

#include "core/tables/export_visitor.h"
#include "core/utility/exceptions.h"

#include <QtCore/QStringList>

#include <cstddef>
#include <ios>
#include <iosfwd>
#include <string>
#include <vector>

namespace Merix::Core {

class BufferSet;
struct FileReadRefusal;
class FileWriteChannel;
class ProgressInterface;
class TabularDataExportSource;
class TabularDataImportTarget;

/// What a table reader says of the table at `path` that something other than a regular file is (refusal.notRegular):
/// "The CSV file <path> is not a regular file." for a FIFO, a device, a socket or a folder; "The CSV file <path> cannot
/// be read: it is a symbolic link that leads round in a circle." for a link circle, which is no file of any kind.
QString notRegularTableText(const QString& path, const FileReadRefusal& refusal);

/// The CSV writer's cell writer: empty fields for NaN and for the writer's no-value.
class CSVExportVisitor : public ExportVisitor
{
public:
    CSVExportVisitor(std::ostream& stream, float noValue, char separator = ';');

    /// Default notation; with the precision flag floor(log10 |x|) + 8 significant digits, so up to seven
    /// digits after the point.
    void exportVal(float value) override;
    /// One field per component, each written as a float.
    void exportVal(const Math::vec3f& value) override;
    void exportVal(const Math::vec4f& value) override;
    /// "1" or "0".
    void exportVal(bool value) override;
    /// Decimal.
    void exportVal(unsigned int value) override;

    bool m_precision7AfterDot = false;

private:
    std::ostream& m_stream;
    float m_noValue;
    char m_separator;
};

/// A field of a data line that the reader refuses: readCSVLine throws it, readCSV completes it with the file,
/// the line and the column's header into an InvalidFileError.
class CsvCellError : public InvalidFileError
{
public:
    enum class Reason { NotANumber, OutOfRange, Empty, Missing, UnclosedQuote, Extra };
    CsvCellError(std::size_t field, std::string text, Reason reason);
    ~CsvCellError() override;

    /// The field's 0-based position in the line.
    std::size_t m_field;
    /// The field's text as the file holds it (the content of a quoted field).
    std::string m_text;
    Reason m_reason;
};

/// Reads character-separated tables whose first line holds the column headers. Lines end with a line feed
/// (a carriage return before it is dropped).
///
/// Every field that the target reads must hold a number: blanks, an optional sign, decimal digits with an
/// optional point, an optional exponent (e or E, an optional sign, digits), blanks, of a magnitude single
/// precision holds (tinier ones become 0). Text, "inf", "nan", hexadecimal numbers, a decimal comma and numbers
/// out of range refuse the whole table. A field may be quoted as CSV quotes: in double quotes, which may hold the
/// separator and a doubled quote; the quotes must close before the next separator. An empty field keeps the cell's
/// preset where the target keeps one (TabularDataImportTarget::keepsPresetForEmptyCell) and refuses the table
/// elsewhere. Every separator ends a field, also at the start of a line; only with the blank separator leading
/// blanks are indentation. Header fields may be enclosed in double quotes, which are removed.
class CsvInterface
{
public:
    enum ReturnCode : int {
        ReturnFail = 0,
        ReturnSuccess = 1,
        ReturnFileNotOpened = 4,
        ReturnAborted = 7,
    };

    /// The separators detection chooses from, in the order that breaks ties: blank, tab, ";", ",", ":", "|", "~".
    static constexpr char possibleSeperators[] = { ' ', '\t', ';', ',', ':', '|', '~' };
    static constexpr std::size_t numPossibleSeperators = sizeof(possibleSeperators);
    /// Tables of more header columns are refused before any column is made.
    static constexpr std::size_t kMaxColumns = 10000;

    /// The candidate separator at `index` (0 to 6).
    static char delimiterCharacter(std::size_t index);
    /// Counts each candidate outside double-quoted stretches in the first five lines of the file (an empty
    /// line counts as a line) and takes the first candidate that occurs in the first line and as often in every
    /// line read. True and the separator in `*separator`; false, `*separator` untouched, when the file cannot be
    /// opened, is empty or no candidate qualifies.
    static bool autodetectSeparator(const std::string& path, char* separator);

    /// The header line split at every separator, empty parts kept; one leading and one trailing double quote
    /// are removed from each part.
    static QStringList readColumnHeaders(const QString& line, const char& separator);
    /// The header line of a file as read, split at every separator byte (empty parts kept), each part then read
    /// as UTF-8 and its quotes removed as readColumnHeaders does: a separator byte above 0x7F (a Latin-1
    /// character such as 0xE9) splits the header exactly where it splits the data lines. Every reader of table
    /// headers splits through this.
    static QStringList splitHeaderLine(const std::string& line, char separator);
    /// Reads one data line into `row` of the target, field i into target column indices[i] (negative: skipped).
    /// False for an empty line. A field the target must not read (see the class) throws CsvCellError; the
    /// fields before it are read.
    static bool readCSVLine(const std::string& line, std::size_t row, const std::vector<int>& indices,
        TabularDataImportTarget* target, char separator);
    /// Reads the next line of `in` into `line` first; false when there is none.
    static bool readCSVLine(std::string& line, std::size_t row, const std::vector<int>& indices,
        TabularDataImportTarget* target, char separator, std::ifstream& in);
    /// Non-empty lines of the file; 0 when it cannot be opened.
    static std::size_t getNumberOfLines(const std::string& path);
    /// Appends the target's column for each header of the file. ReturnSuccess, or ReturnFileNotOpened.
    static int mapIndices(
        TabularDataImportTarget* target, const std::string& path, char separator, std::vector<int>& indices);
    /// Reads at most `maxLines` data lines into the target. ReturnFail when there is no data line or the file
    /// cannot be opened (the target is not touched), ReturnAborted after an abort through `progress` (which
    /// may be null; asked also while the lines are counted; the target is then reset to 0 rows), else
    /// ReturnSuccess. Refused, with a critical message and InvalidFileError, before the target is touched: a path
    /// that is no regular file ("The CSV file <path> is not a regular file."), a header of more than kMaxColumns
    /// columns; and while reading, a field the target must not read ("The CSV file <path>, line <n>, column <k>
    /// (<header>): ..."), the target then holding the rows read up to there, for the caller to drop.
    static int readCSV(TabularDataImportTarget* target, const std::string& path, char separator, std::size_t maxLines,
        ProgressInterface* progress);
    /// readCSV with the separator autodetectSeparator finds; ReturnFail, the target untouched, when none is found.
    static int readCSV_AutoSeperator(
        TabularDataImportTarget* target, const std::string& path, std::size_t maxLines, ProgressInterface* progress);
    /// Writes the table to `path`: a header line of the flat column names first when `writeHeader` and
    /// `lineBreakAfterRow` are set, then the rows; cells are joined by the separator, rows by a line feed
    /// (`lineBreakAfterRow`) or the separator, and the file does not end with a line feed. The table goes to a
    /// temporary file that replaces the one at `path` only when complete, so a failure or a crash keeps the
    /// saved file. With the append flag in `mode` the saved content comes first and the new text begins on a
    /// new line; any other mode replaces the file. An abort through `progress` (which may be null; asked once
    /// per block of rows) drops only the temporary file and returns true. False when the file cannot be
    /// written: no temporary file beside `path`, a saved file that cannot be read for an append, a failed write;
    /// `failure`, when given, then receives why as the system gave it ("No space left on device").
    static bool writeCSV(const TabularDataExportSource& source, const std::string& path, char separator,
        float skipValue, ProgressInterface* progress, bool writeHeader, bool lineBreakAfterRow, std::ios::openmode mode,
        QString* failure = nullptr);
    /// As above, the bytes going through `channel`.
    static bool writeCSV(const TabularDataExportSource& source, const std::string& path, char separator,
        float skipValue, ProgressInterface* progress, bool writeHeader, bool lineBreakAfterRow, std::ios::openmode mode,
        FileWriteChannel& channel, QString* failure = nullptr);
    /// Writes the table of one frame of an export over frames (';' between cells, a header, no text for NaN) with
    /// writeCSV. When the file cannot be written: the critical message "Could not write CSV file <path> (<reason>)",
    /// "<path> (<reason>)" added to `unwritten` (the export goes on to its other frames), and false.
    static bool writeFrameTable(
        const TabularDataExportSource& table, const std::string& path, std::vector<std::string>& unwritten);
    /// Writes the items of `set` with writeCSV, through a BufferSetExport of the columns that `requiredFlags` and
    /// `anyFlags` select: a vec3f or vec4f column as one field per component, named with "X", "Y", "Z" ("W")
    /// appended. Nothing is written and no file is made for a null set, for an abort already requested through
    /// `progress`, or when no column is selected. `count` is not used: every item of the set is written.
    /// False only when a file was due and could not be written (writeCSV's answer, with its `failure`), so that
    /// callers can tell the user; true otherwise.
    static bool writeBufferSetToCSV(const BufferSet* set, std::size_t count, const std::string& path,
        unsigned int requiredFlags, unsigned int anyFlags, char separator, float skipValue, ProgressInterface* progress,
        bool writeHeader, bool lineBreakAfterRow, std::ios::openmode mode, QString* failure = nullptr);
};

/// Reads the next line up to the line feed and drops a carriage return at its end.
std::istream& getLineCleaned(std::istream& in, std::string& line);

} // namespace Merix::Core
