#pragma once

#include "core/io/tabular_data_import_target.h"
#include "core/utility/math/vec.h"

#include <QtCore/QString>

#include <cstddef>
#include <sstream>
#include <string>
#include <vector>

namespace Merix::Core {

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
    /// An empty cell keeps the largest float, text that is not a number gives 0. A row or column out of range
    /// is refused with std::out_of_range.
    void read(std::size_t row, std::size_t column, std::istringstream* cell) override;
    void setNumRows(std::size_t rows) override;

    /// Writes the samples as a tensor sample file through a temporary file renamed into place. Positions and
    /// vectors of different counts throw std::runtime_error before anything is written; false when the file
    /// cannot be written (the file at the path then keeps its content).
    bool writeTensorFile(const QString& path) const;

    Math::vec3f m_boxMin;
    Math::vec3f m_boxMax;
    std::vector<std::string> m_columnNames;
    std::vector<Math::vec3f> m_positions;
    std::vector<Math::vec3f> m_vectors;
};

} // namespace Merix::Core
