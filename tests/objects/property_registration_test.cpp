#include "core/objects/object.h"
#include "core/objects/property_holder.h"
#include "core/objects/property_meta_info.h"

#include "common/expect_critical.h"
#include "common/qt_printers.h"
#include "test_objects.h"

#include <QtCore/QMetaProperty>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;
using Merix::Test::ShapeObject;

namespace {

struct Initialized : testing::Test
{
    Initialized() { object.initializeProperties(); }

    QStringList visit(const std::function<void(const Object::PropertyFunction&)>& walk)
    {
        QStringList names;
        walk([&names](const QMetaProperty& property) { names.append(QString::fromUtf8(property.name())); });
        return names;
    }

    const PropertyMetaInfo* record(const char* name) { return object.propertyMetaInfo(QString::fromUtf8(name)); }

    ShapeObject object;
};

TEST_F(Initialized, RecordsFollowTheDeclarationOrderBaseClassFirst)
{
    EXPECT_EQ(visit([this](const auto& fn) { object.forAllProperties(fn); }),
        QStringList({ "objectName", "osdPosition", "consoleDebug", "statistics", "timings", "showOsdInVideo",
            "trackStatistics", "trackMemory", "liveCsvExport", "storeStatisticsPerSubstep", "radius", "innerradius",
            "mass", "position", "orientation", "stress", "shape" }));
    EXPECT_EQ(object.propertyGroups().keys(),
        QStringList({ "General", "Geometry", "Inner", "OSD Settings", "Statistics", "Statistics Recording" }));
    EXPECT_EQ(object.propertyGroups()["Inner"].parent, "Geometry");
    EXPECT_TRUE(object.propertyGroups()["Geometry"].expanded);
}

TEST_F(Initialized, DefaultsAreTheValuesAtRegistration)
{
    object.setTrackMemory(true);
    object.addProperty(QStringLiteral("trackMemory"), QStringLiteral("track memory"),
        QStringLiteral("Statistics Recording"), QString(), false);
    EXPECT_EQ(record("trackMemory")->m_DefaultValue, QVariant(true));
    object.setTrackMemory(false);
    EXPECT_EQ(record("trackMemory")->m_DefaultValue, QVariant(true));
    object.resetDefaultValue(QStringLiteral("trackMemory"));
    EXPECT_EQ(record("trackMemory")->m_DefaultValue, QVariant(false));

    object.m_radius = 7.0;
    object.m_mass = 3.0;
    object.resetDefaultValues();
    EXPECT_EQ(record("radius")->m_DefaultValue, QVariant(7.0));
    EXPECT_EQ(record("mass")->m_DefaultValue, QVariant(3.0));
    object.resetDefaultValue(QStringLiteral("hollow"));
    EXPECT_EQ(record("hollow"), nullptr);
}

TEST_F(Initialized, WithoutDefaultValueKeepsTheRecordsDefault)
{
    PropertyMetaInfo* hollow = object.addPropertyWithoutDefaultValue(
        QStringLiteral("hollow"), QStringLiteral("hollow"), QStringLiteral("Geometry"), QString(), false);
    EXPECT_FALSE(hollow->m_DefaultValue.isValid());
    PropertyMetaInfo info;
    info.m_DefaultValue = QStringLiteral("given");
    EXPECT_EQ(object.addPropertyWithoutDefaultValue(QStringLiteral("mass"), info)->m_DefaultValue, "given");
}

TEST_F(Initialized, EnumerationRecordsGetAFreshValueSet)
{
    PropertyMetaInfo info(
        QStringLiteral("osd position"), QStringLiteral("OSD Settings"), QString(), false, false, true, false);
    info.m_EnumInfo.m_DisplayNames[4] = "right side";
    info.m_EnumInfo.disable(3);
    const PropertyMetaInfo* stored = object.addProperty(QStringLiteral("osdPosition"), info);
    EXPECT_STREQ(stored->m_EnumInfo.m_MetaEnum.name(), "OsdPos");
    EXPECT_EQ(stored->m_EnumInfo.enabledDisplayNames(),
        (std::vector<std::string> { "Left", "Right", "Bottom", "BottomRight" }));
    EXPECT_TRUE(stored->m_EnumInfo.m_DisplayNames.empty());

    const PropertyMetaInfo* shape = record("shape");
    EXPECT_EQ(shape->m_EnumInfo.enabledEntries(), (std::vector<int> { 1, 2, 5 }));
    EXPECT_EQ(shape->m_DefaultValue.value<ShapeObject::Shape>(), ShapeObject::Shape::Box);
    EXPECT_FALSE(record("radius")->m_EnumInfo.m_MetaEnum.isValid());
}

TEST_F(Initialized, RegisteringAgainReplacesTheRecord)
{
    const int count = object.propertyMetaInfos().size();
    PropertyMetaInfo* first = object.propertyMetaInfo(QStringLiteral("mass"));
    object.m_mass = 9.0;
    PropertyMetaInfo* second = object.addProperty(
        QStringLiteral("mass"), QStringLiteral("weight"), QStringLiteral("Inner"), QStringLiteral("Heavy."), false);
    EXPECT_EQ(object.propertyMetaInfos().size(), count);
    EXPECT_EQ(first, second);
    EXPECT_EQ(second->m_DisplayName, "weight");
    EXPECT_EQ(second->m_Group, "Inner");
    EXPECT_EQ(second->m_DefaultValue, QVariant(9.0));
    EXPECT_FALSE(second->m_Keyable);
}

TEST_F(Initialized, UndeclaredNamesCannotBeRegistered)
{
    object.setProperty("dynamicRadius", 3.0);
    for (const char* name : { "nonsense", "dynamicRadius", "Radius" }) {
        SCOPED_TRACE(name);
        expectCriticalThrow<std::runtime_error>(
            [&] { object.addProperty(QString::fromUtf8(name), QStringLiteral("x"), QString(), QString(), false); },
            "Did not find property " + std::string(name) + ".");
        EXPECT_EQ(record(name), nullptr);
    }
}

TEST_F(Initialized, LookupsByNameIndexAndProperty)
{
    const int index = object.metaObject()->indexOfProperty("radius");
    PropertyMetaInfo* byName = object.propertyMetaInfo(QStringLiteral("radius"));
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(object.propertyMetaInfo(index), byName);
    EXPECT_EQ(static_cast<const Object&>(object).propertyMetaInfo(index), byName);
    EXPECT_EQ(object.propertyMetaInfo(object.metaObject()->property(index)), byName);
    EXPECT_EQ(object.propertyMetaInfo(-1), nullptr);
    EXPECT_EQ(object.propertyMetaInfo(10000), nullptr);
    EXPECT_EQ(object.propertyMetaInfo(QStringLiteral("hollow")), nullptr) << "declared but not registered";
    EXPECT_EQ(object.propertyMetaInfo(QStringLiteral("nothing")), nullptr);

    object.removeProperty(QStringLiteral("radius"));
    EXPECT_EQ(object.propertyMetaInfo(QStringLiteral("radius")), nullptr);
    EXPECT_EQ(object.property("radius"), QVariant(1.0));
    const int count = object.propertyMetaInfos().size();
    object.removeProperty(QStringLiteral("nothing"));
    EXPECT_EQ(object.propertyMetaInfos().size(), count);
}

TEST_F(Initialized, ForPropertyIfExistingOnlyCallsForRecords)
{
    int calls = 0;
    const auto count = [&calls](PropertyMetaInfo* info) {
        ++calls;
        info->m_Writable = false;
    };
    object.forPropertyIfExisting("radius", count);
    object.forPropertyIfExisting("hollow", count);
    object.forPropertyIfExisting("nothing", count);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(record("radius")->isWritable());
}

TEST_F(Initialized, GroupWalkIsExactOrRecursive)
{
    const auto walk = [this](const char* group, bool recursive) {
        return visit([&](const auto& fn) { object.forAllPropertiesInGroup(group, fn, recursive); });
    };
    EXPECT_EQ(walk("Statistics", false), QStringList({ "consoleDebug", "trackStatistics" }));
    EXPECT_EQ(walk("Statistics", true),
        QStringList({ "osdPosition", "consoleDebug", "statistics", "timings", "showOsdInVideo", "trackStatistics",
            "trackMemory", "liveCsvExport", "storeStatisticsPerSubstep" }));
    EXPECT_EQ(walk("Geometry", true),
        QStringList({ "radius", "innerradius", "mass", "position", "orientation", "stress", "shape" }));
    EXPECT_EQ(walk("Inner", true), QStringList({ "innerradius" }));
    EXPECT_EQ(walk("Nothing", true), QStringList());

    object.addProperty(QStringLiteral("hollow"), QStringLiteral("hollow"), QStringLiteral("Loose"), QString(), false);
    EXPECT_EQ(walk("Loose", false), QStringList({ "hollow" }));
    EXPECT_EQ(walk("Loose", true), QStringList({ "hollow" }));
    EXPECT_FALSE(walk("Geometry", true).contains("hollow"));
}

TEST_F(Initialized, EmptyFunctionsEndWithBadFunctionCall)
{
    EXPECT_THROW(object.forAllProperties(nullptr), std::bad_function_call);
    EXPECT_THROW(object.forAllPropertiesInGroup("Statistics", nullptr, true), std::bad_function_call);
    object.forAllPropertiesInGroup("Nothing", nullptr, true);
}

TEST_F(Initialized, DisablingAGroupDisablesEverythingBelowIt)
{
    const char* osdSettings[] = { "osdPosition", "statistics", "timings", "showOsdInVideo" };
    object.setPropertyGroupEnabled(QStringLiteral("Statistics"), false);
    EXPECT_FALSE(object.isPropertyGroupEnabled(QStringLiteral("Statistics")));
    EXPECT_TRUE(object.isPropertyGroupEnabled(QStringLiteral("OSD Settings"))) << "reads one group only";
    for (const char* name : osdSettings) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(record(name)->isWritable());
        EXPECT_FALSE(record(name)->exposeToPython());
    }
    EXPECT_FALSE(record("trackStatistics")->isWritable());
    EXPECT_TRUE(record("objectName")->isWritable());
    EXPECT_TRUE(record("radius")->isWritable());

