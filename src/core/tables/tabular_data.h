#pragma once

#include "core/tables/tabular_data_export_source.h"
#include "core/tables/tabular_data_import_target.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {

/// The column bookkeeping of a table whose columns may hold several components: each column carries a payload
/// (its name, or the column it reads) and a width; each component is one flat column, one cell of a CSV line.
/// The flat entries of a column are consecutive, begin at its `firstFlatIndex` and carry the components 0 to
/// width - 1 in order.
template <class T>
struct FlatColumns
{
    struct ColumnMeta
    {
        T value;
        std::size_t width = 1;
        /// Index of the column's first flat column.
        std::size_t firstFlatIndex = 0;
    };
    struct FlatMeta
    {
        std::size_t column = 0;
        std::size_t component = 0;
    };

    /// Appends a column of `width` components after the existing ones.
    void addColumn(const T& value, std::size_t width)
    {
        const std::size_t index = m_columns.size();
        m_columns.push_back({ value, width, m_flat.size() });
        for (std::size_t component = 0; component < width; ++component)
            m_flat.push_back({ index, component });
    }

    std::vector<ColumnMeta> m_columns;
    std::vector<FlatMeta> m_flat;
};

/// The first flat index whose column is named exactly `name`, or -1 (as std::size_t): a name that denotes a
/// column of several components gives its first component; a flat name ("PositionX") matches nothing.
std::size_t flatColumnsFind(const FlatColumns<std::string>& columns, const std::string& name);

/// A named in-memory table that can be written by the exporters and filled by the CSV reader. It keeps the
/// column registry: each column has a name and a width (its number of components); each component is one flat
/// column, one cell of a CSV line. Storing and reading the cells is the derived table's part.
class TabularData : public TabularDataImportTarget, public TabularDataExportSource
{
public:
    using Columns = FlatColumns<std::string>;

    /// Named "CSVData", without columns.
    TabularData();
    ~TabularData() override;

    /// The name that begins every message of the table.
    const std::string& tableName() const { return m_tableName; }

    /// The first flat column whose column is named `name`, or -1 (as std::size_t) when there is none; the file
    /// column index is not used.
    std::size_t addColumnIndexFromName(const std::string& name, std::size_t fileColumn) override;
    /// The column's name; with `flat` the flat column's name, its column name followed by "X", "Y", "Z", "W" (or
    /// the component number) for a column of several components. An index past the end: critical message and
    /// std::out_of_range, table name followed by "::columnName: columnNumber out of range".
    std::string columnName(std::size_t column, bool flat) const override;
    /// With `flat` the number of flat columns, else the number of columns.
    std::size_t numColumns(bool flat) const override;

    const Columns& columnRegistry() const { return m_columns; }

protected:
    void setTableName(std::string name) { m_tableName = std::move(name); }
    /// Appends a column of `width` components after the existing ones.
    void registerColumn(const std::string& name, std::size_t width);

private:
    std::string m_tableName = "CSVData";
    Columns m_columns;
};

} // namespace Merix::Core
