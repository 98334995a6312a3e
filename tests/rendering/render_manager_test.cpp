// The render manager: its templates and where their cameras sit for either up axis, the lists it keeps of
// the cameras, materials, lights and renderers it made, its default clipping and material connections, the
// frames it renders on update and its refusal of transform updates while a frame renders.

#include "core/domains/clipping_object.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/physical.h"
#include "core/objects/post_processing_whitelist.h"
#include "core/persistence/scene_handler.h"
#include "core/rendering/camera.h"
#include "core/rendering/colored_mesh_material.h"
#include "core/rendering/directional_light.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/render_manager.h"
#include "core/rendering/surface_material.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/solids/sph_rigid.h"
#include "core/utility/file_path.h"

#include "common/message_capture.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace Merix::Core;
using Merix::Core::Renderer::MerixRenderer;
using Merix::Math::vec3d;
using Merix::Test::MessageCapture;

namespace {

void expectNearTemplatePose(const vec3d& actual, const vec3d& expected, const char* what)
{
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(actual[i], expected[i], 1e-6) << what << ", axis " << i;
}

vec3d templateUpOf(Camera* camera)
{
    return camera->globalOrientation().rotatedVector(vec3d(0.0, 1.0, 0.0));
}

vec3d templateRightOf(Camera* camera)
{
    return camera->globalOrientation().rotatedVector(vec3d(1.0, 0.0, 0.0));
}

vec3d templateForwardOf(Camera* camera)
{
    return camera->globalOrientation().rotatedVector(vec3d(0.0, 0.0, -1.0));
}

template <class T>
std::size_t listedTimes(const std::vector<T*>& list, const Node* node)
{
    return static_cast<std::size_t>(
        std::count_if(list.begin(), list.end(), [node](const T* entry) { return entry == node; }));
}

/// Nodes that take no default connections.
class DenyingClip : public ClippingObject
{
public:
    DenyingClip()
        : ClippingObject(nullptr)
    { }
    bool denyDefaultConnections() const override { return true; }
};

class DenyingPhysical : public Physical
{
public:
    bool denyDefaultConnections() const override { return true; }
};

struct RenderManagerScene : testing::Test
{
    RenderManagerScene()
    {
        scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(temp.path()));
        manager = scene->managerRoot()->renderManager();
    }
    ~RenderManagerScene() override
    {
        handler.deleteCurrentScene();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    template <class T>
    T* make(const char* type, const char* name)
    {
        return qobject_cast<T*>(
            scene->createObject(QString::fromLatin1(type), QString::fromLatin1(name), Constants::InitMode::New, 0));
    }
    Material* material(const char* name) const { return manager->getMaterialFromName(QString::fromLatin1(name)); }

    QTemporaryDir temp;
    SceneHandler handler;
    Scene* scene = nullptr;
    RenderManager* manager = nullptr;
};

TEST_F(RenderManagerScene, TemplateCamerasSitForTheUpAxisAndLookAtTheOrigin)
{
    Camera* perspective = manager->perspectiveCameraTemplate();
    ASSERT_NE(perspective, nullptr);
    ASSERT_EQ(manager->cameraTemplates().size(), 4u);
    EXPECT_EQ(manager->cameraTemplates()[0].get(), perspective);
    EXPECT_EQ(manager->cameraTemplates()[1].get(), manager->yCameraTemplate());
    EXPECT_EQ(manager->cameraTemplates()[2].get(), manager->xCameraTemplate());
    EXPECT_EQ(manager->cameraTemplates()[3].get(), manager->zCameraTemplate());

    struct Pose
    {
        Camera* camera;
        vec3d positionZUp;
        vec3d positionYUp;
        vec3d upZUp;
        vec3d upYUp;
        const char* what;
    };
    const Pose poses[] = {
        { perspective, vec3d(35, 35, 20), vec3d(35, 20, 35), vec3d(0, 0, 1), vec3d(0, 1, 0), "perspective" },
        { manager->yCameraTemplate(), vec3d(0, 100, 0), vec3d(0, 100, 0), vec3d(0, 0, 1), vec3d(0, 0, 1), "y" },
        { manager->zCameraTemplate(), vec3d(0, 0, -100), vec3d(0, 0, -100), vec3d(0, 1, 0), vec3d(0, 1, 0), "z" },
        { manager->xCameraTemplate(), vec3d(-100, 0, 0), vec3d(-100, 0, 0), vec3d(0, 0, 1), vec3d(0, 1, 0), "x" },
    };
    for (const bool zUp : { true, false, true }) {
        scene->setCameraUpAxis(zUp ? Constants::CameraUpAxis::AXIS_Z : Constants::CameraUpAxis::AXIS_Y);
        EXPECT_EQ(manager->defaultCameraUpAxisIsZ(), zUp);
        for (const Pose& pose : poses) {
            SCOPED_TRACE(testing::Message() << pose.what << (zUp ? " camera, z up" : " camera, y up"));
            ASSERT_NE(pose.camera, nullptr);
            const vec3d position = zUp ? pose.positionZUp : pose.positionYUp;
            expectNearTemplatePose(pose.camera->globalPosition(), position, "position");
            expectNearTemplatePose(templateForwardOf(pose.camera), -position.normalized(), "looks at the origin");
            // Upright: no roll about the view direction, the top of the picture towards the up vector.
            const vec3d up = zUp ? pose.upZUp : pose.upYUp;
            EXPECT_NEAR(templateRightOf(pose.camera).dot(up), 0.0, 1e-9);
            EXPECT_GT(templateUpOf(pose.camera).dot(up), 0.0);
            EXPECT_NEAR(pose.camera->focusDistance(), position.length(), 1e-9);
            EXPECT_EQ(pose.camera->renderMode(), Spatial::RenderMode::invisible);
            EXPECT_EQ(pose.camera->manager(), nullptr) << "templates belong to no manager";
        }
    }
    EXPECT_NEAR(perspective->focusDistance(), 53.385, 1e-3);
    // Seen straight down, the y view keeps (0, 0, 1) as the top of its picture in either scene.
    expectNearTemplatePose(templateUpOf(manager->yCameraTemplate()), vec3d(0, 0, 1), "the y view's up");

    EXPECT_FALSE(perspective->orthographic());
    EXPECT_TRUE(perspective->fixedUpAxis());
    EXPECT_DOUBLE_EQ(perspective->fov(), 45.0);
    for (Camera* view : { manager->yCameraTemplate(), manager->xCameraTemplate(), manager->zCameraTemplate() }) {
        EXPECT_TRUE(view->orthographic());
        EXPECT_FALSE(view->fixedUpAxis());
        EXPECT_TRUE(view->backgroundGrid());
        EXPECT_DOUBLE_EQ(view->orthoWidth(), 5.0) << "templates are not initialised: the switch keeps the width";
        EXPECT_DOUBLE_EQ(view->farClip(), 1000.0);
        EXPECT_DOUBLE_EQ(view->nearClip(), 0.01);
    }
}

TEST_F(RenderManagerScene, TheLightAndMaterialTemplatesAndTheStaticObjectsMadeFromThem)
{
    ASSERT_NE(manager->lightTemplate(), nullptr);
    EXPECT_EQ(manager->lightTemplate()->renderMode(), Spatial::RenderMode::invisible);
    const auto& materials = manager->materialTemplates();
    ASSERT_EQ(materials.size(), 3u);
    struct Expected
    {
        const char* staticName;
        bool receivesShadows;
        bool flatShading;
    };
    const Expected expected[] = {
        { "DefaultMaterial", true, false },
        { "DefaultMaterialNoShadows", false, false },
        { "DefaultMaterialFlat", true, true },
    };
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].staticName);
        ASSERT_NE(materials[i], nullptr);
        EXPECT_EQ(materials[i]->property("receivesShadows").toBool(), expected[i].receivesShadows);
        EXPECT_EQ(materials[i]->flatShading(), expected[i].flatShading);
        Material* made = material(expected[i].staticName);
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->property("receivesShadows").toBool(), expected[i].receivesShadows);
        EXPECT_EQ(made->flatShading(), expected[i].flatShading);
    }
    ColoredMeshMaterial* colored = manager->coloredMeshMaterialTemplate();
    ASSERT_NE(colored, nullptr);
    EXPECT_EQ(colored->color(), Color32(255, 255, 255, 255));
    EXPECT_FALSE(colored->isListedInScene());
    for (const auto& object : manager->objects())
        EXPECT_NE(object.get(), static_cast<Node*>(colored)) << "templates are not the manager's objects";

    // The static objects are made through the manager and listed like every other.
    EXPECT_EQ(manager->cameras().size(), 4u);
    EXPECT_EQ(manager->lights().size(), 1u);
    EXPECT_EQ(manager->materials().size(), 4u);
    EXPECT_TRUE(manager->renderers().empty());
    EXPECT_EQ(material("NoSuchMaterial"), nullptr);
}

