#pragma once

#include "core/utility/file_replacement.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <optional>
#include <vector>

namespace Merix::Core::Storage {

/// One change of a scene's stored data that touches several files, with one commit point: a save-as that renumbers,
/// rewrites or leaves out files where they are (Move and InPlace mode), a crop, a reset, a run that replaces the
/// frames after its start. A kill, a power cut, a full or read-only disk or a file size limit at any step leaves the
/// stored data as they were or as changed, never one frame's data under another's number.
///
/// Every file the change writes (a renumbered or rewritten frame, the frame record, the scene file) is first staged
/// under its staged name beside its place (stagedPath: the kind's prefix and its name) while the old files stay as
/// they are; the files that go are only noted. Until the commit point the change's mark (kJournalFile in its folder,
/// naming the change and its prefix) says that the staged files are a change under way. commit() puts every staged
/// file onto the storage, then replaces the mark by the journal, which names every staged file and every file that
/// goes: that one rename is the commit point. finish() then gives each staged file its name, removes the noted files
/// and the journal. recover(), at the
/// next opening of the folder, finishes a change whose journal is there and removes the staged files of one that was
/// cut short before its commit point.
class StagedChange
{
public:
    /// The journal's (and the mark's) name in the change's folder.
    static constexpr const char* kJournalFile = "stored_data.journal";

    /// Which staged names the change gives its files: "__saveas__" for a save-as, "__crop__" for the deletions
    /// (a crop, a reset, the frames a run replaces), "__held__" for the files a change holds (hold) before it
    /// becomes a deletion (release).
    enum class Kind { SaveAs, Deletion, Hold };

    /// What commit() or finish() reached.
    enum class Outcome {
        /// Every step is done (commit: up to finish()).
        Done,
        /// Nothing changed: failure() says why; the staged files and the mark are gone.
        NotCommitted,
        /// The journal is committed, but a later step failed twice (failure() names it): the journal stays, and
        /// recover() finishes the change at the next opening.
        Unfinished,
    };

    /// A change in `folder` (the data folder whose lock the caller holds), `what` naming it in messages ("crop").
    StagedChange(const QString& folder, Kind kind, const QString& what);
    StagedChange(const StagedChange&) = delete;
    StagedChange& operator=(const StagedChange&) = delete;
    /// Drops what was not committed.
    ~StagedChange();

    const QString& folder() const { return m_folder; }
    /// The change as messages name it ("crop").
    const QString& what() const { return m_what; }
    /// Where the file that is to become `target` is staged: the kind's prefix and its name, in its folder; the scene
    /// file beside the change's folder ("<folder>.mxscene") is staged inside the folder.
    QString stagedPath(const QString& target) const;
    /// Where a change of `kind` in this folder stages the file that is to become `target`.
    QString stagedPath(const QString& target, Kind kind) const;
    /// Why `target` cannot be given a staged file's name ("a folder is in its place"), or an empty text when
    /// nothing, a regular file or a symbolic link (replaced, never written through) is there.
    static QString targetRefusal(const QString& target);
    /// Makes the staged place of `target` ready for a writer: marks the change in its folder first, removes a file
    /// or a link left there. Empty when ready; otherwise why not (something else in the place, the system's reason,
    /// or files in the folder under staged names that no mark names, which the change then leaves alone whole).
    QString prepare(const QString& target);
    /// Where writers of staged files put them (SaveFile::placeWith): commit() puts them onto the storage together.
    SaveBatch& batch() { return m_batch; }
    /// Notes the file written whole at stagedPath(target) (handed to batch() or put in place), which becomes
    /// `target` on commit.
    void add(const QString& target);
    /// Stages the content of `source` as `target` and leaves `source` as it is: a second link to the same file, or,
    /// on a file system that makes none, a copy. Empty when staged, otherwise the reason.
    QString link(const QString& source, const QString& target);
    /// Notes a file that goes on commit, unless a staged file takes its name. Empty when its folder takes the
    /// removal; otherwise the system's reason (a read-only file system), and nothing is noted.
    QString removeLater(const QString& path);
    /// Holds what the file at `path` holds now, before anything writes it: its content is staged under its staged
    /// name as its own (link), so that the journal commit() writes gives it back, by finish() or by the next opening
    /// after a kill, whatever the writers put in its place meanwhile (they replace files whole, never in place). A
    /// change that holds files is carried out in two commits: the first one (of the holds) makes them come back; a
    /// later release() and commit() replace that journal by the change's own, whose commit point drops the holds.
    /// Until then finish() and drop() put every held file back. Empty when held, otherwise the reason.
    QString hold(const QString& path);
    /// After the commit of the holds: the change becomes `what`, a deletion, its held files are noted as files that go
    /// (their staged copies; the writers' files stay in their places), and the journal on disk keeps giving them back
    /// until the next commit() replaces it. A commit that fails puts them back (drop).
    void release(const QString& what);
    /// Files are held (hold), released or not.
    bool holds() const { return !m_held.empty(); }
    /// Nothing is staged or noted.
    bool empty() const { return m_staged.empty() && m_removals.empty(); }

