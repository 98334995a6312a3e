#include "core/scene/scene.h"
#include "core/objects/spatial.h"
#include "core/utility/math/rotation_utils.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

using namespace Merix::Core;
using Merix::Math::eulerd;
using Merix::Math::matrix44d;
using Merix::Math::quatd;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::MessageCapture;
using ReturnType = Constants::ReturnType;

namespace {

constexpr double kTolerance = 1e-12;

void expectNear(const vec3d& actual, const vec3d& expected, double tolerance = kTolerance)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

void expectNear(const eulerd& actual, const eulerd& expected, double tolerance = 1e-9)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "angle " << i;
}

/// Same rotation: q and −q describe one rotation.
void expectSameRotation(const quatd& actual, const quatd& expected, double tolerance = 1e-12)
{
    const double sign
        = actual.w() * expected.w() + actual.x() * expected.x() + actual.y() * expected.y() + actual.z() * expected.z()
            < 0.0
        ? -1.0
        : 1.0;
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(sign * actual[i], expected[i], tolerance) << "component " << i;
}

quatd aboutZ(double degrees)
{
    return Merix::Math::RotationUtils::quaternionsFromEulerAngles(eulerd(0.0, 0.0, degrees));
}

void attach(Spatial& child, Spatial& parent)
{
    ConnectionSlotInterface::connect(&child.transformInputSlot(), &parent.transformOutputSlot());
}

/// Counts the three world signals of one object.
struct WorldSignals
{
    explicit WorldSignals(Spatial& spatial)
    {
        QObject::connect(&spatial, &Spatial::globalPositionChanged, [this](const vec3d&, const vec3d&) { ++position; });
        QObject::connect(
            &spatial, &Spatial::globalOrientationChanged, [this](const quatd&, const quatd&) { ++orientation; });
        QObject::connect(&spatial, &Spatial::globalTransformChanged, [this](const matrix44d&) { ++transform; });
    }
    int position = 0;
    int orientation = 0;
    int transform = 0;
};

} // namespace

TEST(SpatialTransform, NewObjectIsIdentityWithUnitCubeBox)
{
    Spatial spatial;
    EXPECT_TRUE(spatial.isWorldTransformDirty());
    EXPECT_EQ(spatial.transform(), matrix44d::identity());
    EXPECT_FALSE(spatial.isWorldTransformDirty());
    expectNear(spatial.globalPosition(), vec3d(0, 0, 0));
    spatial.updateAABB();
    EXPECT_EQ(spatial.aabb().min(), vec3f(-0.5f, -0.5f, -0.5f));
    EXPECT_EQ(spatial.aabb().max(), vec3f(0.5f, 0.5f, 0.5f));
    EXPECT_EQ(spatial.frameInfo(), (FrameInfo { -1, 0, false }));
    EXPECT_EQ(spatial.color(), Color32(0, 110, 154, 255));
    EXPECT_EQ(spatial.scale(), vec3d(1, 1, 1));
}

TEST(SpatialTransform, SlotsAreRegisteredInOrder)
{
    Spatial spatial;
    const std::vector<ConnectionSlotInterface*>& slots = spatial.connectionSlots();
    ASSERT_EQ(slots.size(), 6u);
    EXPECT_EQ(slots[2], &spatial.transformInputSlot());
    EXPECT_EQ(slots[3], &spatial.transformOutputSlot());
    EXPECT_EQ(slots[4], &spatial.distanceOutputSlot());
    EXPECT_EQ(slots[5], &spatial.clippingInputSlot());
    EXPECT_EQ(spatial.transformInputSlot().getTypeName(), "Transform");
    EXPECT_EQ(spatial.transformInputSlot().numAllowedConnections(), 1);
    EXPECT_EQ(spatial.transformOutputSlot().numAllowedConnections(), -1);
    EXPECT_EQ(spatial.clippingInputSlot().getTypeName(), "Clip");
    EXPECT_EQ(spatial.distanceOutputSlot().getTypeName(), "Distance");
    EXPECT_EQ(spatial.distanceOutputSlot().numAllowedConnections(), 1);
}

