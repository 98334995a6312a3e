#include "core/scene/misc_manager.h"

#include "core/scene/factory_catalogue.h"

namespace Merix::Core {

MiscManager::~MiscManager() = default;

bool MiscManager::init(PluginTable& pluginTable)
{
#define MERIX_REGISTER_FACTORY(FACTORY, ...) registerFactory<FACTORY>(pluginTable);
    MERIX_MISC_MANAGER_FACTORIES(MERIX_REGISTER_FACTORY)
#undef MERIX_REGISTER_FACTORY
    return true;
}

QString MiscManager::cachePathSuffix() const
{
    return QStringLiteral("Misc");
}

} // namespace Merix::Core
