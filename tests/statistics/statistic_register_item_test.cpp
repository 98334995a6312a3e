#include "core/statistics/statistic_register_item.h"
#include "core/units/unit_types.h"

#include "common/expect_critical.h"

#include <gtest/gtest.h>

using namespace Merix::Core;
using Merix::Math::eulerf;
using Merix::Math::vec3f;

namespace {

using M = StatisticMetaInfo;
using ScalarItem = StatisticRegisterItem<units::length::meters, float>;
using VectorItem = StatisticRegisterItem<units::velocity::meters_per_second, vec3f>;
using AngleItem = StatisticRegisterItem<units::angle::degrees, eulerf>;

const std::array<std::string, 3> kAxes { " X", " Y", " Z" };

/// Switches the norm component on as the statistic user does, without a user.
class NormVectorItem : public VectorItem
{
public:
    using VectorItem::VectorItem;

    void enableNorm()
    {
        auto norm = std::make_shared<StatisticMetaInfo>(
            StatisticMetaInfo::Identifier(m_quantityName, reductionTypeInfo()), m_metaInfos[0]->m_msgTypes);
        norm->setUnit(m_metaInfos[0]->unit());
        norm->m_rank = m_metaInfos[0]->m_rank;
        m_metaInfos.push_back(norm);
        m_logNorm = true;
    }
};

std::map<std::string, float> snapshotValues(const StatisticRegisterItemBase& item)
{
    std::map<std::string, float> values;
    for (const auto& [name, statistic] : item.statisticsSnapshot())
        values[name] = statistic.value().toFloat();
    return values;
}

} // namespace

TEST(StatisticRegisterItem, ComponentsOfScalarVectorAndMetaInfoItems)
{
    const VectorItem vector("Velocity", kAxes, StatisticType::Maximum(), M::MsgStatistic);
    EXPECT_EQ(vector.quantityName(), "Velocity");
    EXPECT_EQ(
        vector.displayNames(), (std::vector<std::string> { "Max. Velocity X", "Max. Velocity Y", "Max. Velocity Z" }));
    for (const auto& info : vector.metaInfos()) {
        EXPECT_EQ(info->unit(), Units::Unit::dimensionless());
        EXPECT_EQ(info->m_rank, 1000);
        EXPECT_EQ(info->m_numFloatConversionDigits, -1);
        EXPECT_EQ(info->m_numOfTimeUnits, 0);
        EXPECT_EQ(info->m_msgTypes, M::MsgStatistic);
    }
    const std::vector<StatisticMetaInfo::Identifier> identifiers = vector.identifiers();
    ASSERT_EQ(identifiers.size(), 3u);
    EXPECT_EQ(identifiers[1].name(), "Velocity Y");
    EXPECT_EQ(identifiers[1].reductionType(), ReductionTypeNamespace::Maximum);

    const ScalarItem scalar("Height", StatisticType::None(), M::MsgTiming);
    EXPECT_EQ(scalar.displayNames(), std::vector<std::string> { "Height" });
    EXPECT_EQ(scalar.metaInfos()[0]->m_msgTypes, M::MsgTiming);

    StatisticMetaInfo source(StatisticMetaInfo::Identifier("Flow", StatisticType::Sum()), M::MsgTiming);
    source.setUnit(units::length::meters());
    source.m_rank = 3;
    source.m_hostValues = { 1, 2, 3 };
    source.setDisplayName("Shown");
    const StatisticRegisterItemRuntimeUnit<float> copied(source);
    EXPECT_EQ(copied.quantityName(), "Flow");
    ASSERT_EQ(copied.metaInfos().size(), 1u);
    EXPECT_NE(copied.metaInfos()[0].get(), &source);
    EXPECT_EQ(copied.metaInfos()[0]->displayName(), "Shown");
    EXPECT_EQ(copied.metaInfos()[0]->m_hostValues, source.m_hostValues);
    EXPECT_EQ(copied.reductionTypeInfo().reductionType(), ReductionTypeNamespace::Sum);
}

