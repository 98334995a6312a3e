// The periodic boundary: the maps between its two planes, the solver's links, plane sizes, settings and steps,
// its ghosts with their on-demand columns, and the teleportation of liquid particles across the planes.

#include "common/expect_critical.h"
#include "common/max_threads_guard.h"
#include "core/domains/periodic_boundary_plane.h"
#include "core/objects/connection_slot_interface.h"
#include "core/solvers/periodic_boundary_solver.h"
#include "core/solvers/periodic_plane_mapping.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "core/utility/math/quat.h"
#include "solvers/merix_solver_test_support.h"
#include "solvers/test_particle_solver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Test {
namespace {

using Core::ConnectionSlotInterface;
using Core::MerixSolver;
using Core::PeriodicBoundaryPlane;
using Core::PeriodicBoundarySolver;
using Math::matrix33f;
using Math::quatd;
using Math::vec3d;
using Math::vec3f;

const double kHalf = std::sqrt(0.5);
/// Quarter turns; a plane's normal is its local −y axis and faces the liquid.
const quatd kIdentity(1.0, 0.0, 0.0, 0.0);
const quatd kZPlus90(kHalf, 0.0, 0.0, kHalf); // normal +x
const quatd kZMinus90(kHalf, 0.0, 0.0, -kHalf); // normal −x
const quatd kXPlus90(kHalf, kHalf, 0.0, 0.0); // normal −z
const quatd kZ180(0.0, 0.0, 0.0, 1.0); // normal +y
constexpr double kLength = 5.0;

void expectNear(const vec3f& actual, const vec3f& expected, const std::string& what, float tolerance = 1e-5f)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << what << ", component " << k;
}

void place(PeriodicBoundaryPlane& plane, const vec3d& position, const quatd& orientation)
{
    plane.setGlobalOrientation(orientation);
    plane.setPosition(position);
    plane.updateWorldTransform();
}

/// A liquid, a periodic boundary solver and two planes of one initialised scene; the planes enclose the liquid
/// along x (first at 0 turned by +90° about z, normal +x; second at L turned by −90°, normal −x) unless a test
/// places them otherwise. The default spacing makes the planes 0.5 thick, so box faces lie on values exact in
/// floats.
struct PeriodicScene
{
    explicit PeriodicScene(double spacing = 0.0625)
    {
        fluid = host.add(QStringLiteral("Liquid"));
        fluid->setSpacing(spacing);
        periodic = dynamic_cast<PeriodicBoundarySolver*>(host.scene.createObject(
            QStringLiteral("Periodic boundary solver"), QStringLiteral("Periodic"), Core::Constants::InitMode::New, 0));
        first = newPlane(QStringLiteral("First"));
        second = newPlane(QStringLiteral("Second"));
        place(*first, vec3d(0.0, 0.0, 0.0), kZPlus90);
        place(*second, vec3d(kLength, 0.0, 0.0), kZMinus90);
    }

    PeriodicBoundaryPlane* newPlane(const QString& name)
    {
        auto* plane = dynamic_cast<PeriodicBoundaryPlane*>(host.scene.createObject(
            QStringLiteral("Periodic boundary plane"), name, Core::Constants::InitMode::New, 0));
        EXPECT_NE(plane, nullptr);
        plane->setScale(vec3d(2.0, 1.0, 2.0));
        return plane;
    }

    void connectAll()
    {
        ConnectionSlotInterface::connect_throw(&first->periodicBoundaryDomainOutputSlot(), &periodic->firstPlaneSlot());
        ConnectionSlotInterface::connect_throw(
            &second->periodicBoundaryDomainOutputSlot(), &periodic->secondPlaneSlot());
        ConnectionSlotInterface::connect_throw(&fluid->particlesOutputSlot(), &periodic->particlesSlot());
    }

    /// Replaces the liquid's particles: positions, velocities (0 unless given), IDs 10 + i, "Flags" 0 unless given.
    void setFluid(const std::vector<vec3f>& positions, const std::vector<vec3f>& velocities = {},
        const std::vector<std::uint8_t>& flags = {})
    {
        Core::BufferSet& set = fluid->particleColumns();
        set.resize(positions.size());
        for (std::size_t i = 0; i < positions.size(); ++i) {
            set.getTypedBuffer<vec3f>("Position")->typedData()[i] = positions[i];
            set.getTypedBuffer<vec3f>("Velocity")->typedData()[i] = i < velocities.size() ? velocities[i] : vec3f();
            set.getTypedBuffer<unsigned int>("ID")->typedData()[i] = 10u + static_cast<unsigned int>(i);
            set.getTypedBuffer<std::uint8_t>("Flags")->typedData()[i] = i < flags.size() ? flags[i] : 0;
        }
    }

    template <class T>
    T& fluidItem(const char* column, std::size_t i)
    {
        return fluid->particleColumns().getTypedBuffer<T>(column)->typedData()[i];
    }
    template <class T>
    T& ghostItem(const char* column, std::size_t j)
    {
        return periodic->particleColumns().getTypedBuffer<T>(column)->typedData()[j];
    }

    MerixSolverScene host;
    MerixSolver* fluid = nullptr;
    PeriodicBoundarySolver* periodic = nullptr;
    PeriodicBoundaryPlane* first = nullptr;
    PeriodicBoundaryPlane* second = nullptr;
};

