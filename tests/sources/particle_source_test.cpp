#include "core/sources/particle_source.h"

#include "core/buffers/typed_buffer.h"
#include "core/objects/spatial.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/timing/scene_state.h"
#include "core/utility/exceptions.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "fields/test_tensor_field.h"
#include "solvers/solver_scene_support.h"
#include "sources/test_particle_source.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::TestParticleSolver;
using Merix::Test::TestParticleSource;

namespace {

/// A scene whose liquid manager also makes test sources.
struct SourceScene
{
    SourceScene()
    {
        solvers.managed.root.registerFactory(solvers.liquids, new Merix::Test::TestParticleSourceFactory());
    }

    template <class T>
    T* create(const char* type, const char* name)
    {
        return dynamic_cast<T*>(solvers.managed.scene.createObject(
            QString::fromLatin1(type), QString::fromLatin1(name), Constants::InitMode::New, 0));
    }
    /// The scene's only liquid, which new sources are connected to by default.
    MerixSolver* liquid(double spacing)
    {
        auto* solver = create<MerixSolver>("Merix Solver", "Liquid");
        solver->setSpacing(spacing);
        return solver;
    }

    Merix::Test::SolverScene solvers;
    Scene& scene = solvers.managed.scene;
};

void connect(ParticleSource& source, ParticleSolver& solver)
{
    ConnectionSlotInterface::connect_throw(&source.particleEmitterOutputSlot(), &solver.particleEmitterInputSlot());
}

using TestField = Merix::Test::TestTensorField;

/// A solver whose thermodynamics can be switched.
class ThermalTestSolver : public TestParticleSolver
{
public:
    bool thermodynamicsActive() const override { return thermodynamics; }
    bool thermodynamics = false;
};

float temperatureAt(TestParticleSource& source, std::size_t i)
{
    return source.particleSet().getTypedBuffer<float>("temperature")->typedData()[i];
}

bool temperatureEnabled(TestParticleSource& source)
{
    return source.particleSet().findBuffer("temperature")->isEnabled();
}

} // namespace

// Spacing.

TEST(ParticleSourceSpacing, FollowsTheReceiverFromEveryWayOfConnecting)
{
    enum class Way { DefaultConnectedOnCreation, ConnectedInAnInitialisedScene, ConnectedBeforeInitialisation };
    for (Way way :
        { Way::DefaultConnectedOnCreation, Way::ConnectedInAnInitialisedScene, Way::ConnectedBeforeInitialisation }) {
        SCOPED_TRACE(static_cast<int>(way));
        SourceScene s;
        MerixSolver* liquid = s.liquid(0.1);
        ASSERT_NE(liquid, nullptr);
        TestParticleSource* source = nullptr;
        if (way == Way::ConnectedBeforeInitialisation) {
            source = static_cast<TestParticleSource*>(
                s.solvers.liquids.createObject(QStringLiteral("Test source"), QStringLiteral("Inflow")));
            s.solvers.managed.enter(source);
            connect(*source, *liquid);
            EXPECT_DOUBLE_EQ(source->sourceSpacing(), 0.05) << "the scene is not initialised";
            source->initialize(Constants::InitMode::New);
            s.scene.setInitialized();
        } else {
            s.scene.setInitialized();
            source = s.create<TestParticleSource>("Test source", "Inflow");
            ASSERT_NE(source, nullptr);
            if (way == Way::ConnectedInAnInitialisedScene) {
                ConnectionSlotInterface::disconnect(
                    &source->particleEmitterOutputSlot(), &liquid->particleEmitterInputSlot());
                source->setSourceSpacing(0.05);
                connect(*source, *liquid);
            }
        }
        EXPECT_EQ(source->receiver(), liquid);
        EXPECT_DOUBLE_EQ(source->sourceSpacing(), 0.1);
        liquid->setSpacing(0.04);
        EXPECT_DOUBLE_EQ(source->sourceSpacing(), 0.04);

        ConnectionSlotInterface::disconnect(&source->particleEmitterOutputSlot(), &liquid->particleEmitterInputSlot());
        EXPECT_EQ(source->receiver(), nullptr);
        EXPECT_FALSE(source->active());
        liquid->setSpacing(0.03);
        EXPECT_DOUBLE_EQ(source->sourceSpacing(), 0.04) << "no longer follows";
    }
}

