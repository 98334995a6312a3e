#include "core/units/formatter.h"
#include "core/units/legacy_units.h"
#include "core/units/unit.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "unit_lookup.h"

#include <gtest/gtest.h>

#include <string>

using namespace Merix::Core::Units;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MessageCapture;
using Merix::Test::unitOf;

TEST(Formatter, ComposeDropsTheSeparatorOfEmptyParts)
{
    EXPECT_EQ(Formatter::compose("", " ", "m"), "");
    EXPECT_EQ(Formatter::compose("2", " ", ""), "2");
    EXPECT_EQ(Formatter::compose("2", "--", "m"), "2--m");
    EXPECT_EQ(Formatter::compose("", "", ""), "");
}

TEST(Formatter, PlainAndHtmlForms)
{
    struct Case
    {
        const char* value;
        const char* abbreviation;
        const char* plain;
        const char* html;
    };
    const Case cases[] = {
        { "1.5", "m s^-1", "1.5 m s^-1", "1.5&thinsp;m\u22c5s<sup>-1</sup>" },
        { "20", "\u00b0C", "20 \u00b0C", "20&thinsp;\u00b0C" },
        { "4", "kg m^-3", "4 kg m^-3", "4&thinsp;kg\u22c5m<sup>-3</sup>" },
        { "2", "", "2", "2" },
        { "3", "%", "3 %", "3&thinsp;%" },
        { "", "m", "", "" },
        { "1e-07", "W m^-2 K^-1", "1e-07 W m^-2 K^-1", "1e-07&thinsp;W\u22c5m<sup>-2</sup>\u22c5K<sup>-1</sup>" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.abbreviation);
        const Unit unit = unitOf(c.abbreviation);
        EXPECT_EQ(Formatter::toPlainText(c.value, unit), c.plain);
        EXPECT_EQ(Formatter::toPlainText(c.value, std::string(c.abbreviation)), c.plain);
        EXPECT_EQ(Formatter::toHtml(c.value, unit), c.html);
        EXPECT_EQ(Formatter::format(PlainText, c.value, unit), c.plain);
        EXPECT_EQ(Formatter::format(RawText, c.value, unit), c.plain);
        EXPECT_EQ(Formatter::format(Html, c.value, unit), c.html);
    }
    EXPECT_EQ(Formatter::toHtml("5", std::string("x<sup>2</sup>")), "5&thinsp;x<sup>2</sup>");
    EXPECT_EQ(Formatter::toHtml(unitOf("kg m^2")), "kg\u22c5m<sup>2</sup>");
}

TEST(Formatter, HtmlOfAbbreviations)
{
    EXPECT_EQ(Formatter::convertToHtml("s^-1"), "s<sup>-1</sup>");
    EXPECT_EQ(Formatter::convertToHtml("kg m^2"), "kg\u22c5m<sup>2</sup>");
    EXPECT_EQ(Formatter::convertToHtml("m^12 x^-305"), "m<sup>12</sup>\u22c5x<sup>-305</sup>");
    EXPECT_EQ(Formatter::convertToHtml("\u00b0C"), "\u00b0C");
    EXPECT_EQ(Formatter::convertToHtml(""), "");
    // A caret without digits stays; nothing is escaped.
    EXPECT_EQ(Formatter::convertToHtml("a^b ^- ^"), "a^b\u22c5^-\u22c5^");
    EXPECT_EQ(Formatter::convertToHtml("<b>&"), "<b>&");
    EXPECT_EQ(Formatter::convertToHtml("m^^2"), "m^<sup>2</sup>");
    EXPECT_EQ(Formatter::convertToHtml("m^--1 s^-"), "m^--1\u22c5s^-");
    EXPECT_EQ(Formatter::convertToHtml("^7^-8"), "<sup>7</sup><sup>-8</sup>");
}

TEST(Formatter, RefusesUnknownRepresentationsWithoutLogging)
{
    MessageCapture capture;
    for (int representation : { 3, -1 }) {
        try {
            Formatter::format(TextualRepresentation(representation), "2", unitOf("m"));
            ADD_FAILURE() << representation;
        } catch (const std::domain_error& error) {
            EXPECT_STREQ(error.what(), "Textural representation value unknown");
        }
    }
    EXPECT_TRUE(capture.messages().empty());
}

