// The open boundary plane and its companion boundary solver: defaults, the companion's life with the liquid's
// connection, what follows the plane, the subscriptions that must end with the companion, the preparation
// before a run and the recolouring; the periodic boundary plane's boxes and its solvers' inputs.

#include "core/domains/periodic_boundary_plane.h"
#include "core/objects/property_meta_info.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/solvers/boundary_solver.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/open_boundary_plane.h"
#include "core/solvers/periodic_boundary_solver.h"
#include "core/utility/math/quat.h"

#include <gtest/gtest.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaProperty>
#include <QtCore/QPointer>

#include <cmath>
#include <vector>

namespace Merix::Test {
namespace {

using Core::BoundarySolver;
using Core::ConnectionSlotInterface;
using Core::MerixSolver;
using Core::OpenBoundaryPlane;
using Core::PeriodicBoundaryPlane;
using Math::vec3d;

constexpr Core::Color32 kPlaneColor(255, 0, 200, 255);

void expectNear(const vec3d& actual, const vec3d& expected, double tolerance = 1e-9)
{
    for (int k = 0; k < 3; ++k)
        EXPECT_NEAR(actual[k], expected[k], tolerance) << "component " << k;
}

TEST(OpenBoundaryPlane, ANewPlaneHasItsDefaultsAndNoParticles)
{
    Core::MerixCore::registerCustomQVariantTypes();
    OpenBoundaryPlane plane;
    EXPECT_EQ(plane.thickness(), 3.0);
    EXPECT_TRUE(plane.useRestDensity());
    EXPECT_EQ(plane.velocityOperation(), BoundarySolver::copy);
    EXPECT_EQ(plane.spacingFactor(), 1.025);
    EXPECT_EQ(plane.collisionFactor(), 1.15);
    EXPECT_FALSE(plane.showParticles());
    EXPECT_EQ(plane.color(), kPlaneColor);
    EXPECT_EQ(plane.companion(), nullptr);
    EXPECT_EQ(plane.getNumParticles(), 0u);
    EXPECT_EQ(plane.numRenderedParticles(), 0u);
    EXPECT_EQ(plane.particleRadius(), 1.0);
    // Generic particle-array callers read the set without asking for a companion.
    const Core::ParticleArray& array = plane;
    ASSERT_NE(array.particlesConst(), nullptr);
    EXPECT_EQ(array.particlesConst()->numItems(), 0u);
    EXPECT_EQ(array.getNumParticleChunks(), 0u);

    // Neither force fields nor materials connect; the boundary output takes one liquid.
    EXPECT_EQ(plane.forceFieldInputSlot().numAllowedConnections(), 0);
    EXPECT_EQ(plane.materialInputSlot().numAllowedConnections(), 0);
    EXPECT_EQ(plane.boundaryDomainOutputSlot().numAllowedConnections(), 1);
    EXPECT_EQ(plane.getSlotMap()->findSlot(QStringLiteral("BoundaryDomain"), true), &plane.boundaryDomainOutputSlot());

    plane.setUseRestDensity(0.0);
    EXPECT_FALSE(plane.useRestDensity());
    plane.setUseRestDensity(0.25);
    EXPECT_TRUE(plane.useRestDensity());

    plane.initializeProperties();
    for (const char* name :
        { "thickness", "useRestDensity", "velocityOperation", "spacingFactor", "collisionFactor", "showParticles" }) {
        SCOPED_TRACE(name);
        const Core::PropertyMetaInfo* info = plane.propertyMetaInfo(QString::fromLatin1(name));
        ASSERT_NE(info, nullptr);
        EXPECT_FALSE(info->m_Keyable);
    }
    EXPECT_EQ(plane.propertyMetaInfo(QStringLiteral("spacing")), nullptr) << "the spacing mirror is not shown";
    EXPECT_TRUE(plane.propertyGroups().contains(QStringLiteral("Settings")));
}

TEST(OpenBoundaryPlane, AConnectionOutsideAScenePlacesNoCompanion)
{
    OpenBoundaryPlane plane;
    MerixSolver liquid(nullptr);
    ConnectionSlotInterface::connect_throw(&plane.boundaryDomainOutputSlot(), &liquid.boundaryDomainInputSlot());
    EXPECT_EQ(plane.companion(), nullptr);
    plane.setThickness(2.0);
    plane.setSpacing(0.1);
    plane.prepareForSimulation();
    EXPECT_EQ(plane.getNumParticles(), 0u);
    MerixSolver second(nullptr);
    EXPECT_FALSE(
        ConnectionSlotInterface::tryConnect(&plane.boundaryDomainOutputSlot(), &second.boundaryDomainInputSlot()));
}

/// A set-up scene with a main liquid and an open boundary plane connected to it.
struct PlaneScene : testing::Test
{
    PlaneScene()
    {
        scene.setInitialized();
        liquid = dynamic_cast<MerixSolver*>(scene.createObject(
            QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Core::Constants::InitMode::New, 0));
        plane = dynamic_cast<OpenBoundaryPlane*>(scene.createObject(
            QStringLiteral("Open boundary plane"), QStringLiteral("Open"), Core::Constants::InitMode::New, 0));
        if (plane && liquid && plane->boundaryDomainOutputSlot().size() == 0)
            ConnectionSlotInterface::connect_throw(
                &plane->boundaryDomainOutputSlot(), &liquid->boundaryDomainInputSlot());
    }