    object.setPropertyGroupEnabled(QStringLiteral("Statistics"), true);
    for (const char* name : osdSettings)
        EXPECT_TRUE(record(name)->isWritable()) << name;

    object.setPropertyGroupEnabled(QStringLiteral("Geometry"), false);
    EXPECT_FALSE(record("innerradius")->isWritable());
    EXPECT_FALSE(record("innerradius")->keyable());
    EXPECT_FALSE(record("radius")->keyable());
    object.setPropertyGroupEnabled(QStringLiteral("Geometry"), true);
    object.setPropertyGroupEnabled(QStringLiteral("Inner"), false);
    EXPECT_FALSE(record("innerradius")->keyable());
    EXPECT_TRUE(record("radius")->keyable());
    EXPECT_FALSE(record("statistics")->keyable()) << "not keyable once the object's function decides";
}

TEST_F(Initialized, RecordsOutsideTheTreeFollowTheirFlags)
{
    PropertyMetaInfo* hollow = object.addProperty(
        QStringLiteral("hollow"), QStringLiteral("hollow"), QStringLiteral("Loose"), QString(), false);
    object.setPropertyGroupEnabled(QStringLiteral("Loose"), false);
    EXPECT_TRUE(hollow->isWritable());

    // Registered after initialisation with the default function: groups do not count until the next one.
    PropertyMetaInfo* late = object.addProperty(
        QStringLiteral("velocity"), QStringLiteral("velocity"), QStringLiteral("Geometry"), QString(), false);
    object.setPropertyGroupEnabled(QStringLiteral("Geometry"), false);
    EXPECT_TRUE(late->isWritable());
    EXPECT_TRUE(late->keyable());
}

