#pragma once

#include "core/io/tabular_data_export_source.h"
#include "core/io/tabular_data_import_target.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {

/// A named in-memory table that can be written by the exporters and filled by the CSV reader. It keeps the
/// column registry: each column has a name and a width (its number of components); each component is one flat
/// column, one cell of a CSV line. Storing and reading the cells is the derived table's part.
class TabularData : public TabularDataImportTarget, public TabularDataExportSource
{
public:
    /// The registry of the columns and of their flat columns.
    struct FlatColumns
    {
        struct Column
        {
            std::string name;
            std::size_t width = 1;
            /// Index of the column's first flat column.
            std::size_t firstFlatColumn = 0;
        };
        struct Flat
        {
            std::size_t column = 0;
            std::size_t component = 0;
        };

        std::vector<Column> columns;
        std::vector<Flat> flat;
    };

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

    const FlatColumns& columnRegistry() const { return m_columns; }

protected:
    void setTableName(std::string name) { m_tableName = std::move(name); }
    /// Appends a column of `width` components after the existing ones.
    void registerColumn(const std::string& name, std::size_t width);

private:
    std::string m_tableName = "CSVData";
    FlatColumns m_columns;
};

} // namespace Merix::Core
