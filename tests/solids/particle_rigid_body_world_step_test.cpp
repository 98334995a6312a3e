// The particle rigid-body world as a rigid-body world: its settings and statistics, how it follows the liquids'
// spacing, its time-step limit and its step (explicit update, errors, integration).

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "common/replay_mpi_backend.h"
#include "core/fields/gravity.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/property_meta_info.h"
#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/particle_rigid_body_world.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/statistics/statistic_register_item.h"
#include "core/workers/mpi_world.h"
#include "solids/solid_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::quatd;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MessageCapture;
using Merix::Test::ProbeSolid;
using Merix::Test::ReplayMpiBackend;
using Merix::Test::RigidScene;

namespace ParticleRigidBodyWorldStepTest {

namespace {

using State = Node::NodeState;
constexpr double kNoLimit = std::numeric_limits<double>::max();
const std::string kNoLiquid = "Rigid body solver: Please insert a least one fluid solver to enable solving of "
                              "particle-based rigid body dynamics.";

/// The value last logged to the object's statistic `name` (any reduction); NaN when none was logged.
float lastLogged(const StatisticUser& user, const std::string& name)
{
    for (const StatisticRegisterItemBase* item : user.registeredStatistics())
        if (item->metaInfos()[0]->identifier().name() == name && !item->statisticsSnapshot().empty())
            return item->statisticsSnapshot().begin()->second.value().toFloat();
    return std::numeric_limits<float>::quiet_NaN();
}

/// A scene with the world attached and, unless asked otherwise, one liquid.
struct StepScene
{
    explicit StepScene(bool withLiquid = true)
    {
        if (withLiquid)
            liquid = addLiquid();
        world.setScene(&s.scene);
        // The boundary spacing of the figures below, whatever the liquid's default.
        world.setRigidSpacing(0.05);
    }
    SphLiquidSolver* addLiquid()
    {
        return static_cast<SphLiquidSolver*>(s.managed.create(QStringLiteral("Merix Solver")));
    }
    /// A solid of mass 2 with a unit tensor and `particles` boundary particles at its position.
    ProbeSolid* add(Rigid::RigidType type = Rigid::dynamic, State behavior = State::active, std::size_t particles = 4)
    {
        ProbeSolid* solid = s.add(QStringLiteral("Solid%1").arg(s.rigids.objects().size()), type, behavior);
        solid->setUseUserDefinedInertiaTensor(true);
        solid->setMass(2.0);
        if (!solid->particleRigidBodyObject())
            solid->addParticleRigidBodyPhysicsObject();
        RigidParticleSubsampling* cell = solid->getUniformSamplingForLevel(0)->getSubsampling(0);
        cell->particleSet().resize(particles);
        std::fill_n(cell->positionRef().data(), particles, vec3f(0.0f, 0.0f, 0.0f));
        return solid;
    }
    void step(double dt)
    {
        world.updateExplicitForces(dt);
        world.updateImplicitForces(dt);
        world.integrate(dt);
    }
    float logged(const std::string& name) const { return lastLogged(world, name); }

