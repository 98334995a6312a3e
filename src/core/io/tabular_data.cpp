#include "core/io/tabular_data.h"

#include "core/utility/error_reporting.h"

#include <stdexcept>

namespace Merix::Core {

TabularData::TabularData() = default;

TabularData::~TabularData() = default;

std::size_t TabularData::addColumnIndexFromName(const std::string& name, std::size_t)
{
    for (std::size_t f = 0; f < m_columns.flat.size(); ++f)
        if (m_columns.columns[m_columns.flat[f].column].name == name)
            return f;
    return static_cast<std::size_t>(-1);
}

std::string TabularData::columnName(std::size_t column, bool flat) const
{
    if (flat) {
        if (column < m_columns.flat.size()) {
            const FlatColumns::Flat& entry = m_columns.flat[column];
            const FlatColumns::Column& owner = m_columns.columns[entry.column];
            return appendOffsetPostfix(owner.name, entry.component, owner.width);
        }
    } else if (column < m_columns.columns.size()) {
        return m_columns.columns[column].name;
    }
    throwCritical<std::out_of_range>(m_tableName + "::columnName: columnNumber out of range");
}

std::size_t TabularData::numColumns(bool flat) const
{
    return flat ? m_columns.flat.size() : m_columns.columns.size();
}

void TabularData::registerColumn(const std::string& name, std::size_t width)
{
    const std::size_t index = m_columns.columns.size();
    m_columns.columns.push_back({ name, width, m_columns.flat.size() });
    for (std::size_t component = 0; component < width; ++component)
        m_columns.flat.push_back({ index, component });
}

} // namespace Merix::Core
