// The tracer's shared records and sample streams: the values a query record starts from, the generator's
// seeds and draws, which counter a sampling depth reads, the period of a stream, and the rotation of sampled
// hemispheres onto a normal.

#include "common/expect_critical.h"
#include "core/rendering/random_engine.h"
#include "core/rendering/tracer_records.h"
#include "core/utility/math/vec.h"
#include "core/utility/sampling/halton_sampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace Merix::Core;
using namespace Merix::Core::Renderer;
using Merix::Math::vec3f;

namespace {

TracerIntersection queryAtDepth(std::int32_t depth, bool pseudoRandom = false)
{
    TracerIntersection intersection;
    intersection.nextHints.depth = depth;
    intersection.nextHints.pseudoRandomSampling = pseudoRandom;
    return intersection;
}

/// The minimal-standard generator written out independently: state × 16807 mod (2^31 − 1).
std::uint64_t minstd(std::uint64_t state)
{
    return state * 16807 % 2147483647;
}

TEST(TracerRecords, AQueryStartsFromItsHintsAndPreparesTheContinuingRays)
{
    TracerHints hints;
    hints.depth = 3;
    hints.fluidDepth = 2;
    hints.maxDistance = 50.0f;
    hints.startsOnSurface = true;
    hints.isReflectedRay = false;
    hints.medium.color = vec3f(0.5f, 0.25f, 1.0f);
    const Ray ray(vec3f(1.0f, 2.0f, 3.0f), vec3f(0.0f, 0.0f, -1.0f));

    TracerIntersection intersection(ray, hints, true);
    EXPECT_EQ(intersection.ray.origin(), ray.origin());
    EXPECT_EQ(intersection.hit.m_Distance, 50.0f);
    EXPECT_EQ(intersection.transparency, 1.0f);
    EXPECT_EQ(intersection.medium.color, hints.medium.color);
    EXPECT_EQ(intersection.nextMedium.solver, nullptr);
    EXPECT_EQ(intersection.nextHints.depth, 4);
    EXPECT_EQ(intersection.nextHints.fluidDepth, 2);
    EXPECT_FALSE(intersection.nextHints.startsOnSurface);
    EXPECT_EQ(intersection.nextHints.medium.color, vec3f());
    EXPECT_EQ(intersection.nextHints.maxDistance, 9999999.0f);
    EXPECT_EQ(intersection.surfaceDensity, 1.0f);
    EXPECT_EQ(intersection.densityTransparency, 1.0f);
    EXPECT_EQ(intersection.offsetEpsilon, 0.00001f);
    EXPECT_FALSE(intersection.hasHit);

    intersection.setHitDistance(20.0f, hints);
    EXPECT_EQ(intersection.hit.m_Distance, 20.0f);
    EXPECT_EQ(intersection.nextHints.maxDistance, 30.0f);

    // A reflected ray never sees the transparent background.
    hints.isReflectedRay = true;
    EXPECT_EQ(TracerIntersection(ray, hints, true).transparency, 0.0f);
    EXPECT_EQ(TracerIntersection(ray, TracerHints(), false).transparency, 0.0f);

    Medium medium;
    medium.setSolver(nullptr);
    EXPECT_EQ(medium.material, nullptr);
}

TEST(RandomEngine, ThreadsSeedTheirGeneratorsTenThousandApart)
{
    struct Case
    {
        std::uint32_t thread;
        std::uint64_t state;
    };
    // Thread 0's seed 0 becomes state 1.
    for (const Case& c : { Case { 0, 1 }, Case { 1, 10000 }, Case { 3, 30000 } }) {
        SCOPED_TRACE(c.thread);
        RandomEngine engine(0, c.thread);
        // The constructor draws no counters for a scene without sampling domains.
        EXPECT_EQ(engine.state(), c.state);
    }
    RandomEngine first(0, 0);
    EXPECT_EQ(first.uniform(), static_cast<float>(16806.0 * std::ldexp(1.0, -31)));
    EXPECT_EQ(first.state(), 16807u);

    RandomEngine engine(0, 0);
    engine.seed(2147483647);
    EXPECT_EQ(engine.state(), 1u);
    engine.seed(2147483648ull + 5);
    EXPECT_EQ(engine.state(), 6u);
}

TEST(RandomEngine, UniformDrawsStayBelowOne)
{
    RandomEngine engine(0, 0);
    // The largest generator value rounds to 1 in single precision and is replaced by the largest float below it.
    engine.seed(739806647); // the state whose successor is 2^31 − 2
    ASSERT_EQ(minstd(engine.state()), 2147483646u);
    EXPECT_EQ(engine.uniform(), 0.99999994f);
    for (int i = 0; i < 1000; ++i) {
        const float u = engine.uniform();
        EXPECT_GE(u, 0.0f);
        EXPECT_LT(u, 1.0f);
    }
}

TEST(RandomEngine, IntegerDrawsRejectTheTopOfTheGeneratorRange)
{
    RandomEngine engine(0, 5);
    RandomEngine reference(0, 5);
    for (int i = 0; i < 200; ++i) {
        const std::uint32_t drawn = engine.uniformInteger(0, 4096);
        // The same draw written out: buckets of q = 2147483645 / 4097 values, the incomplete top one rejected.
        const std::uint64_t q = 2147483645ull / 4097;
        std::uint64_t s = 0;
        do
            s = reference.next() - 1;
        while (s >= 4097 * q);
        EXPECT_EQ(drawn, s / q);
        EXPECT_LE(drawn, 4096u);
    }
    EXPECT_EQ(engine.uniformInteger(7, 7), 7u);
}

TEST(RandomEngine, EachDepthReadsItsOwnCounterOfTheDomain)
{
    struct Case
    {
        std::uint32_t domain;
        std::int32_t depth;
        std::size_t counter;
    };
    for (const Case& c : { Case { 0, 0, 15 }, Case { 0, 1, 0 }, Case { 0, 16, 15 }, Case { 0, 17, 0 },
             Case { 2, 0, 47 }, Case { 2, 5, 36 }, Case { 1, -1, 30 } }) {
        SCOPED_TRACE(testing::Message() << c.domain << " " << c.depth);
        EXPECT_EQ(RandomEngine::counterIndex(MonteCarloSamplingDomain { c.domain }, c.depth), c.counter);
    }

    RandomEngine::prepareHaltonTables();
    RandomEngine engine(2, 0);
    ASSERT_EQ(engine.counters().size(), 32u);
    const MonteCarloSamplingDomain second { 1 };
    const std::vector<std::uint32_t> before = engine.counters();
    engine.getNext2DSample(second, queryAtDepth(0));
    engine.getNext2DSample(second, queryAtDepth(17));
    for (std::size_t i = 0; i < before.size(); ++i) {
        const std::uint32_t advanced = i == 31 || i == 16 ? 1u : 0u;
        EXPECT_EQ(engine.counters()[i], before[i] + advanced) << "counter " << i;
    }
}

TEST(RandomEngine, SamplesAreHaltonPairsThatRepeatAfterTheTableLength)
{
    RandomEngine::prepareHaltonTables();
    RandomEngine engine(1, 2);
    const MonteCarloSamplingDomain domain { 0 };
    const std::uint32_t start = engine.counters()[0];
    const Merix::Math::vec2f first = engine.getNext2DSample(domain, queryAtDepth(1));
    const std::uint32_t i = start % 4096;
    EXPECT_EQ(first[0], static_cast<float>(HaltonSequence::radicalInverse(i, 2)));
    EXPECT_EQ(first[1], static_cast<float>(HaltonSequence::radicalInverse(i, 3)));
    for (int k = 1; k < 4096; ++k)
        engine.getNext2DSample(domain, queryAtDepth(1));
    EXPECT_EQ(engine.getNext2DSample(domain, queryAtDepth(1)), first);

    // Redrawing per pixel puts every counter anywhere in [0, 4096].
    engine.redrawCounters();
    EXPECT_LE(engine.counters()[0], 4096u);
}

/// The state from which the generator reaches `state` in `steps` steps: back through 16807⁻¹ mod (2^31 − 1).
std::uint64_t minstdBack(std::uint64_t state, int steps)
{
    std::uint64_t inverse = 1;
    // 16807^(m − 2) mod m by squaring.
    for (std::uint64_t base = 16807, e = 2147483645; e > 0; e >>= 1, base = base * base % 2147483647)
        if (e & 1)
            inverse = inverse * base % 2147483647;
    for (int i = 0; i < steps; ++i)
        state = state * inverse % 2147483647;
    return state;
}

TEST(RandomEngine, RedrawnCountersAreTheNextAcceptedIntegerDrawsInOrder)
{
    // The state 739806647 is followed by 2^31 − 2, which an integer draw rejects. Seeded that many steps before
    // it, the rejected value falls first, inside, last or just past a run of eight counters, past the last
    // counter (into the next pixel's redraw), or into a pixel whose counters are never read.
    struct Case
    {
        std::size_t domains;
        int stepsBeforeRejection;
    };
    const Case cases[] = { { 1, 0 }, { 1, 3 }, { 1, 7 }, { 1, 8 }, { 1, 15 }, { 1, 16 }, { 1, 17 }, { 3, 21 },
        { 3, 47 }, { 2, 40 }, { 2, 70 }, { 2, 100 }, { 0, 0 } };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.domains << " domains, rejection after " << c.stepsBeforeRejection);
        const std::size_t count = c.domains * RandomEngine::kCountersPerDomain;
        RandomEngine engine(c.domains, 0);
        RandomEngine reference(c.domains, 0);
        const std::uint64_t start = minstdBack(739806647, c.stepsBeforeRejection);
        engine.seed(start);
        reference.seed(start);
        // Pixels 1, 3 and 4 read nothing; pixel 5 draws from the generator after its counters.
        for (int pixel = 0; pixel < 6; ++pixel) {
            engine.redrawCounters();
            std::vector<std::uint32_t> expected;
            for (std::size_t i = 0; i < count; ++i)
                expected.push_back(reference.uniformInteger(0, RandomEngine::kSequenceLength));
            if (pixel == 0 || pixel == 2) {
                EXPECT_EQ(engine.counters(), expected) << "pixel " << pixel;
            }
            if (pixel == 5) {
                EXPECT_EQ(engine.uniform(), reference.uniform());
                EXPECT_EQ(engine.counters(), expected);
            }
        }
        EXPECT_EQ(engine.state(), reference.state());

