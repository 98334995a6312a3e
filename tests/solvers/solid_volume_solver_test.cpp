// The solid-volume solver: its settings, groups and factory as made by name, its mass and volume, the refill of a
// solid whose static data was written, the steps of a resolution chain, heat integration, the time step heat
// allows, and the temperature statistics.

#include "core/objects/plugin_factory.h"
#include "core/objects/property_meta_info.h"
#include "core/solvers/cohesion/position_correction_component.h"
#include "core/solvers/cohesion/position_correction_step.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"
#include "core/spatial/collider_object.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "core/workers/mpi_world.h"

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "common/message_capture.h"
#include "solvers/merix_solver_test_support.h"
#include "solvers/solid_volume_support.h"
#include "solvers/solver_scene_support.h"
#include "solvers/sph_test_support.h"
#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <QtCore/QMetaEnum>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::TestSolid;
using SystemType = ThermoEnums::ThermodynamicSystemType;

namespace {

std::set<std::string> stepNames(const SolverGraph& graph)
{
    std::set<std::string> names;
    for (const auto& [name, wrapper] : graph.steps())
        names.insert(name);
    return names;
}

std::vector<std::string> orderedNames(const SolverGraph& graph)
{
    std::vector<std::string> names;
    for (const SolverGraph::SolverStepWrapper* wrapper : graph.orderedSteps())
        names.push_back(wrapper->step->name());
    return names;
}

/// The latest value an item logged; NaN when it logged nothing.
float logged(const StatisticRegisterItemBase* item)
{
    const auto& snapshot = item->statisticsSnapshot();
    const auto found = snapshot.find(item->displayNames().at(0));
    return found == snapshot.end() ? std::numeric_limits<float>::quiet_NaN() : found->second.value().toFloat();
}

/// Two workers; this process is worker 0 and worker 1 reports `otherFlag` in every gather of one byte.
class FlagGatheringBackend : public MPI::WorldInterface
{
public:
    explicit FlagGatheringBackend(unsigned char otherFlag)
        : m_otherFlag(otherFlag)
    { }
    std::uint32_t numWorkers() const override { return 2; }
    std::uint32_t ownNodeRank() const override { return 0; }
    bool supportsDistributedComputation() const override { return true; }
    void gatherData(const unsigned char* source, unsigned long bytes, unsigned char* target, unsigned int) override
    {
        std::memcpy(target, source, bytes);
        std::memset(target + bytes, m_otherFlag, bytes);
    }

private:
    unsigned char m_otherFlag;
};

struct InstalledBackend
{
    explicit InstalledBackend(std::unique_ptr<MPI::WorldInterface> backend)
    {
        MPI::World::Instance()->setMPIImplementation(std::move(backend));
    }
    ~InstalledBackend() { MPI::World::Instance()->setMPIImplementation(nullptr); }
    InstalledBackend(const InstalledBackend&) = delete;
    InstalledBackend& operator=(const InstalledBackend&) = delete;
};

} // namespace

// Settings and factory.

