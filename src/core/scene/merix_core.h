#pragma once

#include "core/utility/host_build_check.h"
#include "core/utility/version.h"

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
    /// threadInformation().threads() is the count it runs with. SIGXFSZ, when at its default action, is ignored from
    /// here to shutdownCore (ignoreFileSizeSignal): a data file that reaches the file size limit fails with its
    /// message ("(File too large)") instead of ending the host. Call it once the host's QCoreApplication exists.
    static void initializeCore();
    /// Says goodbye in the log; a session that logged no critical or fatal message is then kept as
    /// "Merix_LastSessionWithoutErrors[_rank].log.htm" in its log directory (replacing the previous copy). Only this
    /// process's own session file is renamed: another process's, and the copy when this one wrote no file, stay.
    /// Qt's default message handler applies again afterwards, and SIGXFSZ its default action when initializeCore
    /// ignored it.
    static void shutdownCore();
    /// Registers the value types with Qt's meta-type system under their fixed names and keeps
    /// their ids in VariantIds. Registering again returns the same ids.
    static void registerCustomQVariantTypes();
    /// BuildInfo::buildVersion(): the version scene files are compared with.
    static Version getVersion();
};

} // namespace Merix::Core
