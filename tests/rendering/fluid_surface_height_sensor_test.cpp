// The height sensor on a liquid the renderer draws: both run their surface pass on the same particle tree and
// write the same columns and node words, so each must rebuild what it reads, and the renderer must not take away
// the columns while the sensor still measures with them.

#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "core/sensors/height_sensor.h"
#include "core/sensors/positional_sensor_data.h"
#include "core/solids/map_sampling_extensions.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/tables/export_visitor.h"
#include "fluid_surface_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace Merix::Test::FluidSurface {
namespace {

constexpr float kSpacing = kLatticeSpacing;
constexpr float kDepth = 0.1f;
constexpr float kHalfWidth = 0.1f;

/// A still slab kDepth deep standing on z = 0, particle centres half a spacing inside its faces.
std::vector<vec3f> slab()
{
    std::vector<vec3f> points;
    const int n = static_cast<int>(std::lround(2.0f * kHalfWidth / kSpacing));
    const int layers = static_cast<int>(std::lround(kDepth / kSpacing));
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            for (int k = 0; k < layers; ++k)
                points.emplace_back(-kHalfWidth + (static_cast<float>(i) + 0.5f) * kSpacing,
                    -kHalfWidth + (static_cast<float>(j) + 0.5f) * kSpacing, (static_cast<float>(k) + 0.5f) * kSpacing);
    return points;
}

struct HeightSensorOnRenderedLiquid : FluidSurfaceScene
{
    HeightSensorOnRenderedLiquid()
    {
        liquid = addLiquid("Liquid", kSpacing, slab());
        plate = make<Core::SphRigid>("Plane", "Plate");
        plate->setProperty("scale", QVariant::fromValue(Math::vec3d(0.4, 0.4, 0.4)));
        sensor = make<Core::HeightSensor>("Height sensor", "Height");
        // A sensor made in the scene is joined to its liquid already.
        EXPECT_TRUE(sensor->particlesInputSlot().isConnectedTo(liquid->particlesOutputSlot()));
        Core::ConnectionSlotInterface::connect(&sensor->rigidInputSlot(), &plate->triangleMeshOutputSlot());
        sensor->setRayNormalOptions(Core::HeightSensor::RayNormalOptions::OneSided);
    }

    /// "CurrentHeight" of every sample of the plate.
    std::vector<float> heights() const
    {
        std::vector<float> values;
        plate->forEachColliderCell([&values](Core::RigidParticleSubsampling* cell) {
            if (auto* record = cell->findComponent<Core::HeightMapSamplingExtension>())
                for (std::size_t i = 0; i < cell->particleSet().numItems(); ++i)
                    values.push_back(record->m_currentHeight.data()[i]);
        });
        return values;
    }

