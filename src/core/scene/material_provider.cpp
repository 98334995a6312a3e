#include "core/scene/material_provider.h"

namespace Merix::Core {

MaterialProvider::~MaterialProvider() = default;

} // namespace Merix::Core
