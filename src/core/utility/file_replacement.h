#pragma once

#include "core/utility/file_write_channel.h"

#include <QtCore/QSaveFile>
#include <QtCore/QString>

#include <memory>
#include <ostream>

namespace Merix::Core {

/// Writes a file that replaces the one at a path as a whole. The bytes go to a temporary file in the same
/// folder, which takes the path's place in one rename only once all of them are written and on the
/// storage; until then, and whenever a write fails or the writer discards its work, the file at the path
/// keeps its content. Every writer of the engine that replaces a saved file goes through here.
class FileReplacement
{
public:
    explicit FileReplacement(const QString& path, FileWriteChannel& channel = FileWriteChannel::direct());
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    /// Discards the work unless it was committed.
    ~FileReplacement();

    /// False when no temporary file can be made beside the path (a missing or read-only folder, a file there
    /// that is not writable) and when something other than a regular file is at the path (see
    /// isReplaceablePath: a folder, a device, a pipe, a link to none of them).
    bool open();
    /// Where the new content goes; between a successful open() and commit() or discard().
    std::ostream& stream() { return *m_stream; }
    /// Flushes the stream and puts the new file in place. False, with the file at the path unchanged, when a
    /// write failed or the rename did not happen.
    bool commit();
    /// Drops the temporary file; the file at the path stays as it was.
    void discard();
    /// Why open() or commit() failed, as the system gave it ("Read-only file system", "No space left on device")
    /// or what is in the file's place ("a folder is in its place"); empty before a failure.
    const QString& errorString() const { return m_error; }

private:
    /// Destroying an uncommitted save file removes its temporary file.
    std::unique_ptr<QSaveFile> m_file;
    FileWriteChannel& m_channel;
    std::unique_ptr<ChannelStreamBuffer> m_buffer;
    std::unique_ptr<std::ostream> m_stream;
    QString m_error;
};

/// Opens a save file for writing as every replacing writer does: never writing in place, and only where
/// isReplaceablePath allows a rename, so that no folder, device, pipe or socket is ever replaced by a regular
/// file. False, with nothing made, otherwise. `mode` adds to QIODevice::WriteOnly (QIODevice::Text, say).
bool openReplacing(QSaveFile& file, QIODevice::OpenMode mode = QIODevice::WriteOnly);

/// Puts the new content of an open save file in place only when, after a flush, the file holds exactly `size`
/// bytes: after a short write to a full disk the commit alone can still report success. Otherwise the writing is
/// cancelled, the temporary file removed and the file at the path keeps its content. False when nothing was put in
/// place.
bool commitWhole(QSaveFile& file, qint64 size);
/// As above for a file written front to back, whose size is its write position: the bytes the file accepted, so the
/// caller still checks the count each write returns.
bool commitWhole(QSaveFile& file);

/// A solver data file that could not be written: the critical message and IoFailure "Writing solver data to disk
/// failed for file location: <path> (<reason>)", with the writer's reason (FileReplacement::errorString) or "it
/// has no place on disk" for an empty path.
[[noreturn]] void throwSolverDataWriteFailure(const QString& path, const QString& reason);

} // namespace Merix::Core
