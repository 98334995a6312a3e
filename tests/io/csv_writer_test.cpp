#include "core/buffers/buffer_set.h"
#include "core/buffers/buffer_set_export.h"
#include "core/tables/csv_interface.h"
#include "core/tables/export_visitor.h"
#include "core/tables/tabular_data.h"
#include "core/tables/tabular_data_export_source.h"
#include "core/utility/progress_interface.h"

#include "common/cutting_channel.h"
#include "common/expect_critical.h"
#include "common/file_text.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <typeindex>
#include <vector>

using namespace Merix::Core;
namespace Math = Merix::Math;
using Merix::Test::CuttingChannel;
using Merix::Test::readFileText;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

/// A table of optional floats; the flat header names differ from the plain ones to show which is asked.
class Table : public TabularDataExportSource
{
public:
    Table(std::vector<std::string> names, std::vector<std::vector<std::optional<float>>> rows)
        : m_names(std::move(names))
        , m_rows(std::move(rows))
    { }

    std::string columnName(std::size_t column, bool flat) const override
    {
        return flat ? m_names.at(column) : "unflat";
    }
    const std::type_info& columnType(std::size_t) const override { return typeid(float); }
    bool precision7AfterDot(std::size_t column) const override { return column == 0; }
    std::size_t numColumns(bool) const override { return m_names.size(); }
    std::size_t numRows() const override { return m_rows.size(); }
    void accept(std::size_t row, std::size_t column, ExportVisitor& visitor) const override
    {
        if (const std::optional<float>& cell = m_rows.at(row).at(column))
            visitor.exportVal(*cell);
    }

private:
    std::vector<std::string> m_names;
    std::vector<std::vector<std::optional<float>>> m_rows;
};

/// Requests an abort once the writer reported progress `abortAtRow` or more.
class AbortingProgress : public EmptyProgressImpl
{
public:
    explicit AbortingProgress(int abortAtRow)
        : m_abortAtRow(abortAtRow)
    { }
    bool getAbortRequested() override
    {
        ++abortQuestions;
        return m_progress >= m_abortAtRow;
    }
    void setProgress(int value) override
    {
        m_progress = value;
        values.push_back(value);
    }
    void setProgressText(const QString& text) override { texts.push_back(text); }

    std::vector<QString> texts;
    std::vector<int> values;
    int abortQuestions = 0;

private:
    int m_abortAtRow;
    int m_progress = 0;
};

/// Rows 0, 1, 2, ... of one column.
std::vector<std::vector<std::optional<float>>> rowsCounting(int count)
{
    std::vector<std::vector<std::optional<float>>> rows;
    for (int row = 0; row < count; ++row)
        rows.push_back({ float(row) });
    return rows;
}

} // namespace

TEST(CsvWriter, WritesHeaderAndRowsWithoutTrailingLineBreak)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("table.csv")).toStdString();
    const Table table({ "time", "a", "b" },
        { { 0.5f, 1.0f, std::nullopt }, { 1.0f / 3.0f, kNaN, -7.0f }, { 1234.5678f, 99.0f, 2.5f } });
    ASSERT_TRUE(CsvInterface::writeCSV(table, path, ';', -7.0f, nullptr, true, true, std::ios::out));
    // NaN, the skip value and cells without value stay empty; the precision column shows seven digits after
    // the point (significant digits permitting).
    EXPECT_EQ(readFileText(QString::fromStdString(path)), "time;a;b\n0.5;1;\n0.3333333;;\n1234.567749;99;2.5");

    // Writing again truncates.
    const Table small({ "time" }, { { 2.0f } });
    ASSERT_TRUE(CsvInterface::writeCSV(small, path, ';', kNaN, nullptr, true, true, std::ios::out));
    EXPECT_EQ(readFileText(QString::fromStdString(path)), "time\n2");
}

