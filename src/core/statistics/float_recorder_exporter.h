#pragma once

#include "core/statistics/float_recorder.h"
#include "core/tables/tabular_data_export_source.h"
#include "core/units/unit.h"

#include <QtCore/QString>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace Merix::Core {

class DefaultUnits;

/// A statistics history as a table: the time column, then one float column per selected sequence, one row
/// per recorded row or resampled at a fixed step, values optionally converted. The recorder must outlive
/// the exporter and keep its sequences and time stamps while the exporter is in use.
class FloatRecorderExporter : public TabularDataExportSource
{
public:
    using Selector = std::function<bool(const FloatRecorder::Sequence&)>;

    /// A `step` that is not a positive number means no resampling.
    FloatRecorderExporter(
        const FloatRecorder& recorder, const Selector& selector, std::optional<float> step, bool withUnits);

    static Selector selectAll();
    /// Leaves hidden statistics out.
    static Selector selectVisible();
    /// Writes a CSV file (';', cells without value empty, no unit in the column names); false when it could not be
    /// written, with why in `failure` when given (CsvInterface::writeCSV).
    static bool exportCSV(const FloatRecorder& recorder, const Selector& selector, std::optional<float> step,
        const QString& path, QString* failure = nullptr);

    /// Values in the display units of the scene.
    void setUseDisplayUnits(const DefaultUnits* unitsManager) { m_unitsManager = unitsManager; }
    /// Without a units manager: values in the base unit of their category.
    void setUseBaseUnits(bool useBaseUnits) { m_useBaseUnits = useBaseUnits; }
    /// Cells without a value are handed over as NaN instead of not at all.
    void setExportUndefinedAsNaN() { m_undefinedAsNaN = true; }
    Units::Unit targetUnit(const FloatRecorder::Sequence& sequence) const;

    /// Throws std::out_of_range for a column beyond the table.
    std::string columnName(std::size_t column, bool flat) const override;
    const std::type_info& columnType(std::size_t column) const override;
    /// The time column.
    bool precision7AfterDot(std::size_t column) const override;
    std::size_t numColumns(bool flat) const override;
    std::size_t numRows() const override;
    /// Throws std::out_of_range for a column beyond the table.
    void accept(std::size_t row, std::size_t column, ExportVisitor& visitor) const override;

private:
    using SequenceEntry = std::map<std::string, FloatRecorder::Sequence>::const_iterator;

    float rowTime(std::size_t row) const;
    std::optional<float> cellValue(const FloatRecorder::Sequence& sequence, float time) const;

    float m_startTime;
    const FloatRecorder& m_recorder;
    std::optional<float> m_step;
    bool m_withUnits;
    const DefaultUnits* m_unitsManager = nullptr;
    bool m_useBaseUnits = false;
    /// Data column (after the time column) to the sequence's position in the recorder's map order.
    std::map<std::size_t, std::size_t> m_columnMap;
    bool m_undefinedAsNaN = false;
    /// The sequences of m_columnMap, looked up once.
    std::vector<SequenceEntry> m_columns;
};

} // namespace Merix::Core
