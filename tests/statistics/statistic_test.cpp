#include "core/statistics/statistic.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/math/vec.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace Merix::Core;

namespace {

std::shared_ptr<StatisticMetaInfo> metaInfo(
    const std::string& name, ReductionType reduction = ReductionTypeNamespace::None)
{
    return std::make_shared<StatisticMetaInfo>(StatisticMetaInfo::Identifier { name, reduction });
}

} // namespace

TEST(StatisticDisplayName, ReductionPrefixOrExplicitName)
{
    const std::pair<ReductionType, const char*> cases[] = {
        { ReductionTypeNamespace::None, "Velocity" },
        { ReductionTypeNamespace::Minimum, "Min. Velocity" },
        { ReductionTypeNamespace::Maximum, "Max. Velocity" },
        { ReductionTypeNamespace::Sum, "Tot. Velocity" },
        { ReductionTypeNamespace::Average, "Avg. Velocity" },
        { ReductionTypeNamespace::Cumulative, "Cum. Velocity" },
    };
    for (const auto& [reduction, expected] : cases)
        EXPECT_EQ(metaInfo("Velocity", reduction)->displayName(), expected);

    auto named = metaInfo("Velocity", ReductionTypeNamespace::Maximum);
    named->setDisplayName("Fastest");
    EXPECT_EQ(named->displayName(), "Fastest");
    EXPECT_EQ(StatisticMetaInfo::displayName(named->identifier()), "Max. Velocity");
}

TEST(StatisticPrintable, NumbersByDigitsAndRepresentation)
{
    auto info = metaInfo("Volume", ReductionTypeNamespace::Sum);
    const Statistic automatic(info, 1234567.25);
    EXPECT_EQ(automatic.getPrintable(Statistic::RawText),
        std::make_pair(std::string("Tot. Volume"), std::string("1.23457e+06")));
    EXPECT_EQ(Statistic(info, 1234.5).getPrintable(Statistic::PlainText).second, "1\u2006234.5");
    EXPECT_EQ(Statistic(info, 1234.5).getPrintable(Statistic::Html).second, "1\u2006234.5");
    // Integers are printed as numbers too.
    EXPECT_EQ(Statistic(info, 1234567).getPrintable(Statistic::RawText).second, "1.23457e+06");

    info->m_numFloatConversionDigits = 2;
    EXPECT_EQ(Statistic(info, 1234.5).getPrintable(Statistic::RawText).second, "1234.50");
    EXPECT_EQ(Statistic(info, 1234.5).getPrintable(Statistic::PlainText).second, "1\u2006234.50");

    EXPECT_EQ(Statistic(info, QVariant::fromValue(Merix::Math::vec3f(1.5f, -2, 1e7f)))
                  .getPrintable(Statistic::RawText)
                  .second,
        "(1.5, -2, 1e+07)");
    EXPECT_EQ(Statistic(info, QStringLiteral("text")).getPrintable(Statistic::PlainText).second, "text");
}

TEST(StatisticPrintable, TimesFromSecondsOrMilliseconds)
{
    auto seconds = metaInfo("Time");
    seconds->m_timeUnit = StatisticMetaInfo::TimeUnit::Seconds;
    EXPECT_EQ(Statistic(seconds, 63.5).getPrintable(Statistic::RawText).second, "1m:3.5s");
    seconds->m_numFloatConversionDigits = 3;
    EXPECT_EQ(Statistic(seconds, 63.5).getPrintable(Statistic::PlainText).second, "1m:3.500s");
    seconds->m_numOfTimeUnits = 1;
    EXPECT_EQ(Statistic(seconds, 3725.0).getPrintable(Statistic::RawText).second, "1h");

    auto millis = metaInfo("Update", ReductionTypeNamespace::Cumulative);
    millis->m_timeUnit = StatisticMetaInfo::TimeUnit::Milliseconds;
    millis->m_numFloatConversionDigits = 3;
    EXPECT_EQ(Statistic(millis, 61500.0).getPrintable(Statistic::RawText),
        std::make_pair(std::string("Cum. Update"), std::string("1m:1s:500ms")));
    // The representation is not used for times.
    EXPECT_EQ(Statistic(millis, 250.0).getPrintable(7).second, "250ms");
}

TEST(StatisticPrintable, UnknownRepresentationIsRefused)
{
    const Statistic statistic(metaInfo("Count"), 3.0);
    for (int representation : { -1, 3 }) {
        try {
            statistic.getPrintable(representation);
            ADD_FAILURE() << representation;
        } catch (const std::domain_error& error) {
            EXPECT_STREQ(error.what(), "Textural representation value unknown");
        }
    }
}

TEST(StatisticRegisterItem, KeepsItsQuantityName)
{
    const StatisticRegisterItemBase item("Solver Particles");
    EXPECT_EQ(item.quantityName(), "Solver Particles");
}