TEST_F(Initialized, GroupRegistrationRules)
{
    object.setPropertyGroupEnabled(QStringLiteral("General"), false);
    object.setPropertyGroupExpanded(QStringLiteral("General"), false);
    object.addTopLevelGroup(QStringLiteral("General"), true);
    EXPECT_TRUE(object.isPropertyGroupEnabled(QStringLiteral("General")));
    EXPECT_TRUE(object.propertyGroups()["General"].expanded);

    object.setPropertyGroupExpanded(QStringLiteral("Inner"), true);
    EXPECT_TRUE(object.propertyGroups()["Inner"].expanded);
    const auto groups = object.propertyGroups();
    object.setPropertyGroupEnabled(QStringLiteral("Nothing"), false);
    object.setPropertyGroupExpanded(QStringLiteral("Nothing"), true);
    EXPECT_FALSE(object.isPropertyGroupEnabled(QStringLiteral("Nothing")));
    EXPECT_EQ(object.propertyGroups().keys(), groups.keys());
}

TEST_F(Initialized, ChildGroupsNeedARegisteredParentAndNoCycle)
{
    struct Case
    {
        const char* name;
        const char* parent;
        const char* error;
    };
    const Case cases[] = {
        { "Child", "Missing", "Did not find parent group Missing. Make sure it is added first." },
        { "Geometry", "Geometry", "Property group Geometry cannot be added below itself." },
        { "Geometry", "Inner", "Property group Geometry cannot be added below itself." },
        { "Statistics", "OSD Settings", "Property group Statistics cannot be added below itself." },
    };
    const auto groups = object.propertyGroups();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        expectCriticalThrow<std::runtime_error>(
            [&] { object.addChildGroup(QString::fromUtf8(c.name), QString::fromUtf8(c.parent), false); }, c.error);
        EXPECT_EQ(object.propertyGroups().keys(), groups.keys());
        EXPECT_EQ(object.propertyGroups()[c.name].parent, groups[c.name].parent);
    }
    // Moving a group below an unrelated one is fine.
    object.addChildGroup(QStringLiteral("Inner"), QStringLiteral("Statistics"), true);
    EXPECT_EQ(object.propertyGroups()["Inner"].parent, "Statistics");
    object.setPropertyGroupEnabled(QStringLiteral("Statistics"), false);
    EXPECT_FALSE(record("innerradius")->isWritable());
}

