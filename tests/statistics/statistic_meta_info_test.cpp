#include "core/objects/units_manager.h"
#include "core/scene/merix_core.h"
#include "core/scene/scene.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/units/unit_types.h"

#include "common/message_capture.h"
#include "stream_bytes.h"
#include "scene_units.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

using namespace Merix::Core;
using Merix::Test::SceneUnits;
using Merix::Test::MessageCapture;
using Merix::Test::StreamBytes;

namespace {

using Identifier = StatisticMetaInfo::Identifier;

double weightOf(const Identifier& identifier)
{
    return dynamic_cast<const StatisticType::Average&>(identifier.typeInfo()).weight();
}

StatisticMetaInfo readMetaInfo(const std::string& bytes, int version,
    const std::optional<std::string>& objectKind = std::string(), bool* streamGood = nullptr)
{
    std::istringstream stream(bytes);
    StatisticMetaInfo metaInfo(Identifier(), StatisticMetaInfo::MsgStatistic);
    metaInfo.readFromStream(stream, version, objectKind);
    if (streamGood)
        *streamGood = static_cast<bool>(stream);
    return metaInfo;
}

constexpr float kHostValues[3] = { 0.25f, 0.5f, 0.75f };

} // namespace

TEST(StatisticIdentifier, DisplayNameCarriesTheReductionPrefix)
{
    const std::pair<std::unique_ptr<StatisticTypeInfoInterface>, const char*> cases[] = {
        { std::make_unique<StatisticType::None>(), "Pressure" },
        { std::make_unique<StatisticType::Minimum>(), "Min. Pressure" },
        { std::make_unique<StatisticType::Maximum>(), "Max. Pressure" },
        { std::make_unique<StatisticType::Sum>(), "Tot. Pressure" },
        { std::make_unique<StatisticType::Average>(), "Avg. Pressure" },
        { std::make_unique<StatisticType::Cumulative>(), "Cum. Pressure" },
    };
    for (const auto& [type, expected] : cases)
        EXPECT_EQ(StatisticMetaInfo::displayName(Identifier("Pressure", *type)), expected);

    StatisticMetaInfo named(Identifier("Pressure", StatisticType::Maximum()), StatisticMetaInfo::MsgStatistic);
    EXPECT_EQ(named.displayName(), "Max. Pressure");
    named.setDisplayName("Peak");
    EXPECT_EQ(named.displayName(), "Peak");
}

TEST(StatisticIdentifier, CreateSynchDataAndComparison)
{
    for (int value = 0; value <= 5; ++value)
        EXPECT_EQ(Identifier::createSynchData(static_cast<ReductionType>(value))->reductionType(), value);
    EXPECT_EQ(weightOf(Identifier("a", *Identifier::createSynchData(ReductionTypeNamespace::Average))), 0.0);

    const Identifier light("Height", StatisticType::Average(1.0));
    EXPECT_TRUE(light.hasSameNameAndType(Identifier("Height", StatisticType::Average(7.0))));
    EXPECT_FALSE(light.hasSameNameAndType(Identifier("Height", StatisticType::Sum())));
    EXPECT_FALSE(light.hasSameNameAndType(Identifier("height", StatisticType::Average(1.0))));

    // Copies own a clone of the type information.
    Identifier copy = light;
    copy.setTypeInfo(StatisticType::Average(9.0));
    EXPECT_EQ(weightOf(light), 1.0);
    EXPECT_EQ(weightOf(copy), 9.0);
}

TEST(StatisticMetaInfo, DefaultsOfANewMetaInfo)
{
    const StatisticMetaInfo info(Identifier("Count", StatisticType::None()), StatisticMetaInfo::MsgTiming);
    EXPECT_EQ(info.m_numFloatConversionDigits, -1);
    EXPECT_EQ(info.m_numOfTimeUnits, 0);
    EXPECT_EQ(info.m_hostValues, (std::array<float, 3> { -1.0f, -1.0f, -1.0f }));
    EXPECT_EQ(info.m_rank, 1000);
    EXPECT_EQ(info.m_msgTypes, StatisticMetaInfo::MsgTiming);
    EXPECT_EQ(info.unit(), Units::Unit::dimensionless());
    EXPECT_FALSE(info.hasUserUnit());
}

