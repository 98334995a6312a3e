#include "core/scene/geometry_manager.h"

#include "core/meshing/mesh_constructor.h"
#include "core/objects/post_processing_whitelist.h"
#include "core/scene/factory_catalogue.h"
#include "core/scene/scene.h"

#include <QtCore/QDir>

namespace Merix::Core {

GeometryManager::~GeometryManager() = default;

bool GeometryManager::init(PluginTable& pluginTable)
{
    loadStatics(pluginTable);
    return true;
}

void GeometryManager::loadStatics(PluginTable& pluginTable)
{
#define MERIX_REGISTER_FACTORY(FACTORY, ...) registerFactory<FACTORY>(pluginTable);
    MERIX_GEOMETRY_MANAGER_FACTORIES(MERIX_REGISTER_FACTORY)
#undef MERIX_REGISTER_FACTORY
}

QString GeometryManager::cachePathSuffix() const
{
    return QStringLiteral("Visualization/Meshes");
}

bool GeometryManager::loadFrameData(bool force)
{
    for (const std::unique_ptr<Node>& object : objects()) {
        auto* mesher = dynamic_cast<MeshConstructor*>(object.get());
        if (!mesher)
            continue;
        if (mesher->behavior() == Node::NodeState::inactive)
            mesher->cleanInMemoryData(false);
        else if (mesher->behavior() == Node::NodeState::cache || !scene()->sceneState().m_isSimulating)
            mesher->loadFrameDataIfNecessary(force);
    }
    return true;
}

void GeometryManager::saveFrameData(bool force)
{
    if (objects().empty())
        return;
    fullCachePath(true);
    const bool simulating = scene()->sceneState().m_isSimulating;
    for (const std::unique_ptr<Node>& object : objects()) {
        auto* mesher = dynamic_cast<MeshConstructor*>(object.get());
        if (!mesher || mesher->behavior() != Node::NodeState::active || !(simulating || mesher->isPostprocessor()))
            continue;
        // The folder is named after the mesher; an invalid name is refused before anything is made.
        const QString folder = mesher->absoluteCacheDataPath();
        if (!folder.isEmpty())
            QDir().mkpath(folder);
        // A failed save leaves the frame uncached, so it is not shown or kept as saved.
        if (mesher->saveFrameDataIfNecessary(force) != Constants::ReturnType::ReturnFail)
            mesher->updateFrameCachingInformation(mesher->getCurrentObjectFrame());
    }
}

bool GeometryManager::cleanSavedData()
{
    for (const std::unique_ptr<Node>& object : objects())
        if (auto* mesher = dynamic_cast<MeshConstructor*>(object.get()))
            mesher->setCacheInformation(-1, 0, false);
    return true;
}

void GeometryManager::update(const PostProcessingWhitelist& whitelist)
{
    for (const std::unique_ptr<Node>& object : objects()) {
        auto* mesher = dynamic_cast<MeshConstructor*>(object.get());
        if (mesher && whitelist.postprocess(mesher) && mesher->behavior() == Node::NodeState::active)
            mesher->update();
    }
}

} // namespace Merix::Core
