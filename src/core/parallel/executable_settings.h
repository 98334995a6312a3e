#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QObject>
#include <QtCore/QString>

namespace Merix::Core {

/// True when the environment holds `name`, even with an empty value.
bool isEnvironmentVarSet(const char* name);

/// What the process as a whole was given: the resource directory, the default thread count and whether
/// scenes may ask for their own. Other subsystems read the fields directly.
class ExecutableSettings : public QObject
{
    Q_OBJECT

public:
    /// The process-wide instance, made on first use.
    static ExecutableSettings* Instance();

    /// Starts the CPU topology (hwloc from "lib_alt" of `resourcePath`, which defaults to the application
    /// directory, else the system's hwloc, else no thread binding) and sets `defaultNumberOfThreads` from the
    /// processor count, or from OpenMP's maximum when OMP_NUM_THREADS is set. Emits nothing, throws nothing.
    void init(bool bindThreads);
    /// init(bindThreads) unless init ran already; a default count the host set before is kept. What
    /// MerixCore::initializeCore calls, so that every host gets the threads its process is given.
    void initUnlessDone(bool bindThreads);
    /// Whether init ran.
    bool initialized() const { return m_initialized; }
    /// Stores `numThreads` unvalidated (scenes clamp it) and always emits `threadsChanged`.
    void setDefaultNumberOfThreads(int numThreads);

    bool hostModeFlag = false;
    QString resourcePath;
    bool allowSceneThreadCount = true;
    int defaultNumberOfThreads = 1;
    /// Set only by a host: solvers then take no spacing from their neighbours and loaders skip their
    /// adjustments.
    bool inhibitFlag = false;
    /// Frame files of particle solvers: columns a solver lacks are skipped instead of being added as
    /// non-persistent columns. Off; nothing in the engine turns it on.
    bool ignoreUnknownFrameDataBuffers = false;

Q_SIGNALS:
    void threadsChanged();

private:
    ExecutableSettings() = default;

    bool m_initialized = false;
    /// setDefaultNumberOfThreads was called: the host's count.
    bool m_defaultSetByHost = false;
};

} // namespace Merix::Core