// The maps between the planes.

TEST(PeriodicPlaneMapping, PointsAndDirectionsCrossBetweenThePlanes)
{
    struct Case
    {
        const char* name;
        quatd firstOrientation;
        vec3d secondPosition;
        quatd secondOrientation;
        vec3f point; // from the first plane
        vec3f mappedPoint;
        vec3f direction;
        vec3f mappedDirection;
    };
    const Case cases[] = {
        // Parallel planes facing each other: only x moves, directions are kept.
        { "facing each other along x", kZPlus90, vec3d(kLength, 0.0, 0.0), kZMinus90, vec3f(-0.1f, 0.3f, 0.2f),
            vec3f(4.9f, 0.3f, 0.2f), vec3f(-1.0f, 0.5f, 2.0f), vec3f(-1.0f, 0.5f, 2.0f) },
        // The same planes turned by half a turn each: the maps do not depend on which side the normals face.
        { "facing away along x", kZMinus90, vec3d(kLength, 0.0, 0.0), kZPlus90, vec3f(-0.1f, 0.3f, 0.2f),
            vec3f(4.9f, 0.3f, 0.2f), vec3f(-1.0f, 0.5f, 2.0f), vec3f(-1.0f, 0.5f, 2.0f) },
        // A quarter turn between the planes: along the first normal (−y) becomes against the second normal (−z).
        { "turned by 90 degrees", kIdentity, vec3d(kLength, 0.0, 0.0), kXPlus90, vec3f(0.0f, 0.1f, 0.0f),
            vec3f(5.0f, 0.0f, -0.1f), vec3f(0.0f, -2.0f, 0.0f), vec3f(0.0f, 0.0f, 2.0f) },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PeriodicBoundaryPlane first;
        PeriodicBoundaryPlane second;
        place(first, vec3d(0.0, 0.0, 0.0), c.firstOrientation);
        place(second, c.secondPosition, c.secondOrientation);
        const Core::PeriodicBoundary::Transformer t(&first, &second);
        expectNear(Core::PeriodicBoundary::apply(t.m_positionFirstToSecond, c.point), c.mappedPoint, "point");
        expectNear(
            Core::PeriodicBoundary::apply(t.m_velocityFirstToSecond, c.direction), c.mappedDirection, "direction");
        // The way back undoes both.
        expectNear(Core::PeriodicBoundary::apply(t.m_positionSecondToFirst, c.mappedPoint), c.point, "point back");
        expectNear(
            Core::PeriodicBoundary::apply(t.m_velocitySecondToFirst, c.mappedDirection), c.direction, "direction back");
    }
}

TEST(PeriodicPlaneMapping, TheBoxTestCountsTheFacesAsInside)
{
    PeriodicBoundaryPlane plane;
    plane.setScale(vec3d(2.0, 0.5, 4.0));
    place(plane, vec3d(1.0, 0.0, 0.0), kIdentity);
    // The half of the cloning box behind the plane (+y, away from the normal): x in [0, 2], y in [0, 0.25],
    // z in [−2, 2].
    const Core::OBB box = plane.teleportationVolume();
    struct Case
    {
        vec3f point;
        bool inside;
    };
    const Case cases[] = {
        { vec3f(1.0f, 0.125f, 0.0f), true },
        { vec3f(2.0f, 0.25f, 2.0f), true }, // a corner
        { vec3f(1.0f, 0.0f, -2.0f), true }, // on the plane
        { vec3f(1.0f, 0.26f, 0.0f), false },
        { vec3f(1.0f, -0.01f, 0.0f), false }, // in front of the plane
        { vec3f(2.01f, 0.1f, 0.0f), false },
        { vec3f(0.0f, 0.1f, -2.01f), false },
    };
    for (const Case& c : cases)
        EXPECT_EQ(Core::PeriodicBoundary::isInside(box, c.point), c.inside)
            << c.point[0] << ", " << c.point[1] << ", " << c.point[2];
}

// The solver's links and settings.