TEST(LegacyUnits, OldAbbreviationsBecomeCurrentOnes)
{
    const std::pair<const char*, const char*> renamed[] = {
        { "kg/m^3", "kg m^-3" },
        { "%", "%" },
        { "Pa", "Pa" },
        { "N", "N" },
        { "Nm", "N m" },
        { "W/m^2", "W m^-2" },
        { "W/(m^2*K)", "W m^-2 K^-1" },
        { "1/s", "s^-1" },
        { "ratio", "" },
        { "m^3", "m^3" },
        { "l", "L" },
        { "ml", "ml" },
        { "m^3/s", "m^3 s^-1" },
        { "l/min", "L min^-1" },
        { "\u00b0C", "\u00b0C" },
        { "K", "K" },
        { "m^2", "m^2" },
        { "mm", "mm" },
        { "cm", "cm" },
        { "m", "m" },
        { "km", "km" },
        { "kg", "kg" },
        { "g", "g" },
        { "m/s", "m s^-1" },
        { "km/h", "km h^-1" },
        { "m/s^2", "m s^-2" },
        { "J", "J" },
        { "h", "h" },
        { "s", "s" },
        { "ms", "ms" },
        { "MB", "MB" },
        { "GB", "GB" },
        // Texts outside the table pass unchanged, also ones no unit has.
        { "m s^-1", "m s^-1" },
        { "kPa", "kPa" },
        { "L", "L" },
        { "furlong", "furlong" },
        { "", "" },
        { "M", "M" },
        { "Ratio", "Ratio" },
    };
    for (const auto& [old, current] : renamed) {
        EXPECT_EQ(migrateLegacyUnitAbbreviation(old), current) << old;
        // The result reads back as a unit, except for the texts that were never units.
        const std::string migrated = migrateLegacyUnitAbbreviation(old);
        if (migrated != "furlong" && migrated != "M" && migrated != "Ratio") {
            EXPECT_NO_THROW(unitOf(migrated)) << old;
        }
    }
}

TEST(LegacyUnits, RetiredAbbreviationsFail)
{
    for (const char* retired : { "\u00b0F", "dm", "inch", "kWh", "auto", "mo", "d" }) {
        SCOPED_TRACE(retired);
        expectCriticalThrow<std::runtime_error>([&] { migrateLegacyUnitAbbreviation(retired); },
            std::string("The unit '") + retired + "' is not supported anymore.");
    }
}

TEST(LegacyUnits, LengthAndTemperatureNames)
{
    EXPECT_EQ(migrateLength("Millimeter"), unitOf("mm"));
    EXPECT_EQ(migrateLength("Centimeter"), unitOf("cm"));
    EXPECT_EQ(migrateLength("Meter"), unitOf("m"));
    EXPECT_EQ(migrateLength("Kilometer"), unitOf("km"));
    EXPECT_EQ(migrateTemperature("Celsius"), unitOf("\u00b0C"));
    EXPECT_EQ(migrateTemperature("Kelvin"), unitOf("K"));

    MessageCapture capture;
    const std::pair<const char*, const char*> lengths[]
        = { { "meter", "\"meter\"" }, { "", "\"\"" }, { "Meter ", "\"Meter \"" }, { "Celsius", "\"Celsius\"" } };
    for (const auto& [name, quoted] : lengths) {
        try {
            migrateLength(name);
            ADD_FAILURE() << name;
        } catch (const std::domain_error& error) {
            EXPECT_EQ(std::string(error.what()),
                std::string(quoted) + " is not recognized as valid legacy length unit name.");
        }
    }
    for (const char* name : { "celsius", "Fahrenheit", "Meter", "K" }) {
        try {
            migrateTemperature(name);
            ADD_FAILURE() << name;
        } catch (const std::domain_error& error) {
            EXPECT_EQ(std::string(error.what()),
                "\"" + std::string(name) + "\" is not recognized as valid legacy temperature unit name.");
        }
    }
    EXPECT_TRUE(capture.messages().empty());
}