TEST(StatisticRegisterItem, LoggingKeepsTheLastValuePerComponentAndNotifiesOnce)
{
    NormVectorItem item("Velocity", kAxes, StatisticType::None(), M::MsgStatistic);
    int notified = 0;
    item.setNotifyAfterLoggingCallback([&] { ++notified; });
    item.enableNorm();
    item.log(vec3f(1, 1, 1));
    item.log(vec3f(3, 4, 12));
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(snapshotValues(item),
        (std::map<std::string, float> {
            { "Velocity", 13.0f }, { "Velocity X", 3.0f }, { "Velocity Y", 4.0f }, { "Velocity Z", 12.0f } }));
    for (const auto& [name, statistic] : item.statisticsSnapshot())
        EXPECT_EQ(statistic.value().userType(), QMetaType::Float);

    AngleItem angles("Rotation", { " PHI", " THETA", " PSI" }, StatisticType::None(), M::MsgStatistic);
    angles.log(eulerf(90, -45, 720));
    EXPECT_EQ(snapshotValues(angles),
        (std::map<std::string, float> {
            { "Rotation PHI", 90.0f }, { "Rotation PSI", 720.0f }, { "Rotation THETA", -45.0f } }));

    // Without a callback nothing is called; an empty callback clears it.
    item.setNotifyAfterLoggingCallback({});
    item.logFloat(5);
    EXPECT_EQ(notified, 2);
    item.clearSnapshot();
    EXPECT_TRUE(item.statisticsSnapshot().empty());
}

TEST(StatisticRegisterItem, RenamedComponentLogsUnderItsNewName)
{
    ScalarItem item("Height", StatisticType::None(), M::MsgStatistic);
    item.log(1.0f);
    item.metaInfosUnsafe()[0]->setDisplayName("Level");
    item.log(2.0f);
    EXPECT_EQ(snapshotValues(item), (std::map<std::string, float> { { "Height", 1.0f }, { "Level", 2.0f } }));
    EXPECT_EQ(item.statisticsSnapshot().at("Level").metaInfoPtr(), item.metaInfos()[0]);
}

TEST(StatisticRegisterItem, VectorsAreRefusedByScalarItems)
{
    ScalarItem scalar("Height", StatisticType::Maximum(), M::MsgStatistic);
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { scalar.logVec(vec3f(1, 2, 3)); }, "Statistic Max. Height does not hold a vector value.");
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { scalar.logEuler(eulerf(1, 2, 3)); }, "Statistic Max. Height does not hold a vector value.");
    EXPECT_TRUE(scalar.statisticsSnapshot().empty());
}

TEST(StatisticRegisterItem, SettersReachEveryComponent)
{
    VectorItem item("Force", kAxes, StatisticType::None(), M::MsgStatistic);
    item.setAdvancedImpl(true);
    item.setGranularImpl(true);
    item.setNumOfTimeUnitsImpl(2);
    item.setNumFloatConversionDigitsImpl(3);
    item.setRankImpl(5);
    for (const auto& info : item.metaInfos()) {
        EXPECT_EQ(std::uint32_t(info->m_msgTypes), 0x18u);
        EXPECT_EQ(info->m_numOfTimeUnits, 2);
        EXPECT_EQ(info->m_numFloatConversionDigits, 3);
        EXPECT_EQ(info->m_rank, 5);
    }
    item.setHiddenImpl(true);
    EXPECT_EQ(std::uint32_t(item.metaInfos()[2]->m_msgTypes), 0x38u);
}

TEST(StatisticRegisterItem, AverageCallbackSuppliesTheWeightOfEachComponent)
{
    VectorItem maximum("Force", kAxes, StatisticType::Maximum(), M::MsgStatistic);
    maximum.setAverageReductionCallbackImpl({});
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { maximum.setAverageReductionCallbackImpl([] { return StatisticType::Average(1.0); }); },
        "We expect a StatisticRegisterItem with an Average StatisticType");

    VectorItem average("Force", kAxes, StatisticType::Average(), M::MsgStatistic);
    average.updateForAverageReduction();
    for (const auto& info : average.metaInfos())
        EXPECT_FALSE(info->identifier().typeInfo().isReducible());

    int calls = 0;
    average.setAverageReductionCallbackImpl([&] { return StatisticType::Average(double(++calls)); });
    average.log(vec3f(1, 2, 3));
    EXPECT_EQ(calls, 3);
    for (int i = 0; i < 3; ++i) {
        const auto& type = dynamic_cast<const StatisticType::Average&>(average.metaInfos()[i]->identifier().typeInfo());
        EXPECT_EQ(type.weight(), i + 1.0);
    }
    EXPECT_EQ(average.metaInfos()[0]->identifier().name(), "Force X");
}