TEST(PeriodicBoundarySolver, OffersTwoPlaneInputsAndOneLiquidInputInsteadOfTheLiquidsSlots)
{
    PeriodicScene s;
    const Core::Node::SlotMap& slots = *s.periodic->getSlotMap();
    for (const char* gone : { "ParticleEmitter", "BoundaryDomain", "ForceField", "Air" })
        EXPECT_EQ(slots.findSlot(QString::fromLatin1(gone), false), nullptr) << gone;
    EXPECT_EQ(slots.findSlot(QStringLiteral("DeletedParticles"), true), nullptr);
    EXPECT_EQ(slots.findSlot(QStringLiteral("PeriodicBoundaryDomain"), false), &s.periodic->firstPlaneSlot());
    EXPECT_EQ(slots.findSlot(QStringLiteral("PeriodicBoundaryDomain_1"), false), &s.periodic->secondPlaneSlot());
    EXPECT_EQ(slots.findSlot(QStringLiteral("Particles"), false), &s.periodic->particlesSlot());
    EXPECT_EQ(s.periodic->particlesSlot().numAllowedConnections(), 1);

    EXPECT_EQ(s.periodic->coloring(), Core::ParticleSolver::None);
    EXPECT_EQ(s.periodic->color(), Core::Color32(255, 0, 200, 255));
    EXPECT_FALSE(s.periodic->applyPositionIntegration());
    EXPECT_TRUE(s.periodic->denyDefaultConnections());
    EXPECT_TRUE(s.periodic->deferBVHConstruction());
    EXPECT_FALSE(s.periodic->supportsRefinement());
    EXPECT_FALSE(s.periodic->needsParticleSynchronization());
    EXPECT_EQ(s.periodic->findPhaseMaster(), s.periodic);

    // Only a main liquid is a source of ghosts; a second liquid is refused by the limit.
    TestParticleSolver plain;
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&plain.particlesOutputSlot(), &s.periodic->particlesSlot()));
    EXPECT_FALSE(s.periodic->isReady());
    s.connectAll();
    EXPECT_TRUE(s.periodic->isReady());
    EXPECT_EQ(s.periodic->fluidSolver(), s.fluid);
    EXPECT_EQ(s.periodic->findPhaseMaster(), s.fluid);
    MerixSolver* second = s.host.add(QStringLiteral("Second liquid"));
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&second->particlesOutputSlot(), &s.periodic->particlesSlot()));

    ConnectionSlotInterface::disconnect(&s.fluid->particlesOutputSlot(), &s.periodic->particlesSlot());
    EXPECT_FALSE(s.periodic->isReady());
    EXPECT_EQ(s.periodic->fluidSolver(), nullptr);
}

TEST(PeriodicBoundarySolver, BothPlanesTakeTheLastScaleWithEightLiquidSpacingsOfThickness)
{
    PeriodicScene s(0.05);
    s.first->setScale(vec3d(3.0, 1.0, 4.0));
    ConnectionSlotInterface::connect_throw(&s.first->periodicBoundaryDomainOutputSlot(), &s.periodic->firstPlaneSlot());
    EXPECT_EQ(s.first->scale(), vec3d(3.0, 0.0, 4.0)) << "no liquid yet";
    ConnectionSlotInterface::connect_throw(&s.fluid->particlesOutputSlot(), &s.periodic->particlesSlot());
    EXPECT_EQ(s.first->scale(), vec3d(3.0, 0.4, 4.0)) << "one plane is enough";
    // The plane connected second takes over the first one's x and z.
    ConnectionSlotInterface::connect_throw(
        &s.second->periodicBoundaryDomainOutputSlot(), &s.periodic->secondPlaneSlot());
    EXPECT_EQ(s.second->scale(), vec3d(3.0, 0.4, 4.0));
    // A changed x on either plane reaches the other; y keeps the required thickness.
    s.second->setScale(vec3d(6.0, 9.0, 4.0));
    EXPECT_EQ(s.first->scale(), vec3d(6.0, 0.4, 4.0));
    EXPECT_EQ(s.second->scale(), vec3d(6.0, 0.4, 4.0));
    // The liquid's spacing counts through the solver's own spacing change.
    s.fluid->setSpacing(0.1);
    s.periodic->setSpacing(0.1);
    EXPECT_EQ(s.first->scale(), vec3d(6.0, 0.8, 4.0));

    // A second periodic boundary of a finer liquid sharing the first plane: the coarser liquid sets both.
    MerixSolver* fine = s.host.add(QStringLiteral("Fine"));
    fine->setSpacing(0.02);
    auto* other = dynamic_cast<PeriodicBoundarySolver*>(s.host.scene.createObject(
        QStringLiteral("Periodic boundary solver"), QStringLiteral("Other"), Core::Constants::InitMode::New, 0));
    PeriodicBoundaryPlane* third = s.newPlane(QStringLiteral("Third"));
    ConnectionSlotInterface::connect_throw(&fine->particlesOutputSlot(), &other->particlesSlot());
    ConnectionSlotInterface::connect_throw(&s.first->periodicBoundaryDomainOutputSlot(), &other->firstPlaneSlot());
    ConnectionSlotInterface::connect_throw(&third->periodicBoundaryDomainOutputSlot(), &other->secondPlaneSlot());
    EXPECT_DOUBLE_EQ(third->scale()[1], 0.8);
    EXPECT_DOUBLE_EQ(s.first->scale()[1], 0.8);

    // Without a liquid the thickness goes back to 0 with the next change.
    ConnectionSlotInterface::disconnect(&s.fluid->particlesOutputSlot(), &s.periodic->particlesSlot());
    ConnectionSlotInterface::disconnect(&fine->particlesOutputSlot(), &other->particlesSlot());
    s.second->setScale(vec3d(6.0, 0.4, 5.0));
    EXPECT_EQ(s.first->scale(), vec3d(6.0, 0.0, 5.0));
}