TEST(CsvWriter, VectorsNaNAndThePrecisionFlagAsWritten)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("set.csv")).toStdString();
    BufferSet set;
    BufferSet::TypedBufferRef<Math::vec3f> positions;
    BufferSet::TypedBufferRef<unsigned int> ids;
    set.addUniqueBuffer<Math::vec3f>("Position", false, &positions);
    set.addUniqueBuffer<unsigned int>("ID", false, &ids);
    set.resize(2);
    positions[0] = Math::vec3f(1.0f, 2.0f, 3.0f);
    positions[1] = Math::vec3f(kNaN, 0.5f, 1e-7f);
    ids[0] = 7;
    ids[1] = 8;
    ASSERT_TRUE(
        CsvInterface::writeBufferSetToCSV(&set, 2, path, 0, 0, ';', kNaN, nullptr, true, true, std::ios::out));
    EXPECT_EQ(readFileText(QString::fromStdString(path)), "PositionX;PositionY;PositionZ;ID\n1;2;3;7\n;0.5;1e-07;8");

    // The first column carries the precision flag, the second does not.
    const Table table({ "flagged", "plain" }, { { 123.456f, 123.456f }, { 12345.678f, 12345.678f }, { 1.0f, 1.0f } });
    ASSERT_TRUE(CsvInterface::writeCSV(table, path, ';', kNaN, nullptr, true, true, std::ios::out));
    EXPECT_EQ(readFileText(QString::fromStdString(path)),
        "flagged;plain\n123.4560013;123.456\n12345.6777344;12345.7\n1;1");
}

TEST(CsvWriter, HeaderOnlyWithBothFlagsAndRowsJoinedOtherwise)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("table.csv")).toStdString();
    const Table table({ "x", "y" }, { { 1.0f, 2.0f }, { 3.0f, 4.0f } });
    ASSERT_TRUE(CsvInterface::writeCSV(table, path, ',', kNaN, nullptr, true, false, std::ios::out));
    EXPECT_EQ(readFileText(QString::fromStdString(path)), "1,2,3,4");
    ASSERT_TRUE(CsvInterface::writeCSV(table, path, ',', kNaN, nullptr, false, true, std::ios::out));
    EXPECT_EQ(readFileText(QString::fromStdString(path)), "1,2\n3,4");
    // Appended text begins on a new line, with or without line breaks between its rows; a file that does not
    // exist yet begins with the first cell.
    ASSERT_TRUE(CsvInterface::writeCSV(table, path, ',', kNaN, nullptr, false, false, std::ios::app));
    EXPECT_EQ(readFileText(QString::fromStdString(path)), "1,2\n3,4\n1,2,3,4");
    ASSERT_TRUE(CsvInterface::writeCSV(table, path, ',', kNaN, nullptr, false, true, std::ios::app));
    EXPECT_EQ(readFileText(QString::fromStdString(path)), "1,2\n3,4\n1,2,3,4\n1,2\n3,4");
    const std::string fresh = dir.filePath(QStringLiteral("fresh.csv")).toStdString();
    ASSERT_TRUE(CsvInterface::writeCSV(table, fresh, ',', kNaN, nullptr, false, false, std::ios::app));
    EXPECT_EQ(readFileText(QString::fromStdString(fresh)), "1,2,3,4");

    const Table empty({ "x", "y" }, {});
    ASSERT_TRUE(CsvInterface::writeCSV(empty, path, ',', kNaN, nullptr, true, true, std::ios::out));
    EXPECT_EQ(readFileText(QString::fromStdString(path)), "x,y");
}

TEST(CsvWriter, InfiniteValuesAndTinyOnesInThePrecisionColumn)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("table.csv")).toStdString();
    const Table table({ "t" }, { { std::numeric_limits<float>::infinity() }, { 0.0f }, { 1e-12f }, { -0.001234567f } });
    ASSERT_TRUE(CsvInterface::writeCSV(table, path, ';', kNaN, nullptr, true, true, std::ios::out));
    EXPECT_EQ(readFileText(QString::fromStdString(path)), "t\ninf\n0\n1e-12\n-0.0012346");
}

