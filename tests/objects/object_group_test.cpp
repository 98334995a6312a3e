// Object groups, transform groups and resources: membership rules, property sets and the transform group's
// fixed behaviour.

#include "node_test_support.h"

#include "core/objects/object_group.h"
#include "core/objects/transform_group.h"
#include "core/scene/shared_mesh_factories.h"
#include "core/utility/exceptions.h"

#include <QtCore/QStringList>

#include <gtest/gtest.h>

#include <string>

namespace Merix::Test {
namespace {

using Core::ObjectGroup;
using Core::ObjectType;

/// A factory whose objects belong to a chosen category.
class CategoryFactory final : public Core::PluginFactory
{
public:
    explicit CategoryFactory(ObjectType type)
        : m_type(type)
    { }
    QString pluginName() const override { return QStringLiteral("Probe"); }
    Core::Version pluginVersion() const override { return { 1, 0, 0 }; }
    QString pluginVendor() const override { return {}; }
    QString pluginHelp() const override { return {}; }
    QString pluginInherits() const override { return {}; }
    QString objectName() const override { return QStringLiteral("Probe"); }
    Core::Object* createInstance() override { return nullptr; }
    ObjectType objectType() const override { return m_type; }

private:
    ObjectType m_type;
};

class ObjectGroups : public NodeScene
{
protected:
    ObjectGroup& addGroup(const QString& name)
    {
        auto& group = addNode<GroupNode>(name);
        group.setFactory(&groupFactory);
        return group;
    }
    ProbeNode& addMember(const QString& name, Core::PluginFactory* factory)
    {
        auto& node = addNode(name);
        node.setFactory(factory);
        return node;
    }

    /// The message of the GroupError that `add` throws; empty when it throws none.
    template <class F>
    static std::string groupError(F&& add)
    {
        try {
            add();
        } catch (const Core::GroupError& error) {
            return error.what();
        }
        return {};
    }

    struct GroupNode : ObjectGroup
    {
        GroupNode()
            : ObjectGroup(nullptr)
        { }
    };

