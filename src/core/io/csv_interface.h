#pragma once

#include <QtCore/QStringList>

#include <cstddef>
#include <iosfwd>
#include <string>
#include <vector>

namespace Merix::Core {

class ProgressInterface;
class TabularDataImportTarget;

/// Reads character-separated tables whose first line holds the column headers. Lines end with a line feed
/// (a carriage return before it is dropped); fields are not quoted, header fields may be.
class CsvInterface
{
public:
    enum ReturnCode : int {
        ReturnFail = 0,
        ReturnSuccess = 1,
        ReturnFileNotOpened = 4,
        ReturnAborted = 7,
    };

    /// The header line split at every separator, empty parts kept; one leading and one trailing double quote
    /// are removed from each part.
    static QStringList readColumnHeaders(const QString& line, const char& separator);
    /// Reads one data line into `row` of the target, field i into target column indices[i] (negative: skipped).
    /// False for an empty line.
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
    /// may be null; the target is then reset to 0 rows), else ReturnSuccess.
    static int readCSV(TabularDataImportTarget* target, const std::string& path, char separator, std::size_t maxLines,
        ProgressInterface* progress);
};

/// Reads the next line up to the line feed and drops a carriage return at its end.
std::istream& getLineCleaned(std::istream& in, std::string& line);

} // namespace Merix::Core