    Core::ParticleSolver* liquid = nullptr;
    Core::SphRigid* plate = nullptr;
    Core::HeightSensor* sensor = nullptr;
};

TEST_F(HeightSensorOnRenderedLiquid, MeasuresTheSlabsDepthAlsoAfterARenderOfTheSameTrees)
{
    sensor->updateAtCurrentTime();
    const std::vector<float> before = heights();
    std::size_t covered = 0;
    for (float h : before) {
        if (!std::isfinite(h))
            continue;
        ++covered;
        EXPECT_NEAR(h, kDepth, kSpacing);
    }
    // The slab's footprint, in samples of the plate (half the liquid's spacing apart).
    EXPECT_GT(covered, 100u);

    // The renderer's pass rewrites the culling, the weights and the node words of the liquid's tree; with its own
    // smoothing radius they differ from the sensor's.
    renderer->setProperty("smoothingRadiusFactor", 3.0);
    const float weightBefore = column<float>(liquid, "rendererVolumeScale")[100];
    build();
    ASSERT_EQ(renderer->fluidRecords().size(), 1u);
    ASSERT_NE(column<float>(liquid, "rendererVolumeScale")[100], weightBefore);
    sensor->updateAtCurrentTime();
    EXPECT_EQ(heights(), before);
}

TEST_F(HeightSensorOnRenderedLiquid, TheRendererKeepsTheColumnsWhileTheSensorMeasures)
{
    build();
    sensor->updateAtCurrentTime();
    renderer->cleanupFluidBuffers();
    EXPECT_NE(column<float>(liquid, "squaredParticleRadiusBuffer"), nullptr);
    EXPECT_NE(column<float>(liquid, "rendererVolumeScale"), nullptr);

    // Once the liquid leaves the sensor, the renderer's clean-up takes them.
    Core::ConnectionSlotInterface::disconnect(&sensor->particlesInputSlot(), &liquid->particlesOutputSlot());
    build();
    renderer->cleanupFluidBuffers();
    EXPECT_EQ(column<float>(liquid, "squaredParticleRadiusBuffer"), nullptr);
    EXPECT_EQ(column<float>(liquid, "rendererVolumeScale"), nullptr);

    // And so it does once a sensor that measured the liquid is gone.
    Core::ConnectionSlotInterface::connect(&sensor->particlesInputSlot(), &liquid->particlesOutputSlot());
    sensor->updateAtCurrentTime();
    ASSERT_TRUE(scene->deleteObject(sensor, false));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    sensor = nullptr;
    build();
    renderer->cleanupFluidBuffers();
    EXPECT_EQ(column<float>(liquid, "squaredParticleRadiusBuffer"), nullptr);
    EXPECT_EQ(column<float>(liquid, "rendererVolumeScale"), nullptr);
}

/// The values of one table cell.
struct CellReader : Core::ExportVisitor
{
    void exportVal(float value) override { values = { value }; }
    void exportVal(const vec3f& value) override { values = { value[0], value[1], value[2] }; }
    std::vector<float> values;
};

std::vector<float> cell(const Core::PositionalSensorData& table, std::size_t row, std::size_t column)
{
    CellReader reader;
    table.accept(row, column, reader);
    return reader.values;
}

TEST_F(HeightSensorOnRenderedLiquid, GivesTheSameHeightsOnOneAndOnEightThreads)
{
    std::vector<float> single;
    {
        MaxThreadsGuard threads(1);
        sensor->updateAtCurrentTime();
        single = heights();
    }
    MaxThreadsGuard threads(8);
    sensor->setZStepFactor(0.5);
    sensor->updateAtCurrentTime();
    EXPECT_EQ(heights(), single);
}

TEST_F(HeightSensorOnRenderedLiquid, TwoSidedRaysTakeTheSideWithLiquid)
{
    sensor->setRayNormalOptions(Core::HeightSensor::RayNormalOptions::OneSided_Flipped);
    sensor->updateAtCurrentTime();
    const std::vector<float> flipped = heights();
    sensor->setRayNormalOptions(Core::HeightSensor::RayNormalOptions::TwoSided);
    sensor->updateAtCurrentTime();
    const std::vector<float> both = heights();
    sensor->setRayNormalOptions(Core::HeightSensor::RayNormalOptions::OneSided);
    sensor->updateAtCurrentTime();
    const std::vector<float> forward = heights();
    ASSERT_EQ(both.size(), forward.size());
    std::size_t covered = 0;
    for (std::size_t i = 0; i < both.size(); ++i) {
        if (!std::isfinite(forward[i]))
            continue;
        ++covered;
        EXPECT_EQ(both[i], std::max(forward[i], std::isfinite(flipped[i]) ? flipped[i] : 0.0f)) << i;
    }
    EXPECT_GT(covered, 100u);
}

TEST_F(HeightSensorOnRenderedLiquid, AZeroCustomDirectionMeasuresNothing)
{
    sensor->setRayNormalOptions(Core::HeightSensor::RayNormalOptions::Custom);
    sensor->setRayDirection(Math::vec3d(0.0, 0.0, 0.0));
    sensor->updateAtCurrentTime();
    for (float h : heights())
        EXPECT_EQ(h, std::numeric_limits<float>::infinity());
}

TEST_F(HeightSensorOnRenderedLiquid, ExportsHeightsAndTheDirectionsTheyWereMeasuredIn)
{
    using Options = Core::HeightSensor::RayNormalOptions;
    struct Case
    {
        Options options;
        Math::vec3d direction;
        vec3f expected;
    };
    const std::vector<Case> cases = {
        { Options::OneSided, Math::vec3d(0.0, 0.0, 1.0), vec3f(0.0f, 0.0f, 1.0f) },
        { Options::OneSided_Flipped, Math::vec3d(0.0, 0.0, 1.0), vec3f(0.0f, 0.0f, -1.0f) },
        { Options::Custom, Math::vec3d(0.0, 0.0, 0.0), vec3f(0.0f, 0.0f, 0.0f) },
        { Options::Custom, Math::vec3d(0.0, 3.0, 0.0), vec3f(0.0f, 1.0f, 0.0f) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.options));
        sensor->setRayNormalOptions(c.options);
        sensor->setRayDirection(c.direction);
        const auto table = sensor->exportSampleDataTable(false, { "CurrentHeight", "EvaluatedNormal", "Unknown" });
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->numColumns(true), 3u + 1u + 3u + 1u);
        EXPECT_EQ(table->columnName(4, true), "EvaluatedNormalX");
        ASSERT_EQ(table->numRows(), plate->getNumParticles());
        std::size_t covered = 0;
        for (std::size_t row = 0; row < table->numRows(); ++row) {
            const std::vector<float> normal = cell(*table, row, 2);
            ASSERT_EQ(normal.size(), 3u);
            EXPECT_NEAR(normal[0], c.expected[0], 1e-6f);
            EXPECT_NEAR(normal[1], c.expected[1], 1e-6f);
            EXPECT_NEAR(normal[2], c.expected[2], 1e-6f);
            EXPECT_EQ(cell(*table, row, 3), std::vector<float> { 0.0f });
            const float height = cell(*table, row, 1).at(0);
            if (height > 0.5f * kDepth) {
                ++covered;
                EXPECT_NEAR(height, kDepth, kSpacing);
            }
        }
        EXPECT_EQ(covered > 0, c.options == Options::OneSided);
    }
}

