#include "core/keyframes/curve.h"
#include "core/keyframes/curve_creator.h"
#include "core/keyframes/key_sequence.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;

namespace {

double valueAt(const KeySequence& sequence, double time)
{
    return sequence.interpolateValue(time).toDouble();
}

std::vector<double> times(const KeySequence& sequence)
{
    std::vector<double> result;
    for (const std::shared_ptr<Keyframe>& key : sequence.keys())
        result.push_back(key->time());
    return result;
}

/// Normal keys at 0, 1, 2 s with values 0, 10, 0 (linear) and a loop key at 5 s repeating all three.
void fillLoopExample(KeySequence& sequence)
{
    sequence.createKeyframe(0.0, 0.0);
    sequence.createKeyframe(1.0, 10.0);
    sequence.createKeyframe(2.0, 0.0);
    sequence.createLoopKeyframe(5.0, 3);
}

bool isSorted(const KeySequence& sequence)
{
    return std::is_sorted(sequence.keys().begin(), sequence.keys().end(), KeyframeComparisonFunctor());
}

} // namespace

TEST(KeySequence, NewSequenceIsEmptyWithALinearDefaultCurve)
{
    KeySequence sequence;
    EXPECT_TRUE(sequence.keys().empty());
    ASSERT_NE(dynamic_cast<LinearCurve*>(sequence.defaultCurve().get()), nullptr);
    EXPECT_FALSE(sequence.isLocked());
    EXPECT_FALSE(sequence.isIntegrated());
    EXPECT_FALSE(sequence.isSmoothed());
}

TEST(KeySequence, EmptyOrOnlyInvalidLoopKeysEvaluateAsEmpty)
{
    KeySequence empty;
    expectCriticalThrow<std::runtime_error>([&] { empty.interpolateValue(1.0); }, "No keyframes present!");
    EXPECT_EQ(empty.findNearestKey(1.0), nullptr);
    EXPECT_FALSE(empty.hasKey(1.0, 10.0));
    EXPECT_EQ(empty.removeKeyframe(1.0, 10.0), nullptr);
    EXPECT_EQ(empty.getNextValidKeyframe(0), std::make_pair(static_cast<Keyframe*>(nullptr), -1));

    KeySequence onlyLoops;
    onlyLoops.createLoopKeyframe(1.0, 2);
    onlyLoops.createLoopKeyframe(2.0, 5);
    expectCriticalThrow<std::runtime_error>([&] { onlyLoops.interpolateValue(1.5); }, "No keyframes present!");
    EXPECT_FALSE(onlyLoops.keys()[0]->isLoopValid());
    EXPECT_EQ(onlyLoops.findNearestKey(1.0), nullptr);
}

TEST(KeySequence, NormalKeysEvaluateThroughTheirCurves)
{
    KeySequence single;
    single.createKeyframe(3.0, 4.5);
    for (double t : { -10.0, 3.0, 100.0 })
        EXPECT_EQ(valueAt(single, t), 4.5);

    KeySequence linear;
    linear.createKeyframe(0.0, 1.0);
    linear.createKeyframe(10.0, 3.0);
    struct Case
    {
        double time;
        double value;
    };
    for (const Case& c : { Case { 5.0, 2.0 }, Case { -5.0, 1.0 }, Case { 20.0, 3.0 }, Case { 10.0, 3.0 } })
        EXPECT_DOUBLE_EQ(valueAt(linear, c.time), c.value) << c.time;
    EXPECT_EQ(linear.interpolateValue(5.0).userType(), QMetaType::Double);

    // A float value is interpolated as well, and each key's own curve shapes its segment.
    KeySequence shaped;
    shaped.createKeyframe(0.0, 0.0f, CurveCreator::createCurve(Constants::QuadraticIncrease));
    shaped.createKeyframe(2.0, 4.0f, CurveCreator::createCurve(Constants::Step));
    shaped.createKeyframe(4.0, 8.0f);
    EXPECT_DOUBLE_EQ(valueAt(shaped, 1.0), 1.0);
    EXPECT_DOUBLE_EQ(valueAt(shaped, 3.0), 4.0);
}

