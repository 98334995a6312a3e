#include "core/scene/merix_core.h"
#include "core/statistics/statistic_type.h"

#include "common/expect_critical.h"

#include <QtCore/QMetaEnum>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <sstream>
#include <typeinfo>

using namespace Merix::Core;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

double reduceAll(const StatisticTypeInfoInterface& type, std::initializer_list<double> values)
{
    const auto reducer = type.createReducer();
    for (double value : values)
        reducer->reduce(value, &type);
    return reducer->reducedValue();
}

} // namespace

TEST(StatisticType, RulesOfTheSixTypes)
{
    struct Case
    {
        std::unique_ptr<StatisticTypeInfoInterface> type;
        ReductionType reduction;
        const char* abbreviation;
        bool reducible;
        double identity;
        double reduced; // of 3 and 5
    };
    Case cases[] = {
        { std::make_unique<StatisticType::None>(), ReductionTypeNamespace::None, "", false, 0.0, 3.0 },
        { std::make_unique<StatisticType::Minimum>(), ReductionTypeNamespace::Minimum, "Min", true, kInfinity, 3.0 },
        { std::make_unique<StatisticType::Maximum>(), ReductionTypeNamespace::Maximum, "Max", true, -kInfinity, 5.0 },
        { std::make_unique<StatisticType::Sum>(), ReductionTypeNamespace::Sum, "Tot", true, 0.0, 8.0 },
        { std::make_unique<StatisticType::Average>(2.0), ReductionTypeNamespace::Average, "Avg", true, 0.0, 13.0 },
        { std::make_unique<StatisticType::Cumulative>(), ReductionTypeNamespace::Cumulative, "Cum", true, 0.0, 8.0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.abbreviation);
        EXPECT_EQ(c.type->reductionType(), c.reduction);
        EXPECT_EQ(c.type->abbreviation(), c.abbreviation);
        EXPECT_EQ(c.type->isReducible(), c.reducible);
        EXPECT_EQ(c.type->identity(), c.identity);
        EXPECT_EQ(c.type->reduce(3.0, 5.0), c.reduced);
        const auto clone = c.type->clone();
        EXPECT_EQ(typeid(*clone), typeid(*c.type));
    }
}

TEST(StatisticType, MinimumAndMaximumKeepTheAccumulatedValueBesideNaN)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(StatisticType::Minimum().reduce(3.0, nan), 3.0);
    EXPECT_EQ(StatisticType::Maximum().reduce(3.0, nan), 3.0);
    EXPECT_TRUE(std::isnan(StatisticType::Minimum().reduce(nan, 1.0)));
    EXPECT_TRUE(std::isnan(StatisticType::Maximum().reduce(nan, 1.0)));
}

TEST(StatisticType, AverageIsReducibleOnlyWithAWeight)
{
    EXPECT_EQ(StatisticType::Average().weight(), -kInfinity);
    EXPECT_FALSE(StatisticType::Average().isReducible());
    EXPECT_TRUE(StatisticType::Average(0.0).isReducible());
    const auto clone = StatisticType::Average(0.25).clone();
    EXPECT_EQ(dynamic_cast<const StatisticType::Average&>(*clone).weight(), 0.25);
}

TEST(StatisticReducer, FoldsFromTheIdentity)
{
    EXPECT_EQ(reduceAll(StatisticType::Minimum(), { 3, 1, 2 }), 1.0);
    EXPECT_EQ(reduceAll(StatisticType::Minimum(), {}), kInfinity);
    EXPECT_EQ(reduceAll(StatisticType::Maximum(), { 3, 1, 2 }), 3.0);
    EXPECT_EQ(reduceAll(StatisticType::Maximum(), {}), -kInfinity);
    EXPECT_EQ(reduceAll(StatisticType::Sum(), { 3, 1, 2 }), 6.0);
    EXPECT_EQ(reduceAll(StatisticType::Sum(), {}), 0.0);
    EXPECT_EQ(reduceAll(StatisticType::Cumulative(), { 3, 1, 2 }), 6.0);
    EXPECT_EQ(reduceAll(StatisticType::None(), { 3, 1, 2 }), 0.0);
}

TEST(StatisticReducer, AverageWeighsEachContributionByItsOwnWeight)
{
    const StatisticType::Average creator(0.0);
    const auto reducer = creator.createReducer();
    EXPECT_EQ(reducer->reducedValue(), 0.0);
    const StatisticType::Average one(1.0);
    const StatisticType::Average three(3.0);
    reducer->reduce(10.0, &one);
    reducer->reduce(20.0, &three);
    EXPECT_DOUBLE_EQ(reducer->reducedValue(), 17.5);

    const StatisticType::Average zero(0.0);
    const auto zeroWeights = creator.createReducer();
    zeroWeights->reduce(10.0, &zero);
    zeroWeights->reduce(20.0, &zero);
    EXPECT_EQ(zeroWeights->reducedValue(), 0.0);
}

TEST(StatisticReducer, AverageRefusesContributionsWithoutAnAverageType)
{
    const StatisticType::Average creator(0.0);
    const auto reducer = creator.createReducer();
    const StatisticType::Average two(2.0);
    reducer->reduce(4.0, &two);
    const StatisticType::Sum sum;
    for (const StatisticTypeInfoInterface* type : { static_cast<const StatisticTypeInfoInterface*>(&sum),
             static_cast<const StatisticTypeInfoInterface*>(nullptr) }) {
        Merix::Test::expectCriticalThrow<std::invalid_argument>(
            [&] { reducer->reduce(100.0, type); }, "Statistic type missmatch: expected an average statistic.");
    }
    EXPECT_EQ(reducer->reducedValue(), 4.0);
}

TEST(StatisticType, OnlyTheAverageStreamsAPayload)
{
    for (double weight : { 0.0, 0.125, -kInfinity, std::numeric_limits<double>::denorm_min() }) {
        std::stringstream stream;
        StatisticType::Average(weight).writeToStream(stream);
        const std::string bytes = stream.str();
        ASSERT_EQ(bytes.size(), 8u);
        StatisticType::Average read;
        read.readFromStream(stream, 55);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(read.weight()), std::bit_cast<std::uint64_t>(weight));
    }
    std::stringstream little;
    StatisticType::Average(1.0).writeToStream(little);
    EXPECT_EQ(little.str(), std::string("\0\0\0\0\0\0\xf0\x3f", 8));

    std::stringstream others;
    StatisticType::None().writeToStream(others);
    StatisticType::Minimum().writeToStream(others);
    StatisticType::Cumulative().writeToStream(others);
    EXPECT_TRUE(others.str().empty());
}

TEST(ReductionType, QtKeysAndTheSceneFileTypeName)
{
    const QMetaEnum keys = QMetaEnum::fromType<ReductionType>();
    const char* names[] = { "None", "Minimum", "Maximum", "Sum", "Average", "Cumulative" };
    for (int value = 0; value < 6; ++value)
        EXPECT_STREQ(keys.valueToKey(value), names[value]);
    MerixCore::registerCustomQVariantTypes();
    EXPECT_EQ(QMetaType::type("Merix::Core::ReductionType"), qMetaTypeId<ReductionType>());
}