        // Where the rejected value lay among the first pixel's draws, that redraw took one step more.
        const int firstPixelSteps = static_cast<int>(count) + (c.stepsBeforeRejection < static_cast<int>(count));
        std::uint64_t walked = start;
        for (int i = 0; i < firstPixelSteps; ++i)
            walked = minstd(walked);
        RandomEngine again(c.domains, 0);
        again.seed(start);
        again.redrawCounters();
        EXPECT_EQ(again.state(), walked);
    }
}

TEST(RandomEngine, AnEngineMadeFromAnotherStartsAsTheConstructorWouldMakeIt)
{
    // The prototype's own thread and what it drew since must not leak into the copy; its domain count must.
    struct Case
    {
        std::size_t domains;
        std::uint32_t prototypeThread;
        std::uint32_t thread;
    };
    RandomEngine::prepareHaltonTables();
    for (const Case& c : { Case { 0, 0, 0 }, Case { 1, 0, 3 }, Case { 2, 5, 0 }, Case { 3, 2, 7 } }) {
        SCOPED_TRACE(testing::Message() << c.domains << " domains, thread " << c.thread);
        RandomEngine prototype(c.domains, c.prototypeThread);
        prototype.seed(12345);
        prototype.uniform();
        prototype.redrawCounters();
        RandomEngine copy(prototype, c.thread);
        RandomEngine fresh(c.domains, c.thread);
        EXPECT_EQ(copy.state(), fresh.state());
        EXPECT_EQ(copy.counters(), fresh.counters());

        // Unread redraws step over the shared rejection table and the per-redraw step: from just before a
        // rejected value and from an ordinary state.
        for (const std::uint64_t start : { minstdBack(739806647, 5), std::uint64_t(777) }) {
            copy.seed(start);
            fresh.seed(start);
            for (int pixel = 0; pixel < 3; ++pixel) {
                copy.redrawCounters();
                fresh.redrawCounters();
            }
            EXPECT_EQ(copy.state(), fresh.state());
            if (c.domains > 0) {
                const MonteCarloSamplingDomain domain { static_cast<std::uint32_t>(c.domains - 1) };
                EXPECT_EQ(
                    copy.getNext2DSample(domain, queryAtDepth(2)), fresh.getNext2DSample(domain, queryAtDepth(2)));
            }
            EXPECT_EQ(copy.counters(), fresh.counters());
            EXPECT_EQ(copy.uniform(), fresh.uniform());
        }
    }
}

