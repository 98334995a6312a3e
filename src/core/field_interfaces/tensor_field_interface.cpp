#include "core/field_interfaces/tensor_field_interface.h"

#include <units.h>

namespace Merix::Core {

TensorFieldInterface::~TensorFieldInterface() = default;

void TensorFieldInterface::prepareAccess() { }

bool TensorFieldInterface::canImport() const
{
    return true;
}

double TensorFieldInterface::getScalarAtPos(const Math::vec3d&, const double& fallback) const
{
    return fallback;
}

Math::vec3d TensorFieldInterface::getVectorAtPos(const Math::vec3d&, const Math::vec3d& fallback) const
{
    return fallback;
}

Units::Unit TensorFieldInterface::positionUnit() const
{
    return Units::Unit(units::length::meters {});
}

std::vector<std::string> TensorFieldInterface::columnNames() const
{
    return {};
}

} // namespace Merix::Core
