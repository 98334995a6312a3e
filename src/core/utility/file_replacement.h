#pragma once

#include "core/utility/file_kind.h"
#include "core/utility/file_write_channel.h"

#include <QtCore/QFile>
#include <QtCore/QString>

#include <memory>
#include <optional>
#include <ostream>
#include <vector>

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

class SaveBatch;

/// A file written whole beside its place and given its name only once every byte is on the storage, so that a
/// crash, a full disk or a cancelled write leaves the old content. The one way the engine makes or replaces a file:
/// unlike QSaveFile it never writes through a link that the rule (LinkInPlace) does not follow, and it never
/// replaces a folder, a device, a FIFO or a socket. fileName() is the path; until commit() the bytes go to a file of
/// no name in the folder of the file they replace (O_TMPFILE), which gets the path's name after its sync (linked
/// into a free place, or linked beside it and renamed over what is there), or, on a file system that makes no such
/// file, to a named temporary file there that is renamed into place.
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
    /// The temporary file gets this name in the target's folder instead of a name of its own, where one is named:
    /// on a file system without files of no name, and for the moment between its link beside the target and the
    /// rename over it. A file or a link of that name left by an earlier write is removed when the file is opened.
    void setTemporaryName(const QString& name);
    /// Before open(): commit() checks the content and hands the file to `batch`, which puts it onto the storage and
    /// in place with the others (SaveBatch::place); until then the target keeps what it holds.
    void placeWith(SaveBatch& batch) { m_batch = &batch; }

    /// Makes the temporary file for writing (`mode` holds WriteOnly, with Text or Unbuffered). False, with nothing
    /// made, when something other than a regular file is in the place (or at the end of a followed link), when an
    /// existing file there is not writable, or when the folder takes no new file; errorString() tells why ("a FIFO
    /// is in its place", "Read-only file system").
    bool open(OpenMode mode) override;
    /// Puts the written content in place: flushes it, waits until it is on the storage, then gives it the target's
    /// name. False, with the target as it was and the temporary file removed, when a write failed, the writing was
    /// cancelled or the naming did not happen; errorString() then tells why as the system gave it ("No space left on
    /// device", "File too large"). With a batch (placeWith), true once the content is written whole and handed over.
    bool commit();
    /// The next commit() puts nothing in place.
    void cancelWriting();
    /// The file that commit() replaces: the path itself, or the regular file a followed link leads to.
    const QString& targetPath() const { return m_target; }
    /// The path, also while the file is open (QFile opened on a descriptor names none).
    QString fileName() const override { return m_path; }

    /// QFile's, keeping the system's reason when the buffered bytes cannot be written.
    bool flush();
    bool seek(qint64 offset) override;

    /// The name a temporary file of the engine gets beside the file `fileName`: ".merix-tmp-<tag>.<fileName>", `tag`
    /// small letters and digits (a random one of 6 or 7 for a SaveFile's own, a word for one a writer names:
    /// setTemporaryName). No user names a file so: an opening removes the ones a kill left, and nothing else.
    static QString temporaryNameOf(const QString& fileName, const QString& tag);
    /// Whether `fileName` is of that form.
    static bool isTemporaryName(const QString& fileName);

    /// Every SaveFile opened from now on writes to a named temporary file, as on a file system that makes no file
    /// of no name (`named` true), or takes the unnamed one where it can again (false). For the tests of both ways.
    static void useNamedTemporaryFilesForTesting(bool named);

protected:
    /// QFile's, keeping the system's reason of a failed or short write (QFile gives none for a write cut short
    /// by a full disk or a file size limit).
    qint64 writeData(const char* data, qint64 size) override;

private:
    bool refuse(const QString& reason);
    /// Keeps errno as the reason of a failed write; returns `done`.
    bool noteWrite(bool done);

    QString m_path;
    LinkInPlace m_links;
    std::optional<QString> m_followedLinkTarget;
    QString m_temporaryName;
    QString m_target;
    /// The named temporary file; empty for one of no name.
    QString m_temporary;
    /// The open file has no name yet.
    bool m_unnamed = false;
    /// Something was in the target's place at open(): the file is named beside it and renamed over it.
    bool m_replaces = false;
    bool m_cancelled = false;
    /// errno of the first write that failed; 0 while none did.
    int m_writeError = 0;
    SaveBatch* m_batch = nullptr;
};

/// Files written whole that are put in place together, for a writer of many files at once (a save-as): every
/// SaveFile handed to it (SaveFile::placeWith) is checked at its commit() and held without its name; place() puts
/// all of them onto the storage first and then names each in the order they were committed, so that the waits for
/// the storage overlap instead of coming one file after another. At most kHeld files are held open: the commit of
/// the next one places those first. Files not placed when the batch ends are dropped, and their places keep what
/// they held.
class SaveBatch
{
public:
    /// A file that could not be put in place: its path as the writer named it and the system's reason.
    struct Failure
    {
        QString path;
        QString reason;
    };

    static constexpr std::size_t kHeld = 128;

    SaveBatch();
    SaveBatch(const SaveBatch&) = delete;
    SaveBatch& operator=(const SaveBatch&) = delete;
    /// Drops the files not placed.
    ~SaveBatch();

    /// Puts every file held in place; false when one or more could not be, here or when the batch placed its files
    /// as it filled (failures() names them).
    bool place();
    /// Drops the files held: none of them is put in place.
    void drop();
    /// The files that could not be put in place so far, in order.
    const std::vector<Failure>& failures() const { return m_failures; }

private:
    friend class SaveFile;
    struct Held
    {
        /// A descriptor of the written file, owned by the batch.
        int descriptor = -1;
        /// The named temporary file; empty for one of no name.
        QString temporary;
        QString temporaryName;
        QString target;
        QString path;
        bool replaces = false;
    };
    void hold(Held held);

    std::vector<Held> m_held;
    std::vector<Failure> m_failures;
};

/// Writes a file that replaces the one at a path as a whole, through a stream: a SaveFile whose bytes go to a
/// temporary file in the same folder, which takes the path's place in one step only once all of them are written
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
    /// Before open(): the new file is put in place with the others of `batch` (SaveFile::placeWith).
    void placeWith(SaveBatch& batch) { m_file->placeWith(batch); }
    /// Where the new content goes; between a successful open() and commit() or discard().
    std::ostream& stream() { return *m_stream; }
    /// Flushes the stream and puts the new file in place. False, with the file at the path unchanged, when a
    /// write failed or the file could not be given its name.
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

/// Copies the open regular file `input` whole into `output` (opened here, with the input's permissions before it has
/// its name; a sparse file's holes stay holes) and puts the copy in place only when it holds every byte: an empty
/// text on success, else the reason, with the file at the output's path as it was.
QString copyWhole(QFile& input, SaveFile& output);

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

/// Waits until the entries of `folder` (names made, renamed or removed there) are on the storage, as a change that
/// names files in several steps needs before its next step: empty when they are, otherwise the system's reason.
QString syncFolder(const QString& folder);

/// A solver data file that could not be written: the critical message and IoFailure "Writing solver data to disk
/// failed for file location: <path> (<reason>)", with the writer's reason (FileReplacement::errorString) or "it
/// has no place on disk" for an empty path.
[[noreturn]] void throwSolverDataWriteFailure(const QString& path, const QString& reason);

} // namespace Merix::Core
