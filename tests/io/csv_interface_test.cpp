#include "core/buffers/buffer_set.h"
#include "core/buffers/buffer_set_export.h"
#include "core/tables/csv_interface.h"
#include "core/tables/tabular_data_import_target.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace Merix;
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

TEST_F(CsvReading, ASeparatorAboveAsciiSplitsTheHeaderAtItsByte)
{
    // 0xE9 is "é" in Latin-1; the names between the separators are UTF-8 ("Temp\xc2\xb0" is "Temp°").
    const std::string path = file("x\xe9\"Temp\xc2\xb0\"\n1\xe9-2\n");
    ASSERT_EQ(CsvInterface::readCSV(&m_target, path, '\xe9', kNoLimit, nullptr), CsvInterface::ReturnSuccess);
    EXPECT_EQ(m_target.headers, (std::vector<std::string> { "x", "Temp\xc2\xb0" }));
    const std::map<std::pair<std::size_t, std::size_t>, std::string> expected { { { 0, 0 }, "1" }, { { 0, 1 }, "-2" } };
    EXPECT_EQ(m_target.cells, expected);
}

TEST_F(CsvReading, CountsTheLinesThatHoldMoreThanACarriageReturn)
{
    const std::string longLine(3u << 20, 'x');
    const std::pair<std::string, std::size_t> cases[] = {
        { "", 0 },
        { "a", 1 },
        { "a\n", 1 },
        { "\n\n", 0 },
        { "\r", 0 },
        { "\r\n\r\n", 0 },
        { "\r\r\n", 1 },
        { "a\r\nb", 2 },
        { "a\n\nb\n\n", 2 },
        { "\n" + longLine + "\r\n" + longLine, 2 },
    };
    for (const auto& [content, lines] : cases)
        EXPECT_EQ(CsvInterface::getNumberOfLines(file(content)), lines) << content.size();
    EXPECT_EQ(CsvInterface::getNumberOfLines(m_dir.filePath("missing.csv").toStdString()), 0u);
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

TEST(CsvSeparators, CandidatesInTieBreakOrder)
{
    const std::string expected { ' ', '\t', ';', ',', ':', '|', '~' };
    ASSERT_EQ(CsvInterface::numPossibleSeperators, expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k)
        EXPECT_EQ(CsvInterface::delimiterCharacter(k), expected[k]) << k;
    try {
        CsvInterface::delimiterCharacter(expected.size());
        FAIL() << "no error for an index past the candidates";
    } catch (const std::out_of_range& error) {
        EXPECT_STREQ(error.what(), "CsvInterface::delimiterCharacter: index out of range");
    }
}

TEST_F(CsvReading, DetectsTheSeparatorOfTheFirstLines)
{
    // An empty expectation: no separator is detected and the caller's character stays.
    struct Case {
        const char* name;
        std::string content;
        std::optional<char> expected;
    };
    const Case cases[] = {
        { "semicolon", "a;b;c\n1;2;3\n4;5;6", ';' },
        { "comma", "Time,Value\n0,1.5\n1,2.5\n", ',' },
        { "tab", "a\tb\n1\t2\n", '\t' },
        { "colon", "a:b\n1:2", ':' },
        { "bar", "a|b\n1|2", '|' },
        { "tilde", "a~b\n1~2", '~' },
        { "blank before comma on a tie", "a b,c\n1 2,3", ' ' },
        { "comma counted per line, blanks vary", "a,b c\n1,2\n", ',' },
        { "separators inside quotes not counted", "\"a,b\";c\n1;2", ';' },
        { "quoted blank not counted", "\"a b\" c\n1 2\n", ' ' },
        { "quoted semicolon not counted", "\"a;b\",c\n1;2,3\n", ',' },
        { "carriage returns", "a;b\r\n1;2\r\n", ';' },
        { "header only", "a;b;c", ';' },
        { "sixth line not looked at", "a;b\n1;2\n1;2\n1;2\n1;2\n1;2;3\n", ';' },
        { "one column", "x\n1", std::nullopt },
        { "ragged rows", "a;b;c\n1;2\n4;5;6\n", std::nullopt },
        { "ragged fifth line", "a;b\n1;2\n1;2\n1;2\n1;2;3\n", std::nullopt },
        { "blank line among the first lines", "a;b\n\n1;2\n", std::nullopt },
        { "unclosed quote hides the header's separators", "\"a;b\n1;2\n", std::nullopt },
        { "empty file", "", std::nullopt },
    };
    for (const Case& c : cases) {
        char separator = '#';
        const bool found = CsvInterface::autodetectSeparator(file(c.content), &separator);
        EXPECT_EQ(found, c.expected.has_value()) << c.name;
        EXPECT_EQ(separator, c.expected.value_or('#')) << c.name;
    }
    char separator = '#';
    EXPECT_FALSE(CsvInterface::autodetectSeparator(m_dir.filePath("missing.csv").toStdString(), &separator));
    EXPECT_EQ(separator, '#');
}

TEST_F(CsvReading, ReadsWithTheDetectedSeparator)
{
    const std::string path = file("\"Time s\",Value\n0,1.5\n1,2.5\n");
    ASSERT_EQ(CsvInterface::readCSV_AutoSeperator(&m_target, path, kNoLimit, nullptr), CsvInterface::ReturnSuccess);
    EXPECT_EQ(m_target.headers, (std::vector<std::string> { "Time s", "Value" }));
    EXPECT_EQ(m_target.rowCounts, std::vector<std::size_t> { 2 });
    EXPECT_EQ(m_target.cells,
        (std::map<std::pair<std::size_t, std::size_t>, std::string> {
            { { 0, 0 }, "0" }, { { 0, 1 }, "1.5" }, { { 1, 0 }, "1" }, { { 1, 1 }, "2.5" } }));

    // A header alone is detected but holds no data; a ragged file and a missing one are not read at all.
    for (const char* content : { "a;b;c", "a;b;c\n1;2\n", static_cast<const char*>(nullptr) }) {
        const std::string path = content ? file(content) : m_dir.filePath("missing.csv").toStdString();
        RecordingTarget untouched;
        EXPECT_EQ(CsvInterface::readCSV_AutoSeperator(&untouched, path, kNoLimit, nullptr), CsvInterface::ReturnFail)
            << path;
        EXPECT_TRUE(untouched.headers.empty()) << path;
        EXPECT_TRUE(untouched.rowCounts.empty()) << path;
    }
}

namespace {

std::vector<float> itemsOf(const BufferSet& set, const std::string& name)
{
    const BufferSet::TypedBuffer<float>* column = set.getTypedBuffer<float>(name);
    return { column->typedData(), column->typedData() + column->size() };
}

} // namespace

TEST(BufferSetImporting, MapsHeadersToFloatColumnsOnce)
{
    BufferSet set;
    BufferSetImport import(&set);
    EXPECT_EQ(import.addColumnIndexFromName("a", 0), 0u);
    EXPECT_EQ(import.addColumnIndexFromName("a", 1), std::size_t(-1));
    EXPECT_EQ(import.addColumnIndexFromName("b", 2), 1u);
    ASSERT_EQ(set.buffers().size(), 2u);
    EXPECT_EQ(set.buffers()[0]->name(), "a");
    EXPECT_EQ(set.buffers()[1]->name(), "b");

    set.addUniqueBuffer<Math::vec3f>("Position", false);
    try {
        import.addColumnIndexFromName("Position", 3);
        FAIL() << "a vector column was taken as a float column";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Buffer has wrong type!");
    }
    EXPECT_EQ(set.buffers().size(), 3u);
    // The refused header took no position: the next column is the third mapped one.
    EXPECT_EQ(import.addColumnIndexFromName("c", 4), 2u);
}

TEST(BufferSetImporting, ReadsEveryFieldAsTheStreamExtractionDoes)
{
    // Plain numbers take a shorter path than the stream; each field must end as the extraction leaves it.
    const char* fields[] = { "1.5", " -2", "\t.5", "-.25e1", "7.", "0", "-0", "123456789", "3.4028235e38",
        "3.5e38", "-1e39", "1e-40", "1e-50", "+3", "abc", "", " ", "12abc", "1.5 ", "nan", "inf", "-inf",
        "0x10", ".", "-", "1e", "1e+5", "1E-3", "0.1000000000000000055511151231257827" };
    constexpr float kUntouched = -7.0f;
    for (const char* text : fields) {
        SCOPED_TRACE(std::string("\"") + text + "\"");
        std::istringstream cell(text);
        float expected = kUntouched;
        cell >> expected;

        BufferSet set;
        BufferSetImport import(&set, "User_");
        ASSERT_EQ(import.addColumnIndexFromName("a", 0), 0u);
        import.setNumRows(1);
        set.getTypedBuffer<float>("User_a")->typedData()[0] = kUntouched;
        const std::string field(text);
        if (!import.readField(0, 0, field.data(), field.data() + field.size())) {
            std::istringstream again(field);
            import.read(0, 0, &again);
        }
        const float read = set.getTypedBuffer<float>("User_a")->typedData()[0];
        EXPECT_TRUE(read == expected || (std::isnan(read) && std::isnan(expected))) << read << " " << expected;
    }
}

TEST_F(CsvReading, FillsABufferSetWithTheFileColumns)
{
    BufferSet set;
    set.addUniqueBuffer<float>("a", false);
    set.addUniqueBuffer<float>("c", false, nullptr, -1.0f);
    set.resize(5);
    set.addDisabledUniqueBuffer<float>("d", false);
    BufferSetImport import(&set);
    // Columns of the set are reused, a repeated header is skipped, text that is no number stores 0 and an empty
    // field keeps the column's default item.
    const std::string path = file("a;b;a;c;d\n1;x;9;;4\n2.5;;;3;5\n");
    ASSERT_EQ(CsvInterface::readCSV(&import, path, ';', kNoLimit, nullptr), CsvInterface::ReturnSuccess);
    EXPECT_EQ(set.numItems(), 2u);
    EXPECT_EQ(itemsOf(set, "a"), (std::vector<float> { 1.0f, 2.5f }));
    EXPECT_EQ(itemsOf(set, "b"), (std::vector<float> { 0.0f, 0.0f }));
    EXPECT_EQ(itemsOf(set, "c"), (std::vector<float> { -1.0f, 3.0f }));
    EXPECT_EQ(itemsOf(set, "d"), (std::vector<float> { 4.0f, 5.0f }));

    BufferSet vectors;
    vectors.addUniqueBuffer<Math::vec3f>("Position", false);
    BufferSetImport refused(&vectors);
    try {
        CsvInterface::readCSV(&refused, file("T;Position\n1;2\n"), ';', kNoLimit, nullptr);
        FAIL() << "a vector column was read as floats";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Buffer has wrong type!");
    }
    EXPECT_EQ(vectors.numItems(), 0u);
}