TEST(PeriodicBoundarySolver, ShowsOnlyItsAppearanceAndFollowsTheLiquidsPhysics)
{
    PeriodicScene s;
    Core::PropertyMetaInfo* coloring = s.periodic->propertyMetaInfo(QStringLiteral("coloring"));
    ASSERT_NE(coloring, nullptr);
    const std::vector<int> offered = coloring->m_EnumInfo.enabledEntries();
    EXPECT_EQ(offered,
        (std::vector<int> { Core::ParticleSolver::None, Core::ParticleSolver::xPositionBased,
            Core::ParticleSolver::yPositionBased, Core::ParticleSolver::zPositionBased }));
    EXPECT_FALSE(s.periodic->isPropertyGroupEnabled(QStringLiteral("Physics")));
    std::set<QString> appearance;
    s.periodic->forAllPropertiesInGroup(
        "Appearance", [&appearance](const QMetaProperty& p) { appearance.insert(QString::fromLatin1(p.name())); },
        true);
    EXPECT_TRUE(appearance.count(QStringLiteral("coloring")));
    for (const auto& [index, info] : s.periodic->propertyMetaInfos().toStdMap()) {
        const QString name = QString::fromLatin1(s.periodic->metaObject()->property(index).name());
        EXPECT_EQ(info.m_ShowInPropertyEditor, appearance.count(name) == 1) << name.toStdString();
        if (!appearance.count(name)) {
            EXPECT_FALSE(info.m_Keyable) << name.toStdString();
        }
    }

    // Physics settings follow the liquid at every preprocessing; the integration stays off.
    s.connectAll();
    s.fluid->setProperty("bulkModulus", 12345.0);
    s.fluid->setProperty("applyPositionIntegration", true);
    s.periodic->setProperty("pressureInitialValue", 0.9);
    s.periodic->preprocess();
    EXPECT_DOUBLE_EQ(s.periodic->bulkModulus(), 12345.0);
    EXPECT_DOUBLE_EQ(s.periodic->pressureInitialValue(), s.fluid->pressureInitialValue());
    EXPECT_FALSE(s.periodic->applyPositionIntegration());
    EXPECT_TRUE(s.fluid->applyPositionIntegration());
}

TEST(PeriodicBoundarySolver, AddsOnlyPreprocessingAndALateTeleportationStep)
{
    PeriodicScene s;
    s.connectAll();
    Core::SolverGraph before;
    s.periodic->setupSolverGraphBeforeTimestepComputation(before);
    ASSERT_EQ(before.steps().size(), 1u);
    EXPECT_NE(before.findSolverStep("Preprocess"), nullptr);

    Core::SolverGraph after;
    s.periodic->setupSolverGraphAfterTimestepComputation(after);
    ASSERT_EQ(after.steps().size(), 1u);
    auto* step = dynamic_cast<Core::CompositeDeferredSolverStep*>(
        after.findSolverStep(PeriodicBoundarySolver::kTeleportationStep));
    ASSERT_NE(step, nullptr);
    EXPECT_EQ(step->priority(), 1);
    ASSERT_EQ(step->dependencies().count("Solvers: Integrate Positions"), 1u);
    EXPECT_EQ(static_cast<std::uint32_t>(step->dependencies().at("Solvers: Integrate Positions")), 3u);
    EXPECT_EQ(step->instances().size(), 1u);
    // A second solver shares the step; without the integration step the graph still orders.
    auto* other = dynamic_cast<PeriodicBoundarySolver*>(s.host.scene.createObject(
        QStringLiteral("Periodic boundary solver"), QStringLiteral("Other"), Core::Constants::InitMode::New, 0));
    other->setupSolverGraphAfterTimestepComputation(after);
    EXPECT_EQ(step->instances().size(), 2u);
    after.generateOrderedSolverSteps();

    Core::SolverGraph clash;
    clash.getOrCreateSolverStep<Core::CompositeSynchronizedSolverStep>(PeriodicBoundarySolver::kTeleportationStep);
    expectCriticalThrow<std::runtime_error>([&] { s.periodic->setupSolverGraphAfterTimestepComputation(clash); },
        "A solver step with the name Periodic Boundary Particle Teleportation already exists, but has the wrong type!");
}

// Ghosts.

/// A connected scene whose solver has its simulation columns.
struct GhostScene : PeriodicScene
{
    GhostScene()
    {
        connectAll();
        periodic->prepareForSimulation();
    }
    std::size_t ghosts() const { return periodic->getNumParticles(); }
};

