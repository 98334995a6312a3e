#include "core/objects/node.h"
#include "core/objects/post_processing_whitelist.h"
#include "core/scene/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

using namespace Merix::Core;

namespace {

// Nodes entered out of id order.
class WhitelistScene : public testing::Test
{
protected:
    WhitelistScene()
    {
        const std::array<std::uint32_t, 4> ids { 1030, 60, 2000, 1024 };
        for (std::size_t i = 0; i < ids.size(); ++i) {
            nodes[i].setUniqueID(ids[i]);
            scene.addNodeToMap(&nodes[i], ids[i]);
        }
    }
    ~WhitelistScene() override
    {
        for (Node& node : nodes)
            scene.removeNodeFromMap(node.uniqueID());
    }

    Node& node(std::uint32_t id) { return *scene.findNode(id); }

    Scene scene;
    std::array<Node, 4> nodes;
};

std::vector<std::uint32_t> ids(const std::vector<Node*>& nodes)
{
    std::vector<std::uint32_t> result;
    for (const Node* node : nodes)
        result.push_back(node->uniqueID());
    return result;
}

TEST_F(WhitelistScene, FindNodeLooksUpTheNodeTable)
{
    EXPECT_EQ(scene.findNode(2000), &nodes[2]);
    EXPECT_EQ(scene.findNode(60), &nodes[1]);
    EXPECT_EQ(scene.findNode(7), nullptr);
}

TEST_F(WhitelistScene, EmptyWhitelistAcceptsEveryNodeInIdOrder)
{
    const PostProcessingWhitelist whitelist;
    for (Node& each : nodes)
        EXPECT_TRUE(whitelist.postprocess(&each));
    EXPECT_TRUE(whitelist.postprocess(nullptr));
    EXPECT_EQ(ids(whitelist.getWhitelistedNodes(&scene)), (std::vector<std::uint32_t> { 60, 1024, 1030, 2000 }));
    EXPECT_TRUE(whitelist.getWhitelistedNodes(nullptr).empty());
}

TEST_F(WhitelistScene, ChosenNodesOnly)
{
    PostProcessingWhitelist whitelist;
    whitelist.addNode(&node(1030));
    whitelist.addNode(&node(60));
    whitelist.addNode(&node(1030));
    whitelist.addNode(nullptr);
    EXPECT_TRUE(whitelist.postprocess(&node(60)));
    EXPECT_TRUE(whitelist.postprocess(&node(1030)));
    EXPECT_FALSE(whitelist.postprocess(&node(2000)));
    EXPECT_FALSE(whitelist.postprocess(nullptr));
    std::vector<std::uint32_t> chosen = ids(whitelist.getWhitelistedNodes(&scene));
    std::sort(chosen.begin(), chosen.end());
    // Added twice, listed once.
    EXPECT_EQ(chosen, (std::vector<std::uint32_t> { 60, 1030 }));

    // A node deleted after it was chosen is left out.
    scene.removeNodeFromMap(60);
    EXPECT_EQ(ids(whitelist.getWhitelistedNodes(&scene)), (std::vector<std::uint32_t> { 1030 }));

    whitelist.clear();
    EXPECT_TRUE(whitelist.postprocess(&nodes[2]));
    EXPECT_EQ(whitelist.getWhitelistedNodes(&scene).size(), 3u);
}

} // namespace
