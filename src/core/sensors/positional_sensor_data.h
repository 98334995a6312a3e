#pragma once

#include "core/buffers/buffer_set.h"
#include "core/tables/tabular_data.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace Merix::Core {

/// Where the values of one measurable quantity live in a PositionalSensorData table.
struct SensorDataInfo
{
    /// Three components, three value columns.
    bool isVectorValued = false;
    /// Chosen for export; sensors write the quantity only when set.
    bool isExported = false;
    /// Index of the quantity's first (or only) value column.
    std::uint64_t firstValueColumn = 0;
};

/// The export table of a sensor that measures per sample: one row per sample with its position (column 0,
/// "Position") and the values of the quantities chosen for export, one column each (scalar or three
/// components). Values are stored column-wise, one float vector per component. The row count is the number of
/// positions and holds only while every value column is as long; every row access checks that.
///
/// Failures are logged as critical messages and thrown as std::out_of_range, the text being the table name
/// followed by a fixed suffix; the table is left unchanged.
///
/// Rows may be filled from parallel tasks as long as each task writes its own rows and looks up only names that
/// have an entry already; everything that changes the table's shape runs while no other thread uses it.
class PositionalSensorData : public TabularData
{
public:
    /// A table named `name` with the column "Position" and a not-exported entry for every measurable quantity.
    PositionalSensorData(const std::string& name, const std::vector<std::string>& measurableNames);
    ~PositionalSensorData() override;

    /// Makes `name` an exported column after the existing ones (its entry created if absent) with one or three
    /// new, empty value columns.
    void addValueColumn(const std::string& name, bool isVectorValued);
    /// The entry of `name`; a name without entry gets a default one (not exported).
    SensorDataInfo& sensorDataInfo(const std::string& name) { return m_sensorDataInfo[name]; }

    /// Positions and every value column resized to `rows`; new cells are 0.
    void setNumRows(std::size_t rows) override;
    /// The number of positions; value columns of another length: ":NumPositions and NumValues do not match!".
    std::size_t numRows() const override;
    /// "::write: row out of range".
    void setRowPosition(std::size_t row, const Math::vec3f& position);
    /// Value column `column` (a quantity's first value column, plus 1 or 2 for y and z) at `row`:
    /// "::write: row or column out of range".
    void setRowValue(std::size_t row, std::size_t column, float value);
    std::size_t numValueColumns() const { return m_values.size(); }
    /// The table as a new buffer set: one column per table column, named as it, float for one component and
    /// vec3f for three, flag 8 (shown to scripts), one item per row. A repeated column name is refused by the set
    /// ("Buffer name <name> already in use!").
    std::unique_ptr<BufferSet> toBufferSet() const;

    /// float for a column of one component, vec3f for three, void otherwise.
    const std::type_info& columnType(std::size_t column) const override;
    /// Positions only.
    bool precision7AfterDot(std::size_t column) const override;
    /// A whole column of the row: "::write: row out of range", "::write: column out of range".
    void accept(std::size_t row, std::size_t column, ExportVisitor& visitor) const override;
    /// One flat cell: a float read by formatted extraction over the lowest float (so a blank cell keeps that
    /// value, text that is no number gives 0). "::read: row out of range", "::read: column out of range".
    void read(std::size_t row, std::size_t flatColumn, std::istringstream* cell) override;

private:
    [[noreturn]] void fail(const char* suffix) const;

    std::unordered_map<std::string, SensorDataInfo> m_sensorDataInfo;
    std::vector<Math::vec3f> m_positions;
    std::vector<std::vector<float>> m_values;
};

} // namespace Merix::Core
