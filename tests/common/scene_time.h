#pragma once

#include "core/timing/scene_state.h"

#include <cmath>
#include <memory>

namespace Merix::Test {

/// Moves the scene time as the scene handler does: a different time (NaN counts as different) becomes
/// the current one and the old one, when it was set, the previous one; the same time only marks the time
/// as set.
inline void setSceneTime(Core::SceneState& state, double time)
{
    if (time != state.m_time || std::isnan(time)) {
        state.m_previousTime = state.m_timeValid ? state.m_time : -1.0;
        state.m_time = time;
    }
    state.m_timeValid = true;
}

/// A fresh scene state of a simulation run at `time` (scene states are not copyable: the frame mappers
/// belong to one scene).
inline std::unique_ptr<Core::SceneState> simulatingAt(double time)
{
    auto state = std::make_unique<Core::SceneState>();
    setSceneTime(*state, time);
    state->m_isSimulating = true;
    return state;
}

} // namespace Merix::Test
