#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QDir>
#include <QtCore/QString>

namespace Merix::Core {
class SaveBatch;
}

namespace Merix::Core::Storage {

/// Re-writes a particle buffer file compressed within `allowedError` under the target name; true when the
/// compressed file is in place. The output goes to a temporary file in the target folder (".merix-tmp-compress.<target
/// name>" where it is named: SaveFile::setTemporaryName) that replaces the target in one step, so the source may be the
/// target itself. On any failure source and target are left as they were and the temporary file is removed; an
/// exception of the stream writer is this file's failure too. With `batch` the compressed file is put in place with the
/// batch's others (SaveBatch::place), and true means that it was written whole.
/// Refuses, with a warning, files of the old format (tag below 0xF001F003) and reference files (0xF001F005).
/// `writeFailure`, when given, receives why the compressed file could not be written (the system's reason, such as a
/// full disk, or the stream writer's text) or why its source, a particle file by its tag, cannot be read (damaged);
/// it stays empty when the source was refused or the file is in place.
bool compressBuffer(const QDir& sourceDirectory, const QString& sourceName, const QDir& targetDirectory,
    const QString& targetName, float allowedError, QString* writeFailure = nullptr, SaveBatch* batch = nullptr);

} // namespace Merix::Core::Storage
