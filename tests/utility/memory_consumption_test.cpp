#include "core/utility/memory_consumption.h"

#include <gtest/gtest.h>

using namespace Merix::Core::Utility;

TEST(MemoryConsumption, ConvertsBytesToMegabytes)
{
    const std::vector<std::pair<unsigned long, float>> cases { { 0, 0.0f }, { 1048576, 1.0f },
        { 3 * 1048576 + 524288, 3.5f }, { 1, static_cast<float>(1.0 / 1048576.0) } };
    for (const auto& [bytes, megabytes] : cases) {
        MemoryConsumption record;
        record.insertConsumer("buffer", bytes);
        ASSERT_EQ(record.consumers.size(), 1u);
        EXPECT_EQ(record.consumers[0].first, "buffer");
        EXPECT_EQ(record.consumers[0].second, megabytes) << bytes;
    }
    MemoryConsumption record;
    record.insertConsumer("cache", 0.25f);
    EXPECT_EQ(record.consumers[0].second, 0.25f) << "megabytes are kept as given";
}

TEST(MemoryConsumption, TotalsSubRecordsAndConsumersIncludingRepeatedNames)
{
    EXPECT_EQ(MemoryConsumption().consumptionInMb(), 0.0f);

    MemoryConsumption leaf;
    leaf.insertConsumer("half", 0.5f);
    MemoryConsumption record;
    record.insertConsumer("one", 1048576ul);
    record.insertConsumer("two", 2.0f);
    record.addSubConsumer("leaf", leaf);
    EXPECT_EQ(record.consumptionInMb(), 3.5f);

    leaf.insertConsumer("later", 10.0f);
    EXPECT_EQ(record.consumptionInMb(), 3.5f) << "the sub-record is a copy";
    ASSERT_EQ(record.subConsumers.size(), 1u);
    EXPECT_EQ(record.subConsumers[0].second.consumers.size(), 1u);

    record.insertConsumer("two", 2.0f);
    EXPECT_EQ(record.consumers.size(), 3u) << "same names are kept apart";
    EXPECT_EQ(record.consumptionInMb(), 5.5f);

    MemoryConsumption copy = record;
    copy.subConsumers[0].second.insertConsumer("extra", 1.0f);
    EXPECT_EQ(record.consumptionInMb(), 5.5f) << "copies are deep";
    EXPECT_EQ(copy.consumptionInMb(), 6.5f);
}

TEST(MemoryReporter, BaseReportsAnEmptyRecord)
{
    struct Plain : MemoryReporter
    { };
    const MemoryConsumption record = Plain().memoryConsumption();
    EXPECT_TRUE(record.consumers.empty());
    EXPECT_TRUE(record.subConsumers.empty());
}
