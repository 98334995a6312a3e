#include "core/objects/enum_info.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/keyframe_info.h"
#include "core/objects/object.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/units/unit.h"

#include "common/expect_critical.h"
#include "common/qt_printers.h"

#include <QtCore/QMetaEnum>
#include <QtCore/QSize>
#include <QtCore/QVariant>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;
using Properties::EnumInfo;
using Properties::FloatingPointRange;
using Properties::KeyframeInfo;
using Properties::QuantityInfo;
using Properties::RangeInterface;
using Properties::RangeType;
using Range = FloatingPointRange<double>;

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

Range rangeOf(int type)
{
    return Range::fromType(static_cast<RangeType>(type));
}

/// A range of another kind: never equal to a floating-point range, and intersecting with it is invalid.
class OtherRange : public RangeInterface
{
public:
    bool isInside(const QVariant&) const override { return true; }
    std::unique_ptr<RangeInterface> intersect(const RangeInterface&) const override { return clone(); }
    std::string toString() const override { return "other"; }
    bool isValid() const override { return true; }
    std::unique_ptr<RangeInterface> clone() const override { return std::make_unique<OtherRange>(); }
    bool operator==(const RangeInterface&) const override { return true; }
};

// --- ranges ---

struct RangeCase
{
    int type;
    double minimum;
    double maximum;
    const char* text;
};

TEST(FloatingPointRange, PredefinedRangesHaveTheirBoundsAndTexts)
{
    const RangeCase cases[] = {
        { 0, -kInfinity, kInfinity, "(-\u221e, \u221e)" },
        { 1, 0.0, kInfinity, "[0, \u221e)" },
        { 2, 4.9406564584124654e-324, kInfinity, "(0, \u221e)" },
        { 3, 0.0, 1.0, "[0, 1]" },
        { 4, 0.0, 100.0, "[0, 100]" },
        { 5, -273.15, kInfinity, "[-273.15, \u221e)" },
        { 6, 0.0, 360.0, "[0, 360]" },
        { 7, 0.0, 180.0, "[0, 180]" },
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.type);
        const Range range = rangeOf(c.type);
        EXPECT_EQ(range.minimum(), c.minimum);
        EXPECT_EQ(range.maximum(), c.maximum);
        EXPECT_EQ(range.toString(), c.text);
        EXPECT_TRUE(range.isValid());
        EXPECT_TRUE(range == *range.clone());
    }
}

TEST(FloatingPointRange, UnknownTypeIsTwoSignallingNaNsThatHoldNothing)
{
    for (const int type : { -1, 8, 100 }) {
        SCOPED_TRACE(type);
        const Range range = rangeOf(type);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(range.minimum()), 0x7FF4000000000000u);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(range.maximum()), 0x7FF4000000000000u);
        EXPECT_FALSE(range.isValid());
        EXPECT_FALSE(range.isInside(0.0));
        EXPECT_FALSE(range == range);
        EXPECT_EQ(range.toString(), "[nan, nan]");
    }
}

TEST(FloatingPointRange, MembershipConvertsTheVariant)
{
    struct Case
    {
        int type;
        QVariant value;
        bool inside;
    };
    const Case cases[] = {
        { 2, 0.0, false },
        { 2, 1e-300, true },
        { 3, 0.0, true },
        { 3, 1.0, true },
        { 3, std::nextafter(1.0, 2.0), false },
        { 3, 1, true },
        { 3, QVariant(true), true },
        { 3, QStringLiteral("0.5"), true },
        // A text that is no number counts as 0.
        { 3, QStringLiteral("abc"), true },
        { 2, QStringLiteral("abc"), false },
        { 0, std::nan(""), false },
        { 0, QVariant(), false },
        { 0, QVariant::fromValue(QSize(1, 1)), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.toString().toStdString() + " in type " + std::to_string(c.type));
        EXPECT_EQ(rangeOf(c.type).isInside(c.value), c.inside);
    }
}