    /// The boundary solvers in the scene's node table.
    std::vector<BoundarySolver*> companions() const
    {
        std::vector<BoundarySolver*> found;
        for (const auto& [id, node] : scene.nodes())
            if (auto* solver = dynamic_cast<BoundarySolver*>(node))
                found.push_back(solver);
        return found;
    }
    void disconnect()
    {
        ConnectionSlotInterface::disconnect(&plane->boundaryDomainOutputSlot(), &liquid->boundaryDomainInputSlot());
    }
    static void destroyDeletedObjects() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    Core::Scene scene;
    MerixSolver* liquid = nullptr;
    OpenBoundaryPlane* plane = nullptr;
};

TEST_F(PlaneScene, ALiquidGetsExactlyOneHiddenCompanionInThePlanesPoseAndColour)
{
    ASSERT_NE(liquid, nullptr);
    ASSERT_NE(plane, nullptr);
    ASSERT_EQ(plane->boundaryDomainOutputSlot().size(), 1u);
    const std::vector<BoundarySolver*> found = companions();
    ASSERT_EQ(found.size(), 1u);
    BoundarySolver* companion = plane->companion();
    ASSERT_EQ(companion, found.front());

    EXPECT_FALSE(companion->isListedInScene());
    EXPECT_FALSE(companion->saveToSceneFile());
    EXPECT_FALSE(companion->cacheData());
    EXPECT_EQ(companion->renderMode(), Core::Spatial::RenderMode::invisible);
    EXPECT_FALSE(companion->showStatistics());
    EXPECT_FALSE(companion->showTimings());
    EXPECT_EQ(companion->color(), kPlaneColor);
    EXPECT_EQ(companion->properties(), plane->boundaryProperties());
    EXPECT_EQ(plane->spacing(), companion->spacing());
    EXPECT_EQ(plane->particleRadius(), 0.5 * companion->spacing());

    // The companion is a layer 2 · thickness · e thick, e = spacing factor × spacing; the plane takes its scale.
    const double e = 1.025 * companion->spacing();
    expectNear(companion->scale(), vec3d(1.0, 6.0 * e, 1.0));
    EXPECT_EQ(plane->scale(), companion->scale());

    plane->setPosition(vec3d(1.0, 2.0, 3.0));
    plane->updateWorldTransform();
    expectNear(companion->globalPosition(), vec3d(1.0, 2.0, 3.0));
    plane->setOrientation(Math::eulerd(0.0, 0.0, 90.0));
    plane->updateWorldTransform();
    const Math::quatd& q = plane->globalOrientation();
    const Math::quatd& r = companion->globalOrientation();
    EXPECT_NEAR(std::abs(q.w() * r.w() + q.x() * r.x() + q.y() * r.y() + q.z() * r.z()), 1.0, 1e-12);

    // Either side's scale change ends with the scale the companion settles on.
    plane->setScale(vec3d(4.0, 1.0, 5.0));
    expectNear(companion->scale(), vec3d(4.0, 6.0 * e, 5.0));
    EXPECT_EQ(plane->scale(), companion->scale());
    companion->setScale(vec3d(0.001, 0.5, 2.0));
    expectNear(plane->scale(), vec3d(e, 6.0 * e, 2.0));
    EXPECT_EQ(plane->scale(), companion->scale());
}

TEST_F(PlaneScene, SettingsReachTheCompanionAsOneRecord)
{
    BoundarySolver* companion = plane->companion();
    ASSERT_NE(companion, nullptr);
    plane->setThickness(5.0);
    plane->setVelocityOperation(BoundarySolver::interpolate);
    plane->setUseRestDensity(0.0);
    plane->setCollisionFactor(1.5);
    EXPECT_EQ(companion->properties(), plane->boundaryProperties());
    EXPECT_EQ(companion->properties().velocityOperation, BoundarySolver::interpolate);
    EXPECT_FALSE(companion->properties().useRestDensity);

    // A new spacing goes to the companion, whose geometry and report follow.
    plane->setSpacing(0.05);
    EXPECT_EQ(companion->spacing(), 0.05);
    EXPECT_EQ(plane->spacing(), 0.05);
    expectNear(plane->scale(), vec3d(1.0, 2.0 * 5.0 * 1.025 * 0.05, 1.0));
    companion->setSpacing(0.04);
    EXPECT_EQ(plane->spacing(), 0.04);
    // Through the meta-object as well.
    ASSERT_TRUE(plane->setProperty("thickness", 2.0));
    EXPECT_EQ(companion->properties().thickness, 2.0);
}

TEST_F(PlaneScene, DisconnectingDeletesTheCompanionAndEndsEverySubscription)
{
    QPointer<BoundarySolver> former = plane->companion();
    ASSERT_FALSE(former.isNull());
    const vec3d formerPosition = former->globalPosition();
    const vec3d formerScale = former->scale();
    const BoundarySolver::Properties formerRecord = former->properties();

    disconnect();
    EXPECT_EQ(plane->companion(), nullptr);
    EXPECT_TRUE(companions().empty());
    EXPECT_EQ(plane->getNumParticles(), 0u);
    EXPECT_EQ(plane->particlesConst()->numItems(), 0u);
    // The scene destroys the companion only later; until then nothing of the plane may reach it.
    ASSERT_FALSE(former.isNull());
    plane->setPosition(vec3d(7.0, 0.0, 0.0));
    plane->updateWorldTransform();
    plane->setScale(vec3d(3.0, 3.0, 3.0));
    plane->setThickness(9.0);
    plane->setSpacing(0.3);
    liquid->setSpacing(0.07);
    Q_EMIT former->particlesChanged();
    EXPECT_EQ(former->globalPosition(), formerPosition);
    EXPECT_EQ(former->scale(), formerScale);
    EXPECT_EQ(former->properties(), formerRecord);
    EXPECT_EQ(plane->scale(), vec3d(3.0, 3.0, 3.0));
    destroyDeletedObjects();
    EXPECT_TRUE(former.isNull());

    // A reconnection makes one new companion, and only that one follows the plane.
    ConnectionSlotInterface::connect_throw(&plane->boundaryDomainOutputSlot(), &liquid->boundaryDomainInputSlot());
    ASSERT_EQ(companions().size(), 1u);
    BoundarySolver* next = plane->companion();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->properties().thickness, 9.0);
    plane->setPosition(vec3d(0.0, 1.0, 0.0));
    plane->updateWorldTransform();
    expectNear(next->globalPosition(), vec3d(0.0, 1.0, 0.0));
}

TEST_F(PlaneScene, ACompanionDeletedByAnyoneElseIsLetGo)
{
    QPointer<BoundarySolver> companion = plane->companion();
    ASSERT_FALSE(companion.isNull());
    const vec3d position = companion->globalPosition();
    ASSERT_TRUE(scene.deleteObject(companion.data(), true));
    EXPECT_EQ(plane->companion(), nullptr);
    plane->setPosition(vec3d(5.0, 5.0, 5.0));
    plane->updateWorldTransform();
    EXPECT_EQ(companion->globalPosition(), position);
    EXPECT_EQ(plane->particleRadius(), 1.0);
    destroyDeletedObjects();
    EXPECT_TRUE(companion.isNull());
    // Disconnecting afterwards has nothing left to delete.
    disconnect();
    EXPECT_TRUE(companions().empty());
}

TEST_F(PlaneScene, DeletingThePlaneDeletesItsCompanion)
{
    QPointer<BoundarySolver> companion = plane->companion();
    ASSERT_FALSE(companion.isNull());
    ASSERT_TRUE(scene.deleteObject(plane, true));
    EXPECT_TRUE(companions().empty());
    destroyDeletedObjects();
    EXPECT_TRUE(companion.isNull());
    EXPECT_EQ(liquid->boundaryDomainInputSlot().size(), 0u);
}

TEST_F(PlaneScene, PreparationCopiesTheLiquidsPhysicsButNeverIntegratesPositions)
{
    BoundarySolver* companion = plane->companion();
    ASSERT_NE(companion, nullptr);
    ASSERT_TRUE(liquid->setProperty("restDensity", 1234.0));
    ASSERT_NE(companion->property("restDensity").toDouble(), 1234.0);
    plane->prepareForSimulation();

    int compared = 0;
    liquid->forAllPropertiesInGroup(
        "Physics",
        [&](const QMetaProperty& property) {
            if (QByteArray(property.name()) == "applyPositionIntegration")
                return;
            ++compared;
            EXPECT_EQ(companion->property(property.name()), property.read(liquid)) << property.name();
        },
        true);
    EXPECT_GT(compared, 5);
    EXPECT_EQ(companion->property("restDensity").toDouble(), 1234.0);
    EXPECT_TRUE(liquid->applyPositionIntegration());
    EXPECT_FALSE(companion->applyPositionIntegration());
}

TEST_F(PlaneScene, TheCompanionsParticlesArePaintedAndShownAsThePlanes)
{
    BoundarySolver* companion = plane->companion();
    ASSERT_NE(companion, nullptr);
    plane->m_colorsOutdated = false;
    Q_EMIT companion->particlesChanged();
    EXPECT_TRUE(plane->m_colorsOutdated) << "an empty companion only marks the colours";

    companion->particles()->resize(37);
    plane->m_colorsOutdated = false;
    Q_EMIT companion->particlesChanged();
    EXPECT_TRUE(plane->m_colorsOutdated);
    const Core::Color32* colors = companion->particlesConst()->getTypedBuffer<Core::Color32>("Color")->typedData();
    for (std::size_t i = 0; i < 37; ++i)
        ASSERT_EQ(colors[i], kPlaneColor) << "particle " << i;

    EXPECT_EQ(plane->getNumParticles(), 37u);
    EXPECT_EQ(plane->numRenderedParticles(), 0u) << "not shown";
    plane->setShowParticles(true);
    EXPECT_EQ(plane->numRenderedParticles(), 37u);
    plane->setBehavior(Core::Node::NodeState::inactive);
    EXPECT_EQ(companion->behavior(), Core::Node::NodeState::inactive);
    EXPECT_EQ(plane->getNumParticles(), 0u);
    EXPECT_EQ(plane->numRenderedParticles(), 0u);
}

TEST(PeriodicBoundaryPlane, TheBoxesFollowThePoseAndTheScale)
{
    PeriodicBoundaryPlane plane;
    EXPECT_EQ(plane.color(), kPlaneColor);
    plane.setScale(vec3d(2.0, 4.0, 6.0));
    expectNear(plane.normal(), vec3d(0.0, -1.0, 0.0));

    const auto expectBox = [](const Core::OBB& box, const Math::vec3f& center, const Math::vec3f& halfExtents) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(box.center()[k], center[k], 1e-6f) << "centre " << k;
            EXPECT_NEAR(box.halfExtents()[k], halfExtents[k], 1e-6f) << "half extent " << k;
        }
    };
    expectBox(plane.cloningVolume(), Math::vec3f(0.0f, 0.0f, 0.0f), Math::vec3f(1.0f, 2.0f, 3.0f));
    // The teleportation box lies behind the plane, away from the normal; the half on the normal's side completes the
    // cloning box.
    expectBox(plane.teleportationVolume(), Math::vec3f(0.0f, 1.0f, 0.0f), Math::vec3f(1.0f, 1.0f, 3.0f));
    expectBox(plane.computeHalfVolume(plane.normal()), Math::vec3f(0.0f, -1.0f, 0.0f), Math::vec3f(1.0f, 1.0f, 3.0f));

    // A quarter turn about x turns the normal to −z and the teleportation box to +z; the boxes follow a move once
    // asked.
    const double h = std::sqrt(0.5);
    plane.setGlobalOrientation(Math::quatd(h, h, 0.0, 0.0));
    plane.setPosition(vec3d(1.0, 2.0, 3.0));
    // The normal reads the stored orientation; the boxes bring the transform up to date themselves.
    plane.updateWorldTransform();
    const Core::OBB teleportation = plane.teleportationVolume();
    expectNear(plane.normal(), vec3d(0.0, 0.0, -1.0), 1e-12);
    expectBox(teleportation, Math::vec3f(1.0f, 2.0f, 4.0f), Math::vec3f(1.0f, 1.0f, 3.0f));
    const Math::vec3f thickAxis = teleportation.axis(1);
    EXPECT_NEAR(std::abs(thickAxis[2]), 1.0f, 1e-6f) << "the box is thin along the normal";

    // A y scale of 0 gives boxes without thickness.
    plane.setScale(vec3d(2.0, 0.0, 6.0));
    EXPECT_EQ(plane.cloningVolume().halfExtents()[1], 0.0f);
    EXPECT_EQ(plane.teleportationVolume().halfExtents()[1], 0.0f);
}

