#pragma once

namespace Merix::Core {

class Scene;

/// One scene's thread count: the process default, or the scene's own count when it asks for one and the
/// process allows it (the smaller of the two), always between 1 and the processor count.
class ThreadInformation
{
public:
    explicit ThreadInformation(Scene* scene);

    int threads() const { return m_Threads; }
    int simThreads() const { return m_SimThreads; }

    /// Clamps and stores `numThreads`, updates `simThreads` and makes it OpenMP's thread count.
    void setThreads(int numThreads);
    /// `simThreads` := `threads`; the scene's statistics show it, so they are marked changed.
    void updateSimThreads();
    /// Recomputes the count from the process default and the scene's "individualNrOfThreads" and "threads".
    void updateNumThreads();

private:
    int m_Threads = 1;
    int m_SimThreads = 1;
    Scene* m_pScene;
};

} // namespace Merix::Core
