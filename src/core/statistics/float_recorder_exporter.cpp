#include "core/statistics/float_recorder_exporter.h"

#include "core/statistics/statistic_user.h"
#include "core/tables/csv_interface.h"
#include "core/tables/export_visitor.h"
#include "core/units/unit_types.h"

#include <cmath>
#include <ios>
#include <limits>

namespace Merix::Core {

FloatRecorderExporter::FloatRecorderExporter(
    const FloatRecorder& recorder, const Selector& selector, std::optional<float> step, bool withUnits)
    : m_startTime(recorder.minTimestamp())
    , m_recorder(recorder)
    , m_step(step)
    , m_withUnits(withUnits)
{
    // A step of zero or less (or NaN) would make the row count infinite.
    if (m_step && !(*m_step > 0.0f && std::isfinite(*m_step)))
        m_step.reset();
    std::size_t position = 0;
    for (auto entry = recorder.sequences().begin(); entry != recorder.sequences().end(); ++entry, ++position) {
        if (!selector(entry->second))
            continue;
        m_columnMap.emplace(m_columns.size(), position);
        m_columns.push_back(entry);
    }
}

FloatRecorderExporter::Selector FloatRecorderExporter::selectAll()
{
    return [](const FloatRecorder::Sequence&) { return true; };
}

FloatRecorderExporter::Selector FloatRecorderExporter::selectVisible()
{
    return [](const FloatRecorder::Sequence& sequence) {
        return StatisticUser::isStatisticVisible(sequence.m_metaInfo.get());
    };
}

bool FloatRecorderExporter::exportCSV(const FloatRecorder& recorder, const Selector& selector,
    std::optional<float> step, const QString& path, QString* failure)
{
    const FloatRecorderExporter exporter(recorder, selector, step, false);
    return CsvInterface::writeCSV(exporter, path.toUtf8().toStdString(), ';', std::numeric_limits<float>::quiet_NaN(),
        nullptr, true, true, std::ios::out, failure);
}

Units::Unit FloatRecorderExporter::targetUnit(const FloatRecorder::Sequence& sequence) const
{
    const StatisticMetaInfo& metaInfo = *sequence.m_metaInfo;
    if (m_unitsManager)
        return metaInfo.displayUnit(*m_unitsManager);
    if (m_useBaseUnits)
        return metaInfo.unit().category().baseUnit();
    return metaInfo.unit();
}

std::string FloatRecorderExporter::columnName(std::size_t column, bool) const
{
    if (column == 0) {
        if (!m_withUnits)
            return m_recorder.xAxisColumnName();
        return m_recorder.xAxisColumnName() + " [" + Units::Unit(units::time::seconds()).abbreviation() + "]";
    }
    const SequenceEntry entry = m_columns.at(column - 1);
    const FloatRecorder::Sequence& sequence = entry->second;
    if (!m_withUnits || sequence.m_metaInfo->unit() == Units::Unit::dimensionless())
        return entry->first;
    return entry->first + " [" + targetUnit(sequence).abbreviation() + "]";
}

const std::type_info& FloatRecorderExporter::columnType(std::size_t) const
{
    return typeid(float);
}

bool FloatRecorderExporter::precision7AfterDot(std::size_t column) const
{
    return column == 0;
}

std::size_t FloatRecorderExporter::numColumns(bool) const
{
    return m_columns.size() + 1;
}

std::size_t FloatRecorderExporter::numRows() const
{
    if (!m_step)
        return m_recorder.timestamps().size();
    if (m_recorder.timestamps().empty())
        return 0;
    return static_cast<std::size_t>(std::ceil((m_recorder.maxTimestamp() - m_startTime) / *m_step));
}

float FloatRecorderExporter::rowTime(std::size_t row) const
{
    if (!m_step)
        return m_recorder.timestamps()[row];
    const float step = *m_step;
    return static_cast<float>(row) * step + step * std::floor(m_startTime / step);
}

std::optional<float> FloatRecorderExporter::cellValue(const FloatRecorder::Sequence& sequence, float time) const
{
    const TemporalDataSequence<float>& data = *sequence.m_data;
    if (!data.hasValues() || time < data.timeOf(0) || time > data.timeOf(data.values().size() - 1))
        return std::nullopt;
    const float value = TemporalDataSequence<float>::LinearInterpolator()(data, time);
    if (value == data.undefinedValue())
        return std::nullopt;
    const Units::Unit target = targetUnit(sequence);
    if (target == sequence.m_metaInfo->unit())
        return value;
    return static_cast<float>(sequence.m_metaInfo->unit().convertTo(target, value));
}

void FloatRecorderExporter::accept(std::size_t row, std::size_t column, ExportVisitor& visitor) const
{
    const float time = rowTime(row);
    if (column == 0) {
        visitor.exportVal(time);
        return;
    }
    if (const std::optional<float> value = cellValue(m_columns.at(column - 1)->second, time))
        visitor.exportVal(*value);
    else if (m_undefinedAsNaN)
        visitor.exportVal(std::numeric_limits<float>::quiet_NaN());
}

} // namespace Merix::Core