TEST(SolidVolumeSolver, MadeByNameWithItsDefaultsSettingsAndGroups)
{
    Merix::Test::MerixSolverScene host;
    auto* solid = dynamic_cast<SolidVolumeSolver*>(host.scene.createObject(
        QStringLiteral("Solid Volume Solver"), QStringLiteral("Solid"), Constants::InitMode::New, 0));
    ASSERT_NE(solid, nullptr);
    EXPECT_DOUBLE_EQ(solid->restDensity(), 7130.0);
    EXPECT_EQ(solid->mass(), 0.0);
    EXPECT_EQ(solid->volume(), 0.0);
    EXPECT_DOUBLE_EQ(solid->maxCorrectionIterations(), 25.0);
    EXPECT_DOUBLE_EQ(solid->maxAllowedAvgErrorFactor(), 0.0005);
    EXPECT_EQ(solid->coloring(), ParticleSolver::TemperatureBased);
    EXPECT_EQ(solid->thermodynamicSystemType(), SystemType::Closed);
    EXPECT_TRUE(solid->thermallyInteractsWithOtherObjects());
    EXPECT_FALSE(solid->stuckPrevention());
    EXPECT_NE(solid->objectMask() & 32u, 0u);
    EXPECT_TRUE(solid->showStatistics());
    EXPECT_TRUE(solid->orderFrameDataById());
    EXPECT_EQ(solid->numericalTimestepLimit(), std::numeric_limits<double>::max());
    EXPECT_TRUE(solid->hasDistanceCorrection());
    EXPECT_EQ(solid->minRangeColor(), Color32(0, 0, 255, 255));
    EXPECT_EQ(solid->midRangeColor(), Color32(0, 255, 0, 255));
    EXPECT_EQ(solid->maxRangeColor(), Color32(255, 0, 0, 255));
    EXPECT_EQ(solid->staticDataItem()->hasReferenceData(), true);

    // volume and mass are shown, never written; the correction settings are stored as given.
    EXPECT_FALSE(solid->setProperty("volume", 3.0));
    EXPECT_FALSE(solid->setProperty("mass", 3.0));
    EXPECT_EQ(solid->volume(), 0.0);
    EXPECT_TRUE(solid->setProperty("maxCorrectionIterations", 2.75));
    EXPECT_DOUBLE_EQ(solid->maxCorrectionIterations(), 2.75);
    // The thermal settings read and write through the thermal solver.
    EXPECT_TRUE(solid->setProperty("heatCapacity", 500.0));
    EXPECT_DOUBLE_EQ(solid->thermoSolverSolidVolume()->heatCapacity(), 500.0);
    EXPECT_TRUE(solid->setProperty("implicitThermoEnabled", true));
    EXPECT_TRUE(solid->thermoSolverSolidVolume()->implicitThermoEnabled());

    struct Setting
    {
        const char* name;
        const char* group;
        Visibility visibility;
    };
    for (const Setting& s :
        { Setting { "volume", "Physics", Visibility::Standard }, Setting { "mass", "Physics", Visibility::Standard },
            Setting { "maxCorrectionIterations", "Position Correction", Visibility::Advanced },
            Setting { "maxAllowedAvgErrorFactor", "Position Correction", Visibility::Advanced } }) {
        PropertyMetaInfo* info = solid->propertyMetaInfo(QString::fromLatin1(s.name));
        ASSERT_NE(info, nullptr) << s.name;
        EXPECT_EQ(info->m_Group, QString::fromLatin1(s.group)) << s.name;
        EXPECT_EQ(info->m_Visibility, s.visibility) << s.name;
    }
    for (const char* thermal : { "thermodynamicSystemType", "heatCapacity", "thermalConductivity",
             "averageConductivity", "implicitThermoEnabled", "applyFluidVolumeScaleFactor", "convergenceCriterion",
             "implicitThermoMinIterations", "implicitThermoMaxIterations", "implicitThermoStoppingCriterion",
             "implicitThermoTolerance" })
        EXPECT_NE(solid->propertyMetaInfo(QString::fromLatin1(thermal)), nullptr) << thermal;
    solid->enableDisableProperties();
    EXPECT_TRUE(solid->propertyMetaInfo(QStringLiteral("thermodynamicSystemType"))->m_ShowInPropertyEditor)
        << "the solid's only copy of its system type, which scripts write";
    EXPECT_EQ(solid->propertyMetaInfo(QStringLiteral("restDensity"))->m_Description,
        QStringLiteral("The density of the object. Together with the volume, this defines the mass."));
    EXPECT_EQ(solid->propertyMetaInfo(QStringLiteral("coloring"))->m_EnumInfo.enabledEntries(),
        (std::vector<int> { 0, 9, 10, 11, 17, 18 }));
    EXPECT_FALSE(solid->propertyMetaInfo(QStringLiteral("serializeVelocity"))->m_ShowInPropertyEditor);

    for (const char* group : { "Deletion Criteria", "Density Computation", "Serialization", "Adaptive Resampling" })
        EXPECT_FALSE(solid->isPropertyGroupEnabled(QString::fromLatin1(group))) << group;
    ASSERT_TRUE(solid->propertyGroups().contains(QStringLiteral("Position Correction")));
    EXPECT_EQ(solid->propertyGroups()[QStringLiteral("Position Correction")].parent, QStringLiteral("Physics"));
    EXPECT_FALSE(solid->propertyGroups()[QStringLiteral("Position Correction")].expanded);

    // What a frame stores of a solid: no densities, pressures or velocities; the fixed data as static data.
    const BufferSet& columns = *solid->particlesConst();
    for (const char* name : { "Density", "Pressure", "Velocity" })
        EXPECT_EQ(columns.findBuffer(name)->flags() & 10u, 0u) << name;
    for (const char* name : { "ID", "objectSpacePosition", "VolumeScaleFactor" })
        EXPECT_NE(columns.findBuffer(name)->flags() & 1024u, 0u) << name;

    PluginFactory* factory = solid->factory();
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(factory->pluginName(), QStringLiteral("Solid Volume Solver"));
    EXPECT_EQ(factory->objectName(), QStringLiteral("SolidVolumeSolver"));
    EXPECT_EQ(factory->pluginInherits(), QStringLiteral("SphSolver"));
    EXPECT_TRUE(factory->isExperimental());
    EXPECT_EQ(factory->pluginVersion(), Version(5, 0, 0));
    EXPECT_EQ(factory->pluginHelp(),
        QString::fromUtf8("The SolidVolumeSolver provides an SPH particle representation of a solids\u00b4s volume for "
                          "solving thermal conduction."));
}

