#include "core/keyframes/curve.h"
#include "core/keyframes/curve_creator.h"
#include "core/keyframes/key_sequence.h"
#include "core/keyframes/spline_interpolation.h"
#include "core/parallel/omp_wrappers.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;

namespace {

std::array<double, 3> splineCoefficients(const Keyframe& key)
{
    const auto* spline = dynamic_cast<const SplineCurve*>(key.curve().get());
    EXPECT_NE(spline, nullptr) << "key at " << key.time() << " has no spline";
    return spline ? spline->coefficients() : std::array<double, 3> {};
}

/// Slope of a key's spline segment after `elapsed` seconds.
double slopeAt(const Keyframe& key, double elapsed)
{
    const std::array<double, 3> c = splineCoefficients(key);
    return c[0] + 2.0 * c[1] * elapsed + 3.0 * c[2] * elapsed * elapsed;
}

KeySequence* smoothedSequence(const std::vector<std::pair<double, double>>& keys)
{
    auto* sequence = new KeySequence;
    sequence->setSmoothed(true);
    for (const auto& [time, value] : keys)
        sequence->createKeyframe(time, value);
    return sequence;
}

struct TargetKey
{
    double time;
    double value;
};

void expectKeys(const KeySequence& sequence, const std::vector<TargetKey>& expected)
{
    ASSERT_EQ(sequence.keys().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_DOUBLE_EQ(sequence.keys()[i]->time(), expected[i].time) << "key " << i;
        EXPECT_DOUBLE_EQ(sequence.keys()[i]->value().toDouble(), expected[i].value) << "key " << i;
    }
}

/// Smoothing runs on the runtime's maximum thread count; the tests fix it, so that they neither depend
/// on the machine nor wait at barriers of more threads than the machine has free.
class FixedThreadCount : public testing::Test
{
    Merix::Test::MaxThreadsGuard m_Threads { 4 };
};

using AutoSmoothing = FixedThreadCount;
using Integration = FixedThreadCount;

static_assert(KeySequence::kTimeEpsilon == 2.220446049250313e-15);
static_assert(SplineInterpolation::kConvergenceTolerance == 9.999999974752427e-7);
static_assert(SplineInterpolation::kMaximumSweeps == 100);

} // namespace

TEST_F(AutoSmoothing, DoesNothingWhenOffOrUnchanged)
{
    KeySequence sequence;
    sequence.createKeyframe(0.0, 0.0);
    sequence.createKeyframe(2.0, 4.0);
    const std::shared_ptr<Curve> linear = sequence.keys()[0]->curve();
    sequence.applyAutoSmooth();
    EXPECT_EQ(sequence.keys()[0]->curve(), linear) << "smoothing is off";

    sequence.setSmoothed(true);
    sequence.applyAutoSmooth();
    auto* spline = dynamic_cast<SplineCurve*>(sequence.keys()[0]->curve().get());
    ASSERT_NE(spline, nullptr);
    spline->setCoefficients(1.0, 2.0, 3.0);
    sequence.applyAutoSmooth();
    EXPECT_EQ(spline->coefficients(), (std::array<double, 3> { 1.0, 2.0, 3.0 })) << "no edit since the last smoothing";
    sequence.setKeyframeValue(sequence.keys()[1].get(), 4.0);
    sequence.applyAutoSmooth();
    EXPECT_EQ(spline->coefficients(), (std::array<double, 3> { 0.0, 3.0, -1.0 }));
}

