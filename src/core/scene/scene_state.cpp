#include "core/scene/scene_state.h"

namespace Merix::Core {

SceneState::SceneState() = default;

void SceneState::setCurrentTime(double time)
{
    m_previousTime = m_timeSet ? m_currentTime : -1.0;
    m_currentTime = time;
    m_timeSet = true;
}

} // namespace Merix::Core
