#include "core/statistics/statistic_meta_info.h"

#include <utility>

namespace Merix::Core {

StatisticMetaInfo::StatisticMetaInfo(Identifier identifier)
    : m_identifier(std::move(identifier))
{ }

std::string StatisticMetaInfo::displayName(const Identifier& identifier)
{
    const std::string abbreviation = reductionAbbreviation(identifier.m_reductionType);
    return abbreviation.empty() ? identifier.m_name : abbreviation + ". " + identifier.m_name;
}

std::string StatisticMetaInfo::displayName() const
{
    return m_displayName.empty() ? displayName(m_identifier) : m_displayName;
}

} // namespace Merix::Core