TEST(PeriodicBoundaryPlane, OnePlaneServesAnyNumberOfSolversThroughTwoInputsEach)
{
    PeriodicBoundaryPlane first;
    PeriodicBoundaryPlane second;
    EXPECT_EQ(first.periodicBoundaryDomainOutputSlot().numAllowedConnections(), -1);
    EXPECT_EQ(first.getSlotMap()->findSlot(QStringLiteral("PeriodicBoundaryDomain"), true),
        &first.periodicBoundaryDomainOutputSlot());
    {
        Core::PeriodicBoundarySolver a(nullptr);
        Core::PeriodicBoundarySolver b(nullptr);
        EXPECT_EQ(a.getSlotMap()->findSlot(QStringLiteral("PeriodicBoundaryDomain"), false), &a.firstPlaneSlot());
        EXPECT_EQ(a.getSlotMap()->findSlot(QStringLiteral("PeriodicBoundaryDomain_1"), false), &a.secondPlaneSlot());
        for (Core::PeriodicBoundarySolver* solver : { &a, &b }) {
            ConnectionSlotInterface::connect_throw(
                &first.periodicBoundaryDomainOutputSlot(), &solver->firstPlaneSlot());
            ConnectionSlotInterface::connect_throw(
                &second.periodicBoundaryDomainOutputSlot(), &solver->secondPlaneSlot());
        }
        EXPECT_EQ(first.periodicBoundaryDomainOutputSlot().size(), 2u);
        EXPECT_FALSE(
            ConnectionSlotInterface::tryConnect(&second.periodicBoundaryDomainOutputSlot(), &a.firstPlaneSlot()))
            << "one plane per input";
    }
    EXPECT_EQ(first.periodicBoundaryDomainOutputSlot().size(), 0u) << "destroyed solvers leave no link behind";

    // A plane destroyed first unlinks itself from its solver.
    Core::PeriodicBoundarySolver solver(nullptr);
    {
        PeriodicBoundaryPlane plane;
        ConnectionSlotInterface::connect_throw(&plane.periodicBoundaryDomainOutputSlot(), &solver.firstPlaneSlot());
    }
    EXPECT_EQ(solver.firstPlaneSlot().size(), 0u);
}

} // namespace
} // namespace Merix::Test
