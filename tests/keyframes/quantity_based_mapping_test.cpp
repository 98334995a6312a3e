#include "keyed_node.h"

#include "core/keyframes/key_sequence.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/quantity_based_mapping.h"
#include "core/scene/merix_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace Merix::Core {
namespace {

class QuantityBasedMappingTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { MerixCore::registerCustomQVariantTypes(); }

    KeySequence& sequence()
    {
        return *KeyframeManager::getOrCreateKeyframes(&node)->getOrCreateKeySequence(&node, kName);
    }

    const QString kName = QStringLiteral("overTemperature");
    Merix::Test::KeyedNode node;
    QuantityBasedMapping mapping;
};

TEST_F(QuantityBasedMappingTest, SamplesTheKeyRangeIntoAThousandIntervals)
{
    sequence().createKeyframe(20.0, 1.0);
    sequence().createKeyframe(80.0, 4.0);
    mapping.fill(&node, kName);

    ASSERT_EQ(mapping.m_values.size(), 1001u);
    EXPECT_EQ(mapping.m_start, 20.0f);
    EXPECT_EQ(mapping.m_step, 60.0f / 1000.0f);
    EXPECT_FLOAT_EQ(mapping.m_values.front(), 1.0f);
    EXPECT_FLOAT_EQ(mapping.m_values[500], 2.5f);
    EXPECT_NEAR(mapping.m_values.back(), 4.0f, 1e-5f);

    EXPECT_NEAR(mapping.getValueInterpolated(50.0f), 2.5f, 1e-5f);
    EXPECT_NEAR(mapping.getValueInterpolated(20.03f), 1.0015f, 1e-5f);
    // Above the range the last sample holds; below it the first interval goes on.
    EXPECT_EQ(mapping.getValueInterpolated(100.0f), mapping.m_values.back());
    EXPECT_EQ(mapping.getValueInterpolated(1e30f), mapping.m_values.back());
    EXPECT_NEAR(mapping.getValueInterpolated(10.0f), 0.5f, 1e-4f);
    EXPECT_TRUE(std::isnan(mapping.getValueInterpolated(std::numeric_limits<float>::quiet_NaN())));
}

TEST_F(QuantityBasedMappingTest, OneKeyOrKeysAtOnePositionGiveOneSample)
{
    sequence().createKeyframe(30.0, 7.0);
    mapping.fill(&node, kName);
    ASSERT_EQ(mapping.m_values.size(), 1u);
    EXPECT_EQ(mapping.m_start, 30.0f);
    EXPECT_EQ(mapping.m_step, 1.0f);
    for (float x : { -100.0f, 30.0f, 1e6f })
        EXPECT_EQ(mapping.getValueInterpolated(x), 7.0f);

    sequence().createKeyframe(30.0, 9.0);
    ASSERT_EQ(sequence().keys().size(), 2u);
    mapping.fill(&node, kName);
    ASSERT_EQ(mapping.m_values.size(), 1u);
    EXPECT_EQ(mapping.m_step, 1.0f);
    EXPECT_TRUE(std::isfinite(mapping.getValueInterpolated(31.0f)));
}

TEST_F(QuantityBasedMappingTest, NoKeysLeaveTheTableEmpty)
{
    sequence().createKeyframe(0.0, 1.0);
    sequence().createKeyframe(1.0, 2.0);
    mapping.fill(&node, kName);
    ASSERT_FALSE(mapping.m_values.empty());

    mapping.fill(&node, QStringLiteral("radius")); // no sequence
    EXPECT_TRUE(mapping.m_values.empty());
    EXPECT_EQ(mapping.getValueInterpolated(0.5f), 0.0f);

    sequence().removeAllKeyframes(false);
    mapping.fill(&node, kName); // a sequence without keys
    EXPECT_TRUE(mapping.m_values.empty());
    EXPECT_EQ(QuantityBasedMapping().getValueInterpolated(3.0f), 0.0f);
}

} // namespace
} // namespace Merix::Core