TEST(KeySequence, IntegerAndBooleanValuesStep)
{
    KeySequence integers;
    integers.createKeyframe(0.0, 1);
    integers.createKeyframe(10.0, 5);
    EXPECT_EQ(integers.interpolateValue(9.99), QVariant(1));
    EXPECT_EQ(integers.interpolateValue(10.0), QVariant(5));

    KeySequence booleans;
    booleans.createKeyframe(0.0, false);
    booleans.createKeyframe(1.0, true);
    EXPECT_EQ(booleans.interpolateValue(0.999), QVariant(false));
    EXPECT_EQ(booleans.interpolateValue(1.0), QVariant(true));
}

TEST(KeySequence, OtherValueTypesCannotBeInterpolated)
{
    KeySequence texts;
    texts.createKeyframe(0.0, QStringLiteral("a"));
    texts.createKeyframe(1.0, QStringLiteral("b"));
    expectCriticalThrow<std::runtime_error>(
        [&] { texts.interpolateValue(0.5); }, "Unsupported datatype in JXCurve::interpolate");
    EXPECT_EQ(texts.interpolateValue(1.0), QVariant(QStringLiteral("b")));
    EXPECT_EQ(texts.interpolateValue(5.0), QVariant(QStringLiteral("b")));
    EXPECT_EQ(texts.interpolateValue(-1.0), QVariant(QStringLiteral("a")));
}

TEST(KeySequence, KeysWithoutACurveHoldTheirValue)
{
    KeySequence sequence;
    sequence.createKeyframe(0.0, 2.0, nullptr);
    sequence.createKeyframe(1.0, 4.0);
    EXPECT_EQ(valueAt(sequence, 0.5), 2.0);
}

TEST(KeySequence, LoopSectionsRepeatAndFreezeAtTheLoopKey)
{
    KeySequence sequence;
    fillLoopExample(sequence);
    sequence.validateLoopKeyframes();
    EXPECT_TRUE(sequence.keys()[3]->isLoopValid());
    EXPECT_DOUBLE_EQ(valueAt(sequence, 2.5), valueAt(sequence, 0.5));
    EXPECT_DOUBLE_EQ(valueAt(sequence, 2.5), 5.0);
    EXPECT_NEAR(valueAt(sequence, 4.9), valueAt(sequence, 0.9), 1e-12);
    // fmod(5 - 0, 2) = 1: the value at 1 s.
    for (double t : { 5.0, 6.0, 100.0 })
        EXPECT_DOUBLE_EQ(valueAt(sequence, t), 10.0) << t;

    // A key after the loop key is reached from the frozen value through the loop key's curve.
    sequence.createKeyframe(7.0, 20.0);
    EXPECT_DOUBLE_EQ(valueAt(sequence, 6.0), 15.0);
    EXPECT_DOUBLE_EQ(valueAt(sequence, 7.0), 20.0);

    // Integer loops step within the section.
    KeySequence integers;
    integers.createKeyframe(0.0, 1);
    integers.createKeyframe(1.0, 2);
    integers.createKeyframe(2.0, 3);
    integers.createLoopKeyframe(10.0, 3);
    EXPECT_EQ(integers.interpolateValue(3.5), QVariant(2));
    EXPECT_EQ(integers.interpolateValue(4.5), QVariant(1));
}