TEST(ParticleSourceSpacing, TinyNegativeAndNonFiniteValuesAreIgnored)
{
    struct Case
    {
        double value;
        double stored;
        bool warns;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : std::vector<Case> { { 0.0, 0.05, false }, { 1e-15, 0.05, false }, { 3e-15, 3e-15, false },
             { 0.2, 0.2, false }, { -0.1, 0.05, true }, { -1e-16, 0.05, true }, { nan, 0.05, false },
             { inf, 0.05, false }, { -inf, 0.05, true } }) {
        SCOPED_TRACE(c.value);
        TestParticleSource source;
        source.setObjectName(QStringLiteral("Inflow"));
        Merix::Test::MessageCapture capture;
        source.setSourceSpacing(c.value);
        EXPECT_EQ(source.sourceSpacing(), c.stored);
        const std::vector<QString> warnings = capture.texts(QtWarningMsg);
        EXPECT_EQ(!warnings.empty(), c.warns);
        if (c.warns) {
            EXPECT_TRUE(warnings.front().contains(QStringLiteral("Inflow")));
        }
    }
}

TEST(ParticleSourceSpacing, SizesFollowTheSpacing)
{
    TestParticleSource source;
    EXPECT_DOUBLE_EQ(source.singleParticleDiameter(), 0.05);
    EXPECT_DOUBLE_EQ(source.singleParticleArea(), 0.0025);
    EXPECT_DOUBLE_EQ(source.singleParticleVolume(), 1.25e-4);
    EXPECT_DOUBLE_EQ(source.computeVolume(0), 0.0);
    EXPECT_DOUBLE_EQ(source.computeVolume(1), 0.125);
    EXPECT_DOUBLE_EQ(source.computeVolume(1000), 125.0);
    source.setSourceSpacing(0.1);
    EXPECT_DOUBLE_EQ(source.computeVolume(1), 1.0);
}

// Hand-over.

TEST(ParticleSourceHandOver, AppendsScriptedParticlesAndKeepsItsSet)
{
    TestParticleSolver solver;
    solver.addParticles(Merix::Test::particleBatch({ { 5.0f, 5.0f, 5.0f } }), false);
    TestParticleSource source;
    connect(source, solver);
    source.pending = { { 0.0f, 0.0f, 0.0f }, { 0.1f, 0.0f, 0.0f }, { 0.2f, 0.0f, 0.0f } };
    source.maxSpeed = 2.5;
    SceneState state;
    source.update(state, 0.01);

    EXPECT_EQ(source.synchronizations, 1);
    ASSERT_EQ(solver.getNumParticles(), 4u);
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(solver.position(i), source.pending[i - 1]);
        EXPECT_TRUE(solver.flag(i) & ParticleSolver::kFlagScripted) << i;
    }
    EXPECT_FALSE(solver.flag(0) & ParticleSolver::kFlagScripted);
    ASSERT_EQ(source.ranges.size(), 1u);
    EXPECT_EQ(source.ranges[0].second - source.ranges[0].first, 3u);
    EXPECT_EQ(solver.id(1), source.ranges[0].first);
    EXPECT_GE(solver.maxVelocity(), 2.5);
    EXPECT_EQ(source.particleSet().numItems(), 3u) << "the set is kept";

    // A slower emission never lowers the recorded maximum.
    source.maxSpeed = 1.0;
    source.update(state, 0.01);
    EXPECT_EQ(solver.getNumParticles(), 7u);
    EXPECT_GE(solver.maxVelocity(), 2.5);
}