TEST(FloatingPointRange, IntersectionOverlapsOrIsInvalid)
{
    const auto overlap = Range(0.0, 10.0).intersect(Range(5.0, 20.0));
    EXPECT_EQ(overlap->toString(), "[5, 10]");
    EXPECT_TRUE(*overlap == Range(5.0, 10.0));

    const auto touching = Range(0.0, 1.0).intersect(Range(1.0, 2.0));
    EXPECT_TRUE(*touching == Range(1.0, 1.0));
    EXPECT_TRUE(touching->isValid());

    const auto disjoint = Range(0.0, 1.0).intersect(Range(2.0, 3.0));
    EXPECT_FALSE(disjoint->isValid());
    EXPECT_EQ(disjoint->toString(), "[inf, -inf]");
    EXPECT_TRUE(*disjoint == *Range::invalidRange());

    EXPECT_TRUE(*Range(0.0, 1.0).intersect(OtherRange()) == *Range::invalidRange());
}

TEST(FloatingPointRange, EqualityNeedsTheSameKindAndBounds)
{
    EXPECT_TRUE(Range(0.0, 1.0) == Range(0.0, 1.0));
    EXPECT_FALSE(Range(0.0, 1.0) == Range(0.0, 2.0));
    EXPECT_FALSE(Range(-1.0, 1.0) == Range(0.0, 1.0));
    EXPECT_FALSE(Range(0.0, 1.0).operator==(OtherRange()));
}

// --- quantities and keyframe mapping ---

TEST(QuantityInfo, WithoutRangeIsDimensionlessAndRefusesTheRange)
{
    const QuantityInfo info;
    EXPECT_TRUE(info.unit() == Units::Unit::dimensionless());
    EXPECT_FALSE(info.isInitialized());
    expectCriticalThrow<std::runtime_error>([&] { info.range(); }, "Quantity range has not been initialized.");
}

TEST(QuantityInfo, CopiesOwnTheirRange)
{
    const Units::Unit metre = Units::Registry::Instance().query("m");
    auto original = std::make_unique<QuantityInfo>(metre, rangeOf(1));
    const QuantityInfo copy(*original);
    QuantityInfo assigned;
    assigned = *original;
    EXPECT_NE(&copy.range(), &original->range());
    original.reset();
    EXPECT_EQ(copy.range().toString(), "[0, \u221e)");
    EXPECT_EQ(assigned.range().toString(), "[0, \u221e)");
    EXPECT_TRUE(assigned.unit() == metre);
}

TEST(QuantityInfo, EqualityComparesUnitsThenRanges)
{
    const Units::Unit metre = Units::Registry::Instance().query("m");
    const Units::Unit second = Units::Registry::Instance().query("s");
    struct Case
    {
        QuantityInfo a;
        QuantityInfo b;
        bool equal;
    };
    const Case cases[] = {
        { QuantityInfo(), QuantityInfo(), true },
        { QuantityInfo(metre, rangeOf(1)), QuantityInfo(metre, rangeOf(1)), true },
        { QuantityInfo(metre, rangeOf(1)), QuantityInfo(second, rangeOf(1)), false },
        { QuantityInfo(metre, rangeOf(1)), QuantityInfo(metre, rangeOf(3)), false },
        { QuantityInfo(Units::Unit::dimensionless(), rangeOf(1)), QuantityInfo(), false },
        { QuantityInfo(), QuantityInfo(Units::Unit::dimensionless(), rangeOf(1)), false },
        // Two NaN ranges are not equal.
        { QuantityInfo(metre, rangeOf(9)), QuantityInfo(metre, rangeOf(9)), false },
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].a == cases[i].b, cases[i].equal);
    }
}

TEST(KeyframeInfo, MappedAgainstTimeInSecondsByDefault)
{
    KeyframeInfo info;
    EXPECT_EQ(info.m_MappedQuantity, "time");
    EXPECT_EQ(info.m_MappedUnit.abbreviation(), "s");
    EXPECT_TRUE(info.mappedAgainstTime());
    info.m_MappedQuantity = QStringLiteral("Time");
    EXPECT_FALSE(info.mappedAgainstTime());
    info.m_MappedQuantity = QStringLiteral("deflection");
    EXPECT_FALSE(info.mappedAgainstTime());
}

