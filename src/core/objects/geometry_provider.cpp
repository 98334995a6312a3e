#include "core/objects/geometry_provider.h"

namespace Merix::Core {

GeometryProvider::~GeometryProvider() = default;

bool GeometryProvider::isEmpty() const
{
    return false;
}

} // namespace Merix::Core
