#include "core/objects/units_manager.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_user.h"
#include "core/units/unit_types.h"

#include "common/expect_critical.h"
#include "common/message_capture.h"
#include "scene_units.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::SceneUnits;
using Merix::Test::expectCriticalThrow;
using Merix::Test::MessageCapture;

namespace {

using M = StatisticMetaInfo;
using Identifier = StatisticMetaInfo::Identifier;
using HeightItem = StatisticRegisterItem<units::length::meters, float>;
using VelocityItem = StatisticRegisterItem<units::velocity::meters_per_second, Merix::Math::vec3f>;
using Meters = units::length::meters;
using MetersPerSecond = units::velocity::meters_per_second;
using Milliseconds = units::time::milliseconds;
using Vec3 = Merix::Math::vec3f;

std::vector<std::string> namesOf(const StatisticRegisterItemBase& item)
{
    std::vector<std::string> names;
    for (const auto& metaInfo : item.metaInfos())
        names.push_back(metaInfo->identifier().name());
    return names;
}

std::string duplicateText(const std::string& displayName)
{
    return "A statistic item with the name '" + displayName + "` has already been registered.";
}

/// A recorded history of one row with a sequence per name, each on a meta info of its own.
void recordHistory(StatisticUser& user, const std::vector<std::pair<std::string, Units::Unit>>& statistics)
{
    std::vector<Statistic> row;
    for (const auto& [name, unit] : statistics) {
        auto metaInfo = std::make_shared<M>(Identifier(name, StatisticType::None()), M::MsgStatistic);
        metaInfo->setUnit(unit);
        row.emplace_back(metaInfo, QVariant(1.5f));
    }
    user.statisticsRecorder()->appendRecord(0.5f, row);
}

std::unique_ptr<HeightItem> heightItem(const char* name = "Height")
{
    return std::make_unique<HeightItem>(name, StatisticType::Maximum(), M::MsgStatistic);
}

TEST(StatisticUser, OwnsAnEmptyRecorderAndTheInternalStatisticsPredicate)
{
    const StatisticUser plain;
    ASSERT_NE(plain.statisticsRecorder(), nullptr);
    EXPECT_TRUE(plain.statisticsRecorder()->timestamps().empty());
    EXPECT_TRUE(plain.statisticsRecorder()->sequences().empty());
    EXPECT_FALSE(plain.internalStatisticsShown());
    EXPECT_TRUE(plain.registeredStatistics().empty());

    bool shown = true;
    const StatisticUser withPredicate([&shown] { return shown; });
    EXPECT_TRUE(withPredicate.internalStatisticsShown());
    shown = false;
    EXPECT_FALSE(withPredicate.internalStatisticsShown());
}

TEST(StatisticUser, StoredItemsCallTheCallbackTheyWereGiven)
{
    StatisticUser user;
    std::vector<std::string> calls;
    StatisticRegisterItemBase* early = user.store(heightItem("Early"));
    user.setStatisticChangedCallback([&calls] { calls.push_back("first"); });
    StatisticRegisterItemBase* first = user.store(heightItem("First"));
    user.setStatisticChangedCallback([&calls] { calls.push_back("second"); });
    StatisticRegisterItemBase* second = user.store(heightItem("Second"));

    early->logFloat(1.0f);
    first->logFloat(1.0f);
    second->logFloat(1.0f);
    EXPECT_EQ(calls, (std::vector<std::string> { "first", "second" }));
    EXPECT_EQ(user.registeredStatistics(), (std::vector<const StatisticRegisterItemBase*> { early, first, second }));
}

TEST(StatisticUser, ClearingStatisticDataKeepsTheItem)
{
    StatisticUser user;
    StatisticRegisterItemBase* height = user.store(heightItem());
    StatisticRegisterItemBase* depth = user.store(heightItem("Depth"));
    height->logFloat(2.0f);
    depth->logFloat(3.0f);
    FloatRecorder& recorder = *user.statisticsRecorder();
    recorder.appendRecord(
        0.0f, { height->statisticsSnapshot().begin()->second, depth->statisticsSnapshot().begin()->second });
    ASSERT_TRUE(recorder.hasSequence("Max. Height"));

    user.clearStatisticData(M::Identifier("Height", StatisticType::Minimum()));
    user.clearStatisticData(M::Identifier("Width", StatisticType::Maximum()));
    EXPECT_TRUE(recorder.hasSequence("Max. Height"));
    EXPECT_FALSE(height->statisticsSnapshot().empty());

    user.clearStatisticData(M::Identifier("Height", StatisticType::Maximum()));
    EXPECT_FALSE(recorder.hasSequence("Max. Height"));
    EXPECT_TRUE(height->statisticsSnapshot().empty());
    EXPECT_TRUE(recorder.hasSequence("Max. Depth"));
    EXPECT_FALSE(depth->statisticsSnapshot().empty());
    EXPECT_EQ(user.registeredStatistics().size(), 2u);

    user.clearSnapshots();
    EXPECT_TRUE(depth->statisticsSnapshot().empty());
}

TEST(StatisticUser, RegistersTypedItemsWithTheirUnitsAndComponentNames)
{
    StatisticUser user;
    auto* height = user.registerStatistic<Meters, float>(Identifier("Height", StatisticType::Maximum()), " ");
    auto* velocity
        = user.registerStatistic<MetersPerSecond, Vec3>(Identifier("Linear Velocity", StatisticType::None()), " ");
    auto* tilt = user.registerStatistic<units::angle::degrees, Merix::Math::eulerf>(
        Identifier("Tilt", StatisticType::None()), "");
    auto* timing = user.registerTiming<Milliseconds, float>(Identifier("Step", StatisticType::Sum()), " ");
    auto* runtime = user.registerStatisticRuntimeUnit<float>(
        Identifier("Imported", StatisticType::Average()), Units::Unit(units::pressure::pascals()), " ");

    EXPECT_EQ(namesOf(*height), std::vector<std::string> { "Height" });
    EXPECT_EQ(namesOf(*velocity),
        (std::vector<std::string> { "Linear Velocity X", "Linear Velocity Y", "Linear Velocity Z" }));
    EXPECT_EQ(namesOf(*tilt), (std::vector<std::string> { "TiltPHI", "TiltTHETA", "TiltPSI" }));
    EXPECT_EQ(height->metaInfos()[0]->unit(), Units::Unit(Meters()));
    for (const auto& metaInfo : velocity->metaInfos()) {
        EXPECT_EQ(metaInfo->unit(), Units::Unit(MetersPerSecond()));
        EXPECT_EQ(metaInfo->m_msgTypes, M::MsgTypes(M::MsgStatistic));
    }
    EXPECT_EQ(tilt->metaInfos()[2]->unit(), Units::Unit(units::angle::degrees()));
    const M& step = *timing->metaInfos()[0];
    EXPECT_EQ(step.m_msgTypes, M::MsgTypes(M::MsgTiming));
    EXPECT_EQ(step.m_numFloatConversionDigits, 2);
    EXPECT_EQ(step.m_numOfTimeUnits, 2);
    EXPECT_EQ(step.identifier().reductionType(), ReductionTypeNamespace::Sum);
    EXPECT_EQ(runtime->metaInfos()[0]->unit(), Units::Unit(units::pressure::pascals()));
    EXPECT_EQ(user.registeredStatistics(),
        (std::vector<const StatisticRegisterItemBase*> { height, velocity, tilt, timing, runtime }));

    M imported(Identifier("Copied", StatisticType::Minimum()), M::MsgTiming | M::MsgAdvanced);
    imported.setUnit(Units::Unit(units::mass::kilograms()));
    imported.m_rank = 7;
    auto* copy = user.registerStatisticRuntimeUnit<float>(imported, " ");
    EXPECT_EQ(copy->metaInfos()[0]->m_msgTypes, imported.m_msgTypes);
    EXPECT_EQ(copy->metaInfos()[0]->m_rank, 7);
    EXPECT_EQ(copy->metaInfos()[0]->unit(), imported.unit());
}

TEST(StatisticUser, RefusesDuplicatesThroughNamesComponentsAndQuantity)
{
    StatisticUser user;
    auto* first = user.registerStatistic<Meters, float>(Identifier("Height", StatisticType::None()), " ");
    auto* velocity
        = user.registerStatistic<MetersPerSecond, Vec3>(Identifier("Linear Velocity", StatisticType::Maximum()), " ");

    struct Case
    {
        const char* what;
        std::function<void()> registration;
        std::string displayName;
    };
    const std::vector<Case> refused = {
        { "same identifier",
            [&user] { user.registerStatistic<Meters, float>(Identifier("Height", StatisticType::None()), " "); },
            "Height" },
        { "same name, other unit",
            [&user] { user.registerTiming<Milliseconds, float>(Identifier("Height", StatisticType::None()), " "); },
            "Height" },
        { "component name of a vector",
            [&user] {
                user.registerStatistic<MetersPerSecond, float>(
                    Identifier("Linear Velocity X", StatisticType::Maximum()), " ");
            },
            "Max. Linear Velocity X" },
        { "quantity name of a vector",
            [&user] {
                user.registerStatistic<MetersPerSecond, float>(
                    Identifier("Linear Velocity", StatisticType::Maximum()), " ");
            },
            "Max. Linear Velocity" },
        { "vector whose quantity is a scalar's name",
            [&user] { user.registerStatistic<Meters, Vec3>(Identifier("Height", StatisticType::None()), " "); },
            "Height" },
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        expectCriticalThrow<std::runtime_error>(c.registration, duplicateText(c.displayName));
        EXPECT_EQ(user.registeredStatistics().size(), 2u);
    }

    // The same names at another reduction type are other statistics.
    EXPECT_NE((user.registerStatistic<Meters, float>(Identifier("Height", StatisticType::Maximum()), " ")), nullptr);
    EXPECT_NE(
        (user.registerStatistic<MetersPerSecond, float>(Identifier("Linear Velocity X", StatisticType::None()), " ")),
        nullptr);
    EXPECT_FALSE(user.isAlreadyRegistered(static_cast<const StatisticRegisterItemBase*>(nullptr)));
    EXPECT_TRUE(user.isAnyAlreadyRegistered(std::vector<Identifier> {
        Identifier("Width", StatisticType::None()), Identifier("Linear Velocity Z", StatisticType::Maximum()) }));
    EXPECT_FALSE(user.isAnyAlreadyRegistered(std::vector<Identifier> { Identifier("Width", StatisticType::None()) }));

    first->logFloat(4.0f);
    EXPECT_EQ(first->statisticsSnapshot().at("Height").value().toFloat(), 4.0f);
    EXPECT_EQ(user.getBaseByIdentifier(Identifier("Linear Velocity Y", StatisticType::Maximum())), velocity);
    EXPECT_EQ(
        user.getStatisticMetaInfo(Identifier("Linear Velocity Y", StatisticType::Maximum())), velocity->metaInfos()[1]);
    EXPECT_EQ(user.getStatisticMetaInfo(Identifier("Linear Velocity", StatisticType::Maximum())), nullptr);
}

TEST(StatisticUser, RegistrationAfterAHistoryLoadSharesTheRecordedMetaInfo)
{
    StatisticUser user;
    recordHistory(user,
        { { "Height", Units::Unit(Meters()) }, { "Depth", Units::Unit(units::length::millimeters()) },
            { "Volume", Units::Unit(units::volume::cubic_meters()) } });
    FloatRecorder& recorder = *user.statisticsRecorder();
    recorder.sequence("Height").m_metaInfo->m_hostValues = { 0.2f, 0.4f, 0.6f };
    for (const auto& [name, sequence] : recorder.sequences())
        user.preregisterStatistic(*sequence.m_metaInfo);
    ASSERT_EQ(user.registeredStatistics().size(), 3u);
    // Pre-registering joins each sequence to the pre-registered item's meta info.
    EXPECT_EQ(recorder.sequence("Height").m_metaInfo, user.registeredStatistics()[1]->metaInfos()[0]);

    MessageCapture capture;
    auto* height = user.registerStatistic<Meters, float>(Identifier("Height", StatisticType::None()), " ");
    auto* depth = user.registerStatistic<Meters, float>(Identifier("Depth", StatisticType::None()), " ");
    // No unit warning where the units agree; one for the millimetre history of "Depth".
    EXPECT_EQ(capture.texts(QtWarningMsg),
        std::vector<QString> { "\"For statistic 'Depth' we have expected 'm', but the current unit is set to 'mm'. "
                               "We are setting the unit to 'm'.\"" });

    // The registered items continue on the pre-registered meta infos, which the sequences use too.
    EXPECT_EQ(recorder.sequence("Height").m_metaInfo, height->metaInfos()[0]);
    EXPECT_EQ(recorder.sequence("Depth").m_metaInfo, depth->metaInfos()[0]);
    EXPECT_EQ(depth->metaInfos()[0]->unit(), Units::Unit(Meters()));
    EXPECT_EQ(height->metaInfos()[0]->m_hostValues, (std::array<float, 3> { 0.2f, 0.4f, 0.6f }));
    EXPECT_EQ(recorder.sequence("Height").m_data->values(), std::vector<float> { 1.5f });
    const std::vector<const StatisticRegisterItemBase*> all = user.registeredStatistics();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], height);
    EXPECT_EQ(all[1], depth);
    EXPECT_EQ(all[2]->quantityName(), "Volume");
}

