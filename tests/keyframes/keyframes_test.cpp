#include "keyed_node.h"

#include "core/keyframes/curve.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/keyframe.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/scene/merix_core.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace Merix::Core {
namespace {

using Test::KeyedNode;

class KeyframesTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { MerixCore::registerCustomQVariantTypes(); }

    KeySequence& sequence(const char* name)
    {
        return *keyframes.getOrCreateKeySequence(&node, QString::fromUtf8(name));
    }

    KeyedNode node;
    Keyframes keyframes;
};

TEST_F(KeyframesTest, NewSequencesSmoothOnlyPropertiesThatTakeCurves)
{
    const struct
    {
        const char* name;
        bool smoothed;
    } cases[] = {
        { "radius", true },
        { "positionX", true }, // through its composite "position"
        { "velocityZ", true },
        { "mode", false },
        { "enabled", false },
        { "stepOnly", false },
        { "noSuchProperty", false },
    };
    for (const auto& c : cases) {
        const std::shared_ptr<KeySequence> created = keyframes.getOrCreateKeySequence(&node, c.name);
        EXPECT_EQ(created->isSmoothed(), c.smoothed) << c.name;
        EXPECT_TRUE(created->keys().empty());
        EXPECT_NE(dynamic_cast<LinearCurve*>(created->defaultCurve().get()), nullptr);
    }
    EXPECT_FALSE(keyframes.getOrCreateKeySequence(nullptr, QStringLiteral("other"))->isSmoothed());
}

TEST_F(KeyframesTest, LooksSequencesUpByName)
{
    EXPECT_EQ(keyframes.getKeySequence(QStringLiteral("radius")), nullptr);
    const std::shared_ptr<KeySequence> created = keyframes.getOrCreateKeySequence(&node, QStringLiteral("radius"));
    EXPECT_EQ(keyframes.getOrCreateKeySequence(&node, QStringLiteral("radius")), created);
    EXPECT_EQ(keyframes.getKeySequence(QStringLiteral("radius")), created);
    EXPECT_EQ(keyframes.sequences().count("radius"), 1u);

    // An emptied entry is filled again instead of being handed out.
    keyframes.sequences()["radius"].reset();
    EXPECT_EQ(keyframes.getKeySequence(QStringLiteral("radius")), nullptr);
    EXPECT_NE(keyframes.getOrCreateKeySequence(&node, QStringLiteral("radius")), nullptr);
}

TEST_F(KeyframesTest, TransformNamesAndTransformKeys)
{
    EXPECT_TRUE(keyframes.isTransformProperty(QStringLiteral("position")));
    EXPECT_TRUE(keyframes.isTransformProperty(QStringLiteral("orientation")));
    EXPECT_TRUE(keyframes.isTransformProperty(QStringLiteral("scale")));
    EXPECT_FALSE(keyframes.isTransformProperty(QStringLiteral("positionX")));

    sequence("radius").createKeyframe(1.0, 1.0);
    EXPECT_FALSE(keyframes.hasTransformKeyframe(1.0, 1e-3));
    sequence("positionX").createKeyframe(2.0, 1.0);
    EXPECT_TRUE(keyframes.hasTransformKeyframe(2.0005, 1e-3));
    EXPECT_FALSE(keyframes.hasTransformKeyframe(2.01, 1e-3));
}

TEST_F(KeyframesTest, TransformKeyTimesSkipLockedIntegratedAndNearDuplicates)
{
    sequence("positionX").createKeyframe(1.0, 0.0);
    sequence("positionY").createKeyframe(1.0000005, 0.0);
    sequence("positionZ").createKeyframe(1.0000015, 0.0);
    sequence("scaleY").createLoopKeyframe(4.0, 1);
    sequence("orientationPSI").createKeyframe(5.0, 0.0);
    sequence("orientationPSI").setLocked(true);
    sequence("scaleX").createKeyframe(6.0, 0.0);
    sequence("scaleX").setIntegrated(true);
    sequence("position").createKeyframe(7.0, 0.0); // not a component name
    sequence("radius").createKeyframe(8.0, 0.0);

    EXPECT_EQ(keyframes.getTransformKeyframes(), (std::vector<double> { 1.0, 1.0000015, 4.0 }));
}

TEST_F(KeyframesTest, EliminatesDuplicatesAgainstTheLastKeptTime)
{
    const struct
    {
        std::vector<double> times;
        double tolerance;
        std::vector<double> expected;
    } cases[] = {
        { {}, 1.0, {} }, { { 3.0, 1.0, 2.0 }, 0.0, { 1.0, 2.0, 3.0 } }, { { 0.0, 0.6, 1.2, 1.8 }, 1.0, { 0.0, 1.2 } },
        { { 2.0, 1.0, 1.0, 2.0 }, 0.5, { 1.0, 2.0 } },
        { { 1.0, 2.0 }, 1.0, { 1.0, 2.0 } }, // a distance equal to the tolerance is kept
    };
    for (auto c : cases) {
        Keyframes::eliminateDuplicateTimestamps(c.times, c.tolerance);
        EXPECT_EQ(c.times, c.expected);
    }
}