TEST(StatisticRegisterItem, SameByAnyNameAndTheReductionType)
{
    const VectorItem vector("Linear Velocity", kAxes, StatisticType::Sum(), M::MsgStatistic);
    using Id = StatisticMetaInfo::Identifier;
    EXPECT_TRUE(vector.isSame(Id("Linear Velocity Y", StatisticType::Sum())));
    EXPECT_TRUE(vector.isSame(Id("Linear Velocity", StatisticType::Sum())));
    EXPECT_FALSE(vector.isSame(Id("Linear Velocity Y", StatisticType::Maximum())));
    EXPECT_FALSE(vector.isSame(Id("Linear Velocity W", StatisticType::Sum())));

    EXPECT_TRUE(vector.isSame(ScalarItem("Linear Velocity", StatisticType::Sum(), M::MsgStatistic)));
    EXPECT_TRUE(vector.isSame(ScalarItem("Linear Velocity X", StatisticType::Sum(), M::MsgStatistic)));
    EXPECT_FALSE(vector.isSame(ScalarItem("Linear Velocity", StatisticType::None(), M::MsgStatistic)));

    StatisticMetaInfo info(Id("x", StatisticType::None()), M::MsgStatistic);
    StatisticRegisterItemRuntimeUnit<float> empty(info);
    empty.metaInfosUnsafe().clear();
    Merix::Test::expectCriticalThrow<std::runtime_error>(
        [&] { empty.reductionTypeInfo(); }, "No reduction type is yet set for the StatisticRegisterItem.");
}

TEST(StatisticRegisterItem, CloneKeepsIdentityButResetsDisplaySettings)
{
    NormVectorItem item("Velocity", kAxes, StatisticType::Cumulative(), M::MsgTiming);
    for (const auto& info : item.metaInfosUnsafe()) {
        info->setUnit(units::velocity::meters_per_second());
        info->m_numFloatConversionDigits = 4;
        info->m_numOfTimeUnits = 3;
        info->m_hostValues = { 1, 2, 3 };
        info->m_rank = 9;
        info->setDisplayName("custom");
    }
    item.metaInfosUnsafe()[0]->setDisplayName("");
    item.enableNorm();
    int notified = 0;
    item.setNotifyAfterLoggingCallback([&] { ++notified; });
    item.logVec(vec3f(0, 3, 4));

    const std::unique_ptr<StatisticRegisterItemBase> clone = item.clone();
    EXPECT_NE(dynamic_cast<VectorItem*>(clone.get()), nullptr);
    EXPECT_EQ(clone->quantityName(), "Velocity");
    EXPECT_TRUE(clone->logNorm());
    ASSERT_EQ(clone->metaInfos().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        const StatisticMetaInfo& copy = *clone->metaInfos()[i];
        const StatisticMetaInfo& source = *item.metaInfos()[i];
        EXPECT_NE(&copy, &source);
        EXPECT_EQ(copy.identifier().name(), source.identifier().name());
        EXPECT_EQ(copy.identifier().reductionType(), ReductionTypeNamespace::Cumulative);
        EXPECT_EQ(copy.m_rank, 9);
        EXPECT_EQ(copy.m_msgTypes, M::MsgTiming);
        EXPECT_EQ(copy.unit(), Units::Unit(units::velocity::meters_per_second()));
        EXPECT_EQ(copy.m_numFloatConversionDigits, -1);
        EXPECT_EQ(copy.m_numOfTimeUnits, 0);
        EXPECT_EQ(copy.m_hostValues[0], -1.0f);
        EXPECT_TRUE(copy.m_displayName.empty());
        EXPECT_FALSE(copy.hasUserUnit());
    }
    // The snapshot is copied as it is, still pointing at the source's meta infos.
    EXPECT_EQ(snapshotValues(*clone), snapshotValues(item));
    EXPECT_EQ(clone->statisticsSnapshot().begin()->second.metaInfoPtr(),
        item.statisticsSnapshot().begin()->second.metaInfoPtr());
    clone->logVec(vec3f(1, 0, 0));
    EXPECT_EQ(notified, 2);
}
