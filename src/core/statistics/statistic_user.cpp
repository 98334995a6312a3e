#include "core/statistics/statistic_user.h"

#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <stdexcept>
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
    if (!isAlreadyRegistered(identifier))
        return;
    StatisticRegisterItemBase* item = getBaseByIdentifier(identifier);
    item->clearSnapshot();
    for (const std::string& name : item->displayNames())
        m_recorder->removeSequence(name);
}

void StatisticUser::registerStatistics() { }

bool StatisticUser::isAlreadyRegistered(const StatisticMetaInfo::Identifier& identifier) const
{
    return std::any_of(m_registeredItems.begin(), m_registeredItems.end(),
        [&identifier](const auto& item) { return item->isSame(identifier); });
}

bool StatisticUser::isAlreadyRegistered(const StatisticRegisterItemBase* item) const
{
    if (item == nullptr)
        return false;
    std::vector<StatisticMetaInfo::Identifier> identifiers = item->identifiers();
    if (identifiers.size() >= 2)
        identifiers.emplace_back(item->quantityName(), item->reductionTypeInfo());
    return isAnyAlreadyRegistered(identifiers);
}

bool StatisticUser::isAnyAlreadyRegistered(const std::vector<StatisticMetaInfo::Identifier>& identifiers) const
{
    return std::any_of(identifiers.begin(), identifiers.end(),
        [this](const StatisticMetaInfo::Identifier& identifier) { return isAlreadyRegistered(identifier); });
}

bool StatisticUser::isAnyAlreadyRegistered(const std::vector<StatisticRegisterItemBase*>& items) const
{
    return std::any_of(items.begin(), items.end(),
        [this](const StatisticRegisterItemBase* item) { return isAlreadyRegistered(item); });
}

StatisticRegisterItemBase* StatisticUser::getBaseByIdentifier(const StatisticMetaInfo::Identifier& identifier) const
{
    for (const auto& item : m_registeredItems) {
        if (item->isSame(identifier))
            return item.get();
    }
    return nullptr;
}

std::shared_ptr<StatisticMetaInfo> StatisticUser::getStatisticMetaInfo(
    const StatisticMetaInfo::Identifier& identifier) const
{
    for (const auto& item : m_registeredItems) {
        for (const auto& metaInfo : item->metaInfos()) {
            if (metaInfo->identifier().hasSameNameAndType(identifier))
                return metaInfo;
        }
    }
    return {};
}

StatisticRegisterItemBase* StatisticUser::store(std::unique_ptr<StatisticRegisterItemBase> item)
{
    if (m_statisticChangedCallback)
        item->setNotifyAfterLoggingCallback(m_statisticChangedCallback);
    m_registeredItems.push_back(std::move(item));
    return m_registeredItems.back().get();
}

void StatisticUser::preregisterStatistic(const StatisticMetaInfo& metaInfo)
{
    auto item = std::make_unique<StatisticRegisterItemRuntimeUnit<float>>(metaInfo);
    syncMetaInfoForFloatRecorderSequence(item.get());
    applyUserUnitForStatistic(item.get());
    m_preregisteredItems.push_back(std::move(item));
}

void StatisticUser::synchWithPreregisteredItem(StatisticRegisterItemBase* item)
{
    for (std::shared_ptr<StatisticMetaInfo>& slot : item->metaInfosUnsafe()) {
        const StatisticMetaInfo::Identifier identifier = slot->identifier();
        const auto match = std::find_if(m_preregisteredItems.begin(), m_preregisteredItems.end(),
            [&identifier](const auto& preregistered) { return preregistered->isSame(identifier); });
        if (match == m_preregisteredItems.end())
            continue;
        // The statistic goes on in the registering item's unit, and its recorded sequence (which the
        // recorder synchronisation just gave the item's own meta info) follows the adopted one, so that item
        // and sequence share one meta info.
        const std::shared_ptr<StatisticMetaInfo> adopted = (*match)->metaInfos().front();
        adopted->setUnit(slot->unit());
        if (m_recorder->hasSequence(identifier)) {
            FloatRecorder::Sequence& sequence = m_recorder->sequence(identifier);
            if (sequence.m_metaInfo == slot)
                sequence.m_metaInfo = adopted;
        }
        slot = adopted;
        m_preregisteredItems.erase(match);
    }
}

void StatisticUser::syncMetaInfoForFloatRecorderSequence(const std::shared_ptr<StatisticMetaInfo>& metaInfo)
{
    if (!m_recorder->hasSequence(metaInfo->identifier()))
        return;
    FloatRecorder::Sequence& sequence = m_recorder->sequence(metaInfo->identifier());
    if (sequence.m_metaInfo == metaInfo)
        return;
    if (sequence.m_metaInfo) {
        const StatisticMetaInfo& previous = *sequence.m_metaInfo;
        const bool warn
            = sequence.m_unitCheckMode == 0 ? previous.unit() != metaInfo->unit() : sequence.m_unitCheckMode == 1;
        if (warn) {
            const QString expected = QString::fromStdString(metaInfo->unit().abbreviation());
            qWarning() << QStringLiteral("For statistic '%1' we have expected '%2', but the current unit is set to "
                                         "'%3'. We are setting the unit to '%4'.")
                              .arg(QString::fromStdString(metaInfo->displayName()), expected,
                                  QString::fromStdString(previous.unit().abbreviation()), expected);
        }
        // -1 in the first host value means unset; a NaN counts as set.
        if (!(previous.m_hostValues[0] == -1.0f))
            metaInfo->m_hostValues = previous.m_hostValues;
    }
    sequence.m_metaInfo = metaInfo;
}