TEST(PeriodicBoundaryGhosts, LiquidNearEitherPlaneIsCopiedToTheOtherPlane)
{
    for (const int threads : { 1, 3 }) {
        SCOPED_TRACE(threads);
        MaxThreadsGuard guard(threads);
        GhostScene s;
        EXPECT_DOUBLE_EQ(s.periodic->spacing(), s.fluid->spacing());
        // The cloning volumes reach 0.25 to each side of x = 0 and x = 5.
        s.setFluid({ vec3f(0.1f, 0.3f, -0.2f), vec3f(2.5f, 0.0f, 0.0f), vec3f(4.85f, 0.0f, 0.5f),
                       vec3f(0.0f, 0.0f, 0.0f), vec3f(0.05f, 0.0f, 0.0f), vec3f(-0.15f, 0.9f, 0.9f) },
            {}, { 0, 0, 0x40, 1, 0x04, 0 });
        s.periodic->generateBoundaryParticles();

        struct Ghost
        {
            unsigned int originalIndex;
            unsigned int id;
            vec3f position;
            std::uint8_t flags;
        };
        const Ghost expected[] = {
            { 0, 20, vec3f(5.1f, 0.3f, -0.2f), 0 },
            { 2, 25, vec3f(-0.15f, 0.0f, 0.5f), 0x40 },
            { 4, 28, vec3f(5.05f, 0.0f, 0.0f), 0x04 },
            { 5, 30, vec3f(4.85f, 0.9f, 0.9f), 0 },
        };
        ASSERT_EQ(s.ghosts(), std::size(expected));
        ASSERT_EQ(s.periodic->observedParticles().size(), std::size(expected));
        for (std::size_t j = 0; j < std::size(expected); ++j) {
            SCOPED_TRACE(j);
            EXPECT_EQ(s.ghostItem<unsigned int>("Original index", j), expected[j].originalIndex);
            EXPECT_EQ(s.ghostItem<unsigned int>("ID", j), expected[j].id);
            expectNear(s.ghostItem<vec3f>("Position", j), expected[j].position, "position");
            EXPECT_EQ(s.ghostItem<std::uint8_t>("Flags", j), expected[j].flags);
        }
        // Planes enclosing the liquid along y (their boxes exact in floats): a source on the faces of a box is copied.
        place(*s.first, vec3d(0.0, 0.0, 0.0), kZ180);
        place(*s.second, vec3d(0.0, kLength, 0.0), kIdentity);
        s.setFluid({ vec3f(1.0f, 0.25f, -1.0f), vec3f(-1.0f, 4.75f, 1.0f) });
        s.periodic->generateBoundaryParticles();
        ASSERT_EQ(s.ghosts(), 2u);
        expectNear(s.ghostItem<vec3f>("Position", 0), vec3f(1.0f, 5.25f, -1.0f), "face of the first box");
        expectNear(s.ghostItem<vec3f>("Position", 1), vec3f(-1.0f, -0.25f, 1.0f), "face of the second box");
        // Moved away from both planes: the ghosts go.
        s.setFluid({ vec3f(2.0f, 2.0f, 0.0f) });
        s.periodic->generateBoundaryParticles();
        EXPECT_EQ(s.ghosts(), 0u);
    }
}

TEST(PeriodicBoundaryGhosts, AParticleInBothVolumesGetsTheFirstPlanesGhostFirst)
{
    GhostScene s;
    place(*s.second, vec3d(0.1, 0.0, 0.0), kZPlus90);
    s.setFluid({ vec3f(0.05f, 0.0f, 0.0f), vec3f(0.0f, 0.5f, 0.0f) });
    s.periodic->generateBoundaryParticles();
    ASSERT_EQ(s.ghosts(), 4u);
    const unsigned int ids[] = { 20, 21, 22, 23 };
    for (std::size_t j = 0; j < 4; ++j)
        EXPECT_EQ(s.ghostItem<unsigned int>("ID", j), ids[j]) << j;
    EXPECT_EQ(s.periodic->observedParticles()[1].planeIndex, 1);

    // Only ID and Position are listed in a ghost's information.
    for (const auto& column : s.periodic->particleColumns().buffers()) {
        if (!column->isEnabled())
            continue;
        const bool listed = (column->flags() & Core::BufferSet::kFlagParticleInfo) != 0;
        EXPECT_EQ(listed, column->name() == "ID" || column->name() == "Position") << column->name();
    }
}

TEST(PeriodicBoundaryGhosts, NothingIsBuiltWhileInactiveNotReadyOrWithoutTheGhostColumn)
{
    GhostScene s;
    s.setFluid({ vec3f(0.1f, 0.0f, 0.0f) });
    s.periodic->setBehavior(Core::Node::NodeState::inactive);
    s.periodic->onPrepareBuildOwnBVH();
    EXPECT_EQ(s.ghosts(), 0u);
    s.periodic->setBehavior(Core::Node::NodeState::active);
    s.periodic->onPrepareBuildOwnBVH();
    EXPECT_EQ(s.ghosts(), 1u);

    PeriodicScene unprepared;
    unprepared.connectAll();
    unprepared.setFluid({ vec3f(0.1f, 0.0f, 0.0f) });
    unprepared.periodic->generateBoundaryParticles();
    EXPECT_EQ(unprepared.periodic->getNumParticles(), 0u) << "no \"Original index\" before the preparation";
}

