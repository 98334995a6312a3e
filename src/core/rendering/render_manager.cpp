#include "core/rendering/render_manager.h"

#include "core/domains/clipping_object.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/material.h"
#include "core/rendering/camera.h"
#include "core/rendering/colored_mesh_material.h"
#include "core/rendering/directional_light.h"
#include "core/rendering/surface_material.h"
#include "core/scene/builtin_factories.h"
#include "core/scene/shared_mesh_factories.h"

#include <QtCore/QDebug>

namespace Merix::Core {

RenderManager::RenderManager(Manager* parent)
    : Manager(parent)
{
    setObjectName(QStringLiteral("RenderManager"));
}

RenderManager::~RenderManager()
{
    // The templates show their factories' meshes; they go before the factories.
    m_cameraTemplates.clear();
    m_lightTemplate.reset();
    m_coloredMeshMaterialTemplate.reset();
    m_materialTemplates.clear();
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
    using Renderer::MerixRendererFactory;
#define MERIX_REGISTER_FACTORY(FACTORY, ...) registerFactory<FACTORY>(pluginTable);
    MERIX_RENDER_MANAGER_FACTORIES(MERIX_REGISTER_FACTORY)
#undef MERIX_REGISTER_FACTORY

    const QString surfaceMaterial = QStringLiteral("Surface material");
    const QString camera = QStringLiteral("Camera");
    m_materialTemplates.clear();
    m_cameraTemplates.clear();
    for (int i = 0; i < 3; ++i)
        m_materialTemplates.push_back(makeTemplate<SurfaceMaterial>(surfaceMaterial));
    m_coloredMeshMaterialTemplate = makeTemplate<ColoredMeshMaterial>(QStringLiteral("Colored mesh material"));
    m_lightTemplate = makeTemplate<DirectionalLight>(QStringLiteral("Directional light"));
    for (int i = 0; i < 4; ++i)
        m_cameraTemplates.push_back(makeTemplate<Camera>(camera));
    return true;
}

QString RenderManager::cachePathSuffix() const
{
    return QStringLiteral("Visualization");
}

Material* RenderManager::getMaterialFromName(const QString& name) const
{
    for (const std::unique_ptr<Node>& object : objects())
        if (auto* material = dynamic_cast<Material*>(object.get()); material && material->objectName() == name)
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
    return ConnectionSlotInterface::tryConnect(&spatial->clippingInputSlot(), &clipping->clippingOutputSlot());
}

bool RenderManager::checkAndWarnIfTransformUpdateIsBlocked(const QString& objectName) const
{
    if (!m_renderingInProgress.load())
        return false;
    qCritical() << "Trying to update the transformation matrix of" << objectName
                << "while the rendering is in progress! Please contact TALMOR support.";
    return true;
}

bool RenderManager::makeDefaultMaterialConnection(Node*)
{
    return false;
}

} // namespace Merix::Core
