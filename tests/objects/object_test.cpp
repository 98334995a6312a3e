#include "core/objects/color_gradient_interface.h"
#include "core/objects/component.h"
#include "core/objects/geometry_provider.h"
#include "core/objects/object.h"
#include "core/objects/plugin_factory.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_register_item.h"
#include "core/units/unit.h"
#include "core/units/unit_types.h"

#include "common/message_capture.h"
#include "common/qt_printers.h"
#include "test_objects.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaEnum>
#include <QtCore/QMetaProperty>
#include <QtCore/QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace Merix::Core;
using Merix::Test::BaseBody;
using Merix::Test::BoxBody;
using Merix::Test::LegendObject;
using Merix::Test::MessageCapture;
using Merix::Test::ShapeObject;
using Merix::Test::SphereBody;

namespace {

QStringList ownPropertyNames(const QMetaObject* meta)
{
    QStringList names;
    for (int i = 0; i < meta->propertyCount(); ++i)
        names.append(QString::fromUtf8(meta->property(i).name()));
    return names;
}

TEST(Object, DeclaresItsPropertiesAndEnumerationsInOrder)
{
    const QMetaObject& meta = Object::staticMetaObject;
    EXPECT_STREQ(meta.className(), "Merix::Core::Object");
    EXPECT_EQ(ownPropertyNames(&meta),
        QStringList({ "objectName", "osdPosition", "isOsdExpanded", "consoleDebug", "statistics", "timings",
            "showOsdInVideo", "trackStatistics", "trackMemory", "showDetailedStatsInOSD", "liveCsvExport",
            "storeStatisticsPerSubstep", "colorGradientVisibility" }));
    for (int i = 1; i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        SCOPED_TRACE(property.name());
        EXPECT_TRUE(property.isReadable() && property.isWritable() && property.isStored() && property.isDesignable()
            && property.isScriptable());
    }

    const QMetaEnum positions = QMetaEnum::fromType<Object::OsdPos>();
    ASSERT_EQ(positions.keyCount(), 4);
    const std::pair<const char*, int> positionKeys[]
        = { { "Left", 3 }, { "Right", 4 }, { "Bottom", 6 }, { "BottomRight", 7 } };
    for (int i = 0; i < 4; ++i) {
        EXPECT_STREQ(positions.key(i), positionKeys[i].first);
        EXPECT_EQ(positions.value(i), positionKeys[i].second);
    }
    const QMetaEnum gradient = QMetaEnum::fromType<Object::ShowColorGradient>();
    ASSERT_EQ(gradient.keyCount(), 3);
    EXPECT_EQ(gradient.keyToValue("Always"), 0);
    EXPECT_EQ(gradient.keyToValue("Never"), 1);
    EXPECT_EQ(gradient.keyToValue("Dynamically"), 2);
}

TEST(Object, NewObjectHasTheDefaults)
{
    ShapeObject object;
    EXPECT_EQ(object.property("osdPosition").value<Object::OsdPos>(), Object::OsdPos::Right);
    EXPECT_EQ(object.property("colorGradientVisibility").value<Object::ShowColorGradient>(),
        Object::ShowColorGradient::Dynamically);
    for (const char* on : { "isOsdExpanded", "showOsdInVideo", "trackStatistics", "storeStatisticsPerSubstep" })
        EXPECT_TRUE(object.property(on).toBool()) << on;
    for (const char* off :
        { "consoleDebug", "statistics", "timings", "trackMemory", "showDetailedStatsInOSD", "liveCsvExport" })
        EXPECT_FALSE(object.property(off).toBool()) << off;
    EXPECT_TRUE(object.isListedInScene());
    EXPECT_FALSE(object.isStatic());
    EXPECT_FALSE(object.dontSaveFrameData());
    EXPECT_FALSE(object.isStatisticsChanged());
    EXPECT_TRUE(object.isOsdChanged());
    EXPECT_EQ(object.getOsdRank(), 0);
    EXPECT_EQ(object.getOsdMsgPos(), 4);
    EXPECT_EQ(object.getOsdVisibilityMask(), 0x10u);
    EXPECT_EQ(object.factory(), nullptr);
    EXPECT_TRUE(object.propertyMetaInfos().isEmpty()) << "the constructor registers nothing";
    EXPECT_TRUE(object.propertyGroups().isEmpty());
}

TEST(Object, HooksHaveTheirDefaults)
{
    ShapeObject object;
    object.setObjectName(QStringLiteral("Box_1"));
    EXPECT_EQ(object.getOsdCaption(), "Box_1");
    EXPECT_TRUE(object.providesStatistics());
    EXPECT_TRUE(object.clearStatisticsOnReset());
    EXPECT_FALSE(object.gathersStatsInPostprocessing());
    EXPECT_FALSE(object.isPostprocessor());
    EXPECT_DOUBLE_EQ(object.csvExportTimestep(), 0.02);
    EXPECT_FALSE(object.isMpiWorkerObject());
    EXPECT_EQ(object.getAssociatedMpiWorkerObject(), nullptr);
    object.setOsdExpanded(false);
    EXPECT_FALSE(object.property("isOsdExpanded").toBool());
    object.setStoreStatisticsPerSubstep(false);
    EXPECT_FALSE(object.storeStatisticsPerSubstep());

    struct Postprocessor : ShapeObject
    {
        bool gathersStatsInPostprocessing() const override { return true; }
    } postprocessor;
    EXPECT_TRUE(postprocessor.isPostprocessor());
}

TEST(Object, OsdSwitchesSetTheirBits)
{
    struct Step
    {
        const char* property;
        bool on;
        std::uint32_t mask;
    };
    const Step steps[] = {
        { "statistics", true, 0x11 },
        { "timings", true, 0x13 },
        { "statistics", false, 0x12 },
        { "showDetailedStatsInOSD", true, 0x1A },
        { "timings", false, 0x18 },
        { "showDetailedStatsInOSD", false, 0x10 },
    };
    ShapeObject object;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.property) + (step.on ? " on" : " off"));
        object.setOsdChanged(false);
        ASSERT_TRUE(object.setProperty(step.property, step.on));
        EXPECT_EQ(object.property(step.property).toBool(), step.on);
        EXPECT_EQ(object.getOsdVisibilityMask(), step.mask);
        EXPECT_TRUE(object.isOsdChanged());
    }
}