TEST_F(HeightSensorOnRenderedLiquid, AFailureOfAPerSampleStepReachesTheCaller)
{
    sensor->takeSceneCollider();
    int prepared = 0;
    EXPECT_THROW(sensor->updateStats(
                     plate, [&prepared](unsigned long n) { prepared = static_cast<int>(n); },
                     [](Core::HeightMapSamplingExtension*, unsigned long) {},
                     [](unsigned long, Core::HeightMapSamplingExtension*, unsigned long, vec3f,
                         Core::HeightSensor::HeightSensorResult*) {
                         throw std::out_of_range("HeightSensorData::write: row out of range");
                     }),
        std::out_of_range);
    EXPECT_GT(prepared, 0);
}

TEST_F(HeightSensorOnRenderedLiquid, ACellWithoutAHeightRecordGetsNoCallback)
{
    // The first update samples the plate, which gives every cell its record.
    sensor->updateAtCurrentTime();
    std::size_t withRecord = 0;
    std::size_t cells = 0;
    plate->forEachColliderCell([&](Core::RigidParticleSubsampling* cell) {
        ++cells;
        // Every other cell loses its record, as one the sensor has not seen yet after a resampling.
        if (cells % 2 == 1)
            cell->removeComponent<Core::HeightMapSamplingExtension>();
        else
            withRecord += cell->particleSet().numItems();
    });
    ASSERT_GT(cells, 0u);
    std::size_t calls = 0;
    sensor->updateStats(
        plate, [](unsigned long) {}, [](Core::HeightMapSamplingExtension*, unsigned long) {},
        [&calls](unsigned long, Core::HeightMapSamplingExtension* record, unsigned long, vec3f,
            Core::HeightSensor::HeightSensorResult*) {
            ASSERT_NE(record, nullptr);
            ++calls;
        });
    EXPECT_EQ(calls, withRecord);
    sensor->updateAtCurrentTime();
}

TEST_F(HeightSensorOnRenderedLiquid, AnInactiveLiquidIsNotMeasuredAndSaysSo)
{
    liquid->setBehavior(Core::Node::NodeState::inactive);
    MessageCapture capture;
    sensor->takeSceneCollider();
    sensor->buildScene();
    EXPECT_TRUE(capture.contains(QtWarningMsg, QStringLiteral("Height will not be measured for inactive fluid!")));
    EXPECT_EQ(sensor->fluidData().size(), 0u);
}

} // namespace
} // namespace Merix::Test::FluidSurface

namespace Merix::Test::FluidSurface {
namespace {

/// A sensor on a liquid of the given particles, its scene prepared as the update prepares it.
struct HeightSensorSurface : FluidSurfaceScene
{
    void prepare(const std::vector<vec3f>& positions, int minNeighbors = 20)
    {
        liquid = addLiquid("Liquid", kSpacing, positions);
        sensor = make<Core::HeightSensor>("Height sensor", "Height");
        // A sensor made in the scene is joined to its liquid already.
        EXPECT_TRUE(sensor->particlesInputSlot().isConnectedTo(liquid->particlesOutputSlot()));
        sensor->setMinNeighborCountForCulling(minNeighbors);
        sensor->takeSceneCollider();
        sensor->buildScene();
        ASSERT_EQ(sensor->fluidData().size(), 1u);
    }

