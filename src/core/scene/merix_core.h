#pragma once

#include "core/utility/version.h"

// libstdc++'s debug mode gives the standard containers another layout, and the library, built without it, passes them
// in its interface: a host built with it would crash at its first call, so it is refused where every host starts.
#if defined(_GLIBCXX_DEBUG)
#error "libMerixCore is built without _GLIBCXX_DEBUG: build the host without it (_GLIBCXX_ASSERTIONS keeps the checks)"
#endif

namespace Merix::Core {

/// Entry facade of the library: the host calls initializeCore once before it creates any scene.
class MerixCore
{
public:
    MerixCore() = delete;

    /// Creates the session log, installs it as Qt's message handler, registers the value types and starts the
    /// thread settings (ExecutableSettings::initUnlessDone(true)): scenes made afterwards compute on the threads the
    /// process is given (its CPU set, or OMP_NUM_THREADS when set). A host that called ExecutableSettings::init (for
    /// its own binding choice) or setDefaultNumberOfThreads before keeps what it set; a scene's
    /// threadInformation().threads() is the count it runs with. Call it once the host's QCoreApplication exists.
    static void initializeCore();
    /// Says goodbye in the log; a session that logged no critical or fatal message is then kept as
    /// "Merix_LastSessionWithoutErrors[_rank].log.htm" in its log directory (replacing the previous copy). Only this
    /// process's own session file is renamed: another process's, and the copy when this one wrote no file, stay.
    /// Qt's default message handler applies again afterwards.
    static void shutdownCore();
    /// Registers the value types with Qt's meta-type system under their fixed names and keeps
    /// their ids in VariantIds. Registering again returns the same ids.
    static void registerCustomQVariantTypes();
    /// BuildInfo::buildVersion(): the version scene files are compared with.
    static Version getVersion();
};

} // namespace Merix::Core
