#pragma once

#include "core/utility/file_kind.h"
#include "core/utility/file_write_channel.h"

#include <QtCore/QFile>
#include <QtCore/QString>

#include <memory>
#include <optional>
#include <ostream>

namespace Merix::Core {

// Every file the engine writes is opened here: SaveFile (and FileReplacement over it) for a file written whole,
// openForUpdate for the in-place updates of caches and histories, openForAppending and createNewFile for the session
// log and the lock file. scripts/check-file-writes.py keeps every other way of opening a file for writing out of the
// library and the module.

/// What a writer does with a symbolic link in its file's place.
enum class LinkInPlace {
    /// Inside the folder of a scene of this process (SceneFolders) the new file takes the link's place, so that
    /// nothing is written wherever a link planted in a scene folder leads. Elsewhere, on a path a user named, the
    /// regular file a link leads to is written, as a link the user made means; a link to anything else or to nothing
    /// is refused there.
    ByFolder,
    /// The new file takes the link's place wherever it is.
    Replace,
};

/// A file written whole beside its place and put there in one rename once every byte is on the storage, so that a
/// crash, a full disk or a cancelled write leaves the old content. The one way the engine makes or replaces a file:
/// unlike QSaveFile it never writes through a link that the rule (LinkInPlace) does not follow, and it never
/// replaces a folder, a device, a FIFO or a socket. fileName() is the path; the bytes go to a temporary file in the
/// folder of the file they replace until commit().
class SaveFile : public QFile
{
public:
    explicit SaveFile(const QString& path, LinkInPlace links = LinkInPlace::ByFolder);
    SaveFile(const SaveFile&) = delete;
    SaveFile& operator=(const SaveFile&) = delete;
    /// Removes the temporary file unless the content was committed.
    ~SaveFile() override;

    /// A link in the place whose end is the regular file at `canonicalPath` is written through (that file is
    /// replaced), one that leads elsewhere takes the rule of LinkInPlace::Replace: for the scene file, whose link is
    /// the user's choice of where it lives as long as it leads where it led when the scene was read or saved.
    void followLinkOnlyTo(const QString& canonicalPath);
    /// The temporary file gets this name in the target's folder instead of a name of its own; a file or a link of
    /// that name left by an earlier write is removed first.
    void setTemporaryName(const QString& name);

    /// Makes the temporary file for writing (`mode` holds WriteOnly, with Text or Unbuffered). False, with nothing
    /// made, when something other than a regular file is in the place (or at the end of a followed link), when an
    /// existing file there is not writable, or when the folder takes no new file; errorString() tells why ("a FIFO
    /// is in its place", "Read-only file system").
    bool open(OpenMode mode) override;
    /// Puts the written content in place: flushes it, waits until it is on the storage, then renames the temporary
    /// file over the target. False, with the target as it was and the temporary file removed, when a write failed,
    /// the writing was cancelled or the rename did not happen.
    bool commit();
    /// The next commit() puts nothing in place.
    void cancelWriting();
    /// The file that commit() replaces: the path itself, or the regular file a followed link leads to.
    const QString& targetPath() const { return m_target; }

private:
    bool refuse(const QString& reason);

    LinkInPlace m_links;
    std::optional<QString> m_followedLinkTarget;
    QString m_temporaryName;
    QString m_target;
    QString m_temporary;
    bool m_cancelled = false;
};

/// Writes a file that replaces the one at a path as a whole, through a stream: a SaveFile whose bytes go to a
/// temporary file in the same folder, which takes the path's place in one rename only once all of them are written
/// and on the storage; until then, and whenever a write fails or the writer discards its work, the file at the path
/// keeps its content. Every writer of the engine that replaces a saved file through a stream goes through here.
class FileReplacement
{
public:
    explicit FileReplacement(const QString& path, FileWriteChannel& channel = FileWriteChannel::direct());
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    /// Discards the work unless it was committed.
    ~FileReplacement();

    /// False when no temporary file can be made beside the path (a missing or read-only folder, a file there
    /// that is not writable) and when something other than a regular file is at the path: a folder, a device, a
    /// pipe, or a link that SaveFile does not replace and that leads to none of them.
    bool open();
    /// Before open(): the temporary file's name in the folder (SaveFile::setTemporaryName).
    void setTemporaryName(const QString& name) { m_file->setTemporaryName(name); }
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
    std::unique_ptr<SaveFile> m_file;
    FileWriteChannel& m_channel;
    std::unique_ptr<ChannelStreamBuffer> m_buffer;
    std::unique_ptr<std::ostream> m_stream;
    QString m_error;
};

/// Whether a symbolic link is at `path` that the writers put their file in the place of rather than follow (a link
/// inside a scene's folder): an in-place update refuses it, and a writer that would update writes the file anew.
bool isReplacedLink(const QString& path);

/// Opens a save file for writing as every replacing writer does (SaveFile::open). `mode` adds to
/// QIODevice::WriteOnly (QIODevice::Text, say).
bool openReplacing(SaveFile& file, QIODevice::OpenMode mode = QIODevice::WriteOnly);

/// Puts the new content of an open save file in place only when, after a flush, the file holds exactly `size`
/// bytes: after a short write to a full disk the commit alone can still report success. Otherwise the writing is
/// cancelled, the temporary file removed and the file at the path keeps its content. False when nothing was put in
/// place.
bool commitWhole(SaveFile& file, qint64 size);
/// As above for a file written front to back, whose size is its write position: the bytes the file accepted, so the
/// caller still checks the count each write returns.
bool commitWhole(SaveFile& file);

/// Opens the existing regular file `file.fileName()` for reading and writing in place (unbuffered), for the caches and
/// histories that append blocks and patch their records. Nothing is created. Inside a scene's folder a link in the
/// place is refused rather than followed (the caller writes the file anew, which replaces the link); a folder, a
/// device, a FIFO or a socket is refused anywhere. False when refused or not opened, with why in `reason` when given.
bool openForUpdate(QFile& file, QString* reason = nullptr);

/// A descriptor for appending to the regular file at `path`, made when missing (`create`); -1 with errno set when it
/// cannot be opened or is no regular file (ENOTSUP then). Inside a scene's folder a link in the place is refused
/// (ELOOP). For the session log, whose entries go out one write each.
int openForAppending(const QString& path, bool create);

/// A descriptor of a new file made at `path` for writing, never through a link and never over anything there
/// (EEXIST); `flags` adds to O_WRONLY (O_NONBLOCK). -1 with errno set otherwise. For files made once and only
/// taken over by their maker, such as a session log's and a lock file.
int createNewFile(const QString& path, int flags = 0);

/// A solver data file that could not be written: the critical message and IoFailure "Writing solver data to disk
/// failed for file location: <path> (<reason>)", with the writer's reason (FileReplacement::errorString) or "it
/// has no place on disk" for an empty path.
[[noreturn]] void throwSolverDataWriteFailure(const QString& path, const QString& reason);

} // namespace Merix::Core