TEST(PeriodicBoundaryGhosts, RequestedColumnsAreFilledFromTheSourcesInTheGhostsFrame)
{
    GhostScene s;
    // A quarter turn between the planes: first at the origin with normal −y, second at x = 5 with normal +x; the
    // liquid lies on the normals' sides. The map from the first plane turns by −90° about z, the map back by +90°.
    place(*s.first, vec3d(0.0, 0.0, 0.0), kIdentity);
    place(*s.second, vec3d(kLength, 0.0, 0.0), kZPlus90);
    s.fluid->particleColumns().addUniqueBuffer<matrix33f>("stress", false);
    s.periodic->particleColumns().addUniqueBuffer<matrix33f>("stress", false);
    s.fluid->particleColumns().addUniqueBuffer<double>("mismatch", false);
    s.periodic->particleColumns().addUniqueBuffer<float>("mismatch", false);
    const vec3f v(1.0f, 2.0f, 0.0f);
    // In front of the first plane, in front of the second plane, and behind the second plane.
    s.setFluid({ vec3f(0.3f, -0.1f, 0.2f), vec3f(5.1f, 0.3f, -0.1f), vec3f(4.9f, 0.3f, 0.0f) }, { v, v, v });
    s.fluidItem<float>("Density", 0) = 998.0f;
    s.fluidItem<float>("Density", 1) = 1002.0f;
    matrix33f stress;
    stress(0, 0) = 0.0f;
    stress(1, 1) = 0.0f;
    stress(0, 1) = 2.0f; // column 1 along +x
    stress(2, 2) = 3.0f; // column 2 along +z
    s.fluidItem<matrix33f>("stress", 0) = stress;
    s.fluidItem<double>("mismatch", 0) = 7.0;
    s.periodic->generateBoundaryParticles();
    ASSERT_EQ(s.ghosts(), 3u);
    const vec3f ghostPositions[] = { vec3f(4.9f, -0.3f, 0.2f), vec3f(-0.3f, 0.1f, -0.1f), vec3f(-0.3f, -0.1f, 0.0f) };
    for (std::size_t j = 0; j < 3; ++j)
        expectNear(s.ghostItem<vec3f>("Position", j), ghostPositions[j], "ghost position");

    // The requests reach the ghosts through the liquid's synchroniser.
    for (const char* column : { "Velocity", "Density", "stress", "mismatch", "Position" })
        s.fluid->getParticleSynchronizer()->queueSyncNeighborParticles(column, 1);
    // Ghost 1 lies behind the first plane, in its teleportation volume, and turns back by +90°; ghost 2 lies in
    // neither and turns like ghost 0, although its source is at the second plane.
    const vec3f velocities[] = { vec3f(2.0f, -1.0f, 0.0f), vec3f(-2.0f, 1.0f, 0.0f), vec3f(2.0f, -1.0f, 0.0f) };
    for (std::size_t j = 0; j < 3; ++j)
        expectNear(s.ghostItem<vec3f>("Velocity", j), velocities[j], "velocity " + std::to_string(j));
    EXPECT_EQ(s.ghostItem<float>("Density", 0), 998.0f);
    EXPECT_EQ(s.ghostItem<float>("Density", 1), 1002.0f);
    // Each column is turned, none is multiplied from the right.
    const matrix33f turned = s.ghostItem<matrix33f>("stress", 0);
    expectNear(turned.column(0), vec3f(0.0f, 0.0f, 0.0f), "stress column 0");
    expectNear(turned.column(1), vec3f(0.0f, -2.0f, 0.0f), "stress column 1");
    expectNear(turned.column(2), vec3f(0.0f, 0.0f, 3.0f), "stress column 2");
    EXPECT_EQ(s.ghostItem<float>("mismatch", 0), 0.0f) << "a column of another element type is not copied";
    expectNear(s.ghostItem<vec3f>("Position", 0), ghostPositions[0], "positions only come from the rebuild");

    // A liquid that lost particles since the rebuild is not read past its end.
    s.ghostItem<float>("Density", 2) = -1.0f;
    s.fluid->particleColumns().resize(1);
    s.fluid->getParticleSynchronizer()->queueSyncNeighborParticles("Density", 1);
    EXPECT_EQ(s.ghostItem<float>("Density", 2), -1.0f);
}

// Teleportation.

TEST(PeriodicBoundaryTeleportation, ParticlesInATeleportationVolumeMoveToTheOtherPlane)
{
    for (const int threads : { 1, 3 }) {
        SCOPED_TRACE(threads);
        MaxThreadsGuard guard(threads);
        GhostScene s;
        // The teleportation volumes reach 0.25 beyond each plane: x in [−0.25, 0] and [5, 5.25].
        s.setFluid({ vec3f(-0.1f, 0.0f, 0.0f), vec3f(-0.15f, 0.5f, 0.5f), vec3f(0.05f, 0.0f, 0.0f),
                       vec3f(-0.1f, 0.0f, 0.0f), vec3f(5.1f, -0.3f, 0.0f), vec3f(-0.3f, 0.0f, 0.0f) },
            { vec3f(-1.0f, 0.0f, 0.0f), vec3f(-1.0f, 2.0f, 0.0f), vec3f(-1.0f, 0.0f, 0.0f), vec3f(-1.0f, 0.0f, 0.0f),
                vec3f(1.0f, 0.0f, 0.0f), vec3f(-1.0f, 0.0f, 0.0f) },
            { 0, 0, 0, 1, 0x40, 0 });
        s.fluidItem<float>("Density", 0) = 997.0f;
        Core::ParticleWorldState state;
        std::unique_ptr<ParallelUtils::AbstractQueue> queue = s.periodic->teleportParticles(state);
        ASSERT_NE(queue, nullptr);
        queue->execute();

        struct Expected
        {
            vec3f position;
            vec3f velocity;
        };
        const Expected expected[] = {
            { vec3f(4.9f, 0.0f, 0.0f), vec3f(-1.0f, 0.0f, 0.0f) },
            { vec3f(4.85f, 0.5f, 0.5f), vec3f(-1.0f, 2.0f, 0.0f) },
            { vec3f(0.05f, 0.0f, 0.0f), vec3f(-1.0f, 0.0f, 0.0f) }, // inside the domain
            { vec3f(-0.1f, 0.0f, 0.0f), vec3f(-1.0f, 0.0f, 0.0f) }, // deleted
            { vec3f(0.1f, -0.3f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) }, // through the second plane
            { vec3f(-0.3f, 0.0f, 0.0f), vec3f(-1.0f, 0.0f, 0.0f) }, // beyond the volume
        };
        for (std::size_t i = 0; i < std::size(expected); ++i) {
            SCOPED_TRACE(i);
            expectNear(s.fluidItem<vec3f>("Position", i), expected[i].position, "position");
            expectNear(s.fluidItem<vec3f>("Velocity", i), expected[i].velocity, "velocity");
            EXPECT_EQ(s.fluidItem<unsigned int>("ID", i), 10u + i);
        }
        EXPECT_EQ(s.fluidItem<float>("Density", 0), 997.0f);
        EXPECT_TRUE(s.fluid->m_hasTeleportedParticles);

        // Planes enclosing the liquid along y, whose boxes are exact in floats: a particle on the outer face moves.
        place(*s.first, vec3d(0.0, 0.0, 0.0), kZ180);
        place(*s.second, vec3d(0.0, kLength, 0.0), kIdentity);
        s.setFluid({ vec3f(1.0f, -0.25f, 1.0f), vec3f(-1.0f, 5.25f, 0.0f) }, { vec3f(0.0f, -1.0f, 0.0f) });
        queue = s.periodic->teleportParticles(state);
        queue->execute();
        expectNear(s.fluidItem<vec3f>("Position", 0), vec3f(1.0f, 4.75f, 1.0f), "face of the first volume");
        expectNear(s.fluidItem<vec3f>("Velocity", 0), vec3f(0.0f, -1.0f, 0.0f), "velocity");
        expectNear(s.fluidItem<vec3f>("Position", 1), vec3f(-1.0f, 0.25f, 0.0f), "face of the second volume");
    }
}