// Mass and volume.

TEST(SolidVolumeSolver, VolumeAndMassComeFromTheParticlesAndTheirScaleFactors)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        std::size_t count;
        float scale;
        double restDensity;
        double volume;
        double mass;
    };
    for (const Case& c : {
             Case { 1000, 1.0f, 7130.0, 0.001, 7.13 },
             Case { 1000, 0.5f, 7130.0, 0.0005, 3.565 },
             Case { 1000, 1.0f, -5.0, 0.001, 0.0 }, // no negative mass
             Case { 1000, 1.0f, nan, 0.001, 0.0 }, // nor a NaN one
             Case { 0, 1.0f, 7130.0, 0.0, 0.0 },
         }) {
        TestSolid solid(0.01);
        solid.setRestDensity(c.restDensity);
        solid.fill(c.count, c.scale);
        solid.setMass();
        EXPECT_NEAR(solid.volume(), c.volume, 1e-12) << c.count << " " << c.scale << " " << c.restDensity;
        EXPECT_NEAR(solid.mass(), c.mass, 1e-9) << c.count << " " << c.scale << " " << c.restDensity;
    }

    // Before initialisation only the SPH solver's mass of one particle is known.
    TestSolid fresh(0.01, false);
    fresh.fill(10);
    fresh.setMass();
    EXPECT_EQ(fresh.volume(), 0.0);
    EXPECT_NEAR(fresh.mass(), 1e-6 * 7130.0, 1e-12);

    TestSolid disabled(0.01);
    disabled.fill(10);
    disabled.setMass();
    disabled.columns().setBufferEnabled(disabled.columns().findBuffer("VolumeScaleFactor"), false);
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { disabled.setMass(); }, "particleVolumeScaleFactors must be enabled before calling setMass()!");
    EXPECT_EQ(disabled.volume(), 0.0);
}

TEST(SolidVolumeSolver, AddedParticlesSetTheMassAndRefillASolidWhoseStaticDataWasWritten)
{
    const std::vector<vec3f> batch { vec3f(0.0f, 0.0f, 0.0f), vec3f(0.01f, 0.0f, 0.0f), vec3f(0.02f, 0.0f, 0.0f) };
    struct Case
    {
        std::int32_t staticDataFrame;
        std::size_t expected;
    };
    for (const Case& c : { Case { -1, 8 }, Case { 0, 3 }, Case { 7, 3 } }) {
        TestSolid solid(0.01);
        solid.fill(5);
        solid.setStaticDataFrame(c.staticDataFrame);
        solid.addParticles(Merix::Test::particleBatch(batch), false);
        EXPECT_EQ(solid.getNumParticles(), c.expected) << c.staticDataFrame;
        EXPECT_NEAR(solid.volume(), 1e-6 * static_cast<double>(c.expected), 1e-15) << c.staticDataFrame;
        // New object-space positions: the next save writes a full file.
        EXPECT_EQ(solid.staticDataFrame(), -1) << c.staticDataFrame;
    }
}

TEST(SolidVolumeSolver, ParticlesAddedToAFinerSolverOfAChainMarkTheCoarsestForCoarsening)
{
    TestSolid coarse(0.04);
    TestSolid middle(0.02);
    TestSolid fine(0.01);
    Merix::Test::linkLevels(coarse, middle);
    Merix::Test::linkLevels(middle, fine);
    const std::vector<vec3f> one { vec3f(0.0f, 0.0f, 0.0f) };

    coarse.addParticles(Merix::Test::particleBatch(one), false);
    EXPECT_FALSE(coarse.runCoarsening());

    fine.addParticles(Merix::Test::particleBatch(one), false);
    EXPECT_TRUE(coarse.runCoarsening());
    EXPECT_FALSE(middle.runCoarsening());
    EXPECT_FALSE(fine.runCoarsening());

    // The coarsening clears it; the solver recorded at preparation is the one marked.
    coarse.notifyCoarsening();
    EXPECT_FALSE(coarse.runCoarsening());
    middle.setPhaseMaster(&coarse);
    middle.addParticles(Merix::Test::particleBatch(one), false);
    EXPECT_TRUE(coarse.runCoarsening());
    EXPECT_FALSE(middle.runCoarsening());
}

