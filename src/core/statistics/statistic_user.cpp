#include "core/statistics/statistic_user.h"

#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_register_item_base.h"

#include <utility>

namespace Merix::Core {

StatisticUser::StatisticUser()
    : StatisticUser([] { return false; })
{ }

StatisticUser::StatisticUser(const std::function<bool()>& internalStatisticsShown)
    : m_recorder(std::make_unique<FloatRecorder>())
    , m_internalStatisticsShown(internalStatisticsShown)
{ }

StatisticUser::~StatisticUser() = default;

void StatisticUser::clearStatisticData(const StatisticMetaInfo::Identifier& identifier)
{
    for (const auto& item : m_registeredItems) {
        if (!item->isSame(identifier))
            continue;
        item->clearSnapshot();
        for (const std::string& name : item->displayNames())
            m_recorder->removeSequence(name);
        return;
    }
}

void StatisticUser::registerStatistics() { }

void StatisticUser::setStatisticChangedCallback(const std::function<void()>& callback)
{
    m_statisticChangedCallback = callback;
}

StatisticRegisterItemBase* StatisticUser::store(std::unique_ptr<StatisticRegisterItemBase> item)
{
    if (m_statisticChangedCallback)
        item->setNotifyAfterLoggingCallback(m_statisticChangedCallback);
    m_registeredItems.push_back(std::move(item));
    return m_registeredItems.back().get();
}

std::vector<const StatisticRegisterItemBase*> StatisticUser::registeredStatistics() const
{
    std::vector<const StatisticRegisterItemBase*> items;
    items.reserve(m_registeredItems.size());
    for (const auto& item : m_registeredItems)
        items.push_back(item.get());
    return items;
}

void StatisticUser::clearSnapshots()
{
    for (const auto& item : m_registeredItems)
        item->clearSnapshot();
}

} // namespace Merix::Core
