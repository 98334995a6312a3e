#pragma once

#include "core/objects/frame_info.h"

#include <QtCore/QString>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// What the source files of the scene handler share (scene_handler*.cpp): the lifecycle, the frame loads, the frame
// ranges, the record and its stored frames, the run's steps. Not an interface of the handler.

namespace Merix::Core {

class Scene;
class Spatial;
class StatisticRegisterItemBase;

namespace Storage {
class StagedChange;
} // namespace Storage

namespace SceneHandling {

using Clock = std::chrono::system_clock;

/// Whether this process is worker 0 of its MPI world (the one process without one is): it alone reads and writes
/// the scene's data.
bool isWorkerZero();

std::string utf8(const QString& text);

/// Worker 0's `text` on every worker of a distributed run (collective: every worker calls it at the same point, and
/// `checkpoint` names the wait); nothing without distributed computation.
void shareWorkerZeroText(QString& text, const char* checkpoint);

/// Logs `milliseconds` into a timing statistic of the handler; nothing without one.
void logTiming(StatisticRegisterItemBase* item, double milliseconds);

/// Marks the scene changed and tells its observers that its structure changed.
void markStructureChanged(Scene& scene);

/// "the stored frames are <a> to <b>", or "no frame is stored".
QString storedFramesText(const FrameInfo& stored);

/// The frame ranges of a scene and of its placed objects, kept so that a change of the stored data that set them
/// for its frame record can put them back when it does not reach its commit point.
class KeptFrameRanges
{
public:
    explicit KeptFrameRanges(Scene& scene);
    void restore() const;

private:
    Scene& m_scene;
    FrameInfo m_sceneRange;
    std::vector<std::pair<Spatial*, FrameInfo>> m_ranges;
};

/// The frames after a run's start, held until its first new frame (SceneHandler::holdFramesAfterCurrent): the
/// journal that gives the held files back, the frame ranges the record on disk lists, and the frame the run
/// started from.
struct HeldReplacement
{
    HeldReplacement(Scene& scene, const QString& folder, int start);
    ~HeldReplacement();

    std::unique_ptr<Storage::StagedChange> change;
    KeptFrameRanges listed;
    int start;
};

} // namespace SceneHandling

} // namespace Merix::Core
