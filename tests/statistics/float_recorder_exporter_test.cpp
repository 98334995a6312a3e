#include "core/objects/units_manager.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/float_recorder_exporter.h"
#include "core/statistics/statistic.h"
#include "core/tables/export_visitor.h"
#include "core/units/unit_types.h"

#include "common/file_text.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::readFileText;

namespace {

using M = StatisticMetaInfo;
using Identifier = StatisticMetaInfo::Identifier;

/// Collects the cells handed over; a cell without call stays empty.
class CellVisitor : public ExportVisitor
{
public:
    void exportVal(float value) override { cell = value; }
    std::optional<float> cell;
};

std::optional<float> cellOf(const FloatRecorderExporter& exporter, std::size_t row, std::size_t column)
{
    CellVisitor visitor;
    exporter.accept(row, column, visitor);
    return visitor.cell;
}

std::shared_ptr<M> metaInfo(const std::string& name, const Units::Unit& unit)
{
    auto info = std::make_shared<M>(Identifier(name, StatisticType::None()), M::MsgStatistic);
    info->setUnit(unit);
    return info;
}

/// Rows at the given times; each statistic logs its value where it has one.
void record(FloatRecorder& recorder, float time, const std::vector<std::pair<std::shared_ptr<M>, float>>& values)
{
    std::vector<Statistic> row;
    for (const auto& [info, value] : values)
        row.emplace_back(info, QVariant(value));
    recorder.appendRecord(time, row);
}

} // namespace

TEST(FloatRecorderExporter, AnEmptyRecorderHasAHeaderAndNoRows)
{
    FloatRecorder recorder;
    for (const std::optional<float> step : { std::optional<float>(), std::optional<float>(0.02f) }) {
        const FloatRecorderExporter exporter(recorder, FloatRecorderExporter::selectAll(), step, true);
        EXPECT_EQ(exporter.numRows(), 0u);
        EXPECT_EQ(exporter.numColumns(false), 1u);
        EXPECT_EQ(exporter.columnName(0, true), "time [s]");
    }
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("empty.csv"));
    EXPECT_TRUE(FloatRecorderExporter::exportCSV(recorder, FloatRecorderExporter::selectAll(), std::nullopt, path));
    EXPECT_EQ(readFileText(path), "time");
}

TEST(FloatRecorderExporter, ColumnsFollowTheSelectionAndCarryUnits)
{
    FloatRecorder recorder;
    const auto depth = metaInfo("Depth", Units::Unit(units::length::millimeters()));
    const auto count = metaInfo("Count", Units::Unit::dimensionless());
    const auto hidden = metaInfo("Secret", Units::Unit(units::length::meters()));
    hidden->setHidden(true);
    record(recorder, 0.5f, { { depth, 250.0f }, { count, 3.0f }, { hidden, 1.0f } });

    const FloatRecorderExporter visible(recorder, FloatRecorderExporter::selectVisible(), std::nullopt, true);
    ASSERT_EQ(visible.numColumns(true), 3u);
    EXPECT_EQ(visible.columnName(1, true), "Count");
    EXPECT_EQ(visible.columnName(2, true), "Depth [mm]");
    EXPECT_EQ(visible.columnType(2), typeid(float));
    EXPECT_TRUE(visible.precision7AfterDot(0));
    EXPECT_FALSE(visible.precision7AfterDot(1));
    EXPECT_THROW(visible.columnName(3, true), std::out_of_range);
    CellVisitor visitor;
    EXPECT_THROW(visible.accept(0, 3, visitor), std::out_of_range);

    FloatRecorderExporter all(recorder, FloatRecorderExporter::selectAll(), std::nullopt, true);
    EXPECT_EQ(all.numColumns(false), 4u);
    EXPECT_EQ(all.columnName(3, true), "Secret [m]");

    // Base units: millimetres are written in metres, and so named.
    all.setUseBaseUnits(true);
    EXPECT_EQ(all.columnName(2, true), "Depth [m]");
    EXPECT_FLOAT_EQ(*cellOf(all, 0, 2), 0.25f);
    EXPECT_EQ(*cellOf(all, 0, 1), 3.0f);

    // Display units of the scene win over base units.
    MerixCore::registerCustomQVariantTypes();
    Scene scene;
    depth->setUserUnit(Units::Unit(units::length::centimeters()), *scene.unitsManager());
    all.setUseDisplayUnits(scene.unitsManager());
    EXPECT_EQ(all.columnName(2, true), "Depth [cm]");
    EXPECT_FLOAT_EQ(*cellOf(all, 0, 2), 25.0f);
    EXPECT_EQ(all.columnName(0, true), "time [s]");
}