TEST(StatisticMetaInfo, UserUnitIsKeptOnlyWhileItDiffersFromTheSceneDefault)
{
    SceneUnits sceneUnits;
    UnitsManager& units = sceneUnits.manager;
    StatisticMetaInfo info(Identifier("Height", StatisticType::Maximum()), StatisticMetaInfo::MsgStatistic);
    info.setUnit(units::length::meters());
    EXPECT_EQ(info.displayUnit(units), Units::Unit(units::length::meters()));

    info.setUserUnit(units::length::millimeters(), units);
    EXPECT_TRUE(info.hasUserUnit());
    EXPECT_EQ(info.displayUnit(units), Units::Unit(units::length::millimeters()));
    units.setDefaultUnit(units::length::kilometers());
    EXPECT_EQ(info.displayUnit(units), Units::Unit(units::length::millimeters()));

    // Choosing the default again clears the user unit; the display unit then follows the scene.
    info.setUserUnit(units::length::kilometers(), units);
    EXPECT_FALSE(info.hasUserUnit());
    units.setDefaultUnit(units::length::centimeters());
    EXPECT_EQ(info.displayUnit(units), Units::Unit(units::length::centimeters()));
}

TEST(StatisticMetaInfo, FlagChanges)
{
    using M = StatisticMetaInfo;
    StatisticMetaInfo info(Identifier("x", StatisticType::None()), M::MsgStatistic | M::MsgAdvanced);
    ASSERT_EQ(std::uint32_t(info.m_msgTypes), 0x11u);
    info.setGranular(true);
    EXPECT_EQ(std::uint32_t(info.m_msgTypes), 0x18u);
    info.setGranular(false);
    EXPECT_EQ(std::uint32_t(info.m_msgTypes), 0x11u);

    StatisticMetaInfo timing(Identifier("t", StatisticType::None()), M::MsgTiming);
    timing.setGranular(true);
    EXPECT_EQ(std::uint32_t(timing.m_msgTypes), 0x04u);
    timing.setHidden(true);
    timing.setAdvanced(true);
    EXPECT_EQ(std::uint32_t(timing.m_msgTypes), 0x34u);
    timing.setGranular(false);
    timing.setAdvanced(false);
    EXPECT_EQ(std::uint32_t(timing.m_msgTypes), 0x22u);
}

TEST(StatisticMetaInfo, WritesTheCurrentStreamFormByteForByte)
{
    StatisticMetaInfo info(Identifier("Height", StatisticType::Average(0.5)), StatisticMetaInfo::MsgStatistic);
    info.setUnit(units::length::millimeters());
    info.m_numFloatConversionDigits = 3;
    info.m_rank = 7;
    info.setAdvanced(true);
    info.m_hostValues = { 0.25f, 0.5f, 0.75f };
    std::ostringstream stream;
    info.writeToStream(stream);
    EXPECT_EQ(stream.str(), StreamBytes().metaInfo(55, "Height", 4, 0.5, "mm", 3, 7, 0x11, kHostValues).bytes());

    std::ostringstream plain;
    StatisticMetaInfo(Identifier("n", StatisticType::Sum()), StatisticMetaInfo::MsgTiming).writeToStream(plain);
    const float unset[3] = { -1.0f, -1.0f, -1.0f };
    EXPECT_EQ(plain.str(), StreamBytes().metaInfo(55, "n", 3, 0.0, "", -1, 1000, 0x02, unset).bytes());
}

TEST(StatisticMetaInfo, RoundTripKeepsWhatTheStreamCarries)
{
    SceneUnits sceneUnits;
    UnitsManager& units = sceneUnits.manager;
    StatisticMetaInfo info(Identifier("Height", StatisticType::Average(2.5)), StatisticMetaInfo::MsgTiming);
    info.setUnit(units::velocity::meters_per_second());
    info.m_numFloatConversionDigits = 1;
    info.m_numOfTimeUnits = 2;
    info.m_rank = 12;
    info.m_hostValues = { 1.0f, 2.0f, 3.0f };
    info.setDisplayName("Shown");
    info.setUserUnit(units::velocity::kilometers_per_hour(), units);

    std::stringstream stream;
    info.writeToStream(stream);
    StatisticMetaInfo read(Identifier(), StatisticMetaInfo::MsgStatistic);
    read.readFromStream(stream, 55, std::string());
    ASSERT_TRUE(stream);
    EXPECT_EQ(read.identifier().name(), "Height");
    EXPECT_EQ(weightOf(read.identifier()), 2.5);
    EXPECT_EQ(read.unit(), info.unit());
    EXPECT_EQ(read.m_numFloatConversionDigits, 1);
    EXPECT_EQ(read.m_rank, 12);
    EXPECT_EQ(read.m_msgTypes, StatisticMetaInfo::MsgTiming);
    EXPECT_EQ(read.m_hostValues, info.m_hostValues);
    // Not part of the stream.
    EXPECT_EQ(read.m_numOfTimeUnits, 0);
    EXPECT_EQ(read.displayName(), "Avg. Height");
    EXPECT_FALSE(read.hasUserUnit());
}

