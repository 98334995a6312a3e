#include "core/utility/aabb.h"
#include "core/utility/serialization_utils.h"
#include "core/utility/string_utils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <istream>
#include <limits>

using namespace Merix::Core;
using namespace Merix::Core::StringUtils;

namespace {

const QString kSep(QChar(0x2006));

} // namespace

TEST(TimeText, Tables)
{
    EXPECT_EQ(timeText[0], QStringLiteral("mo"));
    EXPECT_EQ(timeText[5], QStringLiteral("ms"));
    EXPECT_EQ(timeDiv[Months - 1], 2592000.0);
    EXPECT_EQ(timeDiv[Seconds - 1], 1.0);
}

TEST(TimeText, AppendsOneUnit)
{
    QString text = QStringLiteral("t=");
    appendTimeToString(1.5, Minutes, text, 3);
    EXPECT_EQ(text, QStringLiteral("t=1.500m"));
    text.clear();
    appendTimeToString(1234567.0, Seconds, text, 0);
    EXPECT_EQ(text, QStringLiteral("1.23457e+06s"));
    text.clear();
    appendTimeToString(2.0, Months, text, 0);
    EXPECT_EQ(text, QStringLiteral("2mo"));
}

TEST(TimeText, Prints)
{
    struct Case
    {
        double seconds;
        TimeUnit largest;
        int numUnits;
        TimeUnit smallest;
        const char* expected;
    };
    const Case cases[] = {
        { 3725.25, Auto, 0, Seconds, "1h:2m:5.2500s" },
        { 3600, Auto, 0, Seconds, "1h" },
        { 3601, Auto, 0, Seconds, "1h:0m:1.0000s" },
        { 60, Auto, 0, Seconds, "1m" },
        { 59.5, Auto, 0, Seconds, "59.5000s" },
        { 0, Auto, 0, Seconds, "0.0000s" },
        { -5.5, Auto, 0, Seconds, "-5.5000s" },
        { 86400 + 3600 + 60 + 1, Auto, 0, Seconds, "1d:1h:1m:1.0000s" },
        { 3 * 2592000.0 + 86400, Auto, 0, Seconds, "3mo:1d" },
        { 63.5, Auto, 0, Milliseconds, "1m:3s:500ms" },
        { 0.25, Auto, 0, Milliseconds, "250ms" },
        { 1, Auto, 0, Milliseconds, "1s" },
        { 75.5, Auto, 2, Seconds, "1m:15s" },
        { 5.5, Auto, 2, Seconds, "5.5000s" },
        { 3725, Auto, 2, Seconds, "1h:2m" },
        { 3725, Auto, 1, Seconds, "1h" },
        { 5400, Hours, 0, Minutes, "1h:30m" },
        { 7200, Seconds, 0, Seconds, "7200.0000s" },
        { 7200, Minutes, 0, Minutes, "120m" },
        { 7200, Minutes, 0, Hours, "" },
        { 7200, Auto, -1, Seconds, "" },
        { 7200, Auto, 0, Auto, "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(timeToString(c.seconds, c.largest, c.numUnits, c.smallest, 4), QString::fromUtf8(c.expected))
            << c.seconds << " " << c.largest << " " << c.numUnits << " " << c.smallest;
    // Only seconds as the smallest unit take the caller's decimals; 0 means six significant digits.
    EXPECT_EQ(timeToString(63.25, Auto, 0, Seconds, 0), QStringLiteral("1m:3.25s"));
    EXPECT_EQ(timeToString(63.24, Auto, 0, Seconds, 1), QStringLiteral("1m:3.2s"));
}

TEST(TimeText, ReadsLeniently)
{
    struct Case
    {
        const char* text;
        double seconds;
    };
    const Case cases[] = {
        { "1m:3s:500ms", 63.5 },
        { " 1 m : 30 s ", 90 },
        { "3s:1m", 63 },
        { "1.5d", 1.5 * 86400 },
        { "1mo", 2592000 },
        { "2h", 7200 },
        { "5ms", 0.005 },
        { "5", 5 },
        { "-2.5", -2.5 },
        { "abc", 0 },
        { "1x:2s", 2 },
        { "", 0 },
        { "1m:1m", 120 },
        { "am:4s", 4 },
        { "-1m:30s", -30 },
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(stringToTime(QString::fromUtf8(c.text), false, false), c.seconds) << c.text;
        EXPECT_DOUBLE_EQ(stringToTime(QString::fromUtf8(c.text), false, true), c.seconds) << c.text;
    }
}

TEST(TimeText, StrictReadingRefusesWithTheReason)
{
    struct Case
    {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        { "5", "'5' has no unit." },
        { "1m:1m", "The 'm' unit occurs multiple times." },
        { "am", "The value 'a' for the 'm' unit is no number." },
        { "1y", "'1y' has no valid unit." },
        { "5:3s", "'5' has no unit." },
        { "2s:", "'' has no valid unit." },
        { "\xc3\xa4s", "The value '\xc3\xa4' for the 's' unit is no number." },
    };
    for (const Case& c : cases) {
        try {
            stringToTime(QString::fromUtf8(c.text), true, false);
            ADD_FAILURE() << "no error for " << c.text;
        } catch (const InvalidHumanReadableTime& error) {
            EXPECT_STREQ(error.what(), c.message) << c.text;
            EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&error), nullptr);
        }
    }
    EXPECT_EQ(stringToTime(QStringLiteral("5"), true, true), 5.0);
    EXPECT_DOUBLE_EQ(stringToTime(QStringLiteral("2h:1ms"), true, false), 7200.001);
}