TEST(CsvWriter, AnAbortKeepsTheSavedFileAndAnUnopenablePathFails)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("table.csv"));
    const Table table({ "x" }, { { 1.0f }, { 2.0f }, { 3.0f } });
    // An abort of a first export leaves no file.
    AbortingProgress progress(0);
    EXPECT_TRUE(CsvInterface::writeCSV(table, path.toStdString(), ';', kNaN, &progress, true, true, std::ios::out));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_EQ(progress.texts, std::vector<QString> { QStringLiteral("Exporting to CSV...") });

    AbortingProgress never(100);
    EXPECT_TRUE(CsvInterface::writeCSV(table, path.toStdString(), ';', kNaN, &never, true, true, std::ios::out));
    EXPECT_EQ(readFileText(path), "x\n1\n2\n3");

    // An aborted re-export and an aborted append keep the saved export as it was, and leave nothing beside it.
    const Table longer({ "y" }, rowsCounting(600));
    AbortingProgress midway(300);
    EXPECT_TRUE(CsvInterface::writeCSV(longer, path.toStdString(), ';', kNaN, &midway, true, true, std::ios::out));
    EXPECT_EQ(readFileText(path), "x\n1\n2\n3");
    AbortingProgress appending(0);
    EXPECT_TRUE(CsvInterface::writeCSV(table, path.toStdString(), ';', kNaN, &appending, false, true, std::ios::app));
    EXPECT_EQ(readFileText(path), "x\n1\n2\n3");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
        QStringList { QStringLiteral("table.csv") });

    EXPECT_FALSE(CsvInterface::writeCSV(table, dir.filePath(QStringLiteral("missing/table.csv")).toStdString(), ';',
        kNaN, nullptr, true, true, std::ios::out));
    // A folder at the path is not replaced.
    EXPECT_FALSE(
        CsvInterface::writeCSV(table, dir.path().toStdString(), ';', kNaN, nullptr, true, true, std::ios::out));
    EXPECT_TRUE(QFileInfo(dir.path()).isDir());
}

TEST(CsvWriter, ProgressAndAbortAreAskedOncePerBlockOfRows)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("table.csv"));
    const Table table({ "y" }, rowsCounting(600));
    AbortingProgress progress(10000);
    ASSERT_TRUE(CsvInterface::writeCSV(table, path.toStdString(), ';', kNaN, &progress, true, true, std::ios::out));
    EXPECT_EQ(progress.values, (std::vector<int> { 0, 256, 512 }));
    // Once per block and once after the rows.
    EXPECT_EQ(progress.abortQuestions, 4);
    EXPECT_EQ(readFileText(path).substr(0, 10), "y\n0\n1\n2\n3\n");
}

TEST(CsvWriter, ACutAtAnyByteLeavesTheOldExportOrTheNewOne)
{
    const Table before({ "time", "a" }, { { 0.5f, 1.0f }, { 1.0f, 2.0f } });
    const Table after(
        { "time", "a", "b" }, { { 0.5f, 1.0f, 3.0f }, { 1.0f, std::nullopt, 4.0f }, { 1.5f, 5.0f, 6.0f } });
    struct Case
    {
        const char* name;
        std::ios::openmode mode;
        bool header;
    };
    for (const Case& mode : { Case { "replace", std::ios::out, true }, Case { "append", std::ios::app, false } }) {
        SCOPED_TRACE(mode.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("table.csv"));
        const auto write = [&](const Table& table, FileWriteChannel& channel) {
            return CsvInterface::writeCSV(
                table, path.toStdString(), ';', kNaN, nullptr, mode.header, true, mode.mode, channel);
        };
        ASSERT_TRUE(CsvInterface::writeCSV(before, path.toStdString(), ';', kNaN, nullptr, true, true, std::ios::out));
        const std::string oldText = readFileText(path);
        const auto restoreOld
            = [&] { std::ofstream(path.toStdString(), std::ios::binary | std::ios::trunc) << oldText; };
        CuttingChannel unlimited;
        ASSERT_TRUE(write(after, unlimited));
        const std::string newText = readFileText(path);
        ASSERT_NE(newText, oldText);
        ASSERT_EQ(unlimited.written(), newText.size());

        for (std::size_t budget = 0; budget < unlimited.written(); ++budget) {
            SCOPED_TRACE(budget);
            restoreOld();
            std::string atCut;
            CuttingChannel channel(budget, [&] { atCut = readFileText(path); });
            EXPECT_FALSE(write(after, channel));
            ASSERT_TRUE(channel.wasCut());
            EXPECT_EQ(atCut, oldText);
            EXPECT_EQ(readFileText(path), oldText);
        }
        EXPECT_EQ(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList { QStringLiteral("table.csv") });
    }
}