TEST(Object, SettersOfShownValuesMarkTheOsd)
{
    ShapeObject object;
    const std::pair<const char*, QVariant> writes[] = {
        { "showOsdInVideo", false },
        { "colorGradientVisibility", QStringLiteral("Never") },
        { "osdPosition", QStringLiteral("Bottom") },
    };
    for (const auto& [name, value] : writes) {
        SCOPED_TRACE(name);
        object.setOsdChanged(false);
        ASSERT_TRUE(object.setProperty(name, value));
        EXPECT_TRUE(object.isOsdChanged());
    }
    EXPECT_FALSE(object.showOsdInVideo());
    EXPECT_EQ(object.colorGradientVisibility(), Object::ShowColorGradient::Never);
    EXPECT_EQ(object.osdPosition(), Object::OsdPos::Bottom);

    object.setOsdChanged(false);
    object.setStatisticsChanged();
    EXPECT_TRUE(object.isStatisticsChanged());
    EXPECT_TRUE(object.isOsdChanged());
}

TEST(Object, UndefinedOsdPositionIsRefused)
{
    ShapeObject object;
    object.setOsdMsgPos(Object::OsdPos::BottomRight);
    EXPECT_EQ(object.getOsdMsgPos(), 7);
    for (const int position : { 5, 0, -1, 8 }) {
        SCOPED_TRACE(position);
        MessageCapture capture;
        object.setOsdChanged(false);
        object.setOsdMsgPos(static_cast<Object::OsdPos>(position));
        object.setProperty("osdPosition", position);
        EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString>(2, QStringLiteral("Undefined osd position!")));
        EXPECT_EQ(object.osdPosition(), Object::OsdPos::BottomRight);
        EXPECT_FALSE(object.isOsdChanged());
    }
}

struct RecordText
{
    const char* property;
    const char* displayName;
    const char* group;
    const char* help;
    Visibility visibility;
};

