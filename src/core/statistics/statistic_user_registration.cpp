// The registration road of StatisticUser and its instances: every combination of entry, compile-time unit
// and value type that objects register is compiled here once.

#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_user.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/component_postfixes.h"
#include "core/utility/precise_timer.h"

#include <stdexcept>
#include <type_traits>

namespace Merix::Core {

namespace {

using MsgTypes = StatisticMetaInfo::MsgTypes;

void setUnit(StatisticRegisterItemBase& item, const Units::Unit& unit)
{
    for (const std::shared_ptr<StatisticMetaInfo>& metaInfo : item.metaInfos())
        metaInfo->setUnit(unit);
}

template <class Item>
auto makeTyped(const StatisticMetaInfo::Identifier& identifier, MsgTypes msgTypes, const Units::Unit& unit)
{
    const auto makeOne = [&identifier, msgTypes, unit](const std::string& name) {
        auto item = std::make_unique<Item>(name, identifier.typeInfo(), msgTypes);
        setUnit(*item, unit);
        return item;
    };
    const auto makeThree = [&identifier, unit](const std::string& name, const std::array<std::string, 3>& postfixes) {
        auto item = std::make_unique<Item>(name, postfixes, identifier.typeInfo(), StatisticMetaInfo::MsgStatistic);
        setUnit(*item, unit);
        return item;
    };
    return std::make_pair(makeOne, makeThree);
}

} // namespace

template <class Item, class T, class MakeOne, class MakeThree>
Item* StatisticUser::registerImpl(const StatisticMetaInfo::Identifier& identifier, const std::string& separator,
    const MakeOne& makeOne, const MakeThree& makeThree)
{
    std::unique_ptr<Item> item;
    if constexpr (std::is_same_v<T, float>) {
        item = makeOne(identifier.name());
    } else {
        const QStringList postfixes = ComponentPostfixes::getAtomicPropertyPostfixes<T>();
        if (postfixes.size() != 3)
            throwCritical<std::runtime_error>("We expect both postfixes arrays to have the same size.");
        std::array<std::string, 3> componentPostfixes;
        for (std::size_t i = 0; i < 3; ++i)
            componentPostfixes[i] = separator + postfixes[int(i)].toUtf8().toStdString();
        item = makeThree(identifier.name(), componentPostfixes);
    }
    if (isAlreadyRegistered(item.get()))
        throwCritical<std::runtime_error>("A statistic item with the name '"
            + StatisticMetaInfo::displayName(identifier) + "` has already been registered.");
    Item* stored = static_cast<Item*>(store(std::move(item)));
    syncMetaInfoForFloatRecorderSequence(stored);
    applyUserUnitForStatistic(stored);
    synchWithPreregisteredItem(stored);
    return stored;
}

template <class Unit, class T>
StatisticRegisterItem<Unit, T>* StatisticUser::registerStatistic(
    const StatisticMetaInfo::Identifier& identifier, const char* separator)
{
    const auto [makeOne, makeThree]
        = makeTyped<StatisticRegisterItem<Unit, T>>(identifier, StatisticMetaInfo::MsgStatistic, Units::Unit(Unit()));
    return registerImpl<StatisticRegisterItem<Unit, T>, T>(identifier, separator, makeOne, makeThree);
}

template <class Unit, class T>
StatisticRegisterItem<Unit, T>* StatisticUser::registerTiming(
    const StatisticMetaInfo::Identifier& identifier, const char* separator)
{
    const auto [makeTiming, makeThree]
        = makeTyped<StatisticRegisterItem<Unit, T>>(identifier, StatisticMetaInfo::MsgTiming, Units::Unit(Unit()));
    const auto makeOne = [&makeTiming = makeTiming](const std::string& name) {
        auto item = makeTiming(name);
        item->setNumFloatConversionDigitsImpl(2);
        item->setNumOfTimeUnitsImpl(2);
        return item;
    };
    return registerImpl<StatisticRegisterItem<Unit, T>, T>(identifier, separator, makeOne, makeThree);
}

template <class T>
StatisticRegisterItemRuntimeUnit<T>* StatisticUser::registerStatisticRuntimeUnit(
    const StatisticMetaInfo& metaInfo, const char* separator)
{
    using Item = StatisticRegisterItemRuntimeUnit<T>;
    const auto makeOne = [&metaInfo](const std::string&) { return std::make_unique<Item>(metaInfo); };
    const auto makeThree
        = [](const std::string&, const std::array<std::string, 3>&) { return std::unique_ptr<Item>(); };
    return registerImpl<Item, T>(metaInfo.identifier(), separator, makeOne, makeThree);
}

template <class T>
StatisticRegisterItemRuntimeUnit<T>* StatisticUser::registerStatisticRuntimeUnit(
    const StatisticMetaInfo::Identifier& identifier, Units::Unit unit, const char* separator)
{
    using Item = StatisticRegisterItemRuntimeUnit<T>;
    const auto [makeOne, makeThree] = makeTyped<Item>(identifier, StatisticMetaInfo::MsgStatistic, unit);
    return registerImpl<Item, T>(identifier, separator, makeOne, makeThree);
}

std::function<void()> StatisticUser::createScopedPerformanceTiming(
    const std::string& name, bool granular, bool advanced)
{
    using TimingItem = StatisticRegisterItem<units::time::milliseconds, float>;
    const StatisticMetaInfo::Identifier identifier(name, StatisticType::None());
    auto* item = dynamic_cast<TimingItem*>(getBaseByIdentifier(identifier));
    if (item == nullptr)
        item = registerTiming<units::time::milliseconds, float>(identifier, " ");
    item->setGranularImpl(granular);
    item->setAdvancedImpl(advanced);
    const PreciseTimer::TimePoint start = std::chrono::system_clock::now();
    return [item, start] {
        const double elapsed = PreciseTimer::getTimeSince(start);
        item->updateForAverageReduction();
        item->logFloat(static_cast<float>(elapsed));
    };
}

namespace Types = Units::Types;
using vec3f = Math::vec3f;
using eulerf = Math::euler<float>;

#define MERIX_REGISTER_STATISTIC(UNIT, T)                                                                              \
    template StatisticRegisterItem<UNIT, T>* StatisticUser::registerStatistic<UNIT, T>(                                \
        const StatisticMetaInfo::Identifier&, const char*);
#define MERIX_REGISTER_TIMING(UNIT, T)                                                                                 \
    template StatisticRegisterItem<UNIT, T>* StatisticUser::registerTiming<UNIT, T>(                                   \
        const StatisticMetaInfo::Identifier&, const char*);

MERIX_REGISTER_TIMING(units::time::milliseconds, float)
MERIX_REGISTER_TIMING(units::time::seconds, float)
MERIX_REGISTER_STATISTIC(units::dimensionless::scalar, float)
MERIX_REGISTER_STATISTIC(units::dimensionless::scalar, vec3f)
MERIX_REGISTER_STATISTIC(units::concentration::percent, float)
MERIX_REGISTER_STATISTIC(units::data::megabytes, float)
MERIX_REGISTER_STATISTIC(units::time::seconds, float)
MERIX_REGISTER_STATISTIC(units::time::hours, float)
MERIX_REGISTER_STATISTIC(units::length::meters, float)
MERIX_REGISTER_STATISTIC(units::length::meters, vec3f)
MERIX_REGISTER_STATISTIC(units::area::square_meters, float)
MERIX_REGISTER_STATISTIC(units::volume::cubic_meters, float)
MERIX_REGISTER_STATISTIC(Types::CubicMetersPerSecond, float)
MERIX_REGISTER_STATISTIC(units::velocity::meters_per_second, float)
MERIX_REGISTER_STATISTIC(units::velocity::meters_per_second, vec3f)
MERIX_REGISTER_STATISTIC(units::acceleration::meters_per_second_squared, float)
MERIX_REGISTER_STATISTIC(units::mass::kilograms, float)
MERIX_REGISTER_STATISTIC(units::density::kilograms_per_cubic_meter, float)
MERIX_REGISTER_STATISTIC(Types::KilogramMetersPerSecond, vec3f)
MERIX_REGISTER_STATISTIC(units::force::newtons, float)
MERIX_REGISTER_STATISTIC(units::force::newtons, vec3f)
MERIX_REGISTER_STATISTIC(units::torque::newton_meters, vec3f)
MERIX_REGISTER_STATISTIC(units::energy::joules, float)
MERIX_REGISTER_STATISTIC(units::pressure::pascals, float)
MERIX_REGISTER_STATISTIC(Types::WattsPerSquareMeter, float)
MERIX_REGISTER_STATISTIC(Types::WattsPerSquareMeterKelvin, float)
MERIX_REGISTER_STATISTIC(units::temperature::celsius, float)
MERIX_REGISTER_STATISTIC(units::angle::degrees, eulerf)
MERIX_REGISTER_STATISTIC(units::angular_velocity::radians_per_second, vec3f)

template StatisticRegisterItemRuntimeUnit<float>* StatisticUser::registerStatisticRuntimeUnit<float>(
    const StatisticMetaInfo&, const char*);
template StatisticRegisterItemRuntimeUnit<float>* StatisticUser::registerStatisticRuntimeUnit<float>(
    const StatisticMetaInfo::Identifier&, Units::Unit, const char*);

} // namespace Merix::Core