TEST_F(RenderManagerScene, CreatedObjectsAreListedOnceAndDeletedOnesUnlisted)
{
    // A new camera takes the perspective template's values.
    Camera* perspective = manager->perspectiveCameraTemplate();
    perspective->setFov(30.0);
    perspective->setNearClip(0.5);
    auto* camera = make<Camera>("Camera", "Camera");
    ASSERT_NE(camera, nullptr);
    EXPECT_DOUBLE_EQ(camera->fov(), 30.0);
    EXPECT_DOUBLE_EQ(camera->nearClip(), 0.5);
    EXPECT_FALSE(camera->orthographic());
    expectNearTemplatePose(camera->globalPosition(), perspective->globalPosition(), "the template's position");

    auto* light = make<Light>("Point light", "Lamp");
    auto* surface = make<Material>("Surface material", "Paint");
    auto* renderer = make<MerixRenderer>("Merix renderer", "Renderer");
    auto* clip = make<ClippingObject>("Clipping object", "Clip");
    auto* box = make<SphRigid>("Cuboid", "Box");
    ASSERT_TRUE(light && surface && renderer && clip && box);
    EXPECT_EQ(listedTimes(manager->cameras(), camera), 1u);
    EXPECT_EQ(listedTimes(manager->lights(), light), 1u);
    EXPECT_EQ(listedTimes(manager->materials(), surface), 1u);
    EXPECT_EQ(listedTimes(manager->renderers(), renderer), 1u);
    EXPECT_EQ(manager->getMaterialFromName(QStringLiteral("Paint")), surface);
    const std::size_t cameras = manager->cameras().size();
    const std::size_t lights = manager->lights().size();
    const std::size_t materials = manager->materials().size();
    const std::size_t renderers = manager->renderers().size();

    // Neither a clipping object nor another manager's node is listed, so their deletion changes no list.
    ASSERT_FALSE(manager->deleteObject(box, false)) << "the rigid manager's node";
    ASSERT_TRUE(scene->deleteObject(box, false));
    ASSERT_TRUE(scene->deleteObject(clip, false));
    EXPECT_EQ(manager->cameras().size(), cameras);
    EXPECT_EQ(manager->lights().size(), lights);
    EXPECT_EQ(manager->materials().size(), materials);
    EXPECT_EQ(manager->renderers().size(), renderers);

    ASSERT_TRUE(scene->deleteObject(light, false));
    EXPECT_EQ(listedTimes(manager->lights(), light), 0u);
    EXPECT_EQ(manager->lights().size(), lights - 1);
    ASSERT_TRUE(scene->deleteObject(surface, false));
    EXPECT_EQ(listedTimes(manager->materials(), surface), 0u);
    EXPECT_EQ(manager->getMaterialFromName(QStringLiteral("Paint")), nullptr);
    ASSERT_TRUE(scene->deleteObject(renderer, false));
    EXPECT_TRUE(manager->renderers().empty());
    ASSERT_TRUE(scene->deleteObject(camera, false));
    EXPECT_EQ(listedTimes(manager->cameras(), camera), 0u);
    EXPECT_EQ(manager->cameras().size(), cameras - 1);
    EXPECT_EQ(manager->lights().size(), lights - 1) << "the other lists keep their entries";

    // Dropping the references deletes nothing.
    const std::size_t objects = manager->objects().size();
    manager->clearReferenceVectors();
    EXPECT_TRUE(manager->cameras().empty() && manager->lights().empty() && manager->materials().empty());
    EXPECT_EQ(manager->objects().size(), objects);
    EXPECT_EQ(material("DefaultMaterial"), nullptr);
}

