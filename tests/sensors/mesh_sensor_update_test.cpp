// The update shared by the per-sample sensors: reset of the samples, the collider and measurement timings, the
// finalised and written record, the colour range taken from it, the short way without a collider, and a failing
// measurement that leaves the sensor's range and flags alone.

#include "common/max_threads_guard.h"
#include "core/parallel/op_list.h"
#include "core/particles/particle_provider_impl.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/spatial/bvh_collider.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/timing/scene_state.h"
#include "sensors/mesh_sensor_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Merix::Test {
namespace {

using namespace Core;

/// A statistics record as the sensors keep one: sums and the running range of the coloured value, merged
/// with +=; finalisation zeroes the range when nothing was measured. Written records go to `written`.
struct ProbeStatistics
{
    double minimum = std::numeric_limits<double>::max();
    double maximum = -std::numeric_limits<double>::max();
    double sum = 0.0;
    std::vector<std::size_t> mergedBlocks;
    bool measured = false;
    int finalized = 0;
    bool reduced = false;

    ProbeStatistics& operator+=(const ProbeStatistics& other)
    {
        minimum = std::min(minimum, other.minimum);
        maximum = std::max(maximum, other.maximum);
        sum += other.sum;
        measured = measured || other.measured;
        mergedBlocks.insert(mergedBlocks.end(), other.mergedBlocks.begin(), other.mergedBlocks.end());
        return *this;
    }
    void finalizeStatistics(bool reduce)
    {
        ++finalized;
        reduced = reduce;
        if (!measured)
            minimum = maximum = 0.0;
    }
    void write(TestForceSensor*) { written.push_back(*this); }
    double visualizedMinimum() const { return minimum; }
    double visualizedMaximum() const { return maximum; }

    static inline std::vector<ProbeStatistics> written;
};

using ForceMapData = MeshSensorTypedBase<ForceMapSamplingExtension>::MapData;

/// The measurement as the sensors shape it: one partial record per chunk, filled in a parallel pass over the
/// solid's chunks, then merged on the calling thread in chunk order. Sample i gets value(i) unless that is the
/// marker; the values seen before the pass (all reset, one hopes) are kept in `seenBefore`.
struct ChunkedMeasurement
{
    float (*value)(std::size_t);
    std::vector<float>* seenBefore = nullptr;