// Steps.

TEST(SolidVolumeSolver, TheChainStepsJoinTheGraphOnlyWhileACoarseningIsAwaited)
{
    const std::set<std::string> always { "Preprocess", "Finalize Explicit Thermo" };
    const std::set<std::string> chain { "SolidVolumeRunHeuristics", "SolidVolumeCoarsening",
        "Solid Volume Position Correction" };
    struct Case
    {
        bool run;
        bool implicit;
        SystemType type;
        bool explicitStep;
    };
    for (const Case& c : {
             Case { false, false, SystemType::Closed, true },
             Case { false, false, SystemType::Isolated, true },
             Case { false, true, SystemType::Closed, false },
             // The boundary types are refused: the solid stays Closed.
             Case { false, false, SystemType::ConstantTemperature, true },
             Case { false, false, SystemType::None, false },
             Case { true, false, SystemType::Closed, true },
             Case { true, true, SystemType::Closed, false },
             Case { true, false, SystemType::ConstantHeatflux, true },
         }) {
        TestSolid solid;
        solid.setRunCoarsening(c.run);
        solid.setImplicitThermoEnabled(c.implicit);
        solid.setThermodynamicSystemType(c.type);
        SolverGraph graph;
        solid.setupSolverGraphBeforeTimestepComputation(graph);
        std::set<std::string> expected = always;
        if (c.run)
            expected.insert(chain.begin(), chain.end());
        if (c.explicitStep)
            expected.insert("Solid Volume Explicit Thermo");
        EXPECT_EQ(stepNames(graph), expected) << c.run << c.implicit << static_cast<int>(c.type);
        // A missing explicit step drops the correction's optional dependency on it.
        EXPECT_NO_THROW(graph.generateOrderedSolverSteps()) << c.run << c.implicit << static_cast<int>(c.type);
        EXPECT_FALSE(graph.findSolverStep("Finalize Explicit Thermo")->timed());
    }

    TestSolid solid;
    solid.setRunCoarsening(true);
    SolverGraph graph;
    solid.setupSolverGraphBeforeTimestepComputation(graph);
    graph.generateOrderedSolverSteps();
    EXPECT_EQ(orderedNames(graph),
        (std::vector<std::string> { "SolidVolumeRunHeuristics", "SolidVolumeCoarsening", "Preprocess",
            "Solid Volume Position Correction", "Solid Volume Explicit Thermo", "Finalize Explicit Thermo" }));
    const auto* correction
        = dynamic_cast<PositionCorrectionStep*>(graph.findSolverStep(SolidVolumeSolver::kCorrectionStep));
    ASSERT_NE(correction, nullptr);
    EXPECT_EQ(correction->maxSubsteps, 25u);
    EXPECT_DOUBLE_EQ(correction->firstStopThreshold, 0.0005);
    EXPECT_EQ(correction->fluidNeighborMask.anyOf, 32u);
    ASSERT_EQ(correction->instances().size(), 1u);
    const ImplicitPressureSolverSettings& settings = solid.ensureHasPositionCorrectionComponent()->pressureSettings();
    EXPECT_EQ(settings.neighborFilterMask.anyOf, 32u);
    EXPECT_NE(settings.sourceTerm.target<OnlyCurrentErrorSourceTerm>(), nullptr);

    // A step of that name of another kind is the graph's error.
    SolverGraph clash;
    clash.getOrCreateSolverStep<CompositeDeferredSolverStep>("Finalize Explicit Thermo");
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { solid.setupSolverGraphBeforeTimestepComputation(clash); },
        "A solver step with the name Finalize Explicit Thermo already exists, but has the wrong type!");
}

TEST(SolidVolumeSolver, TheCorrectionSettingGivesAtLeastOneSubstepAndNeverAnUndefinedOne)
{
    const double inf = std::numeric_limits<double>::infinity();
    const std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
    struct Case
    {
        double iterations;
        std::uint32_t substeps;
    };
    for (const Case& c : { Case { 0.7, 1 }, Case { -5.0, 1 }, Case { 25.9, 25 }, Case { 1.0, 1 }, Case { 0.0, 1 },
             Case { std::numeric_limits<double>::quiet_NaN(), 1 }, Case { -inf, 1 }, Case { inf, most },
             Case { 1e20, most }, Case { 4294967295.5, most }, Case { 4294967294.5, 4294967294u } })
        EXPECT_EQ(SolidVolumeSolver::correctionSubsteps(c.iterations), c.substeps) << c.iterations;

    TestSolid solid;
    solid.setRunCoarsening(true);
    solid.setMaxCorrectionIterations(25.9);
    SolverGraph graph;
    solid.setupSolverGraphBeforeTimestepComputation(graph);
    EXPECT_EQ(
        dynamic_cast<PositionCorrectionStep*>(graph.findSolverStep(SolidVolumeSolver::kCorrectionStep))->maxSubsteps,
        25u);
}

