#pragma once

#include "core/utility/host_build_check.h"

// Why a scene file cannot be opened, found before anything reads it: every host that opens scenes (the scripting
// module, merix_mpi_run) tells the same cause in the same words. A FIFO or a device is refused here, since a reader
// would wait for a writer (or read) without end.

#include <QtCore/QString>

#include <optional>

namespace Merix::Core {

struct SceneFileRefusal
{
    /// Nothing is at the path (or it is empty): the hosts raise their file-not-found error for it.
    bool missing = false;
    /// "Cannot open the scene file "<path>": <cause>", the cause being "it does not exist.", "it is a folder.",
    /// "it is a FIFO, not a regular file." (a device, a socket), or "it cannot be read (<the system's reason>).".
    QString text;
};

/// The refusal of the scene file at `path`; nothing when it is a regular file this process may read.
std::optional<SceneFileRefusal> sceneFileRefusal(const QString& path);

/// Throws the refusal of `path` when it has one, after a critical log message with its text: FileNotFoundError for a
/// missing file, InvalidFileError otherwise.
void refuseUnopenableSceneFile(const QString& path);

} // namespace Merix::Core
