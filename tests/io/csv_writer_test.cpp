#include "core/io/csv_interface.h"
#include "core/io/export_visitor.h"
#include "core/io/tabular_data_export_source.h"
#include "core/utility/progress_interface.h"

#include "common/file_text.h"
#include "common/cutting_channel.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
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
