#pragma once

#include "core/parallel/thread_information.h"
#include "core/scene/object.h"

namespace Merix::Core {

/// The scene. For now it holds what the thread-count settings need: its own thread count, whether it
/// asks for one, and the `ThreadInformation` that combines them with the process default.
class Scene : public Object
{
    Q_OBJECT
    Q_PROPERTY(bool individualNrOfThreads READ individualNrOfThreads WRITE setIndividualNrOfThreads)
    Q_PROPERTY(int threads READ threads WRITE setThreads)

public:
    explicit Scene(QObject* parent = nullptr);

    bool individualNrOfThreads() const { return m_IndividualNrOfThreads; }
    /// Stores the flag and recomputes the scene's thread count.
    void setIndividualNrOfThreads(bool individual);
    int threads() const { return m_Threads; }
    /// Stores `threads` clamped to between 1 and the processor count and recomputes the thread count.
    void setThreads(int threads);

    ThreadInformation& threadInformation() { return m_ThreadInformation; }
    const ThreadInformation& threadInformation() const { return m_ThreadInformation; }

private:
    ThreadInformation m_ThreadInformation;
    bool m_IndividualNrOfThreads = false;
    int m_Threads = 1;
};

} // namespace Merix::Core
