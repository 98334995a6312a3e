#pragma once

#include "core/utility/host_build_check.h"

// Opening, making and saving a scene reach state of the whole process besides the scene's own: the scene scope of
// Settings, the tables and helpers of the scene readers and writers, the objects' property records as they are built.
// Hosts drive the handlers of several scenes from several threads, so these calls take one process-wide lock and set
// up one scene at a time. It is not the engine's turn: runs do not take it, and a scene opens while another one runs.

#include <mutex>

namespace Merix::Core {

/// Holds the process-wide scene set-up lock for its scope (recursive: the calls that take it call each other). Never
/// held while waiting for the engine's turn (an opening that fails lets it go before its scene is deleted in the
/// turn), so a run that holds the turn never waits for it. A thread that has to wait for it lets the lock of its host
/// go meanwhile (EngineTurn::HostWait: a Python thread gives up the interpreter lock), since the holder may need that
/// lock to print its log lines.
class SceneSetupLock
{
public:
    SceneSetupLock();
    ~SceneSetupLock();
    SceneSetupLock(const SceneSetupLock&) = delete;
    SceneSetupLock& operator=(const SceneSetupLock&) = delete;

    /// Lets the lock go before the end of the scope.
    void unlock();

private:
    bool m_locked = false;
};

} // namespace Merix::Core
