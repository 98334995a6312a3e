#pragma once

#include "core/scene/scene_state.h"

#include <memory>

namespace Merix::Test {

/// A scene state that simulates at `time`. Scene states are not copyable: the frame mappers belong to one scene.
inline std::unique_ptr<Core::SceneState> simulatingAt(double time)
{
    auto state = std::make_unique<Core::SceneState>();
    state->setCurrentTime(time);
    state->setSimulating(true);
    return state;
}

} // namespace Merix::Test
