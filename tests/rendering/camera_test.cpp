// Cameras: their settings, the projections and primary rays the renderer reads, aiming at points and targets,
// the view without roll about the scene's up axis, and the switches that keep the focus point and the size shown.

#include "common/message_capture.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/property_meta_info.h"
#include "core/persistence/scene_handler.h"
#include "core/rendering/camera.h"
#include "core/rendering/render_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/utility/file_path.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/quat.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QMetaProperty>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>

using namespace Merix::Core;
using Merix::Math::matrix44d;
using Merix::Math::quatd;
using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Test::MessageCapture;

namespace {

void expectClose(const vec3d& actual, const vec3d& expected, double tolerance)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

void expectClose(const vec3f& actual, const vec3f& expected, float tolerance)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

void expectClose(const matrix44d& actual, const matrix44d& expected, double tolerance)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(actual.data()[i], expected.data()[i], tolerance) << "element " << i;
}

struct CameraScene : testing::Test
{
    CameraScene() { scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(temp.path())); }
    ~CameraScene() override
    {
        handler.deleteCurrentScene();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    Camera* makeCamera(const char* name)
    {
        return qobject_cast<Camera*>(
            scene->createObject(QStringLiteral("Camera"), QString::fromLatin1(name), Constants::InitMode::New, 0));
    }
    /// The view matrix of a camera placed at `position` with world orientation `orientation`, worked out here.
    static matrix44d viewOf(const vec3d& position, const quatd& orientation)
    {
        matrix44d pose;
        Merix::Math::MatrixUtils::translate(&pose, position);
        Merix::Math::MatrixUtils::rotate(&pose, orientation);
        return pose.inverted();
    }

    QTemporaryDir temp;
    SceneHandler handler;
    Scene* scene = nullptr;
};

TEST(Camera, StartsWithItsDefaultsAndAFixedScale)
{
    Camera camera(nullptr);
    EXPECT_EQ(camera.fov(), 45.0);
    EXPECT_EQ(camera.nearClip(), 0.01);
    EXPECT_EQ(camera.farClip(), 1000.0);
    EXPECT_EQ(camera.focusDistance(), 10.0);
    EXPECT_EQ(camera.orthoWidth(), 5.0);
    EXPECT_TRUE(camera.fixedUpAxis());
    EXPECT_FALSE(camera.orthographic());
    EXPECT_FALSE(camera.inverseDirection());
    EXPECT_FALSE(camera.backgroundGrid());
    EXPECT_FALSE(camera.locked());
    EXPECT_EQ(camera.scale(), vec3d(1.5, 1.5, 1.5));
    EXPECT_EQ(camera.projectionMatrix(), matrix44d());

    // The Qt order that scene files and scripts see.
    const char* const declared[] = { "orthographic", "backgroundGrid", "fov", "nearClip", "farClip", "orthoWidth",
        "focusDistance", "inverseDirection", "fixedUpAxis", "locked" };
    const QMetaObject* meta = camera.metaObject();
    ASSERT_EQ(meta->propertyCount() - meta->propertyOffset(), static_cast<int>(std::size(declared)));
    for (int i = 0; i < static_cast<int>(std::size(declared)); ++i)
        EXPECT_STREQ(meta->property(meta->propertyOffset() + i).name(), declared[i]);

    camera.setProperty("orthoWidth", 0.1);
    EXPECT_EQ(camera.orthoWidth(), static_cast<double>(0.1f));
}

