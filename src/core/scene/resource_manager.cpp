#include "core/scene/resource_manager.h"

#include "core/scene/factory_catalogue.h"

namespace Merix::Core {

ResourceManager::~ResourceManager() = default;

bool ResourceManager::init(PluginTable& pluginTable)
{
    // The mesh resource factory comes first, from loadStatics.
    loadStatics(pluginTable);
    registerFactory<VDAFSResourceFactory>(pluginTable);
    registerFactory<StatisticResourceFactory>(pluginTable);
    registerFactory<PointCloudResourceFactory>(pluginTable);
    return true;
}

void ResourceManager::loadStatics(PluginTable& pluginTable)
{
    registerFactory<MeshResourceFactory>(pluginTable);
}

QString ResourceManager::cachePathSuffix() const
{
    return QStringLiteral("Resources");
}

} // namespace Merix::Core
