#include "core/sources/area_source.h"

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer.h"
#include "core/domains/outflow_domain.h"
#include "core/scene/scene.h"
#include "core/solvers/merix_solver.h"
#include "core/sources/rain_drop_distribution.h"
#include "core/sources/source_area.h"
#include "core/timing/scene_state.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "common/saved_scene.h"
#include "fields/test_tensor_field.h"
#include "solvers/solver_scene_support.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;

namespace {

/// A liquid of spacing 0.05 and an area source emitting into it, both at the origin and unturned.
struct Emission
{
    explicit Emission(AreaSource::AreaType type = AreaSource::Rectangle, const vec3d& scale = vec3d(0.2, 0.2, 0.2))
    {
        scene.setInitialized();
        liquid = dynamic_cast<MerixSolver*>(
            scene.createObject(QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Constants::InitMode::New, 0));
        liquid->setSpacing(0.05);
        source = dynamic_cast<AreaSource*>(
            scene.createObject(QStringLiteral("Area source"), QStringLiteral("Src"), Constants::InitMode::New, 0));
        source->setOrientationAsEulerAngles(Merix::Math::eulerd(0.0, 0.0, 0.0));
        source->setAreaType(type);
        source->setScale(scale);
        source->syncWithWorldTransform();
        state().m_timeStep = 0.01;
        state().m_isSimulating = true;
    }
    SceneState& state() { return scene.sceneState(); }
    /// One step of the source at `time`; the number of particles it handed over.
    std::size_t step(double time)
    {
        const std::size_t before = liquid->getNumParticles();
        state().m_time = time;
        source->update(state(), state().m_timeStep);
        return liquid->getNumParticles() - before;
    }
    std::vector<vec3f> column(const char* name, std::size_t first) const
    {
        const auto* items = liquid->particlesConst()->getTypedBuffer<vec3f>(name);
        return std::vector<vec3f>(items->typedData() + first, items->typedData() + items->size());
    }

    Merix::Test::SolverScene solvers;
    Scene& scene = solvers.managed.scene;
    MerixSolver* liquid = nullptr;
    AreaSource* source = nullptr;
};

/// An outflow domain that asks for a fixed volume.
class FixedDemandDomain : public OutflowDomain
{
public:
    FixedDemandDomain(double volume, double totalArea)
        : OutflowDomain(nullptr)
    {
        m_volumeToEmit = volume;
        m_totalSourceArea = totalArea;
    }
};

/// A velocity field that blows along x + 2z − 3y, faster away from the origin, or fails every query.
class WindField : public Merix::Test::TestTensorField
{
public:
    explicit WindField(bool failing)
        : TestTensorField(TensorFieldEnums::QuantityType::Velocity)
        , m_failing(failing)
    { }
    vec3d getVectorAtPos(const vec3d& p, const vec3d&) const override
    {
        if (m_failing)
            throw std::runtime_error("no data");
        return vec3d(1.0 + p[0], -3.0 - 10.0 * std::abs(p[0]), 2.0);
    }

private:
    bool m_failing;
};

std::uint64_t bits(double v)
{
    return std::bit_cast<std::uint64_t>(v);
}

} // namespace

// Continuous emission.