TEST(PeriodicBoundaryTeleportation, LiquidBetweenTwoFacingPlanesStaysBetweenThemAndWraps)
{
    // The first plane at x = 0 turned by +90° about z, the second at x = 2 turned by −90°: their normals face the
    // liquid between them.
    GhostScene s;
    place(*s.first, vec3d(0.0, 0.0, 0.0), kZPlus90);
    place(*s.second, vec3d(2.0, 0.0, 0.0), kZMinus90);
    expectNear(Math::cast<float>(s.first->normal()), vec3f(1.0f, 0.0f, 0.0f), "first normal");
    expectNear(Math::cast<float>(s.second->normal()), vec3f(-1.0f, 0.0f, 0.0f), "second normal");

    struct Case
    {
        const char* what;
        vec3f position;
        vec3f velocity;
        vec3f expectedPosition;
    };
    const Case cases[] = {
        { "inside near the first plane", vec3f(0.05f, 0.0f, 0.0f), vec3f(-1.0f, 0.0f, 0.0f), vec3f(0.05f, 0.0f, 0.0f) },
        { "inside near the second plane", vec3f(1.95f, 0.1f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), vec3f(1.95f, 0.1f, 0.0f) },
        { "in the middle", vec3f(1.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f), vec3f(1.0f, 0.0f, 0.0f) },
        { "through the first plane", vec3f(-0.05f, 0.3f, 0.2f), vec3f(-1.0f, 0.0f, 0.0f), vec3f(1.95f, 0.3f, 0.2f) },
        { "through the second plane", vec3f(2.05f, -0.3f, 0.1f), vec3f(1.0f, 0.5f, 0.0f), vec3f(0.05f, -0.3f, 0.1f) },
    };
    std::vector<vec3f> positions;
    std::vector<vec3f> velocities;
    for (const Case& c : cases) {
        positions.push_back(c.position);
        velocities.push_back(c.velocity);
    }
    s.setFluid(positions, velocities);
    Core::ParticleWorldState state;
    std::unique_ptr<ParallelUtils::AbstractQueue> queue = s.periodic->teleportParticles(state);
    ASSERT_NE(queue, nullptr);
    queue->execute();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        expectNear(s.fluidItem<vec3f>("Position", i), cases[i].expectedPosition, "position");
        expectNear(s.fluidItem<vec3f>("Velocity", i), cases[i].velocity, "velocity");
        EXPECT_EQ(s.fluidItem<unsigned int>("ID", i), 10u + i);
    }

    // The liquid near each plane finds its neighbours beyond the other plane.
    s.periodic->generateBoundaryParticles();
    ASSERT_EQ(s.ghosts(), 4u);
    const vec3f ghostPositions[]
        = { vec3f(2.05f, 0.0f, 0.0f), vec3f(-0.05f, 0.1f, 0.0f), vec3f(-0.05f, 0.3f, 0.2f), vec3f(2.05f, -0.3f, 0.1f) };
    for (std::size_t j = 0; j < std::size(ghostPositions); ++j)
        expectNear(s.ghostItem<vec3f>("Position", j), ghostPositions[j], "ghost " + std::to_string(j));
}