    /// Puts every staged file onto the storage and commits the journal; finish() carries it out. NotCommitted when a
    /// staged file, a folder or the journal could not be put onto the storage.
    Outcome commit();
    /// Before commit(): the folder is renamed to `folder` between commit() and finish() (a save-as that moves the
    /// data), so that the journal names the scene file beside the folder's new place.
    void willMoveTo(const QString& folder);
    /// After commit(): gives every staged file its name (the scene file beside the folder last), removes the noted
    /// files, makes every name the change gave or took durable and removes the journal.
    Outcome finish();
    /// Why commit() or finish() did not reach Done: the file and the system's reason.
    const QString& failure() const { return m_failure; }
    /// Removes the staged files and the mark: every file is as it was. A journal committed but not carried out
    /// (finish() not called) is removed first, and the change never happens; nothing once finish() has begun.
    void drop();

    /// Finishes or undoes the change cut short in `folder` (the data folder of a scene, its lock held): a committed
    /// journal is carried out to its end, the staged files of a change that did not reach its commit point are
    /// removed. Empty when no change was there; otherwise the line that says what was done. Throws InvalidFileError
    /// for a journal that cannot be trusted (damaged, or naming a file outside the folder) and std::runtime_error
    /// when a step of a committed journal fails: nothing is undone then, and the next opening tries again.
    static QString recover(const QString& folder);
    /// The line an opening says of the regular files in `folder` and below that bear a staged name while no journal
    /// or mark there names a change: a change of an earlier version cut short left them, and one may hold the only
    /// copy of a frame, so they are kept (and a change that would stage beside them is refused: markFolder). Empty
    /// when there is none, or a journal or mark is there (they are its change's). `temporaries`, where given, takes in
    /// the same walk the temporary files that the engine's writes killed before their rename left (relative to the
    /// folder, links not followed, regular files only): the names of SaveFile::temporaryNameOf (".merix-tmp-<tag>.
    /// <file>"), and the last version's "stored_data.journal.new" and "SimData/frameInfo.xml.new", in the folder's
    /// own files and below the folders the engine writes (SimData, SensorData, Visualization, Resources, Collider,
    /// Misc, Transform); never a folder of the user's beside them.
    static QString unjournaledStagedFiles(const QString& folder, QStringList* temporaries = nullptr);
    /// Whether `folder` holds a committed journal (a change that recover() would finish); throws as recover does for
    /// one that cannot be trusted.
    static bool committedIn(const QString& folder);
    /// Removes the files `temporaries` of `folder` (as unjournaledStagedFiles found them), the folder's lock held: no
    /// write of a live process is under way there. Each file removed is named in the log (a debug line); the line
    /// returned, for the user, counts them, or is empty when none was removed.
    static QString removeLeftTemporaries(const QString& folder, const QStringList& temporaries);
    /// The folders of a data folder below which the engine writes, and an opening removes its temporaries: the first
    /// folder of every manager's cache path.
    static const QStringList& engineFolders();
    /// How long an opening waits for a change that another live process makes or finishes in a folder (its mark or
    /// journal there, the folder's lock held) before it refuses the folder: a minute, or what a test set.
    static std::chrono::milliseconds liveChangeWait();
    static void setLiveChangeWaitForTesting(std::chrono::milliseconds wait);

private:
    struct Staged
    {
        QString staged;
        QString target;
    };

    QString markFolder();
    QByteArray journalText() const;
    /// Gives the staged files their names (those in the folder, or `outside` the ones beside it) and removes the
    /// noted files (in the folder pass); the first failure, or empty.
    QString apply(bool outside);
    /// Gives every held file its content back and removes the journal: the holds' finish, also after release().
    /// Empty, or the first failure (the journal then stays, and the next opening gives them back).
    QString putBack();
    /// Forgets every staged, noted and held file and the journal's state: the change holds nothing any more.
    void forgetFiles();

    QString m_folder;
    /// Where the folder is once finish() runs.
    QString m_finalFolder;
    Kind m_kind;
    QString m_what;
    SaveBatch m_batch;
    std::vector<Staged> m_staged;
    std::vector<QString> m_removals;
    /// The files held (hold), until the journal of the change's own commit replaces that of the holds.
    std::vector<Staged> m_held;
    /// The files the holds' journal removes (made where none was), until it is replaced.
    std::vector<QString> m_heldRemovals;
    /// The journal on disk gives the held files back (the holds' commit, released or not).
    bool m_heldCommitted = false;
    bool m_released = false;
    /// The mark is written (the first staged place marks the folder).
    bool m_marked = false;
    /// Why the folder takes no change (files under staged names that no mark names), once looked at: empty when it
    /// takes one.
    std::optional<QString> m_unjournaled;
    bool m_committed = false;
    /// finish() has begun: the change is carried out, now or by the next opening.
    bool m_applying = false;
    QString m_failure;
};

} // namespace Merix::Core::Storage
