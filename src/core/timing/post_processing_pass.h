#pragma once

#include "core/parallel/engine_turn.h"

#include <functional>

class QString;

namespace Merix::Core {

class FrameMapper;
class FrameSynchronizer;
class ProgressInterface;

/// Walks a range of view frames, loading each, and afterwards puts the scene back on the simulation frame
/// where it was. While it is active the scene does not save frames, and objects that keep per-frame data of
/// their own load it with every replayed frame (the skip flag is cleared until the walk is back). The frames
/// are loaded through the driver of the scene's time (the scene handler, as SceneHandler::PostProcessor). The walk
/// holds the engine's turn of that driver until it is back, so no other scene's work runs between its frames.
class PostProcessingPass
{
public:
    /// A null handler: "Given scene handler is null!" (critical message and std::runtime_error). Refused while views
    /// hold the scene's columns (FrameSynchronizer::refuseWhileColumnsViewed).
    PostProcessingPass(FrameSynchronizer* handler, bool withSensors);
    /// Finishes a walk left unfinished (an error inside it); errors are logged, not thrown.
    ~PostProcessingPass();
    PostProcessingPass(const PostProcessingPass&) = delete;
    PostProcessingPass& operator=(const PostProcessingPass&) = delete;

    /// Brings the scene to the simulation frame of `viewFrame`; nothing when it is already there.
    void loadFrame(int viewFrame);
    /// Loads each view frame from `firstFrame` to `lastFrame`, as the scene has them (FrameSynchronizer::
    /// walkableViewFrames: clamped to its frames, refused beside them, reversed or beyond 2147483647), and calls
    /// `perFrame` with it; stops before a frame when `progress` asks to abort.
    void loadFrames(const QString& text, int firstFrame, int lastFrame, const std::function<void(int)>& perFrame,
        ProgressInterface* progress);
    /// Returns to the starting frame, then restores the simulating and the skip flags; a second call does
    /// nothing.
    void finish();

private:
    ParallelUtils::EngineTurn m_turn;
    FrameSynchronizer* m_handler;
    int m_startingFrame = 0;
    bool m_savedSimulating = false;
    bool m_savedSkipOwnFrameDataLoading = false;
    bool m_withSensors;
    const FrameMapper* m_viewFrameMapper = nullptr;
};

} // namespace Merix::Core
