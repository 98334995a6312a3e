#pragma once

#include "core/utility/host_build_check.h"

#include <cstdint>
#include <unordered_set>
#include <vector>

namespace Merix::Core {

class Node;
class SceneContext;

/// The nodes a simulation step, a post-processing pass or a statistics operation is limited to, by unique
/// id. The empty whitelist means every node. Built by the host before the operation, only read while it runs.
class PostProcessingWhitelist
{
public:
    /// Adds the node's unique id; a second add of the same id, or a null node, changes nothing.
    void addNode(Node* node);
    void clear() { m_nodeIds.clear(); }
    bool empty() const { return m_nodeIds.empty(); }

    /// True when the whitelist is empty or holds the node's id; a null node passes only an empty whitelist.
    bool postprocess(Node* node) const;
    /// Empty whitelist: every node of the scene in ascending id order. Otherwise the scene's node of each
    /// id, in the whitelist's order, ids without a node left out. Nothing without a scene.
    std::vector<Node*> getWhitelistedNodes(SceneContext* scene) const;

private:
    std::unordered_set<std::uint32_t> m_nodeIds;
};

} // namespace Merix::Core