TEST(AreaSourceEmission, LayersLeaveOnTheirGridAgedAndAccelerated)
{
    Emission e;
    e.source->setInflowUnit(AreaSource::InflowUnit::volumeFlowRate);
    e.source->prepareForSimulation();
    ASSERT_DOUBLE_EQ(e.source->sourceSpacing(), 0.05);

    EXPECT_EQ(e.step(0.0), 16u) << "the first layer goes out at once";
    EXPECT_DOUBLE_EQ(e.source->internalInflowSpeed(), 1.0) << "0.04 m³/s through 16 × 0.05² m²";
    EXPECT_EQ(e.source->cflEmissionTime(e.state()), ParticleSource::kNoTimeStepLimit) << "no layer due at 0";
    e.state().m_time = 0.06;
    EXPECT_DOUBLE_EQ(e.source->cflEmissionTime(e.state()), 0.05) << "one layer interval";

    const std::size_t first = e.liquid->getNumParticles();
    EXPECT_EQ(e.step(0.12), 32u) << "the layers of 0.05 and 0.1";
    const std::vector<vec3f> positions = e.column("Position", first);
    const std::vector<vec3f> velocities = e.column("Velocity", first);
    const vec3f g = e.source->globalExternalAcceleration();
    for (std::size_t i = 0; i < positions.size(); ++i) {
        SCOPED_TRACE(i);
        const double age = i < 16 ? 0.07 : 0.02;
        EXPECT_NEAR(positions[i][1], -age, 1e-6);
        EXPECT_LE(std::abs(positions[i][0]), 0.075f + 1e-6f);
        EXPECT_LE(std::abs(positions[i][2]), 0.075f + 1e-6f);
        EXPECT_NEAR(velocities[i][0], g[0] * age, 1e-5);
        EXPECT_NEAR(velocities[i][1], -1.0 + g[1] * age, 1e-5);
        EXPECT_NEAR(velocities[i][2], g[2] * age, 1e-5);
    }
    EXPECT_NEAR(e.source->emittedVolume(), 0.006, 1e-12);
    EXPECT_EQ(e.source->layerCount(), 3u);
    EXPECT_NEAR(e.source->lastEmissionTime(), 0.1, 1e-12);
}

TEST(AreaSourceEmission, ATurnedRectangleLaysEveryLayerOfAStepOnItsGrid)
{
    // Ten layers in one step over four threads: the threads' shares start inside rows and layers.
    const Merix::Test::MaxThreadsGuard threads(4);
    Emission e(AreaSource::Rectangle, vec3d(0.35, 0.25, 0.15));
    e.source->setPosition(vec3d(0.3, 0.5, -0.2));
    e.source->setOrientationAsEulerAngles(Merix::Math::eulerd(10.0, 20.0, 30.0));
    e.source->syncWithWorldTransform();
    e.source->prepareForSimulation();
    ASSERT_EQ(e.step(0.0), 21u) << "7 columns × 3 rows";

    BufferSet layer;
    layer.addUniqueBuffer<vec3f>("Position", true, nullptr, vec3f(0.0f, 0.0f, 0.0f));
    e.source->sourceArea()->releaseParticleLayer(&layer);
    ASSERT_EQ(layer.numItems(), 21u);
    const vec3f* grid = layer.getTypedBuffer<vec3f>("Position")->typedData();

    const std::size_t first = e.liquid->getNumParticles();
    ASSERT_EQ(e.step(0.52), 210u);
    const std::vector<vec3f> positions = e.column("Position", first);
    const std::vector<vec3f> velocities = e.column("Velocity", first);
    const Merix::Math::quatd q = e.source->storedGlobalOrientation();
    const vec3d origin = e.source->storedGlobalPosition();
    const vec3d down = q.rotatedVector(vec3d(0.0, -1.0, 0.0));
    const vec3f g = e.source->globalExternalAcceleration();
    for (std::size_t i = 0; i < positions.size(); ++i) {
        SCOPED_TRACE(i);
        const double age = 0.52 - 0.05 * static_cast<double>(i / 21 + 1);
        const vec3f& l = grid[i % 21];
        const vec3d w = q.rotatedVector(vec3d(l[0], l[1], l[2]));
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(positions[i][c], origin[c] + w[c] + down[c] * age, 1e-5) << c;
            EXPECT_NEAR(velocities[i][c], down[c] + g[c] * age, 1e-5) << c;
        }
    }
}