// Position (1, 2, 3), pivot (1, 0, 0), psi 90 degrees: the pivot is added, so the object point −pivot lies
// at the position; the scale applies to the pivot offset only when asked.
TEST(SpatialTransform, PivotIsAddedAndScaledOnRequest)
{
    struct Case
    {
        vec3d scale;
        bool scaleOnPivot;
        vec3d origin;
    };
    const Case cases[] = {
        { vec3d(1, 1, 1), false, vec3d(1, 3, 3) },
        { vec3d(2, 2, 2), false, vec3d(1, 3, 3) },
        { vec3d(2, 2, 2), true, vec3d(1, 4, 3) },
    };
    for (const Case& c : cases) {
        Spatial spatial;
        spatial.setPosition(vec3d(1, 2, 3));
        spatial.setPivot(vec3d(1, 0, 0));
        spatial.setOrientationPSI(90);
        spatial.setScale(c.scale);
        spatial.setApplyScaleOnPivot(c.scaleOnPivot);
        expectNear(spatial.transform() * vec3d(0, 0, 0), c.origin);
        if (c.scale == vec3d(1, 1, 1))
            expectNear(spatial.transform() * vec3d(-1, 0, 0), vec3d(1, 2, 3));
        // Particle positions are in scaled object space: the scale is not applied again.
        spatial.updateWorldTransform();
        const vec3f particle = spatial.localToWorldSpaceParticlePos(vec3f(0, 0, 0));
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(particle[i], c.origin[i], 1e-6);
    }
}

TEST(SpatialTransform, InheritanceModeSelectsWhatTheParentGives)
{
    struct Case
    {
        Spatial::TransformInheritanceMode mode;
        vec3d worldPosition;
        bool parentOrientation;
    };
    const Case cases[] = {
        { Spatial::TransformInheritanceMode::All, vec3d(10, 1, 0), true },
        { Spatial::TransformInheritanceMode::Position, vec3d(10, 1, 0), false },
        { Spatial::TransformInheritanceMode::Orientation, vec3d(1, 0, 0), true },
        { Spatial::TransformInheritanceMode(0), vec3d(1, 0, 0), false },
    };
    for (const Case& c : cases) {
        Spatial parent;
        Spatial child;
        parent.setPosition(vec3d(10, 0, 0));
        parent.setOrientationPSI(90);
        attach(child, parent);
        child.setPosition(vec3d(1, 0, 0));
        child.setTransformInheritanceMode(c.mode);
        expectNear(child.globalPosition(), c.worldPosition);
        expectSameRotation(child.globalOrientation(), c.parentOrientation ? aboutZ(90) : quatd());
    }
}

TEST(SpatialTransform, ChildrenFollowTheirParentAtOnce)
{
    Spatial parent;
    Spatial child;
    attach(child, parent);
    child.setPosition(vec3d(1, 0, 0));
    child.updateWorldTransform();
    WorldSignals childSignals(child);

    parent.setPosition(vec3d(0, 5, 0));
    EXPECT_TRUE(child.isWorldTransformDirty());
    parent.updateWorldTransform();
    EXPECT_FALSE(child.isWorldTransformDirty());
    expectNear(child.storedGlobalPosition(), vec3d(1, 5, 0));
    EXPECT_EQ(childSignals.position, 1);
    EXPECT_EQ(childSignals.orientation, 0);
    EXPECT_EQ(childSignals.transform, 1);

    // Reading the child's world position brings the chain up to date.
    parent.setPosition(vec3d(0, 7, 0));
    expectNear(child.property("globalPosition").value<vec3d>(), vec3d(1, 7, 0));
}

TEST(SpatialTransform, SignalsFireOnlyOnChange)
{
    Spatial spatial;
    spatial.updateWorldTransform();
    WorldSignals signals(spatial);
    spatial.setWorldTransformDirty(true);
    spatial.updateWorldTransform();
    EXPECT_EQ(signals.position + signals.orientation + signals.transform, 0);

    spatial.setScale(vec3d(2, 2, 2));
    spatial.updateWorldTransform();
    EXPECT_EQ(signals.position, 0);
    EXPECT_EQ(signals.orientation, 0);
    EXPECT_EQ(signals.transform, 1);

    // A position that is not finite is refused, so no update reports one.
    spatial.setPosition(vec3d(std::nan(""), 0, 0));
    spatial.updateWorldTransform();
    spatial.setWorldTransformDirty(true);
    spatial.updateWorldTransform();
    EXPECT_EQ(signals.position, 0);
}