TEST(Object, RegistersItsElevenRecordsWithTheirTexts)
{
    const RecordText expected[] = {
        { "objectName", "name", "General", "The name of the object.", Visibility::Standard },
        { "osdPosition", "osd position", "OSD Settings", "Sets the position of the overlay display for this object.",
            Visibility::Standard },
        { "consoleDebug", "print debug info", "Statistics", "Print debug information in the message window.",
            Visibility::Advanced },
        { "statistics", "show sim statistics", "OSD Settings",
            "If true, simulation related values are printed in the OSD.", Visibility::Standard },
        { "timings", "show timings", "OSD Settings", "If true, timings are printed in the OSD.", Visibility::Standard },
        { "showOsdInVideo", "show osd in video", "OSD Settings",
            "If true, the OSD displayed by this object is included in the recorded video.", Visibility::Standard },
        { "trackStatistics", "track statistics", "Statistics",
            "Statistics for this object are tracked only if property is true.", Visibility::Standard },
        { "trackMemory", "track memory", "Statistics Recording",
            "If on, memory consumption for this object is tracked as a statistic.", Visibility::Standard },
        { "liveCsvExport", "live CSV export", "Statistics Recording",
            "If true, statistics for this objects are automatically saved as CSV file during simulation or playback.",
            Visibility::Standard },
        { "storeStatisticsPerSubstep", "store statistics per substep", "Statistics Recording",
            "If off, statistics are only gathered at full frames.", Visibility::Standard },
        { "colorGradientVisibility", "show color legend", "OSD Settings",
            "Display-mode for the color legend of this object", Visibility::Standard },
    };
    LegendObject object;
    object.setObjectName(QStringLiteral("Legend"));
    object.initializeProperties();
    ASSERT_EQ(object.propertyMetaInfos().size(), 11);
    auto record = object.propertyMetaInfos().cbegin();
    for (const RecordText& text : expected) {
        SCOPED_TRACE(text.property);
        EXPECT_STREQ(object.metaObject()->property(record.key()).name(), text.property);
        EXPECT_EQ(record->m_DisplayName, text.displayName);
        EXPECT_EQ(record->merixpyName(), text.displayName);
        EXPECT_EQ(record->m_Group, text.group);
        EXPECT_EQ(record->m_Description, text.help);
        EXPECT_EQ(record->m_Visibility, text.visibility);
        EXPECT_FALSE(record->m_Keyable);
        EXPECT_FALSE(record->keyable());
        EXPECT_TRUE(record->isWritable());
        EXPECT_TRUE(record->m_ShowInPropertyEditor);
        EXPECT_FALSE(record->onlyStepKeys());
        EXPECT_EQ(record->m_DefaultValue, object.property(text.property));
        ++record;
    }
    EXPECT_EQ(object.propertyMetaInfo(QStringLiteral("objectName"))->m_DefaultValue.toString(), "Legend");
}

TEST(Object, OnlyColourLegendObjectsRegisterTheLegendRecord)
{
    ShapeObject object(false);
    object.initializeProperties();
    EXPECT_EQ(object.propertyMetaInfos().size(), 10);
    EXPECT_GE(object.metaObject()->indexOfProperty("colorGradientVisibility"), 0);
    EXPECT_EQ(object.propertyMetaInfo(QStringLiteral("colorGradientVisibility")), nullptr);
    EXPECT_EQ(object.propertyMetaInfo(QStringLiteral("isOsdExpanded")), nullptr);
    EXPECT_EQ(object.propertyMetaInfo(QStringLiteral("showDetailedStatsInOSD")), nullptr);
}

TEST(Object, RegistersItsFourGroups)
{
    ShapeObject object(false);
    object.initializeProperties();
    const auto& groups = object.propertyGroups();
    ASSERT_EQ(groups.size(), 4);
    struct Group
    {
        const char* name;
        const char* parent;
        bool expanded;
    };
    const Group expected[] = {
        { "General", "", true },
        { "Statistics", "", false },
        { "OSD Settings", "Statistics", false },
        { "Statistics Recording", "Statistics", false },
    };
    for (const Group& group : expected) {
        SCOPED_TRACE(group.name);
        ASSERT_TRUE(groups.contains(group.name));
        const Object::PropertyGroup& record = groups[group.name];
        EXPECT_EQ(record.name, group.name);
        EXPECT_EQ(record.parent, group.parent);
        EXPECT_EQ(record.expanded, group.expanded);
        EXPECT_TRUE(record.enabled);
    }
}

TEST(Object, StaticObjectsHaveAFixedName)
{
    ShapeObject bare;
    bare.setStatic(true);
    EXPECT_TRUE(bare.isStatic());
    EXPECT_EQ(bare.propertyMetaInfo(QStringLiteral("objectName")), nullptr);

    ShapeObject object;
    object.initializeProperties();
    const PropertyMetaInfo* name = object.propertyMetaInfo(QStringLiteral("objectName"));
    EXPECT_TRUE(name->isWritable());
    object.setStatic(true);
    EXPECT_FALSE(name->isWritable());
    object.setStatic(false);
    EXPECT_TRUE(name->isWritable());

    ShapeObject createdStatic;
    createdStatic.setStatic(true);
    createdStatic.initializeProperties();
    EXPECT_FALSE(createdStatic.propertyMetaInfo(QStringLiteral("objectName"))->isWritable());
}

