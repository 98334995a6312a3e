#include "core/sensors/sensor_manager.h"

#include "core/scene/factory_catalogue.h"

namespace Merix::Core {

SensorManager::~SensorManager() = default;

bool SensorManager::init(PluginTable& pluginTable)
{
#define MERIX_REGISTER_FACTORY(FACTORY, ...) registerFactory<FACTORY>(pluginTable);
    MERIX_SENSOR_MANAGER_FACTORIES(MERIX_REGISTER_FACTORY)
#undef MERIX_REGISTER_FACTORY
    return true;
}

void SensorManager::notifySceneInitialized(Scene*) { }

bool SensorManager::makeSensorDefaultConnection(Node*, Node*)
{
    return false;
}

QString SensorManager::cachePathSuffix() const
{
    return QStringLiteral("SensorData");
}

} // namespace Merix::Core
