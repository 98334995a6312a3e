#include "core/persistence/scene_setup_lock.h"

#include "core/parallel/engine_turn.h"

#include <memory>

namespace Merix::Core {

namespace {

std::recursive_mutex& setupMutex()
{
    // Never destroyed: handlers of threads that outlive main's statics may still close their scenes.
    static std::recursive_mutex* const mutex = new std::recursive_mutex;
    return *mutex;
}

} // namespace

SceneSetupLock::SceneSetupLock()
{
    std::recursive_mutex& mutex = setupMutex();
    if (!mutex.try_lock()) {
        const ParallelUtils::EngineTurn::HostWaitFactory factory = ParallelUtils::EngineTurn::hostWait();
        const std::unique_ptr<ParallelUtils::EngineTurn::HostWait> host = factory ? factory() : nullptr;
        mutex.lock();
    }
    m_locked = true;
}

SceneSetupLock::~SceneSetupLock()
{
    unlock();
}

void SceneSetupLock::unlock()
{
    if (!m_locked)
        return;
    m_locked = false;
    setupMutex().unlock();
}

} // namespace Merix::Core