    RigidScene s;
    SphLiquidSolver* liquid = nullptr;
    ParticleRigidBodyWorld world { &s.rigids };
};

} // namespace

TEST(ParticleRigidBodyWorldSetup, ElevenSettingsWithTheirTextsDefaultsAndIndexOrder)
{
    RigidScene s;
    ParticleRigidBodyWorld world(&s.rigids);
    world.initializeProperties();
    EXPECT_EQ(world.objectName(), "particle_rigid_body");
    EXPECT_EQ(world.uniqueID(), 53u);
    EXPECT_FALSE(world.propertyMetaInfo(QStringLiteral("objectName"))->m_ShowInPropertyEditor);
    EXPECT_FALSE(world.propertyMetaInfo(QStringLiteral("behavior"))->m_ShowInPropertyEditor);
    const PropertyMetaInfo* osd = world.propertyMetaInfo(QStringLiteral("showDetailedStatsInOSD"));
    EXPECT_EQ(osd->m_DisplayName, "show detailed stats");
    EXPECT_EQ(osd->m_Group, "OSD Settings");
    EXPECT_EQ(osd->m_Description, "If enabled, additional statistics are shown in the OSD.");

    struct Row
    {
        const char* name;
        const char* display;
        QVariant value;
        const char* help;
    };
    // In index order.
    const std::vector<Row> rows = {
        { "restVolume", "rest density factor", 0.7,
            "A rigid particle without any rigid neighbors of other objects does have this value times the rest "
            "density as its density." },
        { "cflNumber", "CFL", 1.0,
            "The CFL number. Larger values allow for larger timesteps. Result will not be accurate for values "
            "greater 1." },
        { "frictionType", "friction model", QVariant::fromValue(ParticleRigidBodyWorld::FrictionType::Visocsity), "" },
        { "omega", "relaxation factor", 0.5,
            "Relaxation factor used by the relaxed Jacobi solver for solving the rigid body system of equations." },
        { "maxIterations", "max. iterations", 100, "Maxmimum number of iterations done by the rigid body solver." },
        { "minIterations", "min. iterations", 1, "Minimum number of iterations done by the rigid body solver." },
        { "allowedError", "max. avg. error", 0.1,
            "Maximum tolerated density error percentage averaged for rigid particles in contact. If the solver gets "
            "under this value, it stops iterating." },
        { "useNeighborsForAiiComputation", "use neighbors for a_ii computation", false,
            "If on, the movement of neighboring objects are considered when computing a_ii." },
        { "useMassRatioForAiiComputation", "use mass for a_ii computation", false,
            "If on, a_ii is scaled based on the maximum mass ratio with regard to neighboring objects." },
        { "useAdaptiveTimestep", "adaptive time step", true, "If off, the maximum timestep will always be used." },
        { "maxTimestep", "max. time step", 1.0, "The maximum timestep that is used." },
    };
    const QMetaObject* meta = world.metaObject();
    const int first = meta->indexOfProperty("restVolume");
    ASSERT_GE(first, 0);
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Row& row = rows[k];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(meta->indexOfProperty(row.name), first + static_cast<int>(k));
        EXPECT_EQ(world.property(row.name), row.value);
        const PropertyMetaInfo* info = world.propertyMetaInfo(QString::fromLatin1(row.name));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_DisplayName, row.display);
        EXPECT_EQ(info->m_Group, "General");
        EXPECT_EQ(info->m_Description, row.help);
        EXPECT_EQ(info->m_DefaultValue, row.value);
        EXPECT_FALSE(info->m_Keyable);
    }
    // The stored keys of the friction model, spelled as in scene files.
    const QMetaEnum keys = QMetaEnum::fromType<ParticleRigidBodyWorld::FrictionType>();
    EXPECT_STREQ(keys.valueToKey(0), "Visocsity");
    EXPECT_STREQ(keys.valueToKey(1), "CouloumbFriction");
    EXPECT_TRUE(
        world.setProperty("frictionType", QVariant::fromValue(ParticleRigidBodyWorld::FrictionType::CouloumbFriction)));
    EXPECT_TRUE(world.setProperty("maxIterations", -3)) << "no clamping";
    EXPECT_EQ(world.property("maxIterations"), -3);
}

TEST(ParticleRigidBodyWorldSetup, TwelveStatisticsInOrderWithTheirReductionsAndFlags)
{
    RigidScene s;
    ParticleRigidBodyWorld world(&s.rigids);
    EXPECT_TRUE(world.showStatistics());
    EXPECT_TRUE(world.showTimings());
    struct Row
    {
        const char* name;
        bool sum;
        bool granular;
    };
    const std::vector<Row> rows = { { "Energy", true, false }, { "Prepare Update", false, false },
        { "Explicit Update", false, false }, { "Dynamic Particles", false, false }, { "Particles", false, false },
        { "Integration", false, false }, { "Friction Time Step", false, true }, { "CFL Time Step", false, true },
        { "Required Time Step", false, false }, { "Iterations", false, false },
        { "Prepare Solver System", false, false }, { "Contact Points", false, false } };
    const std::vector<const StatisticRegisterItemBase*> all = world.registeredStatistics();
    ASSERT_GE(all.size(), rows.size());
    const auto* tail = &all[all.size() - rows.size()];
    for (std::size_t k = 0; k < rows.size(); ++k) {
        SCOPED_TRACE(rows[k].name);
        const StatisticMetaInfo& info = *tail[k]->metaInfos()[0];
        EXPECT_EQ(info.identifier().name(), rows[k].name);
        EXPECT_EQ(info.identifier().reductionType(),
            rows[k].sum ? StatisticType::Sum().reductionType() : StatisticType::None().reductionType());
        EXPECT_EQ(info.m_msgTypes.testFlag(StatisticMetaInfo::MsgGranularStatistic), rows[k].granular);
    }
}