TEST(FloatRecorderExporter, CellsOutsideAStatisticsRecordedSpanAreEmpty)
{
    FloatRecorder recorder;
    const auto early = metaInfo("Early", Units::Unit::dimensionless());
    const auto late = metaInfo("Late", Units::Unit::dimensionless());
    for (int row = 0; row < 12; ++row) {
        std::vector<std::pair<std::shared_ptr<M>, float>> values { { early, float(row) } };
        if (row >= 10)
            values.emplace_back(late, 100.0f + float(row));
        if (row == 11)
            values.front().second = std::numeric_limits<float>::lowest();
        record(recorder, 0.1f * float(row), values);
    }
    FloatRecorderExporter exporter(recorder, FloatRecorderExporter::selectAll(), std::nullopt, false);
    ASSERT_EQ(exporter.numRows(), 12u);
    ASSERT_EQ(exporter.columnName(2, false), "Late");
    for (std::size_t row = 0; row < 10; ++row)
        EXPECT_EQ(cellOf(exporter, row, 2), std::nullopt) << row;
    EXPECT_EQ(cellOf(exporter, 10, 2), 110.0f);
    EXPECT_EQ(cellOf(exporter, 3, 1), 3.0f);
    EXPECT_EQ(cellOf(exporter, 11, 1), std::nullopt);
    EXPECT_EQ(cellOf(exporter, 11, 0), 0.1f * 11.0f);

    exporter.setExportUndefinedAsNaN();
    const std::optional<float> nanCell = cellOf(exporter, 0, 2);
    ASSERT_TRUE(nanCell.has_value());
    EXPECT_TRUE(std::isnan(*nanCell));
}

TEST(FloatRecorderExporter, ResamplesOnTheStepGrid)
{
    FloatRecorder recorder;
    const auto level = metaInfo("Level", Units::Unit::dimensionless());
    record(recorder, 0.01f, { { level, 1.0f } });
    record(recorder, 1.0f, { { level, 100.0f } });
    const FloatRecorderExporter exporter(recorder, FloatRecorderExporter::selectAll(), 0.02f, false);
    ASSERT_EQ(exporter.numRows(), 50u);
    EXPECT_EQ(cellOf(exporter, 0, 0), 0.0f);
    EXPECT_FLOAT_EQ(*cellOf(exporter, 49, 0), 0.98f);
    // 0.0 lies before the statistic's first value.
    EXPECT_EQ(cellOf(exporter, 0, 1), std::nullopt);
    EXPECT_NEAR(*cellOf(exporter, 1, 1), 1.0f + 99.0f * (0.02f - 0.01f) / 0.99f, 1e-5f);

    // A step that is no positive number exports the recorded rows.
    for (const float step : { 0.0f, -0.5f, std::numeric_limits<float>::quiet_NaN() }) {
        const FloatRecorderExporter unsampled(recorder, FloatRecorderExporter::selectAll(), step, false);
        EXPECT_EQ(unsampled.numRows(), 2u);
    }
}

TEST(FloatRecorderExporter, WritesTheStatisticsCsv)
{
    FloatRecorder recorder;
    const auto height = metaInfo("Height", Units::Unit(units::length::meters()));
    const auto flow = metaInfo("Flow", Units::Unit::dimensionless());
    record(recorder, 0.125f, { { height, 1.5f } });
    record(recorder, 1.0f / 3.0f, { { height, 2.0f }, { flow, std::numeric_limits<float>::quiet_NaN() } });
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("stats.csv"));
    ASSERT_TRUE(FloatRecorderExporter::exportCSV(recorder, FloatRecorderExporter::selectAll(), std::nullopt, path));
    EXPECT_EQ(readFileText(path), "time;Flow;Height\n0.125;;1.5\n0.3333333;;2");
    EXPECT_FALSE(FloatRecorderExporter::exportCSV(
        recorder, FloatRecorderExporter::selectAll(), std::nullopt, dir.filePath(QStringLiteral("no/such/dir.csv"))));
}