TEST_F(AutoSmoothing, ReproducesTheSmallExamples)
{
    struct Case
    {
        std::vector<std::pair<double, double>> keys;
        std::vector<std::array<double, 3>> segments;
    };
    const std::vector<Case> cases {
        { { { 0.0, 0.0 }, { 2.0, 4.0 } }, { { 0.0, 3.0, -1.0 } } },
        { { { 0.0, 0.0 }, { 1.0, 1.0 }, { 2.0, 0.0 } }, { { 0.0, 3.0, -2.0 }, { 0.0, -3.0, 2.0 } } },
    };
    for (const Case& c : cases) {
        const std::unique_ptr<KeySequence> sequence(smoothedSequence(c.keys));
        sequence->applyAutoSmooth();
        for (std::size_t i = 0; i < c.segments.size(); ++i)
            EXPECT_EQ(splineCoefficients(*sequence->keys()[i]), c.segments[i]) << "segment " << i;
        EXPECT_EQ(typeid(*sequence->keys().back()->curve()), typeid(LinearCurve)) << "the last key keeps its curve";
    }
    const std::unique_ptr<KeySequence> twoKeys(smoothedSequence({ { 0.0, 0.0 }, { 2.0, 4.0 } }));
    EXPECT_DOUBLE_EQ(twoKeys->interpolateValue(1.0).toDouble(), 2.0) << "before smoothing, linear";
    twoKeys->applyAutoSmooth();
    EXPECT_DOUBLE_EQ(twoKeys->interpolateValue(1.0).toDouble(), 2.0);
    EXPECT_DOUBLE_EQ(twoKeys->interpolateValue(0.5).toDouble(), 0.75 - 0.125);
}

TEST_F(AutoSmoothing, InnerSlopesConvergeAndEndSlopesStayZero)
{
    const std::unique_ptr<KeySequence> sequence(
        smoothedSequence({ { 0.0, 0.0 }, { 1.0, 1.0 }, { 2.0, 2.0 }, { 3.0, 3.0 } }));
    sequence->applyAutoSmooth();
    const auto& keys = sequence->keys();
    EXPECT_EQ(slopeAt(*keys[0], 0.0), 0.0);
    EXPECT_NEAR(slopeAt(*keys[1], 0.0), 1.2, 1e-6);
    EXPECT_NEAR(slopeAt(*keys[2], 0.0), 1.2, 1e-6);
    EXPECT_NEAR(slopeAt(*keys[2], 1.0), 0.0, 1e-12);
    // Continuous values and slopes at the inner keys.
    for (std::size_t i = 0; i + 2 < keys.size(); ++i) {
        EXPECT_NEAR(keys[i]->curve()->interpolate(1.0, 1.0, keys[i]->value().toDouble(), 0.0),
            keys[i + 1]->value().toDouble(), 1e-12);
        EXPECT_NEAR(slopeAt(*keys[i], 1.0), slopeAt(*keys[i + 1], 0.0), 1e-12);
    }
}

TEST_F(AutoSmoothing, SolverStopsWithinTheSweepLimit)
{
    // Short segments with alternating values make the sweeps converge slowly; the sweep limit ends the
    // solve, and the segments still join with continuous values and slopes.
    std::vector<Merix::Math::vec2d> points;
    for (int i = 0; i < 50; ++i)
        points.emplace_back(1e-3, (i % 2) ? 1.0 : -1.0);
    std::vector<Merix::Math::vec3d> segments;
    int endSlopeCalls = 0;
    SplineInterpolation::computeCubicSegments(points, false, segments, [&endSlopeCalls](const std::vector<double>&) {
        ++endSlopeCalls;
        return 0.0;
    });
    ASSERT_EQ(segments.size(), 49u);
    EXPECT_EQ(endSlopeCalls, 1);
    for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
        const double h = 1e-3;
        const Merix::Math::vec3d& c = segments[i];
        EXPECT_NEAR(points[i].y() + c.x() * h + c.y() * h * h + c.z() * h * h * h, points[i + 1].y(), 1e-9);
        EXPECT_NEAR(c.x() + 2 * c.y() * h + 3 * c.z() * h * h, segments[i + 1].x(), 1e-6);
    }

    std::vector<Merix::Math::vec3d> untouched(3);
    SplineInterpolation::computeCubicSegments(std::vector<Merix::Math::vec2d> { { 1.0, 2.0 } }, false, untouched,
        [](const std::vector<double>&) { return 0.0; });
    EXPECT_EQ(untouched.size(), 3u) << "fewer than two points change nothing";
}