TEST_F(RenderManagerScene, PairConnectionsJoinOnlyAClippingObjectToAnotherPlacedObject)
{
    ClippingObject clip(nullptr);
    ClippingObject otherClip(nullptr);
    DenyingClip denyingClip;
    Spatial spatial;
    Spatial otherSpatial;
    struct Refusal
    {
        Node* a;
        Node* b;
        const char* what;
    };
    const Refusal refusals[] = {
        { &clip, &clip, "a clipping object and itself" },
        { &spatial, &otherSpatial, "two placed objects" },
        { &spatial, &clip, "the clipped object first" },
        { &denyingClip, &spatial, "a clipping object that denies default connections" },
        { &clip, nullptr, "no second node" },
    };
    for (const Refusal& refusal : refusals) {
        EXPECT_FALSE(manager->makePairDefaultConnections(refusal.a, refusal.b)) << refusal.what;
        EXPECT_EQ(clip.clippingOutputSlot().size(), 0u) << refusal.what;
        EXPECT_EQ(spatial.clippingInputSlot().size(), 0u) << refusal.what;
    }

    // The clipped object's side is linked first: its add callback runs before the clipping object's.
    std::vector<const char*> order;
    spatial.clippingInputSlot().registerAddCallback([&](ClippingObject*) { order.push_back("clipped"); });
    clip.clippingOutputSlot().registerAddCallback([&](Spatial*) { order.push_back("clipping"); });
    ASSERT_TRUE(manager->makePairDefaultConnections(&clip, &spatial));
    EXPECT_EQ(order, (std::vector<const char*> { "clipped", "clipping" }));
    EXPECT_FALSE(manager->makePairDefaultConnections(&clip, &spatial)) << "connected already";
    EXPECT_EQ(spatial.clippingInputSlot().size(), 1u);

    // A full input refuses.
    spatial.clippingInputSlot().setNumAllowedConnections(1);
    EXPECT_FALSE(manager->makePairDefaultConnections(&otherClip, &spatial));
    EXPECT_EQ(otherClip.clippingOutputSlot().size(), 0u);
}