TEST(StatisticMetaInfo, ReadsEveryStreamVersion)
{
    struct Case
    {
        int version;
        ReductionType type;
        double weight;
        std::array<float, 3> hostValues;
    };
    const Case cases[] = {
        { 52, ReductionTypeNamespace::None, 0.0, { -1.0f, -1.0f, -1.0f } },
        { 53, ReductionTypeNamespace::None, 0.0, { 0.25f, 0.5f, 0.75f } },
        { 54, ReductionTypeNamespace::Average, 0.0, { 0.25f, 0.5f, 0.75f } },
        { 55, ReductionTypeNamespace::Average, 6.0, { 0.25f, 0.5f, 0.75f } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        const std::string bytes
            = StreamBytes().metaInfo(c.version, "Flux", 4, 6.0, "m", 2, 5, 0x08, kHostValues).bytes();
        bool good = false;
        const StatisticMetaInfo read = readMetaInfo(bytes + "tail", c.version, std::string(), &good);
        ASSERT_TRUE(good);
        EXPECT_EQ(read.identifier().name(), "Flux");
        EXPECT_EQ(read.identifier().reductionType(), c.type);
        if (c.type == ReductionTypeNamespace::Average) {
            EXPECT_EQ(weightOf(read.identifier()), c.weight);
        }
        EXPECT_EQ(read.unit(), Units::Unit(units::length::meters()));
        EXPECT_EQ(read.m_numFloatConversionDigits, 2);
        EXPECT_EQ(read.m_rank, 5);
        EXPECT_EQ(read.m_msgTypes, StatisticMetaInfo::MsgGranularStatistic);
        EXPECT_EQ(read.m_hostValues, c.hostValues);
    }
}

TEST(StatisticMetaInfo, OldNamesAreMappedWhileReading)
{
    const std::string oldVelocity = StreamBytes().metaInfo(53, "max vel.", 0, 0, "m/s", -1, 1, 1, kHostValues).bytes();
    const StatisticMetaInfo mapped = readMetaInfo(oldVelocity, 53);
    EXPECT_EQ(mapped.displayName(), "Max. Velocity");
    EXPECT_EQ(mapped.unit(), Units::Unit(units::velocity::meters_per_second()));
    // Without an object kind (the MPI exchange) nothing is mapped.
    EXPECT_EQ(readMetaInfo(oldVelocity, 53, std::nullopt).displayName(), "max vel.");
}

TEST(StatisticMetaInfo, UnknownTypesAndUnitsReadAsNoneAndDimensionless)
{
    const std::string bytes = StreamBytes().metaInfo(55, "Flux", 9, 0, "furlong", 1, 2, 1, kHostValues).bytes();
    bool good = false;
    const StatisticMetaInfo read = readMetaInfo(bytes, 55, std::string(), &good);
    EXPECT_TRUE(good);
    EXPECT_EQ(read.identifier().reductionType(), ReductionTypeNamespace::None);
    EXPECT_EQ(read.unit(), Units::Unit::dimensionless());
    EXPECT_EQ(read.m_rank, 2);
}

TEST(StatisticMetaInfo, RetiredUnitReadsAsDimensionlessWithoutEscaping)
{
    const std::string bytes = StreamBytes().metaInfo(52, "Temperature", 0, 0, "\u00b0F", 1, 2, 1, kHostValues).bytes();
    MessageCapture capture;
    bool good = false;
    const StatisticMetaInfo read = readMetaInfo(bytes, 52, std::string(), &good);
    EXPECT_TRUE(good);
    EXPECT_EQ(read.unit(), Units::Unit::dimensionless());
    EXPECT_EQ(read.m_rank, 2);
    EXPECT_TRUE(capture.contains(QtCriticalMsg, QStringLiteral("The unit '\u00b0F' is not supported anymore.")));
}

TEST(StatisticMetaInfo, LengthsBeyondTheStreamFailWithoutAllocating)
{
    // A name length of 4 GiB in a stream of a few bytes.
    const std::string bytes = StreamBytes().u32(0xFFFFFFF0u).raw("abc").bytes();
    bool good = true;
    readMetaInfo(bytes, 55, std::string(), &good);
    EXPECT_FALSE(good);
}