// --- the record ---

TEST(PropertyMetaInfo, DefaultRecordAnswersTrueThroughTheDefaultGroupFunction)
{
    const PropertyMetaInfo info;
    EXPECT_TRUE(info.isWritable());
    EXPECT_TRUE(info.keyable()) << "the default group function answers true even for m_Keyable false";
    EXPECT_FALSE(info.m_Keyable);
    EXPECT_TRUE(info.exposeToPython());
    EXPECT_TRUE(info.m_ValidatorFunc());
    EXPECT_FALSE(info.m_VisibleFunc);
    EXPECT_FALSE(info.m_DefaultValue.isValid());
    EXPECT_EQ(info.m_Visibility, Visibility::Standard);
    EXPECT_TRUE(info.m_ShowInPropertyEditor);
    EXPECT_FALSE(info.m_ForceExposeToPython);
    EXPECT_FALSE(info.onlyStepKeys());
    EXPECT_TRUE(info.m_KeyframeInfo.mappedAgainstTime());
    EXPECT_FALSE(info.m_QuantityInfo.isInitialized());
    EXPECT_FALSE(info.m_EnumInfo.m_MetaEnum.isValid());
}

TEST(PropertyMetaInfo, ConstructorSetsTextsAndFlags)
{
    const PropertyMetaInfo advanced(
        QStringLiteral("frame rate"), QStringLiteral("General"), QStringLiteral("help"), true, true, false, true);
    EXPECT_EQ(advanced.m_DisplayName, "frame rate");
    EXPECT_EQ(advanced.m_Group, "General");
    EXPECT_EQ(advanced.m_Description, "help");
    EXPECT_EQ(advanced.m_Visibility, Visibility::Advanced);
    EXPECT_TRUE(advanced.m_Keyable);
    EXPECT_FALSE(advanced.m_ShowInPropertyEditor);
    EXPECT_TRUE(advanced.onlyStepKeys());

    const PropertyMetaInfo standard(QStringLiteral("a"), QString(), QString(), false, false, true, false);
    EXPECT_EQ(standard.m_Visibility, Visibility::Standard);
    EXPECT_FALSE(standard.onlyStepKeys());
}

TEST(PropertyMetaInfo, ScriptingNameFallsBackToTheDisplayName)
{
    PropertyMetaInfo info(QStringLiteral("osd position"), QString(), QString(), false, false, true, false);
    EXPECT_EQ(info.merixpyName(), "osd position");
    info.m_MerixpyName = QStringLiteral("OSD Settings::osd position");
    EXPECT_EQ(info.merixpyName(), "OSD Settings::osd position");
    PropertyMetaInfo::deleteMerixpyName(&info);
    EXPECT_TRUE(info.m_MerixpyName.isNull());
    EXPECT_EQ(info.merixpyName(), "osd position");
}

TEST(PropertyMetaInfo, PredicatesCombineFlagsGroupAndVisibility)
{
    PropertyMetaInfo info(QStringLiteral("radius"), QStringLiteral("Shape"), QString(), false, true, true, false);
    bool groupEnabled = true;
    QString askedGroup;
    info.m_GroupEnabledFunc = [&](bool flag, const QString& group) {
        askedGroup = group;
        return flag && groupEnabled;
    };
    EXPECT_TRUE(info.isWritable());
    EXPECT_EQ(askedGroup, "Shape");
    EXPECT_TRUE(info.keyable());
    EXPECT_TRUE(info.exposeToPython());

    info.m_Writable = false;
    EXPECT_FALSE(info.isWritable());
    info.m_Writable = true;

    bool visible = false;
    info.m_VisibleFunc = [&] { return visible; };
    EXPECT_FALSE(info.keyable());
    EXPECT_FALSE(info.exposeToPython());
    info.m_ForceExposeToPython = true;
    EXPECT_TRUE(info.exposeToPython());
    visible = true;
    EXPECT_TRUE(info.keyable());

    info.m_VisibleFunc = nullptr;
    info.m_ForceExposeToPython = false;
    info.m_ShowInPropertyEditor = false;
    EXPECT_FALSE(info.exposeToPython()) << "hidden and not forced";
    info.m_ShowInPropertyEditor = true;

    groupEnabled = false;
    EXPECT_FALSE(info.isWritable());
    EXPECT_FALSE(info.keyable());
    info.m_ForceExposeToPython = true;
    EXPECT_FALSE(info.exposeToPython()) << "a disabled group hides even forced properties";
}