TEST(SpatialTransform, RotationRepresentationsFollowTheInitialisationFlag)
{
    Spatial::Rotation rotation;
    rotation.setEulerAngles(eulerd(90, 0, 0), false);
    EXPECT_EQ(rotation.axis(), vec3d(1, 0, 0));
    EXPECT_EQ(rotation.turns(), 0.0);

    rotation.setEulerAngles(eulerd(0, 0, 90), true);
    expectNear(rotation.axis(), vec3d(0, 0, 1));
    EXPECT_NEAR(rotation.turns(), 0.25, kTolerance);

    rotation.setEulerAngles(eulerd(90, 0, 0), true);
    expectNear(rotation.axis(), vec3d(1, 0, 0));
    EXPECT_NEAR(rotation.turns(), 0.25, kTolerance);

    // A zero axis is no error: it normalises to X.
    rotation.setAxisAndRotation(vec3d(0, 0, 0), 0.5, true);
    EXPECT_EQ(rotation.normalizedAxis(), vec3d(1, 0, 0));
    EXPECT_NEAR(std::abs(rotation.eulerAngles().phi()), 180.0, 1e-9);
    EXPECT_NEAR(rotation.eulerAngles().theta(), 0.0, 1e-9);
    EXPECT_NEAR(rotation.eulerAngles().psi(), 0.0, 1e-9);

    rotation.setUseEulerAngles(false);
    expectSameRotation(rotation.getQuaternion(), quatd(0, 1, 0, 0));

    rotation.setQuaternion(Merix::Math::RotationUtils::quaternionsFromEulerAngles(eulerd(30, 50, 70)));
    expectNear(rotation.eulerAngles(), eulerd(30, 50, 70));
    rotation.setQuaternion(Merix::Math::RotationUtils::quaternionsFromEulerAngles(eulerd(0, 90, 30)));
    expectNear(rotation.eulerAngles(), eulerd(-30, 90, 0), 1e-6);
}

TEST(SpatialTransform, PivotFixPositionKeepsTheObjectInPlace)
{
    Spatial spatial;
    spatial.setPosition(vec3d(1, 2, 3));
    spatial.setOrientationAsEulerAngles(eulerd(10, 20, 30));
    spatial.setPivot(vec3d(0.5, -1, 2));
    const matrix44d before = spatial.transform();
    const vec3d points[] = { vec3d(0, 0, 0), vec3d(1, 0, 0), vec3d(0.3, -2, 5) };

    EXPECT_EQ(spatial.setPivot_FixPosition(vec3d(3, 1, -1)), ReturnType::ReturnSuccess);
    for (const vec3d& p : points)
        expectNear(spatial.transform() * p, before * p, 1e-12);

    spatial.resetPivot();
    EXPECT_EQ(spatial.pivot(), vec3d(0, 0, 0));
    EXPECT_EQ(spatial.pivotOrientationQuat(), quatd());
    for (const vec3d& p : points)
        expectNear(spatial.transform() * p, before * p, 1e-12);
}

TEST(SpatialTransform, PivotOrientationFixKeepsTheFullOrientation)
{
    Spatial spatial;
    spatial.setOrientationAsEulerAngles(eulerd(0, 0, 45));
    const quatd full = spatial.fullLocalOrientationQuat();
    int signals = 0;
    QObject::connect(&spatial, &Spatial::pivotOrientationQuatChanged, [&](const quatd&) { ++signals; });

    spatial.setPivotOrientation_FixOrientation(
        Merix::Math::RotationUtils::quaternionsFromEulerAngles(eulerd(90, 0, 0)));
    expectSameRotation(spatial.fullLocalOrientationQuat(), full);
    EXPECT_EQ(signals, 1);
    // In the frame turned about X, the turn about Z becomes one about Y.
    expectNear(spatial.orientation(), eulerd(0, 45, 0));
}

TEST(SpatialTransform, SettersReportChangesExactly)
{
    Spatial spatial;
    spatial.updateWorldTransform();
    EXPECT_EQ(spatial.setPositionX(0.0), ReturnType::ReturnNotChanged);
    EXPECT_FALSE(spatial.isWorldTransformDirty());
    EXPECT_EQ(spatial.setPositionX(2.0), ReturnType::ReturnSuccess);
    EXPECT_TRUE(spatial.isWorldTransformDirty());

    int pivotSignals = 0;
    QObject::connect(&spatial, &Spatial::pivotChanged, [&](const vec3d&) { ++pivotSignals; });
    EXPECT_EQ(spatial.setPivot(vec3d(0, 0, 0)), ReturnType::ReturnNotChanged);
    EXPECT_EQ(spatial.setPivotY(4), ReturnType::ReturnSuccess);
    EXPECT_EQ(pivotSignals, 1);
    EXPECT_EQ(spatial.pivot(), vec3d(0, 4, 0));
}

