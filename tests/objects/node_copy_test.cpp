#include "node_test_support.h"

#include "core/objects/connection_slot_interface.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

using namespace Merix::Core;
using Merix::Test::MessageCapture;
using Merix::Test::NodeScene;

namespace Merix::Test {

class CopyBase : public Core::Node
{
    Q_OBJECT
    Q_PROPERTY(double size MEMBER m_size)
    Q_PROPERTY(QString label MEMBER m_label STORED false)
    Q_PROPERTY(int version READ version)

public:
    int version() const { return 7; }
    double m_size = 1.0;
    QString m_label;
};

class CopyDerived : public CopyBase
{
    Q_OBJECT
    Q_PROPERTY(int count MEMBER m_count)

public:
    int m_count = 0;
};

class CopyOther : public Core::Node
{
    Q_OBJECT
    Q_PROPERTY(double size MEMBER m_size)

public:
    double m_size = 1.0;
};

} // namespace Merix::Test

namespace {

using Merix::Test::CopyBase;
using Merix::Test::CopyDerived;
using Merix::Test::CopyOther;

void configure(CopyBase& node, double size, const char* label)
{
    node.m_size = size;
    node.m_label = QString::fromUtf8(label);
    node.setBehavior(Node::NodeState::cache);
    node.setEnableIndividualFramerate(true);
    node.setIndividualFramerate(10.0);
}

TEST_F(NodeScene, CopyPropertiesTakesTheStoredPropertiesOfTheSourceClass)
{
    auto& source = addNode<CopyBase>(QStringLiteral("Source"));
    auto& target = addNode<CopyBase>(QStringLiteral("Target"));
    configure(source, 3.0, "copied?");
    source.setStatic(true); // "objectName" is never copied, static or not
    scene.setRedrawNeeded(false);

    target.copyProperties(&source);
    EXPECT_EQ(target.objectName(), QStringLiteral("Target"));
    EXPECT_EQ(target.behavior(), Node::NodeState::cache);
    EXPECT_TRUE(scene.redrawNeeded());
    EXPECT_DOUBLE_EQ(target.m_size, 3.0);
    EXPECT_TRUE(target.m_label.isEmpty()); // not stored
    EXPECT_EQ(target.uniqueID(), source.uniqueID());
    EXPECT_TRUE(target.enableIndividualFramerate());
    EXPECT_DOUBLE_EQ(target.individualFramerate(), 10.0);

    // A static target refuses the id.
    auto& fixed = addNode<CopyBase>(QStringLiteral("Fixed"));
    const uint32_t id = fixed.uniqueID();
    fixed.setStatic(true);
    fixed.copyProperties(&source);
    EXPECT_EQ(fixed.uniqueID(), id);
    EXPECT_DOUBLE_EQ(fixed.m_size, 3.0);
}

TEST_F(NodeScene, CopyPropertiesRefusesAForeignClass)
{
    auto& derived = addNode<CopyDerived>(QStringLiteral("Derived"));
    auto& base = addNode<CopyBase>(QStringLiteral("Base"));
    auto& other = addNode<CopyOther>(QStringLiteral("Other"));
    derived.m_count = 5;
    derived.m_size = 2.0;
    other.m_size = 9.0;

    MessageCapture capture;
    base.copyProperties(&derived);
    base.copyProperties(&other);
    EXPECT_DOUBLE_EQ(base.m_size, 1.0);
    EXPECT_EQ(capture.texts(QtCriticalMsg),
        (std::vector<QString> {
            QStringLiteral("Cannot copy the properties of Derived (Merix::Test::CopyDerived) to Base "
                           "(Merix::Test::CopyBase): the classes differ."),
            QStringLiteral("Cannot copy the properties of Other (Merix::Test::CopyOther) to Base "
                           "(Merix::Test::CopyBase): the classes differ.") }));

    // A derived target holds every property of its base class.
    base.m_size = 4.0;
    derived.copyProperties(&base);
    EXPECT_DOUBLE_EQ(derived.m_size, 4.0);
    EXPECT_EQ(derived.m_count, 5);
}

TEST_F(NodeScene, CopySharedPropertiesTakesTheCommonClassInEitherDirection)
{
    auto& derived = addNode<CopyDerived>(QStringLiteral("Derived"));
    auto& base = addNode<CopyBase>(QStringLiteral("Base"));
    configure(base, 6.0, "shared");
    derived.m_count = 5;

    derived.copySharedProperties(&base);
    EXPECT_DOUBLE_EQ(derived.m_size, 6.0);
    EXPECT_EQ(derived.m_label, QStringLiteral("shared")); // writable, stored or not
    EXPECT_EQ(derived.behavior(), Node::NodeState::cache);
    EXPECT_EQ(derived.uniqueID(), 1u);
    EXPECT_EQ(derived.objectName(), QStringLiteral("Derived"));

    derived.m_size = 8.0;
    derived.m_count = 11;
    base.copySharedProperties(&derived);
    EXPECT_DOUBLE_EQ(base.m_size, 8.0);
    EXPECT_EQ(base.uniqueID(), 2u);

    // Unrelated classes share Node's properties only; excluded names stay.
    auto& other = addNode<CopyOther>(QStringLiteral("Other"));
    other.m_size = 2.5;
    base.setBehavior(Node::NodeState::active);
    base.copySharedProperties(&other, { QStringLiteral("enableIndividualFramerate") });
    EXPECT_DOUBLE_EQ(base.m_size, 8.0);
    EXPECT_EQ(base.behavior(), Node::NodeState::active);
    EXPECT_EQ(base.uniqueID(), other.uniqueID());
    EXPECT_TRUE(base.enableIndividualFramerate());
}

TEST_F(NodeScene, CloneNodeCopiesPropertiesAndConnections)
{
    auto& group = addNode<CopyBase>(QStringLiteral("Group"));
    auto& source = addNode<CopyBase>(QStringLiteral("Source"));
    auto& clone = addNode<CopyBase>(QStringLiteral("Clone"));
    source.m_size = 5.0;
    ConnectionSlotInterface::connect(&source.hierarchyInput(), &group.hierarchyOutput());

    clone.cloneNode(&source);
    EXPECT_DOUBLE_EQ(clone.m_size, 5.0);
    EXPECT_EQ(clone.getParentRecursive(), &group);
    EXPECT_EQ(group.hierarchyOutput().size(), 2u);
}

} // namespace

#include "node_copy_test.moc"
