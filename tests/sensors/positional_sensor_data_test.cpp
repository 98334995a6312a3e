// The export table of per-sample sensor data: its column layout, rows, cell access and checks, the reading of
// CSV cells, and what the CSV writer and the buffer-set exporter make of it.

#include "common/expect_critical.h"
#include "common/file_text.h"
#include "core/buffers/buffer_set.h"
#include "core/buffers/buffer_set_export.h"
#include "core/sensors/positional_sensor_data.h"
#include "core/tables/csv_interface.h"
#include "core/tables/export_visitor.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <ios>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using namespace Core;
using Math::vec3f;

/// Records the cells handed to it, as text.
class CellRecorder : public ExportVisitor
{
public:
    void exportVal(float value) override { cells.push_back("f" + std::to_string(value)); }
    void exportVal(const vec3f& value) override
    {
        cells.push_back(
            "v" + std::to_string(value[0]) + "," + std::to_string(value[1]) + "," + std::to_string(value[2]));
    }

    std::vector<std::string> cells;
};

/// "Table" with a scalar A and a three-component B exported (value columns 0 and 1 to 3), the measurable C not.
PositionalSensorData abTable()
{
    PositionalSensorData table("Table", { "A", "B", "C" });
    table.addValueColumn("A", false);
    table.addValueColumn("B", true);
    return table;
}

TEST(PositionalSensorData, ANewTableHoldsOnlyThePositionColumn)
{
    PositionalSensorData table("ForceSensorData", { "Pressure", "Shear" });
    EXPECT_EQ(table.tableName(), "ForceSensorData");
    EXPECT_EQ(table.numRows(), 0u);
    EXPECT_EQ(table.numColumns(false), 1u);
    EXPECT_EQ(table.numColumns(true), 3u);
    EXPECT_EQ(table.columnName(0, false), "Position");
    EXPECT_EQ(table.columnType(0), typeid(vec3f));
    EXPECT_TRUE(table.precision7AfterDot(0));
    EXPECT_FALSE(table.sensorDataInfo("Pressure").isExported);
    EXPECT_EQ(table.numValueColumns(), 0u);
}

TEST(PositionalSensorData, QuantitiesBecomeColumnsInTheOrderTheyAreAdded)
{
    PositionalSensorData table = abTable();
    EXPECT_EQ(table.numColumns(false), 3u);
    EXPECT_EQ(table.numColumns(true), 7u);
    EXPECT_EQ(table.numValueColumns(), 4u);
    const std::vector<std::string> flat = { "PositionX", "PositionY", "PositionZ", "A", "BX", "BY", "BZ" };
    for (std::size_t f = 0; f < flat.size(); ++f)
        EXPECT_EQ(table.columnName(f, true), flat[f]) << f;
    EXPECT_EQ(table.columnName(1, false), "A");
    EXPECT_EQ(table.columnName(2, false), "B");
    EXPECT_EQ(table.columnType(1), typeid(float));
    EXPECT_EQ(table.columnType(2), typeid(vec3f));
    EXPECT_FALSE(table.precision7AfterDot(1));
    EXPECT_FALSE(table.precision7AfterDot(2));

    const SensorDataInfo a = table.sensorDataInfo("A");
    const SensorDataInfo b = table.sensorDataInfo("B");
    EXPECT_TRUE(a.isExported);
    EXPECT_FALSE(a.isVectorValued);
    EXPECT_EQ(a.firstValueColumn, 0u);
    EXPECT_TRUE(b.isExported);
    EXPECT_TRUE(b.isVectorValued);
    EXPECT_EQ(b.firstValueColumn, 1u);
    EXPECT_FALSE(table.sensorDataInfo("C").isExported);
    EXPECT_FALSE(table.sensorDataInfo("never listed").isExported);

    EXPECT_EQ(table.addColumnIndexFromName("B", 0), 4u);
    EXPECT_EQ(static_cast<int>(table.addColumnIndexFromName("missing", 0)), -1);
    expectCriticalThrow<std::out_of_range>(
        [&] { static_cast<void>(table.columnName(7, true)); }, "Table::columnName: columnNumber out of range");
}

TEST(PositionalSensorData, RowsStartAtZeroAndShrinkFromTheEnd)
{
    PositionalSensorData table = abTable();
    table.setNumRows(2);
    EXPECT_EQ(table.numRows(), 2u);
    table.setRowPosition(0, vec3f(1.0f, 2.0f, 3.0f));
    for (std::size_t column = 0; column < 4; ++column)
        table.setRowValue(0, column, 10.0f + static_cast<float>(column));

    CellRecorder second;
    for (std::size_t column = 0; column < 3; ++column)
        table.accept(1, column, second);
    EXPECT_EQ(second.cells,
        (std::vector<std::string> { "v0.000000,0.000000,0.000000", "f0.000000", "v0.000000,0.000000,0.000000" }));

    table.setNumRows(1);
    CellRecorder first;
    for (std::size_t column = 0; column < 3; ++column)
        table.accept(0, column, first);
    EXPECT_EQ(first.cells,
        (std::vector<std::string> { "v1.000000,2.000000,3.000000", "f10.000000", "v11.000000,12.000000,13.000000" }));
}

