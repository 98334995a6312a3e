#include "core/rendering/render_manager.h"

#include "core/domains/clipping_object.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/material.h"
#include "core/objects/physical.h"
#include "core/objects/post_processing_whitelist.h"
#include "core/rendering/camera.h"
#include "core/rendering/colored_mesh_material.h"
#include "core/rendering/directional_light.h"
#include "core/rendering/light.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/surface_material.h"
#include "core/scene/builtin_factories.h"
#include "core/scene/shared_mesh_factories.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <exception>

namespace Merix::Core {

RenderManager::RenderManager(Manager* parent)
    : Manager(parent)
{
    setObjectName(QStringLiteral("RenderManager"));
}

RenderManager::~RenderManager()
{
    // The templates show their factories' meshes, so they go before the base destroys the factories.
    m_materialTemplates.clear();
    m_coloredMeshMaterialTemplate.reset();
    m_lightTemplate.reset();
    m_cameraTemplates.clear();
    clearReferenceVectors();
}

template <class T>
std::unique_ptr<T> RenderManager::makeTemplate(const QString& pluginName)
{
    PluginFactory* factory = findFactory(pluginName);
    std::unique_ptr<Object> instance(factory ? factory->createInstance() : nullptr);
    if (auto* typed = dynamic_cast<T*>(instance.get())) {
        instance.release();
        return std::unique_ptr<T>(typed);
    }
    return nullptr;
}

bool RenderManager::init(PluginTable& pluginTable)
{
    loadStatics(pluginTable);
    return true;
}

void RenderManager::loadStatics(PluginTable& pluginTable)
{
    using Renderer::MerixRendererFactory;
#define MERIX_REGISTER_FACTORY(FACTORY, ...) registerFactory<FACTORY>(pluginTable);
    MERIX_RENDER_MANAGER_FACTORIES(MERIX_REGISTER_FACTORY)
#undef MERIX_REGISTER_FACTORY

    // The cameras are made perspective, z, x, y, and kept in the order of the scene's static cameras.
    const QString cameraType = QStringLiteral("Camera");
    m_cameraTemplates.clear();
    m_cameraTemplates.resize(kCameraTemplateCount);
    for (const CameraTemplate which : { kPerspectiveCamera, kZCamera, kXCamera, kYCamera }) {
        m_cameraTemplates[which] = makeTemplate<Camera>(cameraType);
        if (Camera* camera = m_cameraTemplates[which].get())
            camera->setRenderMode(Spatial::RenderMode::invisible);
    }
    if (Camera* perspective = perspectiveCameraTemplate()) {
        perspective->setOrthographic(false);
        perspective->setCameraDefaultValues();
    }
    struct OrthographicView
    {
        CameraTemplate which;
        Math::vec3d position;
    };
    const OrthographicView views[] = {
        { kYCamera, Math::vec3d(0.0, 100.0, 0.0) },
        { kZCamera, Math::vec3d(0.0, 0.0, -100.0) },
        { kXCamera, Math::vec3d(-100.0, 0.0, 0.0) },
    };
    for (const OrthographicView& view : views) {
        Camera* camera = cameraTemplate(view.which);
        if (!camera)
            continue;
        camera->setFixedUpAxis(false);
        camera->setProperty("backgroundGrid", true);
        camera->setFarClip(1000.0);
        camera->setNearClip(0.01);
        camera->setGlobalPosition(view.position);
        // The templates are never initialised, so the switch keeps pose and width.
        camera->setOrthographic(true);
        camera->setOrthoWidth(5.0);
    }
    setDefaultCameraUpAxis(true);

    m_lightTemplate = makeTemplate<DirectionalLight>(QStringLiteral("Directional light"));
    if (m_lightTemplate)
        m_lightTemplate->setRenderMode(Spatial::RenderMode::invisible);

    const QString surfaceMaterial = QStringLiteral("Surface material");
    m_materialTemplates.clear();
    for (int i = 0; i < 3; ++i)
        m_materialTemplates.push_back(makeTemplate<SurfaceMaterial>(surfaceMaterial));
    if (m_materialTemplates[1])
        m_materialTemplates[1]->setProperty("receivesShadows", false);
    if (m_materialTemplates[2])
        m_materialTemplates[2]->setProperty("flatShading", true);
    m_coloredMeshMaterialTemplate = makeTemplate<ColoredMeshMaterial>(QStringLiteral("Colored mesh material"));
}

QString RenderManager::cachePathSuffix() const
{
    return QStringLiteral("Visualization");
}

Node* RenderManager::createObject(const QString& pluginName, const QString& objectName)
{
    Node* node = Manager::createObject(pluginName, objectName);
    if (!node)
        return nullptr;
    if (auto* camera = dynamic_cast<Camera*>(node)) {
        camera->copySharedProperties(perspectiveCameraTemplate());
        m_cameras.push_back(camera);
    } else if (auto* material = dynamic_cast<Material*>(node)) {
        m_materials.push_back(material);
    } else if (auto* light = dynamic_cast<Light*>(node)) {
        m_lights.push_back(light);
    } else if (auto* renderer = dynamic_cast<Renderer::MerixRenderer*>(node)) {
        m_renderers.push_back(renderer);
    }
    return node;
}

bool RenderManager::deleteObject(Node* node, bool deleteData)
{
    const bool deleted = Manager::deleteObject(node, deleteData);
    if (deleted)
        unregisterObject(node);
    return deleted;
}

void RenderManager::unregisterObject(Node* node)
{
    if (!node)
        return;
    // Compared by address only: the node may be on its way out and is not cast.
    const auto eraseFrom = [node](auto& list) {
        std::erase_if(list, [node](const auto* entry) { return static_cast<const Node*>(entry) == node; });
    };
    eraseFrom(m_cameras);
    eraseFrom(m_materials);
    eraseFrom(m_lights);
    eraseFrom(m_renderers);
}

void RenderManager::clearReferenceVectors()
{
    m_cameras.clear();
    m_materials.clear();
    m_lights.clear();
    m_renderers.clear();
}

Material* RenderManager::getMaterialFromName(const QString& name) const
{
    for (Material* material : m_materials)
        if (material->objectName() == name)
            return material;
    return nullptr;
}

bool RenderManager::makePairDefaultConnections(Node* a, Node* b)
{
    if (!a || !b || a == b || a->denyDefaultConnections() || b->denyDefaultConnections())
        return false;
    auto* clipping = dynamic_cast<ClippingObject*>(a);
    auto* spatial = dynamic_cast<Spatial*>(b);
    if (!clipping || !spatial)
        return false;
    // The clipped object's input is tested, linked and called back first.
    return ConnectionSlotInterface::tryConnect(&clipping->clippingOutputSlot(), &spatial->clippingInputSlot());
}

bool RenderManager::makeDefaultMaterialConnection(Node* node)
{
    if (!node || node->denyDefaultConnections())
        return false;
    auto* physical = dynamic_cast<Physical*>(node);
    if (!physical)
        return false;
    MaterialSlot::Input& slot = physical->materialInputSlot();
    if (slot.numAllowedConnections() == 0 || slot.size() > 0)
        return false;
    setDefaultMaterial(&slot);
    return true;
}

void RenderManager::setDefaultMaterial(MaterialSlot::Input* slot)
{
    if (!slot)
        return;
    if (slot->size() > 0)
        slot->deleteAllConnections(false);
    if (Material* material = getMaterialFromName(QStringLiteral("DefaultMaterial"))) {
        try {
            ConnectionSlotInterface::connect(&material->materialOutputSlot(), slot);
        } catch (const std::exception&) {
            // Reported by the connection; the object goes on without a material.
        }
    }
    if (SceneContext* owner = sceneContext()) {
        owner->changeFlag().setDirty();
        owner->notifySceneChanged();
    }
}

void RenderManager::setDefaultCameraUpAxis(bool zUp)
{
    m_defaultCameraUpAxisIsZ = zUp;
    const Math::vec3d up = zUp ? Math::vec3d(0.0, 0.0, 1.0) : Math::vec3d(0.0, 1.0, 0.0);
    const Math::vec3d origin(0.0, 0.0, 0.0);
    Camera* perspective = perspectiveCameraTemplate();
    if (perspective)
        perspective->setGlobalPosition(zUp ? Math::vec3d(35.0, 35.0, 20.0) : Math::vec3d(35.0, 20.0, 35.0));
    struct LookAt
    {
        Camera* camera;
        Math::vec3d up;
    };
    const LookAt lookAts[] = {
        { perspective, up },
        { yCameraTemplate(), Math::vec3d(0.0, 0.0, 1.0) },
        { zCameraTemplate(), Math::vec3d(0.0, 1.0, 0.0) },
        { xCameraTemplate(), up },
    };
    for (const LookAt& lookAt : lookAts)
        if (lookAt.camera)
            lookAt.camera->setGlobalLookAt(origin, lookAt.up);
    for (Camera* camera : { perspective, yCameraTemplate(), zCameraTemplate(), xCameraTemplate() })
        if (camera)
            camera->updateWorldTransform();
}

void RenderManager::update(const PostProcessingWhitelist& whitelist)
{
    // A copy: a renderer's frame must not see the list change under it.
    const std::vector<Renderer::MerixRenderer*> renderers = m_renderers;
    for (Renderer::MerixRenderer* renderer : renderers)
        if (renderer->behavior() == Node::NodeState::active && whitelist.postprocess(renderer))
            renderer->renderCurrentFrame(
                renderer->getCurrentObjectFrame(), nullptr, Renderer::MerixRenderer::ImageCallback());
}

bool RenderManager::checkAndWarnIfTransformUpdateIsBlocked(const QString& objectName) const
{
    if (!m_renderingInProgress.load())
        return false;
    qCritical() << "Trying to update the transformation matrix of" << objectName
                << "while the rendering is in progress! Please contact TALMOR support.";
    return true;
}

const RenderManagerInterface* renderManagerInterfaceOf(const Manager* manager)
{
    return dynamic_cast<const RenderManager*>(manager);
}

} // namespace Merix::Core