    CategoryFactory groupFactory { ObjectType::CategoryNone };
    CategoryFactory sensors { ObjectType::CategorySensors };
    CategoryFactory solids { ObjectType::CategorySolids };
};

TEST_F(ObjectGroups, RefusalsComeInOrderAndChangeNothing)
{
    ObjectGroup& group = addGroup(QStringLiteral("group"));
    ObjectGroup& other = addGroup(QStringLiteral("other"));
    ObjectGroup& empty = addGroup(QStringLiteral("empty"));
    ProbeNode& sensor = addMember(QStringLiteral("sensor"), &sensors);
    ProbeNode& foreign = addMember(QStringLiteral("foreign"), &sensors);
    ProbeNode& solid = addMember(QStringLiteral("solid"), &solids);
    ProbeNode& plain = addMember(QStringLiteral("plain"), nullptr);
    group.addSubObject(sensor);
    other.addSubObject(foreign);

    struct Case
    {
        const char* what;
        Core::Node* node;
        const char* message;
    };
    const Case cases[] = {
        { "member again", &sensor, "The given object is already part of this group." },
        { "member of another group", &foreign, "The given object is already part of another object." },
        { "group with members", &other, "Subgroups are currently not supported." },
        { "the group itself", &group, "Subgroups are currently not supported." },
        { "the scene", &scene, "Scene can not be added to a group." },
        { "other category", &solid, "Objects are not of the same category." },
        { "no factory counts as 0", &plain, "Objects are not of the same category." },
        { "empty group has category 0", &empty, "Objects are not of the same category." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(groupError([&] { group.addSubObject(*c.node); }), c.message);
        EXPECT_EQ(group.listSubObjects(), std::vector<Core::Node*>({ &sensor }));
    }
    EXPECT_EQ(solid.getParentRecursive(), &solid);
}

TEST_F(ObjectGroups, AnEmptyGroupCannotJoinItself)
{
    ObjectGroup& group = addGroup(QStringLiteral("group"));
    EXPECT_EQ(groupError([&] { group.addSubObject(group); }), "Subgroups are currently not supported.");
    EXPECT_TRUE(group.listSubObjects().empty());
    EXPECT_EQ(group.getParentRecursive(), &group);
}

TEST_F(ObjectGroups, AnEmptyGroupJoinsAGroupOfCategoryZero)
{
    ObjectGroup& group = addGroup(QStringLiteral("group"));
    ObjectGroup& empty = addGroup(QStringLiteral("empty"));
    ProbeNode& plain = addMember(QStringLiteral("plain"), nullptr);
    group.addSubObject(plain);
    group.addSubObject(empty);
    EXPECT_EQ(group.listSubObjects(), std::vector<Core::Node*>({ &plain, &empty }));
}

TEST_F(ObjectGroups, FirstMemberOfAnyCategoryIsAccepted)
{
    ObjectGroup& group = addGroup(QStringLiteral("group"));
    ProbeNode& solid = addMember(QStringLiteral("solid"), &solids);
    ProbeNode& second = addMember(QStringLiteral("second"), &solids);
    scene.setObjectsChanged(false);
    group.addSubObject(solid);
    EXPECT_TRUE(scene.objectsChanged());
    group.addSubObject(second);
    EXPECT_EQ(group.listSubObjects(), std::vector<Core::Node*>({ &solid, &second }));
    EXPECT_EQ(solid.getParentRecursive(), &group);
}

TEST_F(ObjectGroups, RemovalKeepsTheOthersInOrder)
{
    ObjectGroup& group = addGroup(QStringLiteral("group"));
    ProbeNode& a = addMember(QStringLiteral("a"), &sensors);
    ProbeNode& b = addMember(QStringLiteral("b"), &sensors);
    ProbeNode& c = addMember(QStringLiteral("c"), &sensors);
    ProbeNode& outsider = addMember(QStringLiteral("outsider"), &sensors);
    for (Core::Node* node : { &a, &b, &c })
        group.addSubObject(*node);

    EXPECT_EQ(groupError([&] { group.removeSubObject(outsider); }), "The given object is not part of this group.");
    scene.setObjectsChanged(false);
    group.removeSubObject(b);
    EXPECT_TRUE(scene.objectsChanged());
    EXPECT_EQ(group.listSubObjects(), std::vector<Core::Node*>({ &a, &c }));
    EXPECT_EQ(b.getParentRecursive(), &b);
    EXPECT_EQ(groupError([&] { group.removeSubObject(b); }), "The given object is not part of this group.");
    // A removed member may join again, at the end.
    group.addSubObject(b);
    EXPECT_EQ(group.listSubObjects(), std::vector<Core::Node*>({ &a, &c, &b }));
}

QStringList propertyNames(const Core::Object& object)
{
    QStringList names;
    for (auto it = object.propertyMetaInfos().begin(); it != object.propertyMetaInfos().end(); ++it)
        names.append(QString::fromLatin1(object.metaObject()->property(it.key()).name()));
    return names;
}

TEST(ObjectGroupProperties, GroupsOfferNoBehaviourStatisticsOrOsdSettings)
{
    ObjectGroup group(nullptr);
    group.initializeProperties();
    const QStringList names = propertyNames(group);
    for (const char* removed : { "behavior", "trackStatistics", "osdPosition", "statistics", "timings",
             "showOsdInVideo", "trackMemory", "liveCsvExport", "storeStatisticsPerSubstep" })
        EXPECT_FALSE(names.contains(QString::fromLatin1(removed))) << removed;
    EXPECT_TRUE(names.contains(QStringLiteral("objectName")));
    EXPECT_FALSE(group.providesStatistics());
    EXPECT_STREQ(group.metaObject()->className(), "Merix::Core::Node");
}

TEST(TransformGroups, FactoryBuildsAnAlwaysActiveUnscaledGroupWithThreeArrows)
{
    Core::TransformGroupFactory factory;
    std::unique_ptr<Core::Object> made(factory.createInstance());
    auto* group = qobject_cast<Core::TransformGroup*>(made.get());
    ASSERT_NE(group, nullptr);
    EXPECT_STREQ(group->metaObject()->className(), "Merix::Core::TransformGroup");
    EXPECT_STREQ(group->metaObject()->superClass()->className(), "Merix::Core::Spatial");
    EXPECT_EQ(group->factory(), &factory);
    EXPECT_EQ(group->color(), Core::Color32(255, 100, 0, 255));
    EXPECT_EQ(factory.objectType(), ObjectType::CategoryTransformations);

    group->initializeProperties();
    const QStringList names = propertyNames(*group);
    EXPECT_FALSE(names.contains(QStringLiteral("scale")));
    EXPECT_FALSE(names.contains(QStringLiteral("behavior")));
    EXPECT_TRUE(names.contains(QStringLiteral("position")));

    EXPECT_EQ(group->setBehavior(Core::Node::NodeState::inactive), Core::Constants::ReturnType::ReturnSuccess);
    EXPECT_EQ(group->behavior(), Core::Node::NodeState::active);

    std::vector<Core::GeometryProvider*> drawables { nullptr };
    group->getDrawables(drawables);
    ASSERT_EQ(drawables.size(), 4u);
    std::vector<Core::GeometryProvider*> again;
    factory.getDrawables(again);
    EXPECT_EQ(std::vector<Core::GeometryProvider*>(drawables.begin() + 1, drawables.end()), again);
}

} // namespace
} // namespace Merix::Test