TEST(SpatialTransform, ScaleRefusesNegativeHugeAndUndefinedFactorsAndKeepsItsValue)
{
    Spatial spatial;
    std::vector<vec3d> emitted;
    QObject::connect(&spatial, &Spatial::scaleChanged, [&](const vec3d& s) { emitted.push_back(s); });

    const double huge = Spatial::kLargestScale * 2.0;
    MessageCapture capture;
    for (const vec3d& refused :
        { vec3d(-1, 2, std::nan("")), vec3d(-1, 2, -3), vec3d(2, -1e-300, 2), vec3d(1, huge, 1), vec3d(1e300, 1, 1) }) {
        EXPECT_EQ(spatial.setScale(refused), ReturnType::ReturnFail) << refused;
        EXPECT_EQ(spatial.scale(), vec3d(1, 1, 1)) << refused;
        EXPECT_TRUE(Spatial::scaleRefusal(refused).has_value()) << refused;
    }
    EXPECT_EQ(capture.texts(QtWarningMsg).size(), 5u);
    EXPECT_EQ(capture.texts(QtWarningMsg)[1].toStdString(),
        "Scale factors must lie between 0 and 1e+09; (-1, 2, -3) is refused.");
    EXPECT_EQ(spatial.setScaleX(-2.0), ReturnType::ReturnFail);
    // Zero (a flat backplane) and the bound itself are scales.
    EXPECT_EQ(spatial.setScale(vec3d(0, 2, Spatial::kLargestScale)), ReturnType::ReturnSuccess);
    EXPECT_EQ(spatial.setScaleX(0.0), ReturnType::ReturnNotChanged);
    EXPECT_EQ(spatial.setScaleX(2.0), ReturnType::ReturnSuccess);
    EXPECT_EQ(spatial.setScaleY(2.0), ReturnType::ReturnNotChanged);
    ASSERT_EQ(emitted.size(), 2u);
    EXPECT_EQ(emitted[0], vec3d(0, 2, Spatial::kLargestScale));
    EXPECT_EQ(emitted[1], vec3d(2, 2, Spatial::kLargestScale));
}

TEST(SpatialTransform, RenderModeAndColourNotify)
{
    Scene scene;
    Spatial spatial;
    spatial.setScene(&scene);
    int renderSignals = 0;
    int colourSignals = 0;
    int sceneSignals = 0;
    QObject::connect(&spatial, &Spatial::renderModeChanged, [&](Spatial::RenderMode) { ++renderSignals; });
    QObject::connect(&spatial, &Spatial::colorChanged, [&](const Color32&) { ++colourSignals; });
    QObject::connect(&scene, &Scene::sceneChanged, [&] { ++sceneSignals; });
    spatial.setOsdChanged(false);

    spatial.setRenderMode(Spatial::RenderMode::invisible);
    spatial.setRenderMode(Spatial::RenderMode::invisible);
    EXPECT_FALSE(spatial.isVisible());
    EXPECT_EQ(renderSignals, 1);
    EXPECT_EQ(sceneSignals, 1);
    EXPECT_TRUE(scene.redrawNeeded());
    EXPECT_TRUE(spatial.isOsdChanged());

    EXPECT_EQ(spatial.setColor(Color32(0, 110, 154, 255)), ReturnType::ReturnNotChanged);
    EXPECT_EQ(spatial.setColor(Color32(1, 2, 3, 4)), ReturnType::ReturnSuccess);
    EXPECT_EQ(colourSignals, 1);
}

TEST(SpatialTransform, EulerWritesBeforeInitialisationKeepTheOtherRepresentation)
{
    Spatial spatial;
    spatial.setLocalRotationAxis(vec3d(0, 1, 0));
    spatial.setCurrentRotation(0.125);
    EXPECT_EQ(spatial.setOrientationPSI(90), ReturnType::ReturnSuccess);
    EXPECT_EQ(spatial.orientation(), eulerd(0, 0, 90));
    EXPECT_EQ(spatial.localRotationAxis(), vec3d(0, 1, 0));
    EXPECT_EQ(spatial.currentRotation(), 0.125);
    EXPECT_EQ(spatial.setOrientationPSI(90), ReturnType::ReturnNotChanged);
}