TEST(KeySequence, InvalidLoopKeysAreIgnored)
{
    struct Case
    {
        const char* what;
        std::function<void(KeySequence&)> addLoops;
        std::vector<bool> validity; // per loop key, in order
    };
    const std::vector<Case> cases {
        { "a single source key", [](KeySequence& s) { s.createLoopKeyframe(5.0, 1); }, { false } },
        { "more source keys than present", [](KeySequence& s) { s.createLoopKeyframe(5.0, 4); }, { false } },
        { "a count that is no number", [](KeySequence& s) { s.createLoopKeyframe(5.0, QStringLiteral("x")); },
            { false } },
        { "another loop key among the sources",
            [](KeySequence& s) {
                s.createLoopKeyframe(1.5, 2);
                s.createLoopKeyframe(5.0, 3);
            },
            { true, false } },
    };
    for (const Case& c : cases) {
        KeySequence plain;
        KeySequence looped;
        for (KeySequence* s : { &plain, &looped }) {
            s->createKeyframe(0.0, 0.0);
            s->createKeyframe(1.0, 10.0);
            s->createKeyframe(2.0, 0.0);
        }
        c.addLoops(looped);
        looped.validateLoopKeyframes();
        std::vector<bool> validity;
        for (const std::shared_ptr<Keyframe>& key : looped.keys())
            if (key->isLoop())
                validity.push_back(key->isLoopValid());
        EXPECT_EQ(validity, c.validity) << c.what;
        if (c.validity.back())
            continue;
        for (double t : { 3.0, 6.0 })
            EXPECT_EQ(valueAt(looped, t), valueAt(plain, t)) << c.what << " at " << t;
    }
}

TEST(KeySequence, OrderAtEqualTimesIsValidLoopThenLoopThenNormal)
{
    KeySequence sequence;
    sequence.createKeyframe(0.0, 0.0);
    sequence.createKeyframe(1.0, 1.0);
    sequence.createKeyframe(2.0, 2.0);
    sequence.createKeyframe(3.0, 3.0);
    const std::shared_ptr<Keyframe> normal = sequence.createKeyframe(3.0, 9.0);
    const std::shared_ptr<Keyframe> validLoop = sequence.createLoopKeyframe(3.0, 2);
    EXPECT_EQ(sequence.keys()[3], validLoop) << "loop keys sort before normal keys of their time";
    sequence.validateLoopKeyframes();
    EXPECT_TRUE(validLoop->isLoopValid());
    const std::shared_ptr<Keyframe> invalidLoop = sequence.createLoopKeyframe(3.0, 1);
    sequence.validateLoopKeyframes();
    sequence.sortKeys();
    EXPECT_EQ(sequence.keys()[3], validLoop);
    EXPECT_EQ(sequence.keys()[4]->isLoop(), true);
    EXPECT_FALSE(sequence.keys()[4]->isLoopValid());

    const KeyframeComparisonFunctor before;
    Keyframe early(1.0, 0.0, nullptr);
    Keyframe late(2.0, 0.0, nullptr, true);
    EXPECT_TRUE(before(&early, &late));
    EXPECT_FALSE(before(&late, &early));
    EXPECT_FALSE(before(&early, &early));
    EXPECT_TRUE(before(invalidLoop, normal));
    EXPECT_FALSE(before(normal, invalidLoop));
    EXPECT_TRUE(before(validLoop, invalidLoop));
    EXPECT_FALSE(before(invalidLoop, validLoop));
}

TEST(KeySequence, KeysOfEqualTimeKeepTheirInsertionOrderAndStillInterpolate)
{
    KeySequence sequence;
    const std::shared_ptr<Keyframe> first = sequence.createKeyframe(1.0, 1.0);
    const std::shared_ptr<Keyframe> second = sequence.createKeyframe(1.0, 2.0);
    sequence.createKeyframe(0.0, 0.0);
    EXPECT_EQ(sequence.keys()[1], first);
    EXPECT_EQ(sequence.keys()[2], second);
    EXPECT_EQ(valueAt(sequence, 1.0), 2.0);

    Merix::Test::MessageCapture capture;
    EXPECT_EQ(sequence.interpolateValue(1, 2, 1.0).toDouble(), 1.0);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Keys have equal times or wrong ordering!")));
}