TEST(PositionalSensorData, AccessOutsideTheTableFailsWithTheTableNameAndChangesNothing)
{
    struct Case
    {
        const char* what;
        std::function<void(PositionalSensorData&)> access;
        std::string text;
    };
    CellRecorder visitor;
    std::istringstream cell("1");
    const std::vector<Case> cases = {
        { "value row", [](PositionalSensorData& t) { t.setRowValue(2, 0, 1.0f); },
            "Table::write: row or column out of range" },
        { "value column", [](PositionalSensorData& t) { t.setRowValue(0, 4, 1.0f); },
            "Table::write: row or column out of range" },
        { "position row", [](PositionalSensorData& t) { t.setRowPosition(2, vec3f(1.0f, 1.0f, 1.0f)); },
            "Table::write: row out of range" },
        { "export row", [&](PositionalSensorData& t) { t.accept(2, 0, visitor); }, "Table::write: row out of range" },
        { "export column", [&](PositionalSensorData& t) { t.accept(0, 3, visitor); },
            "Table::write: column out of range" },
        { "read row", [&](PositionalSensorData& t) { t.read(2, 0, &cell); }, "Table::read: row out of range" },
        { "read column", [&](PositionalSensorData& t) { t.read(0, 7, &cell); }, "Table::read: column out of range" },
    };
    for (const Case& c : cases) {
        PositionalSensorData table = abTable();
        table.setNumRows(2);
        SCOPED_TRACE(c.what);
        expectCriticalThrow<std::out_of_range>([&] { c.access(table); }, c.text);
        CellRecorder cells;
        for (std::size_t row = 0; row < 2; ++row)
            for (std::size_t column = 0; column < 3; ++column)
                table.accept(row, column, cells);
        EXPECT_EQ(cells.cells.size(), 6u);
        for (const std::string& text : cells.cells)
            EXPECT_TRUE(text == "f0.000000" || text == "v0.000000,0.000000,0.000000") << text;
    }
    EXPECT_TRUE(visitor.cells.empty());
}

TEST(PositionalSensorData, AQuantityAddedAfterRowsMakesEveryRowAccessFailUntilResized)
{
    PositionalSensorData table = abTable();
    table.setNumRows(3);
    table.addValueColumn("C", false);
    const std::string mismatch = "Table:NumPositions and NumValues do not match!";
    CellRecorder visitor;
    std::istringstream cell("1");
    expectCriticalThrow<std::out_of_range>([&] { static_cast<void>(table.numRows()); }, mismatch);
    expectCriticalThrow<std::out_of_range>([&] { table.setRowValue(0, 0, 1.0f); }, mismatch);
    expectCriticalThrow<std::out_of_range>([&] { table.setRowPosition(0, vec3f(0.0f, 0.0f, 0.0f)); }, mismatch);
    expectCriticalThrow<std::out_of_range>([&] { table.accept(0, 0, visitor); }, mismatch);
    expectCriticalThrow<std::out_of_range>([&] { table.read(0, 0, &cell); }, mismatch);
    table.setNumRows(3);
    EXPECT_EQ(table.numRows(), 3u);
    EXPECT_EQ(table.sensorDataInfo("C").firstValueColumn, 4u);

    // Before the first rows nothing fails.
    PositionalSensorData empty = abTable();
    empty.setNumRows(0);
    empty.addValueColumn("C", false);
    EXPECT_EQ(empty.numRows(), 0u);
}

TEST(PositionalSensorData, ReadingACellStoresWhatTheExtractionLeaves)
{
    struct Case
    {
        std::size_t flatColumn;
        const char* text;
        float expected;
    };
    const float lowest = -std::numeric_limits<float>::max();
    const std::vector<Case> cases = {
        { 4, "1.5", 1.5f },
        { 3, "-2", -2.0f },
        { 1, "7.25", 7.25f },
        { 6, "", lowest },
        { 0, "   ", lowest },
        { 5, "abc", 0.0f },
    };
    for (const Case& c : cases) {
        PositionalSensorData table = abTable();
        table.setNumRows(2);
        std::istringstream cell(c.text);
        table.read(1, c.flatColumn, &cell);
        CellRecorder cells;
        table.accept(1, c.flatColumn < 3 ? 0 : (c.flatColumn == 3 ? 1 : 2), cells);
        vec3f position(0.0f, 0.0f, 0.0f);
        std::vector<float> values(4, 0.0f);
        if (c.flatColumn < 3)
            position[static_cast<int>(c.flatColumn)] = c.expected;
        else
            values[c.flatColumn - 3] = c.expected;
        CellRecorder expected;
        expected.exportVal(position);
        expected.exportVal(values[0]);
        expected.exportVal(vec3f(values[1], values[2], values[3]));
        const std::string& want = c.flatColumn < 3 ? expected.cells[0] : expected.cells[c.flatColumn == 3 ? 1 : 2];
        ASSERT_EQ(cells.cells.size(), 1u);
        EXPECT_EQ(cells.cells[0], want) << c.flatColumn << " '" << c.text << "'";
    }
}

