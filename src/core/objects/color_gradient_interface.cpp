#include "core/objects/color_gradient_interface.h"

namespace Merix::Core {

ColorGradientInterface::~ColorGradientInterface() = default;

bool ColorGradientInterface::showScientificNumberFormat() const
{
    return false;
}

ColorGradientInterfaceImpl::ColorGradientInterfaceImpl() = default;

ColorGradientInterfaceImpl::ColorGradientInterfaceImpl(const Units::Unit& unit)
    : m_colorGradientUnit(unit)
{ }

Units::Unit ColorGradientInterfaceImpl::getColorGradientUnit() const
{
    return m_colorGradientUnit;
}

} // namespace Merix::Core
