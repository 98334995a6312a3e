#include "core/objects/component.h"

namespace Merix::Core {

Component::~Component() = default;

} // namespace Merix::Core