namespace {

/// A set of two items with a column of each exportable element type, one of another type and a disabled one.
class BufferSetRows
{
public:
    BufferSetRows()
    {
        BufferSet::TypedBufferRef<Math::vec3f> positions;
        BufferSet::TypedBufferRef<unsigned int> ids;
        BufferSet::TypedBufferRef<bool> onSurface;
        BufferSet::TypedBufferRef<float> areas;
        BufferSet::TypedBufferRef<Math::vec4f> colors;
        set.addUniqueBuffer<Math::vec3f>("position", false, &positions)->setFlags(2);
        set.addUniqueBuffer<double>("skipped type", false)->setFlags(2);
        set.addUniqueBuffer<unsigned int>("ID", false, &ids)->setFlags(16);
        set.addDisabledUniqueBuffer<float>("disabled", false)->setFlags(2);
        set.addUniqueBuffer<bool>("isOnSurface", false, &onSurface)->setFlags(4);
        set.addUniqueBuffer<float>("surfaceArea", false, &areas)->setFlags(10);
        set.addUniqueBuffer<Math::vec4f>("tint", false, &colors)->setFlags(0);
        set.resize(2);
        positions[0] = Math::vec3f(0.5f, -1.0f, 1.0f / 3.0f);
        positions[1] = Math::vec3f(1234567.0f, kNaN, 0.0f);
        ids[0] = 4000000000u;
        ids[1] = 7;
        onSurface[0] = true;
        areas[0] = kNaN;
        areas[1] = -2.0f;
        colors[1] = Math::vec4f(1.0f, 2.0f, 3.0f, 4.0f);
    }

    BufferSet set;
};

std::vector<std::string> names(const TabularDataExportSource& source, bool flat)
{
    std::vector<std::string> result;
    for (std::size_t column = 0; column < source.numColumns(flat); ++column)
        result.push_back(source.columnName(column, flat));
    return result;
}

} // namespace

TEST(BufferSetExport, SelectsEnabledColumnsOfTheFiveTypesByFlags)
{
    const BufferSetRows rows;
    struct Case
    {
        unsigned int required;
        unsigned int any;
        std::vector<std::string> grouped;
        std::vector<std::string> flat;
    };
    const std::vector<Case> cases {
        { 0, 0, { "position", "ID", "isOnSurface", "surfaceArea", "tint" },
            { "positionX", "positionY", "positionZ", "ID", "isOnSurface", "surfaceArea", "tintX", "tintY", "tintZ",
                "tintW" } },
        { 2, 0, { "position", "surfaceArea" }, { "positionX", "positionY", "positionZ", "surfaceArea" } },
        { 10, 0, { "surfaceArea" }, { "surfaceArea" } },
        { 0, 20, { "ID", "isOnSurface" }, { "ID", "isOnSurface" } },
        { 0, 144, { "ID" }, { "ID" } },
        { 2, 8, { "surfaceArea" }, { "surfaceArea" } },
        { 32, 0, {}, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.required << " " << c.any);
        const BufferSetExport source(&rows.set, c.required, c.any);
        EXPECT_EQ(names(source, false), c.grouped);
        EXPECT_EQ(names(source, true), c.flat);
        EXPECT_EQ(source.numRows(), 2u);
    }
    const BufferSetExport all(&rows.set, 0, 0);
    EXPECT_EQ(all.columnType(0), typeid(Math::vec3f));
    EXPECT_EQ(all.columnType(1), typeid(unsigned int));
    EXPECT_EQ(all.columnType(2), typeid(bool));
    EXPECT_EQ(appendOffsetPostfix("Force", 5, 8), "Force5");
    EXPECT_EQ(appendOffsetPostfix("Force", 0, 1), "Force");
    EXPECT_EQ(appendOffsetPostfix("Force", 3, 4), "ForceW");
}

