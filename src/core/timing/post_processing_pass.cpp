#include "core/timing/post_processing_pass.h"

#include "core/context/frame_synchronizer.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/progress_interface.h"

#include <QtCore/QDebug>
#include <QtCore/QScopeGuard>

#include <exception>
#include <stdexcept>
#include <tuple>
#include <utility>

namespace Merix::Core {

PostProcessingPass::PostProcessingPass(FrameSynchronizer* handler, bool withSensors)
    : m_handler(handler)
    , m_withSensors(withSensors)
{
    if (!handler)
        throwCritical<std::runtime_error>("Given scene handler is null!");
    // Refused before the turn is awaited: a walk loads frames into the columns that views hold in place.
    handler->refuseWhileColumnsViewed();
    m_turn = handler->engineTurn({}, ParallelUtils::EngineTurn::Join::FromAnyThread);
    SceneState& state = handler->synchronizedSceneState();
    m_viewFrameMapper = &state.m_viewFrameMapper;
    m_startingFrame = state.m_simulationFrameMapper.computeFrameNumber(state.m_time);
    m_savedSimulating = state.m_isSimulating;
    state.m_isSimulating = false;
    // Replayed frames must bring their own per-frame data (the worker tree among them) with them.
    m_savedSkipOwnFrameDataLoading = state.m_skipOwnFrameDataLoading;
    state.m_skipOwnFrameDataLoading = false;
}

PostProcessingPass::~PostProcessingPass()
{
    try {
        finish();
    } catch (const std::exception& error) {
        qCritical().noquote() << "Post-processing could not return the scene to its frame:" << error.what();
    } catch (...) {
        qCritical().noquote() << "Post-processing could not return the scene to its frame.";
    }
}

void PostProcessingPass::loadFrame(int viewFrame)
{
    if (!m_handler)
        return;
    const SceneState& state = m_handler->synchronizedSceneState();
    const FrameMapper& simulation = state.m_simulationFrameMapper;
    const int target = simulation.computeFrameNumber(m_viewFrameMapper->computeFrameTime(viewFrame));
    if (state.m_timeValid && simulation.computeFrameNumber(state.m_time) == target)
        return;
    m_handler->synchronizeWithModelFrame(static_cast<unsigned>(target), m_withSensors);
}

void PostProcessingPass::loadFrames(const QString& text, int firstFrame, int lastFrame,
    const std::function<void(int)>& perFrame, ProgressInterface* progress)
{
    if (!m_handler)
        return;
    // The frames the scene has, as every walk takes them; a counter that stops at the last frame cannot wrap past
    // the largest frame a scene can hold.
    std::tie(firstFrame, lastFrame) = m_handler->walkableViewFrames(firstFrame, lastFrame);
    if (progress)
        progress->setProgressRange(firstFrame, lastFrame);
    for (int frame = firstFrame;; ++frame) {
        if (!announceFrame(progress, text, firstFrame, lastFrame, frame))
            return;
        loadFrame(frame);
        perFrame(frame);
        if (frame == lastFrame)
            break;
    }
}

void PostProcessingPass::finish()
{
    if (!m_handler)
        return;
    // Forgotten first: a failing return to the frame must not be retried by the destructor.
    FrameSynchronizer* handler = std::exchange(m_handler, nullptr);
    SceneState& state = handler->synchronizedSceneState();
    // The flags come back also when the return fails, and then the turn ends.
    const auto restore = qScopeGuard([&] {
        state.m_isSimulating = m_savedSimulating;
        state.m_skipOwnFrameDataLoading = m_savedSkipOwnFrameDataLoading;
        m_turn.release();
    });
    // While returning, the scene does not count as simulating, so nothing is saved, and the skip flag stays
    // cleared, so the starting frame's own data come back with it.
    if (state.m_simulationFrameMapper.computeFrameNumber(state.m_time) != m_startingFrame)
        handler->synchronizeWithModelFrame(static_cast<unsigned>(m_startingFrame), m_withSensors);
}

} // namespace Merix::Core
