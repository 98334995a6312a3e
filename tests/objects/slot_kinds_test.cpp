#include "core/objects/connections.h"
#include "core/objects/node.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace Merix::Core;

namespace {

struct KindSides
{
    std::string kind;
    std::unique_ptr<ConnectionSlotInterface> input;
    std::unique_ptr<ConnectionSlotInterface> output;
};

/// One input and one output of every kind, all on `node`; owners whose classes do not exist yet are null.
std::vector<KindSides> makeAllKinds(Node* node)
{
    std::vector<KindSides> kinds;
#define MERIX_TEST_MAKE_KIND(KIND, TYPE_NAME, INPUT_OWNER, INPUT_PEER, INPUT_LIMIT, OUTPUT_LIMIT)                      \
    kinds.push_back(                                                                                                   \
        { #KIND, std::make_unique<KIND::Input>(node, nullptr), std::make_unique<KIND::Output>(node, nullptr) });
    MERIX_FOR_EACH_SLOT_KIND(MERIX_TEST_MAKE_KIND)
#undef MERIX_TEST_MAKE_KIND
    return kinds;
}

struct Expected
{
    const char* typeName;
    int inputLimit;
    int outputLimit;
};

// Written out here, apart from the kind list, so that a changed name or limit shows.
const std::map<std::string, Expected> kExpectedKinds {
    { "AirSlot", { "Air", -1, -1 } },
    { "AlignmentSlot", { "Align", 1, -1 } },
    { "BadPointSlot", { "Badpoint", 1, -1 } },
    { "BoundaryDomainSlot", { "BoundaryDomain", -1, 1 } },
    { "CameraSlot", { "Camera", -1, -1 } },
    { "ClippingSlot", { "Clip", -1, -1 } },
    { "DeletionDomainSlot", { "DeletionDomain", -1, -1 } },
    { "DistanceSensorSlot", { "Distance", 2, 1 } },
    { "ExtentsSlot", { "Extent", -1, -1 } },
    { "FlowRateSlot", { "FlowRate", 1, -1 } },
    { "FluidRefinementDomainSlot", { "RefinementDomain", -1, -1 } },
    { "FluidRefinementSlot", { "FluidRefinement", 1, 1 } },
    { "ForceFieldSlot", { "ForceField", -1, -1 } },
    { "HierarchySlot", { "Hierarchy", 1, -1 } },
    { "MaterialSlot", { "Material", 1, -1 } },
    { "MeshResourceSlot", { "MeshResource", 1, -1 } },
    { "ParticleDeletionSlot", { "DeletedParticles", -1, 1 } },
    { "ParticleEmitterSlot", { "ParticleEmitter", -1, 1 } },
    { "ParticlePostProcessorSlot", { "Particles", -1, -1 } },
    { "ParticleSpacingSlot", { "ParticleSpacing", -1, -1 } },
    { "PeriodicBoundaryDomainSlot", { "PeriodicBoundaryDomain", 1, -1 } },
    { "ScalarValueSlot", { "ScalarValue", -1, -1 } },
    { "SeedPointSlot", { "SeedPoint", -1, -1 } },
    { "TensorFieldSlot", { "TensorField", -1, -1 } },
    { "TransformSlot", { "Transform", 1, -1 } },
    { "TriangleMeshSlot", { "TriangleMesh", -1, -1 } },
    { "UVGeneratorSlot", { "UVGenerator", 1, -1 } },
    { "VectorFieldSlot", { "VectorField", 1, -1 } },
};

TEST(SlotKinds, EveryKindSideStartsWithItsTypeNameLimitAndDefaults)
{
    Node node;
    const std::vector<KindSides> kinds = makeAllKinds(&node);
    ASSERT_EQ(kinds.size(), 28u);
    for (const KindSides& sides : kinds) {
        SCOPED_TRACE(sides.kind);
        ASSERT_TRUE(kExpectedKinds.contains(sides.kind));
        const Expected& expected = kExpectedKinds.at(sides.kind);
        const QString typeName = QString::fromLatin1(expected.typeName);
        const std::pair<const ConnectionSlotInterface*, int> bothSides[] { { sides.input.get(), expected.inputLimit },
            { sides.output.get(), expected.outputLimit } };
        for (const auto& [slot, limit] : bothSides) {
            EXPECT_EQ(slot->getTypeName(), typeName);
            EXPECT_EQ(slot->getLabel(), typeName);
            EXPECT_TRUE(slot->id().isEmpty());
            EXPECT_EQ(slot->getId(), typeName);
            EXPECT_EQ(slot->numAllowedConnections(), limit);
            EXPECT_TRUE(slot->isUserAccessible());
            EXPECT_EQ(slot->index(), -1);
            EXPECT_EQ(slot->visibility(), Visibility::Standard);
            EXPECT_EQ(slot->size(), 0u);
            EXPECT_EQ(slot->getNode(), &node);
        }
        EXPECT_EQ(sides.input->direction(), ConnectionSlotInterface::Direction::Input);
        EXPECT_EQ(sides.output->direction(), ConnectionSlotInterface::Direction::Output);
    }
}

TEST(SlotKinds, AnOutputConnectsToTheInputOfItsOwnKindOnly)
{
    Node node;
    std::vector<KindSides> kinds = makeAllKinds(&node);
    for (std::size_t i = 0; i < kinds.size(); ++i) {
        for (std::size_t j = 0; j < kinds.size(); ++j) {
            SCOPED_TRACE(kinds[i].kind + " output to " + kinds[j].kind + " input");
            ConnectionSlotInterface* output = kinds[i].output.get();
            ConnectionSlotInterface* input = kinds[j].input.get();
            EXPECT_EQ(ConnectionSlotInterface::testConnectionsAllowed({ { output, input } }), i == j);
            EXPECT_EQ(ConnectionSlotInterface::tryConnect(output, input), i == j);
        }
    }
    for (const KindSides& sides : kinds) {
        EXPECT_EQ(sides.input->size(), 1u);
        EXPECT_TRUE(sides.input->isConnectedTo(*sides.output));
    }
}

TEST(SlotKinds, KindsSharingAPairAreToldApartByTypeName)
{
    Node node;
    TransformSlot::Output transform(&node, nullptr);
    ExtentsSlot::Input extent(&node, nullptr);
    ScalarValueSlot::Input scalar(&node, nullptr);
    // Same instantiation, so the type check passes and only the names refuse.
    EXPECT_FALSE(extent.isConnectedTo(transform));
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&transform, &extent));
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&transform, &scalar));
    EXPECT_THROW(ConnectionSlotInterface::connect_throw(&transform, &extent), std::logic_error);
}