TEST(SolidVolumeSolver, AChainOfThreeCoarsensFromItsCoarsestSolverWithEveryActiveObject)
{
    TestSolid coarse(0.04);
    TestSolid middle(0.02);
    TestSolid fine(0.01);
    Merix::Test::linkLevels(coarse, middle);
    Merix::Test::linkLevels(middle, fine);
    coarse.setRunCoarsening(true);

    SolverGraph graph;
    for (TestSolid* solid : { &fine, &coarse, &middle })
        solid->setupSolverGraphBeforeTimestepComputation(graph);
    const auto instances = [&graph](const char* name) {
        SolverStep* step = graph.findSolverStep(name);
        if (auto* deferred = dynamic_cast<CompositeDeferredSolverStep*>(step))
            return deferred->instances().size();
        if (auto* synchronized = dynamic_cast<CompositeSynchronizedSolverStep*>(step))
            return synchronized->instances().size();
        if (auto* correction = dynamic_cast<PositionCorrectionStep*>(step))
            return correction->instances().size();
        return std::size_t { 0 };
    };
    EXPECT_EQ(instances("SolidVolumeRunHeuristics"), 3u);
    EXPECT_EQ(instances("SolidVolumeCoarsening"), 1u);
    EXPECT_EQ(instances("Solid Volume Position Correction"), 3u);
    EXPECT_EQ(instances("Finalize Explicit Thermo"), 3u);

    // The collider objects, coarsest first, whatever order the solvers entered the collider in.
    Merix::Test::ColliderScene colliders;
    for (TestSolid* solid : { &fine, &coarse, &middle })
        colliders.add(*solid);
    std::vector<ColliderObject*> objects = coarse.chainColliderObjects();
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[0]->m_object, static_cast<ParticleColliderInterface*>(&coarse));
    EXPECT_EQ(objects[1]->m_object, static_cast<ParticleColliderInterface*>(&middle));
    EXPECT_EQ(objects[2]->m_object, static_cast<ParticleColliderInterface*>(&fine));
    objects[1]->m_isInactive = true;
    objects = coarse.chainColliderObjects();
    ASSERT_EQ(objects.size(), 2u);
    EXPECT_EQ(objects[1]->m_object, static_cast<ParticleColliderInterface*>(&fine));

    // Outside a scene the coarsening merges nothing, and the chain keeps waiting for it.
    ParticleWorldState state;
    coarse.runChainCoarsening(state);
    EXPECT_TRUE(coarse.runCoarsening());
}

TEST(SolidVolumeSolver, AnyWorkersFlagRunsTheChainStepsOnEveryWorker)
{
    for (const unsigned char other : { 0, 1 }) {
        InstalledBackend installed(std::make_unique<FlagGatheringBackend>(other));
        TestSolid solid;
        SolverGraph graph;
        solid.setupSolverGraphBeforeTimestepComputation(graph);
        EXPECT_EQ(graph.findSolverStep("SolidVolumeCoarsening") != nullptr, other == 1) << int(other);
        EXPECT_EQ(graph.findSolverStep("Solid Volume Position Correction") != nullptr, other == 1) << int(other);
    }
}

TEST(SolidVolumeSolver, TheFinalisingStepTakesTheCorrectedPositionsIntoTheObjectFrame)
{
    for (const bool run : { false, true }) {
        TestSolid solid;
        solid.fill(3);
        solid.setStaticDataFrame(4);
        solid.ensureHasPositionCorrectionComponent()->setBufferEnabled(true);
        solid.finalizeStep(run);
        EXPECT_EQ(solid.staticDataFrame(), run ? -1 : 4) << run;
        EXPECT_FALSE(solid.particlesConst()->findBuffer("allowedError")->isEnabled()) << run;
    }
}

// Heat.