TEST(PropertyMetaInfo, EmptyGroupFunctionEndsWithBadFunctionCall)
{
    PropertyMetaInfo info;
    info.m_GroupEnabledFunc = nullptr;
    EXPECT_THROW(info.isWritable(), std::bad_function_call);
    EXPECT_THROW(info.keyable(), std::bad_function_call);
    EXPECT_THROW(info.exposeToPython(), std::bad_function_call);
}

TEST(PropertyMetaInfo, ValidatorResponseHasAStandardText)
{
    PropertyMetaInfo info(QStringLiteral("frame rate"), QString(), QString(), false, false, true, false);
    EXPECT_EQ(info.validatorResponse(), "The value to be set for property 'frame rate' is invalid.");
    info.m_ValidatorResponse = QStringLiteral("Frame rates must be positive.");
    EXPECT_EQ(info.validatorResponse(), "Frame rates must be positive.");
}

TEST(PropertyMetaInfo, CopiesCarryFunctionsAndOwnTheirRange)
{
    PropertyMetaInfo info(QStringLiteral("radius"), QStringLiteral("Shape"), QString(), false, true, true, false);
    info.m_QuantityInfo = QuantityInfo(Units::Registry::Instance().query("m"), rangeOf(3));
    info.m_GroupEnabledFunc = [](bool, const QString&) { return false; };
    auto original = std::make_unique<PropertyMetaInfo>(info);
    PropertyMetaInfo copy;
    copy = *original;
    original.reset();
    EXPECT_FALSE(copy.isWritable());
    EXPECT_EQ(copy.m_QuantityInfo.range().toString(), "[0, 1]");
    EXPECT_EQ(copy.m_QuantityInfo.unit().abbreviation(), "m");
}

// --- scripting names ---

struct RecordLayout
{
    const char* displayName;
    const char* group;
    bool advanced;
};

QMap<int, PropertyMetaInfo> recordsOf(std::initializer_list<RecordLayout> layouts)
{
    QMap<int, PropertyMetaInfo> infos;
    int index = 0;
    for (const RecordLayout& layout : layouts)
        infos.insert(index++,
            PropertyMetaInfo(QString::fromUtf8(layout.displayName), QString::fromUtf8(layout.group), QString(),
                layout.advanced, false, true, false));
    return infos;
}

QStringList scriptingNames(const QMap<int, PropertyMetaInfo>& infos)
{
    QStringList names;
    for (const PropertyMetaInfo& info : infos)
        names.append(info.merixpyName());
    return names;
}