TEST(AreaSourceEmission, EmittedVolumeFollowsTheInflowUnit)
{
    struct Case
    {
        const char* name;
        AreaSource::AreaType type;
        AreaSource::VelocityProfile profile;
        AreaSource::InflowUnit unit;
        bool correctDiscretization;
        double expected; // m³ after one second
    };
    using Unit = AreaSource::InflowUnit;
    const double circle = M_PI * 0.1 * 0.1;
    // The pipe's rings at 0.05 m (6 particles, 3/4 of the mean speed twice over) and at its wall (12, at rest),
    // and its centre at twice the mean speed every second layer: 10 particles at the mean speed.
    const double pipe = (1.0 + 2.0 * 6.0 * 0.75) * 0.05 * 0.05;
    for (const Case& c :
        { Case { "rate", AreaSource::Rectangle, AreaSource::Uniform, Unit::volumeFlowRate, false, 0.04 },
            Case { "speed", AreaSource::Rectangle, AreaSource::Uniform, Unit::velocity, false, 0.04 },
            Case { "exact circle", AreaSource::Circle, AreaSource::Uniform, Unit::velocity, true, circle },
            Case { "pipe flow at a rate", AreaSource::Circle, AreaSource::PipeFlow, Unit::volumeFlowRate, false, 0.04 },
            Case { "pipe flow at a mean speed", AreaSource::Circle, AreaSource::PipeFlow, Unit::averageVelocity, false,
                pipe },
            Case {
                "exact pipe flow", AreaSource::Circle, AreaSource::PipeFlow, Unit::averageVelocity, true, circle } }) {
        SCOPED_TRACE(c.name);
        Emission e(c.type);
        e.source->setVelocityProfile(c.profile);
        e.source->setInflowUnit(c.unit);
        e.source->setProperty("correctDiscretizationError", c.correctDiscretization);
        e.source->prepareForSimulation();
        for (int i = 0; i < 100; ++i)
            e.step(i * 0.01);
        const double layer = e.source->sourceArea()->getNumParticlesPerLayer() * e.liquid->particleVolume();
        EXPECT_NEAR(e.source->emittedVolume(), c.expected, std::max(layer, 0.002));
        EXPECT_NEAR(e.source->volumePerSecond(), c.expected, 1e-12) << "what the caption shows";
    }
}

TEST(AreaSourceEmission, APausedSourceResumesOnItsGridWithoutABurst)
{
    Emission e;
    e.source->prepareForSimulation();
    ASSERT_EQ(e.step(0.0), 16u);
    e.source->setBehavior(Node::NodeState::inactive);
    for (double t : { 0.1, 0.2, 0.33 })
        EXPECT_EQ(e.step(t), 0u);
    EXPECT_EQ(e.source->cflEmissionTime(e.state()), ParticleSource::kNoTimeStepLimit);
    EXPECT_NEAR(e.source->lastEmissionTime(), 0.30, 1e-9) << "moved along the 0.05 s grid";
    e.source->setBehavior(Node::NodeState::active);
    EXPECT_EQ(e.step(0.34), 0u);
    EXPECT_EQ(e.step(0.36), 16u) << "one layer, not the seven it missed";
    EXPECT_NEAR(e.source->lastEmissionTime(), 0.35, 1e-9);
}

TEST(AreaSourceEmission, AFiniteVolumeStopsWithinOneLayer)
{
    Emission e;
    e.source->setFiniteVolume(true);
    e.source->setVolume(0.003);
    e.source->prepareForSimulation();
    EXPECT_EQ(e.step(0.0), 16u);
    EXPECT_EQ(e.step(0.06), 16u);
    EXPECT_EQ(e.step(0.11), 0u);
    EXPECT_EQ(e.step(1.0), 0u);
    EXPECT_NEAR(e.source->emittedVolume(), 0.004, 1e-12);
    EXPECT_FALSE(e.source->active());
}

TEST(AreaSourceEmission, ALayerAboveTheParticleLimitIsRefusedEveryStep)
{
    Emission e;
    e.source->setParticleLimit(0);
    e.source->prepareForSimulation();
    Merix::Test::MessageCapture capture;
    EXPECT_EQ(e.step(0.0), 0u);
    EXPECT_EQ(e.step(0.05), 0u);
    const QString text = QStringLiteral("[Src] Estimated number of generated particles (16) exceeds user-specified "
                                        "limit (0). No particles are generated.");
    EXPECT_TRUE(capture.contains(QtCriticalMsg, text));
    EXPECT_TRUE(
        capture.contains(QtCriticalMsg, QStringLiteral("Exception when generating particles for Src: ") + text));
    EXPECT_EQ(e.source->layerCount(), 0u);
}