TEST(SolidVolumeSolver, IntegrationAddsTheStepTimesTheRateAndClearsTheNewParticleBit)
{
    // Only isolated and closed solids conduct heat; the others keep their temperatures and get no step. The boundary
    // types are refused, so the solid stays Closed.
    struct Case
    {
        SystemType type;
        bool conducts;
    };
    for (const Case& c : { Case { SystemType::Closed, true }, Case { SystemType::Isolated, true },
             Case { SystemType::ConstantTemperature, true }, Case { SystemType::ConstantHeatflux, true },
             Case { SystemType::None, false } }) {
        TestSolid solid;
        solid.setThermodynamicSystemType(c.type);
        solid.fill(3);
        // The boundary types are refused: the solid keeps None and no temperatures.
        const bool thermal = solid.thermodynamicSystemType() != SystemType::None;
        if (thermal)
            for (std::size_t i = 0; i < 3; ++i) {
                solid.temperature(i) = 25.0f;
                solid.temperatureChange(i) = 2.0f;
            }
        solid.flag(0) = 0x4;
        solid.flag(1) = 0x14;
        solid.flag(2) = 0x10;
        ParticleWorldState state;
        state.m_timestep = 0.01;
        if (auto queue = solid.integrateTemperatures(state))
            queue->execute();
        for (std::size_t i = 0; i < 3 && thermal; ++i)
            EXPECT_EQ(solid.temperature(i), c.conducts ? 25.0f + 0.01f * 2.0f : 25.0f)
                << static_cast<int>(c.type) << " " << i;
        EXPECT_EQ(solid.flag(0), 0u);
        EXPECT_EQ(solid.flag(1), 0x10u);
        EXPECT_EQ(solid.flag(2), 0x10u);

        SolverGraph graph;
        solid.setupSolverGraphAfterTimestepComputation(graph);
        SolverStep* integrate = graph.findSolverStep("Integrate Temperature");
        EXPECT_EQ(integrate != nullptr, c.conducts) << static_cast<int>(c.type);
        if (integrate) {
            ASSERT_EQ(integrate->dependencies().count("Set Integration Timestep"), 1u);
            EXPECT_EQ(integrate->dependencies().at("Set Integration Timestep"), DependencyFlags::Optional);
            EXPECT_NO_THROW(graph.generateOrderedSolverSteps());
        }
    }
}

TEST(SolidVolumeSolver, TheThermalSolverRefusesTheBoundaryTypesAndKeepsItsScaleFactors)
{
    TestSolid solid;
    ThermoSolverSolidVolume& thermo = solid.thermo();
    EXPECT_EQ(thermo.heatCapacity(), 460.0);
    EXPECT_EQ(thermo.thermalConductivity(), 55.0);
    EXPECT_EQ(thermo.temperature(), 25.0);
    solid.setThermodynamicSystemType(SystemType::Closed);
    solid.fill(2, 0.5f);
    for (SystemType refused : { SystemType::ConstantTemperature, SystemType::ConstantHeatflux }) {
        MessageCapture log;
        solid.setThermodynamicSystemType(refused);
        EXPECT_EQ(solid.thermodynamicSystemType(), SystemType::Closed) << static_cast<int>(refused);
        const char* key = QMetaEnum::fromType<SystemType>().valueToKey(static_cast<int>(refused));
        const std::vector<QString> texts = log.texts(QtCriticalMsg);
        ASSERT_EQ(texts.size(), 1u) << key;
        EXPECT_TRUE(texts[0].startsWith(QStringLiteral("For volume rigid objects, system type ")))
            << texts[0].toStdString();
        EXPECT_TRUE(texts[0].endsWith(QString::fromLatin1(key) + QStringLiteral(" is not supported.")))
            << texts[0].toStdString();
    }
    // None drops the temperatures but never the volume weights, which are the solid's mass data.
    solid.setThermodynamicSystemType(SystemType::None);
    EXPECT_FALSE(thermo.temperatures().buffer()->isEnabled());
    EXPECT_FALSE(thermo.temperatureChanges().buffer()->isEnabled());
    ASSERT_TRUE(thermo.volumeScaleFactors().buffer()->isEnabled());
    EXPECT_EQ(thermo.volumeScaleFactors()[1], 0.5f);
    EXPECT_EQ(thermo.volumeScaleFactors().buffer()->flags() & 0x3u, 0x3u) << "reordered and saved with the particles";
    solid.setThermodynamicSystemType(SystemType::Isolated);
    ASSERT_TRUE(thermo.temperatures().buffer()->isEnabled());
    EXPECT_EQ(thermo.temperatures()[1], 25.0f) << "new temperatures hold the uniform one";
    EXPECT_EQ(thermo.temperatureChanges()[1], 0.0f);
    // The model follows the solid volume: distances to boundary particles are always corrected, by half a spacing
    // (a quarter, doubled, without a boundary gap).
    for (bool noGap : { true, false }) {
        solid.setNoBoundaryGap(noGap);
        thermo.preprocess();
        EXPECT_FLOAT_EQ(thermo.getThermoModelImpl().distanceOffset(), noGap ? 0.0025f : 0.005f) << noGap;
        EXPECT_EQ(thermo.getThermoModelImpl().distanceScale(), noGap ? 2.0f : 1.0f) << noGap;
    }
}