TEST_F(RenderManagerScene, NewPhysicalObjectsTakeTheDefaultMaterial)
{
    Material* defaultMaterial = material("DefaultMaterial");
    ASSERT_NE(defaultMaterial, nullptr);
    auto* box = make<SphRigid>("Cuboid", "Box");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->getMaterial(), defaultMaterial);
    EXPECT_EQ(box->materialInputSlot().size(), 1u);

    // Refusals keep what is there.
    Material* flat = material("DefaultMaterialFlat");
    Physical connected;
    ConnectionSlotInterface::connect(&flat->materialOutputSlot(), &connected.materialInputSlot());
    Physical noMaterial;
    noMaterial.materialInputSlot().setNumAllowedConnections(0);
    DenyingPhysical denying;
    Camera camera(nullptr);
    struct Refusal
    {
        Node* node;
        const char* what;
    };
    for (const Refusal& refusal : { Refusal { &connected, "has a material" }, Refusal { &noMaterial, "takes none" },
             Refusal { &denying, "denies default connections" }, Refusal { &camera, "not physical" },
             Refusal { nullptr, "no node" } })
        EXPECT_FALSE(manager->makeDefaultMaterialConnection(refusal.node)) << refusal.what;
    EXPECT_EQ(connected.getMaterial(), flat);
    EXPECT_EQ(noMaterial.materialInputSlot().size(), 0u);
    EXPECT_EQ(denying.materialInputSlot().size(), 0u);

    // Setting the default replaces the connection and tells the scene.
    int changes = 0;
    QObject::connect(scene, &Scene::sceneChanged, [&] { ++changes; });
    manager->setDefaultMaterial(&connected.materialInputSlot());
    EXPECT_EQ(connected.getMaterial(), defaultMaterial);
    EXPECT_EQ(connected.materialInputSlot().size(), 1u);
    EXPECT_EQ(flat->materialOutputSlot().size(), 0u);
    EXPECT_GE(changes, 1);

    // Without a material of that name nothing is connected, yet the call succeeds.
    RenderManager bare;
    Physical fresh;
    EXPECT_TRUE(bare.makeDefaultMaterialConnection(&fresh));
    EXPECT_EQ(fresh.materialInputSlot().size(), 0u);
}

