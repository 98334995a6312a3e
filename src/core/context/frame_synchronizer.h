#pragma once

#include "core/parallel/engine_turn.h"

#include <cstdint>
#include <utility>

namespace Merix::Core {

class SceneState;

/// What a post-processing pass and the objects that replay frames ask of the driver of their scene's time: the
/// state of the scene it drives, bringing the scene to a simulation frame and reloading the current one. The
/// scene handler implements it; a node reaches it through SceneContext::frameSynchronizer().
///
/// Each call loads a whole frame: one call per frame or per pass, never per particle.
class FrameSynchronizer
{
public:
    FrameSynchronizer(const FrameSynchronizer&) = delete;
    FrameSynchronizer& operator=(const FrameSynchronizer&) = delete;

    /// The state of the scene being driven; without a scene "Scene not set!" (critical message and
    /// std::runtime_error).
    virtual SceneState& synchronizedSceneState() const = 0;
    /// Jumps to simulation frame `frame`; true when it differs from the frame before the jump, false without a
    /// scene.
    virtual bool synchronizeWithModelFrame(unsigned frame, bool withSensors) = 0;
    /// Reloads the current simulation frame; without a scene "Scene not set!" (critical message and
    /// std::runtime_error).
    virtual void forceFrameSynchronization() = 0;
    /// The engine's turn for the work on the scene being driven (ParallelUtils::EngineTurn): the calls above take
    /// it themselves; a walk over several frames holds it from its first frame to its return.
    virtual ParallelUtils::EngineTurn engineTurn(
        const ParallelUtils::EngineTurn::Poll& poll, ParallelUtils::EngineTurn::Join join) const = 0;
    /// Refuses, before anything changes, work that frees, resizes or reorders the columns of the scene's data while a
    /// host holds views into them (the scripting module's buffer views): every frame load and step of the driver asks
    /// it, and so does every walk over frames and every object that samples its particles anew. Nothing while no view
    /// lives.
    virtual void refuseWhileColumnsViewed() const = 0;
    /// The view frames `first` to `last` of a walk over the scene's frames (an export, a rendering, a post-processing
    /// pass), as every frame loop asks them before it loads its first frame: clamped to the frames the scene has, with
    /// an info line that tells of the clamp; refused (critical message) when beyond what a scene can hold, reversed or
    /// wholly beside the scene's frames. The result lies within the frames 0 to 2147483647.
    virtual std::pair<int, int> walkableViewFrames(std::int64_t first, std::int64_t last) const = 0;
    /// The view frames of a walk over stored data (the exports of a liquid's particles): as walkableViewFrames, but a
    /// scene that stores no frame has none to give, whatever its timeline: refused like a range beside its frames.
    virtual std::pair<int, int> storedViewFrames(std::int64_t first, std::int64_t last) const = 0;

protected:
    FrameSynchronizer() = default;
    ~FrameSynchronizer() = default;
};

} // namespace Merix::Core