TEST(AreaSourceEmission, PipeFlowSkipsSlowParticlesUntilTheirOwnGridAdvances)
{
    Emission e(AreaSource::Circle);
    e.source->setVelocityProfile(AreaSource::PipeFlow);
    e.source->prepareForSimulation();
    ASSERT_EQ(e.step(0.0), 18u) << "the rings of 6 and 12; the centre comes with the odd layers";
    const double mean = e.source->internalInflowSpeed();
    EXPECT_DOUBLE_EQ(e.source->maxSpeed(), 2.0 * mean);
    EXPECT_DOUBLE_EQ(e.source->mapLocalPosToSpeed(vec3f(0.0f, 0.0f, 0.0f)), 2.0 * mean);
    EXPECT_NEAR(e.source->mapLocalPosToSpeed(vec3f(0.1f, 0.0f, 0.0f)), 0.0, 1e-6) << "the wall";

    // The next layers carry only the particles whose slower grids advanced, set back by their overshoot.
    const std::size_t first = e.liquid->getNumParticles();
    const std::size_t later = e.step(0.5);
    EXPECT_GT(later, 0u);
    EXPECT_LT(later, 19u * e.source->layerCount());
    for (const vec3f& p : e.column("Position", first))
        EXPECT_LE(p[1], 0.0f);
}

TEST(AreaSourceEmission, ParticlesWithoutARadialDirectionLeaveStraightDown)
{
    struct Case
    {
        const char* name;
        AreaSource::AreaType type;
        vec3d scale;
        bool singlePoint;
    };
    for (const Case& c : { Case { "flat jet at its centre", AreaSource::FlatJet, vec3d(0.3, 0.3, 0.2), true },
             Case { "cone inside one spacing", AreaSource::Cone, vec3d(0.04, 0.04, 0.04), false } }) {
        SCOPED_TRACE(c.name);
        Emission e(c.type, c.scale);
        e.source->setSampleSinglePoint(c.singlePoint);
        e.source->prepareForSimulation();
        const std::size_t emitted = e.step(0.0) + e.step(0.2);
        for (const vec3f& v : e.column("Velocity", 0)) {
            EXPECT_TRUE(std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]));
            EXPECT_EQ(v[0], 0.0f);
            EXPECT_EQ(v[2], 0.0f);
        }
        for (const vec3f& p : e.column("Position", 0))
            EXPECT_TRUE(std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]));
        EXPECT_EQ(emitted > 0, c.singlePoint) << "the narrow cone has no ring";
        EXPECT_EQ(e.source->pointVelocity(vec3f(0.0f, 0.0f, 0.0f), vec3f(0.0f, 0.0f, 0.0f))[0], 0.0f);
    }
}

TEST(AreaSourceEmission, AVelocityFieldGivesTheSpeedThroughTheOpening)
{
    Emission e;
    WindField wind(false);
    ConnectionSlotInterface::connect_throw(&wind.output(), &e.source->tensorFieldInputSlot());
    ASSERT_EQ(e.source->velocityProfile(), AreaSource::VelocityField);
    e.source->prepareForSimulation();
    EXPECT_EQ(e.step(0.0), 16u);
    // Only the part along the emission direction (−y) counts; the fastest particles sit at |x| = 0.075.
    EXPECT_NEAR(e.source->mapLocalPosToSpeed(vec3f(0.0f, 0.0f, 0.0f)), 3.0, 1e-6);
    EXPECT_NEAR(e.source->mapLocalPosToSpeed(vec3f(0.05f, 0.0f, 0.0f)), 3.5, 1e-6);
    const double fastest = std::hypot(1.075, 3.75, 2.0);
    EXPECT_NEAR(e.source->maxSpeed(), fastest, 1e-5) << "the largest field speed over one layer";
    EXPECT_NEAR(e.source->cflEmissionTime(e.state()), ParticleSource::kNoTimeStepLimit, 0.0);
    ConnectionSlotInterface::disconnect(&wind.output(), &e.source->tensorFieldInputSlot());

    WindField broken(true);
    Merix::Test::MessageCapture capture;
    ConnectionSlotInterface::connect_throw(&broken.output(), &e.source->tensorFieldInputSlot());
    e.source->prepareForSimulation();
    e.step(1.0);
    EXPECT_TRUE(
        capture.contains(QtCriticalMsg, QStringLiteral("Ignoring connected velocity field because an error occured!")));
    EXPECT_EQ(e.source->mapLocalPosToSpeed(vec3f(0.0f, 0.0f, 0.0f)), 0.0) << "a failing field gives no speed, silently";
    ConnectionSlotInterface::disconnect(&broken.output(), &e.source->tensorFieldInputSlot());
}

