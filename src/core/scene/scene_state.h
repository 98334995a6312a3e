#pragma once

#include "core/scene/frame_mapper.h"

namespace Merix::Core {

/// The scene's time: the current and the previous time, whether a simulation run is saving frames, and the
/// frame mappings of the simulation (model) and of playback (view).
class SceneState
{
public:
    SceneState();
    SceneState(const SceneState&) = delete;
    SceneState& operator=(const SceneState&) = delete;

    double currentTime() const { return m_currentTime; }
    /// The current time before the last setCurrentTime; -1 until the time was set twice.
    double previousTime() const { return m_previousTime; }
    /// Every call counts as a change: the old current time becomes the previous one (-1 at the first call).
    void setCurrentTime(double time);

    /// True while a simulation runs; post-processing and the end of a run clear it.
    bool isSimulating() const { return m_isSimulating; }
    void setSimulating(bool simulating) { m_isSimulating = simulating; }

    FrameMapper& modelFrameMapper() { return m_modelFrameMapper; }
    const FrameMapper& modelFrameMapper() const { return m_modelFrameMapper; }
    FrameMapper& viewFrameMapper() { return m_viewFrameMapper; }
    const FrameMapper& viewFrameMapper() const { return m_viewFrameMapper; }

private:
    double m_currentTime = 0.0;
    double m_previousTime = -1.0;
    bool m_timeSet = false;
    bool m_isSimulating = false;
    FrameMapper m_modelFrameMapper;
    FrameMapper m_viewFrameMapper;
};

} // namespace Merix::Core
