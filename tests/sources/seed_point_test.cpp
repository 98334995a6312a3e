#include "core/sources/seed_point.h"

#include "core/objects/manager.h"
#include "core/objects/node.h"
#include "core/objects/spatial.h"
#include "core/scene/scene.h"
#include "core/volumes/seed_point_receiver_interface.h"

#include "scene/scene_managers_support.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3d;

namespace {

/// A receiver on a "SeedPoint" input that corrects by `correction` and records what it was given.
class TestSeedReceiver : public Node, public SeedPointReceiverInterface
{
public:
    explicit TestSeedReceiver(std::function<vec3d(const vec3d&)> correction)
        : m_correction(std::move(correction))
        , m_input(this, this)
    {
        addBuiltInSlot(&m_input);
    }
    vec3d correctSeedpointPosition(SeedPoint* point, const vec3d& position) override
    {
        points.push_back(point);
        given.push_back(position);
        return m_correction(position);
    }
    SeedPointSlot::Input& input() { return m_input; }

    std::vector<SeedPoint*> points;
    std::vector<vec3d> given;

private:
    std::function<vec3d(const vec3d&)> m_correction;
    SeedPointSlot::Input m_input;
};

/// A receiver that keeps the default correction.
class PlainSeedReceiver : public Node, public SeedPointReceiverInterface
{
public:
    PlainSeedReceiver()
        : m_input(this, this)
    {
        addBuiltInSlot(&m_input);
    }
    SeedPointSlot::Input& input() { return m_input; }

private:
    SeedPointSlot::Input m_input;
};

struct SeedPointScene
{
    /// A seed point made by its factory and entered in the scene, not initialised yet.
    SeedPoint* make()
    {
        Node* node = managed.root.findManager(QStringLiteral("Point"))->createObject(QStringLiteral("Point"), {});
        managed.enter(node);
        return dynamic_cast<SeedPoint*>(node);
    }

    Merix::Test::ManagedScene managed;
};

} // namespace

TEST(SeedPoint, CorrectionsRunThroughTheReceiversInConnectionOrderOnceInitialised)
{
    SeedPointScene s;
    SeedPoint* point = s.make();
    ASSERT_NE(point, nullptr);
    TestSeedReceiver shift([](const vec3d& p) { return p + vec3d(1.0, 0.0, 0.0); });
    PlainSeedReceiver plain;
    TestSeedReceiver twice([](const vec3d& p) { return 2.0 * p; });
    for (ConnectionSlotInterface* input :
        std::vector<ConnectionSlotInterface*> { &shift.input(), &plain.input(), &twice.input() })
        ConnectionSlotInterface::connect_throw(&point->seedPointOutputSlot(), input);

    point->setPosition(vec3d(1.0, 2.0, 3.0));
    EXPECT_EQ(point->position(), vec3d(1.0, 2.0, 3.0)) << "no correction before initialisation";
    EXPECT_TRUE(shift.given.empty());

    point->initialize(Constants::InitMode::New);
    ASSERT_TRUE(point->isInitialized());
    EXPECT_EQ(shift.given, std::vector<vec3d> { vec3d(1.0, 2.0, 3.0) }) << "once, on initialisation";
    EXPECT_EQ(point->position(), vec3d(4.0, 4.0, 6.0));

    point->setPosition(vec3d(0.0, 1.0, 0.0));
    EXPECT_EQ(shift.given.back(), vec3d(0.0, 1.0, 0.0));
    EXPECT_EQ(twice.given.back(), vec3d(1.0, 1.0, 0.0)) << "each receiver gets the one before's result";
    EXPECT_EQ(twice.points.back(), point);
    EXPECT_EQ(point->position(), vec3d(2.0, 2.0, 0.0));
    EXPECT_EQ(shift.given.size(), 2u);
}

TEST(SeedPoint, WithoutReceiversThePositionIsStoredUnchanged)
{
    SeedPointScene s;
    SeedPoint* point = s.make();
    point->initialize(Constants::InitMode::New);
    point->setPosition(vec3d(-1.0, 0.5, 7.0));
    EXPECT_EQ(point->position(), vec3d(-1.0, 0.5, 7.0));
}

TEST(SeedPoint, TheAlignmentPositionIsTheWorldPosition)
{
    SeedPointScene s;
    SeedPoint* point = s.make();
    point->initialize(Constants::InitMode::New);
    Spatial parent;
    ConnectionSlotInterface::connect_throw(&parent.transformOutputSlot(), &point->transformInputSlot());
    point->setPosition(vec3d(1.0, 0.0, 0.0));
    parent.setPosition(vec3d(5.0, 2.0, 0.0));
    ParticleAlignmentInterface& alignment = *point;
    const vec3d world = alignment.getAlignmentPosition();
    EXPECT_DOUBLE_EQ(world[0], 6.0);
    EXPECT_DOUBLE_EQ(world[1], 2.0);
    EXPECT_DOUBLE_EQ(world[2], 0.0);
    EXPECT_EQ(point->position(), vec3d(1.0, 0.0, 0.0));
    ConnectionSlotInterface::disconnect(&parent.transformOutputSlot(), &point->transformInputSlot());
}

TEST(SeedPoint, SlotsPropertiesColourAndDisplay)
{
    SeedPointScene s;
    SeedPoint* point = s.make();
    point->initialize(Constants::InitMode::New);
    EXPECT_EQ(point->color(), Color32(255, 100, 0, 255));
    std::vector<QString> outputs;
    for (ConnectionSlotInterface* slot : std::vector<ConnectionSlotInterface*> {
             &point->seedPointOutputSlot(), &point->badPointOutputSlot(), &point->alignOutputSlot() }) {
        EXPECT_TRUE(slot->isOutput());
        EXPECT_EQ(slot->numAllowedConnections(), -1);
        outputs.push_back(slot->getTypeName());
    }
    EXPECT_EQ(outputs,
        (std::vector<QString> { QStringLiteral("SeedPoint"), QStringLiteral("Badpoint"), QStringLiteral("Align") }));
    EXPECT_EQ(point->alignOutputSlot().getSlotObject(), static_cast<ParticleAlignmentInterface*>(point));
    for (const char* removed : { "orientation", "orientationControlMode", "scale" })
        EXPECT_EQ(point->propertyMetaInfo(QString::fromLatin1(removed)), nullptr) << removed;
    for (const char* kept : { "position", "positionControlMode", "color" })
        EXPECT_NE(point->propertyMetaInfo(QString::fromLatin1(kept)), nullptr) << kept;
    std::vector<GeometryProvider*> drawables;
    point->getDrawables(drawables);
    EXPECT_EQ(drawables.size(), 1u) << "only the factory's sphere";
}

TEST(SeedPoint, ReceiversStayUsableAfterTheSeedPointGoes)
{
    SeedPointScene s;
    SeedPoint* point = s.make();
    TestSeedReceiver receiver([](const vec3d& p) { return p; });
    ConnectionSlotInterface::connect_throw(&point->seedPointOutputSlot(), &receiver.input());
    ASSERT_TRUE(s.managed.remove(point));
    EXPECT_EQ(receiver.input().size(), 0u);
}