TEST_F(KeyframesTest, KeysNearATimeAcrossAllSequences)
{
    const auto near = sequence("radius").createKeyframe(1.0, 2.0);
    sequence("radius").createKeyframe(3.0, 4.0);
    sequence("density").createKeyframe(1.2, 2.0f);
    sequence("count").createKeyframe(5.0, 1);

    const auto found = keyframes.getKeyframesForAllProperties(1.05, 0.1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, "radius");
    EXPECT_EQ(found[0].second, near);
    EXPECT_EQ(keyframes.getKeyframesForAllProperties(1.1, 0.15).size(), 2u);
    EXPECT_TRUE(keyframes.getKeyframesForAllProperties(10.0, 0.5).empty());
}

TEST_F(KeyframesTest, RangeQueriesIncludeTheStartAndIgnoreLoopKeys)
{
    KeySequence& mode = sequence("mode");
    mode.createKeyframe(1.0, 1);
    mode.createKeyframe(2.0, 2);
    mode.createLoopKeyframe(3.0, 2); // value 2 as well, but a loop key
    mode.createKeyframe(4.0, 1);
    const QString name = QStringLiteral("mode");

    EXPECT_TRUE(keyframes.hasKeyWithValueInRange(name, 2.0, 2.0, 2));
    EXPECT_TRUE(keyframes.hasKeyWithValueInRange(name, 0.0, 1.0, 1));
    EXPECT_FALSE(keyframes.hasKeyWithValueInRange(name, 2.5, 3.5, 2));
    EXPECT_FALSE(keyframes.hasKeyWithValueInRange(name, 2.0 + 1e-9, 10.0, 2));
    EXPECT_TRUE(keyframes.hasOtherKeyThanValueInRange(name, 0.0, 1.5, 2));
    EXPECT_FALSE(keyframes.hasOtherKeyThanValueInRange(name, 1.5, 3.5, 2));
    EXPECT_FALSE(keyframes.hasKeyWithValueInRange(QStringLiteral("radius"), 0.0, 10.0, 1));
    EXPECT_FALSE(keyframes.hasKeyWithValueInRange(QStringLiteral("unknown"), 0.0, 10.0, 1));

    KeySequence& onlyLoop = sequence("count");
    onlyLoop.createLoopKeyframe(1.0, 0); // never valid: repeats nothing
    EXPECT_FALSE(keyframes.hasOtherKeyThanValueInRange(QStringLiteral("count"), 0.0, 10.0, 5));
}

TEST_F(KeyframesTest, UpdateSetsKeyedPropertiesAtTheTime)
{
    sequence("radius").createKeyframe(0.0, 1.0, std::make_shared<LinearCurve>());
    sequence("radius").createKeyframe(2.0, 3.0);
    sequence("radius").setSmoothed(false);
    sequence("positionY").createKeyframe(0.0, 5.0, std::make_shared<StepCurve>());
    sequence("mode").createKeyframe(0.0, QVariant::fromValue(KeyedNode::Mode::Slow));
    sequence("mode").createKeyframe(1.0, QVariant::fromValue(KeyedNode::Mode::Turbo));
    sequence("density").createKeyframe(0.0, 500.0f);

    keyframes.updateProperties(&node, 1.5);
    EXPECT_DOUBLE_EQ(node.m_radius, 2.5);
    EXPECT_EQ(node.m_position, (Math::vec3d { 0.0, 5.0, 0.0 }));
    EXPECT_EQ(node.m_mode, KeyedNode::Mode::Turbo);
    EXPECT_FLOAT_EQ(node.m_density, 500.0f);
}

TEST_F(KeyframesTest, UpdateSkipsExcludedInvalidUnmappedAndUndeclaredSequences)
{
    sequence("radius").createKeyframe(0.0, 7.0);
    keyframes.updateExclusions().insert("radius");
    sequence("count").createLoopKeyframe(0.0, 3); // no valid key
    sequence("overTemperature").createKeyframe(0.0, 9.0);
    sequence("velocityX").createKeyframe(0.0, 4.0f); // component of a composite without its own property
    sequence("noSuchProperty").createKeyframe(0.0, 1.0);

    keyframes.updateProperties(&node, 1.0);
    EXPECT_EQ(node.m_radius, 1.0);
    EXPECT_EQ(node.m_count, 0);
    EXPECT_EQ(node.m_overTemperature, 0.0);
    EXPECT_EQ(node.m_velocity, (Math::vec3f { 0.0f, 0.0f, 0.0f }));
    EXPECT_TRUE(node.dynamicPropertyNames().isEmpty());

    keyframes.updateExclusions().erase("radius");
    keyframes.updateProperties(&node, 1.0);
    EXPECT_EQ(node.m_radius, 7.0);
}

TEST_F(KeyframesTest, UpdateSmoothsChangedSequencesFirst)
{
    KeySequence& radius = sequence("radius");
    ASSERT_TRUE(radius.isSmoothed());
    radius.createKeyframe(0.0, 0.0);
    radius.createKeyframe(1.0, 1.0);
    radius.createKeyframe(2.0, 0.0);

    KeySequence reference;
    reference.createKeyframe(0.0, 0.0);
    reference.createKeyframe(1.0, 1.0);
    reference.createKeyframe(2.0, 0.0);
    reference.setSmoothed(true);
    reference.applyAutoSmooth();

    keyframes.updateProperties(&node, 1.3);
    EXPECT_DOUBLE_EQ(node.m_radius, reference.interpolateValue(1.3).toDouble());
    EXPECT_NE(dynamic_cast<SplineCurve*>(radius.keys()[1]->curve().get()), nullptr);
}

} // namespace
} // namespace Merix::Core
