#include "core/scene/transform_manager.h"

#include "core/scene/shared_mesh_factories.h"

namespace Merix::Core {

TransformManager::~TransformManager() = default;

bool TransformManager::init(PluginTable& pluginTable)
{
    setObjectName(QStringLiteral("TransformManager"));
#define MERIX_REGISTER_FACTORY(FACTORY, ...) registerFactory<FACTORY>(pluginTable);
    MERIX_TRANSFORM_MANAGER_FACTORIES(MERIX_REGISTER_FACTORY)
#undef MERIX_REGISTER_FACTORY
    return true;
}

QString TransformManager::cachePathSuffix() const
{
    return QStringLiteral("Transform");
}

} // namespace Merix::Core
