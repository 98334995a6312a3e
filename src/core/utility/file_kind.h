#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QIODevice>
#include <QtCore/QString>

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <optional>

class QFile;
class QFileDevice;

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
    /// "it does not exist.", "it is a folder.", "it is a FIFO, not a regular file." (a device, a socket), "it is a
    /// symbolic link that leads round in a circle.", or "it cannot be read (<the system's reason>)."
    QString cause;
    /// Something other than a regular file is there (a folder, a FIFO, a device, a socket, a link circle).
    bool notRegular = false;
};

/// The refusal of reading `path`; nothing when it is a regular file (directly or through symbolic links) this process
/// may read.
std::optional<FileReadRefusal> fileReadRefusal(const QString& path);

/// fileReadRefusal's cause when something other than a regular file is at `path` (a folder, a FIFO, a device, a socket,
/// or a link to one); empty when nothing or a regular file is there. For readers that treat a missing or unreadable
/// file their own way.
QString notRegularFileCause(const QString& path);

// The one way the engine opens a file to read it (every form below, and nothing else in the core or the module: CI's
// check-file-reads.py holds the tree to it). What is no regular file is refused before anything opens it, so that a
// FIFO never keeps a reader waiting for a writer, a device such as /dev/zero is never read without end (nor opened,
// which some devices take as an order) and a folder is never taken for empty data; the open file is checked once more
// by its descriptor where the form has one. Without `refusal` such a file is warned of, "The data file "<path>" is
// not read: <cause>" (notRegularFileCause), and a missing or unreadable one is not; with it nothing is logged and
// the refusal is there (missing, "it does not exist."; or its cause) for the reader to tell in its own words. A
// Qt resource (":/...") is opened as it is: it is part of the library.

/// Opens `file` for binary reading at `path`. Whether `file` is open.
bool openDataFile(std::ifstream& file, const QString& path, FileReadRefusal* refusal = nullptr);

/// Opens `file` at `path` with `mode`: QIODevice::ReadOnly, or ReadWrite for a file patched in place (with
/// ExistingOnly, so that nothing is made), with Text or Unbuffered as the reader needs. Whether `file` is open.
bool openDataFile(QFile& file, const QString& path, QIODevice::OpenMode mode = QIODevice::ReadOnly,
    FileReadRefusal* refusal = nullptr);

/// Opens `path` for binary reading as a C stream (libpng, the Ogawa reader, the mesh importer's files); null
/// when refused or not opened. The caller closes it.
std::FILE* openDataFileStream(const QString& path, FileReadRefusal* refusal = nullptr);

/// Copies the content of `input`, a regular file open for reading, to `output` from its position on, which both are
/// at: the bytes the file holds, and its holes as holes (a sparse file's copy is as sparse, where writing out its
/// zero bytes would fill a disk with gigabytes of nothing). `output` ends as long as `input`. Empty when copied;
/// otherwise why not: the reader's or the writer's reason (fileSystemReason for the writer).
QString copyFileContent(QFile& input, QFileDevice& output);

/// Copies the regular file `source` to `target` (a new file: an existing target is refused, as QFile::copy does),
/// reading it through openDataFile; what is not a regular file is not copied. Empty when copied; otherwise why not
/// (the refusal's cause, or the system's reason), and nothing is left at `target`.
QString copyDataFile(const QString& source, const QString& target);

/// Why the content of the open regular file `file` cannot be text, as text readers (CSV tables, VDA-FS, OBJ and
/// ASCII meshes) refuse it before they read a line: it has holes (stretches no disk block holds, which read as zero
/// bytes: a sparse file made by truncate), or a zero byte among its first 64 KiB. Text holds no zero byte, so
/// neither can be a table's or a mesh's, and a reader would otherwise take a 20 GB hole for one endless line.
/// Empty for a file that may be text. The position of `file` is kept.
QString notTextCause(QFile& file);

/// Whether the regular file open as `descriptor` has holes: a stretch before its end that the file system stores
/// no data for (lseek's SEEK_HOLE). False where the file system cannot tell. The descriptor's position is kept.
bool hasHoles(int descriptor);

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