TEST_F(Initialized, VisibilitySwitches)
{
    object.setShowInPropertyAndKeyframeEditor("timings", false);
    EXPECT_FALSE(record("timings")->m_ShowInPropertyEditor);
    EXPECT_FALSE(record("timings")->m_Keyable);
    object.setShowInPropertyAndKeyframeEditor("timings", true, false);
    EXPECT_TRUE(record("timings")->m_ShowInPropertyEditor);
    EXPECT_FALSE(record("timings")->m_Keyable);
    object.setShowInPropertyAndKeyframeEditor("timings", true);
    EXPECT_TRUE(record("timings")->keyable());

    object.setShowInPropertyEditor("radius", false);
    EXPECT_FALSE(record("radius")->m_ShowInPropertyEditor);
    EXPECT_TRUE(record("radius")->m_Keyable);
    EXPECT_FALSE(record("radius")->exposeToPython());

    object.setShowInPropertyEditor("hollow", false);
    object.setShowInPropertyEditor("nothing", false);
    object.setShowInPropertyAndKeyframeEditor("nothing", false);
}

TEST_F(Initialized, ScriptingNamesAreMadeUnique)
{
    EXPECT_EQ(record("radius")->merixpyName(), "radius");
    EXPECT_EQ(record("innerradius")->merixpyName(), "Inner::radius");
    // Registering again replaces every record, scripting names included, so a second set-up names alike.
    object.initializeProperties();
    EXPECT_EQ(record("radius")->merixpyName(), "radius");
    EXPECT_EQ(record("innerradius")->merixpyName(), "Inner::radius");
}

// --- failing set-ups ---

class ChildBeforeParent : public ShapeObject
{
public:
    void addPropertyGroups() override
    {
        ShapeObject::addPropertyGroups();
        addChildGroup(QStringLiteral("Details"), QStringLiteral("Extras"), false);
        addTopLevelGroup(QStringLiteral("Extras"), false);
    }
};

class TwiceInOneGroup : public ShapeObject
{
public:
    void addProperties() override
    {
        ShapeObject::addProperties();
        addProperty(QStringLiteral("hollow"), QStringLiteral("mass"), QStringLiteral("Geometry"), QString(), false);
    }
};

TEST(PropertyRegistration, FailingSetUpsReportTheirCause)
{
    ChildBeforeParent childBeforeParent;
    expectCriticalThrow<std::runtime_error>([&] { childBeforeParent.initializeProperties(); },
        "Did not find parent group Extras. Make sure it is added first.");
    TwiceInOneGroup twice;
    expectCriticalThrow<std::runtime_error>([&] { twice.initializeProperties(); },
        "Property with displayText 'mass' exists more than once in the same group.");
}