TEST_F(CameraScene, RegistersItsSettingsWithUnitsAndWithoutScale)
{
    Camera* camera = makeCamera("Cam");
    ASSERT_NE(camera, nullptr);
    struct Row
    {
        const char* name;
        const char* displayName;
        const char* group;
        bool keyable;
        bool hasQuantity;
    };
    for (const Row& row : { Row { "fov", "field of view", "Perspective Projection", true, true },
             Row { "nearClip", "near clip", "Camera Settings", true, true },
             Row { "farClip", "far clip", "Camera Settings", true, true },
             Row { "focusDistance", "focus distance", "Camera Settings", true, true },
             Row { "orthographic", "orthographic", "Camera Settings", false, false },
             Row { "backgroundGrid", "fixed grid", "Orthographic Projection", false, false },
             Row { "inverseDirection", "inverse direction", "Orthographic Projection", false, false },
             Row { "orthoWidth", "viewport width", "Orthographic Projection", true, true },
             Row { "fixedUpAxis", "fixed up axis", "Camera Settings", false, false },
             Row { "locked", "locked", "Camera Settings", false, false } }) {
        SCOPED_TRACE(row.name);
        const PropertyMetaInfo* info = camera->propertyMetaInfo(QString::fromLatin1(row.name));
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->m_DisplayName, QString::fromLatin1(row.displayName));
        EXPECT_EQ(info->m_Group, QString::fromLatin1(row.group));
        EXPECT_EQ(info->m_Keyable, row.keyable);
        EXPECT_EQ(info->m_QuantityInfo.isInitialized(), row.hasQuantity);
        if (row.hasQuantity) {
            EXPECT_FALSE(info->m_QuantityInfo.range().isInside(QVariant(0.0)));
        }
    }
    EXPECT_EQ(camera->propertyMetaInfo(QStringLiteral("scale")), nullptr);
    EXPECT_NE(camera->propertyMetaInfo(QStringLiteral("position")), nullptr);

    // The projection groups follow the orthographic switch.
    EXPECT_FALSE(camera->isPropertyGroupEnabled(QStringLiteral("Orthographic Projection")));
    EXPECT_TRUE(camera->isPropertyGroupEnabled(QStringLiteral("Perspective Projection")));
    camera->setOrthographic(true);
    EXPECT_TRUE(camera->isPropertyGroupEnabled(QStringLiteral("Orthographic Projection")));
    EXPECT_FALSE(camera->isPropertyGroupEnabled(QStringLiteral("Perspective Projection")));
}

TEST(Camera, PerspectiveProjectionAndRaysFollowTheImageAspect)
{
    Camera camera(nullptr);
    camera.setFov(90.0);
    camera.setNearClip(1.0);
    camera.computeViewer();
    camera.computeProjection(200, 100);
    const matrix44d& p = camera.projectionMatrix();
    EXPECT_NEAR(p.data()[0], 0.5, 1e-12);
    EXPECT_NEAR(p.data()[5], 1.0, 1e-12);
    EXPECT_NEAR(p.data()[11], -1.0, 1e-12);

    const Ray edge = camera.computeRay(1.0, 0.0);
    expectClose(edge.origin(), vec3f(2.0f, 0.0f, -1.0f), 1e-5f);
    expectClose(edge.direction(), vec3f(0.894427f, 0.0f, -0.447214f), 1e-6f);
    EXPECT_EQ(edge.sign(2), 1);
    EXPECT_NEAR(edge.inverseDirection()[0], 1.0f / 0.894427f, 1e-5f);
    const Ray centre = camera.computeRay(0.0, 0.0);
    expectClose(centre.origin(), vec3f(0.0f, 0.0f, -1.0f), 1e-6f);
    expectClose(centre.direction(), vec3f(0.0f, 0.0f, -1.0f), 1e-6f);

    // A side of 0 counts as a square image; the ray far plane lies at near + 1 whatever the far clip is.
    camera.computeProjection(0, 100);
    EXPECT_NEAR(camera.projectionMatrix().data()[0], 1.0, 1e-12);
    camera.setNearClip(0.01);
    camera.computeProjection(100, 100);
    const double n = 0.01;
    const double f = 1.01;
    EXPECT_NEAR(camera.rayProjectionMatrix()(2, 2), -(f + n) / (f - n), 1e-12);
    EXPECT_NEAR(camera.projectionMatrix()(2, 2), -(1000.0 + n) / (1000.0 - n), 1e-12);
}