TEST(RandomEngine, PseudoRandomSamplesAreTwoDrawsTheFirstOfWhichIsY)
{
    RandomEngine engine(1, 4);
    RandomEngine reference(1, 4);
    const std::vector<std::uint32_t> counters = engine.counters();
    const Merix::Math::vec2f sample = engine.getNext2DSample(MonteCarloSamplingDomain { 0 }, queryAtDepth(3, true));
    const float y = reference.uniform();
    const float x = reference.uniform();
    EXPECT_EQ(sample, Merix::Math::vec2f(x, y));
    EXPECT_EQ(engine.counters(), counters);

    // The binary choice uses the second draw.
    RandomEngine choice(1, 4);
    const float expected = x <= 0.5f ? 1.0f : 0.0f;
    EXPECT_EQ(sampleBinaryProbability(0.5f, MonteCarloSamplingDomain { 0 }, queryAtDepth(3, true), &choice), expected);
}

TEST(RandomEngine, BinaryProbabilityOneAlwaysHitsAndZeroOnlyOnAZeroDraw)
{
    RandomEngine::prepareHaltonTables();
    RandomEngine engine(1, 1);
    const MonteCarloSamplingDomain domain { 0 };
    int zeroHits = 0;
    // Over one period of the table exactly the entry at index 0 has x = 0.
    for (int k = 0; k < 4096; ++k)
        zeroHits += static_cast<int>(sampleBinaryProbability(0.0f, domain, queryAtDepth(2), &engine));
    EXPECT_EQ(zeroHits, 1);
    for (int k = 0; k < 4096; ++k)
        EXPECT_EQ(sampleBinaryProbability(1.0f, domain, queryAtDepth(2), &engine), 1.0f);
}

TEST(HemisphereSampler, RotatesTheZAxisOntoTheNormal)
{
    const float s = 1.0f / std::sqrt(2.0f);
    for (const vec3f& n : { vec3f(0.0f, 0.0f, 1.0f), vec3f(0.0f, 0.0f, -1.0f), vec3f(1.0f, 0.0f, 0.0f),
             vec3f(0.0f, -1.0f, 0.0f), vec3f(s, 0.0f, s) }) {
        SCOPED_TRACE(testing::Message() << n[0] << " " << n[1] << " " << n[2]);
        const HemisphereSampler sampler(n);
        const vec3f mapped = sampler.toWorld(vec3f(0.0f, 0.0f, 1.0f));
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(mapped[i], n[i], 1e-6f);
        EXPECT_NEAR(sampler.rotation().length(), 1.0f, 1e-6f);
    }
    // Opposite to +z the rotation is the half turn about y: x flips with z.
    const vec3f flipped = HemisphereSampler(vec3f(0.0f, 0.0f, -1.0f)).toWorld(vec3f(1.0f, 0.0f, 0.0f));
    EXPECT_NEAR(flipped[0], -1.0f, 1e-6f);
    EXPECT_NEAR(flipped[2], 0.0f, 1e-6f);
}

} // namespace