TEST(ParticleSourceHandOver, NothingWithoutParticlesReceiverOrEmission)
{
    SceneState state;
    {
        TestParticleSolver solver;
        TestParticleSource source;
        connect(source, solver);
        source.update(state, 0.01);
        EXPECT_EQ(solver.getNumParticles(), 0u);
        EXPECT_TRUE(source.ranges.empty()) << "empty set";
        source.pending = { { 0.0f, 0.0f, 0.0f } };
        source.emitting = false;
        source.update(state, 0.01);
        EXPECT_EQ(source.synchronizations, 2) << "synchronised even when not emitting";
        EXPECT_EQ(solver.getNumParticles(), 0u);
    }
    TestParticleSource lone;
    lone.pending = { { 0.0f, 0.0f, 0.0f } };
    lone.update(state, 0.01);
    EXPECT_TRUE(lone.ranges.empty()) << "no receiver";
    EXPECT_FALSE(lone.updateTemperatureBuffers(false, true));
    EXPECT_EQ(lone.particleRadius(), 0.0);
}

TEST(ParticleSourceHandOver, TheTemperatureColumnFollowsTheReceiversThermodynamics)
{
    ThermalTestSolver solver;
    TestParticleSource source;
    connect(source, solver);
    source.pending = { { 0.0f, 0.0f, 0.0f }, { 1.0f, 0.0f, 0.0f } };
    SceneState state;
    source.update(state, 0.01);
    EXPECT_FALSE(temperatureEnabled(source)) << "without thermodynamics";

    solver.thermodynamics = true;
    source.update(state, 0.01);
    ASSERT_TRUE(temperatureEnabled(source));
    EXPECT_EQ(temperatureAt(source, 0), 25.0f);
    EXPECT_EQ(temperatureAt(source, 1), 25.0f);

    source.setTemperature(40.0);
    EXPECT_EQ(temperatureAt(source, 0), 40.0f) << "waiting particles take a new temperature at once";
    EXPECT_EQ(temperatureAt(source, 1), 40.0f);
    source.particleSet().getTypedBuffer<float>("temperature")->typedData()[1] = 7.0f;
    source.setTemperature(40.0);
    EXPECT_EQ(temperatureAt(source, 1), 7.0f) << "the same value changes nothing";
    source.setTemperature(std::numeric_limits<double>::quiet_NaN());
    EXPECT_TRUE(std::isnan(temperatureAt(source, 1))) << "NaN always counts as a change";

    solver.thermodynamics = false;
    source.setTemperature(30.0);
    source.update(state, 0.01);
    EXPECT_FALSE(temperatureEnabled(source));
    EXPECT_EQ(source.particleSet().getTypedBuffer<float>("temperature")->size(), 0u);
}

TEST(ParticleSourceHandOver, ALiquidWithThermodynamicsGetsTheSourceTemperature)
{
    SourceScene s;
    s.scene.setInitialized();
    auto* liquid = s.create<MerixSolver>("Merix Solver", "Liquid");
    ASSERT_NE(liquid, nullptr);
    auto* source = s.create<TestParticleSource>("Test source", "Inflow");
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(source->receiver(), liquid) << "the only liquid is connected by default";
    source->pending = { { 0.0f, 0.0f, 0.0f } };
    source->setTemperature(60.0);
    source->update(s.scene.sceneState(), 0.01);
    EXPECT_FALSE(temperatureEnabled(*source));

    liquid->setThermodynamicsEnabled(true);
    source->update(s.scene.sceneState(), 0.01);
    EXPECT_TRUE(temperatureEnabled(*source));
    EXPECT_EQ(temperatureAt(*source, 0), 60.0f);
    EXPECT_EQ(liquid->getNumParticles(), 2u);
}

// Limits.

TEST(ParticleSourceLimits, EstimatesAreCheckedAgainstTheLimitInMillions)
{
    struct Case
    {
        int limit;
        std::uint64_t estimate;
        bool refused;
        std::uint64_t limitInParticles;
    };
    for (const Case& c : std::vector<Case> { { 1, 1000000, false, 1000000 }, { 1, 1000001, true, 1000000 },
             { 0, 0, false, 0 }, { 0, 1, true, 0 }, { 4000, 4000000000ull, false, 4000000000ull },
             { 4000, 4000000001ull, true, 4000000000ull } }) {
        SCOPED_TRACE(testing::Message() << c.limit << " " << c.estimate);
        TestParticleSource source;
        source.setObjectName(QStringLiteral("Inflow"));
        source.setParticleLimit(c.limit);
        EXPECT_EQ(source.particleLimitInParticles(), c.limitInParticles);
        if (c.refused)
            Merix::Test::expectCriticalThrow<ParticleLimitException>([&] { source.checkParticleLimit(c.estimate); },
                "[Inflow] Estimated number of generated particles (" + std::to_string(c.estimate)
                    + ") exceeds user-specified limit (" + std::to_string(c.limitInParticles)
                    + "). No particles are generated.");
        else
            EXPECT_NO_THROW(source.checkParticleLimit(c.estimate));
    }
}