TEST(Camera, OrthographicRaysAreParallelAndInverseDirectionMirrorsTheImage)
{
    Camera camera(nullptr);
    camera.setNearClip(1.0);
    camera.setOrthographic(true);
    camera.computeViewer();
    camera.computeProjection(200, 100);
    const Ray corner = camera.computeRay(1.0, 1.0);
    expectClose(corner.origin(), vec3f(5.0f, 2.5f, -1.0f), 1e-5f);
    expectClose(corner.direction(), vec3f(0.0f, 0.0f, -1.0f), 1e-6f);

    // On a camera that is not set up, the switch moves nothing: only the image is mirrored.
    camera.setInverseDirection(true);
    EXPECT_EQ(camera.globalPosition(), vec3d());
    camera.computeProjection(200, 100);
    expectClose(camera.computeRay(1.0, 0.0).origin(), vec3f(-5.0f, 0.0f, -1.0f), 1e-5f);
}

TEST(Camera, CoincidentNearAndFarPointsAreAnError)
{
    matrix44d flat;
    flat(2, 2) = 0.0;
    MessageCapture capture;
    EXPECT_THROW(Camera::computeRay(flat, 0.5, 0.5), std::domain_error);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("Normalizing a zero vector is undefined")));
}

TEST(Camera, LookAtMatrixIsARotationAlsoAlongTheUpAxis)
{
    for (const auto& [backward, up] : { std::pair { vec3d(0.0, -1.0, 0.0), vec3d(0.0, 0.0, 1.0) },
             std::pair { vec3d(0.0, 0.0, 1.0), vec3d(0.0, 0.0, 1.0) },
             std::pair { vec3d(0.0, 1.0, 0.0), vec3d(0.0, 1.0, 0.0) },
             std::pair { vec3d(1.0, 0.0, 0.0), vec3d(1.0, 0.0, 0.0) } }) {
        const Merix::Math::matrix33d r = Camera::computeLookAtMatrix(backward, up);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                double dot = 0.0;
                for (int k = 0; k < 3; ++k)
                    dot += r(k, a) * r(k, b);
                EXPECT_NEAR(dot, a == b ? 1.0 : 0.0, 1e-12);
            }
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(r(k, 2), backward[k]);
    }
}

TEST_F(CameraScene, AimsAtPointsAndTargetsAndKeepsItsFocusPoint)
{
    Camera* camera = makeCamera("Cam");
    camera->setGlobalPosition(vec3d(0.0, -10.0, 2.0));
    camera->setGlobalLookAt(vec3d(0.0, 0.0, 2.0), vec3d(0.0, 0.0, 1.0));
    EXPECT_NEAR(camera->focusDistance(), 10.0, 1e-12);
    expectClose(camera->getGlobalLookAt(), vec3d(0.0, 0.0, 2.0), 1e-9);
    // The view looks along +y with z up.
    const vec3d forward = camera->globalOrientation().rotatedVector(vec3d(0.0, 0.0, -1.0));
    expectClose(forward, vec3d(0.0, 1.0, 0.0), 1e-12);
    expectClose(camera->globalOrientation().rotatedVector(vec3d(0.0, 1.0, 0.0)), vec3d(0.0, 0.0, 1.0), 1e-12);

    // A target at the camera itself changes nothing.
    const quatd before = camera->globalOrientation();
    camera->setGlobalLookAt(vec3d(0.0, -10.0, 2.0), vec3d(0.0, 0.0, 1.0));
    EXPECT_EQ(camera->globalOrientation(), before);
    EXPECT_NEAR(camera->focusDistance(), 10.0, 1e-12);

    // A connected target is followed whenever the view is built.
    auto* target = qobject_cast<Spatial*>(
        scene->createObject(QStringLiteral("Camera"), QStringLiteral("Target"), Constants::InitMode::New, 0));
    target->setGlobalPosition(vec3d(4.0, -10.0, 2.0));
    ConnectionSlotInterface::connect(&camera->lookAtInputSlot(), &target->transformOutputSlot());
    camera->setWorldTransformDirty(true);
    camera->updateWorldTransform();
    EXPECT_NEAR(camera->focusDistance(), 4.0, 1e-12);
    expectClose(camera->globalOrientation().rotatedVector(vec3d(0.0, 0.0, -1.0)), vec3d(1.0, 0.0, 0.0), 1e-12);
    expectClose(camera->viewMatrix() * vec3d(4.0, -10.0, 2.0), vec3d(0.0, 0.0, -4.0), 1e-9);
}