TEST(StatisticUser, JoiningARecordedSequenceChecksUnitsAndCarriesHostValues)
{
    struct Case
    {
        const char* what;
        int unitCheckMode;
        Units::Unit recordedUnit;
        std::array<float, 3> recordedHostValues;
        bool warned;
        std::array<float, 3> hostValuesAfter;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::array<float, 3> unset { -1.0f, -1.0f, -1.0f };
    const Case cases[] = {
        { "same unit", 0, Units::Unit(Meters()), unset, false, unset },
        { "other unit", 0, Units::Unit(units::length::kilometers()), { 0.2f, 0.4f, 0.6f }, true, { 0.2f, 0.4f, 0.6f } },
        { "always warn", 1, Units::Unit(Meters()), { -1.0f, 3.0f, 4.0f }, true, unset },
        { "never warn", 2, Units::Unit(units::length::kilometers()), { nan, 1.0f, 2.0f }, false, { nan, 1.0f, 2.0f } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatisticUser user;
        recordHistory(user, { { "Height", c.recordedUnit } });
        FloatRecorder::Sequence& sequence = user.statisticsRecorder()->sequence("Height");
        sequence.m_unitCheckMode = c.unitCheckMode;
        sequence.m_metaInfo->m_hostValues = c.recordedHostValues;
        MessageCapture capture;
        auto* height = user.registerStatistic<Meters, float>(Identifier("Height", StatisticType::None()), " ");
        EXPECT_EQ(capture.texts(QtWarningMsg).size(), c.warned ? 1u : 0u);
        EXPECT_EQ(sequence.m_metaInfo, height->metaInfos()[0]);
        EXPECT_EQ(sequence.m_metaInfo->unit(), Units::Unit(Meters()));
        const std::array<float, 3>& hostValues = height->metaInfos()[0]->m_hostValues;
        for (std::size_t i = 0; i < 3; ++i) {
            if (std::isnan(c.hostValuesAfter[i]))
                EXPECT_TRUE(std::isnan(hostValues[i]));
            else
                EXPECT_EQ(hostValues[i], c.hostValuesAfter[i]);
        }
        // Joining again with the same meta info changes nothing and warns no more.
        capture.clear();
        user.syncMetaInfoForFloatRecorderSequences();
        EXPECT_TRUE(capture.texts(QtWarningMsg).empty());
    }
}

TEST(StatisticUser, PendingDisplayUnitsApplyOnceWhenTheStatisticRegisters)
{
    SceneUnits units;
    StatisticUser user;
    const Identifier heightId("Height", StatisticType::Maximum());
    user.initializeStatisticUserUnit(heightId, &units.manager, Units::Unit(units::length::millimeters()));
    EXPECT_FALSE(user.hasStatisticUserUnit());

    auto* height = user.registerStatistic<Meters, float>(heightId, " ");
    EXPECT_TRUE(user.hasStatisticUserUnit());
    EXPECT_EQ(height->metaInfos()[0]->displayUnit(units.manager), Units::Unit(units::length::millimeters()));

    // A registered statistic takes the unit at once.
    auto* depth = user.registerStatistic<Meters, float>(Identifier("Depth", StatisticType::None()), " ");
    user.initializeStatisticUserUnit(
        Identifier("Depth", StatisticType::None()), &units.manager, Units::Unit(units::length::centimeters()));
    EXPECT_EQ(depth->metaInfos()[0]->displayUnit(units.manager), Units::Unit(units::length::centimeters()));

    // The kept unit was used up.
    user.unregisterStatistics({ height });
    auto* again = user.registerStatistic<Meters, float>(heightId, " ");
    EXPECT_FALSE(again->metaInfos()[0]->hasUserUnit());

    expectCriticalThrow<std::invalid_argument>(
        [&user] {
            user.initializeStatisticUserUnit(
                Identifier("Width", StatisticType::None()), nullptr, Units::Unit(units::length::centimeters()));
        },
        "No units manager for the display unit of statistic 'Width'.");
}

TEST(StatisticUser, SnapshotsPreferTheEarlierItemAndUnregisteringRemovesOnlyGivenItems)
{
    StatisticUser user;
    auto* velocity = user.registerStatistic<MetersPerSecond, Vec3>(Identifier("Speed", StatisticType::None()), " ");
    auto* speedX = user.registerStatistic<MetersPerSecond, float>(Identifier("Speed X", StatisticType::Maximum()), " ");
    // A meta info with an explicit display name that collides with the vector's first component.
    speedX->metaInfos()[0]->setDisplayName("Speed X");
    velocity->logVec(Vec3(1.0f, 2.0f, 3.0f));
    speedX->logFloat(9.0f);
    const std::map<std::string, Statistic> snapshots = user.statisticsSnapshots();
    ASSERT_EQ(snapshots.size(), 3u);
    EXPECT_EQ(snapshots.at("Speed X").value().toFloat(), 1.0f);
    EXPECT_EQ(snapshots.at("Speed Z").value().toFloat(), 3.0f);

    HeightItem stranger("Stranger", StatisticType::None(), M::MsgStatistic);
    user.unregisterStatistics({ &stranger, velocity });
    EXPECT_EQ(user.registeredStatistics(), std::vector<const StatisticRegisterItemBase*> { speedX });
    std::vector<std::string> visited;
    user.forEachStatisticMetaInfo(
        [&visited](const std::shared_ptr<M>& metaInfo) { visited.push_back(metaInfo->displayName()); });
    EXPECT_EQ(visited, std::vector<std::string> { "Speed X" });
    EXPECT_THROW(user.forEachStatisticMetaInfo({}), std::bad_function_call);
}

TEST(StatisticUser, ScopedTimingsShareOneStatisticAndFollowTheLatestFlags)
{
    StatisticUser user;
    int logged = 0;
    user.setStatisticChangedCallback([&logged] { ++logged; });
    const std::function<void()> first = user.createScopedPerformanceTiming("Sample Boundary", true, false);
    first();
    const std::function<void()> second = user.createScopedPerformanceTiming("Sample Boundary", false, true);
    second();
    ASSERT_EQ(user.registeredStatistics().size(), 1u);
    EXPECT_EQ(logged, 2);
    const M& timing = *user.registeredStatistics()[0]->metaInfos()[0];
    EXPECT_EQ(timing.m_msgTypes, M::MsgTiming | M::MsgAdvanced);
    EXPECT_EQ(timing.unit(), Units::Unit(Milliseconds()));
    EXPECT_EQ(timing.m_numFloatConversionDigits, 2);
    const float elapsed = user.statisticsSnapshots().at("Sample Boundary").value().toFloat();
    EXPECT_GE(elapsed, 0.0f);

    // The name is taken by a statistic of another kind.
    user.registerStatistic<Meters, float>(Identifier("Setup", StatisticType::None()), " ");
    expectCriticalThrow<std::runtime_error>(
        [&user] { user.createScopedPerformanceTiming("Setup", false, false); }, duplicateText("Setup"));
}

TEST(StatisticUser, VisibilityFollowsOnlyTheHiddenFlag)
{
    M metaInfo(Identifier("Height", StatisticType::None()), M::MsgStatistic);
    EXPECT_TRUE(StatisticUser::isStatisticVisible(&metaInfo));
    metaInfo.setAdvanced(true);
    EXPECT_TRUE(StatisticUser::isStatisticVisible(&metaInfo));
    metaInfo.setHidden(true);
    EXPECT_FALSE(StatisticUser::isStatisticVisible(&metaInfo));
}

TEST(StatisticUser, NormLoggingAddsAndRemovesTheFourthComponent)
{
    StatisticUser user;
    int notified = 0;
    user.setStatisticChangedCallback([&notified] { ++notified; });
    auto* velocity
        = user.registerStatistic<MetersPerSecond, Vec3>(Identifier("Linear Velocity", StatisticType::Maximum()), " ");
    velocity->setRankImpl(3);
    velocity->setLogNormImpl(&user, true);
    velocity->setLogNormImpl(&user, true);
    ASSERT_EQ(velocity->metaInfos().size(), 4u);
    const M& norm = *velocity->metaInfos()[3];
    EXPECT_EQ(norm.identifier().name(), "Linear Velocity");
    EXPECT_EQ(norm.identifier().reductionType(), ReductionTypeNamespace::Maximum);
    EXPECT_EQ(norm.unit(), Units::Unit(MetersPerSecond()));
    EXPECT_EQ(norm.m_rank, 3);

    velocity->logVec(Vec3(3.0f, 4.0f, 12.0f));
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(velocity->statisticsSnapshot().at("Max. Linear Velocity").value().toFloat(), 13.0f);
    EXPECT_EQ(velocity->statisticsSnapshot().size(), 4u);

    velocity->setLogNormImpl(&user, false);
    EXPECT_EQ(velocity->metaInfos().size(), 3u);
    EXPECT_FALSE(velocity->statisticsSnapshot().contains("Max. Linear Velocity"));
    velocity->setLogNormImpl(&user, false);
    EXPECT_EQ(velocity->metaInfos().size(), 3u);

    auto* height = user.registerStatistic<Meters, float>(Identifier("Height", StatisticType::None()), " ");
    expectCriticalThrow<std::runtime_error>([&] { height->setLogNormImpl(&user, true); },
        "We expect to have 3 StatisticMetaInfo pointers for a vec3f StatisticRegisterItem");
    EXPECT_FALSE(height->logNorm());
}

TEST(StatisticUser, NormComponentJoinsItsRecordedSequence)
{
    StatisticUser user;
    recordHistory(user, { { "Speed", Units::Unit(MetersPerSecond()) } });
    for (const auto& [name, sequence] : user.statisticsRecorder()->sequences())
        user.preregisterStatistic(*sequence.m_metaInfo);
    auto* velocity = user.registerStatistic<MetersPerSecond, Vec3>(Identifier("Speed", StatisticType::None()), " ");
    EXPECT_EQ(user.registeredStatistics().size(), 2u);
    velocity->setLogNormImpl(&user, true);
    EXPECT_EQ(user.registeredStatistics().size(), 1u);
    EXPECT_EQ(user.statisticsRecorder()->sequence("Speed").m_metaInfo, velocity->metaInfos()[3]);
}

} // namespace
