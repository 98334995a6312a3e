#pragma once

#include <QtCore/QString>

#include <iosfwd>
#include <optional>

namespace Merix::Core {

/// Whether `path` names a regular file, directly or through symbolic links. Readers refuse everything else: a
/// folder, a device such as /dev/zero (which never ends), a pipe or a socket has no size to read up to.
bool isRegularFile(const QString& path);

/// Why the file at `path` cannot be read, found before anything opens it: every reader of stored data (the scene
/// file, frames, records, histories, settings) tells the same cause in the same words. A FIFO or a device is refused
/// here, since a reader would wait for a writer (or read) without end.
struct FileReadRefusal
{
    /// Nothing is at the path (or it is empty); readers treat a missing file their own way.
    bool missing = false;
    /// "it does not exist.", "it is a folder.", "it is a FIFO, not a regular file." (a device, a socket), or "it cannot
    /// be read (<the system's reason>)."
    QString cause;
};

/// The refusal of reading `path`; nothing when it is a regular file (directly or through symbolic links) this process
/// may read.
std::optional<FileReadRefusal> fileReadRefusal(const QString& path);

/// fileReadRefusal's cause when something other than a regular file is at `path` (a folder, a FIFO, a device, a socket,
/// or a link to one); empty when nothing or a regular file is there. For readers that treat a missing or unreadable
/// file their own way.
QString notRegularFileCause(const QString& path);

/// Opens `file` for binary reading at `path` (UTF-8), as the scene file is opened: what is no regular file is refused
/// before anything opens it, with a warning "The data file "<path>" is not read: <cause>" (notRegularFileCause), and
/// counts as a file that cannot be opened. Whether `file` is open.
bool openDataFile(std::ifstream& file, const QString& path);

/// Whether a writer may put a new file at `path` by renaming a temporary file over it: nothing is there yet, or
/// a regular file is (directly or through symbolic links, which the writer follows). A device, a folder, a pipe,
/// a socket or a link that leads to none of them or to nothing is refused, so that a rename never replaces it.
bool isReplaceablePath(const QString& path);

/// What is at `path` itself (a last link is not followed), as messages name it: "nothing", "a regular file", "a
/// folder", "a FIFO", "a socket", "a device", "a symbolic link" or "a file of unknown kind".
QString fileKindName(const QString& path);

/// Why a file at `path` could not be made or written, as the system sees it: its folder refuses writing (a
/// read-only file system, no permission) or its file system is full. Qt reports a short write to a full disk as an
/// "Unknown error"; `deviceText` (the writer's own text) stands when the system sees no cause, and "the system gave
/// no reason" when that is empty or unknown too.
QString fileSystemReason(const QString& path, const QString& deviceText);

} // namespace Merix::Core
