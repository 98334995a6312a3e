#include "core/tables/tabular_data.h"

#include "core/utility/error_reporting.h"

#include <stdexcept>

namespace Merix::Core {

TabularData::TabularData() = default;

TabularData::~TabularData() = default;

std::size_t flatColumnsFind(const FlatColumns<std::string>& columns, const std::string& name)
{
    for (std::size_t f = 0; f < columns.m_flat.size(); ++f)
        if (columns.m_columns[columns.m_flat[f].column].value == name)
            return f;
    return static_cast<std::size_t>(-1);
}

std::size_t TabularData::addColumnIndexFromName(const std::string& name, std::size_t)
{
    return flatColumnsFind(m_columns, name);
}

std::string TabularData::columnName(std::size_t column, bool flat) const
{
    if (flat) {
        if (column < m_columns.m_flat.size()) {
            const Columns::FlatMeta& entry = m_columns.m_flat[column];
            const Columns::ColumnMeta& owner = m_columns.m_columns[entry.column];
            return appendOffsetPostfix(owner.value, entry.component, owner.width);
        }
    } else if (column < m_columns.m_columns.size()) {
        return m_columns.m_columns[column].value;
    }
    throwCritical<std::out_of_range>(m_tableName + "::columnName: columnNumber out of range");
}

std::size_t TabularData::numColumns(bool flat) const
{
    return flat ? m_columns.m_flat.size() : m_columns.m_columns.size();
}

void TabularData::registerColumn(const std::string& name, std::size_t width)
{
    m_columns.addColumn(name, width);
}

} // namespace Merix::Core