TEST(KeySequence, NearestKeyAndHasKey)
{
    KeySequence sequence;
    sequence.createKeyframe(1.0, 0.0);
    sequence.createKeyframe(3.0, 0.0);
    EXPECT_EQ(sequence.findNearestKey(2.0)->time(), 3.0) << "a tie goes to the later key";
    EXPECT_EQ(sequence.findNearestKey(1.9)->time(), 1.0);
    EXPECT_EQ(sequence.findNearestKey(-4.0)->time(), 1.0);
    EXPECT_EQ(sequence.findNearestKey(9.0)->time(), 3.0);
    EXPECT_FALSE(sequence.hasKey(1.5, 0.5)) << "the tolerance is exclusive";
    EXPECT_TRUE(sequence.hasKey(1.4, 0.5));

    EXPECT_EQ(sequence.findFirstKeyGreater(1.0), 1u);
    EXPECT_EQ(sequence.findFirstKeyGreater(0.5), 0u);
    EXPECT_EQ(sequence.findFirstKeyGreater(3.0), 2u);
    EXPECT_EQ(sequence.getKeyframeIndex(sequence.keys()[1].get()), 1u);
    const Keyframe stranger(1.0, 0.0, nullptr);
    EXPECT_EQ(sequence.getKeyframeIndex(&stranger), 2u);
}

TEST(KeySequence, RemovingKeysByKindKeepsTheOthersInOrder)
{
    KeySequence sequence;
    fillLoopExample(sequence);
    sequence.createKeyframe(6.0, 1.0);
    sequence.createLoopKeyframe(9.0, 2);
    {
        std::unique_ptr<KeySequence> copy(sequence.cloneDeep());
        copy->removeAllKeyframes(false);
        EXPECT_EQ(times(*copy), (std::vector<double> { 5.0, 9.0 }));
    }
    sequence.removeAllKeyframes(true);
    EXPECT_EQ(times(sequence), (std::vector<double> { 0.0, 1.0, 2.0, 6.0 }));
}

TEST(KeySequence, OverwritingAndRemovingNearKeys)
{
    KeySequence sequence;
    sequence.createKeyframe(0.0, 0.0);
    const std::shared_ptr<Keyframe> middle = sequence.createKeyframe(1.0, 1.0);
    sequence.createKeyframe(2.0, 2.0);

    EXPECT_EQ(sequence.createOrOverwriteKeyframe(1.05, 5.0, 0.1), middle);
    EXPECT_EQ(middle->time(), 1.05);
    EXPECT_EQ(middle->value(), QVariant(5.0));
    EXPECT_EQ(sequence.keys().size(), 3u);
    const std::shared_ptr<Keyframe> added = sequence.createOrOverwriteKeyframe(1.5, 7.0, 0.1);
    EXPECT_NE(added, middle);
    EXPECT_EQ(times(sequence), (std::vector<double> { 0.0, 1.05, 1.5, 2.0 }));

    const auto replacement = std::make_shared<Keyframe>(1.55, QVariant(8.0), nullptr);
    EXPECT_EQ(sequence.createOrOverwriteKeyframe(replacement, 0.1), added);
    EXPECT_EQ(times(sequence), (std::vector<double> { 0.0, 1.05, 1.55, 2.0 }));
    EXPECT_EQ(
        sequence.createOrOverwriteKeyframe(std::make_shared<Keyframe>(3.0, QVariant(1.0), nullptr), 0.1), nullptr);

    EXPECT_EQ(sequence.removeKeyframe(1.0, 0.01), nullptr);
    EXPECT_EQ(sequence.removeKeyframe(1.0, 0.1), middle);
    EXPECT_EQ(middle->value(), QVariant(5.0)) << "a removed key keeps its values";
    EXPECT_EQ(times(sequence), (std::vector<double> { 0.0, 1.55, 2.0, 3.0 }));
    const Keyframe stranger(0.0, 0.0, nullptr);
    sequence.removeKeyframe(const_cast<Keyframe*>(&stranger));
    EXPECT_EQ(sequence.keys().size(), 4u);
}

