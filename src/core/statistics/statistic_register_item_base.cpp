#include "core/statistics/statistic_register_item_base.h"

#include "core/utility/error_reporting.h"

#include <cmath>
#include <stdexcept>
#include <utility>

namespace Merix::Core {

StatisticRegisterItemBase::StatisticRegisterItemBase(
    std::string name, const StatisticTypeInfoInterface& type, const StatisticMetaInfo::MsgTypes& msgTypes)
    : m_quantityName(std::move(name))
{
    m_metaInfos.push_back(
        std::make_shared<StatisticMetaInfo>(StatisticMetaInfo::Identifier(m_quantityName, type), msgTypes));
}

StatisticRegisterItemBase::StatisticRegisterItemBase(std::string name, const std::array<std::string, 3>& suffixes,
    const StatisticTypeInfoInterface& type, const StatisticMetaInfo::MsgTypes& msgTypes)
    : m_quantityName(std::move(name))
{
    for (const std::string& suffix : suffixes)
        m_metaInfos.push_back(std::make_shared<StatisticMetaInfo>(
            StatisticMetaInfo::Identifier(m_quantityName + suffix, type), msgTypes));
}

StatisticRegisterItemBase::StatisticRegisterItemBase(const StatisticMetaInfo& metaInfo)
    : m_quantityName(metaInfo.identifier().name())
{
    m_metaInfos.push_back(std::make_shared<StatisticMetaInfo>(metaInfo));
}

StatisticRegisterItemBase::StatisticRegisterItemBase(const StatisticRegisterItemBase& other)
    : m_quantityName(other.m_quantityName)
    , m_statisticsSnapshot(other.m_statisticsSnapshot)
    , m_averageReductionCallback(other.m_averageReductionCallback)
    , m_notifyAfterLoggingCallback(other.m_notifyAfterLoggingCallback)
    , m_logNorm(other.m_logNorm)
{
    for (const auto& source : other.m_metaInfos) {
        auto metaInfo = std::make_shared<StatisticMetaInfo>(source->identifier(), source->m_msgTypes);
        metaInfo->m_rank = source->m_rank;
        metaInfo->setUnit(source->unit());
        m_metaInfos.push_back(std::move(metaInfo));
    }
}

StatisticRegisterItemBase::~StatisticRegisterItemBase() = default;

std::vector<StatisticMetaInfo::Identifier> StatisticRegisterItemBase::identifiers() const
{
    std::vector<StatisticMetaInfo::Identifier> result;
    result.reserve(m_metaInfos.size());
    for (const auto& metaInfo : m_metaInfos)
        result.push_back(metaInfo->identifier());
    return result;
}

std::vector<std::string> StatisticRegisterItemBase::displayNames() const
{
    std::vector<std::string> result;
    result.reserve(m_metaInfos.size());
    for (const auto& metaInfo : m_metaInfos)
        result.push_back(metaInfo->displayName());
    return result;
}

const StatisticTypeInfoInterface& StatisticRegisterItemBase::reductionTypeInfo() const
{
    if (m_metaInfos.empty())
        throwCritical<std::runtime_error>("No reduction type is yet set for the StatisticRegisterItem.");
    return m_metaInfos.front()->identifier().typeInfo();
}

bool StatisticRegisterItemBase::isSame(const StatisticMetaInfo::Identifier& identifier) const
{
    bool nameMatches = identifier.name() == m_quantityName;
    for (const auto& metaInfo : m_metaInfos)
        nameMatches = nameMatches || metaInfo->identifier().name() == identifier.name();
    return nameMatches && reductionTypeInfo().reductionType() == identifier.reductionType();
}

bool StatisticRegisterItemBase::isSame(const StatisticRegisterItemBase& other) const
{
    return isSame(StatisticMetaInfo::Identifier(other.m_quantityName, other.reductionTypeInfo()));
}

void StatisticRegisterItemBase::setAdvancedImpl(bool advanced)
{
    for (const auto& metaInfo : m_metaInfos)
        metaInfo->setAdvanced(advanced);
}

void StatisticRegisterItemBase::setGranularImpl(bool granular)
{
    for (const auto& metaInfo : m_metaInfos)
        metaInfo->setGranular(granular);
}

void StatisticRegisterItemBase::setHiddenImpl(bool hidden)
{
    for (const auto& metaInfo : m_metaInfos)
        metaInfo->setHidden(hidden);
}

void StatisticRegisterItemBase::setNumOfTimeUnitsImpl(int count)
{
    for (const auto& metaInfo : m_metaInfos)
        metaInfo->m_numOfTimeUnits = count;
}

void StatisticRegisterItemBase::setNumFloatConversionDigitsImpl(int digits)
{
    for (const auto& metaInfo : m_metaInfos)
        metaInfo->m_numFloatConversionDigits = digits;
}

void StatisticRegisterItemBase::setRankImpl(int rank)
{
    for (const auto& metaInfo : m_metaInfos)
        metaInfo->m_rank = rank;
}

void StatisticRegisterItemBase::setAverageReductionCallbackImpl(const std::function<StatisticType::Average()>& callback)
{
    if (!callback)
        return;
    if (reductionTypeInfo().reductionType() != ReductionTypeNamespace::Average)
        throwCritical<std::runtime_error>("We expect a StatisticRegisterItem with an Average StatisticType");
    m_averageReductionCallback = callback;
}

void StatisticRegisterItemBase::updateForAverageReduction()
{
    if (!m_averageReductionCallback)
        return;
    for (const auto& metaInfo : m_metaInfos)
        metaInfo->m_identifier.setTypeInfo(m_averageReductionCallback());
}

void StatisticRegisterItemBase::setNotifyAfterLoggingCallback(const std::function<void()>& callback)
{
    m_notifyAfterLoggingCallback = callback;
}

void StatisticRegisterItemBase::notifyAfterLogging() const
{
    if (m_notifyAfterLoggingCallback)
        m_notifyAfterLoggingCallback();
}

void StatisticRegisterItemBase::logFloat(float value)
{
    logComponent(0, value);
    notifyAfterLogging();
}

void StatisticRegisterItemBase::logVec(const Math::vec3f& value)
{
    requireComponents(m_logNorm ? 4 : 3);
    logComponent(0, value[0]);
    logComponent(1, value[1]);
    logComponent(2, value[2]);
    if (m_logNorm)
        logComponent(3, std::sqrt((value[0] * value[0] + value[1] * value[1]) + value[2] * value[2]));
    notifyAfterLogging();
}

void StatisticRegisterItemBase::logEuler(const Math::euler<float>& value)
{
    requireComponents(3);
    logComponent(0, value[0]);
    logComponent(1, value[1]);
    logComponent(2, value[2]);
    notifyAfterLogging();
}

void StatisticRegisterItemBase::clearSnapshot()
{
    m_statisticsSnapshot.clear();
}

void StatisticRegisterItemBase::logComponent(std::size_t index, float value)
{
    const std::shared_ptr<StatisticMetaInfo>& metaInfo = m_metaInfos[index];
    auto entry = m_statisticsSnapshot.try_emplace(metaInfo->displayName(), metaInfo, QVariant(value)).first;
    entry->second.setMetaInfo(metaInfo);
    entry->second.setValue(QVariant(value));
}

void StatisticRegisterItemBase::requireComponents(std::size_t count) const
{
    // A vector logged into a scalar item would read past its components.
    if (m_metaInfos.size() < count)
        throwCritical<std::runtime_error>("Statistic "
            + (m_metaInfos.empty() ? m_quantityName : m_metaInfos.front()->displayName())
            + " does not hold a vector value.");
}

} // namespace Merix::Core