void StatisticUser::syncMetaInfoForFloatRecorderSequence(StatisticRegisterItemBase* item)
{
    for (const std::shared_ptr<StatisticMetaInfo>& metaInfo : item->metaInfos())
        syncMetaInfoForFloatRecorderSequence(metaInfo);
}

void StatisticUser::syncMetaInfoForFloatRecorderSequences()
{
    for (const auto& item : m_registeredItems)
        syncMetaInfoForFloatRecorderSequence(item.get());
    for (const auto& item : m_preregisteredItems)
        syncMetaInfoForFloatRecorderSequence(item.get());
}

void StatisticUser::initializeStatisticUserUnit(
    const StatisticMetaInfo::Identifier& identifier, DefaultUnits* manager, const Units::Unit& unit)
{
    // The display unit is only meaningful against the scene's default units.
    if (manager == nullptr)
        throwCritical<std::invalid_argument>(
            "No units manager for the display unit of statistic '" + StatisticMetaInfo::displayName(identifier) + "'.");
    if (const std::shared_ptr<StatisticMetaInfo> metaInfo = getStatisticMetaInfo(identifier)) {
        metaInfo->setUserUnit(unit, *manager);
        return;
    }
    m_pendingUserUnits.insert_or_assign(StatisticMetaInfo::displayName(identifier), std::make_pair(manager, unit));
}

void StatisticUser::applyUserUnitForStatistic(StatisticRegisterItemBase* item)
{
    if (m_pendingUserUnits.empty())
        return;
    for (const std::shared_ptr<StatisticMetaInfo>& metaInfo : item->metaInfos()) {
        const auto pending = m_pendingUserUnits.find(metaInfo->displayName());
        if (pending == m_pendingUserUnits.end())
            continue;
        metaInfo->setUserUnit(pending->second.second, *pending->second.first);
        m_pendingUserUnits.erase(pending);
    }
}

bool StatisticUser::hasStatisticUserUnit() const
{
    bool found = false;
    forEachStatisticMetaInfo(
        [&found](const std::shared_ptr<StatisticMetaInfo>& metaInfo) { found = found || metaInfo->hasUserUnit(); });
    return found;
}

std::map<std::string, Statistic> StatisticUser::statisticsSnapshots() const
{
    std::map<std::string, Statistic> snapshots;
    for (const auto& item : m_registeredItems) {
        for (const auto& entry : item->statisticsSnapshot())
            snapshots.insert(entry);
    }
    return snapshots;
}

void StatisticUser::clearSnapshots()
{
    for (const auto& item : m_registeredItems)
        item->clearSnapshot();
}

std::vector<const StatisticRegisterItemBase*> StatisticUser::registeredStatistics() const
{
    std::vector<const StatisticRegisterItemBase*> items;
    items.reserve(m_registeredItems.size() + m_preregisteredItems.size());
    for (const auto& item : m_registeredItems)
        items.push_back(item.get());
    for (const auto& item : m_preregisteredItems)
        items.push_back(item.get());
    return items;
}

void StatisticUser::forEachStatisticMetaInfo(
    const std::function<void(const std::shared_ptr<StatisticMetaInfo>&)>& fn) const
{
    for (const StatisticRegisterItemBase* item : registeredStatistics()) {
        for (const std::shared_ptr<StatisticMetaInfo>& metaInfo : item->metaInfos())
            fn(metaInfo);
    }
}

void StatisticUser::unregisterStatistics(const std::vector<const StatisticRegisterItemBase*>& items)
{
    for (const StatisticRegisterItemBase* item : items) {
        const auto entry = std::find_if(m_registeredItems.begin(), m_registeredItems.end(),
            [item](const auto& registered) { return registered.get() == item; });
        if (entry != m_registeredItems.end())
            m_registeredItems.erase(entry);
    }
}

void StatisticUser::setStatisticChangedCallback(const std::function<void()>& callback)
{
    m_statisticChangedCallback = callback;
}

bool StatisticUser::isStatisticVisible(const StatisticMetaInfo* metaInfo)
{
    return !metaInfo->m_msgTypes.testFlag(StatisticMetaInfo::MsgHidden);
}

void StatisticRegisterItemBase::setLogNormImpl(StatisticUser* user, bool enable)
{
    if (m_logNorm == enable)
        return;
    if (enable) {
        if (m_metaInfos.size() != 3)
            throwCritical<std::runtime_error>(
                "We expect to have 3 StatisticMetaInfo pointers for a vec3f StatisticRegisterItem");
        const StatisticMetaInfo& first = *m_metaInfos.front();
        auto norm = std::make_shared<StatisticMetaInfo>(
            StatisticMetaInfo::Identifier(m_quantityName, reductionTypeInfo()), first.m_msgTypes);
        norm->m_rank = first.m_rank;
        norm->setUnit(first.unit());
        m_metaInfos.push_back(std::move(norm));
        if (user != nullptr) {
            user->syncMetaInfoForFloatRecorderSequence(this);
            user->synchWithPreregisteredItem(this);
        }
        m_logNorm = true;
        return;
    }
    if (m_metaInfos.size() != 4)
        throwCritical<std::runtime_error>(
            "We expect to have 4 StatisticMetaInfo pointers for a vec3f StatisticRegisterItem with norm enabled");
    m_statisticsSnapshot.erase(m_metaInfos[3]->displayName());
    m_metaInfos.pop_back();
    m_logNorm = false;
}

} // namespace Merix::Core
