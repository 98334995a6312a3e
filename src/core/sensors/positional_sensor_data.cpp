#include "core/sensors/positional_sensor_data.h"

#include "core/tables/export_visitor.h"
#include "core/utility/error_reporting.h"

#include <algorithm>
#include <limits>
#include <sstream>
#include <stdexcept>

namespace Merix::Core {

namespace {

constexpr std::size_t kPositionalFlatColumns = 3;

} // namespace

PositionalSensorData::PositionalSensorData(const std::string& name, const std::vector<std::string>& measurableNames)
{
    setTableName(name);
    registerColumn("Position", 3);
    for (const std::string& measurable : measurableNames)
        m_sensorDataInfo.try_emplace(measurable);
}

PositionalSensorData::~PositionalSensorData() = default;

void PositionalSensorData::fail(const char* suffix) const
{
    throwCritical<std::out_of_range>(tableName() + suffix);
}

void PositionalSensorData::addValueColumn(const std::string& name, bool isVectorValued)
{
    const std::size_t width = isVectorValued ? 3 : 1;
    SensorDataInfo& info = m_sensorDataInfo[name];
    info = { isVectorValued, true, m_values.size() };
    registerColumn(name, width);
    m_values.resize(m_values.size() + width);
}

std::unique_ptr<BufferSet> PositionalSensorData::toBufferSet() const
{
    // The flag of the columns scripts see, as the formats' buffer-set export sets it.
    constexpr std::uint32_t kScriptVisible = 8;
    const std::size_t rows = numRows();
    auto set = std::make_unique<BufferSet>();
    std::size_t value = 0;
    for (const Columns::ColumnMeta& column : columnRegistry().m_columns) {
        BufferSet::AbstractBuffer* target = nullptr;
        if (column.width == 3)
            target = set->addUniqueBuffer<Math::vec3f>(column.value, false, nullptr, Math::vec3f(0.0f, 0.0f, 0.0f));
        else
            target = set->addUniqueBuffer<float>(column.value, false, nullptr, 0.0f);
        target->setFlags(target->flags() | kScriptVisible);
    }
    set->resize(rows);
    bool first = true;
    for (const Columns::ColumnMeta& column : columnRegistry().m_columns) {
        if (first) {
            first = false;
            std::copy(
                m_positions.begin(), m_positions.end(), set->getTypedBuffer<Math::vec3f>(column.value)->typedData());
            continue;
        }
        if (column.width == 3) {
            Math::vec3f* items = set->getTypedBuffer<Math::vec3f>(column.value)->typedData();
            for (std::size_t row = 0; row < rows; ++row)
                items[row] = Math::vec3f(m_values[value][row], m_values[value + 1][row], m_values[value + 2][row]);
        } else {
            std::copy(
                m_values[value].begin(), m_values[value].end(), set->getTypedBuffer<float>(column.value)->typedData());
        }
        value += column.width;
    }
    return set;
}

void PositionalSensorData::setNumRows(std::size_t rows)
{
    m_positions.resize(rows, Math::vec3f(0.0f, 0.0f, 0.0f));
    for (std::vector<float>& column : m_values)
        column.resize(rows, 0.0f);
}

std::size_t PositionalSensorData::numRows() const
{
    const std::size_t rows = m_positions.size();
    for (const std::vector<float>& column : m_values)
        if (column.size() != rows)
            fail(":NumPositions and NumValues do not match!");
    return rows;
}

void PositionalSensorData::setRowPosition(std::size_t row, const Math::vec3f& position)
{
    if (row >= numRows())
        fail("::write: row out of range");
    m_positions[row] = position;
}

void PositionalSensorData::setRowValue(std::size_t row, std::size_t column, float value)
{
    if (row >= numRows() || column >= m_values.size())
        fail("::write: row or column out of range");
    m_values[column][row] = value;
}

const std::type_info& PositionalSensorData::columnType(std::size_t column) const
{
    const std::size_t width = columnRegistry().m_columns.at(column).width;
    if (width == 1)
        return typeid(float);
    if (width == 3)
        return typeid(Math::vec3f);
    return typeid(void);
}

bool PositionalSensorData::precision7AfterDot(std::size_t column) const
{
    return column == 0;
}

void PositionalSensorData::accept(std::size_t row, std::size_t column, ExportVisitor& visitor) const
{
    if (row >= numRows())
        fail("::write: row out of range");
    if (column >= numColumns(false))
        fail("::write: column out of range");
    if (column == 0) {
        visitor.exportVal(m_positions[row]);
        return;
    }
    const Columns::ColumnMeta& entry = columnRegistry().m_columns[column];
    const std::size_t value = entry.firstFlatIndex - kPositionalFlatColumns;
    if (entry.width == 3)
        visitor.exportVal(Math::vec3f(m_values[value][row], m_values[value + 1][row], m_values[value + 2][row]));
    else
        visitor.exportVal(m_values[value][row]);
}

void PositionalSensorData::read(std::size_t row, std::size_t flatColumn, std::istringstream* cell)
{
    if (row >= numRows())
        fail("::read: row out of range");
    if (flatColumn >= numColumns(true))
        fail("::read: column out of range");
    float value = -std::numeric_limits<float>::max();
    if (cell)
        *cell >> value;
    if (flatColumn < kPositionalFlatColumns)
        m_positions[row][static_cast<int>(flatColumn)] = value;
    else
        m_values[flatColumn - kPositionalFlatColumns][row] = value;
}

} // namespace Merix::Core
