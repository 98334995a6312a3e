#include "core/objects/post_processing_whitelist.h"

#include "core/context/scene_context.h"
#include "core/objects/node.h"

namespace Merix::Core {

void PostProcessingWhitelist::addNode(Node* node)
{
    if (node)
        m_nodeIds.insert(node->uniqueID());
}

bool PostProcessingWhitelist::postprocess(Node* node) const
{
    return m_nodeIds.empty() || (node && m_nodeIds.contains(node->uniqueID()));
}

std::vector<Node*> PostProcessingWhitelist::getWhitelistedNodes(SceneContext* scene) const
{
    std::vector<Node*> nodes;
    if (!scene)
        return nodes;
    if (m_nodeIds.empty()) {
        nodes.reserve(scene->nodes().size());
        for (const auto& [uniqueId, node] : scene->nodes())
            nodes.push_back(node);
        return nodes;
    }
    for (const std::uint32_t uniqueId : m_nodeIds)
        if (Node* node = scene->findNode(uniqueId))
            nodes.push_back(node);
    return nodes;
}

} // namespace Merix::Core