    void operator()(ProbeStatistics& statistics, SphRigid* rigid) const
    {
        std::vector<ProbeStatistics> partial(rigid->getNumParticleChunks());
        ParallelUtils::OpList<> list(OMP::get_max_threads());
        const auto* provider = static_cast<const ParticleProvider*>(rigid);
        struct ChunkTarget
        {
            ProbeStatistics* record;
            float* current;
        };
        ProbeStatistics* records = partial.data();
        std::vector<float>* seen = seenBefore;
        const auto value = this->value;
        ParticleProvider::ParticleMapper::addOp(
            list, *provider,
            [value, seen](const ChunkTarget& target, std::size_t i) {
                if (seen)
                    (*seen)[i] = target.current[i];
                const float v = value(i);
                target.current[i] = v;
                if (v == kUnmeasured)
                    return;
                target.record->minimum = std::min<double>(target.record->minimum, v);
                target.record->maximum = std::max<double>(target.record->maximum, v);
                target.record->sum += v;
                target.record->measured = true;
            },
            [records, provider](const ParticleProvider::ParticleChunk& chunk) {
                const std::size_t index = chunk.begin / 1024;
                records[index].mergedBlocks.push_back(index);
                auto* cell = static_cast<RigidParticleSubsampling*>(chunk.array);
                return ChunkTarget { &records[index],
                    cell->findComponent<ForceMapSamplingExtension>()->m_currentForce.data() };
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
        for (const ProbeStatistics& record : partial)
            statistics += record;
    }
};

float fractionOfIndex(std::size_t i)
{
    return static_cast<float>(i % 1000) / 1000.0f + 0.5f;
}

float nothingMeasured(std::size_t)
{
    return kUnmeasured;
}

/// A force sensor on a solid of 2500 samples (three chunks) whose current values all hold 7 before the update.
struct UpdateSetup
{
    UpdateSetup()
        : solid(2500)
        , collider(QStringLiteral("BVHCollider"))
    {
        connectSolid(solid.solid, sensor);
        solid.fill("CurrentForce", std::vector<float>(2500, 7.0f));
        state.m_time = 0.25;
        ProbeStatistics::written.clear();
    }
    template <class Measure>
    void run(bool reduce, Collider* with, const Measure& measure)
    {
        MeshSensorHelper::update<TestForceSensor, ForceMapData, ProbeStatistics>(
            reduce, &sensor, sensor.data(), with, &solid.solid, 0, &state, measure);
    }
    StatisticRegisterItemBase* timing(const char* name) const
    {
        return sensor.getBaseByIdentifier(StatisticMetaInfo::Identifier(name, StatisticType::None()));
    }
    bool advanced(const char* name) const
    {
        return timing(name)->metaInfos().front()->m_msgTypes.testFlag(StatisticMetaInfo::MsgAdvanced);
    }

    SampledSolid solid;
    BVHCollider collider;
    TestForceSensor sensor;
    SceneState state;
};

TEST(MeshSensorUpdate, WithAColliderTheMeasurementIsTimedAndItsRangeColoursTheSamples)
{
    UpdateSetup setup;
    std::vector<float> seen(2500, 0.0f);
    setup.solid.solid.m_colorsOutdated = false;
    setup.sensor.setOsdChanged(false);

    setup.run(true, &setup.collider, ChunkedMeasurement { fractionOfIndex, &seen });

    EXPECT_EQ(seen, std::vector<float>(2500, kUnmeasured)) << "every sample is reset before it is measured";
    ASSERT_EQ(ProbeStatistics::written.size(), 1u);
    const ProbeStatistics& record = ProbeStatistics::written.front();
    EXPECT_EQ(record.finalized, 1);
    EXPECT_TRUE(record.reduced);
    EXPECT_EQ(setup.sensor.data()->minValue, 0.5f);
    EXPECT_EQ(setup.sensor.data()->maxValue, fractionOfIndex(999));
    EXPECT_TRUE(setup.solid.solid.m_colorsOutdated);
    EXPECT_TRUE(setup.sensor.isOsdChanged());
    ASSERT_NE(setup.timing("Update Collider"), nullptr);
    ASSERT_NE(setup.timing("Update Sensor"), nullptr);
    EXPECT_TRUE(setup.advanced("Update Collider"));
    EXPECT_FALSE(setup.advanced("Update Sensor"));

    // Marked advanced on every update, not only when it was registered.
    setup.timing("Update Collider")->setAdvancedImpl(false);
    setup.run(false, &setup.collider, ChunkedMeasurement { fractionOfIndex });
    EXPECT_TRUE(setup.advanced("Update Collider"));
    EXPECT_FALSE(ProbeStatistics::written.back().reduced);
}

TEST(MeshSensorUpdate, ARangeIsTakenOverEvenWhenNoSampleWasMeasured)
{
    UpdateSetup setup;
    setup.sensor.data()->minValue = 2.0f;
    setup.sensor.data()->maxValue = 6.0f;
    setup.run(false, &setup.collider, ChunkedMeasurement { nothingMeasured });
    EXPECT_EQ(setup.sensor.data()->minValue, 0.0f);
    EXPECT_EQ(setup.sensor.data()->maxValue, 0.0f);
    EXPECT_EQ(setup.solid.column("CurrentForce"), std::vector<float>(2500, kUnmeasured));
}

TEST(MeshSensorUpdate, WithoutAColliderTheRecordIsOnlyFinalisedAndWritten)
{
    UpdateSetup setup;
    setup.sensor.data()->minValue = 2.0f;
    setup.sensor.data()->maxValue = 6.0f;
    setup.solid.solid.m_colorsOutdated = false;
    setup.sensor.setOsdChanged(false);
    int measurements = 0;

    setup.run(true, nullptr, [&measurements](ProbeStatistics&, SphRigid*) { ++measurements; });

    EXPECT_EQ(measurements, 0);
    EXPECT_EQ(setup.solid.column("CurrentForce"), std::vector<float>(2500, kUnmeasured));
    ASSERT_EQ(ProbeStatistics::written.size(), 1u);
    EXPECT_EQ(ProbeStatistics::written.front().finalized, 1);
    EXPECT_TRUE(ProbeStatistics::written.front().reduced);
    EXPECT_EQ(setup.sensor.data()->minValue, 2.0f);
    EXPECT_EQ(setup.sensor.data()->maxValue, 6.0f);
    EXPECT_FALSE(setup.solid.solid.m_colorsOutdated);
    EXPECT_FALSE(setup.sensor.isOsdChanged());
    EXPECT_EQ(setup.timing("Update Collider"), nullptr);
    EXPECT_EQ(setup.timing("Update Sensor"), nullptr);
}

TEST(MeshSensorUpdate, PartialRecordsMergeInChunkOrderWhateverTheThreadCount)
{
    std::vector<ProbeStatistics> results;
    for (int threads : { 1, 8 }) {
        MaxThreadsGuard guard(threads);
        UpdateSetup setup;
        setup.run(false, &setup.collider, ChunkedMeasurement { fractionOfIndex });
        results.push_back(ProbeStatistics::written.back());
    }
    EXPECT_EQ(results[0].mergedBlocks, (std::vector<std::size_t> { 0, 1, 2 }));
    EXPECT_EQ(results[1].mergedBlocks, results[0].mergedBlocks);
    EXPECT_EQ(results[1].sum, results[0].sum);
    EXPECT_EQ(results[1].minimum, results[0].minimum);
    EXPECT_EQ(results[1].maximum, results[0].maximum);
}

TEST(MeshSensorUpdate, AFailingMeasurementLeavesTheRangeAndTheFlags)
{
    UpdateSetup setup;
    // A first update registers the timings.
    setup.run(true, &setup.collider, ChunkedMeasurement { fractionOfIndex });
    ProbeStatistics::written.clear();
    setup.timing("Update Collider")->clearSnapshot();
    setup.timing("Update Sensor")->clearSnapshot();
    setup.sensor.data()->minValue = 2.0f;
    setup.sensor.data()->maxValue = 6.0f;
    setup.solid.solid.m_colorsOutdated = false;

    EXPECT_THROW(setup.run(true, &setup.collider,
                     [](ProbeStatistics&, SphRigid*) { throw std::runtime_error("measurement failed"); }),
        std::runtime_error);

    EXPECT_EQ(setup.sensor.data()->minValue, 2.0f);
    EXPECT_EQ(setup.sensor.data()->maxValue, 6.0f);
    // The display flag is raised by the collider timing logged before the failure, as by any logged statistic.
    EXPECT_FALSE(setup.solid.solid.m_colorsOutdated);
    EXPECT_TRUE(ProbeStatistics::written.empty());
    // What ran before the measurement stays done.
    EXPECT_EQ(setup.timing("Update Collider")->statisticsSnapshot().size(), 1u);
    EXPECT_TRUE(setup.timing("Update Sensor")->statisticsSnapshot().empty());
    EXPECT_EQ(setup.solid.column("CurrentForce"), std::vector<float>(2500, kUnmeasured));

    // A failure inside the parallel pass reaches the caller the same way.
    EXPECT_THROW(setup.run(true, &setup.collider, ChunkedMeasurement { [](std::size_t i) -> float {
        if (i == 1500)
            throw std::runtime_error("sample failed");
        return 1.0f;
    } }),
        std::runtime_error);
    EXPECT_EQ(setup.sensor.data()->maxValue, 6.0f);
}

} // namespace
} // namespace Merix::Test
