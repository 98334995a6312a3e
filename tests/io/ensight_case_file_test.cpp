// EnSight Gold case files: what the parser accepts into the case description, every message of a refused file,
// file-name patterns of one time step and the choice of the time step that belongs to a time.

#include "common/message_capture.h"
#include "core/fields/ensight_import.h"
#include "io/ensight_test_bytes.h"

#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace Merix::Core::EnsightCaseFileTests {

using Merix::Test::MessageCapture;

class EnsightCaseFile : public ::testing::Test
{
protected:
    std::unique_ptr<EnsightImport> parse(const QByteArray& text)
    {
        const QString path = dir.filePath(QStringLiteral("data.case"));
        EXPECT_TRUE(Merix::Test::saveEnsightText(path, text));
        return std::make_unique<EnsightImport>(path);
    }

    QTemporaryDir dir;
};

TEST_F(EnsightCaseFile, AWholeCaseFileFillsTheDescription)
{
    const QByteArray text = "FORMAT\n"
                            "type: ensight gold\n"
                            "\n"
                            "GEOMETRY\n"
                            "model: 1 geo.****   # transient\n"
                            "model: fixed.geo\n"
                            "VARIABLE\n"
                            "constant per case: 1.5\n"
                            "scalar per node: 1 pressure p.****\n"
                            "vector per element: 1 2 velocity v.**\n"
                            "scalar per element: temperature t.dat\n"
                            "vector per node: wind w.*\n"
                            "TIME\n"
                            "maximum time steps: 7\n"
                            "time set: 1 first\n"
                            "number of steps: 3\n"
                            "filename start number: 0\n"
                            "filename increment: 5\n"
                            "time values: 0.0\n"
                            "  0.1\n"
                            "  0.2\n"
                            "time set: 2\n"
                            "number of steps: 1\n"
                            "filename numbers: 4\n"
                            "time values: 9\n"
                            "time set: 2\n"
                            "number of steps: 2\n"
                            "filename numbers: 8 9\n"
                            "time values: 0.5 0.6\n";
    MessageCapture capture;
    const auto import = parse(text);
    const CaseFileInfo& info = import->caseFileInfo();
    ASSERT_TRUE(info.valid);
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
    EXPECT_EQ(info.maximumTimeSteps, 7);

    ASSERT_EQ(info.geometrySets.size(), 2u);
    EXPECT_EQ(info.geometrySets[0].fileName, QStringLiteral("geo.****"));
    EXPECT_EQ(info.geometrySets[0].timeSet, 1);
    EXPECT_EQ(info.geometrySets[0].wildcardCount, 4);
    EXPECT_EQ(info.geometrySets[1].timeSet, -1);
    EXPECT_EQ(info.geometrySets[1].wildcardCount, 0);

    // The constant is passed over; the four kinds keep their order.
    ASSERT_EQ(info.variableSets.size(), 4u);
    const struct
    {
        bool perNode, scalar;
        const char* description;
        const char* file;
        int timeSet, fileSet, wildcards;
    } variables[] = {
        { true, true, "pressure", "p.****", 1, -1, 4 },
        { false, false, "velocity", "v.**", 1, 2, 2 },
        { false, true, "temperature", "t.dat", -1, -1, 0 },
        { true, false, "wind", "w.*", -1, -1, 1 },
    };
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const CaseFileInfo::VariableSet& set = info.variableSets[i];
        EXPECT_EQ(set.perNode, variables[i].perNode);
        EXPECT_EQ(set.scalar, variables[i].scalar);
        EXPECT_EQ(set.description, QString::fromLatin1(variables[i].description));
        EXPECT_EQ(set.fileName, QString::fromLatin1(variables[i].file));
        EXPECT_EQ(set.timeSet, variables[i].timeSet);
        EXPECT_EQ(set.fileSet, variables[i].fileSet);
        EXPECT_EQ(set.wildcardCount, variables[i].wildcards);
    }

    // Start and increment give the numbers; continuation lines add time values; the later set 2 wins.
    ASSERT_EQ(info.timeSets.size(), 2u);
    EXPECT_EQ(info.timeSets.at(1).fileNumbers, (std::vector<int> { 0, 5, 10 }));
    EXPECT_EQ(info.timeSets.at(1).timeValues, (std::vector<double> { 0.0, 0.1, 0.2 }));
    EXPECT_EQ(info.timeSets.at(2).number, 2);
    EXPECT_EQ(info.timeSets.at(2).fileNumbers, (std::vector<int> { 8, 9 }));
    EXPECT_EQ(info.timeSets.at(2).timeValues, (std::vector<double> { 0.5, 0.6 }));
}

