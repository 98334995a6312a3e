#pragma once

#include "core/statistics/statistic_meta_info.h"

#include <functional>
#include <memory>
#include <vector>

namespace Merix::Core {

class FloatRecorder;
class StatisticRegisterItemBase;

/// The base through which an object owns its statistics: the recorded history (a `FloatRecorder`, never
/// replaced) and the statistic items it registered. Used from the thread that drives the object; no lock.
class StatisticUser
{
public:
    /// Statistics marked internal are not shown.
    StatisticUser();
    /// `internalStatisticsShown` tells whether statistics marked internal are shown.
    explicit StatisticUser(const std::function<bool()>& internalStatisticsShown);
    StatisticUser(const StatisticUser&) = delete;
    StatisticUser& operator=(const StatisticUser&) = delete;
    virtual ~StatisticUser();

    /// Clears the snapshot of the registered item that answers `identifier` and drops its recorded
    /// sequences; the item stays registered. Nothing happens for an identifier no item answers.
    virtual void clearStatisticData(const StatisticMetaInfo::Identifier& identifier);
    /// Registers the user's statistic items; nothing here.
    virtual void registerStatistics();

    /// Called whenever a statistic of the user changes; items stored earlier keep the callback they got.
    void setStatisticChangedCallback(const std::function<void()>& callback);
    FloatRecorder* statisticsRecorder() { return m_recorder.get(); }
    const FloatRecorder* statisticsRecorder() const { return m_recorder.get(); }
    bool internalStatisticsShown() const { return m_internalStatisticsShown(); }

    /// Takes ownership of `item`, gives it the statistic-changed callback and returns it.
    StatisticRegisterItemBase* store(std::unique_ptr<StatisticRegisterItemBase> item);
    /// In registration order.
    std::vector<const StatisticRegisterItemBase*> registeredStatistics() const;
    void clearSnapshots();

private:
    std::unique_ptr<FloatRecorder> m_recorder;
    std::vector<std::unique_ptr<StatisticRegisterItemBase>> m_registeredItems;
    std::function<void()> m_statisticChangedCallback;
    std::function<bool()> m_internalStatisticsShown;
};

} // namespace Merix::Core
