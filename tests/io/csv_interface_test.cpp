#include "core/io/csv_interface.h"
#include "core/io/tabular_data_import_target.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <map>

using namespace Merix::Core;

namespace {

/// Records what the reader hands over: header mapping, row counts and cells.
class RecordingTarget : public TabularDataImportTarget
{
public:
    std::size_t addColumnIndexFromName(const std::string& name, std::size_t column) override
    {
        headers.push_back(name);
        return name == "skip" ? std::numeric_limits<std::size_t>::max() : column;
    }
    void read(std::size_t row, std::size_t column, std::istringstream* cell) override
    {
        cells[{ row, column }] = cell->str();
    }
    void setNumRows(std::size_t rows) override { rowCounts.push_back(rows); }

    std::vector<std::string> headers;
    std::vector<std::size_t> rowCounts;
    std::map<std::pair<std::size_t, std::size_t>, std::string> cells;
};

class AlwaysAbortingProgress : public EmptyProgressImpl
{
public:
    bool getAbortRequested() override { return true; }
};

class CsvReading : public testing::Test
{
protected:
    std::string file(const std::string& content)
    {
        const std::string path = m_dir.filePath(QStringLiteral("table.csv")).toStdString();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }

    QTemporaryDir m_dir;
    RecordingTarget m_target;
};

constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

} // namespace

TEST_F(CsvReading, ReadsEveryDataLineIntoTheMappedColumns)
{
    const std::string path = file("\"Velocity\";Density;skip\r\n1;2;3\n\n4;;6\n;;7\n");
    ASSERT_EQ(CsvInterface::readCSV(&m_target, path, ';', kNoLimit, nullptr), CsvInterface::ReturnSuccess);
    EXPECT_EQ(m_target.headers, (std::vector<std::string> { "Velocity", "Density", "skip" }));
    EXPECT_EQ(m_target.rowCounts, std::vector<std::size_t> { 3 });
    const std::map<std::pair<std::size_t, std::size_t>, std::string> expected {
        { { 0, 0 }, "1" },
        { { 0, 1 }, "2" },
        { { 1, 0 }, "4" },
        { { 1, 1 }, "" },
        { { 2, 0 }, "7" },
    };
    EXPECT_EQ(m_target.cells, expected);
}

TEST_F(CsvReading, RowLimitAndFilesWithoutData)
{
    const std::string path = file("a;b\n1;2\n3;4\n5;6\n");
    ASSERT_EQ(CsvInterface::readCSV(&m_target, path, ';', 2, nullptr), CsvInterface::ReturnSuccess);
    EXPECT_EQ(m_target.rowCounts, std::vector<std::size_t> { 2 });
    EXPECT_EQ(m_target.cells.size(), 4u);

    for (const char* content : { "a;b\n", "" }) {
        RecordingTarget untouched;
        EXPECT_EQ(CsvInterface::readCSV(&untouched, file(content), ';', kNoLimit, nullptr), CsvInterface::ReturnFail);
        EXPECT_TRUE(untouched.headers.empty());
        EXPECT_TRUE(untouched.rowCounts.empty());
    }
    EXPECT_EQ(CsvInterface::readCSV(&m_target, m_dir.filePath("missing.csv").toStdString(), ';', kNoLimit, nullptr),
        CsvInterface::ReturnFail);
}

TEST_F(CsvReading, AbortResetsTheTarget)
{
    AlwaysAbortingProgress progress;
    const std::string path = file("a\n1\n2\n3\n");
    EXPECT_EQ(CsvInterface::readCSV(&m_target, path, ';', kNoLimit, &progress), CsvInterface::ReturnAborted);
    EXPECT_EQ(m_target.rowCounts, (std::vector<std::size_t> { 3, 0 }));
}

TEST_F(CsvReading, HeaderQuotesAndLineFields)
{
    EXPECT_EQ(CsvInterface::readColumnHeaders(QStringLiteral("\"Velocity\"; Density;"), ';'),
        (QStringList { "Velocity", " Density", "" }));
    EXPECT_FALSE(CsvInterface::readCSVLine(std::string(), 0, { 0 }, &m_target, ';'));
    EXPECT_TRUE(CsvInterface::readCSVLine(std::string(";;"), 0, { 0 }, &m_target, ';'));
    EXPECT_TRUE(m_target.cells.empty());
    // Fields beyond the mapped columns are ignored.
    EXPECT_TRUE(CsvInterface::readCSVLine(std::string("  1 2 3"), 4, { 0, -1 }, &m_target, ' '));
    EXPECT_EQ(m_target.cells, (std::map<std::pair<std::size_t, std::size_t>, std::string> { { { 4, 0 }, "1" } }));
}