TEST(ScriptingNames, SharedDisplayNamesArePrefixedWithTheirGroup)
{
    struct Case
    {
        const char* name;
        QMap<int, PropertyMetaInfo> infos;
        QStringList expected;
    };
    Case cases[] = {
        { "unique names stay", recordsOf({ { "radius", "A", false }, { "mass", "A", true } }), { "radius", "mass" } },
        { "one standard, one advanced", recordsOf({ { "radius", "A", false }, { "radius", "B", true } }),
            { "radius", "B::radius" } },
        { "two standard", recordsOf({ { "radius", "A", false }, { "radius", "B", false } }),
            { "A::radius", "B::radius" } },
        { "two advanced", recordsOf({ { "radius", "A", true }, { "radius", "B", true } }),
            { "A::radius", "B::radius" } },
        { "one standard, two advanced",
            recordsOf({ { "radius", "A", true }, { "radius", "B", false }, { "radius", "C", true } }),
            { "A::radius", "radius", "C::radius" } },
        { "two standard, one advanced",
            recordsOf({ { "radius", "A", false }, { "radius", "B", false }, { "radius", "C", true } }),
            { "A::radius", "B::radius", "C::radius" } },
        { "empty group", recordsOf({ { "radius", "", false }, { "radius", "B", false } }),
            { "::radius", "B::radius" } },
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        PropertyMetaInfo::ensureMerixpyUniqueness(c.infos);
        EXPECT_EQ(scriptingNames(c.infos), c.expected);
    }
}

TEST(ScriptingNames, ScriptingNameEqualToTheDisplayNamePasses)
{
    auto infos = recordsOf({ { "radius", "A", false } });
    infos[0].m_MerixpyName = QStringLiteral("radius");
    PropertyMetaInfo::ensureMerixpyUniqueness(infos);
    EXPECT_EQ(infos[0].merixpyName(), "radius");
}

TEST(ScriptingNames, ErrorsLeaveTheNamesAsTheyWere)
{
    const std::string sameGroup = "Property with displayText 'radius' exists more than once in the same group.";
    struct Case
    {
        const char* name;
        QMap<int, PropertyMetaInfo> infos;
        std::string error;
    };
    Case cases[] = {
        { "same group", recordsOf({ { "radius", "A", false }, { "radius", "A", true } }), sameGroup },
        { "same group at the third record",
            recordsOf({ { "radius", "A", false }, { "radius", "B", false }, { "radius", "B", false } }), sameGroup },
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QStringList before = scriptingNames(c.infos);
        expectCriticalThrow<std::runtime_error>([&] { PropertyMetaInfo::ensureMerixpyUniqueness(c.infos); }, c.error);
        EXPECT_EQ(scriptingNames(c.infos), before);
    }
}

TEST(ScriptingNames, SecondRunFailsAtTheFirstPrefixedRecord)
{
    auto infos = recordsOf({ { "mass", "A", false }, { "radius", "A", false }, { "radius", "B", false } });
    PropertyMetaInfo::ensureMerixpyUniqueness(infos);
    expectCriticalThrow<std::runtime_error>([&] { PropertyMetaInfo::ensureMerixpyUniqueness(infos); },
        "Property with displayText 'radius' already has a differing MerixPy name. The MerixPy name should not be set "
        "before.");
}

// --- enumeration value sets ---

EnumInfo osdPositions()
{
    return EnumInfo(QMetaEnum::fromType<Object::OsdPos>());
}

TEST(EnumInfo, EntriesFollowTheEnumerator)
{
    const EnumInfo info = osdPositions();
    EXPECT_EQ(info.index(3), 0);
    EXPECT_EQ(info.index(6), 2);
    EXPECT_EQ(info.index(5), -1);
    EXPECT_EQ(info.displayName(7), "BottomRight");
    EXPECT_EQ(info.displayName(5), "");
    EXPECT_EQ(info.enabledSize(), 4);
    EXPECT_EQ(info.enabledEntries(), (std::vector<int> { 3, 4, 6, 7 }));
    EXPECT_EQ(info.enabledDisplayNames(), (std::vector<std::string> { "Left", "Right", "Bottom", "BottomRight" }));
    std::vector<int> visited;
    info.forEachEntry([&](int value) { visited.push_back(value); });
    EXPECT_EQ(visited, (std::vector<int> { 3, 4, 6, 7 }));
}