TEST_F(RenderManagerScene, UpdateRendersOnlyActiveWhitelistedRenderers)
{
    auto* renderer = make<MerixRenderer>("Merix renderer", "Renderer");
    auto* camera = make<Camera>("Camera", "View");
    auto* bystander = make<Camera>("Camera", "Bystander");
    ASSERT_TRUE(renderer && camera && bystander);
    ConnectionSlotInterface::connect(&renderer->cameraSlot(), &camera->cameraOutputSlot());
    renderer->setProperty("imageWidth", 4);
    renderer->setProperty("imageHeight", 3);
    renderer->setProperty("showTime", false);
    const QString image = renderer->imagePath(*camera, renderer->getCurrentObjectFrame());

    PostProcessingWhitelist onlyBystander;
    onlyBystander.addNode(bystander);
    PostProcessingWhitelist onlyRenderer;
    onlyRenderer.addNode(renderer);
    struct Case
    {
        Node::NodeState behavior;
        const PostProcessingWhitelist* whitelist;
        bool renders;
        const char* what;
    };
    const PostProcessingWhitelist everything;
    const Case cases[] = {
        { Node::NodeState::inactive, &everything, false, "inactive" },
        { Node::NodeState::cache, &everything, false, "cache" },
        { Node::NodeState::active, &onlyBystander, false, "active, not whitelisted" },
        { Node::NodeState::active, &onlyRenderer, true, "active, whitelisted" },
        { Node::NodeState::active, &everything, true, "active, empty whitelist" },
    };
    for (const Case& c : cases) {
        QFile::remove(image);
        renderer->setBehavior(c.behavior);
        manager->update(*c.whitelist);
        EXPECT_EQ(QFile::exists(image), c.renders) << c.what;
    }
}

TEST_F(RenderManagerScene, TransformUpdatesAreRefusedWithOneMessagePerCallWhileRendering)
{
    MessageCapture capture;
    EXPECT_FALSE(manager->checkAndWarnIfTransformUpdateIsBlocked(QStringLiteral("Cam")));
    EXPECT_TRUE(capture.messages().empty());

    manager->setRenderingInProgress(true);
    EXPECT_TRUE(manager->checkAndWarnIfTransformUpdateIsBlocked(QStringLiteral("Cam")));
    EXPECT_TRUE(manager->checkAndWarnIfTransformUpdateIsBlocked(QStringLiteral("Clip")));
    manager->setRenderingInProgress(false);
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        (std::vector<QString> {
            QStringLiteral("Trying to update the transformation matrix of \"Cam\" while the rendering is in progress! "
                           "Please contact TALMOR support."),
            QStringLiteral("Trying to update the transformation matrix of \"Clip\" while the rendering is in "
                           "progress! Please contact TALMOR support.") }));
    EXPECT_FALSE(manager->checkAndWarnIfTransformUpdateIsBlocked(QStringLiteral("Cam")));
    EXPECT_EQ(capture.texts(QtCriticalMsg).size(), 2u);
}

} // namespace
