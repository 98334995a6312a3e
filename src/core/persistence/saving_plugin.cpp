#include "core/persistence/saving_plugin.h"

namespace Merix::Core {

SavingPlugin::SavingPlugin() = default;

SavingPlugin::~SavingPlugin() = default;

} // namespace Merix::Core
