#include "core/timing/scene_state.h"

#include "core/objects/node.h"
#include "core/workers/mpi_world.h"

namespace Merix::Core {

// The node's mapper is taken from this state rather than through the node's scene, so that a state answers
// for nodes whatever scene they are in.
const FrameMapper& SceneState::nodeFrameMapper(const Node* node) const
{
    if (!node)
        return m_simulationFrameMapper;
    if (node->enableIndividualFramerate())
        return node->individualFrameMapper();
    return node->usesViewFramerate() ? m_viewFrameMapper : m_simulationFrameMapper;
}

int SceneState::viewToModelFrame(int viewFrame, const Node* node) const
{
    const FrameMapper& nodeMapper = nodeFrameMapper(node);
    if (node && node->usesViewFramerate())
        return m_simulationFrameMapper.computeFrameNumber(nodeMapper.computeFrameTime(viewFrame));
    return nodeMapper.computeFrameNumber(m_viewFrameMapper.computeFrameTime(viewFrame));
}

int SceneState::modelToViewFrame(int modelFrame, const Node* node) const
{
    const FrameMapper& nodeMapper = nodeFrameMapper(node);
    if (node && node->usesViewFramerate())
        return nodeMapper.computeFrameNumber(m_simulationFrameMapper.computeFrameTime(modelFrame));
    return m_viewFrameMapper.computeFrameNumber(nodeMapper.computeFrameTime(modelFrame));
}

} // namespace Merix::Core