TEST(TimeText, PositiveReadingRaisesToZero)
{
    EXPECT_EQ(stringToTimePositive(QStringLiteral("-1m"), true, false), 0.0);
    EXPECT_EQ(stringToTimePositive(QStringLiteral("nan"), false, true), 0.0);
    EXPECT_EQ(stringToTimePositive(QStringLiteral("1m"), true, false), 60.0);
    EXPECT_THROW(stringToTimePositive(QStringLiteral("1m:1m"), true, false), InvalidHumanReadableTime);
}

TEST(NumberText, GroupsIntegerDigits)
{
    EXPECT_EQ(addSpaces(QStringLiteral("1234567.891")),
        QStringLiteral("1") + kSep + QStringLiteral("234") + kSep + QStringLiteral("567.891"));
    EXPECT_EQ(addSpaces(QStringLiteral("123456")), QStringLiteral("123") + kSep + QStringLiteral("456"));
    EXPECT_EQ(addSpaces(QStringLiteral("1234.56789")), QStringLiteral("1") + kSep + QStringLiteral("234.56789"));
    EXPECT_EQ(addSpaces(QStringLiteral("-123")), QStringLiteral("-") + kSep + QStringLiteral("123"));
    EXPECT_EQ(addSpaces(QStringLiteral("12.5")), QStringLiteral("12.5"));
    EXPECT_EQ(addSpaces(QStringLiteral("999")), QStringLiteral("999"));
    EXPECT_EQ(addSpaces(QStringLiteral("abc")), QStringLiteral("abc"));
    EXPECT_EQ(addSpaces(QString()), QString());
}

TEST(MemoryText, MegabytesAndGigabytes)
{
    EXPECT_EQ(memoryToString(512), QStringLiteral("512MB"));
    EXPECT_EQ(memoryToString(1000), QStringLiteral("1e+03MB"));
    EXPECT_EQ(memoryToString(1024), QStringLiteral("1.02e+03MB"));
    EXPECT_EQ(memoryToString(1536), QStringLiteral("1.5GB"));
    EXPECT_EQ(memoryToString(2048), QStringLiteral("2GB"));
    EXPECT_EQ(memoryToString(0.125), QStringLiteral("0.125MB"));
}

TEST(BoxText, MinimumAndMaximumCorner)
{
    EXPECT_EQ(
        SerializationUtils::toString(AABB({ 0, 0, 0 }, { 1, 2, 3 })), "aabb(MinPos: (0, 0, 0), MaxPos: (1, 2, 3))");
    EXPECT_EQ(SerializationUtils::toString(AABB({ -0.5f, 1e7f, 0 }, { 1, 2, 3 })),
        "aabb(MinPos: (-0.5, 1e+07, 0), MaxPos: (1, 2, 3))");
}

TEST(MemoryStream, ReadsAndSeeksInsideTheRange)
{
    const char bytes[10] = { 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 };
    SerializationUtils::MemoryStream buffer(bytes, bytes + 10);
    std::istream stream(&buffer);
    char read[4] {};
    ASSERT_TRUE(stream.read(read, 4));
    EXPECT_EQ(read[3], 3);
    EXPECT_EQ(stream.tellg(), 4);
    EXPECT_EQ(stream.seekg(0, std::ios_base::end).tellg(), 10);
    EXPECT_EQ(stream.get(), std::char_traits<char>::eof());
    stream.clear();

    EXPECT_EQ(stream.seekg(2).tellg(), 2);
    EXPECT_EQ(stream.seekg(3, std::ios_base::cur).tellg(), 5);
    EXPECT_EQ(stream.get(), 5);
    EXPECT_EQ(stream.seekg(-1, std::ios_base::end).tellg(), 9);
    EXPECT_EQ(stream.get(), 9);

    // Seeks that would leave the range fail and keep the position.
    stream.seekg(4);
    stream.seekg(11);
    EXPECT_TRUE(stream.fail());
    stream.clear();
    EXPECT_EQ(stream.tellg(), 4);
    stream.seekg(-5, std::ios_base::cur);
    EXPECT_TRUE(stream.fail());
    stream.clear();
    stream.seekg(std::numeric_limits<std::streamoff>::max(), std::ios_base::cur);
    EXPECT_TRUE(stream.fail());
    stream.clear();
    EXPECT_EQ(stream.get(), 4);

    // Nothing can be written.
    EXPECT_EQ(buffer.sputc('x'), std::char_traits<char>::eof());
}

TEST(StringUtils, NearestNamesHoldTheWordsAskedForThenTheLeastEdits)
{
    const std::vector<std::string> statistics { "Avg. Pressure", "Max. Velocity", "Simulated Particles", "Time Step",
        "Cum. Number of Particles Deleted by Solver" };
    struct Case
    {
        const char* name;
        std::vector<std::string> known;
        std::string text;
    };
    const Case cases[] = {
        { "particle count", statistics,
            "\"Simulated Particles\", \"Cum. Number of Particles Deleted by Solver\", "
            "\"Avg. Pressure\"" },
        { "max velocity", statistics, "\"Max. Velocity\", \"Time Step\", \"Avg. Pressure\"" },
        { "MerixSolver", { "Merix Mesher", "Merix Solver", "Mesh" }, "\"Merix Solver\", \"Merix Mesher\", \"Mesh\"" },
        { "scal", { "position", "scale" }, "\"scale\", \"position\"" },
        { "Camra", { "Box", "Camera" }, "\"Camera\", \"Box\"" },
        { "x", { "b", "a" }, "\"b\", \"a\"" }, // equally near: in the order given
        { "anything", {}, "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(nearestNamesText(c.name, c.known), c.text) << c.name;
}