TEST(SpatialTransform, WorldAndLocalConversionsUseTheParentsFullPose)
{
    Spatial parent;
    Spatial child;
    parent.setPosition(vec3d(10, 0, 0));
    parent.setOrientationPSI(90);
    attach(child, parent);
    child.setTransformInheritanceMode(Spatial::TransformInheritanceMode::Position);

    expectNear(child.localFromGlobalPosition(vec3d(10, 1, 0)), vec3d(1, 0, 0));
    EXPECT_EQ(child.setGlobalPosition(vec3d(10, 2, 0)), ReturnType::ReturnSuccess);
    expectNear(child.position(), vec3d(2, 0, 0));
    expectSameRotation(child.fullLocalFromGlobalOrientation(aboutZ(90)), quatd());
    child.setGlobalOrientation(aboutZ(120));
    expectNear(child.orientation(), eulerd(0, 0, 30));
    expectSameRotation(child.globalPivotOrientationQuat(), aboutZ(90));
}

// Transform slots do not refuse loops; every walk along the chain must still end.
TEST(SpatialTransform, ChainWithACycleEndsEveryWalk)
{
    MessageCapture capture;
    Spatial a;
    Spatial b;
    a.setObjectName("a");
    b.setObjectName("b");
    attach(b, a);
    ASSERT_TRUE(ConnectionSlotInterface::tryConnect(&a.transformInputSlot(), &b.transformOutputSlot()));

    a.setPosition(vec3d(1, 0, 0));
    a.updateWorldTransform();
    std::vector<const Spatial*> path;
    b.getPathFromTransformRoot(&path);
    EXPECT_EQ(path.size(), 2u);
    EXPECT_EQ(path.back(), &b);
    EXPECT_FALSE(capture.texts(QtCriticalMsg).empty());
}

TEST(SpatialTransform, PathFromRootAppendsRootFirst)
{
    Spatial root;
    Spatial middle;
    Spatial leaf;
    attach(middle, root);
    attach(leaf, middle);
    Spatial other;
    std::vector<const Spatial*> path { &other };
    leaf.getPathFromTransformRoot(&path);
    EXPECT_EQ(path, (std::vector<const Spatial*> { &other, &root, &middle, &leaf }));
}

// A dying parent detaches its children while its own pose is still whole; each child keeps its place in the
// world unless one of the two adjustment switches forbids it.
TEST(SpatialTransform, DeletingTheParentKeepsTheChildInPlace)
{
    struct Case
    {
        bool childMayAdjust;
        bool parentAdjustsChildren;
        vec3d position;
        eulerd orientation;
    };
    const Case cases[] = {
        { true, true, vec3d(10, 1, 0), eulerd(0, 0, 90) },
        { false, true, vec3d(1, 0, 0), eulerd(0, 0, 0) },
        { true, false, vec3d(1, 0, 0), eulerd(0, 0, 0) },
    };
    for (const Case& c : cases) {
        Scene scene;
        Spatial child;
        child.setScene(&scene);
        auto parent = std::make_unique<Spatial>();
        parent->setScene(&scene);
        parent->setPosition(vec3d(10, 0, 0));
        parent->setOrientationPSI(90);
        attach(child, *parent);
        child.setPosition(vec3d(1, 0, 0));
        expectNear(child.globalPosition(), vec3d(10, 1, 0));
        child.setAllowAdjustOwnTransform(c.childMayAdjust);
        parent->setAllowAdjustChildTransform(c.parentAdjustsChildren);
        scene.setRedrawNeeded(false);

        parent.reset();
        EXPECT_EQ(child.transformParent(), nullptr);
        expectNear(child.position(), c.position);
        expectNear(child.orientation(), c.orientation);
        expectNear(child.globalPosition(), c.position);
        EXPECT_TRUE(scene.redrawNeeded());
    }
}

// A callback that throws while a dying parent lets go of its children must not escape the destructor.
TEST(SpatialTransform, FailingDetachCallbackLeavesTheDestructorQuietly)
{
    Spatial child;
    Spatial sibling;
    auto parent = std::make_unique<Spatial>();
    attach(child, *parent);
    attach(sibling, *parent);
    child.transformInputSlot().registerRemoveCallback([](Spatial*) { throw std::runtime_error("boom"); });

    MessageCapture capture;
    parent.reset();
    EXPECT_EQ(child.transformParent(), nullptr);
    EXPECT_EQ(sibling.transformParent(), nullptr);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, "Failed to remove all connections of slot Transform: boom"));
}
