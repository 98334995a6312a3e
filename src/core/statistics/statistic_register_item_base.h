#pragma once

#include "core/statistics/statistic.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/utility/math/euler.h"
#include "core/utility/math/vec.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

class StatisticUser;

/// A statistic that an object registers: one reported quantity turned into one component (a scalar),
/// three (a vector or an angle triple) or four (a vector with its norm), each described by a meta info.
/// Keeps the latest logged value of each component in its snapshot. Used by one thread at a time; no lock.
class StatisticRegisterItemBase
{
public:
    /// One component named `name`, dimensionless.
    StatisticRegisterItemBase(
        std::string name, const StatisticTypeInfoInterface& type, const StatisticMetaInfo::MsgTypes& msgTypes);
    /// Three components named `name` followed by each suffix, dimensionless.
    StatisticRegisterItemBase(std::string name, const std::array<std::string, 3>& suffixes,
        const StatisticTypeInfoInterface& type, const StatisticMetaInfo::MsgTypes& msgTypes);
    /// One component that is a full copy of `metaInfo`.
    explicit StatisticRegisterItemBase(const StatisticMetaInfo& metaInfo);
    /// New meta infos with the source's names, reduction types, ranks, flags and units and defaults for the
    /// rest; the snapshot, the callbacks and the norm state are copied.
    StatisticRegisterItemBase(const StatisticRegisterItemBase& other);
    StatisticRegisterItemBase& operator=(const StatisticRegisterItemBase&) = delete;
    virtual ~StatisticRegisterItemBase();

    virtual std::unique_ptr<StatisticRegisterItemBase> clone() const = 0;

    const std::string& quantityName() const { return m_quantityName; }
    const std::vector<std::shared_ptr<StatisticMetaInfo>>& metaInfos() const { return m_metaInfos; }
    /// For the statistic user, which merges the settings of a preregistered statistic into the item.
    std::vector<std::shared_ptr<StatisticMetaInfo>>& metaInfosUnsafe() { return m_metaInfos; }
    std::vector<StatisticMetaInfo::Identifier> identifiers() const;
    std::vector<std::string> displayNames() const;
    /// Latest value of each component by display name.
    const std::map<std::string, Statistic>& statisticsSnapshot() const { return m_statisticsSnapshot; }
    /// The reduction type of component 0; logs and throws std::runtime_error when there is no component.
    const StatisticTypeInfoInterface& reductionTypeInfo() const;
    /// The name is the quantity name or a component's name, and the reduction types agree.
    bool isSame(const StatisticMetaInfo::Identifier& identifier) const;
    bool isSame(const StatisticRegisterItemBase& other) const;

    // Each setter applies to every component.
    void setAdvancedImpl(bool advanced);
    void setGranularImpl(bool granular);
    void setHiddenImpl(bool hidden);
    void setNumOfTimeUnitsImpl(int count);
    void setNumFloatConversionDigitsImpl(int digits);
    void setRankImpl(int rank);

    /// The callback supplies the weight of the next logged value. An empty callback changes nothing; a
    /// non-empty one on an item that is no average logs and throws std::runtime_error.
    void setAverageReductionCallbackImpl(const std::function<StatisticType::Average()>& callback);
    /// Gives every component the weight that the average callback returns now (one call per component).
    void updateForAverageReduction();
    void setNotifyAfterLoggingCallback(const std::function<void()>& callback);
    void notifyAfterLogging() const;

    /// Switches the norm component of a vector item on and off; it registers the new component with the
    /// statistic user, so it is defined with the statistic user.
    void setLogNormImpl(StatisticUser* user, bool enable);
    bool logNorm() const { return m_logNorm; }

    void logFloat(float value);
    /// Logs the three components (and the norm when it is on). Logs and throws std::runtime_error on an
    /// item with fewer components.
    void logVec(const Math::vec3f& value);
    /// Logs the three angles unchanged. Logs and throws std::runtime_error on an item with fewer components.
    void logEuler(const Math::euler<float>& value);
    void clearSnapshot();

protected:
    void logComponent(std::size_t index, float value);
    void requireComponents(std::size_t count) const;

    std::string m_quantityName;
    std::vector<std::shared_ptr<StatisticMetaInfo>> m_metaInfos;
    std::map<std::string, Statistic> m_statisticsSnapshot;
    std::function<StatisticType::Average()> m_averageReductionCallback;
    std::function<void()> m_notifyAfterLoggingCallback;
    bool m_logNorm = false;
};

} // namespace Merix::Core
