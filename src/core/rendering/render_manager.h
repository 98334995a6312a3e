#pragma once

#include "core/context/render_manager_interface.h"
#include "core/objects/connections.h"
#include "core/objects/manager.h"

#include <atomic>
#include <memory>
#include <vector>

namespace Merix::Core {

class Camera;
class PostProcessingWhitelist;
class ColoredMeshMaterial;
class DirectionalLight;
class Light;
class Material;
class SurfaceMaterial;
namespace Renderer {
class MerixRenderer;
}

/// The manager of cameras, lights, materials, clipping objects and renderers. It keeps the templates from
/// which new cameras and the scene's static objects copy their settings, lists the cameras, materials,
/// lights and renderers it made, connects new objects by default, renders the current frame with its active
/// renderers and refuses camera and clipping transform updates while a frame renders.
class RenderManager : public Manager, public RenderManagerInterface
{
    Q_OBJECT

public:
    explicit RenderManager(Manager* parent = nullptr);
    /// Deletes the templates (the cameras last), then the objects and factories go with the base.
    ~RenderManager() override;

    /// loadStatics; true.
    bool init(PluginTable& pluginTable) override;
    /// Registers the nine rendering factories, then builds the templates: four cameras, the light and four
    /// materials, and places the cameras for a z-up scene.
    void loadStatics(PluginTable& pluginTable);
    /// "Visualization"
    QString cachePathSuffix() const override;

    /// The base's object; a camera also takes the perspective template's shared properties. Cameras,
    /// materials, lights and renderers are listed; null stays null and lists nothing.
    Node* createObject(const QString& pluginName, const QString& objectName) override;
    /// The base's deletion; a deleted node leaves the lists.
    bool deleteObject(Node* node, bool deleteData) override;
    /// Takes every occurrence of `node` out of its list, keeping the order of the others; other nodes and
    /// null are ignored.
    void unregisterObject(Node* node);
    /// Empties the four lists; nothing is deleted.
    void clearReferenceVectors() override;

    const std::vector<Camera*>& cameras() const { return m_cameras; }
    const std::vector<Material*>& materials() const { return m_materials; }
    const std::vector<Light*>& lights() const { return m_lights; }
    const std::vector<Renderer::MerixRenderer*>& renderers() const { return m_renderers; }

    /// The default material, the one without shadows and the flat one.
    const std::vector<std::unique_ptr<SurfaceMaterial>>& materialTemplates() const { return m_materialTemplates; }
    ColoredMeshMaterial* coloredMeshMaterialTemplate() const { return m_coloredMeshMaterialTemplate.get(); }
    DirectionalLight* lightTemplate() const { return m_lightTemplate.get(); }
    /// The perspective camera, then the y, x and z views (the order of the scene's static cameras).
    const std::vector<std::unique_ptr<Camera>>& cameraTemplates() const { return m_cameraTemplates; }

    /// The first listed material named `name`, or null.
    Material* getMaterialFromName(const QString& name) const override;
    /// Connects clipping object `a` to the placed object `b` it clips; false without connecting when they are
    /// one node, either denies default connections, they are no clipping object and placed object, or the
    /// slots refuse the link (full, of the wrong type, or connected already).
    bool makePairDefaultConnections(Node* a, Node* b);
    /// Gives a placed physical object the default material (setDefaultMaterial); false when the node denies
    /// default connections, is not physical, takes no material or has one already.
    bool makeDefaultMaterialConnection(Node* node);
    /// Replaces the connections of `slot` by one to the material named "DefaultMaterial", when there is one,
    /// and marks the scene changed.
    void setDefaultMaterial(MaterialSlot::Input* slot);
    /// Renders the current frame with every listed renderer that is active and admitted by `whitelist`.
    void update(const PostProcessingWhitelist& whitelist);
    /// True while a rendering is in progress, after a critical message naming the object; false otherwise.
    /// Objects whose matrices the renderer reads leave them unchanged when it answers true.
    bool checkAndWarnIfTransformUpdateIsBlocked(const QString& objectName) const override;
    /// Raised by the renderer around the frames it renders.
    void setRenderingInProgress(bool inProgress) { m_renderingInProgress.store(inProgress); }
    bool renderingInProgress() const { return m_renderingInProgress.load(); }
    /// Whether the template cameras are placed for a z-up scene.
    bool defaultCameraUpAxisIsZ() const { return m_defaultCameraUpAxisIsZ; }
    /// Places the perspective template for a z-up or y-up scene and turns every template camera to the origin.
    void setDefaultCameraUpAxis(bool zUp);

    Camera* perspectiveCameraTemplate() const { return cameraTemplate(kPerspectiveCamera); }
    Camera* yCameraTemplate() const { return cameraTemplate(kYCamera); }
    Camera* xCameraTemplate() const { return cameraTemplate(kXCamera); }
    Camera* zCameraTemplate() const { return cameraTemplate(kZCamera); }

private:
    enum CameraTemplate : std::size_t { kPerspectiveCamera, kYCamera, kXCamera, kZCamera, kCameraTemplateCount };

    template <class T>
    std::unique_ptr<T> makeTemplate(const QString& pluginName);
    Camera* cameraTemplate(CameraTemplate which) const
    {
        return which < m_cameraTemplates.size() ? m_cameraTemplates[which].get() : nullptr;
    }

    std::vector<Camera*> m_cameras;
    std::vector<Material*> m_materials;
    std::vector<Light*> m_lights;
    std::vector<Renderer::MerixRenderer*> m_renderers;
    std::vector<std::unique_ptr<SurfaceMaterial>> m_materialTemplates;
    std::unique_ptr<ColoredMeshMaterial> m_coloredMeshMaterialTemplate;
    std::unique_ptr<DirectionalLight> m_lightTemplate;
    std::vector<std::unique_ptr<Camera>> m_cameraTemplates;
    bool m_defaultCameraUpAxisIsZ = true;
    // Written by the rendering thread, read by any thread that moves a camera or a clipping object.
    std::atomic<bool> m_renderingInProgress { false };
};

} // namespace Merix::Core
