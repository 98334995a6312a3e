#include "core/units/time_duration.h"

#include "common/expect_critical.h"

#include <gtest/gtest.h>

#include <string>

using Merix::Core::TimeDuration;
using Merix::Test::expectCriticalThrow;

TEST(TimeDuration, NormalisedTextOfSeconds)
{
    const std::pair<double, const char*> cases[] = {
        { 0, "0ms" },
        { 0.25, "250ms" },
        { 1.5, "1s:500ms" },
        { 2, "2s" },
        { 90, "1m:30s" },
        { 3600.5, "1h:0m:0s:500ms" },
        { 90000, "1d:1h" },
        { 2592000 * 2 + 3, "2mo:0d:0h:0m:3s" },
        { 0.0000005, "0.0005ms" },
        { 1.2345678, "1s:234.568ms" },
        { 2592000.0 * 2e6, "2e+06mo" },
        // Numbers of seconds are not checked for their sign.
        { -0.5, "-500ms" },
        { -1, "-1000ms" },
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(TimeDuration(seconds).toString().toStdString(), text) << seconds;
}

TEST(TimeDuration, ReadsAndNormalisesTexts)
{
    const std::pair<const char*, const char*> cases[] = {
        { "90s", "1m:30s" },
        { "1m:30s", "1m:30s" },
        { "90", "1m:30s" },
        { " 90 ", "1m:30s" },
        { "1m:30000ms", "1m:30s" },
        { " 1m : 30s ", "1m:30s" },
        { "30s:1m", "1m:30s" },
        { "1m:1m", "2m" },
        { "1.5", "1s:500ms" },
        { "2.5", "2s:500ms" },
        { "0", "0ms" },
        { "1mo:2d", "1mo:2d" },
        { "1d:", "1d" },
        { "250ms", "250ms" },
        // Unreadable parts count as nothing.
        { "abc", "0ms" },
        { "", "0ms" },
        { "1h 30m", "0ms" },
        { "xh:5s", "5s" },
        { "5:10s", "10s" },
    };
    for (const auto& [text, normalised] : cases) {
        EXPECT_EQ(TimeDuration(QString::fromLatin1(text)).toString().toStdString(), normalised) << text;
        EXPECT_EQ(TimeDuration(text).toString().toStdString(), normalised) << text;
    }
    EXPECT_EQ(TimeDuration().toString(), QStringLiteral("0ms"));
    EXPECT_EQ(TimeDuration(static_cast<const char*>(nullptr)).toString(), QStringLiteral("0ms"));
}

TEST(TimeDuration, RefusesNegativeTexts)
{
    for (const char* text : { "-1s", "-0.5", "1m:-2m", "-1ms" }) {
        SCOPED_TRACE(text);
        expectCriticalThrow<std::domain_error>([&] { TimeDuration duration(text); }, "Time durations need to be >= 0.");
    }
}

TEST(TimeDuration, SecondsOfTheText)
{
    EXPECT_DOUBLE_EQ(TimeDuration(1.2345678).toSeconds(), 1.234568);
    EXPECT_EQ(TimeDuration("1h:0m:0s:500ms").toSeconds(), 3600.5);
    EXPECT_EQ(TimeDuration(-0.5).toSeconds(), -0.5);
    EXPECT_EQ(TimeDuration().toSeconds(), 0);
}

TEST(TimeDuration, ComparedBySeconds)
{
    EXPECT_TRUE(TimeDuration("1m:30s") == TimeDuration(90.0));
    EXPECT_TRUE(TimeDuration() == TimeDuration("0"));
    EXPECT_FALSE(TimeDuration() != TimeDuration("0"));
    EXPECT_TRUE(TimeDuration("59s") < TimeDuration("1m"));
    EXPECT_FALSE(TimeDuration("1m") < TimeDuration("59s"));
    EXPECT_TRUE(TimeDuration("1m") > TimeDuration("59s"));
    EXPECT_FALSE(TimeDuration("1m") > TimeDuration("60s"));
    EXPECT_TRUE(TimeDuration("1m") != TimeDuration("59s"));
    EXPECT_TRUE(TimeDuration(-0.5) < TimeDuration());
    EXPECT_TRUE(TimeDuration(0.0000005) > TimeDuration());
}
