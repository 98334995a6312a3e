// The single particle tracker: the particle found by its ID shown as a set of one, one statistic per attribute by
// column type, the trajectory from the recorded positions and speeds, the refusals of a source without a usable
// "Position", and a track whose speed was recorded for fewer samples than its positions.

#include "common/expect_critical.h"
#include "common/scene_time.h"
#include "core/buffers/buffer_set.h"
#include "core/objects/connection_slot_interface.h"
#include "core/sensors/single_particle_tracker.h"
#include "core/statistics/float_recorder.h"
#include "core/timing/scene_state.h"
#include "core/utility/math/matrix.h"
#include "sensors/sensor_test_support.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using namespace Core;
using Math::matrix33f;
using Math::vec3f;

/// A cloud of three particles (IDs 11, 12, 13) with a speed, a density, a deformation gradient, a colour and a
/// scratch column, and a tracker of particle 1 (none of them).
struct TrackedCloud
{
    TrackedCloud()
    {
        tracker = scene.add<SingleParticleTracker>(QStringLiteral("Particle tracker"), QStringLiteral("Tracker"));
        BufferSet& set = cloud.set();
        set.addUniqueBuffer<unsigned int>("ID", false);
        set.addUniqueBuffer<vec3f>("Position", false);
        set.addUniqueBuffer<vec3f>("Velocity", false);
        set.addUniqueBuffer<float>("Density", false);
        set.addUniqueBuffer<matrix33f>("F", false);
        set.addUniqueBuffer<Color32>("Color", false);
        set.addUniqueBuffer<float>("Reorder-Buffer", false);
        set.resize(3);
        for (std::size_t i = 0; i < 3; ++i)
            set.getTypedBuffer<unsigned int>("ID")->typedData()[i] = static_cast<unsigned int>(i + 11);
        set.getTypedBuffer<Color32>("Color")->typedData()[1] = Color32(1, 2, 3, 4);
        step(0);
    }
    /// Moves particle 12 to (k, 2k, 0) with velocity (3k, 4k, 0), density 1000 + k and F = diag(1, 2, k + 1).
    void step(int k)
    {
        BufferSet& set = cloud.set();
        const float s = static_cast<float>(k);
        set.getTypedBuffer<vec3f>("Position")->typedData()[1] = vec3f(s, 2 * s, 0);
        if (auto* velocity = set.getTypedBuffer<vec3f>("Velocity", true))
            velocity->typedData()[1] = vec3f(3 * s, 4 * s, 0);
        set.getTypedBuffer<float>("Density")->typedData()[1] = 1000.0f + s;
        set.getTypedBuffer<matrix33f>("F")->typedData()[1]
            = matrix33f([s](int r, int c) { return r == c ? (r == 2 ? s + 1 : float(r + 1)) : 0.0f; });
    }
    /// One sensor update and one recorded row at time k.
    void record(int k)
    {
        step(k);
        SceneState& state = scene.scene.sceneState();
        setSceneTime(state, 0.1 * k);
        tracker->update(&state, 0.0);
        tracker->updateStatisticsHistory(state);
    }
    std::vector<float> values(const std::string& name) const
    {
        return tracker->statisticsRecorder()->sequence(name).m_data->values();
    }

    SensorScene scene;
    ParticleCloud cloud { 0.25 };
    SingleParticleTracker* tracker = nullptr;
};