TEST(ParticleSourceLimits, ANegativeLimitIsRefusedWithAWarningAndTheLimitKept)
{
    for (const int limit : { -3, std::numeric_limits<int>::min() }) {
        TestParticleSource source;
        source.setObjectName(QStringLiteral("Inflow"));
        source.setParticleLimit(2);
        Merix::Test::MessageCapture capture;
        source.setParticleLimit(limit);
        EXPECT_EQ(source.particleLimit(), 2);
        EXPECT_EQ(source.particleLimitInParticles(), 2000000u);
        EXPECT_TRUE(capture.contains(QtWarningMsg,
            QStringLiteral("The emission particle limit of \"Inflow\" must be 0 or more (millions of particles); %1 "
                           "is refused and it keeps 2.")
                .arg(limit)))
            << limit;
    }
}

TEST(ParticleSourceLimits, ARefusedEmissionHandsNothingOver)
{
    TestParticleSolver solver;
    TestParticleSource source;
    connect(source, solver);
    source.setParticleLimit(0);
    source.pending = { { 0.0f, 0.0f, 0.0f } };
    Merix::Test::MessageCapture quiet;
    SceneState state;
    EXPECT_THROW(source.update(state, 0.01), std::out_of_range);
    EXPECT_EQ(solver.getNumParticles(), 0u);
    EXPECT_EQ(source.particleSet().numItems(), 0u);
}

TEST(ParticleSourceLimits, TheEmissionStepCountsOnlyForTheActiveReceiver)
{
    TestParticleSolver solver;
    TestParticleSolver other;
    TestParticleSource source;
    source.emissionStep = 0.25;
    SceneState state;
    EXPECT_EQ(source.cflEmissionTime(nullptr, state), ParticleSource::kNoTimeStepLimit) << "no receiver";
    connect(source, solver);
    EXPECT_TRUE(source.active());
    EXPECT_EQ(source.cflEmissionTime(&solver, state), 0.25);
    EXPECT_EQ(source.cflEmissionTime(&other, state), 1.7976931348623157e308);
    source.setBehavior(Node::NodeState::inactive);
    EXPECT_FALSE(source.active());
    EXPECT_EQ(source.cflEmissionTime(&solver, state), 1.7976931348623157e308);
    source.setBehavior(Node::NodeState::active);
    solver.setBehavior(Node::NodeState::inactive);
    EXPECT_FALSE(source.active()) << "the receiver allows no emission";
    EXPECT_EQ(source.cflEmissionTime(&solver, state), 1.7976931348623157e308);

    TestParticleSource base;
    EXPECT_EQ(base.ParticleSource::cflEmissionTime(state), 1.7976931348623157e308);
}

TEST(ParticleSourceLimits, AVanishingEmissionStepStopsTheStep)
{
    SourceScene s;
    s.scene.setInitialized();
    auto* liquid = s.create<MerixSolver>("Merix Solver", "Liquid");
    auto* source = s.create<TestParticleSource>("Test source", "Inflow");
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(source->receiver(), liquid);
    source->emissionStep = 0.5;
    EXPECT_EQ(s.solvers.liquids.cflEmissionTime(liquid, s.scene.sceneState()), 0.5);
    source->emissionStep = 1e-11;
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { s.solvers.liquids.cflEmissionTime(liquid, s.scene.sceneState()); },
        "Computed source emmision timestep for Inflow is zero. Aborting the simulation.");
}

// Fields.