TEST(SolidVolumeSolver, HeatConductionLimitsTheTimeStepAndAZeroLimitAborts)
{
    struct Case
    {
        SystemType type;
        std::size_t particles;
        double thermalLimit;
        double expected;
    };
    for (const Case& c : {
             Case { SystemType::Closed, 0, 1e-20, 0.004 }, // no particles: no limit of heat
             Case { SystemType::None, 5, 1e-20, 0.004 },
             // Refused: the solid stays Closed and its own limit counts.
             Case { SystemType::ConstantTemperature, 5, 0.002, 0.002 },
             Case { SystemType::ConstantHeatflux, 5, 0.5, 0.004 },
             Case { SystemType::Closed, 5, 0.5, 0.004 },
             Case { SystemType::Isolated, 5, 0.001, 0.001 },
             Case { SystemType::Closed, 5, 1e-10, 1e-10 },
         }) {
        TestSolid solid;
        solid.setThermodynamicSystemType(c.type);
        solid.fill(c.particles);
        solid.setProperty("maxTimestep", 0.004);
        solid.thermo().setMaximumTimestepTemperature(c.thermalLimit);
        EXPECT_DOUBLE_EQ(solid.computeRequiredTimestep(1.0), c.expected) << static_cast<int>(c.type);
    }

    TestSolid solid;
    solid.setObjectName(QStringLiteral("Block"));
    solid.fill(5);
    solid.thermo().setMaximumTimestepTemperature(5e-11);
    Merix::Test::expectCriticalThrow<std::runtime_error>([&] { solid.computeRequiredTimestep(1.0); },
        "Computed timestep due to thermodynamics for Block is zero. Aborting the simulation.");

    // The explicit step sets the limit to the step it was built for, so it does not abort until conduction
    // lowers it.
    solid.setProperty("maxTimestep", 0.002);
    SolverGraph graph;
    solid.setupSolverGraphBeforeTimestepComputation(graph);
    ParticleWorldState state;
    graph.findSolverStep("Solid Volume Explicit Thermo")->execute(state);
    EXPECT_DOUBLE_EQ(solid.computeRequiredTimestep(1.0), 0.002);
}

TEST(SolidVolumeSolver, StatisticsReportTheTemperaturesOfTheKeptParticlesAndTheHeatContent)
{
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        std::vector<float> temperatures;
        std::vector<std::uint8_t> flags;
        std::vector<float> scales;
        float minimum, maximum, average;
    };
    for (const Case& c : {
             Case { { 10.0f, 30.0f, 500.0f, 20.0f }, { 0, 0x10, 1, 4 }, { 1, 1, 1, 1 }, 10.0f, 30.0f, 20.0f },
             // A merged particle holds the heat of its volume: the average temperature weighs it as one.
             Case { { 10.0f, 30.0f, 500.0f }, { 0, 0, 1 }, { 3, 1, 1 }, 10.0f, 30.0f, 20.0f },
             Case { { 10.0f, 30.0f }, { 1, 1 }, { 1, 1 }, inf, -inf, 0.0f }, // every particle removed
             Case { {}, {}, {}, 20.0f, 20.0f, 20.0f }, // none: the uniform temperature
         }) {
        TestSolid solid;
        solid.registerStatistics();
        solid.thermo().setTemperature(20.0, true);
        solid.setHeatCapacity(500.0);
        solid.fill(c.temperatures.size());
        // The heat content of the particles held: a removed particle's mass is summed by setMass but holds none.
        double heat = 0.0;
        for (std::size_t i = 0; i < c.temperatures.size(); ++i) {
            solid.temperature(i) = c.temperatures[i];
            solid.flag(i) = c.flags[i];
            solid.thermo().volumeScaleFactors()[i] = c.scales[i];
            if (c.flags[i] != 1)
                heat += static_cast<double>(c.scales[i]) * solid.particleVolume() * solid.restDensity() * 500.0
                    * (static_cast<double>(c.temperatures[i]) + 273.15);
        }
        solid.setMass();
        solid.computeStatistics();
        EXPECT_EQ(logged(solid.temperatureStatistic(0)), c.minimum) << c.temperatures.size();
        EXPECT_EQ(logged(solid.temperatureStatistic(1)), c.maximum) << c.temperatures.size();
        EXPECT_EQ(logged(solid.temperatureStatistic(2)), c.average) << c.temperatures.size();
        EXPECT_FLOAT_EQ(logged(solid.temperatureStatistic(3)), static_cast<float>(heat)) << c.temperatures.size();
    }

    // Particles leave after the mass was summed (a domain deletes them, the collider drops them): the heat content
    // is that of the ones left.
    TestSolid leaving;
    leaving.registerStatistics();
    leaving.setHeatCapacity(500.0);
    leaving.fill(4, 1.0f, 25.0f);
    leaving.setMass();
    leaving.computeStatistics();
    const float full = logged(leaving.temperatureStatistic(3));
    leaving.fill(1, 1.0f, 25.0f);
    leaving.computeStatistics();
    EXPECT_FLOAT_EQ(logged(leaving.temperatureStatistic(3)), full / 4.0f);

    // A solid of 2 kg at a uniform 20 °C.
    TestSolid solid;
    solid.registerStatistics();
    solid.thermo().setTemperature(20.0, true);
    solid.setHeatCapacity(500.0);
    solid.setMassValue(2.0);
    solid.computeStatistics();
    EXPECT_EQ(logged(solid.temperatureStatistic(3)), 293150.0f);
    EXPECT_EQ(logged(solid.temperatureStatistic(2)), 20.0f);

    TestSolid none;
    none.registerStatistics();
    none.setThermodynamicSystemType(SystemType::None);
    none.fill(2);
    none.computeStatistics();
    for (std::size_t k = 0; k < 4; ++k)
        EXPECT_TRUE(none.temperatureStatistic(k)->statisticsSnapshot().empty()) << k;
    EXPECT_EQ(none.temperatureStatistic(2)->displayNames().size(), 1u);
}