// Drops.

TEST(AreaSourceEmission, AnOutflowDomainGetsItsShareAndNoMore)
{
    EXPECT_EQ(FixedDemandDomain(1.0, 0.0).volumeToEmit(0.5), 0.0) << "no source area known";
    EXPECT_DOUBLE_EQ(FixedDemandDomain(1.0, 4.0).volumeToEmit(2.0), 0.5);

    Emission e;
    FixedDemandDomain nothing(0.0, 1.0);
    ConnectionSlotInterface::connect_throw(&e.source->flowRateInputSlot(), &nothing.flowRateOutputSlot());
    e.source->prepareForSimulation();
    e.source->emitNow(e.state(), 0.01);
    EXPECT_EQ(e.liquid->getNumParticles(), 0u);
    EXPECT_EQ(e.source->layerCount(), 0u);
    ConnectionSlotInterface::disconnect(&e.source->flowRateInputSlot(), &nothing.flowRateOutputSlot());

    FixedDemandDomain some(0.0005, e.source->sourceArea()->getSourceArea());
    ConnectionSlotInterface::connect_throw(&e.source->flowRateInputSlot(), &some.flowRateOutputSlot());
    e.source->prepareForSimulation();
    EXPECT_EQ(e.step(0.0), 1u) << "one drop of one particle at the reset time";
    EXPECT_EQ(e.step(0.02), 4u) << "eight drops are due, the share of 0.0005 m³ is four";
    EXPECT_DOUBLE_EQ(e.source->targetVolumeRate(), 0.05);
    ConnectionSlotInterface::disconnect(&e.source->flowRateInputSlot(), &some.flowRateOutputSlot());
}

TEST(AreaSourceEmission, RainFallsAsDropsInsideTheArea)
{
    Emission e;
    e.source->setEmitType(AreaSource::Rain);
    e.source->setRainInflowUnit(AreaSource::RainInflowUnit::volumeFlowRate);
    e.source->setVolumeFlowRate(0.01);
    e.source->prepareForSimulation();
    EXPECT_EQ(e.step(0.0), 1u);
    EXPECT_EQ(e.step(0.101), 8u) << "one drop of s³ every 0.0125 s";
    EXPECT_EQ(e.source->backPlane(), nullptr);
    for (const vec3f& p : e.column("Position", 0)) {
        EXPECT_LE(std::abs(p[0]), 0.1f);
        EXPECT_LE(std::abs(p[2]), 0.1f);
    }

    e.source->setVolumeFlowRate(0.04);
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { e.source->synchronizeValues(e.state()); },
        "Unable to achieve the volume flow rate for Src. You can fix this by increasing outflow velocity or outflow "
        "area or decreasing volume flow rate / precipitation height.");
}

