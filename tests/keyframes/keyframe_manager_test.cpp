#include "keyed_node.h"

#include "core/keyframes/curve.h"
#include "core/keyframes/key_sequence.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/scene/merix_core.h"

#include <gtest/gtest.h>

#include <memory>

namespace Merix::Core {
namespace {

using Test::KeyedNode;

/// Another component kind, to see that the manager keeps it and its place.
struct TaggedComponent : Component
{
    explicit TaggedComponent(int tag)
        : m_tag(tag)
    { }
    int m_tag;
};

/// Counts destructions of keyframe components.
struct CountingKeyframes : Keyframes
{
    explicit CountingKeyframes(int* destroyed)
        : m_destroyed(destroyed)
    { }
    ~CountingKeyframes() override { ++*m_destroyed; }
    int* m_destroyed;
};

class KeyframeManagerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { MerixCore::registerCustomQVariantTypes(); }

    /// The tags of the node's components in list order; -1 for a keyframe component.
    std::vector<int> layout() const
    {
        std::vector<int> tags;
        for (const auto& component : node.components())
            tags.push_back(
                dynamic_cast<Keyframes*>(component.get()) ? -1 : static_cast<TaggedComponent*>(component.get())->m_tag);
        return tags;
    }

    KeyedNode node;
};

TEST_F(KeyframeManagerTest, FindsCreatesOnceAndReportsTheComponent)
{
    EXPECT_EQ(KeyframeManager::keyframes(&node), nullptr);
    EXPECT_FALSE(KeyframeManager::hasKeyframes(&node));

    node.addComponent(std::make_unique<TaggedComponent>(1));
    Keyframes* created = KeyframeManager::getOrCreateKeyframes(&node);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(KeyframeManager::getOrCreateKeyframes(&node), created);
    EXPECT_EQ(KeyframeManager::keyframes(&node), created);
    EXPECT_TRUE(KeyframeManager::hasKeyframes(&node));
    EXPECT_EQ(layout(), (std::vector<int> { 1, -1 }));
}

TEST_F(KeyframeManagerTest, SetKeyframesLeavesOnlyTheGivenOneAtTheEnd)
{
    int destroyed = 0;
    node.addComponent(std::make_unique<CountingKeyframes>(&destroyed));
    node.addComponent(std::make_unique<TaggedComponent>(1));
    node.addComponent(std::make_unique<CountingKeyframes>(&destroyed));
    node.addComponent(std::make_unique<TaggedComponent>(2));

    auto* given = new Keyframes; // the node takes ownership
    KeyframeManager::setKeyframes(&node, given);

    EXPECT_EQ(destroyed, 2);
    EXPECT_EQ(layout(), (std::vector<int> { 1, 2, -1 }));
    EXPECT_EQ(KeyframeManager::keyframes(&node), given);
}

TEST_F(KeyframeManagerTest, SetKeyframesWithTheNodesOwnComponentKeepsIt)
{
    int destroyed = 0;
    node.addComponent(std::make_unique<CountingKeyframes>(&destroyed));
    auto* own = static_cast<Keyframes*>(node.addComponent(std::make_unique<CountingKeyframes>(&destroyed)));
    node.addComponent(std::make_unique<TaggedComponent>(1));
    own->getOrCreateKeySequence(&node, QStringLiteral("radius"))->createKeyframe(0.0, 2.0);

    KeyframeManager::setKeyframes(&node, own);

    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(layout(), (std::vector<int> { 1, -1 }));
    ASSERT_EQ(KeyframeManager::keyframes(&node), own);
    EXPECT_NE(own->getKeySequence(QStringLiteral("radius")), nullptr);
}

TEST_F(KeyframeManagerTest, RemoveAllKeyframesKeepsTheOtherComponentsInOrder)
{
    node.addComponent(std::make_unique<TaggedComponent>(1));
    node.addComponent(std::make_unique<Keyframes>());
    node.addComponent(std::make_unique<TaggedComponent>(2));
    node.addComponent(std::make_unique<Keyframes>());
    node.addComponent(std::make_unique<TaggedComponent>(3));

    KeyframeManager::removeAllKeyframes(&node);
    EXPECT_EQ(layout(), (std::vector<int> { 1, 2, 3 }));
    KeyframeManager::removeAllKeyframes(&node);
    EXPECT_EQ(layout(), (std::vector<int> { 1, 2, 3 }));
}

TEST_F(KeyframeManagerTest, StepKeysOnlyForEnumerationsBoolsAndFlaggedProperties)
{
    const QMetaObject* meta = node.metaObject();
    const struct
    {
        const char* name;
        bool stepOnly;
    } cases[] = {
        { "mode", true },
        { "enabled", true },
        { "stepOnly", true },
        { "radius", false },
        { "count", false },
        { "unregistered", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyframeManager::onlyAllowStepKeysForProperty(&node, meta->indexOfProperty(c.name)), c.stepOnly)
            << c.name;

    // A bool steps whatever its record says.
    node.propertyMetaInfo(QStringLiteral("enabled"))->m_ExtraFlag = false;
    EXPECT_TRUE(KeyframeManager::onlyAllowStepKeysForProperty(&node, meta->indexOfProperty("enabled")));
}

TEST_F(KeyframeManagerTest, StepDefaultCurveOnlyForLaterKeys)
{
    KeySequence sequence;
    const auto before = sequence.createKeyframe(0.0, 1.0);
    KeyframeManager::ensureSequenceHasStepDefaultCurveType(&sequence);
    const std::shared_ptr<Curve> step = sequence.defaultCurve();
    ASSERT_NE(dynamic_cast<StepCurve*>(step.get()), nullptr);
    EXPECT_NE(dynamic_cast<LinearCurve*>(before->curve().get()), nullptr);
    EXPECT_EQ(sequence.createKeyframe(1.0, 2.0)->curve(), step);

    // An existing step default stays; an empty one is replaced.
    KeyframeManager::ensureSequenceHasStepDefaultCurveType(&sequence);
    EXPECT_EQ(sequence.defaultCurve(), step);
    sequence.setDefaultCurve(nullptr);
    KeyframeManager::ensureSequenceHasStepDefaultCurveType(&sequence);
    EXPECT_NE(dynamic_cast<StepCurve*>(sequence.defaultCurve().get()), nullptr);
}

} // namespace
} // namespace Merix::Core