TEST(ParticleSourceFields, AnInitialisedSourceTakesOneVelocityAndOneTemperatureField)
{
    TestField velocity(TensorFieldEnums::Velocity);
    TestField secondVelocity(TensorFieldEnums::Velocity);
    TestField acceleration(TensorFieldEnums::Acceleration);
    TestField heatFlux(TensorFieldEnums::HeatFlux);
    TestField temperature(TensorFieldEnums::Temperature);
    TestField secondTemperature(TensorFieldEnums::Temperature);
    const auto tryConnect = [](ParticleSource& source, TestField& field) {
        return ConnectionSlotInterface::tryConnect(&field.output(), &source.tensorFieldInputSlot());
    };

    TestParticleSource fresh;
    for (TestField* field : { &velocity, &secondVelocity, &acceleration, &heatFlux })
        EXPECT_TRUE(tryConnect(fresh, *field)) << "before initialisation every field is taken";
    EXPECT_EQ(fresh.getConnectedTensorField(TensorFieldEnums::Velocity), &secondVelocity) << "the last one";
    EXPECT_EQ(fresh.getConnectedTensorField(TensorFieldEnums::Acceleration), &acceleration);
    EXPECT_EQ(fresh.getConnectedTensorField(TensorFieldEnums::Temperature), nullptr);

    SourceScene s;
    auto* source = s.create<TestParticleSource>("Test source", "Inflow");
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(source->isInitialized());
    EXPECT_TRUE(tryConnect(*source, velocity));
    EXPECT_FALSE(tryConnect(*source, secondVelocity));
    EXPECT_FALSE(tryConnect(*source, acceleration));
    EXPECT_FALSE(tryConnect(*source, heatFlux));
    EXPECT_TRUE(tryConnect(*source, temperature));
    EXPECT_FALSE(tryConnect(*source, secondTemperature));
    EXPECT_EQ(source->tensorFieldInputSlot().size(), 2u);
    EXPECT_EQ(source->getConnectedTensorField(TensorFieldEnums::Velocity), &velocity);
    EXPECT_EQ(source->getConnectedTensorField(TensorFieldEnums::Temperature), &temperature);

    // A temperature field that is no point cloud leaves the particles at the source temperature.
    ThermalTestSolver solver;
    solver.thermodynamics = true;
    connect(*source, solver);
    source->pending = { { 0.0f, 0.0f, 0.0f } };
    source->update(s.scene.sceneState(), 0.01);
    EXPECT_EQ(temperatureAt(*source, 0), 25.0f);
    ConnectionSlotInterface::disconnect(&source->particleEmitterOutputSlot(), &solver.particleEmitterInputSlot());
}

// Frames and directions.

TEST(ParticleSourceFrames, PositionsAndDirectionsFollowThePose)
{
    SourceScene s;
    auto* source = s.create<TestParticleSource>("Test source", "Inflow");
    ASSERT_NE(source, nullptr);
    source->setPosition(vec3d(10.0, 0.0, 0.0));
    source->setScale(vec3d(2.0, 2.0, 2.0));
    source->setOrientation(Merix::Math::eulerd(0.0, 0.0, 90.0));
    source->particleSet().resize(2);
    source->positionRef()[0] = vec3f(0.0f, 0.0f, 0.0f);
    source->positionRef()[1] = vec3f(1.0f, 0.0f, 0.0f);
    source->transformParticles();
    const Merix::Math::matrix44d m = source->transform();
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(source->positionRef()[0][i], static_cast<float>(m[12 + i]), 1e-5f);
        EXPECT_NEAR(source->positionRef()[1][i], static_cast<float>(m[i] + m[12 + i]), 1e-5f);
    }
    EXPECT_NEAR(source->positionRef()[0][0], 10.0f, 1e-5f);
    EXPECT_NEAR(source->positionRef()[1][1], 2.0f, 1e-5f) << "turned a quarter about Z and scaled by 2";

    const vec3f local(1.0f, 2.0f, 3.0f);
    const vec3f world = source->globalFromLocalDirection(local);
    EXPECT_NEAR(world.length(), local.length(), 1e-5f) << "a rotation, without the scale";
    const vec3f back = source->localFromGlobalDirection(world);
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(back[i], local[i], 1e-5f);
    EXPECT_EQ(source->toWorldVelocity(local), world);
    // The direction of local X is the matrix's first column without its scale.
    const vec3f turned = source->globalFromLocalDirection(vec3f(1.0f, 0.0f, 0.0f));
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(turned[i], static_cast<float>(m[i] / 2.0), 1e-5f);
}