TEST(SlotKinds, DefaultLimitsHold)
{
    Node node;
    std::vector<std::unique_ptr<DistanceSensorSlot::Output>> placed;
    for (int i = 0; i < 3; ++i)
        placed.push_back(std::make_unique<DistanceSensorSlot::Output>(&node, nullptr));
    DistanceSensorSlot::Input sensor(&node, nullptr);
    DistanceSensorSlot::Input otherSensor(&node, nullptr);
    EXPECT_TRUE(ConnectionSlotInterface::tryConnect(placed[0].get(), &sensor));
    EXPECT_TRUE(ConnectionSlotInterface::tryConnect(placed[1].get(), &sensor));
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(placed[2].get(), &sensor));
    // Each placed object's output takes one sensor.
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(placed[0].get(), &otherSensor));
    EXPECT_TRUE(ConnectionSlotInterface::tryConnect(placed[2].get(), &otherSensor));

    TransformSlot::Output parent(&node, nullptr);
    TransformSlot::Output otherParent(&node, nullptr);
    TransformSlot::Input child(&node, nullptr);
    EXPECT_TRUE(ConnectionSlotInterface::tryConnect(&parent, &child));
    EXPECT_FALSE(ConnectionSlotInterface::tryConnect(&otherParent, &child));
}

TEST(SlotKinds, TheSlotObjectIsTheOwnerGivenAtConstruction)
{
    Node node;
    Node owner;
    CameraSlot::Input input(&node, &owner);
    HierarchySlot::Output output(&node, &owner);
    EXPECT_EQ(input.getSlotObject(), &owner);
    EXPECT_EQ(input.getNode(), &node);
    EXPECT_EQ(output.getSlotObject(), &owner);
}

} // namespace