TEST_F(AutoSmoothing, PlateausAndZeroLengthSegments)
{
    const std::vector<Merix::Math::vec2d> points { { 1.0, 0.0 }, { 1.0, 1.0 }, { 1.0, 1.0 }, { 0.0, 3.0 },
        { 1.0, 4.0 } };
    std::vector<Merix::Math::vec3d> flat;
    SplineInterpolation::computeCubicSegments(points, true, flat, [](const std::vector<double>&) { return 0.0; });
    EXPECT_EQ(flat[1].x(), 0.0) << "a plateau point gets slope 0";
    EXPECT_EQ(flat[2].x(), 0.0);
    EXPECT_EQ(flat[3], Merix::Math::vec3d(0.0, 0.0, 0.0)) << "a zero-length segment keeps its value";
    std::vector<Merix::Math::vec3d> free;
    SplineInterpolation::computeCubicSegments(points, false, free, [](const std::vector<double>&) { return 0.0; });
    EXPECT_NE(free[1].x(), 0.0);
    for (const Merix::Math::vec3d& segment : free)
        EXPECT_TRUE(std::isfinite(segment.x()) && std::isfinite(segment.y()) && std::isfinite(segment.z()));
}

TEST_F(AutoSmoothing, CoincidentKeysSplitTheRuns)
{
    const std::unique_ptr<KeySequence> sequence(smoothedSequence(
        { { 0.0, 0.0 }, { 1.0, 1.0 }, { 2.0, 2.0 }, { 2.0 + 1e-15, 5.0 }, { 3.0, 1.0 }, { 4.0, 0.0 } }));
    std::vector<std::shared_ptr<Curve>> before;
    for (const std::shared_ptr<Keyframe>& key : sequence->keys())
        before.push_back(key->curve());
    sequence->applyAutoSmooth();
    const auto& keys = sequence->keys();
    // Runs [0, 2) and [3, 6): key 2 belongs to none, the last key of each run keeps its curve.
    for (std::size_t i : { 1u, 2u, 5u })
        EXPECT_EQ(keys[i]->curve(), before[i]) << i;
    for (std::size_t i : { 0u, 3u, 4u })
        EXPECT_NE(dynamic_cast<SplineCurve*>(keys[i]->curve().get()), nullptr) << i;
    EXPECT_EQ(splineCoefficients(*keys[0]), (std::array<double, 3> { 0.0, 3.0, -2.0 }));
}

TEST_F(AutoSmoothing, ALoopKeyEndsTheRunWithTheSlopeOfItsFirstSourceKey)
{
    const std::unique_ptr<KeySequence> sequence(
        smoothedSequence({ { 0.0, 0.0 }, { 1.0, 1.0 }, { 2.0, 3.0 }, { 3.0, 0.0 }, { 4.0, 1.0 } }));
    sequence->createLoopKeyframe(6.0, 3);
    const std::shared_ptr<Curve> loopCurve = sequence->keys()[5]->curve();
    sequence->applyAutoSmooth();
    const auto& keys = sequence->keys();
    ASSERT_TRUE(keys[5]->isLoopValid());
    // Sources are the keys at 2, 3 and 4 s: the last segment ends with the slope at 2 s.
    const double wrapSlope = slopeAt(*keys[2], 0.0);
    EXPECT_NE(wrapSlope, 0.0);
    EXPECT_NEAR(slopeAt(*keys[3], 1.0), wrapSlope, 1e-12);
    EXPECT_EQ(keys[4]->curve(), sequence->defaultCurve()) << "the run's last key keeps its curve";
    EXPECT_EQ(keys[5]->curve(), loopCurve);

    // When the run starts inside the loop's sources, its end is flat.
    const std::unique_ptr<KeySequence> split(
        smoothedSequence({ { 0.0, 0.0 }, { 1.0, 1.0 }, { 1.0 + 1e-15, 2.0 }, { 2.0, 3.0 }, { 3.0, 0.0 } }));
    split->createLoopKeyframe(5.0, 4);
    split->applyAutoSmooth();
    ASSERT_TRUE(split->keys()[5]->isLoopValid());
    EXPECT_NEAR(slopeAt(*split->keys()[3], 1.0), 0.0, 1e-12);
    EXPECT_NE(dynamic_cast<SplineCurve*>(split->keys()[2]->curve().get()), nullptr);
}

