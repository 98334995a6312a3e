#include "core/objects/manager.h"
#include "core/objects/node.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/rigid_manager.h"
#include "core/storage/delete_request.h"
#include "core/storage/storage_user.h"
#include "core/utility/manageable_data.h"

#include "common/expect_critical.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

using namespace Merix::Core;
using Utility::DeleteRequest;
using Utility::ManageableData;

namespace {

class RecordingNode : public Node
{
public:
    explicit RecordingNode(uint32_t uniqueId) { setUniqueID(uniqueId); }
    void deleteData(const DeleteRequest& request) override { requests.push_back(request); }
    std::vector<DeleteRequest> requests;
};

/// A scene with three nodes registered out of id order and the managers of a manager root.
struct SceneFixture : testing::Test
{
    SceneFixture()
    {
        for (uint32_t id : { 9u, 2u, 5u }) {
            nodes.push_back(std::make_unique<RecordingNode>(id));
            scene.addNodeToMap(nodes.back().get(), id);
        }
    }

    std::vector<ManageableData*> visitOrder()
    {
        std::vector<ManageableData*> visited;
        ManageableData::forAllManageableData(
            &scene, &root, &simulationManager, [&visited](ManageableData* data) { visited.push_back(data); });
        return visited;
    }

    static ManageableData* asData(Storage::StorageUser* user) { return user; }

    Scene scene;
    ManagerRoot& root = *scene.managerRoot();
    SimulationManager& simulationManager = *root.simulationManager();
    std::vector<std::unique_ptr<RecordingNode>> nodes;
};

} // namespace

TEST_F(SceneFixture, VisitsNodesByIdThenManagersThenTheSimulationManagerAndTheScene)
{
    std::vector<ManageableData*> expected { asData(nodes[1].get()), asData(nodes[2].get()), asData(nodes[0].get()) };
    for (Manager* manager : root.managers())
        if (manager != &simulationManager)
            expected.push_back(asData(manager));
    expected.push_back(asData(&simulationManager));
    expected.push_back(asData(&scene));
    EXPECT_EQ(visitOrder(), expected) << "every manager once, the simulation manager after the others";

    // The rigid manager builds the rigid-body world once the scene is set up.
    simulationManager.rigidManager()->notifySceneInitialized(&scene);
    Node* world = simulationManager.rigidBodyWorld();
    ASSERT_NE(world, nullptr);
    std::vector<ManageableData*> withWorld = expected;
    withWorld.insert(withWorld.end() - 1, asData(world));
    EXPECT_EQ(visitOrder(), withWorld) << "the rigid-body world comes after the simulation manager";

    scene.removeNodeFromMap(nodes[2]->uniqueID());
    withWorld.erase(withWorld.begin() + 1);
    EXPECT_EQ(visitOrder(), withWorld);
}

TEST_F(SceneFixture, DeleteRequestsReachEveryNode)
{
    DeleteRequest request;
    request.operation = DeleteRequest::CropRight;
    request.time = 2.5;
    request.modelFrame = 60;
    request.viewFrame = 30;
    ManageableData::forAllManageableData(
        &scene, &root, &simulationManager, [&request](ManageableData* data) { data->deleteData(request); });
    for (const auto& node : nodes) {
        ASSERT_EQ(node->requests.size(), 1u);
        EXPECT_EQ(node->requests[0].operation, DeleteRequest::CropRight);
        EXPECT_EQ(node->requests[0].time, 2.5);
        EXPECT_EQ(node->requests[0].modelFrame, 60);
        EXPECT_EQ(node->requests[0].viewFrame, 30);
    }
}

TEST_F(SceneFixture, EmptyFunctionOrMissingOwnersAreRefused)
{
    EXPECT_THROW(ManageableData::forAllManageableData(&scene, &root, &simulationManager, {}), std::bad_function_call);

    const std::string missing = "Storage users need a scene, a manager root and a simulation manager to be visited";
    auto noop = [](ManageableData*) {};
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [&] { ManageableData::forAllManageableData(&scene, &root, nullptr, noop); }, missing);
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [&] { ManageableData::forAllManageableData(nullptr, &root, &simulationManager, noop); }, missing);
    Merix::Test::expectCriticalThrow<std::invalid_argument>(
        [&] { ManageableData::forAllManageableData(&scene, nullptr, &simulationManager, noop); }, missing);
}

TEST(SceneNodes, ASecondNodeWithATakenIdGetsTheNextFreeOne)
{
    Scene scene;
    RecordingNode a(4);
    RecordingNode b(4);
    a.setObjectName(QStringLiteral("a"));
    b.setObjectName(QStringLiteral("b"));
    scene.addNodeToMap(&a, 4);
    scene.addNodeToMap(&b, 4);
    ASSERT_EQ(scene.nodes().size(), 2u);
    EXPECT_EQ(scene.nodes().at(4), &a);
    EXPECT_EQ(b.uniqueID(), 1024u);
    EXPECT_EQ(scene.nodes().at(1024), &b);
    EXPECT_EQ(scene.nextUniqueId(), 1025u);
    scene.removeNodeFromMap(4);
    scene.removeNodeFromMap(1024);
}