TEST(KeySequence, EveryEditRaisesTheChangeFlagAndKeepsTheOrder)
{
    using Edit = std::function<void(KeySequence&)>;
    struct Case
    {
        const char* what;
        Edit edit;
    };
    const std::vector<Case> edits {
        { "createKeyframe", [](KeySequence& s) { s.createKeyframe(1.5, 1.0); } },
        { "createKeyframe with curve",
            [](KeySequence& s) { s.createKeyframe(-1.0, 1.0, std::make_shared<StepCurve>()); } },
        { "createLoopKeyframe", [](KeySequence& s) { s.createLoopKeyframe(0.5, 2); } },
        { "addKeyframe", [](KeySequence& s) { s.addKeyframe(std::make_shared<Keyframe>(0.2, 1.0, nullptr)); } },
        { "createOrOverwriteKeyframe", [](KeySequence& s) { s.createOrOverwriteKeyframe(2.01, 1.0, 0.1); } },
        { "createOrOverwriteKeyframe by key",
            [](KeySequence& s) { s.createOrOverwriteKeyframe(std::make_shared<Keyframe>(9.0, 1.0, nullptr), 0.1); } },
        { "removeKeyframe", [](KeySequence& s) { s.removeKeyframe(s.keys()[1].get()); } },
        { "removeKeyframe by time", [](KeySequence& s) { s.removeKeyframe(1.0, 0.1); } },
        { "removeAllKeyframes", [](KeySequence& s) { s.removeAllKeyframes(true); } },
        { "moveKeyframe", [](KeySequence& s) { s.moveKeyframe(s.keys()[0].get(), 2.5); } },
        { "updateKeyframe", [](KeySequence& s) { s.updateKeyframe(s.keys()[2].get(), -3.0, 4.0); } },
        { "setKeyframeValue", [](KeySequence& s) { s.setKeyframeValue(s.keys()[0].get(), 4.0); } },
        { "setKeyframeCurve",
            [](KeySequence& s) { s.setKeyframeCurve(s.keys()[0].get(), std::make_shared<StepCurve>()); } },
    };
    for (const Case& c : edits) {
        KeySequence sequence;
        sequence.createKeyframe(0.0, 0.0);
        sequence.createKeyframe(1.0, 1.0);
        sequence.createKeyframe(2.0, 2.0);
        auto observer = std::make_shared<DirtyFlag::Observer>();
        sequence.changeFlag().addObserver(observer);
        observer->m_Dirty = false;
        c.edit(sequence);
        EXPECT_TRUE(observer->m_Dirty) << c.what;
        EXPECT_TRUE(isSorted(sequence)) << c.what;
    }

    KeySequence sequence;
    sequence.createKeyframe(0.0, 0.0);
    auto observer = std::make_shared<DirtyFlag::Observer>();
    sequence.changeFlag().addObserver(observer);
    observer->m_Dirty = false;
    sequence.sortKeys();
    sequence.interpolateValue(0.0);
    std::unique_ptr<KeySequence> copy(sequence.cloneDeep());
    EXPECT_FALSE(observer->m_Dirty) << "sorting, evaluating and copying are no edits";
}

TEST(KeySequence, MovedKeysReachTheirNewPlaceAndLoopValidityFollows)
{
    KeySequence sequence;
    fillLoopExample(sequence);
    EXPECT_DOUBLE_EQ(valueAt(sequence, 6.0), 10.0);
    // Moving the middle key behind the loop key leaves two source keys for a count of three.
    sequence.moveKeyframe(sequence.keys()[1].get(), 8.0);
    EXPECT_EQ(times(sequence), (std::vector<double> { 0.0, 2.0, 5.0, 8.0 }));
    EXPECT_DOUBLE_EQ(valueAt(sequence, 6.0), 0.0 + (6.0 - 2.0) / 6.0 * 10.0);
    EXPECT_FALSE(sequence.keys()[2]->isLoopValid());
}

TEST(KeySequence, NanTimesSortLastInsteadOfBreakingTheOrder)
{
    KeySequence sequence;
    for (double t : { 3.0, std::nan(""), 1.0, 2.0, std::nan(""), 0.0 })
        sequence.createKeyframe(t, t);
    sequence.createLoopKeyframe(2.5, 2);
    ASSERT_TRUE(isSorted(sequence));
    EXPECT_EQ(times(sequence)[0], 0.0);
    EXPECT_TRUE(std::isnan(sequence.keys().back()->time()));
}