TEST(Object, NamePatternsAreFixedTexts)
{
    const QString characters = Object::validObjectNameCharactersRegExp();
    EXPECT_EQ(characters, QStringLiteral(R"(A-Za-z0-9!#\$%&'()+,\-.;=@[\]\^_`{ }~)"));
    EXPECT_EQ(characters.size(), 37);
    EXPECT_EQ(Object::validObjectNameRegExp(), "[" + characters + "]{1,220}$");
}

TEST(Object, ValidNamesMatchThePatternAsAWhole)
{
    struct Case
    {
        QString name;
        bool valid;
    };
    const Case cases[] = {
        { QStringLiteral("Box_1 (copy)"), true },
        { QStringLiteral("a.b-c"), true },
        { QStringLiteral("x!#$%&'()+,-.;=@[]^_`{ }~"), true },
        { QString(220, QLatin1Char('a')), true },
        { QString(221, QLatin1Char('a')), false },
        { QString(), false },
        { QStringLiteral("."), false },
        { QStringLiteral(".."), false },
        { QStringLiteral("..."), true },
        { QStringLiteral("a/b"), false },
        { QStringLiteral("a:b"), false },
        { QStringLiteral("a\\b"), false },
        { QStringLiteral("a\"b"), false },
        { QStringLiteral("a*b"), false },
        { QStringLiteral("a?b"), false },
        { QStringLiteral("a<b>"), false },
        { QStringLiteral("a|b"), false },
        { QStringLiteral("caf\u00e9"), false },
        { QStringLiteral("line\nbreak"), false },
        { QStringLiteral("/etc/passwd"), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(Object::isValidObjectName(c.name), c.valid);
    }
}

TEST(Object, SharedBaseClassOfSiblingsIsTheirCommonBase)
{
    SphereBody sphere;
    BoxBody box;
    QList<const QMetaObject*> classes;
    Object::fillListRecursively(classes, sphere.metaObject());
    const QList<const QMetaObject*> chain = { &SphereBody::staticMetaObject, &BaseBody::staticMetaObject,
        &Object::staticMetaObject, &QObject::staticMetaObject };
    EXPECT_EQ(classes, chain);

    QList<const QMetaObject*> same = classes;
    Object::findSharedBaseClass(same, sphere.metaObject());
    EXPECT_EQ(same, chain);

    Object::findSharedBaseClass(classes, box.metaObject());
    EXPECT_EQ(classes, chain.mid(1));
}

TEST(Object, SharedBaseClassOfNothingLeavesTheList)
{
    QList<const QMetaObject*> classes;
    Object::fillListRecursively(classes, &SphereBody::staticMetaObject);
    const QList<const QMetaObject*> before = classes;
    for (const QMetaObject* meta : { static_cast<const QMetaObject*>(nullptr), &QCoreApplication::staticMetaObject }) {
        SCOPED_TRACE(meta != nullptr ? meta->className() : "null");
        QList<const QMetaObject*> list = before;
        if (meta != nullptr)
            list.removeLast(); // QObject itself is then missing, so the walk runs off the top.
        const QList<const QMetaObject*> start = list;
        MessageCapture capture;
        Object::findSharedBaseClass(list, meta);
        EXPECT_EQ(list, start);
        EXPECT_EQ(capture.texts(QtInfoMsg), std::vector<QString> { "Error in JXObject::findSharedBaseClass" });
    }
}

TEST(Object, ObjectsMadeOnOtherThreadsMoveToTheApplicationThread)
{
    std::unique_ptr<ShapeObject> object;
    QThread* creator = nullptr;
    std::thread worker([&] {
        object = std::make_unique<ShapeObject>();
        creator = QThread::currentThread();
    });
    worker.join();
    EXPECT_NE(creator, QCoreApplication::instance()->thread());
    EXPECT_EQ(object->thread(), QCoreApplication::instance()->thread());
}

// --- statistics ---

/// An object whose memory statistic the test registers.
class MemoryTracked : public ShapeObject
{
public:
    MemoryTracked()
    {
        m_memoryStatisticItem = store(std::make_unique<StatisticRegisterItem<units::data::megabytes, float>>(
            "Memory", StatisticType::None(), StatisticMetaInfo::MsgStatistic));
    }
    StatisticRegisterItemBase* memoryItem() const { return m_memoryStatisticItem; }
};

TEST(Object, StatisticChangesMarkTheObject)
{
    MemoryTracked object;
    EXPECT_TRUE(object.internalStatisticsShown());
    object.setOsdChanged(false);
    ASSERT_FALSE(object.isStatisticsChanged());
    object.memoryItem()->logFloat(1.0f);
    EXPECT_TRUE(object.isStatisticsChanged());
    EXPECT_TRUE(object.isOsdChanged());
}

TEST(Object, DataIntervalSpansTheHistory)
{
    MemoryTracked object;
    EXPECT_EQ(object.getDataInterval(), std::make_pair(3.4028234663852886e38, -3.4028234663852886e38));
    object.memoryItem()->logFloat(1.0f);
    const Statistic memory = object.memoryItem()->statisticsSnapshot().begin()->second;
    object.statisticsRecorder()->appendRecord(0.5f, { memory });
    object.statisticsRecorder()->appendRecord(2.25f, { memory });
    EXPECT_EQ(object.getDataInterval(), std::make_pair(0.5, 2.25));
}

namespace {

/// Sizes the object's history as a CSV import of 1000 rows and two statistics does: three columns (time,
/// A, B) of exactly 1000 floats, 3 · 1000 · 4 = 12000 bytes = 12000 / 2^20 MiB = 0.011444091796875 MiB.
constexpr float kThousandRowsOfTwoStatisticsInMb = 0.011444091796875f;

void importThousandRowsOfTwoStatistics(Object& object)
{
    FloatRecorder& recorder = *object.statisticsRecorder();
    recorder.addColumnIndexFromName("time", 0);
    recorder.addColumnIndexFromName("A", 1);
    recorder.addColumnIndexFromName("B", 2);
    recorder.setNumRows(1000);
}

} // namespace

TEST(Object, MemoryReportCountsTheReservedHistory)
{
    MemoryTracked object;
    object.setObjectName(QStringLiteral("Box"));
    EXPECT_EQ(object.memoryConsumption().consumers,
        (std::vector<std::pair<QString, float>> { { QStringLiteral("stats of Box"), 0.0f } }));

    importThousandRowsOfTwoStatistics(object);
    const Utility::MemoryConsumption report = object.memoryConsumption();
    EXPECT_EQ(report.consumers,
        (std::vector<std::pair<QString, float>> {
            { QStringLiteral("stats of Box"), kThousandRowsOfTwoStatisticsInMb } }));
    EXPECT_TRUE(report.subConsumers.empty());
}

TEST(Object, MemoryStatisticIsWrittenOnlyWhenTracked)
{
    MemoryTracked object;
    importThousandRowsOfTwoStatistics(object);
    object.writeMemoryStatistic();
    EXPECT_TRUE(object.memoryItem()->statisticsSnapshot().empty());
    object.setTrackMemory(true);
    object.writeMemoryStatistic();
    ASSERT_EQ(object.memoryItem()->statisticsSnapshot().size(), 1u);
    EXPECT_EQ(
        object.memoryItem()->statisticsSnapshot().begin()->second.value().toFloat(), kThousandRowsOfTwoStatisticsInMb);

    ShapeObject withoutItem;
    withoutItem.setTrackMemory(true);
    withoutItem.writeMemoryStatistic();
}

TEST(Object, ClearingCachedStatisticsEmptiesSnapshotAndHistory)
{
    for (const bool mark : { true, false }) {
        SCOPED_TRACE(mark);
        MemoryTracked object;
        object.memoryItem()->logFloat(1.0f);
        object.statisticsRecorder()->appendRecord(1.0f, { object.memoryItem()->statisticsSnapshot().begin()->second });
        ASSERT_TRUE(object.isStatisticsChanged());
        object.clearAllCachedStatistics(mark);
        EXPECT_TRUE(object.memoryItem()->statisticsSnapshot().empty());
        EXPECT_TRUE(object.statisticsRecorder()->timestamps().empty());
        EXPECT_TRUE(object.statisticsRecorder()->sequences().empty());
        EXPECT_EQ(object.isStatisticsChanged(), mark);
    }
}

// --- components ---

struct Events
{
    std::vector<std::string> log;
};

class LoggingComponent : public Component
{
public:
    LoggingComponent(Events& events, std::string name, const std::vector<LoggingComponent*>* siblings = nullptr)
        : m_events(events)
        , m_name(std::move(name))
        , m_siblings(siblings)
    { }
    ~LoggingComponent() override
    {
        std::string entry = "delete " + m_name + (m_ownerDestroyed ? " (owner gone)" : "");
        // The components after this one still live when they are deleted in list order.
        if (m_siblings != nullptr) {
            auto self = std::find(m_siblings->begin(), m_siblings->end(), this);
            for (auto later = self + 1; self != m_siblings->end() && later != m_siblings->end(); ++later)
                if (!(*later)->m_ownerDestroyed)
                    entry += ", later sibling not told";
        }
        m_events.log.push_back(entry);
    }

private:
    Events& m_events;
    std::string m_name;
    const std::vector<LoggingComponent*>* m_siblings;
};

class OtherComponent : public LoggingComponent
{
    using LoggingComponent::LoggingComponent;
};

class UnusedComponent : public Component
{ };

TEST(Object, ComponentsAreToldBeforeAnyIsDeletedInListOrder)
{
    Events events;
    std::vector<LoggingComponent*> all;
    {
        ShapeObject object;
        for (const char* name : { "first", "second", "third" }) {
            auto component = std::make_unique<LoggingComponent>(events, name, &all);
            all.push_back(component.get());
            object.addComponent(std::move(component));
        }
    }
    EXPECT_EQ(events.log,
        (std::vector<std::string> {
            "delete first (owner gone)", "delete second (owner gone)", "delete third (owner gone)" }));
}

TEST(Object, RemovingAComponentKeepsTheOrderOfTheOthers)
{
    Events events;
    ShapeObject object;
    Component* keep1 = object.addComponent(std::make_unique<LoggingComponent>(events, "a"));
    object.addComponent(std::make_unique<OtherComponent>(events, "b"));
    Component* keep2 = object.addComponent(std::make_unique<LoggingComponent>(events, "c"));
    Component* keep3 = object.addComponent(std::make_unique<OtherComponent>(events, "d"));
    EXPECT_EQ(object.findComponent<OtherComponent>(), object.components()[1].get());

    object.removeComponent<OtherComponent>();
    EXPECT_EQ(events.log, std::vector<std::string> { "delete b" });
    ASSERT_EQ(object.components().size(), 3u);
    EXPECT_EQ(object.components()[0].get(), keep1);
    EXPECT_EQ(object.components()[1].get(), keep2);
    EXPECT_EQ(object.components()[2].get(), keep3);

    object.removeComponent<LoggingComponent>();
    EXPECT_EQ(object.components()[0].get(), keep2);
    object.removeComponent<UnusedComponent>();
    EXPECT_EQ(object.components().size(), 2u);
}

// --- factories and interfaces ---

class BodyFactory : public PluginFactory
{
public:
    QString pluginName() const override { return QStringLiteral("Body"); }
    Version pluginVersion() const override { return Version(1, 0, 0); }
    QString pluginVendor() const override { return {}; }
    QString pluginHelp() const override { return {}; }
    QString pluginInherits() const override { return {}; }
    QString objectName() const override { return QStringLiteral("Body"); }
    Object* createInstance() override { return nullptr; }
    ObjectType objectType() const override { return CategorySolids; }
};

class FactoryMadeBody : public BaseBody
{
public:
    explicit FactoryMadeBody(PluginFactory* factory) { setFactory(factory); }
};

TEST(Object, KeepsTheFactoryThatMadeIt)
{
    BodyFactory factory;
    FactoryMadeBody body(&factory);
    ASSERT_EQ(body.factory(), &factory);
    EXPECT_EQ(body.factory()->pluginName(), "Body");
    EXPECT_EQ(body.factory()->objectType(), CategorySolids);
}

TEST(Object, InterfaceDefaults)
{
    LegendObject legend;
    EXPECT_FALSE(legend.showScientificNumberFormat());
    EXPECT_TRUE(legend.getColorGradientUnit() == Units::Unit::dimensionless());
    const Units::Unit kelvin = Units::Registry::Instance().query("K");
    EXPECT_TRUE(LegendObject(kelvin).getColorGradientUnit() == kelvin);

    struct Mesh : GeometryProvider
    {
        int getType() const override { return 0; }
    } mesh;
    EXPECT_FALSE(mesh.isEmpty());
    EXPECT_TRUE(mesh.components().empty());
}

} // namespace
