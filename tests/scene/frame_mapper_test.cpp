#include "core/keyframes/key_sequence.h"
#include "core/objects/node.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/workers/mpi_world.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace Merix::Core;
using Merix::Test::MessageCapture;

namespace {

using Entries = std::vector<FrameMapper::Entry>;

const QString kZeroRate = QStringLiteral("Framerate must be greater than 0!");
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

void expectEntries(const FrameMapper& mapper, const Entries& expected)
{
    ASSERT_EQ(mapper.entries().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_DOUBLE_EQ(mapper.entries()[i].time, expected[i].time) << i;
        EXPECT_DOUBLE_EQ(mapper.entries()[i].frame, expected[i].frame) << i;
        EXPECT_DOUBLE_EQ(mapper.entries()[i].rate, expected[i].rate) << i;
    }
}

/// An observer of the mapper's change flag, not yet marked.
std::shared_ptr<DirtyFlag::Observer> watch(FrameMapper& mapper)
{
    auto observer = std::make_shared<DirtyFlag::Observer>();
    mapper.changeFlag().addObserver(observer);
    observer->m_Dirty = false;
    return observer;
}

TEST(FrameMapper, DefaultTable)
{
    const FrameMapper mapper;
    expectEntries(mapper, { { 0.0, 0.0, 50.0 } });
    EXPECT_EQ(mapper.computeFrameNumber(1.0), 50);
    EXPECT_EQ(mapper.computeFrameNumber(0.999), 49);
    EXPECT_EQ(mapper.computeFrameNumber(-0.5), 0);
    EXPECT_DOUBLE_EQ(mapper.computeFrameTime(51), 1.02);
    // The frame found never starts after the time, and never stays one short at an exact frame start.
    for (int frame = 0; frame < 2000; ++frame)
        EXPECT_EQ(mapper.computeFrameNumber(mapper.computeFrameTime(frame)), frame) << frame;
}

TEST(FrameMapper, RoundingVariants)
{
    const FrameMapper mapper;
    EXPECT_EQ(mapper.computeExactOrPreviousFrameNumber(1.0 - 1e-13), 50);
    EXPECT_EQ(mapper.computeExactOrPreviousFrameNumber(1.0 - 1e-3), 49);
    EXPECT_EQ(mapper.computeExactOrNextFrameNumber(1.0 + 1e-13), 50);
    EXPECT_EQ(mapper.computeExactOrNextFrameNumber(1.0 + 1e-3), 51);
    EXPECT_EQ(mapper.computeClosestFrameNumber(0.99), 50);
    EXPECT_EQ(mapper.computeClosestFrameNumber(0.009), 0);
    // Halves away from zero; the variants do not clamp to frame 0.
    EXPECT_EQ(mapper.computeClosestFrameNumber(0.01), 1);
    EXPECT_EQ(mapper.computeClosestFrameNumber(-0.01), -1);
    EXPECT_EQ(mapper.computeExactOrNextFrameNumber(-0.03), -1);
}

TEST(FrameMapper, SegmentsOfConstantRate)
{
    FrameMapper mapper;
    mapper.setEntries({ { 0.0, 0.0, 50.0 }, { 2.0, 100.0, 25.0 } });
    EXPECT_EQ(mapper.computeFrameNumber(3.0), 125);
    EXPECT_DOUBLE_EQ(mapper.computeFrameTime(110), 2.4);
    EXPECT_EQ(&mapper.findKeyByTime(1.0), &mapper.entries()[0]);
    EXPECT_EQ(&mapper.findKeyByTime(2.0), &mapper.entries()[1]);
    EXPECT_EQ(&mapper.findKeyByTime(-5.0), &mapper.entries()[0]);

    // 50 fps from 0 s, then 10 fps from 1 s (frame 50).
    mapper.setEntries({ { 0.0, 0.0, 50.0 }, { 1.0, 50.0, 10.0 } });
    const std::pair<double, int> cases[] = {
        { -1.0, 0 },
        { 0.0, 0 },
        { 0.019, 0 },
        { 0.02, 1 },
        { 0.06, 3 },
        { 0.999, 49 },
        { 1.0, 50 },
        { 1.05, 50 },
        { 1.1, 51 },
        { 2.0, 60 },
    };
    for (const auto& [time, frame] : cases)
        EXPECT_EQ(mapper.computeFrameNumber(time), frame) << time;
    EXPECT_DOUBLE_EQ(mapper.computeFrameTime(25), 0.5);
    EXPECT_DOUBLE_EQ(mapper.computeFrameTime(55), 1.5);
}

TEST(FrameMapper, TablesThatBreakTheInvariantsAreRefused)
{
    FrameMapper mapper;
    const auto observer = watch(mapper);
    const char* const kStart = "A frame mapping must start with an entry at time 0 and frame 0";
    const char* const kRate = "Every frame rate of a frame mapping must be at least 1e-6";
    const char* const kOrder = "The entries of a frame mapping must ascend in time and frame";
    const std::pair<Entries, const char*> cases[] = {
        { {}, kStart },
        { { { 1.0, 0.0, 50.0 } }, kStart },
        { { { 0.0, 3.0, 50.0 } }, kStart },
        { { { 0.0, 0.0, 0.0 } }, kRate },
        { { { 0.0, 0.0, kNaN } }, kRate },
        { { { 0.0, 0.0, 50.0 }, { 1.0, 50.0, kInfinity } }, kRate },
        { { { 0.0, 0.0, 50.0 }, { 2.0, 100.0, 25.0 }, { 1.0, 150.0, 25.0 } }, kOrder },
        { { { 0.0, 0.0, 50.0 }, { 2.0, 100.0, 25.0 }, { 3.0, 90.0, 25.0 } }, kOrder },
        { { { 0.0, 0.0, 50.0 }, { kNaN, 100.0, 25.0 } }, kOrder },
    };
    for (const auto& [entries, text] : cases)
        Merix::Test::expectCriticalThrow<std::invalid_argument>(
            [&, &entries = entries] { mapper.setEntries(entries); }, text);
    expectEntries(mapper, { { 0.0, 0.0, 50.0 } });
    EXPECT_FALSE(observer->m_Dirty);
    mapper.setEntries({ { 0.0, 0.0, 20.0 } });
    EXPECT_TRUE(observer->m_Dirty);
}

TEST(FrameMapper, RatesThatCannotBeUsedBecomeOne)
{
    MessageCapture capture;
    EXPECT_DOUBLE_EQ(FrameMapper::correctZeroFrameRate(1e-6), 1e-6);
    EXPECT_DOUBLE_EQ(FrameMapper::correctZeroFrameRate(static_cast<double>(1e-6f)), static_cast<double>(1e-6f));
    EXPECT_DOUBLE_EQ(FrameMapper::correctZeroFrameRate(1e9), 1e9);
    EXPECT_TRUE(capture.messages().empty());
    for (const double rate : { 9e-7, 0.0, -3.0, kNaN, kInfinity, -kInfinity })
        EXPECT_DOUBLE_EQ(FrameMapper::correctZeroFrameRate(rate), 1.0) << rate;
    EXPECT_EQ(capture.texts(QtWarningMsg), std::vector<QString>(6, kZeroRate));
}

// Neither a NaN nor a huge time may reach a conversion to int out of its range.
TEST(FrameMapper, TimesWithoutAnIntFrame)
{
    const FrameMapper mapper;
    for (const double time : { kNaN, -kNaN }) {
        EXPECT_EQ(mapper.computeFrameNumber(time), 0);
        EXPECT_EQ(mapper.computeClosestFrameNumber(time), 0);
        EXPECT_EQ(mapper.computeExactOrPreviousFrameNumber(time), 0);
        EXPECT_EQ(mapper.computeExactOrNextFrameNumber(time), 0);
    }
    for (const double time : { 1e300, kInfinity, 1e8 }) {
        EXPECT_EQ(mapper.computeFrameNumber(time), INT_MAX) << time;
        EXPECT_EQ(mapper.computeClosestFrameNumber(time), INT_MAX) << time;
        EXPECT_EQ(mapper.computeExactOrPreviousFrameNumber(time), INT_MAX) << time;
        EXPECT_EQ(mapper.computeExactOrNextFrameNumber(time), INT_MAX) << time;
    }
    for (const double time : { -1e300, -kInfinity }) {
        EXPECT_EQ(mapper.computeFrameNumber(time), 0) << time;
        EXPECT_EQ(mapper.computeClosestFrameNumber(time), INT_MIN) << time;
        EXPECT_EQ(mapper.computeExactOrPreviousFrameNumber(time), INT_MIN) << time;
        EXPECT_EQ(mapper.computeExactOrNextFrameNumber(time), INT_MIN) << time;
    }
    EXPECT_DOUBLE_EQ(mapper.computeFrameTime(INT_MAX), INT_MAX / 50.0);
    // Just below the int limit the frame is still exact.
    const double time = mapper.computeFrameTime(INT_MAX - 1);
    EXPECT_EQ(mapper.computeFrameNumber(time), INT_MAX - 1);
}

struct KeyedRates
{
    std::vector<std::pair<double, double>> keys; // (time, rate)
    Entries expected;
    int warnings;
};

TEST(FrameMapper, TableFromKeyframes)
{
    const KeyedRates cases[] = {
        { { { 0.0, 50.0 }, { 2.0, 25.0 } }, { { 0.0, 0.0, 50.0 }, { 2.0, 100.0, 25.0 } }, 0 },
        // The first entry starts at time 0 whatever its keyframe's time.
        { { { 1.0, 50.0 }, { 3.0, 25.0 } }, { { 0.0, 0.0, 50.0 }, { 3.0, 150.0, 25.0 } }, 0 },
        // A rate of 0 becomes 1, and the next entry's frame is accumulated with it.
        { { { 0.0, 0.0 }, { 2.0, 25.0 } }, { { 0.0, 0.0, 1.0 }, { 2.0, 2.0, 25.0 } }, 1 },
        { { { 0.0, 50.0 }, { 1.0, std::numeric_limits<double>::quiet_NaN() }, { 3.0, 10.0 } },
            { { 0.0, 0.0, 50.0 }, { 1.0, 50.0, 1.0 }, { 3.0, 52.0, 10.0 } }, 1 },
        // A keyframe before the first entry's time starts where the entry before it does.
        { { { -2.0, 50.0 }, { -1.0, 20.0 }, { 1.0, 10.0 } },
            { { 0.0, 0.0, 50.0 }, { 0.0, 0.0, 20.0 }, { 1.0, 20.0, 10.0 } }, 0 },
    };
    for (const KeyedRates& keyed : cases) {
        KeySequence sequence;
        for (const auto& [time, rate] : keyed.keys)
            sequence.createKeyframe(time, rate);
        FrameMapper mapper;
        const auto observer = watch(mapper);
        MessageCapture capture;
        mapper.setFromKeyframeSequence(sequence);
        SCOPED_TRACE(keyed.keys.front().first);
        expectEntries(mapper, keyed.expected);
        EXPECT_EQ(capture.texts(QtWarningMsg), std::vector<QString>(keyed.warnings, kZeroRate));
        EXPECT_TRUE(observer->m_Dirty);
    }

    // Without a valid keyframe the table becomes the default one.
    FrameMapper mapper;
    mapper.setEntries({ { 0.0, 0.0, 50.0 }, { 2.0, 100.0, 25.0 } });
    KeySequence empty;
    mapper.setFromKeyframeSequence(empty);
    expectEntries(mapper, { { 0.0, 0.0, 50.0 } });
}

TEST(FrameMapper, RateOfTheEntryInEffect)
{
    FrameMapper mapper;
    mapper.setEntries({ { 0.0, 0.0, 50.0 }, { 2.0, 100.0, 25.0 } });
    const auto observer = watch(mapper);
    mapper.setFrameRateAtTime(2.5, 10.0);
    expectEntries(mapper, { { 0.0, 0.0, 50.0 }, { 2.0, 100.0, 10.0 } });
    EXPECT_TRUE(observer->m_Dirty);
    MessageCapture capture;
    mapper.setFrameRateAtTime(-1.0, 0.0);
    expectEntries(mapper, { { 0.0, 0.0, 1.0 }, { 2.0, 100.0, 10.0 } });
    EXPECT_TRUE(capture.contains(QtWarningMsg, kZeroRate));
}

TEST(FrameMapper, DestructionMarksObservers)
{
    std::shared_ptr<DirtyFlag::Observer> observer;
    {
        FrameMapper mapper;
        observer = watch(mapper);
    }
    EXPECT_TRUE(observer->m_Dirty);
}

class FramedNode : public Node
{
public:
    bool usesViewFramerate() const override { return viewRate; }
    bool viewRate = false;
};

// Simulation at 20 fps, view at 50 fps.
class SceneStateFrames : public testing::Test
{
protected:
    void SetUp() override { state.m_simulationFrameMapper.setEntries({ { 0.0, 0.0, 20.0 } }); }

