#include "core/solids/car_suspension_model.h"

namespace Merix::Core {

void CarSuspensionModel::setReferencePoint(ReferencePoint point)
{
    m_referencePoint = point;
    enableDisableProperties();
}

void CarSuspensionModel::setMappedUnit(MappedUnit unit)
{
    if (unit == m_mappedUnit)
        return;
    m_mappedUnit = unit;
    enableDisableProperties();
}

} // namespace Merix::Core