TEST(EnumInfo, DisabledEntriesAreNotOffered)
{
    EnumInfo info = osdPositions();
    EXPECT_EQ(info.disableAll()->enable(4), &info);
    EXPECT_EQ(info.enabledEntries(), std::vector<int> { 4 });
    EXPECT_EQ(info.enabledIndex(4), 0);
    EXPECT_EQ(info.entryFromEnabledIndex(0), 4);
    EXPECT_FALSE(info.isEnabled(3));

    info.enable(Object::OsdPos::BottomRight)->disable(Object::OsdPos::Right);
    EXPECT_EQ(info.enabledEntries(), std::vector<int> { 7 });
    std::vector<int> visited;
    info.forEachEnabledEntry([&](int value) { visited.push_back(value); });
    EXPECT_EQ(visited, std::vector<int> { 7 });
    EXPECT_EQ(info.enabledSize(), 1);

    info.enableAll();
    EXPECT_EQ(info.enabledSize(), 4);
}

TEST(EnumInfo, PositionErrorsNameTheValueAndTheType)
{
    EnumInfo info = osdPositions();
    info.disableAll()->enable(4);
    struct Case
    {
        std::function<int()> call;
        const char* text;
    };
    const Case cases[] = {
        { [&] { return info.entryFromEnabledIndex(1); },
            "Index \"1\" exceeds the number of visible entries for type OsdPos" },
        { [&] { return info.entryFromEnabledIndex(-1); },
            "Index \"-1\" exceeds the number of visible entries for type OsdPos" },
        { [&] { return info.enabledIndex(3); }, "Enum entry \"3\" not found for type OsdPos" },
        { [&] { return info.enabledIndex(5); }, "Enum entry \"5\" not found for type OsdPos" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            c.call();
            ADD_FAILURE() << "no exception";
        } catch (const std::domain_error& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
    }
    EXPECT_EQ(info.enabledEntries(), std::vector<int> { 4 });
}

TEST(EnumInfo, AnnotationsOfNonEntriesChangeNothing)
{
    EnumInfo info = osdPositions();
    info.disable(5);
    info.m_DisplayNames[5] = "middle";
    for (const int value : { 3, 4, 6, 7 })
        EXPECT_TRUE(info.isEnabled(value));
    EXPECT_EQ(info.enabledSize(), 4);
    EXPECT_EQ(info.enabledDisplayNames(), (std::vector<std::string> { "Left", "Right", "Bottom", "BottomRight" }));
    EXPECT_EQ(info.displayName(5), "middle");
}

TEST(EnumInfo, DisplayNamesToolTipsAndLevels)
{
    EnumInfo info = osdPositions();
    info.m_DisplayNames[4] = "right side";
    info.m_ToolTips[6] = "below the view";
    info.m_Visibilities[7] = Visibility::Level3;
    EXPECT_EQ(info.displayName(4), "right side");
    EXPECT_EQ(info.displayName(3), "Left");
    EXPECT_EQ(info.toolTip(6), "below the view");
    EXPECT_EQ(info.toolTip(3), "");
    EXPECT_EQ(info.visibility(7), Visibility::Level3);
    EXPECT_EQ(info.visibility(3), Visibility::Standard);
    EXPECT_EQ(info.enabledDisplayNames(), (std::vector<std::string> { "Left", "right side", "Bottom", "BottomRight" }));
    const EnumInfo copy = info;
    EXPECT_EQ(copy.displayName(4), "right side");
    EXPECT_STREQ(copy.m_MetaEnum.name(), "OsdPos");
}

TEST(EnumInfo, DefaultHasNoEntries)
{
    const EnumInfo info;
    EXPECT_EQ(info.enabledSize(), 0);
    EXPECT_TRUE(info.enabledEntries().empty());
    EXPECT_EQ(info.index(0), -1);
    EXPECT_THROW(info.entryFromEnabledIndex(0), std::domain_error);
    info.forEachEntry(nullptr);
}

TEST(EnumInfo, EmptyFunctionEndsWithBadFunctionCall)
{
    const EnumInfo info = osdPositions();
    EXPECT_THROW(info.forEachEntry(nullptr), std::bad_function_call);
    EXPECT_THROW(info.forEachEnabledEntry(nullptr), std::bad_function_call);
}

} // namespace