TEST_F(AutoSmoothing, KeysGetSplinesOfTheirOwn)
{
    KeySequence sequence;
    sequence.setSmoothed(true);
    sequence.createKeyframe(0.0, 0.0, std::make_shared<StepCurve>());
    sequence.createKeyframe(1.0, 1.0);
    sequence.createKeyframe(2.0, 3.0);
    sequence.createKeyframe(3.0, 2.0);
    sequence.applyAutoSmooth();
    const auto& keys = sequence.keys();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NE(dynamic_cast<SplineCurve*>(keys[i]->curve().get()), nullptr) << i;
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(keys[i]->curve(), keys[j]->curve());
    }
    EXPECT_EQ(typeid(*sequence.defaultCurve()), typeid(LinearCurve));

    // A spline shared by several keys, or held as the default curve, is not overwritten in place.
    KeySequence sharing;
    sharing.setSmoothed(true);
    sharing.setDefaultCurve(CurveCreator::createCurve(Constants::Spline));
    for (const auto& [time, value] : { std::pair { 0.0, 0.0 }, { 1.0, 1.0 }, { 2.0, 3.0 }, { 3.0, 2.0 } })
        sharing.createKeyframe(time, value);
    sharing.applyAutoSmooth();
    EXPECT_EQ(dynamic_cast<SplineCurve&>(*sharing.defaultCurve()).coefficients(), (std::array<double, 3> {}));
    for (double t : { 0.5, 1.5, 2.5 })
        EXPECT_EQ(sharing.interpolateValue(t).toDouble(), sequence.interpolateValue(t).toDouble()) << t;

    // A spline held by one key only is reused.
    KeySequence own;
    own.setSmoothed(true);
    const std::shared_ptr<Curve> mine = CurveCreator::createCurve(Constants::Spline);
    own.createKeyframe(0.0, 0.0, mine);
    own.createKeyframe(2.0, 4.0);
    own.applyAutoSmooth();
    EXPECT_EQ(own.keys()[0]->curve(), mine);
    EXPECT_EQ(dynamic_cast<SplineCurve&>(*mine).coefficients(), (std::array<double, 3> { 0.0, 3.0, -1.0 }));
}

TEST_F(AutoSmoothing, RaisesTheChangeFlagWithoutTriggeringItself)
{
    const std::unique_ptr<KeySequence> sequence(smoothedSequence({ { 0.0, 0.0 }, { 1.0, 2.0 }, { 2.0, 1.0 } }));
    auto observer = std::make_shared<DirtyFlag::Observer>();
    sequence->changeFlag().addObserver(observer);
    observer->m_Dirty = false;
    sequence->applyAutoSmooth();
    EXPECT_TRUE(observer->m_Dirty);
    const std::shared_ptr<Curve> spline = sequence->keys()[0]->curve();
    observer->m_Dirty = false;
    sequence->applyAutoSmooth();
    EXPECT_FALSE(observer->m_Dirty);
    EXPECT_EQ(sequence->keys()[0]->curve(), spline);
    // The copy of a smoothed sequence smooths again on its own.
    const std::unique_ptr<KeySequence> copy(sequence->cloneDeep());
    const std::shared_ptr<Curve> copiedSpline = copy->keys()[0]->curve();
    copy->applyAutoSmooth();
    EXPECT_EQ(copy->keys()[0]->curve(), copiedSpline);
    EXPECT_EQ(splineCoefficients(*copy->keys()[0]), splineCoefficients(*sequence->keys()[0]));
}

