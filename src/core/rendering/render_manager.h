#pragma once

#include "core/scene/manager.h"

#include <atomic>
#include <memory>
#include <vector>

namespace Merix::Core {

class Camera;
class PostProcessingWhitelist;
class ColoredMeshMaterial;
class DirectionalLight;
class Material;
class SurfaceMaterial;

/// The manager of cameras, lights, materials, clipping objects and renderers. It keeps the templates from
/// which the scene's static objects copy their settings.
class RenderManager : public Manager
{
    Q_OBJECT

public:
    explicit RenderManager(Manager* parent = nullptr);
    ~RenderManager() override;

    /// Registers the nine rendering factories, then builds the templates; true.
    bool init(PluginTable& pluginTable) override;
    /// "Visualization"
    QString cachePathSuffix() const override;

    /// Three surface materials.
    const std::vector<std::unique_ptr<SurfaceMaterial>>& materialTemplates() const { return m_materialTemplates; }
    ColoredMeshMaterial* coloredMeshMaterialTemplate() const { return m_coloredMeshMaterialTemplate.get(); }
    DirectionalLight* lightTemplate() const { return m_lightTemplate.get(); }
    /// The perspective camera, then the three orthographic views.
    const std::vector<std::unique_ptr<Camera>>& cameraTemplates() const { return m_cameraTemplates; }

    /// The material of this manager named `name`, or null.
    Material* getMaterialFromName(const QString& name) const;
    /// Connects clipping object `a` to the placed object `b` it clips, when neither denies default connections
    /// and both slots take the link; false for every other pair and for a refused link.
    bool makePairDefaultConnections(Node* a, Node* b);
    /// The default material of a new renderable node; none is connected yet (false).
    bool makeDefaultMaterialConnection(Node* node);
    /// Renders the current frame with the renderers `whitelist` admits; nothing renders yet.
    void update(const PostProcessingWhitelist&) { }
    /// True while a rendering is in progress, after a critical message naming the object; false otherwise.
    /// Objects whose matrices the renderer reads leave them unchanged when it answers true.
    bool checkAndWarnIfTransformUpdateIsBlocked(const QString& objectName) const;
    /// Raised by the renderer around the frames it renders.
    void setRenderingInProgress(bool inProgress) { m_renderingInProgress.store(inProgress); }
    bool renderingInProgress() const { return m_renderingInProgress.load(); }
    /// Whether the scene's cameras treat Z as up.
    bool defaultCameraUpAxisIsZ() const { return m_defaultCameraUpAxisIsZ; }
    void setDefaultCameraUpAxis(bool zUp) { m_defaultCameraUpAxisIsZ = zUp; }

private:
    template <class T>
    std::unique_ptr<T> makeTemplate(const QString& pluginName);

    std::vector<std::unique_ptr<SurfaceMaterial>> m_materialTemplates;
    std::unique_ptr<ColoredMeshMaterial> m_coloredMeshMaterialTemplate;
    std::unique_ptr<DirectionalLight> m_lightTemplate;
    std::vector<std::unique_ptr<Camera>> m_cameraTemplates;
    bool m_defaultCameraUpAxisIsZ = true;
    // Written by the rendering thread, read by any thread that moves a camera or a clipping object.
    std::atomic<bool> m_renderingInProgress { false };
};

} // namespace Merix::Core