TEST_F(CameraScene, TwoCamerasAimingAtEachOtherSettle)
{
    Camera* a = makeCamera("A");
    Camera* b = makeCamera("B");
    a->setGlobalPosition(vec3d(0.0, -5.0, 0.0));
    b->setGlobalPosition(vec3d(0.0, 5.0, 0.0));
    // Each aims at the other: the targets' change marks run in a loop, which the guarded walks report and end.
    MessageCapture capture;
    ConnectionSlotInterface::connect(&a->lookAtInputSlot(), &b->transformOutputSlot());
    ConnectionSlotInterface::connect(&b->lookAtInputSlot(), &a->transformOutputSlot());
    a->computeViewer();
    b->computeViewer();
    EXPECT_NEAR(a->focusDistance(), 10.0, 1e-12);
    EXPECT_NEAR(b->focusDistance(), 10.0, 1e-12);
    expectClose(a->getGlobalLookAt(), vec3d(0.0, 5.0, 0.0), 1e-9);
    expectClose(b->getGlobalLookAt(), vec3d(0.0, -5.0, 0.0), 1e-9);
    EXPECT_TRUE(capture.contains(
        QtCriticalMsg, QStringLiteral("The transform chain of \"A\" is cyclic; the walk stops at \"B\".")));
}

TEST_F(CameraScene, AFixedUpAxisRemovesRollButNotWhenLookingAlongTheAxis)
{
    Camera* camera = makeCamera("Cam");
    camera->setGlobalPosition(vec3d(1.0, -10.0, 2.0));
    camera->setGlobalLookAt(vec3d(1.0, 0.0, 2.0), vec3d(0.0, 0.0, 1.0));
    camera->computeViewer();
    const matrix44d level = camera->viewMatrix();
    expectClose(level, viewOf(camera->globalPosition(), camera->globalOrientation()), 1e-12);

    // Rolled by 30 degrees about its viewing direction: the view stays level.
    const quatd roll = quatd::fromAngleAxis(30.0 * 0.017453292519943295, vec3d(0.0, 1.0, 0.0));
    camera->setGlobalOrientation(roll * camera->globalOrientation());
    camera->computeViewer();
    expectClose(camera->viewMatrix(), level, 1e-9);
    camera->setFixedUpAxis(false);
    camera->computeViewer();
    expectClose(camera->viewMatrix(), viewOf(camera->globalPosition(), camera->globalOrientation()), 1e-12);

    // Looking straight down the z axis the pose's own orientation is kept.
    Camera* down = makeCamera("Down");
    down->setGlobalPosition(vec3d(0.0, 0.0, 10.0));
    down->setGlobalOrientation(quatd::fromAngleAxis(0.3, vec3d(0.0, 0.0, 1.0)));
    down->computeViewer();
    expectClose(down->viewMatrix(), viewOf(down->globalPosition(), down->globalOrientation()), 1e-12);
}