TEST_F(EnsightCaseFile, ModelEntriesTakeOptionalSetNumbersBeforeTheFileName)
{
    const struct
    {
        const char* values;
        int timeSet, fileSet, wildcards;
    } cases[] = {
        { "geometry.geo", -1, -1, 0 },
        { "1 geometry.geo", -1, -1, 0 },
        { "1 geo.****", 1, -1, 4 },
        { "1 2 geo.**", 1, 2, 2 },
        { "3 g.***************", 3, -1, 15 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.values);
        const auto import = parse(QByteArray("FORMAT\ntype: gold ensight\nGEOMETRY\nmodel: ") + c.values + "\n");
        const CaseFileInfo& info = import->caseFileInfo();
        ASSERT_TRUE(info.valid);
        ASSERT_EQ(info.geometrySets.size(), 1u);
        EXPECT_EQ(info.geometrySets[0].timeSet, c.timeSet);
        EXPECT_EQ(info.geometrySets[0].fileSet, c.fileSet);
        EXPECT_EQ(info.geometrySets[0].wildcardCount, c.wildcards);
    }
}

TEST_F(EnsightCaseFile, FilesThatStartWithoutASectionHeadGiveAValidEmptyDescription)
{
    for (const QByteArray& text :
        { QByteArray("# written by hand\nFORMAT\ntype: ensight gold\n"), QByteArray(), QByteArray("\n\n   \n") }) {
        SCOPED_TRACE(text.toStdString());
        MessageCapture capture;
        const auto import = parse(text);
        EXPECT_TRUE(import->caseFileInfo().valid);
        EXPECT_TRUE(import->caseFileInfo().geometrySets.empty());
        EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
    }
}

TEST_F(EnsightCaseFile, CommentsAfterTheFirstEntryAreIgnored)
{
    const auto import = parse("FORMAT\ntype: ensight gold\n# note\n   \nGEOMETRY\nmodel: a.geo\n");
    EXPECT_TRUE(import->caseFileInfo().valid);
    EXPECT_EQ(import->caseFileInfo().geometrySets.size(), 1u);
}