    Core::ParticleSolver* liquid = nullptr;
    Core::HeightSensor* sensor = nullptr;
};

TEST_F(HeightSensorSurface, AnIsolatedParticleHasTheSmallestKernelAndIsCulledOnlyWithoutAMinimumCount)
{
    for (const int minimum : { 20, 1, 0 }) {
        SCOPED_TRACE(minimum);
        prepare({ vec3f(0.0f, 0.0f, 0.0f) }, minimum);
        const float r = 1.5f * kSpacing;
        EXPECT_FLOAT_EQ(column<float>(liquid, "squaredInverseKernelRadius")[0], 1.0f / (r * r));
        EXPECT_FLOAT_EQ(column<float>(liquid, "rendererVolumeScale")[0], 1.0f);
        const float surface = 1.6f * kSpacing;
        EXPECT_FLOAT_EQ(
            column<float>(liquid, "squaredParticleRadiusBuffer")[0], minimum == 0 ? 0.0f : surface * surface);
        // The particle radius is half the spacing: (1 - (0.5 / 1.5)²)³.
        EXPECT_FLOAT_EQ(sensor->fluidData()[0].isoLevel, 512.0f / 729.0f);
        ASSERT_TRUE(scene->deleteObject(sensor, false));
        ASSERT_TRUE(scene->deleteObject(liquid, false));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

TEST_F(HeightSensorSurface, TheFieldIsNegativeWhereNoParticleReaches)
{
    prepare({ vec3f(0.0f, 0.0f, 0.0f) });
    Math::vec<3, Math::simd_float4> far;
    for (int axis = 0; axis < 3; ++axis)
        far[axis] = Math::simd_float4(1.0f, 2.0f, 3.0f, 4.0f);
    Math::simd_float4 phi;
    EXPECT_FALSE(sensor->computeSignedDistances(&sensor->fluidData()[0], far, phi));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, phi.m_Value);
    for (float value : lanes)
        EXPECT_FLOAT_EQ(value, -0.5f * kSpacing);
}

TEST_F(HeightSensorSurface, ARayStartingInsideEntersAQuarterSpacingBehindItsStart)
{
    prepare({ vec3f(0.0f, 0.0f, 0.0f) });
    Core::HeightSensor::FluidIntersection entry;
    sensor->findFluidIntersection(Core::Ray(vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 1.0f)), entry);
    EXPECT_FALSE(entry.notFound);
    EXPECT_FALSE(entry.entrySearch);
    // The liquid's solver leaves no gap to its boundary.
    EXPECT_FLOAT_EQ(entry.distance, -0.25f * kSpacing);
}

TEST_F(HeightSensorSurface, AnExitSearchThatSeesNoParticleReportsTheDeepestLiquidItSaw)
{
    prepare({ vec3f(0.0f, 0.0f, 0.0f) });
    // Steps of three spacings: no point of the exit search lies within the particle's kernel.
    sensor->setZStepFactor(3.0);
    Core::HeightSensor::FluidIntersection exit { 9999999.0f, false, false };
    sensor->findFluidIntersection(Core::Ray(vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 1.0f)), exit);
    // The assumed inside value at a tenth of a step, not the search's preset end.
    EXPECT_FLOAT_EQ(exit.distance, 0.1f * 3.0f * kSpacing);
}

/// A still liquid over a floor tilted by `degrees` (the "Plane" turned by "orientationTHETA"): lattice particles
/// above the floor by at least half a spacing and below a horizontal surface at kDepth, the floor's heights
/// measured straight up.
class HeightsOverAFloor : public FluidSurfaceScene, public ::testing::WithParamInterface<double>
{
protected:
    HeightsOverAFloor()
    {
        const double degrees = GetParam();
        floor = make<Core::SphRigid>("Plane", "Floor");
        floor->setProperty("scale", QVariant::fromValue(Math::vec3d(0.4, 0.4, 0.4)));
        // The plane's own normal is the one its untilted placement turns up (+z).
        const Math::quatd q0 = floor->globalOrientation();
        const vec3f own = Math::quatf(float(q0.w()), -float(q0.x()), -float(q0.y()), -float(q0.z()))
                              .rotatedVector(vec3f(0, 0, 1));
        floor->setProperty("orientationTHETA", degrees);
        const Math::quatd q = floor->globalOrientation();
        normal = Math::quatf(float(q.w()), float(q.x()), float(q.y()), float(q.z())).rotatedVector(own);
        if (normal[2] < 0.0f)
            normal = normal * -1.0f;
        std::vector<vec3f> points;
        const int n = static_cast<int>(std::lround(2.0f * kHalfWidth / kSpacing));
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j)
                for (int k = -n; k < n; ++k) {
                    const vec3f p(-kHalfWidth + (float(i) + 0.5f) * kSpacing,
                        -kHalfWidth + (float(j) + 0.5f) * kSpacing, kDepth - (float(k) + 0.5f) * kSpacing);
                    if (p.dot(normal) >= 0.5f * kSpacing && p[2] < kDepth)
                        points.push_back(p);
                }
        liquid = addLiquid("Liquid", kSpacing, points);
        volume = static_cast<double>(points.size()) * kSpacing * kSpacing * kSpacing;
        sensor = make<Core::HeightSensor>("Height sensor", "Height");
        // A sensor made in the scene is joined to its liquid already.
        EXPECT_TRUE(sensor->particlesInputSlot().isConnectedTo(liquid->particlesOutputSlot()));
        Core::ConnectionSlotInterface::connect(&sensor->rigidInputSlot(), &floor->triangleMeshOutputSlot());
        sensor->setRayNormalOptions(Core::HeightSensor::RayNormalOptions::Custom);
        sensor->setRayDirection(Math::vec3d(0.0, 0.0, 1.0));
        sensor->setLocalTransform(false);
    }

