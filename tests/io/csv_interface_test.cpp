#include "core/buffers/buffer_set.h"
#include "core/buffers/buffer_set_export.h"
#include "core/tables/csv_interface.h"
#include "core/tables/tabular_data_import_target.h"
#include "core/utility/exceptions.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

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
    // Every separator ends a field, also at the start of a line: ";;7" holds two empty fields before the 7.
    const std::map<std::pair<std::size_t, std::size_t>, std::string> expected {
        { { 0, 0 }, "1" },
        { { 0, 1 }, "2" },
        { { 1, 0 }, "4" },
        { { 1, 1 }, "" },
        { { 2, 0 }, "" },
        { { 2, 1 }, "" },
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
    struct Case
    {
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
    const char* fields[] = { "1.5", " -2", "\t.5", "-.25e1", "7.", "0", "-0", "123456789", "3.4028235e38", "3.5e38",
        "-1e39", "1e-40", "1e-50", "+3", "abc", "", " ", "12abc", "1.5 ", "nan", "inf", "-inf", "0x10", ".", "-", "1e",
        "1e+5", "1E-3", "0.1000000000000000055511151231257827" };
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
    // Columns of the set are reused, a repeated header is skipped and an empty field keeps the column's default
    // item.
    const std::string path = file("a;b;a;c;d\n1;7;9;;4\n2.5;;;3;5\n");
    ASSERT_EQ(CsvInterface::readCSV(&import, path, ';', kNoLimit, nullptr), CsvInterface::ReturnSuccess);
    EXPECT_EQ(set.numItems(), 2u);
    EXPECT_EQ(itemsOf(set, "a"), (std::vector<float> { 1.0f, 2.5f }));
    EXPECT_EQ(itemsOf(set, "b"), (std::vector<float> { 7.0f, 0.0f }));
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

namespace {

/// A target without presets: an empty or missing cell refuses the table.
class PresetlessTarget : public RecordingTarget
{
public:
    bool keepsPresetForEmptyCell(std::size_t) const override { return false; }
};

} // namespace

TEST_F(CsvReading, EveryReadCellIsAFiniteNumberOrTheTableIsRefusedWithItsPlace)
{
    // The second field of the second data line (line 4, after a blank line) holds the case's text.
    struct Case
    {
        const char* field;
        const char* refusal; ///< the end of the message, or null when the field is read as `read`
        const char* read = nullptr;
    };
    const Case cases[] = {
        { "1.5", nullptr, "1.5" },
        { " -2 ", nullptr, "-2" },
        { "+3", nullptr, "+3" },
        { ".5e-3", nullptr, ".5e-3" },
        { "7.", nullptr, "7." },
        { "3.4028235e38", nullptr, "3.4028235e38" },
        { "1e-50", nullptr, "1e-50" },
        { "\"1.5\"", nullptr, "1.5" },
        { " \"2\" ", nullptr, "2" },
        { "", nullptr, "" },
        { "abc", "\"abc\" is not a number." },
        { "1,5", "\"1,5\" is not a number." },
        { "inf", "\"inf\" is not a number." },
        { "-inf", "\"-inf\" is not a number." },
        { "nan", "\"nan\" is not a number." },
        { "0x10", "\"0x10\" is not a number." },
        { "12abc", "\"12abc\" is not a number." },
        { "1 2", "\"1 2\" is not a number." },
        { "1e", "\"1e\" is not a number." },
        { ".", "\".\" is not a number." },
        { "-", "\"-\" is not a number." },
        { "\"\"\"1\"\"\"", "\"\"1\"\" is not a number." },
        { "1e39", "\"1e39\" is out of the range of a single-precision number." },
        { "1e308", "\"1e308\" is out of the range of a single-precision number." },
        { "-1e99999", "\"-1e99999\" is out of the range of a single-precision number." },
        { "3.40282357e38", "\"3.40282357e38\" is out of the range of a single-precision number." },
        { "\"1.5", "the quoted field \"\"1.5\" does not end with a closing quote before the next separator." },
        { "\"1\"x", "the quoted field \"\"1\"x\" does not end with a closing quote before the next separator." },
        { "T\xc2\xb0\x01\\", "\"T\\xC2\\xB0\\x01\\x5C\" is not a number." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        const std::string path = file(std::string("a;b;c\n1;2;3\n\n4;") + c.field + ";6\n7;8;9\n");
        RecordingTarget target;
        try {
            EXPECT_EQ(CsvInterface::readCSV(&target, path, ';', kNoLimit, nullptr), CsvInterface::ReturnSuccess);
            ASSERT_TRUE(c.read) << "read without a refusal";
            EXPECT_EQ(target.cells.at({ 1, 1 }), c.read);
            EXPECT_EQ(target.cells.at({ 1, 2 }), "6");
            EXPECT_EQ(target.cells.at({ 2, 0 }), "7");
        } catch (const InvalidFileError& error) {
            ASSERT_TRUE(c.refusal) << error.what();
            EXPECT_EQ(error.what(), "The CSV file " + path + ", line 4, column 2 (\"b\"): " + c.refusal);
        }
    }

    // A separator inside quotes belongs to the field, which then holds no number.
    RecordingTarget quoted;
    const std::string commas = file("a,b\n\"12\",\"2\"\n\"1,5\",3\n");
    try {
        CsvInterface::readCSV(&quoted, commas, ',', kNoLimit, nullptr);
        ADD_FAILURE() << "a decimal comma was read";
    } catch (const InvalidFileError& error) {
        EXPECT_EQ(error.what(), "The CSV file " + commas + ", line 3, column 1 (\"a\"): \"1,5\" is not a number.");
    }
    EXPECT_EQ(quoted.cells.at({ 0, 0 }), "12");
    EXPECT_EQ(quoted.cells.at({ 0, 1 }), "2");
}

TEST_F(CsvReading, ATargetWithoutPresetsRefusesEmptyAndMissingCells)
{
    struct Case
    {
        const char* lines;
        const char* refusal;
    };
    const Case cases[] = {
        { "1;;3", "line 2, column 2 (\"b\"): the field is empty, and this table has no value for an empty field." },
        { ";2;3", "line 2, column 1 (\"a\"): the field is empty, and this table has no value for an empty field." },
        { "1;\" \";3",
            "line 2, column 2 (\"b\"): the field is empty, and this table has no value for an empty field." },
        { ";;", "line 2, column 1 (\"a\"): the field is empty, and this table has no value for an empty field." },
        { "1;2",
            "line 2, column 3 (\"c\"): the line ends before this field, and this table has no value for a "
            "missing field." },
        { "1;2;3\n4",
            "line 3, column 2 (\"b\"): the line ends before this field, and this table has no value for "
            "a missing field." },
        // A value beyond the header's columns: the line's values may be shifted.
        { "1;2;3;4", "line 2, column 4 (\"\"): the line holds more fields than the header names, from \"4\" on." },
        { "1;2;3\n4;5;6; 7;8",
            "line 3, column 4 (\"\"): the line holds more fields than the header names, from \" 7;8\" on." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lines);
        const std::string path = file(std::string("a;b;c\n") + c.lines + "\n");
        PresetlessTarget target;
        try {
            CsvInterface::readCSV(&target, path, ';', kNoLimit, nullptr);
            ADD_FAILURE() << "read";
        } catch (const InvalidFileError& error) {
            EXPECT_EQ(error.what(), "The CSV file " + path + ", " + c.refusal);
        }
    }
    // A separator that ends the line adds only empty fields, which shift nothing.
    {
        PresetlessTarget target;
        EXPECT_EQ(CsvInterface::readCSV(&target, file("a;b;c\n1;2;3;\n4;5;6; ;\n"), ';', kNoLimit, nullptr),
            CsvInterface::ReturnSuccess);
        EXPECT_EQ(target.cells.at({ 1, 2 }), "6");
    }
    // Two columns of one name would read into one.
    {
        const std::string path = file("a;b;a\n1;2;3\n");
        PresetlessTarget target;
        try {
            CsvInterface::readCSV(&target, path, ';', kNoLimit, nullptr);
            ADD_FAILURE() << "read";
        } catch (const InvalidFileError& error) {
            EXPECT_EQ(error.what(), "The CSV file " + path + " names the column \"a\" twice, as columns 1 and 3.");
        }
        EXPECT_TRUE(target.cells.empty());
    }
    // A table with presets takes both, as it always did.
    {
        RecordingTarget target;
        EXPECT_EQ(CsvInterface::readCSV(&target, file("a;b;a\n1;2;3;4\n"), ';', kNoLimit, nullptr),
            CsvInterface::ReturnSuccess);
        EXPECT_EQ(target.cells.at({ 0, 2 }), "3");
    }
    // Fields the target skips may be empty or text; every read one is there.
    PresetlessTarget target;
    ASSERT_EQ(CsvInterface::readCSV(&target, file("a;skip;c\n1;;3\n4;x;6\n"), ';', kNoLimit, nullptr),
        CsvInterface::ReturnSuccess);
    EXPECT_EQ(target.cells,
        (std::map<std::pair<std::size_t, std::size_t>, std::string> {
            { { 0, 0 }, "1" }, { { 0, 2 }, "3" }, { { 1, 0 }, "4" }, { { 1, 2 }, "6" } }));
    // Only the blank separator indents a line.
    EXPECT_TRUE(CsvInterface::readCSVLine(std::string("   5 6"), 0, { 0, 1 }, &target, ' '));
    EXPECT_EQ(target.cells.at({ 0, 0 }), "5");
    EXPECT_EQ(target.cells.at({ 0, 1 }), "6");
    EXPECT_THROW(CsvInterface::readCSVLine(std::string("\t5\t6"), 0, { 0, 1 }, &target, '\t'), CsvCellError);
}

TEST_F(CsvReading, SpecialFilesAndEndlessHeadersAreRefusedBeforeTheTargetIsTouched)
{
    const auto refused = [&](const std::string& path, const std::string& message) {
        RecordingTarget untouched;
        try {
            CsvInterface::readCSV(&untouched, path, ';', kNoLimit, nullptr);
            ADD_FAILURE() << "read " << path;
        } catch (const InvalidFileError& error) {
            EXPECT_EQ(error.what(), message);
        }
        EXPECT_TRUE(untouched.headers.empty()) << path;
        EXPECT_TRUE(untouched.rowCounts.empty()) << path;
    };
    refused("/dev/zero", "The CSV file /dev/zero is not a regular file.");
    const std::string pipe = m_dir.filePath(QStringLiteral("pipe.csv")).toStdString();
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    refused(pipe, "The CSV file " + pipe + " is not a regular file.");
    const std::string folder = m_dir.filePath(QStringLiteral("folder.csv")).toStdString();
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(folder)));
    refused(folder, "The CSV file " + folder + " is not a regular file.");
    const std::string circle = m_dir.filePath(QStringLiteral("circle.csv")).toStdString();
    ASSERT_TRUE(QFile::link(QString::fromStdString(circle), QString::fromStdString(circle)));
    refused(circle, "The CSV file " + circle + " cannot be read: it is a symbolic link that leads round in a circle.");
    // A sparse file's holes read as one line of 20 GB of zero bytes; zero bytes are no text either.
    const std::string sparse = file("a;b\n");
    ASSERT_TRUE(QFile(QString::fromStdString(sparse)).resize(qint64(20) << 30));
    refused(sparse,
        "The CSV file " + sparse
            + " cannot be read: it is no text file: it has holes (stretches of zero bytes that no disk block holds).");
    const std::string zeros = file(std::string("a;b\n1;2\n\0\0", 10));
    refused(zeros, "The CSV file " + zeros + " cannot be read: it is no text file: it holds zero bytes.");

    // A link to a regular file is read as the file.
    const std::string table = file("a\n1\n");
    const std::string link = m_dir.filePath(QStringLiteral("link.csv")).toStdString();
    ASSERT_TRUE(QFile::link(QString::fromStdString(table), QString::fromStdString(link)));
    EXPECT_EQ(CsvInterface::readCSV(&m_target, link, ';', kNoLimit, nullptr), CsvInterface::ReturnSuccess);

    // A header of a hundred thousand columns is refused at once, one of the largest count is read.
    std::string wide;
    for (std::size_t k = 0; k < 100000; ++k)
        wide += (k ? ";c" : "c") + std::to_string(k);
    const std::string widePath = file(wide + "\n1\n");
    refused(widePath, "The CSV file " + widePath + " has 100000 columns in its header; at most 10000 are read.");
    wide.resize(wide.find(";c10000;"));
    RecordingTarget widest;
    ASSERT_EQ(
        CsvInterface::readCSV(&widest, file(wide + "\n1\n"), ';', kNoLimit, nullptr), CsvInterface::ReturnSuccess);
    EXPECT_EQ(widest.headers.size(), CsvInterface::kMaxColumns);
}

TEST_F(CsvReading, AnAbortStopsTheCountingOfALongFile)
{
    // The counting asks before every block after the first (a block is 1 MiB).
    class AbortingOnSecondQuestion : public EmptyProgressImpl
    {
    public:
        bool getAbortRequested() override { return ++questions > 1; }
        int questions = 0;
    } progress;
    std::string lines = "a\n";
    while (lines.size() < (3u << 20))
        lines += "1.25\n";
    EXPECT_EQ(CsvInterface::readCSV(&m_target, file(lines), ';', kNoLimit, &progress), CsvInterface::ReturnAborted);
    EXPECT_EQ(m_target.rowCounts, std::vector<std::size_t> { 0 });
    EXPECT_TRUE(m_target.headers.empty());
}
