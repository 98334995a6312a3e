#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QObject>

#include <cstddef>
#include <sstream>
#include <string>

namespace Merix::Core {

/// Something a table file can be read into: it maps the file's column headers to columns of its own, is
/// told the number of rows, and reads each cell from the text of one field. The reader hands over only fields
/// that hold a finite number (CsvInterface checks them first) or nothing.
class TabularDataImportTarget
{
public:
    virtual ~TabularDataImportTarget();

    /// The column into which the file column with this header is read; `column` is its 0-based position in
    /// the header line.
    virtual std::size_t addColumnIndexFromName(const std::string& name, std::size_t column) = 0;
    /// Reads one cell by formatted extraction from `cell` and stores it at (row, column).
    virtual void read(std::size_t row, std::size_t column, std::istringstream* cell) = 0;
    /// Stores the field text [begin, end) at (row, column) without a stream, when the target can do so with the
    /// result read() would give; false (the default) has the reader call read() with the field instead. Lets a
    /// target of plain numbers skip the stream's formatting machinery.
    virtual bool readField(std::size_t row, std::size_t column, const char* begin, const char* end);
    /// Called before reading with the expected number of rows, and again when fewer were read (0 after an
    /// abort).
    virtual void setNumRows(std::size_t rows);
    /// Whether an empty field of `column` (or a line that ends before it) keeps the value the cell holds, its
    /// preset (true, the default), or refuses the table (false): for a column that has no value a user would
    /// accept in the place of a missing one.
    virtual bool keepsPresetForEmptyCell(std::size_t column) const;
};

} // namespace Merix::Core

Q_DECLARE_INTERFACE(Merix::Core::TabularDataImportTarget, "Core::TabularDataImportTarget")
