#include "core/scene/plugin_factory.h"

namespace Merix::Core {

PluginFactory::~PluginFactory() = default;

} // namespace Merix::Core