TEST_F(CameraScene, SwitchingToOrthographicAndBackKeepsFocusPointAndVisibleSize)
{
    Camera* camera = makeCamera("Cam");
    camera->setGlobalPosition(vec3d(0.0, -10.0, 0.0));
    camera->setGlobalLookAt(vec3d(), vec3d(0.0, 0.0, 1.0));
    camera->computeViewer();
    camera->computeProjection(200, 100);
    const double halfHeight = 10.0 * std::tan(22.5 * 0.017453292519943295);

    camera->setOrthographic(true);
    EXPECT_NEAR(camera->orthoWidth(), 2.0 * halfHeight, 1e-6);
    camera->computeProjection(200, 100);
    camera->setOrthographic(false);
    EXPECT_NEAR(camera->focusDistance(), 10.0, 1e-5);
    expectClose(camera->globalPosition(), vec3d(0.0, -10.0, 0.0), 1e-5);
    expectClose(camera->getGlobalLookAt(), vec3d(), 1e-5);
}

TEST_F(CameraScene, InverseDirectionLooksBackAtTheFocusPointFromTheOtherSide)
{
    Camera* camera = makeCamera("Cam");
    camera->setGlobalPosition(vec3d(0.0, -10.0, 1.0));
    camera->setGlobalLookAt(vec3d(0.0, -4.0, 1.0), vec3d(0.0, 0.0, 1.0));
    camera->setInverseDirection(true);
    expectClose(camera->globalPosition(), vec3d(0.0, 2.0, 1.0), 1e-9);
    expectClose(camera->getGlobalLookAt(), vec3d(0.0, -4.0, 1.0), 1e-9);
    expectClose(camera->globalOrientation().rotatedVector(vec3d(0.0, 1.0, 0.0)), vec3d(0.0, 0.0, 1.0), 1e-9);
}

TEST(Camera, TheScenesOwnCamerasKeepTheirPoseWhileAFileIsReadIntoThem)
{
    // The static cameras are set up before a scene file is read into them: the stored pose goes with the stored
    // flags, and applying the switches again would move a camera on every load.
    Scene scene;
    scene.createAndInitStaticObjects();
    auto* camera = qobject_cast<Camera*>(scene.retrieveObject(QStringLiteral("CamX")));
    ASSERT_NE(camera, nullptr);
    ASSERT_TRUE(camera->isInitialized());
    camera->setGlobalPosition(vec3d(3.0, -7.0, 1.0));
    const double width = camera->orthoWidth();
    camera->setProperty("inverseDirection", true);
    camera->setProperty("orthographic", !camera->orthographic());
    expectClose(camera->globalPosition(), vec3d(3.0, -7.0, 1.0), 0.0);
    EXPECT_EQ(camera->orthoWidth(), width);
    EXPECT_TRUE(camera->inverseDirection());
}

TEST_F(CameraScene, ARunningRenderingFreezesTheMatrices)
{
    Camera* camera = makeCamera("Cam");
    camera->computeProjection(200, 100);
    const matrix44d projection = camera->projectionMatrix();
    const matrix44d view = camera->viewMatrix();
    RenderManager* renderManager = scene->managerRoot()->renderManager();
    renderManager->setRenderingInProgress(true);
    MessageCapture capture;
    camera->setFov(90.0);
    camera->computeProjection(100, 100);
    camera->setGlobalPosition(vec3d(3.0, 0.0, 0.0));
    camera->computeViewer();
    renderManager->setRenderingInProgress(false);
    EXPECT_EQ(camera->projectionMatrix(), projection);
    EXPECT_EQ(camera->viewMatrix(), view);
    EXPECT_FALSE(capture.texts(QtCriticalMsg).empty());
}

TEST_F(CameraScene, LockingMarksTheChangeFlagAndSignals)
{
    Camera* camera = makeCamera("Cam");
    auto observer = std::make_shared<DirtyFlag::Observer>();
    camera->changeFlag().addObserver(observer);
    observer->m_Dirty = false;
    int signals = 0;
    QObject::connect(camera, &Camera::lockingStateChangedSignal, [&] { ++signals; });
    camera->setLocked(true);
    camera->setLocked(true);
    EXPECT_EQ(signals, 1);
    EXPECT_TRUE(observer->m_Dirty);
}

} // namespace