TEST(RainDropDistribution, BaseDropsAreLatticeSpheresUnderTheirAnchor)
{
    Emission e;
    RainDropDistribution& rain = e.source->rainDropDistribution();
    const double s = e.source->sourceSpacing();
    RainDropDistribution::Drop drop;
    rain.generateBaseDrop(2.5 * s, drop);
    EXPECT_EQ(drop.size(), 7u);
    for (const vec3f& p : drop) {
        EXPECT_LE(p[1], 0.0f);
        EXPECT_GE(p[1], static_cast<float>(-2.5 * s));
    }
    for (double small : { s, 0.5 * s, std::numeric_limits<double>::quiet_NaN() }) {
        rain.generateBaseDrop(small, drop);
        ASSERT_EQ(drop.size(), 1u) << small;
        EXPECT_EQ(drop[0], vec3f(0.0f, static_cast<float>(-s / 2.0), 0.0f));
    }
    // Without given diameters every drop is one particle: one particle volume per drop.
    EXPECT_NEAR(rain.generateBaseDrops(), s * s * s, 1e-15);
    EXPECT_EQ(rain.baseDrops().size(), 101u);
}

TEST(RainDropDistribution, PickedIndicesStayWithinTheDrops)
{
    const float inf = std::numeric_limits<float>::infinity();
    for (const auto& [value, index] : std::vector<std::pair<float, std::size_t>> { { std::nanf(""), 50 }, { inf, 100 },
             { -inf, 0 }, { 49.5f, 50 }, { 100.4f, 100 }, { -0.4f, 0 }, { 1e30f, 100 } })
        EXPECT_EQ(RainDropDistribution::indexFromValue(value), index) << value;

    Emission e;
    RainDropDistribution& rain = e.source->rainDropDistribution();
    rain.setSpecifyDropDiameters(true);
    rain.setMinDropDiameter(0.01);
    rain.setMaxDropDiameter(0.2);
    e.source->setParticleLimit(10);
    rain.resampleBaseDrops();
    EXPECT_FALSE(rain.needsResampling());
    std::size_t smallest = 100;
    std::size_t largest = 0;
    for (std::uint64_t layer = 0; layer < 20000; ++layer) {
        const std::size_t i = rain.baseDropIndex(layer);
        ASSERT_LE(i, 100u);
        smallest = std::min(smallest, i);
        largest = std::max(largest, i);
    }
    EXPECT_LT(smallest, 25u);
    EXPECT_GT(largest, 75u);

    rain.setMaxDropDiameter(0.005);
    EXPECT_DOUBLE_EQ(rain.minDropDiameter(), 0.005) << "the minimum follows a smaller maximum";
    rain.setMinDropDiameter(0.3);
    EXPECT_DOUBLE_EQ(rain.maxDropDiameter(), 0.3) << "the maximum follows a larger minimum";
    rain.setMaxDropDiameter(0.3);
    rain.resampleBaseDrops();
    EXPECT_EQ(rain.baseDropIndex(7), 0u) << "equal diameters: the first drop";
}

TEST(RainDropDistribution, DropsAboveTheParticleLimitAreRefused)
{
    Emission e;
    e.source->setParticleLimit(0);
    RainDropDistribution& rain = e.source->rainDropDistribution();
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { rain.resampleBaseDrops(); },
        "Src: Defined parameters exceed the emission particle limit. Please decrease the max drop diameter, or "
        "increase the fluid spacing or the emission particle limit.");
    EXPECT_TRUE(rain.needsResampling()) << "the next resampling tries again";
    EXPECT_TRUE(rain.baseDrops().empty());
}

// Restarts.

TEST(AreaSourceEmission, InternalDoublesSurviveTheStatisticsHistoryBitForBit)
{
    Emission e;
    e.source->setTrackStatistics(true);
    using Identifier = StatisticMetaInfo::Identifier;
    StatisticRegisterItemBase* upper
        = e.source->getBaseByIdentifier(Identifier("Layer count_1", StatisticType::None()));
    StatisticRegisterItemBase* lower
        = e.source->getBaseByIdentifier(Identifier("Layer count_2", StatisticType::None()));
    ASSERT_NE(upper, nullptr);
    ASSERT_NE(lower, nullptr);
    const std::vector<double> values { 0.1, 0.30000000000000004, 1e300, -2.5, std::numeric_limits<double>::infinity(),
        std::bit_cast<double>(0x3FB999997F800001ull), std::bit_cast<double>(0x3FB99999FFC00001ull), 7.0 };
    for (std::size_t i = 0; i < values.size(); ++i) {
        e.state().m_time = 0.1 * static_cast<double>(i);
        AreaSource::setInternalDoubleStatistic(values[i], upper, lower);
        e.source->updateStatisticsHistory(e.state());
    }
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(bits(e.source->loadInternalDoubleStatistic("Layer count", static_cast<float>(0.1 * i), -1.0)),
            bits(values[i]))
            << i;
    EXPECT_EQ(e.source->loadInternalDoubleStatistic("Missing", 0.0f, -1.0), -1.0);
}