TEST(ParticleSourceFrames, AMissingPositionColumnIsRefused)
{
    TestParticleSource source;
    source.particleSet().removeBuffer(source.particleSet().findBuffer("Position"));
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [&] { source.transformParticles(); }, "Buffer Position does not exist!");
}

TEST(ParticleSourceFrames, ExternalAccelerationNeedsAFluid)
{
    TestParticleSource source;
    source.setObjectName(QStringLiteral("Inflow"));
    Merix::Test::MessageCapture capture;
    EXPECT_EQ(source.globalExternalAcceleration(), vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(source.externalAcceleration(), vec3f(0.0f, 0.0f, 0.0f));
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        (std::vector<QString> {
            QStringLiteral("Inflow not connected to a fluid"), QStringLiteral("Inflow not connected to a fluid") }));
    TestParticleSolver solver;
    connect(source, solver);
    capture.clear();
    EXPECT_EQ(source.globalExternalAcceleration(), vec3f(0.0f, 0.0f, 0.0f)) << "no force fields";
    EXPECT_TRUE(capture.texts(QtCriticalMsg).empty());
}

// Object.

TEST(ParticleSourceObject, SettingsSlotsAndColour)
{
    SourceScene s;
    auto* source = s.create<TestParticleSource>("Test source", "Inflow");
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->color(), Color32(255, 228, 181, 255));
    EXPECT_TRUE(source->contributesToMPIDefaultAABB());
    EXPECT_FALSE(source->makeForceFieldDefaultConnection());
    EXPECT_EQ(source->particleEmitterOutputSlot().numAllowedConnections(), 1);

    struct Case
    {
        const char* name;
        const char* display;
        const char* group;
        bool keyable;
    };
    for (const Case& c : { Case { "spacing", "source spacing", "Settings", true },
             Case { "particleLimit", "emission particle limit", "Settings", false },
             Case { "temperature", "temperature", "Thermodynamics", true } }) {
        SCOPED_TRACE(c.name);
        const PropertyMetaInfo* info = source->propertyMetaInfo(QString::fromLatin1(c.name));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_DisplayName, QString::fromLatin1(c.display));
        EXPECT_EQ(info->m_Group, QString::fromLatin1(c.group));
        EXPECT_EQ(info->m_Keyable, c.keyable);
    }
    EXPECT_EQ(source->propertyMetaInfo(QStringLiteral("spacing"))->m_Visibility, Visibility::Advanced);
    EXPECT_EQ(source->property("particleLimit").toInt(), 100);
    EXPECT_EQ(source->property("temperature").toDouble(), 25.0);
    const std::vector<std::string> columns = [&] {
        std::vector<std::string> names;
        for (const auto& column : source->particlesConst()->buffers())
            names.push_back(column->name());
        return names;
    }();
    EXPECT_EQ(columns, (std::vector<std::string> { "Position", "Velocity", "temperature" }));
}

TEST(ParticleSourceObject, EmittingStepsAreLoggedWithConsoleDebug)
{
    TestParticleSolver solver;
    TestParticleSource source;
    source.setObjectName(QStringLiteral("Inflow"));
    connect(source, solver);
    source.pending = { { 0.0f, 0.0f, 0.0f }, { 1.0f, 0.0f, 0.0f } };
    SceneState state;
    state.m_time = 1.5;
    Merix::Test::MessageCapture capture;
    source.update(state, 0.01);
    EXPECT_TRUE(capture.texts(QtInfoMsg).empty());
    source.setProperty("consoleDebug", true);
    source.clearAfterHandOver = true;
    source.update(state, 0.01);
    const std::vector<QString> lines = capture.texts(QtInfoMsg);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], QStringLiteral("[Inflow] emitted 2 at time 1.5"));
}