// --- holders ---

/// A part of an object that registers its properties with a prefix.
class InnerPart : public PropertyHolder
{
public:
    InnerPart(Object* owner)
        : PropertyHolder(owner, QStringLiteral("inner"))
    { }

    void addPropertyGroups(const QString& parentGroup) override
    {
        addPropertyGroup(QStringLiteral("Inner Part"), parentGroup);
    }

    void addProperties() override
    {
        addPrefixedProperty(
            QStringLiteral("radius"), QStringLiteral("inner radius"), QStringLiteral("Inner Part"), QString(), true);
        PropertyMetaInfo info(
            QStringLiteral("inner mass"), QStringLiteral("Inner Part"), QString(), false, false, true, false);
        addProperty(QStringLiteral("mass"), info);
    }
};

class ObjectWithPart : public ShapeObject
{
public:
    ObjectWithPart()
        : m_part(this)
    { }

    void addPropertyGroups() override
    {
        ShapeObject::addPropertyGroups();
        m_part.addPropertyGroups(QStringLiteral("Geometry"));
    }
    void addProperties() override
    {
        ShapeObject::addProperties();
        m_part.addProperties();
    }
    void setShowInPropertyAndKeyframeEditor(const char* name, bool show) override
    {
        keyframeEditorCalls.push_back(name);
        ShapeObject::setShowInPropertyAndKeyframeEditor(name, show);
    }

    InnerPart m_part;
    std::vector<std::string> keyframeEditorCalls;
};

TEST(PropertyHolder, PartsRegisterIntoTheirOwner)
{
    ObjectWithPart object;
    object.initializeProperties();
    EXPECT_EQ(object.m_part.prefixedPropertyName(QStringLiteral("radius")), "innerradius");
    const PropertyMetaInfo* inner = object.propertyMetaInfo(QStringLiteral("innerradius"));
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(inner->m_DisplayName, "inner radius");
    EXPECT_EQ(object.m_part.propertyMetaInfo(QStringLiteral("innerradius")), inner);
    EXPECT_EQ(object.propertyMetaInfo(QStringLiteral("mass"))->m_DisplayName, "inner mass");
    EXPECT_EQ(object.propertyGroups()["Inner Part"].parent, "Geometry");
    EXPECT_FALSE(object.propertyGroups()["Inner Part"].expanded);

    // Shown and hidden by the plain name: the prefix applies to registration only.
    object.m_part.enableDisableProperty(QStringLiteral("radius"), false, false);
    EXPECT_FALSE(object.propertyMetaInfo(QStringLiteral("radius"))->m_ShowInPropertyEditor);
    EXPECT_TRUE(inner->m_ShowInPropertyEditor);
    object.m_part.enableDisableProperty(QStringLiteral("innerradius"), false, true);
    EXPECT_EQ(object.keyframeEditorCalls, std::vector<std::string> { "innerradius" });
    EXPECT_FALSE(inner->m_ShowInPropertyEditor);
    EXPECT_FALSE(inner->m_Keyable);

    object.m_part.enableDisablePropertyGroup(QStringLiteral("Inner Part"), false);
    EXPECT_FALSE(inner->isWritable());
    object.m_part.setPropertyGroupEnabled(QStringLiteral("Inner Part"), true);
    EXPECT_TRUE(inner->isWritable());
    EXPECT_TRUE(object.m_part.exposedToPython());
}

TEST(PropertyHolder, AnObjectIsItsOwnHolder)
{
    ShapeObject object;
    PropertyHolder& holder = object;
    holder.addTopLevelGroup(QStringLiteral("Top"), true);
    holder.addChildGroup(QStringLiteral("Below"), QStringLiteral("Top"), true);
    PropertyMetaInfo* radius = holder.addPrefixedProperty(
        QStringLiteral("radius"), QStringLiteral("radius"), QStringLiteral("Below"), QString(), false);
    EXPECT_EQ(object.propertyMetaInfo(QStringLiteral("radius")), radius);
    EXPECT_EQ(object.propertyGroups()["Below"].parent, "Top");
    holder.setShowInPropertyEditor("radius", false);
    EXPECT_FALSE(radius->m_ShowInPropertyEditor);
}

} // namespace