TEST(AreaSourceEmission, ARestartContinuesTheUninterruptedRun)
{
    for (const AreaSource::EmitType type : { AreaSource::Continuous, AreaSource::Rain }) {
        SCOPED_TRACE(type);
        Emission e;
        e.source->setTrackStatistics(true);
        e.source->setEmitType(type);
        e.source->setRainInflowUnit(AreaSource::RainInflowUnit::volumeFlowRate);
        e.source->setVolumeFlowRate(0.02);
        e.source->setSpecifyDropDiameters(true);
        e.source->setMinDropDiameter(0.05);
        e.source->setMaxDropDiameter(0.15);
        e.source->prepareForSimulation();
        const auto run = [&e](int from, int to) {
            for (int i = from; i <= to; ++i) {
                e.step(i * 0.01);
                e.source->updateStatisticsHistory(e.state());
            }
        };
        run(0, 20);
        const double volume = e.source->emittedVolume();
        const double last = e.source->lastEmissionTime();
        const std::uint64_t layers = e.source->layerCount();
        const std::size_t saved = e.liquid->getNumParticles();
        run(21, 30);
        const std::vector<vec3f> uninterrupted = e.column("Position", saved);
        ASSERT_FALSE(uninterrupted.empty());

        e.state().m_time = 0.2;
        e.source->loadFrameData(e.state());
        e.source->prepareForSimulation();
        EXPECT_EQ(bits(e.source->emittedVolume()), bits(volume));
        EXPECT_EQ(bits(e.source->lastEmissionTime()), bits(last));
        EXPECT_EQ(e.source->layerCount(), layers);
        const std::size_t resumed = e.liquid->getNumParticles();
        run(21, 30);
        EXPECT_EQ(e.column("Position", resumed), uninterrupted);
    }
}

TEST(AreaSourceEmission, TheFirstEmissionTimeFileReadsBackExactly)
{
    QTemporaryDir folder;
    Emission e(AreaSource::Circle);
    Merix::Test::saveSceneInto(e.scene.serializer(), folder.path());
    const QString path = e.source->firstEmissionTimePath();
    ASSERT_FALSE(path.isEmpty());

    e.source->setAndSaveFirstEmissionTime(0.3);
    EXPECT_FALSE(QFile::exists(path)) << "a uniform profile keeps no file";

    e.source->setVelocityProfile(AreaSource::PipeFlow);
    const double anchor = 0.1 + 0.2; // not 0.3, and six digits would round it to 0.3
    e.source->setAndSaveFirstEmissionTime(anchor);
    e.source->setAndSaveFirstEmissionTime(anchor);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(bits(file.readAll().toDouble()), bits(anchor));
    file.close();
    e.source->reset();
    EXPECT_EQ(e.source->firstEmissionTime(), -1.0);
    e.source->setAndSaveFirstEmissionTime(anchor);
    e.source->loadFirstEmissionTime();
    EXPECT_EQ(bits(e.source->firstEmissionTime()), bits(anchor));

    for (const auto& [text, expected] :
        std::vector<std::pair<const char*, double>> { { "0.123457", 0.123457 }, { "not a time", 0.123457 } }) {
        QFile old(path);
        ASSERT_TRUE(old.open(QIODevice::WriteOnly | QIODevice::Truncate));
        old.write(text);
        old.close();
        e.source->loadFirstEmissionTime();
        EXPECT_EQ(e.source->firstEmissionTime(), expected) << text;
    }
}