TEST(KeySequence, LoopValueErrors)
{
    KeySequence sequence;
    fillLoopExample(sequence);
    expectCriticalThrow<std::runtime_error>([&] { sequence.computeLoopKeyframeValue(6.0, 3, 4); },
        "Loop keyframe defines more source keyframes than present in the sequence.");
    expectCriticalThrow<std::runtime_error>([&] { sequence.computeLoopKeyframeValue(6.0, 1, 1); },
        "Loop keyframe must be preceeded by at least two normal keyframes in the sequence.");
    expectCriticalThrow<std::runtime_error>([&] { sequence.computeLoopKeyframeValue(1.5, 3, 3); },
        "This function must never be called for normal keyframes, only for looping sections.");
    EXPECT_DOUBLE_EQ(sequence.computeLoopKeyframeValue(2.5, 3, 3).toDouble(), 5.0);
}

TEST(KeySequence, LoopSectionWithoutLengthHoldsItsLastSourceValue)
{
    // The two source keys share one time: the section has no period to repeat.
    // The loop key comes first, so no re-sort can swap the two keys of equal time.
    KeySequence sequence;
    sequence.createLoopKeyframe(3.0, 2);
    sequence.createKeyframe(0.0, 1.0);
    sequence.createKeyframe(1.0, 2.0);
    sequence.createKeyframe(1.0, 4.0);
    sequence.createKeyframe(4.0, 0.0);
    sequence.validateLoopKeyframes();
    ASSERT_TRUE(sequence.keys()[3]->isLoopValid());
    for (double t : { 1.0, 1.5, 2.999, 3.0 })
        EXPECT_EQ(valueAt(sequence, t), 4.0) << t;
    EXPECT_DOUBLE_EQ(valueAt(sequence, 3.5), 2.0);
    EXPECT_EQ(sequence.computeLoopKeyframeValue(2.0, 3, 2).toDouble(), 4.0);
}

TEST(KeySequence, DeepCopiesShareNothing)
{
    KeySequence source;
    fillLoopExample(source);
    source.setLocked(true);
    source.setSmoothed(true);
    source.validateLoopKeyframes();
    const std::unique_ptr<KeySequence> copy(source.cloneDeep());
    EXPECT_TRUE(copy->isLocked());
    EXPECT_TRUE(copy->isSmoothed());
    EXPECT_FALSE(copy->isIntegrated());
    ASSERT_EQ(copy->keys().size(), source.keys().size());
    for (std::size_t i = 0; i < source.keys().size(); ++i) {
        const Keyframe& original = *source.keys()[i];
        const Keyframe& duplicate = *copy->keys()[i];
        EXPECT_NE(&original, &duplicate);
        EXPECT_NE(original.curve(), duplicate.curve());
        EXPECT_EQ(typeid(*duplicate.curve()), typeid(*original.curve()));
        EXPECT_EQ(original.time(), duplicate.time());
        EXPECT_EQ(original.value(), duplicate.value());
        EXPECT_EQ(original.isLoop(), duplicate.isLoop());
        EXPECT_EQ(original.isLoopValid(), duplicate.isLoopValid());
    }
    EXPECT_NE(copy->defaultCurve(), source.defaultCurve());

    copy->setKeyframeCurve(copy->keys()[0].get(), std::make_shared<StepCurve>());
    copy->setKeyframeValue(copy->keys()[1].get(), 20.0);
    EXPECT_DOUBLE_EQ(valueAt(source, 0.5), 5.0);
    EXPECT_DOUBLE_EQ(valueAt(*copy, 0.5), 0.0);
}

TEST(KeySequence, DestroyingASequenceNotifiesItsObservers)
{
    auto observer = std::make_shared<DirtyFlag::Observer>();
    {
        KeySequence sequence;
        sequence.changeFlag().addObserver(observer);
        observer->m_Dirty = false;
    }
    EXPECT_TRUE(observer->m_Dirty);
}