TEST(SingleParticleTracker, LogsEveryAttributeByColumnTypeAndDrawsTheTrack)
{
    TrackedCloud t;
    EXPECT_EQ(t.tracker->particleRadius(), 1.0) << "nothing connected";
    EXPECT_EQ(t.tracker->particlesConst()->numItems(), 0u);
    ConnectionSlotInterface::connect_throw(&t.cloud.particlesOutput(), &t.tracker->particlesInputSlot());
    EXPECT_EQ(t.tracker->particleRadius(), 0.25);
    t.tracker->setParticleId(12);
    t.record(1);
    ASSERT_EQ(t.tracker->particlesConst()->numItems(), 1u);
    EXPECT_EQ(t.tracker->particlesConst()->getTypedBuffer<vec3f>("Position")->typedData()[0], vec3f(1, 2, 0));
    EXPECT_EQ(t.tracker->globalPosition(), Math::vec3d(1, 2, 0)) << "the tracker moves to the particle";
    t.tracker->colorizeParticles();
    EXPECT_EQ(t.tracker->particlesConst()->getTypedBuffer<Color32>("Color")->typedData()[0], Color32(1, 2, 3, 4));
    EXPECT_TRUE(t.tracker->lineGeometry().isEmpty()) << "one sample draws no line";

    t.record(2);
    const FloatRecorder& recorder = *t.tracker->statisticsRecorder();
    for (const char* name :
        { "Position X", "Position Y", "Position Z", "Velocity X", "Velocity", "Density", "F Determinant" })
        EXPECT_TRUE(recorder.hasSequence(name)) << name;
    EXPECT_FALSE(recorder.hasSequence("Position")) << "no norm of the position";
    for (const char* name : { "Reorder-Buffer", "ID", "Color", "F" })
        EXPECT_FALSE(recorder.hasSequence(name)) << name;
    EXPECT_EQ(t.values("Position Y"), (std::vector<float> { 2, 4 }));
    EXPECT_EQ(t.values("Velocity"), (std::vector<float> { 5, 10 }));
    EXPECT_EQ(t.values("Density"), (std::vector<float> { 1001, 1002 }));
    EXPECT_EQ(t.values("F Determinant"), (std::vector<float> { 4, 6 }));
    // The line is drawn from the recorded rows: the next update (or a rebuild) shows the second one.
    t.tracker->updateTrajectory();
    ASSERT_EQ(t.tracker->lineGeometry().indices().size(), 2u) << "two samples, one segment";
    EXPECT_EQ(t.tracker->lineGeometry().vertices()[1], vec3f(2, 4, 0));

    // A particle that is gone leaves the track and an empty set; another ID starts anew.
    t.tracker->setParticleId(9);
    EXPECT_EQ(t.tracker->particlesConst()->numItems(), 0u);
    EXPECT_TRUE(t.tracker->lineGeometry().isEmpty());
}

TEST(SingleParticleTracker, ATrackCoversOnlyTheRowsThatAllItsSequencesHold)
{
    TrackedCloud t;
    // The source gains its velocity after two rows: the speed is recorded for fewer rows than the positions.
    t.cloud.set().removeBuffer(t.cloud.set().findBuffer("Velocity"));
    ConnectionSlotInterface::connect_throw(&t.cloud.particlesOutput(), &t.tracker->particlesInputSlot());
    t.tracker->setParticleId(12);
    t.record(1);
    t.record(2);
    EXPECT_TRUE(t.tracker->lineGeometry().isEmpty()) << "no speed, no line";
    t.cloud.set().addUniqueBuffer<vec3f>("Velocity", false);
    t.record(3);
    t.record(4);
    t.tracker->updateTrajectory();
    EXPECT_EQ(t.values("Position X").size(), 4u);
    const std::vector<vec3f>& vertices = t.tracker->lineGeometry().vertices();
    ASSERT_EQ(vertices.size(), 2u) << "rows 3 and 4";
    EXPECT_EQ(vertices[0], vec3f(3, 6, 0));
    EXPECT_EQ(vertices[1], vec3f(4, 8, 0));
}

TEST(SingleParticleTracker, ASourceWithoutAUsablePositionIsRefused)
{
    TrackedCloud t;
    ConnectionSlotInterface::connect_throw(&t.cloud.particlesOutput(), &t.tracker->particlesInputSlot());
    BufferSet& set = t.cloud.set();
    set.removeBuffer(set.findBuffer("Position"));
    expectCriticalThrow<std::invalid_argument>(
        [&t] { t.tracker->setParticleId(12); }, "Buffer Position does not exist!");
    set.addUniqueBuffer<float>("Position", false);
    expectCriticalThrow<std::invalid_argument>([&t] { t.tracker->update(nullptr, 0.0); }, "Buffer has wrong type!");
}

} // namespace
} // namespace Merix::Test
