#pragma once

#include "core/utility/host_build_check.h"

// A write that reaches the file size limit ("ulimit -f", RLIMIT_FSIZE) raises SIGXFSZ, whose default action ends the
// process at once, with no word and with the file cut short. The engine's writers report a failed write with the
// system's reason ("(File too large)"), as they report a full disk; that needs the signal not to end the process.

namespace Merix::Core {

/// Ignores SIGXFSZ in the process when it is at its default action, so that a write past the limit fails with EFBIG
/// ("File too large") instead; a handler or setting of the host's own is kept as it is. Called by
/// MerixCore::initializeCore (and by the programs that run without it, merix_mpi_run) before any thread starts.
/// Programs the process starts meanwhile inherit the ignored signal, as those of a Python script do.
void ignoreFileSizeSignal();

/// Gives SIGXFSZ its default action back when ignoreFileSizeSignal ignored it and nobody changed it since.
/// Called by MerixCore::shutdownCore.
void restoreFileSizeSignal();

} // namespace Merix::Core