TEST_F(AutoSmoothing, BitIdenticalForAGivenThreadCount)
{
    // Irregular times and values, long enough that four threads split the sweeps.
    std::vector<std::pair<double, double>> keys;
    double time = 0.0;
    for (int i = 0; i < 301; ++i) {
        keys.emplace_back(time, std::sin(0.37 * i) * 5.0 + 0.01 * i * i);
        time += 0.1 + 0.05 * ((i * 7) % 5);
    }
    auto smoothOnce = [&keys](int threads) {
        const Merix::Test::MaxThreadsGuard count(threads);
        const std::unique_ptr<KeySequence> sequence(smoothedSequence(keys));
        sequence->applyAutoSmooth();
        std::vector<std::array<double, 3>> coefficients;
        for (std::size_t i = 0; i + 1 < sequence->keys().size(); ++i)
            coefficients.push_back(splineCoefficients(*sequence->keys()[i]));
        return coefficients;
    };
    const auto serial = smoothOnce(1);
    EXPECT_EQ(smoothOnce(1), serial);
    const auto parallel = smoothOnce(4);
    EXPECT_EQ(smoothOnce(4), parallel);
    ASSERT_EQ(parallel.size(), serial.size());
    for (std::size_t i = 0; i < serial.size(); ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(parallel[i][c], serial[i][c], 1e-6 * (1.0 + std::abs(serial[i][c]))) << i << ", " << c;
}

TEST_F(Integration, ReproducesTheExamples)
{
    KeySequence single;
    single.createKeyframe(2.0, 3.0);
    KeySequence target;
    single.integrateSequence(5.0, &target);
    expectKeys(target, { { 0.0, 5.0 }, { 2.0, 11.0 }, { 2.0 + 1e7, 11.0 + 3.0 * 1e7 } });
    EXPECT_DOUBLE_EQ(target.interpolateValue(1.0).toDouble(), 8.0);
    for (const std::shared_ptr<Keyframe>& key : target.keys()) {
        EXPECT_EQ(typeid(*key->curve()), typeid(LinearCurve));
        EXPECT_EQ(key->value().userType(), QMetaType::Double);
    }
    EXPECT_EQ(target.keys()[0]->curve(), target.keys()[2]->curve()) << "one linear curve is shared";

    KeySequence ramp;
    ramp.createKeyframe(0.0, 1.0);
    ramp.createKeyframe(2.0, 3.0);
    ramp.integrateSequence(0.0, &target);
    expectKeys(target, { { 0.0, 0.0 }, { 2.0, 4.0 }, { 2.0 + 1e7, 4.0 + 3.0 * 1e7 } });
    EXPECT_EQ(typeid(*target.keys()[0]->curve()), typeid(PolynomialCurve<2>));
    EXPECT_DOUBLE_EQ(target.interpolateValue(1.0).toDouble(), 1.5);
    EXPECT_DOUBLE_EQ(target.interpolateValue(2.0 + 0.5e7).toDouble(), 4.0 + 1.5e7);
}

TEST_F(Integration, ReplacesTheTargetAndMarksIt)
{
    KeySequence source;
    source.createKeyframe(0.0, 2.0);
    KeySequence target;
    target.setSmoothed(true);
    for (double t : { 0.5, 3.0, 7.0, 9.0 })
        target.createKeyframe(t, 1.0);
    auto observer = std::make_shared<DirtyFlag::Observer>();
    target.changeFlag().addObserver(observer);
    observer->m_Dirty = false;
    source.integrateSequence(1.0, &target);
    expectKeys(target, { { 0.0, 1.0 }, { 1e7, 1.0 + 2e7 } });
    EXPECT_TRUE(target.isIntegrated());
    EXPECT_FALSE(target.isSmoothed());
    EXPECT_FALSE(target.isLocked());
    EXPECT_TRUE(observer->m_Dirty);
    EXPECT_FALSE(source.isIntegrated());
}

TEST_F(Integration, EmptySourcesFailAndLeaveTheTarget)
{
    KeySequence empty;
    KeySequence target;
    target.createKeyframe(1.0, 1.0);
    expectCriticalThrow<std::runtime_error>(
        [&] { empty.integrateSequence(0.0, &target); }, "Trying to integrate empty sequence!");
    EXPECT_EQ(target.keys().size(), 1u);
    EXPECT_FALSE(target.isIntegrated());
}

TEST_F(Integration, SmoothsTheSourceFirst)
{
    const std::unique_ptr<KeySequence> source(smoothedSequence({ { 0.0, 0.0 }, { 2.0, 4.0 } }));
    KeySequence target;
    source->integrateSequence(0.0, &target);
    // The integral of 3t² - t³ over [0, 2] is 8 - 4.
    expectKeys(target, { { 0.0, 0.0 }, { 2.0, 4.0 }, { 2.0 + 1e7, 4.0 + 4e7 } });
    EXPECT_EQ(typeid(*target.keys()[0]->curve()), typeid(PolynomialCurve<4>));
    EXPECT_DOUBLE_EQ(target.interpolateValue(1.0).toDouble(), 1.0 - 0.25);
}

TEST_F(Integration, LoopSectionsAreIntegratedSegmentBySegment)
{
    // Sources 0, 10, 0 at 0, 1, 2 s (area 10 per period of 2 s), repeated from 2 s to the loop key at 5 s.
    KeySequence source;
    source.createKeyframe(0.0, 0.0);
    source.createKeyframe(1.0, 10.0);
    source.createKeyframe(2.0, 0.0);
    source.createLoopKeyframe(5.0, 3);
    KeySequence target;
    source.integrateSequence(0.0, &target);
    ASSERT_EQ(target.keys().size(), 5u);
    expectKeys(target, { { 0.0, 0.0 }, { 1.0, 5.0 }, { 2.0, 10.0 }, { 5.0, 3.0 }, { 5.0 + 1e7, 25.0 + 10.0 * 1e7 } });
    EXPECT_TRUE(target.keys()[3]->isLoop());
    EXPECT_NE(target.keys()[3]->curve(), source.keys()[3]->curve());
    EXPECT_EQ(typeid(*target.keys()[2]->curve()), typeid(PolynomialCurve<2>));

    // A key after the loop key is reached from the frozen loop value (10) through the loop key's curve.
    source.createKeyframe(7.0, 20.0);
    source.integrateSequence(0.0, &target);
    const double afterLoop = 25.0 + (10.0 + 20.0) / 2.0 * 2.0;
    expectKeys(target,
        { { 0.0, 0.0 }, { 1.0, 5.0 }, { 2.0, 10.0 }, { 5.0, 3.0 }, { 7.0, afterLoop },
            { 7.0 + 1e7, afterLoop + 20.0 * 1e7 } });
}

TEST_F(Integration, LoopSectionWithoutLengthEnds)
{
    KeySequence source;
    source.createLoopKeyframe(3.0, 2);
    source.createKeyframe(0.0, 1.0);
    source.createKeyframe(1.0, 2.0);
    source.createKeyframe(1.0, 4.0);
    KeySequence target;
    source.integrateSequence(0.0, &target);
    // 1.5 for the ramp to 1 s, nothing for the zero-length step, then 4 for the two seconds to the loop key.
    expectKeys(target, { { 0.0, 0.0 }, { 1.0, 1.5 }, { 1.0, 1.5 }, { 3.0, 2.0 }, { 3.0 + 1e7, 9.5 + 4.0 * 1e7 } });
    EXPECT_DOUBLE_EQ(target.keys()[2]->curve()->interpolate(2.0, 2.0, 1.5, 0.0), 9.5);
}

TEST_F(Integration, CurveErrorsPropagateAndKeepTheKeysMadeSoFar)
{
    KeySequence source;
    source.createKeyframe(1.0, 1.0, std::make_shared<PolynomialCurve<7>>());
    source.createKeyframe(2.0, 2.0);
    KeySequence target;
    expectCriticalThrow<std::runtime_error>(
        [&] { source.integrateSequence(0.0, &target); }, "Integration of a polynom of this order is not supported.");
    expectKeys(target, { { 0.0, 0.0 } });
    EXPECT_TRUE(target.isIntegrated());
}

TEST_F(Integration, IntoItselfIntegratesTheFormerKeys)
{
    KeySequence sequence;
    sequence.createKeyframe(0.0, 1.0);
    sequence.createKeyframe(2.0, 3.0);
    sequence.integrateSequence(0.0, &sequence);
    expectKeys(sequence, { { 0.0, 0.0 }, { 2.0, 4.0 }, { 2.0 + 1e7, 4.0 + 3.0 * 1e7 } });
    EXPECT_TRUE(sequence.isIntegrated());
}
