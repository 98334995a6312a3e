#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_user.h"
#include "core/units/unit_types.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Merix::Core;

namespace {

using M = StatisticMetaInfo;
using HeightItem = StatisticRegisterItem<units::length::meters, float>;

std::unique_ptr<HeightItem> heightItem(const char* name = "Height")
{
    return std::make_unique<HeightItem>(name, StatisticType::Maximum(), M::MsgStatistic);
}

TEST(StatisticUser, OwnsAnEmptyRecorderAndTheInternalStatisticsPredicate)
{
    const StatisticUser plain;
    ASSERT_NE(plain.statisticsRecorder(), nullptr);
    EXPECT_TRUE(plain.statisticsRecorder()->timestamps().empty());
    EXPECT_TRUE(plain.statisticsRecorder()->sequences().empty());
    EXPECT_FALSE(plain.internalStatisticsShown());
    EXPECT_TRUE(plain.registeredStatistics().empty());

    bool shown = true;
    const StatisticUser withPredicate([&shown] { return shown; });
    EXPECT_TRUE(withPredicate.internalStatisticsShown());
    shown = false;
    EXPECT_FALSE(withPredicate.internalStatisticsShown());
}

TEST(StatisticUser, StoredItemsCallTheCallbackTheyWereGiven)
{
    StatisticUser user;
    std::vector<std::string> calls;
    StatisticRegisterItemBase* early = user.store(heightItem("Early"));
    user.setStatisticChangedCallback([&calls] { calls.push_back("first"); });
    StatisticRegisterItemBase* first = user.store(heightItem("First"));
    user.setStatisticChangedCallback([&calls] { calls.push_back("second"); });
    StatisticRegisterItemBase* second = user.store(heightItem("Second"));

    early->logFloat(1.0f);
    first->logFloat(1.0f);
    second->logFloat(1.0f);
    EXPECT_EQ(calls, (std::vector<std::string> { "first", "second" }));
    EXPECT_EQ(user.registeredStatistics(), (std::vector<const StatisticRegisterItemBase*> { early, first, second }));
}

TEST(StatisticUser, ClearingStatisticDataKeepsTheItem)
{
    StatisticUser user;
    StatisticRegisterItemBase* height = user.store(heightItem());
    StatisticRegisterItemBase* depth = user.store(heightItem("Depth"));
    height->logFloat(2.0f);
    depth->logFloat(3.0f);
    FloatRecorder& recorder = *user.statisticsRecorder();
    recorder.appendRecord(
        0.0f, { height->statisticsSnapshot().begin()->second, depth->statisticsSnapshot().begin()->second });
    ASSERT_TRUE(recorder.hasSequence("Max. Height"));

    user.clearStatisticData(M::Identifier("Height", StatisticType::Minimum()));
    user.clearStatisticData(M::Identifier("Width", StatisticType::Maximum()));
    EXPECT_TRUE(recorder.hasSequence("Max. Height"));
    EXPECT_FALSE(height->statisticsSnapshot().empty());

    user.clearStatisticData(M::Identifier("Height", StatisticType::Maximum()));
    EXPECT_FALSE(recorder.hasSequence("Max. Height"));
    EXPECT_TRUE(height->statisticsSnapshot().empty());
    EXPECT_TRUE(recorder.hasSequence("Max. Depth"));
    EXPECT_FALSE(depth->statisticsSnapshot().empty());
    EXPECT_EQ(user.registeredStatistics().size(), 2u);

    user.clearSnapshots();
    EXPECT_TRUE(depth->statisticsSnapshot().empty());
}

} // namespace
