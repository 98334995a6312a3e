#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

#include <cstdint>
#include <string>

namespace Merix::Core {

/// A one-line JSON file through which programs outside the process follow a run: its state and, once frames are
/// produced, the frame and the run's frame range. Rewritten whole after every change; readers see the old line or
/// the new one, never a cut one.
class StatusFile
{
public:
    enum State : int32_t {
        Started = 0,
        Processing = 1,
        Finished = 2,
        Canceled = 3,
        Error = 4,
    };

    /// Writes the file at once, in state "started".
    explicit StatusFile(const std::string& path);

    void setRange(int start, int end);
    void setProcessing(int frame);
    void setFinished();
    void setCanceled();
    void setError();
    /// Replaces the file by the current state; when that fails, logs "Could not open <path> for writing the
    /// status file." as a critical message and leaves the old file as it was.
    void write();

    /// "started", "processing", "finished", "canceled", "error"; empty for any other value.
    static QString stateToString(State state);
    /// The line the file holds.
    QString text() const;

private:
    void setState(State state);

    std::string m_path;
    int32_t m_frame = 0;
    bool m_frameKnown = false;
    int32_t m_startFrame = 0;
    int32_t m_endFrame = 0;
    bool m_rangeKnown = false;
    State m_state = Started;
};

} // namespace Merix::Core
