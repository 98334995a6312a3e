#include "core/statistics/statistic_register_item_base.h"

#include <utility>

namespace Merix::Core {

StatisticRegisterItemBase::StatisticRegisterItemBase(std::string quantityName)
    : m_quantityName(std::move(quantityName))
{ }

StatisticRegisterItemBase::~StatisticRegisterItemBase() = default;

} // namespace Merix::Core