TEST(PositionalSensorData, WithoutQuantitiesTheRowsAreThePositions)
{
    PositionalSensorData table("Plain", {});
    table.setNumRows(2);
    EXPECT_EQ(table.numRows(), 2u);
    CellRecorder visitor;
    table.accept(1, 0, visitor);
    EXPECT_EQ(visitor.cells.size(), 1u);
    expectCriticalThrow<std::out_of_range>([&] { table.accept(0, 1, visitor); }, "Plain::write: column out of range");
}

TEST(PositionalSensorData, AQuantityAddedTwicePointsToItsNewColumns)
{
    PositionalSensorData table = abTable();
    table.addValueColumn("A", false);
    EXPECT_EQ(table.numColumns(false), 4u);
    EXPECT_EQ(table.columnName(3, false), "A");
    EXPECT_EQ(table.sensorDataInfo("A").firstValueColumn, 4u);
    table.setNumRows(1);
    table.setRowValue(0, 4, 3.0f);
    CellRecorder cells;
    table.accept(0, 1, cells);
    table.accept(0, 3, cells);
    EXPECT_EQ(cells.cells, (std::vector<std::string> { "f0.000000", "f3.000000" }));
}

TEST(PositionalSensorData, IsWrittenAsCsvAndCopiedIntoABufferSet)
{
    PositionalSensorData table = abTable();
    table.setNumRows(2);
    table.setRowPosition(0, vec3f(1.5f, 0.0f, -2.0f));
    table.setRowValue(0, 0, std::numeric_limits<float>::quiet_NaN());
    table.setRowValue(1, 3, 4.0f);

    QTemporaryDir dir;
    const std::string path = (dir.path() + QStringLiteral("/table.csv")).toStdString();
    ASSERT_TRUE(CsvInterface::writeCSV(
        table, path, ';', std::numeric_limits<float>::quiet_NaN(), nullptr, true, true, std::ios::out));
    EXPECT_EQ(readFileText(QString::fromStdString(path)),
        "PositionX;PositionY;PositionZ;A;BX;BY;BZ\n1.5;0;-2;;0;0;0\n0;0;0;0;0;0;4");

    const std::unique_ptr<BufferSet> set = BufferSetExporter::writeToBufferSet(table);
    ASSERT_EQ(set->numItems(), 2u);
    EXPECT_EQ(set->getTypedBuffer<vec3f>("Position")->typedData()[0], vec3f(1.5f, 0.0f, -2.0f));
    EXPECT_EQ(set->getTypedBuffer<vec3f>("B")->typedData()[1], vec3f(0.0f, 0.0f, 4.0f));
    EXPECT_EQ(set->getTypedBuffer<float>("A")->typedData()[1], 0.0f);
}

TEST(PositionalSensorData, ItsOwnBufferSetEqualsTheFormatsExport)
{
    PositionalSensorData table = abTable();
    table.setNumRows(3);
    table.setRowPosition(2, vec3f(1.5f, 0.25f, -2.0f));
    table.setRowValue(0, 0, 7.0f);
    table.setRowValue(1, 1, 4.0f);
    table.setRowValue(2, 3, -1.0f);
    const std::unique_ptr<BufferSet> own = table.toBufferSet();
    const std::unique_ptr<BufferSet> reference = BufferSetExporter::writeToBufferSet(table);
    ASSERT_EQ(own->numItems(), reference->numItems());
    ASSERT_EQ(own->buffers().size(), reference->buffers().size());
    for (std::size_t k = 0; k < own->buffers().size(); ++k) {
        const BufferSet::AbstractBuffer& a = *own->buffers()[k];
        const BufferSet::AbstractBuffer& b = *reference->buffers()[k];
        EXPECT_EQ(a.name(), b.name());
        EXPECT_EQ(a.typeIndex(), b.typeIndex()) << a.name();
        EXPECT_EQ(a.flags() & 8u, b.flags() & 8u) << a.name();
    }
    for (const char* name : { "Position", "B" })
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(own->getTypedBuffer<vec3f>(name)->typedData()[i],
                reference->getTypedBuffer<vec3f>(name)->typedData()[i])
                << name << i;
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(own->getTypedBuffer<float>("A")->typedData()[i], reference->getTypedBuffer<float>("A")->typedData()[i])
            << i;
}

} // namespace
} // namespace Merix::Test
