#pragma once

#include "core/statistics/statistic.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/units/unit.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {

class FloatRecorder;
class StatisticRegisterItemBase;
class DefaultUnits;
template <class Unit, class T>
class StatisticRegisterItem;
template <class T>
class StatisticRegisterItemRuntimeUnit;

/// The base through which an object owns its statistics: the recorded history (a `FloatRecorder`, never
/// replaced), the statistic items it registered, items pre-registered from a loaded history and display
/// units that arrived before their statistic. A registered item and the recorded sequence of the same
/// statistic share one meta info. Used from the thread that drives the object; no lock.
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

    // Registration. `Unit` is a compile-time unit of the units library, `T` float, Math::vec3f or
    // Math::euler<float>; the instances that exist are compiled in statistic_user_registration.cpp. A
    // vector's components are named by the separator and the postfixes "X", "Y", "Z" ("PHI", "THETA",
    // "PSI" for angles). A statistic whose name, component name or quantity name a registered item already
    // answers (at the same reduction type) is refused: critical message and std::runtime_error.
    template <class Unit, class T>
    StatisticRegisterItem<Unit, T>* registerStatistic(
        const StatisticMetaInfo::Identifier& identifier, const char* separator);
    /// A timing: two float conversion digits and two time units.
    template <class Unit, class T>
    StatisticRegisterItem<Unit, T>* registerTiming(
        const StatisticMetaInfo::Identifier& identifier, const char* separator);
    /// A copy of `metaInfo`, flags and unit included.
    template <class T>
    StatisticRegisterItemRuntimeUnit<T>* registerStatisticRuntimeUnit(
        const StatisticMetaInfo& metaInfo, const char* separator);
    template <class T>
    StatisticRegisterItemRuntimeUnit<T>* registerStatisticRuntimeUnit(
        const StatisticMetaInfo::Identifier& identifier, Units::Unit unit, const char* separator);
    /// The registration road shared by the entries above: make the item, refuse a duplicate, store it, join
    /// it to its recorded sequences, apply a pending display unit and adopt a matching pre-registered item.
    template <class Item, class T, class MakeOne, class MakeThree>
    Item* registerImpl(const StatisticMetaInfo::Identifier& identifier, const std::string& separator,
        const MakeOne& makeOne, const MakeThree& makeThree);

    bool isAlreadyRegistered(const StatisticMetaInfo::Identifier& identifier) const;
    /// Through each component's identifier and, for several components, the quantity name; false for null.
    bool isAlreadyRegistered(const StatisticRegisterItemBase* item) const;
    bool isAnyAlreadyRegistered(const std::vector<StatisticMetaInfo::Identifier>& identifiers) const;
    bool isAnyAlreadyRegistered(const std::vector<StatisticRegisterItemBase*>& items) const;
    /// The first registered item that answers `identifier`, else null.
    StatisticRegisterItemBase* getBaseByIdentifier(const StatisticMetaInfo::Identifier& identifier) const;
    /// The first registered component with the identifier's name and reduction type, else empty.
    std::shared_ptr<StatisticMetaInfo> getStatisticMetaInfo(const StatisticMetaInfo::Identifier& identifier) const;

    /// Takes ownership of `item`, gives it the statistic-changed callback and returns it.
    StatisticRegisterItemBase* store(std::unique_ptr<StatisticRegisterItemBase> item);
    /// Announces a statistic found in a loaded history that the object has not registered (yet).
    void preregisterStatistic(const StatisticMetaInfo& metaInfo);
    /// Each component of `item` takes the meta info of the first pre-registered item that answers it; that
    /// pre-registered item is dropped.
    void synchWithPreregisteredItem(StatisticRegisterItemBase* item);
    /// The recorded sequence of the statistic (if any) takes `metaInfo`, keeping its values; host values set
    /// on the sequence's previous meta info are carried over. A unit change is reported as a warning.
    void syncMetaInfoForFloatRecorderSequence(const std::shared_ptr<StatisticMetaInfo>& metaInfo);
    void syncMetaInfoForFloatRecorderSequence(StatisticRegisterItemBase* item);
    /// For every component of every registered and pre-registered item.
    void syncMetaInfoForFloatRecorderSequences();

    /// Applies the display unit to the registered statistic, or keeps it until a statistic of that display
    /// name registers. A null units manager logs and throws std::invalid_argument.
    void initializeStatisticUserUnit(
        const StatisticMetaInfo::Identifier& identifier, DefaultUnits* manager, const Units::Unit& unit);
    /// Applies (once) the kept display units of the item's components.
    void applyUserUnitForStatistic(StatisticRegisterItemBase* item);
    bool hasStatisticUserUnit() const;

    /// The registered items' latest values by display name; on equal names the earlier item wins.
    std::map<std::string, Statistic> statisticsSnapshots() const;
    void clearSnapshots();
    /// Registered items in registration order, then the pre-registered ones.
    std::vector<const StatisticRegisterItemBase*> registeredStatistics() const;
    /// Every component of registeredStatistics(), items in that order.
    void forEachStatisticMetaInfo(const std::function<void(const std::shared_ptr<StatisticMetaInfo>&)>& fn) const;
    /// Removes and destroys the given registered items; other pointers are ignored.
    void unregisterStatistics(const std::vector<const StatisticRegisterItemBase*>& items);

    /// Called whenever a statistic of the user changes; items stored earlier keep the callback they got.
    void setStatisticChangedCallback(const std::function<void()>& callback);
    FloatRecorder* statisticsRecorder() { return m_recorder.get(); }
    const FloatRecorder* statisticsRecorder() const { return m_recorder.get(); }
    bool internalStatisticsShown() const { return m_internalStatisticsShown(); }

    /// A callable that logs the wall-clock milliseconds since this call into the timing `name` (registered
    /// on first use). Call it at the end of the timed block; it must not outlive the user.
    std::function<void()> createScopedPerformanceTiming(const std::string& name, bool granular, bool advanced);

    /// Hidden statistics are not visible; advanced ones are.
    static bool isStatisticVisible(const StatisticMetaInfo* metaInfo);

private:
    // Declared in the reverse order of their release.
    std::unique_ptr<FloatRecorder> m_recorder;
    std::vector<std::unique_ptr<StatisticRegisterItemBase>> m_registeredItems;
    std::vector<std::unique_ptr<StatisticRegisterItemBase>> m_preregisteredItems;
    std::function<void()> m_statisticChangedCallback;
    std::map<std::string, std::pair<DefaultUnits*, Units::Unit>> m_pendingUserUnits;
    std::function<bool()> m_internalStatisticsShown;
};

} // namespace Merix::Core