TEST(ParticleRigidBodyWorldSetup, TheSynchronizerIsRegisteredForTheWorldsLifetime)
{
    ReplayMpiBackend::Traffic traffic;
    ReplayMpiBackend::Installed backend(2, 0, &traffic);
    RigidScene s;
    const auto registered = [](const MPI::SynchronizationDomain* domain) {
        const auto& domains = MPI::World::Instance()->synchronizationDomains();
        return std::find(domains.begin(), domains.end(), domain) != domains.end();
    };
    const MPI::SynchronizationDomain* domain = nullptr;
    {
        ParticleRigidBodyWorld world(&s.rigids);
        domain = &world.mpiSynchronizer();
        EXPECT_TRUE(registered(domain));
        EXPECT_EQ(world.mpiSynchronizer().queryRadius(), 0.0);
    }
    EXPECT_FALSE(registered(domain));
}

TEST(ParticleRigidBodyWorldSetup, TheSpacingFollowsTheLiquidConnectedOrChangedLast)
{
    StepScene w(false);
    EXPECT_EQ(w.world.numConnectedFluids(), 0u);
    EXPECT_EQ(w.world.rigidSpacing(), 0.05) << "no liquid, the default";

    SphLiquidSolver* first = w.addLiquid();
    ASSERT_NE(first, nullptr);
    first->setSpacing(0.1);
    first->setNoBoundaryGap(true);
    w.world.setScene(&w.s.scene);
    EXPECT_EQ(w.world.numConnectedFluids(), 1u) << "a second attachment counts the liquids anew";
    EXPECT_DOUBLE_EQ(w.world.rigidSpacing(), 0.05);
    EXPECT_DOUBLE_EQ(w.world.mpiSynchronizer().queryRadius(), 1.7);

    Q_EMIT first->rigidSpacingChanged(0.02);
    EXPECT_DOUBLE_EQ(w.world.rigidSpacing(), 0.02) << "later changes follow";
    EXPECT_DOUBLE_EQ(w.world.mpiSynchronizer().queryRadius(), 34 * 0.02);

    SphLiquidSolver* second = w.addLiquid();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(w.world.numConnectedFluids(), 2u) << "a new liquid connects itself";
    EXPECT_DOUBLE_EQ(w.world.rigidSpacing(), second->rigidSpacing()) << "the last connected wins";
    Q_EMIT first->rigidSpacingChanged(0.03);
    EXPECT_DOUBLE_EQ(w.world.rigidSpacing(), 0.03) << "so does the last changed";

    ProbeSolid* solid = w.add();
    EXPECT_NE(solid->particleRigidBodyObject(), nullptr) << "a new solid gets its body";
    ASSERT_TRUE(w.s.managed.remove(second));
    EXPECT_EQ(w.world.numConnectedFluids(), 1u);
    ASSERT_TRUE(w.s.managed.remove(solid));
    EXPECT_EQ(w.world.numConnectedFluids(), 1u) << "a deleted solid is no liquid";
}

