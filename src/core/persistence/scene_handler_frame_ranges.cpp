#include "core/persistence/scene_handler.h"

#include "core/persistence/scene_handler_shared.h"
#include "core/scene/scene.h"
#include "core/solvers/particle_solver.h"
#include "core/timing/frame_mapper.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

// The frame-range rules of the scene handler: the view frames a walk over stored frames may take
// (walkableViewFrames, asked by every frame loop of the post-processing, export and render jobs) and the frames a run
// may start from and run to (checkRunRange).

namespace Merix::Core {

using namespace SceneHandling;

std::pair<int, int> SceneHandler::walkableViewFrames(std::int64_t first, std::int64_t last) const
{
    const Scene& scene = requireScene();
    constexpr std::int64_t kLargestFrame = std::numeric_limits<std::int32_t>::max();
    for (const std::int64_t frame : { first, last })
        if (frame > kLargestFrame)
            throwCritical<std::out_of_range>(
                utf8(QStringLiteral("Frame %1 is beyond the last frame a scene can hold, %2.")
                         .arg(frame)
                         .arg(kLargestFrame)));
    // A reversed range would walk nothing and say nothing.
    if (last < first)
        throwCritical<std::invalid_argument>(
            utf8(QStringLiteral("The frames %1 to %2 are reversed: the first frame must not lie after the last.")
                     .arg(first)
                     .arg(last)));
    const SceneState& state = scene.sceneState();
    const FrameMapper& view = state.m_viewFrameMapper;
    // A run's frames are those it stored; a scene that never ran has its timeline, up to its simulation end.
    const FrameInfo stored = scene.frameInfo();
    int firstFrame = 0;
    int lastFrame = view.computeFrameNumber(scene.simulationEnd().toSeconds());
    if (stored.holdsFrames()) {
        const auto toView
            = [&](int frame) { return view.computeFrameNumber(state.m_simulationFrameMapper.computeFrameTime(frame)); };
        firstFrame = toView(stored.first);
        lastFrame = toView(stored.last);
    }
    firstFrame = std::max(firstFrame, 0);
    lastFrame = std::max(lastFrame, firstFrame);
    if (last < firstFrame || first > lastFrame)
        throwCritical<std::invalid_argument>(
            utf8(QStringLiteral("The frames %1 to %2 do not exist: the scene has the frames %3 to %4.")
                     .arg(first)
                     .arg(last)
                     .arg(firstFrame)
                     .arg(lastFrame)));
    const std::pair<int, int> clamped { static_cast<int>(std::max<std::int64_t>(first, firstFrame)),
        static_cast<int>(std::min<std::int64_t>(last, lastFrame)) };
    if (clamped.first != first || clamped.second != last)
        qInfo().noquote() << QStringLiteral("The frames %1 to %2 are clamped to %3 to %4: the scene has the frames %5 "
                                            "to %6.")
                                 .arg(first)
                                 .arg(last)
                                 .arg(clamped.first)
                                 .arg(clamped.second)
                                 .arg(firstFrame)
                                 .arg(lastFrame);
    return clamped;
}

std::pair<int, int> SceneHandler::storedViewFrames(std::int64_t first, std::int64_t last) const
{
    constexpr std::int64_t kLargestFrame = std::numeric_limits<std::int32_t>::max();
    // A range refused for its own sake (reversed, beyond a scene) is refused with its own words below.
    if (!requireScene().frameInfo().holdsFrames() && first <= last && last <= kLargestFrame)
        throwCritical<std::invalid_argument>(
            utf8(QStringLiteral("The frames %1 to %2 do not exist: the scene holds no frame.").arg(first).arg(last)));
    return walkableViewFrames(first, last);
}

bool SceneHandler::runsFrom(std::int64_t frame) const
{
    const Scene& scene = requireScene();
    const FrameMapper& mapper = scene.sceneState().m_simulationFrameMapper;
    if (frame == mapper.computeFrameNumber(scene.simulationStart().toSeconds()))
        return true;
    const FrameInfo stored = scene.frameInfo();
    return stored.holdsFrames() && frame >= stored.first && frame <= stored.last;
}

void SceneHandler::requireStoredStartFrame(unsigned frame) const
{
    if (runsFrom(frame))
        return;
    throwCritical<std::out_of_range>(utf8(QStringLiteral("Cannot start a run from frame %1: it is not stored (%2).")
                                              .arg(frame)
                                              .arg(storedFramesText(requireScene().frameInfo()))));
}

void SceneHandler::requireStoredStepFrame() const
{
    const Scene& scene = requireScene();
    const SceneState& state = scene.sceneState();
    const int frame = state.m_simulationFrameMapper.computeFrameNumber(state.m_time);
    // A step outside a run records no frame.
    if (!state.m_isSimulating || runsFrom(frame))
        return;
    throwCritical<std::out_of_range>(
        utf8(QStringLiteral("Cannot step on from frame %1: it is not stored (%2); start the run again from a stored "
                            "frame.")
                 .arg(frame)
                 .arg(storedFramesText(scene.frameInfo()))));
}

bool SceneHandler::checkRunRange(std::int64_t first, std::int64_t last)
{
    const Scene& scene = requireScene();
    requireCurrentFrameRecord();
    const QString stored = storedFramesText(scene.frameInfo());
    constexpr std::int64_t kLargestFrame = std::numeric_limits<std::int32_t>::max();
    // The frames a record can hold are not the frames it holds: both are named, so that "no frame is stored" reads
    // as what it is.
    for (const std::int64_t frame : { first, last })
        if (frame < 0 || frame > kLargestFrame)
            throwCritical<std::out_of_range>(utf8(QStringLiteral("Cannot run over frame %1: a frame number lies from 0 "
                                                                 "to %2, and %3.")
                                                      .arg(frame)
                                                      .arg(kLargestFrame)
                                                      .arg(stored)));
    // A reversed range would cut the record to its first frame and simulate nothing.
    if (last < first)
        throwCritical<std::invalid_argument>(
            utf8(QStringLiteral("Cannot run from frame %1 to frame %2: the last frame lies before the first (%3).")
                     .arg(first)
                     .arg(last)
                     .arg(stored)));
    requireStoredStartFrame(static_cast<unsigned>(first));
    requireStartFrameFiles(static_cast<int>(first));
    // Last: a refused range leaves no lock file behind. The record was read again above if another scene wrote it.
    if (first < last)
        holdSceneFolderForRun();
    return first < last;
}

void SceneHandler::holdSceneFolderForRun()
{
    // A host announces the run once checkRunRange returns: a folder that another process or another scene of this
    // process writes, or where no lock file can be made (a read-only folder or file system), is refused now. Worker 0
    // alone writes there; every worker refuses alike.
    QString refusal = takeSceneFolder();
    shareWorkerZeroText(refusal, "Sharing the refusal of the scene folder");
    if (!refusal.isEmpty())
        throw std::runtime_error(utf8(refusal));
}

void SceneHandler::requireStartFrameFiles(int frame) const
{
    const Scene& scene = requireScene();
    const FrameInfo stored = scene.frameInfo();
    // Alike on every worker: they all read the same record.
    if (!stored.holdsFrames() || frame < stored.first || frame > stored.last)
        return;
    // A record that lists the frame over a liquid's missing file would start the run without that liquid's particles
    // and write empty frames as results. Worker 0, which alone reads frames, decides for every worker.
    QString missing;
    if (isWorkerZero()) {
        const double time = scene.sceneState().m_simulationFrameMapper.computeFrameTime(frame);
        for (const auto& [id, node] : scene.nodes()) {
            const auto* solver = dynamic_cast<const ParticleSolver*>(node);
            if (!solver || solver->isMpiWorkerObject() || solver->m_isMpiRemoteObject
                || solver->behavior() != Node::NodeState::active || !solver->cacheData())
                continue;
            const int own = solver->objectFrameMapper().computeFrameNumber(time);
            // A liquid first stored after this frame did not take part in the run yet.
            const FrameInfo cached = solver->frameInfo();
            if (!cached.holdsFrames() || own < cached.first)
                continue;
            missing = solver->unopenableFrameFile(own);
            if (!missing.isEmpty())
                break;
        }
    }
    shareWorkerZeroText(missing, "Sharing the start frame's missing files");
    // One substitution for all: a path may hold "%".
    if (!missing.isEmpty())
        throwCritical<InvalidFileError>(utf8(QStringLiteral("Cannot start a run from frame %1: %2 (%3).")
                                                 .arg(QString::number(frame), missing, storedFramesText(stored))));
}

} // namespace Merix::Core
