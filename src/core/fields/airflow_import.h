#pragma once

#include "core/tables/tabular_data_import_target.h"
#include "core/utility/math/vec.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace Merix::Core {

class ProgressInterface;

/// Collects the sample rows of a table (position x, y, z, then the vector components, in the order of the
/// column names) and writes them as a tensor sample file.
class AirflowImport : public TabularDataImportTarget
{
public:
    AirflowImport();
    ~AirflowImport() override;

    /// The place of `name` among the column names; std::size_t(-1) for a name not held.
    std::size_t addColumnIndexFromName(const std::string& name, std::size_t column) override;
    /// Stores one cell: a position coordinate (columns 0 to 2, which also grow the box) or a vector component.
    /// The reader hands over numbers only. A row or column out of range is refused with std::out_of_range.
    void read(std::size_t row, std::size_t column, std::istringstream* cell) override;
    void setNumRows(std::size_t rows) override;
    /// False: a sample without its position or its vector has no value a user would accept in their place (the
    /// largest float would be a position at the end of the world, a wind of 3.4e38 m/s), so an empty or missing
    /// cell refuses the table.
    bool keepsPresetForEmptyCell(std::size_t column) const override;

    /// Writes the samples as a tensor sample file through a temporary file renamed into place. Positions and
    /// vectors of different counts throw std::runtime_error before anything is written; false when the file
    /// cannot be written (the file at the path then keeps its content).
    bool writeTensorFile(const QString& path) const;

    /// The CSV reader of the import formats, which lie above the fields: it registers itself here when the library
    /// loads, so that the tensor field's import reads tables through the one reader there is.
    struct TableReader
    {
        enum class Result { Failed, Read, Aborted };
        /// The header line, as the file holds it, split at the separator byte as the data lines are.
        QStringList (*splitHeaders)(const std::string& line, char separator) = nullptr;
        /// Reads at most `maxLines` data lines of the table at `path` into the target.
        Result (*read)(TabularDataImportTarget* target, const std::string& path, char separator, std::size_t maxLines,
            ProgressInterface* progress)
            = nullptr;
    };
    static void registerTableReader(const TableReader& reader);
    /// Throws std::runtime_error when no reader is registered.
    static const TableReader& tableReader();

    Math::vec3f m_boxMin;
    Math::vec3f m_boxMax;
    std::vector<std::string> m_columnNames;
    std::vector<Math::vec3f> m_positions;
    std::vector<Math::vec3f> m_vectors;
};

} // namespace Merix::Core