namespace {

/// A table without cells: only its column registry is looked at.
class NamedColumns : public TabularData
{
public:
    NamedColumns()
    {
        registerColumn("Time", 1);
        registerColumn("Position", 3);
    }
    void read(std::size_t, std::size_t, std::istringstream*) override { }
    const std::type_info& columnType(std::size_t) const override { return typeid(float); }
    std::size_t numRows() const override { return 0; }
    void accept(std::size_t, std::size_t, ExportVisitor&) const override { }
};

} // namespace

TEST(TabularData, FlatColumnsNameEachComponentAndFindAColumnByItsOwnName)
{
    NamedColumns table;
    EXPECT_EQ(table.numColumns(false), 2u);
    EXPECT_EQ(table.numColumns(true), 4u);
    EXPECT_EQ(names(table, true), (std::vector<std::string> { "Time", "PositionX", "PositionY", "PositionZ" }));
    EXPECT_EQ(table.columnName(1, false), "Position");
    EXPECT_EQ(table.addColumnIndexFromName("Time", 3), 0u);
    EXPECT_EQ(table.addColumnIndexFromName("Position", 0), 1u);
    EXPECT_EQ(table.addColumnIndexFromName("PositionY", 0), std::size_t(-1));
    EXPECT_EQ(table.addColumnIndexFromName("time", 0), std::size_t(-1));
    EXPECT_EQ(flatColumnsFind(FlatColumns<std::string>(), "Time"), std::size_t(-1));
    const TabularData::Columns& registry = table.columnRegistry();
    ASSERT_EQ(registry.m_flat.size(), 4u);
    EXPECT_EQ(registry.m_columns[1].firstFlatIndex, 1u);
    EXPECT_EQ(registry.m_flat[3].column, 1u);
    EXPECT_EQ(registry.m_flat[3].component, 2u);
    Merix::Test::expectCriticalThrow<std::out_of_range>(
        [&] { static_cast<void>(table.columnName(4, true)); }, "CSVData::columnName: columnNumber out of range");
}

TEST(BufferSetExport, WritesEveryItemWithVectorsAsOneFieldPerComponent)
{
    QTemporaryDir dir;
    const std::string path = dir.filePath(QStringLiteral("set.csv")).toStdString();
    BufferSetRows rows;
    // The count argument does not limit the rows; NaN and the skip value leave empty fields.
    ASSERT_TRUE(
        CsvInterface::writeBufferSetToCSV(&rows.set, 1, path, 0, 0, ';', -2.0f, nullptr, true, true, std::ios::out));
    EXPECT_EQ(readFileText(QString::fromStdString(path)),
        "positionX;positionY;positionZ;ID;isOnSurface;surfaceArea;tintX;tintY;tintZ;tintW\n"
        "0.5;-1;0.333333;4000000000;1;;0;0;0;0\n"
        "1.23457e+06;;0;7;0;;1;2;3;4");

    // Without items only the header line remains, without a line break.
    rows.set.resize(0);
    ASSERT_TRUE(
        CsvInterface::writeBufferSetToCSV(&rows.set, 0, path, 2, 0, ',', kNaN, nullptr, true, true, std::ios::out));
    EXPECT_EQ(readFileText(QString::fromStdString(path)), "positionX,positionY,positionZ,surfaceArea");
}

