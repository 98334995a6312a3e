#pragma once

#include "core/utility/host_build_check.h"

namespace Merix::Core {

/// What a scene's thread count is made of, as the owning scene reports it. The parallel runtime sits
/// below the scene and knows it only through this interface.
class ThreadCountSource
{
public:
    /// Whether the scene asks for a thread count of its own ("individualNrOfThreads").
    virtual bool individualNrOfThreads() const = 0;
    /// The scene's own thread count ("threads").
    virtual int threads() const = 0;
    /// The count the simulation uses was set; the scene's statistics show it.
    virtual void simThreadsChanged() = 0;

protected:
    ~ThreadCountSource() = default;
};

/// One scene's thread count: the process default, or the scene's own count when it asks for one and the
/// process allows it (the smaller of the two), always between 1 and the processor count.
class ThreadInformation
{
public:
    /// `source` is the owning scene (not owned); null uses the process default alone.
    explicit ThreadInformation(ThreadCountSource* source);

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
    ThreadCountSource* m_pSource;
};

} // namespace Merix::Core