TEST_F(EnsightCaseFile, RefusedFilesNameTheirFaultAndStayInvalid)
{
    const QByteArray gold = "FORMAT\ntype: ensight gold\n";
    const QByteArray set = "TIME\ntime set: 1\nnumber of steps: 1\n";
    const struct
    {
        QByteArray text;
        const char* message;
    } cases[] = {
        { gold + "FILE\nfile set: 1\n", "Invalid section detected in Ensight case file." },
        { "FORMAT\n# comment\ntype: ensight gold\n", "A key has to be defined before values can be read." },
        { "FORMAT\n   \ntype: ensight gold\n", "A key has to be defined before values can be read." },
        { "FORMAT\ntype: ensight\n", "Only the ensight gold format can be imported." },
        { "FORMAT\ntype: ensight6\n", "Only the ensight gold format can be imported." },
        { "FORMAT\nkind: ensight gold\n", "Only the ensight gold format can be imported." },
        { "FORMAT\nGEOMETRY\nmodel: a.geo\n", "Only the ensight gold format can be imported." },
        { gold + "GEOMETRY\nmeasured: m.geo\n", "measured is no supported key in the GEOMETRY section." },
        { gold + "GEOMETRY\nmodel: 1 2\n", "GEOMETRY: Key 'model' must have at least a filename attribute" },
        { gold + "GEOMETRY\nmodel: 1 g.****************\n",
            "GEOMETRY: No more than 15 wildcards ('*') must be used in the path/file name. Found 16" },
        { gold + "GEOMETRY\nmodel: 1 g.** change_coords_only\n",
            "GEOMETRY:model: change_coords_only not yet supported." },
        { gold + "GEOMETRY\nmodel: g.geo changing_geometry_per_part\n",
            "GEOMETRY:model: changing_geometry_per_part not yet supported." },
        { gold + "VARIABLE\nscalar per node: 1\n", "VARIABLE: A variable name must be given." },
        { gold + "VARIABLE\nscalar per node: density\n", "VARIABLE: A file name must be given." },
        { gold + "VARIABLE\nvector per node: v v.****************\n",
            "VARIABLE: No more than 15 wildcards ('*') must be used in the path/file name. Found 16" },
        { gold + "TIME\nmaximum time steps: 1 2\n",
            "TIME: Only one number must be provided for 'maximum time steps'." },
        { gold + "TIME\nnumber of steps: 1\n", "TIME: Time set." },
        { gold + "TIME\ntime set:\nnumber of steps: 1\n", "TIME: Time set." },
        { gold + set + "filename numbers: 0\ntime values: 0\nmaximum time steps: 3\n", "TIME: Time set." },
        { gold + "TIME\ntime set: x\n", "Expected an integer value." },
        { gold + "TIME\ntime set: 1\nfilename numbers: 0\n", "TIME: Number of steps." },
        { gold + "TIME\ntime set: 1\nnumber of steps: 1 2\n", "TIME: Number of steps." },
        { gold + "TIME\ntime set: 1\nnumber of steps: -1\nfilename start number: 0\nfilename increment: 1\n",
            "TIME: Number of steps." },
        { gold + "TIME\ntime set: 1\nnumber of steps: 2000000000\nfilename start number: 0\nfilename increment: 1\n",
            "TIME: Number of steps." },
        { gold + set, "TIME: Incomplete time set." },
        { gold + set + "filename numbers: 0\n", "TIME: Incomplete time set." },
        { gold + set + "filename start number: 0\ntime values: 0\n", "TIME: Incomplete time set." },
        { gold + set + "filename numbers: 0 x\n", "Expected an integer value." },
        { gold + set + "filename numbers file: numbers.txt\n", "TIME: Filename numbers file: Not yet supported" },
        { gold + set + "filename numbers: 0\ntime values file: t.txt\n", "TIME: Time values file: Not yet supported" },
        { gold + set + "filename numbers: 0\ntime valuez: 0\n", "TIME: Incomplete time set." },
        { gold + set + "filename numbers: 0\ntime values: 0 abc\n", "Expected a double value." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        MessageCapture capture;
        const auto import = parse(c.text);
        EXPECT_FALSE(import->caseFileInfo().valid);
        EXPECT_TRUE(capture.contains(QtCriticalMsg, QString::fromLatin1(c.message)));
        EXPECT_TRUE(capture.contains(
            QtCriticalMsg, QStringLiteral("The case file could not be parsed properly (see the other messages).")));
    }
}

TEST_F(EnsightCaseFile, AMissingCaseFileIsLoggedAndLeavesTheDescriptionInvalid)
{
    MessageCapture capture;
    const QString path = dir.filePath(QStringLiteral("missing.case"));
    EnsightImport import(path);
    EXPECT_FALSE(import.caseFileInfo().valid);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Could not open for import: ") + path));
}

TEST_F(EnsightCaseFile, LongLinesAreReadInPiecesOf1024Characters)
{
    // The piece border falls inside the number 1234: it becomes 12 and 34.
    QByteArray values = "time values:";
    values += QByteArray(1024 - values.size() - 2, ' ');
    values += "1234\n";
    const auto import = parse("TIME\ntime set: 1\nnumber of steps: 2\nfilename numbers: 1 2\n" + values);
    ASSERT_TRUE(import->caseFileInfo().valid);
    EXPECT_EQ(import->caseFileInfo().timeSets.at(1).timeValues, (std::vector<double> { 12.0, 34.0 }));
}

TEST(EnsightCaseValues, ConversionsReportFailuresOnlyWhenAsked)
{
    int i = 7;
    EXPECT_TRUE(CaseFileIn::valueToInt(i, QStringLiteral("-12"), false));
    EXPECT_EQ(i, -12);
    EXPECT_FALSE(CaseFileIn::valueToInt(i, QStringLiteral("1.5"), false));
    EXPECT_EQ(i, -12);
    float f = 0.0f;
    EXPECT_TRUE(CaseFileIn::valueToFloat(f, QStringLiteral("2.5"), false));
    EXPECT_EQ(f, 2.5f);
    try {
        CaseFileIn::valueToFloat(f, QStringLiteral("x"), true);
        ADD_FAILURE() << "no exception";
    } catch (const ParserInvalidSyntaxException& error) {
        EXPECT_STREQ(error.what(), "Expected a float value.");
    }
    std::vector<double> values;
    CaseFileIn::valuesToDouble(values, { QStringLiteral("1e-3"), QStringLiteral("2") });
    EXPECT_EQ(values, (std::vector<double> { 1e-3, 2.0 }));
}

TEST(EnsightFilePaths, WildcardsBecomeTheZeroPaddedFileNumber)
{
    const struct
    {
        const char* directory;
        const char* name;
        int number;
        const char* path;
    } cases[] = {
        { "/d", "a.***", 7, "/d/a.007" },
        { "/d", "a.*", 123, "/d/a.123" },
        { "/d", "a.geo", 5, "/d/a.geo" },
        { "/data", "vel.****", 12, "/data/vel.0012" },
        // A "*" in the directory is not the file's pattern.
        { "/x*y", "v.**", 3, "/x*y/v.03" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(EnsightImport::fullFilePath(QString::fromLatin1(c.directory), QString::fromLatin1(c.name), c.number),
            QString::fromLatin1(c.path));
}

TEST_F(EnsightCaseFile, TheLatestTimeValueAtOrBeforeATimeSelectsTheStep)
{
    const QByteArray oneSet = "TIME\ntime set: 1\nnumber of steps: 3\nfilename start number: 0\n"
                              "filename increment: 5\ntime values: 0 0.1 0.2\n";
    const auto import = parse(oneSet);
    ASSERT_TRUE(import->caseFileInfo().valid);
    const struct
    {
        double time;
        std::pair<int, int> step;
    } cases[] = { { 0.15, { 5, 1 } }, { 0.1, { 5, 1 } }, { -1.0, { -1, -1 } }, { 5.0, { 10, 1 } } };
    for (const auto& c : cases)
        EXPECT_EQ(import->timesetAndFrame(c.time), c.step) << c.time;

    const auto two = parse(oneSet + "time set: 2\nnumber of steps: 1\nfilename numbers: 7\ntime values: 0.1\n");
    EXPECT_EQ(two->timesetAndFrame(0.15), std::make_pair(7, 2));

    // Time values without a file number are passed over.
    const auto short_ = parse("TIME\ntime set: 1\nnumber of steps: 3\nfilename numbers: 1\ntime values: 0 1 2\n");
    ASSERT_TRUE(short_->caseFileInfo().valid);
    EXPECT_EQ(short_->timesetAndFrame(1.5), std::make_pair(1, 1));
}

TEST_F(EnsightCaseFile, EveryPrefixAndFlippedByteOfACaseFileParsesOrFailsCleanly)
{
    const QByteArray text = "FORMAT\ntype: ensight gold\nGEOMETRY\nmodel: 1 g.**\nVARIABLE\n"
                            "vector per node: 1 velocity v.**\nTIME\ntime set: 1\nnumber of steps: 2\n"
                            "filename start number: 0\nfilename increment: 1\ntime values: 0 1\n";
    MessageCapture capture;
    for (int length = 0; length <= text.size(); ++length)
        parse(text.left(length));
    for (int i = 0; i < text.size(); ++i) {
        QByteArray flipped = text;
        flipped[i] = static_cast<char>(flipped[i] ^ 0x5a);
        const auto import = parse(flipped);
        if (import->caseFileInfo().valid) {
            EXPECT_LE(import->caseFileInfo().geometrySets.size(), 1u);
        }
    }
}

} // namespace Merix::Core::EnsightCaseFileTests