TEST(BufferSetExport, NothingToWriteMakesNoFileAndAnUnopenablePathAnswersFalse)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("set.csv"));
    const BufferSetRows rows;
    AbortingProgress aborted(0);
    EXPECT_TRUE(CsvInterface::writeBufferSetToCSV(
        nullptr, 0, path.toStdString(), 0, 0, ';', kNaN, nullptr, true, true, std::ios::out));
    EXPECT_TRUE(CsvInterface::writeBufferSetToCSV(
        &rows.set, 2, path.toStdString(), 32, 0, ';', kNaN, nullptr, true, true, std::ios::out));
    EXPECT_TRUE(CsvInterface::writeBufferSetToCSV(
        &rows.set, 2, path.toStdString(), 0, 0, ';', kNaN, &aborted, true, true, std::ios::out));
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_TRUE(aborted.texts.empty());

    AbortingProgress never(100);
    EXPECT_TRUE(CsvInterface::writeBufferSetToCSV(
        &rows.set, 2, path.toStdString(), 10, 0, ';', kNaN, &never, true, true, std::ios::out));
    EXPECT_EQ(readFileText(path), "surfaceArea\n\n-2");
    EXPECT_EQ(never.texts, std::vector<QString> { QStringLiteral("Exporting to CSV...") });

    EXPECT_FALSE(
        CsvInterface::writeBufferSetToCSV(&rows.set, 2, dir.filePath(QStringLiteral("missing/set.csv")).toStdString(),
            0, 0, ';', kNaN, nullptr, true, true, std::ios::out));
}

TEST(BufferSetExporter, CopiesEveryColumnWithItsTypeNameAndValuesShownToScripts)
{
    const BufferSetRows rows;
    const BufferSetExport table(&rows.set, 0, 0);
    const std::unique_ptr<BufferSet> copy = BufferSetExporter::writeToBufferSet(table);
    ASSERT_EQ(copy->numItems(), 2u);
    std::vector<std::string> columnNames;
    for (const auto& column : copy->buffers()) {
        columnNames.push_back(column->name());
        EXPECT_EQ(column->flags(), 8u) << column->name();
    }
    EXPECT_EQ(columnNames, names(table, false));
    const auto& positions = *static_cast<const BufferSet::TypedBuffer<Math::vec3f>*>(copy->buffers()[0].get());
    EXPECT_EQ(positions.typeIndex(), std::type_index(typeid(Math::vec3f)));
    EXPECT_EQ(positions.typedData()[0][0], 0.5f);
    EXPECT_EQ(positions.typedData()[1][0], 1234567.0f);
    const auto& ids = *static_cast<const BufferSet::TypedBuffer<unsigned int>*>(copy->buffers()[1].get());
    EXPECT_EQ(ids.typedData()[0], 4000000000u);
    const auto& surface = *static_cast<const BufferSet::TypedBuffer<bool>*>(copy->buffers()[2].get());
    EXPECT_TRUE(surface.typedData()[0]);
    const auto& tint = *static_cast<const BufferSet::TypedBuffer<Math::vec4f>*>(copy->buffers()[4].get());
    EXPECT_EQ(tint.typedData()[1][3], 4.0f);
}

TEST(BufferSetExporter, CellsWithoutValueKeepTheDefaultAndRepeatedNamesAreRefused)
{
    // One column: a missing cell stays 0, NaN is copied.
    const Table one({ "a" }, { { 1.5f }, { std::nullopt }, { kNaN } });
    const std::unique_ptr<BufferSet> copy = BufferSetExporter::writeToBufferSet(one);
    const auto& column = *static_cast<const BufferSet::TypedBuffer<float>*>(copy->buffers().at(0).get());
    ASSERT_EQ(column.size(), 3u);
    EXPECT_EQ(column.typedData()[0], 1.5f);
    EXPECT_EQ(column.typedData()[1], 0.0f);
    EXPECT_TRUE(std::isnan(column.typedData()[2]));
    // Table names every grouped column "unflat".
    const Table two({ "a", "b" }, {});
    EXPECT_THROW(BufferSetExporter::writeToBufferSet(two), std::invalid_argument);
}