    SceneState state;
    FramedNode node;
};

TEST_F(SceneStateFrames, InitialValues)
{
    const SceneState fresh;
    EXPECT_EQ(fresh.m_time, 0.0);
    EXPECT_EQ(fresh.m_previousTime, -1.0);
    EXPECT_EQ(fresh.m_timeStep, 0.01);
    EXPECT_FALSE(fresh.m_isSimulating);
    EXPECT_FALSE(fresh.m_isRunning);
    EXPECT_FALSE(fresh.m_timeValid);
    EXPECT_TRUE(fresh.m_synchronizedMPIData);
    expectEntries(fresh.m_simulationFrameMapper, { { 0.0, 0.0, 50.0 } });
    expectEntries(fresh.m_viewFrameMapper, { { 0.0, 0.0, 50.0 } });
}

TEST_F(SceneStateFrames, ModelFramesAreSimulationFrames)
{
    // View frame 50 starts at 1 s: simulation frame 20, and back.
    EXPECT_EQ(state.viewToModelFrame(50, &node), 20);
    EXPECT_EQ(state.modelToViewFrame(20, &node), 50);
    EXPECT_EQ(state.viewToModelFrame(51, &node), 20);
    EXPECT_EQ(state.modelToViewFrame(21, &node), 52);
    EXPECT_EQ(state.viewToModelFrame(50, nullptr), 20);
}

TEST_F(SceneStateFrames, NodesShownAtTheViewRateCountViewFrames)
{
    node.viewRate = true;
    // The node's own frames are view frames (50 fps); its model frames are the simulation's (20 fps).
    EXPECT_EQ(state.viewToModelFrame(50, &node), 20);
    EXPECT_EQ(state.modelToViewFrame(20, &node), 50);
    // With an individual rate of 10 fps its own frames follow that rate.
    node.setEnableIndividualFramerate(true);
    node.individualFrameMapper().setEntries({ { 0.0, 0.0, 10.0 } });
    EXPECT_EQ(state.viewToModelFrame(10, &node), 20);
    EXPECT_EQ(state.modelToViewFrame(20, &node), 10);
    node.viewRate = false;
    EXPECT_EQ(state.viewToModelFrame(50, &node), 10);
    EXPECT_EQ(state.modelToViewFrame(10, &node), 50);
}

class TwoWorkerBackend : public MPI::WorldInterface
{
public:
    std::uint32_t numWorkers() const override { return 2; }
    bool supportsDistributedComputation() const override { return true; }
};

TEST_F(SceneStateFrames, SynchronizedDataNeedsAGatherOnlyWhenDistributed)
{
    state.m_synchronizedMPIData = false;
    EXPECT_TRUE(state.synchronizedMPIDataAvailable());
    MPI::World::Instance()->setMPIImplementation(std::make_unique<TwoWorkerBackend>());
    EXPECT_FALSE(state.synchronizedMPIDataAvailable());
    state.m_synchronizedMPIData = true;
    EXPECT_TRUE(state.synchronizedMPIDataAvailable());
    MPI::World::Instance()->setMPIImplementation(nullptr);
}

} // namespace
