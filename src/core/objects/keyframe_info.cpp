#include "core/objects/keyframe_info.h"

#include "core/units/unit_types.h"

namespace Merix::Core::Properties {

KeyframeInfo::KeyframeInfo()
    : m_MappedQuantity(QStringLiteral("time"))
    , m_MappedUnit(units::time::seconds())
{ }

bool KeyframeInfo::mappedAgainstTime() const
{
    return m_MappedQuantity == QLatin1String("time");
}

} // namespace Merix::Core::Properties