TEST(ParticleRigidBodyWorldSetup, TheRequiredStepFollowsTheSettingsOnceADynamicSolidIsThere)
{
    StepScene w;
    w.world.setProperty("useAdaptiveTimestep", false);
    EXPECT_EQ(w.world.requiredTimestep(), kNoLimit) << "no dynamic solid, even without adaptive steps";
    w.add(Rigid::stationary);
    w.world.updateExplicitForces(0.01);
    EXPECT_EQ(w.world.requiredTimestep(), kNoLimit);
    EXPECT_TRUE(std::isnan(w.logged("Required Time Step"))) << "nothing logged";

    ProbeSolid* moving = w.add();
    w.world.updateExplicitForces(0.01);
    EXPECT_EQ(w.world.requiredTimestep(), 1.0) << "maxTimestep when not adaptive";
    w.world.setProperty("useAdaptiveTimestep", true);
    EXPECT_EQ(w.world.requiredTimestep(), 1.0) << "at rest: no limit of its own";
    EXPECT_EQ(w.logged("CFL Time Step"), 10000.0f);
    EXPECT_EQ(w.logged("Friction Time Step"), 10000.0f);
    EXPECT_EQ(w.logged("Required Time Step"), 10000.0f);

    moving->setLinearVelocity(vec3d(0.0, 25.025, 0.0));
    w.world.updateExplicitForces(0.01);
    EXPECT_NEAR(w.world.requiredTimestep(), 0.002, 1e-15) << "0.05 × 1.001 / 25.025";
    w.world.setProperty("maxTimestep", 0.001);
    EXPECT_EQ(w.world.requiredTimestep(), 0.001);
}

TEST(ParticleRigidBodyWorldStep, AScriptedSolidsParticleSpeedLimitsTheStep)
{
    StepScene w;
    w.add();
    ProbeSolid* scripted = w.add(Rigid::scripted);
    scripted->setMaxSpeed(2.0);
    ProbeSolid* guided = w.add(Rigid::guided);
    guided->setMaxSpeed(100.0);
    w.world.updateExplicitForces(0.01);
    EXPECT_FLOAT_EQ(w.logged("CFL Time Step"), 0.025025f);
    EXPECT_NEAR(w.world.requiredTimestep(), 0.025025, 1e-15) << "guided solids are not asked";
}

TEST(ParticleRigidBodyWorldStep, ADynamicBoxFallsOneStepUnderGravity)
{
    StepScene w;
    ProbeSolid* box = w.add();
    box->setPosition(vec3d(1.0, 2.0, 3.0));
    Gravity gravity;
    gravity.setGravity(vec3d(0.0, 0.0, -9.81));
    ConnectionSlotInterface::connect(&gravity.forceFieldOutputSlot(), &box->forceFieldInputSlot());
    w.step(0.01);

    const vec3d v = box->linearVelocity();
    EXPECT_NEAR(v[0], 0.0, 1e-15);
    EXPECT_NEAR(v[2], -0.0981, 1e-12);
    const vec3d x = box->globalPosition();
    EXPECT_NEAR(x[0], 1.0, 1e-12);
    EXPECT_NEAR(x[2], 3.0 - 0.000981, 1e-12) << "the new velocity moves it";
    EXPECT_EQ(box->angularVelocity(), vec3d(0.0, 0.0, 0.0));
    EXPECT_EQ(w.logged("Dynamic Particles"), 4.0f);
    EXPECT_EQ(w.logged("Particles"), 4.0f);
    // Energy at the start of the step: at rest at height 3 under 9.81 with mass 2.
    EXPECT_NEAR(w.logged("Energy"), 2.0 * 9.81 * 3.0, 1e-4);
    EXPECT_NEAR(lastLogged(*box, "Potential Energy"), 2.0 * 9.81 * 3.0, 1e-4);
}