TEST(SolidVolumeSolver, ColouringByTemperatureFallsBackOnTheUniformTemperature)
{
    const auto colour = [](TestSolid& solid, std::size_t i) {
        return solid.columns().getTypedBuffer<Color32>("Color")->typedData()[i];
    };
    TestSolid uniform;
    uniform.setThermodynamicSystemType(SystemType::None);
    uniform.thermo().setTemperature(40.0, true);
    uniform.fill(3);
    uniform.colorizeParticles();
    EXPECT_EQ(uniform.getColorGradientLabel(), QStringLiteral("Temperature"));
    EXPECT_DOUBLE_EQ(uniform.minColoringRange(), 40.0);
    EXPECT_DOUBLE_EQ(uniform.maxColoringRange(), 40.0);
    EXPECT_EQ(colour(uniform, 0), colour(uniform, 2));

    TestSolid graded;
    graded.fill(3);
    for (std::size_t i = 0; i < 3; ++i)
        graded.temperature(i) = 10.0f * static_cast<float>(i + 1);
    graded.colorizeParticles();
    EXPECT_EQ(graded.getColorGradientLabel(), QStringLiteral("Temperature"));
    EXPECT_DOUBLE_EQ(graded.minColoringRange(), 10.0);
    EXPECT_DOUBLE_EQ(graded.maxColoringRange(), 30.0);
    EXPECT_NE(colour(graded, 0), colour(graded, 2));
}

TEST(SolidVolumeSolver, ManyThreadsFindTheSameTemperatureExtremesAsOne)
{
    const std::size_t count = 5003;
    const auto run = [count](int threads) {
        Merix::Test::MaxThreadsGuard guard(threads);
        TestSolid solid;
        solid.registerStatistics();
        solid.fill(count);
        for (std::size_t i = 0; i < count; ++i) {
            // Extremes far from both ends of the range, and removed particles beyond them.
            solid.temperature(i) = static_cast<float>((i * 7919) % 1000) - 300.0f;
            solid.flag(i) = i % 13 == 0 ? 1 : 0;
        }
        solid.temperature(2601) = -900.0f;
        solid.temperature(1300) = 5000.0f; // removed: 1300 = 13 × 100
        solid.computeStatistics();
        return std::vector<float> { logged(solid.temperatureStatistic(0)), logged(solid.temperatureStatistic(1)),
            logged(solid.temperatureStatistic(2)) };
    };
    const std::vector<float> one = run(1);
    EXPECT_EQ(one[0], -900.0f);
    EXPECT_LT(one[1], 5000.0f);
    for (const int threads : { 2, 3, 8 }) {
        const std::vector<float> many = run(threads);
        EXPECT_EQ(many[0], one[0]) << threads;
        EXPECT_EQ(many[1], one[1]) << threads;
        EXPECT_NEAR(many[2], one[2], 1e-4f) << threads;
    }
}
