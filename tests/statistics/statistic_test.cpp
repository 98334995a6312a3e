#include "core/statistics/statistic.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/units/unit_types.h"
#include "core/utility/math/vec.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace Merix::Core;
using Units::Html;
using Units::PlainText;
using Units::RawText;

namespace {

std::shared_ptr<StatisticMetaInfo> metaInfoWithUnit(const std::string& name,
    const Units::Unit& unit = Units::Unit::dimensionless(),
    const StatisticTypeInfoInterface& type = StatisticType::None())
{
    auto info = std::make_shared<StatisticMetaInfo>(
        StatisticMetaInfo::Identifier(name, type), StatisticMetaInfo::MsgStatistic);
    info->setUnit(unit);
    return info;
}

const std::string kGroup = "\u2006";

} // namespace

TEST(StatisticText, NumbersByDigitsAndRepresentation)
{
    auto info = metaInfoWithUnit("Volume", Units::Unit::dimensionless(), StatisticType::Sum());
    const std::pair<std::string, std::string> automatic { "Tot. Volume", "1.23457e+06" };
    EXPECT_EQ(Statistic(info, 1234567.891).getPrintable(RawText), automatic);
    EXPECT_EQ(Statistic(info, 1234.5f).getPrintable(PlainText).second, "1" + kGroup + "234.5");
    EXPECT_EQ(Statistic(info, 12345).getPrintable(RawText).second, "12345");
    EXPECT_EQ(Statistic(info, 12345).getPrintable(PlainText).second, "12" + kGroup + "345");

    info->m_numFloatConversionDigits = 2;
    EXPECT_EQ(Statistic(info, 1234567.891).getPrintable(RawText).second, "1234567.89");
    EXPECT_EQ(Statistic(info, 1234567.891).getPrintable(PlainText).second, "1" + kGroup + "234" + kGroup + "567.89");
    EXPECT_EQ(Statistic(info, 1234567.891).getPrintable(Html).second, "1" + kGroup + "234" + kGroup + "567.89");

    const QVariant vector = QVariant::fromValue(Merix::Math::vec3f(1.0f, 2.5f, 3.0f));
    info->m_numFloatConversionDigits = -1;
    for (Units::TextualRepresentation representation : { PlainText, RawText, Html })
        EXPECT_EQ(Statistic(info, vector).getPrintable(representation).second, "(1, 2.5, 3)");
    EXPECT_EQ(Statistic(info, QStringLiteral("idle")).getPrintable(PlainText).second, "idle");
}

TEST(StatisticText, ValuesAreConvertedIntoTheRequestedUnit)
{
    const Statistic height(metaInfoWithUnit("Height", units::length::meters()), 1.5f);
    EXPECT_EQ(height.getPrintable(PlainText), std::make_pair(std::string("Height"), std::string("1.5 m")));
    EXPECT_EQ(height.getPrintable(units::length::millimeters(), PlainText).second, "1" + kGroup + "500 mm");
    EXPECT_EQ(height.getPrintable(units::length::millimeters(), Html).second, "1" + kGroup + "500&thinsp;mm");
    EXPECT_EQ(height.getText(RawText), "Height: 1.5 m");
    // Dimensionless values carry no unit part.
    EXPECT_EQ(Statistic(metaInfoWithUnit("Count"), 3.0).getText(PlainText), "Count: 3");
}

TEST(StatisticText, UnknownRepresentationIsRefusedOutsideTimes)
{
    const Statistic statistic(metaInfoWithUnit("Count"), 3.0);
    for (int representation : { -1, 3 }) {
        try {
            statistic.getPrintable(static_cast<Units::TextualRepresentation>(representation));
            ADD_FAILURE() << representation;
        } catch (const std::domain_error& error) {
            EXPECT_STREQ(error.what(), "Textural representation value unknown");
        }
    }
}

TEST(StatisticText, TimesPrintAsDurations)
{
    struct Case
    {
        Units::Unit unit;
        int digits;
        int timeUnits;
        double value;
        const char* expected;
    };
    const Case cases[] = {
        // Timings in milliseconds, whatever unit is requested.
        { units::time::milliseconds(), 2, 2, 61500.0, "1m:1s" },
        { units::time::milliseconds(), -1, 0, 61500.0, "1m:1s:500ms" },
        { units::time::milliseconds(), -1, 0, 250.0, "250ms" },
        // Seconds keep their decimals.
        { units::time::seconds(), 2, 0, 63.5, "1m:3.50s" },
        { units::time::seconds(), -1, 0, 63.5, "1m:3.5s" },
        { units::time::seconds(), -1, 1, 3725.0, "1h" },
        // Hours and minutes convert through their unit instead of being read as milliseconds.
        { units::time::hours(), -1, 0, 1.5, "1h:30m" },
        { units::time::hours(), 1, 0, 0.5, "30m" },
        { units::time::minutes(), -1, 0, 2.25, "2m:15s" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        auto info = metaInfoWithUnit("Elapsed", c.unit, StatisticType::Cumulative());
        info->m_numFloatConversionDigits = c.digits;
        info->m_numOfTimeUnits = c.timeUnits;
        const Statistic statistic(info, c.value);
        EXPECT_EQ(statistic.formatTimeValue(), c.expected);
        EXPECT_EQ(statistic.getPrintable(units::time::hours(), Html),
            std::make_pair(std::string("Cum. Elapsed"), std::string(c.expected)));
    }
    // The representation is not consulted for times.
    EXPECT_EQ(Statistic(metaInfoWithUnit("t", units::time::seconds()), 2.0)
                  .getPrintable(static_cast<Units::TextualRepresentation>(7))
                  .second,
        "2s");
}

TEST(StatisticText, ConvertibleToNumber)
{
    EXPECT_TRUE(Statistic::isConvertibleToNumber(QVariant(3)));
    EXPECT_TRUE(Statistic::isConvertibleToNumber(QVariant(2.5f)));
    EXPECT_TRUE(Statistic::isConvertibleToNumber(QVariant(QStringLiteral("4.5"))));
    EXPECT_FALSE(Statistic::isConvertibleToNumber(QVariant(QStringLiteral("four"))));
    EXPECT_FALSE(Statistic::isConvertibleToNumber(QVariant()));
    EXPECT_FALSE(Statistic::isConvertibleToNumber(QVariant::fromValue(Merix::Math::vec3f(1, 2, 3))));
}