TEST(ParticleRigidBodyWorldStep, FreezesAndTheQuaternionUpdate)
{
    StepScene w;
    ProbeSolid* solid = w.add();
    solid->setAngularVelocity(vec3d(0.0, 0.0, 2.0));
    w.step(0.1);
    // q' = (1, 0, 0, 0) + 0.1 · (0, 0, 0, 1), normalised.
    const quatd q = solid->globalOrientation();
    const double n = std::sqrt(1.0 + 0.01);
    EXPECT_NEAR(q.w(), 1.0 / n, 1e-12);
    EXPECT_NEAR(q.z(), 0.1 / n, 1e-12);
    EXPECT_NEAR(q.x(), 0.0, 1e-15);

    ProbeSolid* frozen = w.add();
    for (const char* axis : { "freezeRotationX", "freezeRotationY", "freezeRotationZ" })
        frozen->setProperty(axis, true);
    frozen->setAngularVelocity(vec3d(1.0, 2.0, 3.0));
    const quatd before = frozen->globalOrientation();
    w.step(0.1);
    EXPECT_EQ(frozen->angularVelocity(), vec3d(0.0, 0.0, 0.0));
    const quatd after = frozen->globalOrientation();
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(after[i], before[i], 1e-15);
}

TEST(ParticleRigidBodyWorldStep, InactiveAndNonDynamicSolidsAreNotMoved)
{
    StepScene w;
    ProbeSolid* resting = w.add(Rigid::dynamic, State::inactive);
    ProbeSolid* stationary = w.add(Rigid::stationary);
    for (ProbeSolid* solid : { resting, stationary })
        solid->setLinearVelocity(vec3d(1.0, 0.0, 0.0));
    stationary->setLinearVelocity(vec3d(1.0, 0.0, 0.0));
    w.step(0.1);
    EXPECT_EQ(w.world.numDynamicObjects(), 1u) << "an inactive dynamic solid counts";
    for (ProbeSolid* solid : { resting, stationary })
        EXPECT_EQ(solid->globalPosition(), vec3d(0.0, 0.0, 0.0)) << solid->objectName().toStdString();
    EXPECT_EQ(w.logged("Dynamic Particles"), 0.0f);
    EXPECT_EQ(w.logged("Particles"), 8.0f);
}

TEST(ParticleRigidBodyWorldStep, TheStepStopsWithItsErrorTexts)
{
    {
        SCOPED_TRACE("mass 0, also when inactive");
        StepScene w;
        w.add(Rigid::dynamic, State::inactive)->setMass(0.0);
        expectCriticalThrow<std::runtime_error>(
            [&] { w.world.updateExplicitForces(0.01); }, "Cannot simulate dynamic object Solid0 with mass 0.");
    }
    {
        SCOPED_TRACE("no liquid");
        StepScene w(false);
        ProbeSolid* solid = w.add();
        solid->setLinearVelocity(vec3d(1.0, 0.0, 0.0));
        expectCriticalThrow<std::runtime_error>([&] { w.world.updateExplicitForces(0.01); }, kNoLiquid);
        EXPECT_EQ(solid->globalPosition(), vec3d(0.0, 0.0, 0.0));
    }
    {
        SCOPED_TRACE("a distributed run without dynamic sampling");
        StepScene w;
        w.add();
        ReplayMpiBackend::Traffic traffic;
        ReplayMpiBackend::Installed backend(2, 0, &traffic);
        expectCriticalThrow<std::runtime_error>([&] { w.world.updateExplicitForces(0.01); },
            "Dynamic sampling must be enabled for MPI simulations involving dynamic rigid bodies. Please enable it "
            "for all dynamic rigid bodies.");
    }
}

TEST(ParticleRigidBodyWorldStep, AScriptedSolidWithAnAccelerationIsReportedAtEveryIntegration)
{
    StepScene w;
    w.add();
    ProbeSolid* scripted = w.add(Rigid::scripted, State::inactive);
    w.world.updateExplicitForces(0.01);
    scripted->particleRigidBodyObject()->m_explicitLinearAcceleration = vec3d(0.0, 1.0, 0.0);
    const QString text
        = QStringLiteral("Solid1: Explicit acceleration not zero although object is scripted. Check your code!");
    for (int step = 0; step < 2; ++step) {
        MessageCapture capture;
        w.world.integrate(0.01);
        EXPECT_TRUE(capture.contains(QtCriticalMsg, text)) << "integration " << step;
    }
    EXPECT_EQ(scripted->globalPosition(), vec3d(0.0, 0.0, 0.0));
}

} // namespace ParticleRigidBodyWorldStepTest