TEST(PeriodicBoundaryTeleportation, OnlyAReadyWorkingInstanceTeleports)
{
    Core::ParticleWorldState state;
    PeriodicScene unready;
    EXPECT_EQ(unready.periodic->teleportParticles(state), nullptr);

    // A liquid without particles still gets a queue and its marks.
    GhostScene empty;
    auto queue = empty.periodic->teleportParticles(state);
    ASSERT_NE(queue, nullptr);
    queue->execute();
    EXPECT_TRUE(empty.fluid->m_hasTeleportedParticles);

    // A distributed run: the solver that has a worker copy and the remote copy neither listen nor teleport.
    PeriodicScene s;
    auto make = [&s](const char* name) {
        return dynamic_cast<PeriodicBoundarySolver*>(s.host.scene.createObject(
            QStringLiteral("Periodic boundary solver"), QString::fromLatin1(name), Core::Constants::InitMode::New, 0));
    };
    PeriodicBoundarySolver* worker = make("Periodic_local");
    PeriodicBoundarySolver* remote = make("Periodic_remote");
    s.periodic->linkMpiCompanions(worker, remote);
    EXPECT_FALSE(s.periodic->isWorkingInstance());
    EXPECT_TRUE(worker->isWorkingInstance());
    EXPECT_FALSE(remote->isWorkingInstance());
    for (PeriodicBoundarySolver* solver : { s.periodic, worker, remote }) {
        ConnectionSlotInterface::connect_throw(&s.first->periodicBoundaryDomainOutputSlot(), &solver->firstPlaneSlot());
        ConnectionSlotInterface::connect_throw(
            &s.second->periodicBoundaryDomainOutputSlot(), &solver->secondPlaneSlot());
        ConnectionSlotInterface::connect_throw(&s.fluid->particlesOutputSlot(), &solver->particlesSlot());
    }
    auto* synchronizer
        = dynamic_cast<Core::ParticleSolver::SolverParticleSynchronizer*>(s.fluid->getParticleSynchronizer());
    ASSERT_NE(synchronizer, nullptr);
    EXPECT_EQ(synchronizer->listeners(), std::vector<Core::ParticleSolver::RequestBufferListener*> { worker });
    EXPECT_EQ(s.periodic->teleportParticles(state), nullptr);
    EXPECT_EQ(remote->teleportParticles(state), nullptr);
    EXPECT_NE(worker->teleportParticles(state), nullptr);
}

TEST(PeriodicBoundarySolver, ADestroyedSolverLeavesNoListenerBehind)
{
    PeriodicScene s;
    auto* synchronizer
        = dynamic_cast<Core::ParticleSolver::SolverParticleSynchronizer*>(s.fluid->getParticleSynchronizer());
    ASSERT_NE(synchronizer, nullptr);
    s.connectAll();
    EXPECT_EQ(synchronizer->listeners().size(), 1u);
    EXPECT_TRUE(s.host.scene.deleteObject(s.periodic, false));
    EXPECT_TRUE(synchronizer->listeners().empty());
    EXPECT_EQ(s.first->periodicBoundaryDomainOutputSlot().size(), 0u);
    s.fluid->getParticleSynchronizer()->queueSyncNeighborParticles("Velocity", 1);

    // A liquid deleted first leaves the solver unready.
    PeriodicScene t;
    t.connectAll();
    EXPECT_TRUE(t.host.scene.deleteObject(t.fluid, false));
    EXPECT_EQ(t.periodic->fluidSolver(), nullptr);
    EXPECT_FALSE(t.periodic->isReady());
    Core::ParticleWorldState state;
    EXPECT_EQ(t.periodic->teleportParticles(state), nullptr);
}

TEST(PeriodicBoundarySolver, TheWorkerCopyTakesTheLiquidsWorkerCopyAtPreparation)
{
    PeriodicScene s;
    const auto make = [&s](const QString& type, const char* name) {
        return s.host.scene.createObject(type, QString::fromLatin1(name), Core::Constants::InitMode::New, 0);
    };
    const QString periodicType = QStringLiteral("Periodic boundary solver");
    auto* worker = dynamic_cast<PeriodicBoundarySolver*>(make(periodicType, "Periodic_local"));
    auto* remote = dynamic_cast<PeriodicBoundarySolver*>(make(periodicType, "Periodic_remote"));
    s.periodic->linkMpiCompanions(worker, remote);
    auto* fluidWorker = dynamic_cast<MerixSolver*>(make(QStringLiteral("Merix Solver"), "Liquid_local"));
    auto* fluidRemote = dynamic_cast<MerixSolver*>(make(QStringLiteral("Merix Solver"), "Liquid_remote"));
    s.fluid->linkMpiCompanions(fluidWorker, fluidRemote);
    fluidWorker->setSpacing(0.04);
    ConnectionSlotInterface::connect_throw(&s.first->periodicBoundaryDomainOutputSlot(), &worker->firstPlaneSlot());
    ConnectionSlotInterface::connect_throw(&s.second->periodicBoundaryDomainOutputSlot(), &worker->secondPlaneSlot());
    ConnectionSlotInterface::connect_throw(&s.fluid->particlesOutputSlot(), &worker->particlesSlot());

    worker->prepareForSimulation();
    EXPECT_EQ(worker->fluidSolver(), fluidWorker);
    EXPECT_EQ(s.fluid->particlesOutputSlot().size(), 0u);
    EXPECT_DOUBLE_EQ(worker->spacing(), 0.04);
    const auto listenersOf = [](MerixSolver* liquid) {
        return dynamic_cast<Core::ParticleSolver::SolverParticleSynchronizer*>(liquid->getParticleSynchronizer())
            ->listeners();
    };
    EXPECT_TRUE(listenersOf(s.fluid).empty());
    EXPECT_EQ(listenersOf(fluidWorker), std::vector<Core::ParticleSolver::RequestBufferListener*> { worker });
}

} // namespace
} // namespace Merix::Test