    Core::SphRigid* floor = nullptr;
    Core::ParticleSolver* liquid = nullptr;
    Core::HeightSensor* sensor = nullptr;
    vec3f normal;
    double volume = 0.0;
};

TEST_P(HeightsOverAFloor, FollowTheFloorUpToTheLevelSurfaceAndAddUpToTheLiquidsVolume)
{
    sensor->updateAtCurrentTime();
    std::size_t inside = 0;
    double sum = 0.0;
    double lowest = std::numeric_limits<double>::max();
    double highest = -std::numeric_limits<double>::max();
    floor->forEachColliderCell([&](Core::RigidParticleSubsampling* cell) {
        const auto* record = cell->findComponent<Core::HeightMapSamplingExtension>();
        if (!record)
            return;
        const vec3f* positions = cell->particleSet().positions().data();
        for (std::size_t i = 0; i < cell->particleSet().numItems(); ++i) {
            const vec3f& p = positions[i];
            const float h = record->m_currentHeight.data()[i];
            // Away from the liquid's sides, where the columns are whole.
            if (std::abs(p[0]) > kHalfWidth - 2.0f * kSpacing || std::abs(p[1]) > kHalfWidth - 2.0f * kSpacing)
                continue;
            ASSERT_TRUE(std::isfinite(h)) << p[0] << " " << p[1];
            // The column from where the ray enters the liquid to the surface, whatever the floor's tilt: over a
            // tilted floor the lattice's lowest particles stand half a spacing to one and a half above it.
            ASSERT_NEAR(h, kDepth - p[2] - 0.5f * kSpacing, kSpacing) << p[0] << " " << p[1] << " " << p[2];
            ++inside;
            sum += h;
            lowest = std::min(lowest, double(h));
            highest = std::max(highest, double(h));
        }
    });
    ASSERT_GT(inside, 100u);
    if (GetParam() == 0.0) {
        // Over a flat floor the mean height is the liquid's volume over its footprint.
        const double area = 4.0 * double(kHalfWidth) * kHalfWidth;
        EXPECT_NEAR(sum / double(inside), volume / area, 0.5 * kSpacing);
    } else {
        // The heights span the drop of the floor across the measured strip.
        const double drop = std::tan(GetParam() * 3.14159265358979 / 180.0) * 2.0 * (kHalfWidth - 2.0f * kSpacing);
        EXPECT_NEAR(highest - lowest, drop, 2.0 * kSpacing);
    }
}

INSTANTIATE_TEST_SUITE_P(FlatAndTilted, HeightsOverAFloor, ::testing::Values(0.0, 15.0));

} // namespace
} // namespace Merix::Test::FluidSurface
