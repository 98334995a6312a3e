#include "core/objects/material_provider.h"

namespace Merix::Core {

MaterialProvider::~MaterialProvider() = default;

} // namespace Merix::Core
