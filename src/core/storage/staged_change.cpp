// One commit point for a change of the stored data that touches several files: the staged files, the mark and the
// journal, and the recovery of a change cut short.
#include "core/storage/staged_change.h"

#include "core/storage/storage_helpers.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace Merix::Core::Storage {

namespace {

const QString kHeader = QStringLiteral("Merix stored data change 1");
/// What the last version added to the journal's name while it was written, before it replaced the mark.
constexpr const char* kUnfinishedSuffix = ".new";
/// A journal longer than this, or naming more files, was not written by a change of a scene folder: a change of
/// 700,000 files writes some 64 MiB.
constexpr qint64 kLargestJournal = qint64(64) << 20;
constexpr std::size_t kMostEntries = std::size_t(1) << 20;

QString reasonOf(int error)
{
    return QString::fromStdString(systemReason(error));
}

QString prefixOf(StagedChange::Kind kind)
{
    switch (kind) {
    case StagedChange::Kind::SaveAs:
        return QStringLiteral("__saveas__");
    case StagedChange::Kind::Hold:
        return QStringLiteral("__held__");
    default:
        return QStringLiteral("__crop__");
    }
}

/// Whether `prefix` is the staged names' prefix of a kind of change.
bool isPrefixOfAKind(const QString& prefix)
{
    return prefix == prefixOf(StagedChange::Kind::SaveAs) || prefix == prefixOf(StagedChange::Kind::Deletion)
        || prefix == prefixOf(StagedChange::Kind::Hold);
}

bool exists(const QString& path)
{
    struct stat status
    { };
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

QString encoded(const QString& text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLocal8Bit(QFile::encodeName(text)), "/"));
}

QString decoded(const QString& text)
{
    return QFile::decodeName(QByteArray::fromPercentEncoding(text.toLatin1()));
}

/// The staged name of `target` for `prefix`.
QString stagedName(const QString& target, const QString& prefix)
{
    const QFileInfo info(target);
    return info.dir().absoluteFilePath(prefix + info.fileName());
}

/// Removes a file or a link; ENOENT counts as removed.
QString removed(const QString& path)
{
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return {};
    return reasonOf(errno);
}

/// Why a removal in `path`'s folder would fail (a read-only file system, no write permission), or empty.
QString removalRefusal(const QString& path)
{
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    if (::access(folder.constData(), W_OK | X_OK) == 0)
        return {};
    return reasonOf(errno);
}

/// One line of a journal: a file named from its staged name, or one removed.
struct Entry
{
    bool name = false;
    QString path;
    /// What the staged file held when the journal was written (fingerprintOf); empty in a journal of the last
    /// version, which kept none.
    QByteArray fingerprint;
};

/// A journal as read: whether it was committed, its prefix and what it names.
struct Journal
{
    bool committed = false;
    QString what;
    QString prefix;
    std::vector<Entry> entries;
};

/// `named`: how many of its files a finish cut short has given their names already, after which the data hold frames
/// of both states and moving the journal away would open them so; kThroughLink where its files were not looked at.
constexpr int kThroughLink = -1;
[[noreturn]] void refuseJournal(const QString& path, const QString& cause, int named = 0)
{
    const QString advice = named == 0 ? QStringLiteral("Move the journal away to open the scene's data as they are.")
        : named == kThroughLink
        ? QStringLiteral("Where the link is the scene's own layout (a folder on another disk), put the folder it "
                         "leads to in its place and open the scene again, which finishes the change; moving the "
                         "journal away opens the data as they are, which hold frames of both states where a finish "
                         "cut short had begun.")
        : QStringLiteral("A finish cut short gave %1 of its files their names already, so the data hold frames of "
                         "the change beside frames from before it: put back the files it names as the change staged "
                         "them (from the folder this one was copied from) and open the scene again, rather than move "
                         "the journal away.")
              .arg(named);
    throwCritical<InvalidFileError>(QStringLiteral("The journal %1 of a change of the stored data cannot be trusted: "
                                                   "%2. Nothing in its folder was changed; the scene is not opened. %3")
                                        .arg(path, cause, advice)
                                        .toStdString());
}

/// The digest that the end line of a journal gives of every byte before it: a journal whose bytes changed is refused.
QByteArray digestOf(const QByteArray& body)
{
    return QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex().left(32);
}

/// What a journal keeps of each staged file, so that a recovery commits only what the change staged and tells a staged
/// file already given its name (its target holds the same) from one that is gone (a copy that left out the names
/// beginning with "__") or changed (a copy cut short, a damaged disk): "<size>:<40 hex digits of the SHA-1 of every
/// byte>" (a guard against damage, not against a forger: the fastest of Qt's digests after MD4, 1.2 GB/s). The last
/// version kept "<size>:<16 hex digits of the SHA-256 of the first 4 KiB>", which a recovery still checks as it is; the
/// one before kept none.
constexpr qsizetype kWholeDigits = 40;
constexpr qsizetype kHeadDigits = 16;
constexpr qint64 kHeadBytes = 4096;

/// Whether `fingerprint` is of every byte (this version's) rather than of the head (the last version's).
bool isWholeFingerprint(const QByteArray& fingerprint)
{
    return fingerprint.size() - fingerprint.indexOf(':') - 1 == kWholeDigits;
}

/// The fingerprint of the regular file at `path` (a link there is none), of every byte (`whole`) or of its head;
/// empty when there is none or it cannot be read whole.
QByteArray fingerprintOf(const QString& path, bool whole = true)
{
    struct stat status
    { };
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return {};
    QFile file;
    if (!openDataFile(file, path, QIODevice::ReadOnly))
        return {};
    const qint64 size = file.size();
    QByteArray digits;
    if (whole) {
        QCryptographicHash hash(QCryptographicHash::Sha1);
        if (!hash.addData(&file) || file.pos() != size)
            return {};
        digits = hash.result().toHex();
    } else {
        digits = QCryptographicHash::hash(file.read(kHeadBytes), QCryptographicHash::Sha256).toHex().left(kHeadDigits);
    }
    return QByteArray::number(size) + ':' + digits;
}

Journal readJournal(const QString& path)
{
    QFile file;
    FileReadRefusal refusal;
    if (!openDataFile(file, path, QIODevice::ReadOnly, &refusal))
        refuseJournal(path, refusal.cause);
    // Checked before a byte is read: a received folder's journal of hundreds of megabytes is refused at once.
    if (file.size() > kLargestJournal)
        refuseJournal(path, QStringLiteral("it holds %1 bytes, more than a journal does").arg(file.size()));
    const QByteArray content = file.readAll();
    Journal journal;
    // A committed journal is written whole and ends with "end <count> <digest>": what comes before it is trusted only
    // when both match. Without an end it is the mark of a change that never reached its commit point, written without
    // waiting for the storage: cut short it may hold any beginning of its three lines, and it names no file.
    const int end = content.lastIndexOf("\nend ");
    const QByteArray body = end < 0 ? content : content.left(end + 1);
    // The lines are taken one at a time from the body, never split into a list: a journal of millions of short lines
    // costs its own bytes and what it names, up to kMostEntries.
    const QByteArray header = kHeader.toUtf8();
    const int firstEnd = body.indexOf('\n');
    const QByteArray first = body.left(firstEnd < 0 ? body.size() : firstEnd);
    if (body.isEmpty() && end < 0)
        return journal;
    if (body.isEmpty()
        || (first != header
            && ((firstEnd >= 0 && firstEnd + 1 < body.size()) || end >= 0 || !header.startsWith(first))))
        refuseJournal(path, QStringLiteral("its first line is not \"%1\"").arg(kHeader));
    int index = 0;
    for (int at = firstEnd < 0 ? body.size() : firstEnd + 1; at < body.size();) {
        ++index;
        const int next = body.indexOf('\n', at);
        const bool lastLine = next < 0 || next + 1 >= body.size();
        const QByteArray line = body.mid(at, (next < 0 ? body.size() : next) - at);
        at = next < 0 ? body.size() : next + 1;
        // The mark's lines may be cut short in the last one only.
        const bool mayBeCut = end < 0 && lastLine;
        const int blank = line.indexOf(' ');
        const QByteArray key = blank < 0 ? line : line.left(blank);
        const QByteArray value = blank < 0 ? QByteArray() : line.mid(blank + 1);
        if (key == "what" && index == 1) {
            journal.what = decoded(QString::fromUtf8(value));
        } else if (key == "prefix" && index == 2) {
            // A mark cut inside its prefix leaves the staged names unknown: an opening looks for both kinds.
            const QString prefix = QString::fromUtf8(value);
            if (isPrefixOfAKind(prefix))
                journal.prefix = prefix;
            else if (end >= 0 || !lastLine)
                refuseJournal(path, QStringLiteral("line %1 names the staged names \"%2\"").arg(index + 1).arg(prefix));
        } else if ((key == "name" || key == "remove") && index > 2 && !value.isEmpty() && end >= 0) {
            if (journal.entries.size() >= kMostEntries)
                refuseJournal(
                    path, QStringLiteral("it names more than %1 files, more than a change does").arg(kMostEntries));
            // "name <path> <fingerprint>"; a journal of the last version names the path alone.
            const int space = value.indexOf(' ');
            Entry entry { key == "name", decoded(QString::fromUtf8(space < 0 ? value : value.left(space))), {} };
            if (space >= 0) {
                entry.fingerprint = value.mid(space + 1);
                if (!entry.name || entry.fingerprint.isEmpty() || entry.fingerprint.contains(' '))
                    refuseJournal(
                        path, QStringLiteral("line %1 is \"%2\"").arg(index + 1).arg(QString::fromUtf8(line.left(80))));
            }
            journal.entries.push_back(std::move(entry));
        } else if ((key == "name" || key == "remove") && index > 2 && end < 0) {
            refuseJournal(path, QStringLiteral("it names files but has no end"));
        } else if (!mayBeCut || !QByteArray(index == 1 ? "what" : "prefix").startsWith(key)) {
            refuseJournal(
                path, QStringLiteral("line %1 is \"%2\"").arg(index + 1).arg(QString::fromUtf8(line.left(80))));
        }
    }
    if (end < 0)
        return journal;
    const QByteArray closing
        = "end " + QByteArray::number(static_cast<qulonglong>(journal.entries.size())) + ' ' + digestOf(body) + '\n';
    if (content.mid(end + 1) != closing || journal.prefix.isEmpty())
        refuseJournal(
            path, QStringLiteral("its end does not close what it names: it was changed since it was written"));
    journal.committed = true;
    return journal;
}

/// The scene file beside a data folder: "<folder>.mxscene".
QString sceneFileBeside(const QString& folder)
{
    return QDir::cleanPath(folder) + QStringLiteral(".mxscene");
}

/// The absolute path of a journal's file in `folder`, or empty for one that a journal of this folder cannot name:
/// anything outside the folder but the scene file beside it (by a relative path, or the file its link leads to),
/// the journal itself and the folder's lock file.
QString journalPath(const QString& folder, const QString& path)
{
    const QString clean = QDir::cleanPath(path);
    const QString scene = sceneFileBeside(folder);
    if (QFileInfo(clean).isAbsolute()) {
        // The scene file the user keeps elsewhere behind a link of its own: only a regular scene file.
        const QFileInfo link(scene);
        return link.isSymLink() && link.canonicalFilePath() == clean && QFileInfo(clean).isFile()
                && clean.endsWith(QStringLiteral(".mxscene"))
            ? clean
            : QString();
    }
    if (clean != path || clean.isEmpty())
        return {};
    if (clean == QStringLiteral("../") + QFileInfo(scene).fileName())
        return scene;
    if (clean.startsWith(QLatin1String("..")) || clean == QLatin1String(StagedChange::kJournalFile)
        || clean == QStringLiteral("scene.lock"))
        return {};
    return QDir(folder).absoluteFilePath(clean);
}

/// The path of `path` with every link on its way resolved, or empty when it is not there.
QString realPathOf(const QString& path)
{
    char* real = ::realpath(QFile::encodeName(path).constData(), nullptr);
    if (!real)
        return {};
    const QString result = QFile::decodeName(real);
    std::free(real);
    return result;
}

/// The folders on the way of a journal's names as they lie on disk, each looked at once in a recovery (a journal of
/// thousands of names in a few folders costs a few calls, not a resolution of every name's whole path).
class FolderLinks
{
public:
    /// For the journal of `folder` (clean and absolute).
    explicit FolderLinks(const QString& folder)
        : m_folder(folder)
        , m_realFolder(realPathOf(folder))
    { }

    /// How the file `relative` (a journal's name in the folder, clean) would lead out of the folder as it lies on
    /// disk: "the link \"<name>\", which leads to <place> outside it" for the first folder on its way that is a link
    /// to a place outside it (a folder of the scene behind a link is the user's layout, and stays usable where it
    /// leads inside); "a link to its folder, ..." for a name that resolves to the journal or the lock file. Empty
    /// when the file lies inside (or its folder is not there, where nothing is acted on).
    QString linkOutOf(const QString& relative)
    {
        const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
        const Place& parent = place(slash < 0 ? QString() : relative.left(slash));
        if (parent.state != State::Inside)
            return parent.state == State::LeadsOut ? parent.link : QString();
        const QString name = relative.mid(slash + 1);
        if (parent.real == m_realFolder
            && (name == QLatin1String(StagedChange::kJournalFile) || name == QStringLiteral("scene.lock")))
            return QStringLiteral("a link to its folder, where it is the journal or the lock file");
        return {};
    }

private:
    enum class State { Inside, Missing, LeadsOut };
    struct Place
    {
        State state = State::Inside;
        /// The folder's path with its links resolved (while Inside).
        QString real;
        /// Why it leads out (LeadsOut).
        QString link;
    };

    /// The folder `relative` to the folder ("" for the folder itself), from its parent's.
    const Place& place(const QString& relative)
    {
        if (const auto known = m_places.find(relative); known != m_places.end())
            return known->second;
        Place result;
        if (relative.isEmpty()) {
            result.real = m_realFolder;
        } else {
            const qsizetype slash = relative.lastIndexOf(QLatin1Char('/'));
            const Place parent = place(slash < 0 ? QString() : relative.left(slash));
            const QString path = m_folder + QLatin1Char('/') + relative;
            struct stat status
            { };
            if (parent.state != State::Inside) {
                result = parent;
            } else if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
                result.state = State::Missing;
            } else if (!S_ISLNK(status.st_mode)) {
                result.real = parent.real + QLatin1Char('/') + relative.mid(slash + 1);
            } else {
                result.real = realPathOf(path);
                if (result.real.isEmpty()
                    || (result.real != m_realFolder && !Helpers::liesInside(result.real, m_realFolder))) {
                    const QString leads = result.real.isEmpty() ? QFile::symLinkTarget(path) : result.real;
                    result.state = State::LeadsOut;
                    result.link = QStringLiteral("the link \"%1\", which leads to %2 outside it")
                                      .arg(relative, leads.isEmpty() ? QStringLiteral("nothing") : leads);
                }
            }
        }
        return m_places.emplace(relative, std::move(result)).first->second;
    }

    QString m_folder;
    QString m_realFolder;
    std::map<QString, Place> m_places;
};

/// Gives the staged file its name `target` on another file system, where no rename reaches (the scene file beside a
/// data folder that is a link to another disk, staged inside the folder): a copy written whole beside the target takes
/// its place in one step, and only then the staged file goes. A kill at any point leaves the target old or new and the
/// staged file there until the target is new, so the next opening does it again; empty or the reason.
QString namedAcross(const QString& staged, const QString& target)
{
    const auto failed = [&](const QString& reason) {
        return QStringLiteral("%1 could not be copied to %2 on its other file system (%3)").arg(staged, target, reason);
    };
    QFile input;
    FileReadRefusal refusal;
    if (!openDataFile(input, staged, QIODevice::ReadOnly, &refusal))
        return failed(refusal.cause);
    SaveFile output(target, LinkInPlace::Replace);
    if (const QString failure = copyWhole(input, output); !failure.isEmpty())
        return failed(failure);
    if (::unlink(QFile::encodeName(staged).constData()) != 0 && errno != ENOENT)
        return QStringLiteral("%1 could not be removed (%2)").arg(staged, reasonOf(errno));
    return {};
}

/// Gives a staged file its name, unless it has it already (its staged name is gone); empty or the reason.
QString named(const QString& staged, const QString& target)
{
    if (!exists(staged))
        return {};
    // A second link of the file at the target (a held file that nothing replaced): a rename between two links of one
    // file does nothing, so the staged one goes.
    struct stat stagedStatus
    { };
    struct stat targetStatus
    { };
    if (::lstat(QFile::encodeName(staged).constData(), &stagedStatus) == 0
        && ::lstat(QFile::encodeName(target).constData(), &targetStatus) == 0
        && stagedStatus.st_dev == targetStatus.st_dev && stagedStatus.st_ino == targetStatus.st_ino) {
        if (::unlink(QFile::encodeName(staged).constData()) == 0 || errno == ENOENT)
            return {};
        return QStringLiteral("%1 could not be removed (%2)").arg(staged, reasonOf(errno));
    }
    if (::rename(QFile::encodeName(staged).constData(), QFile::encodeName(target).constData()) == 0)
        return {};
    if (errno == EXDEV)
        return namedAcross(staged, target);
    return QStringLiteral("%1 could not be named %2 (%3)").arg(staged, target, reasonOf(errno));
}

/// Syncs each folder that is there (a folder that is not holds no name to make durable); the first failure, or empty.
QString syncFolders(const std::set<QString>& folders)
{
    for (const QString& folder : folders)
        if (const QString failure = syncFolder(folder); !failure.isEmpty() && QFileInfo(folder).isDir())
            return QStringLiteral("the folder %1 could not be put onto the storage (%2)").arg(folder, failure);
    return {};
}

/// The end of a change's finish: every name it gave or took (in `folders`) onto the storage, then its journal gone and
/// the journal's folder synced; the first failure, or empty.
QString retireJournal(const std::set<QString>& folders, const QString& journal, const QString& folder)
{
    if (QString failure = syncFolders(folders); !failure.isEmpty())
        return failure;
    if (const QString left = removed(journal); !left.isEmpty())
        return QStringLiteral("the journal %1 could not be removed (%2)").arg(journal, left);
    return syncFolder(folder);
}

/// The journal's temporary file while it is written, before it replaces the mark.
QString journalTemporary()
{
    return SaveFile::temporaryNameOf(QLatin1String(StagedChange::kJournalFile), QStringLiteral("new"));
}

/// The fixed temporary names of the last version's writes that an opening still removes, relative to the data folder:
/// where only the engine puts them (the journal's and the frame record's own). Its other temporaries (a SaveFile's
/// "<file>.<6 or 7 small letters and digits>", a re-compression's "__tmp__<name>") are names a user gives files too,
/// and stay.
bool isLastVersionTemporary(const QString& relative)
{
    return relative == QLatin1String(StagedChange::kJournalFile) + QLatin1String(kUnfinishedSuffix)
        || relative == QStringLiteral("SimData/frameInfo.xml.new");
}

/// Whether the file `relative` (to a data folder) lies where the engine writes: the data folder's own files, and the
/// folders of its managers below it (each manager's cachePathSuffix: a liquid's, a solid's, a sensor's, a renderer's
/// and a mesher's files lie below them). A folder of the user's own beside them is none of the engine's.
bool inEngineFolder(const QString& relative)
{
    const qsizetype slash = relative.indexOf(QLatin1Char('/'));
    return slash < 0 || StagedChange::engineFolders().contains(relative.left(slash));
}

/// Whether the file `relative` (to a data folder) is a temporary file of the engine's writes that a kill before its
/// rename left (StagedChange::unjournaledStagedFiles).
bool isLeftTemporary(const QString& relative)
{
    const QString name = relative.mid(relative.lastIndexOf(QLatin1Char('/')) + 1);
    return inEngineFolder(relative) && (SaveFile::isTemporaryName(name) || isLastVersionTemporary(relative));
}

/// The regular files in `folder` and below whose names hold the prefix of a staged name, relative to `folder`, in
/// order (a link in such a place is no data: a change replaces it; a temporary file of a write is none either); in the
/// same walk, where `temporaries` is given, the regular files of the engine's temporaries (isLeftTemporary). Folder
/// links are not entered.
QStringList stagedNamedFiles(const QString& folder, QStringList* temporaries = nullptr)
{
    QStringList found;
    const QDir base(folder);
    for (QDirIterator entry(folder, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
         entry.hasNext();) {
        const QString file = entry.next();
        const QString name = entry.fileName();
        const QString relative = base.relativeFilePath(file);
        // A re-compression's ".merix-tmp-compress.__saveas__<name>" is a temporary, not a staged file.
        const bool temporary = SaveFile::isTemporaryName(name) || isLastVersionTemporary(relative);
        const bool staged = !temporary
            && (name.contains(prefixOf(StagedChange::Kind::SaveAs))
                || name.contains(prefixOf(StagedChange::Kind::Deletion))
                || name.contains(prefixOf(StagedChange::Kind::Hold)));
        const bool swept = temporaries && temporary && isLeftTemporary(relative);
        struct stat status
        { };
        if ((!staged && !swept) || ::lstat(QFile::encodeName(file).constData(), &status) != 0
            || !S_ISREG(status.st_mode))
            continue;
        (swept ? *temporaries : found) << relative;
    }
    found.sort();
    if (temporaries)
        temporaries->sort();
    return found;
}

/// "a, b and c", at most the first kListedFiles of `files` by name and the count of the others.
QString listedFiles(const QStringList& files)
{
    constexpr int kListedFiles = 10;
    QStringList named = files.mid(0, kListedFiles);
    for (QString& file : named)
        file = QLatin1Char('"') + file + QLatin1Char('"');
    if (files.size() > kListedFiles)
        named << QStringLiteral("%1 more").arg(files.size() - kListedFiles);
    if (named.size() < 2)
        return named.join(QString());
    const QString last = named.takeLast();
    return named.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

} // namespace

StagedChange::StagedChange(const QString& folder, Kind kind, const QString& what)
    : m_folder(folder.isEmpty() ? QString() : QDir::cleanPath(QDir(folder).absolutePath()))
    , m_finalFolder(m_folder)
    , m_kind(kind)
    , m_what(what)
{ }

StagedChange::~StagedChange()
{
    drop();
}

QString StagedChange::stagedPath(const QString& target) const
{
    return stagedPath(target, m_kind);
}

QString StagedChange::stagedPath(const QString& target, Kind kind) const
{
    // The scene file beside the folder is staged inside it: it travels with a folder that moves, and an opening that
    // undoes the change finds it there.
    const QString clean = QDir::cleanPath(QFileInfo(target).absoluteFilePath());
    if (clean == sceneFileBeside(m_finalFolder))
        return m_folder + QLatin1Char('/') + prefixOf(kind) + QFileInfo(clean).fileName();
    return stagedName(clean, prefixOf(kind));
}

QString StagedChange::targetRefusal(const QString& target)
{
    struct stat status
    { };
    if (::lstat(QFile::encodeName(target).constData(), &status) != 0)
        return QString();
    if (S_ISREG(status.st_mode) || S_ISLNK(status.st_mode))
        return QString();
    return fileKindName(target) + QStringLiteral(" is in its place");
}

QString StagedChange::markFolder()
{
    if (m_marked)
        return {};
    // Outside a scene's folder there is no place for a change's files.
    if (m_folder.isEmpty())
        return QStringLiteral("the scene has no data folder");
    const QString mark = QDir(m_folder).absoluteFilePath(QLatin1String(kJournalFile));
    if (const QString refusal = targetRefusal(mark); !refusal.isEmpty())
        return mark + QStringLiteral(": ") + refusal;
    // Files under staged names that no mark names were left by a change of an earlier version, which renamed frames
    // themselves to such names: an opening that undid this change would remove them with its own staged files, and
    // a staged file of its own would take the place of one. Refused once for the whole change.
    if (!m_unjournaled) {
        const QStringList files = stagedNamedFiles(m_folder);
        m_unjournaled = files.isEmpty()
            ? QString()
            : QStringLiteral("the folder %1 holds files under the staged names of a change that no journal names (%2), "
                             "which may hold the only copy of a frame: nothing was changed; move them out of the "
                             "folder once no frame needs them")
                  .arg(m_folder, listedFiles(files));
    }
    if (!m_unjournaled->isEmpty())
        return *m_unjournaled;
    // The mark needs no sync: the names staged after it reach the storage after it, and a mark cut short still
    // tells an opening that its staged files are no data.
    if (const QString failure = removed(mark); !failure.isEmpty())
        return mark + QStringLiteral(": ") + failure;
    const int fd = createNewFile(mark);
    if (fd < 0)
        return mark + QStringLiteral(": ") + reasonOf(errno);
    const QByteArray text = (kHeader + QStringLiteral("\nwhat ") + encoded(m_what) + QStringLiteral("\nprefix ")
        + prefixOf(m_kind) + QLatin1Char('\n'))
                                .toUtf8();
    const bool written = ::write(fd, text.constData(), static_cast<std::size_t>(text.size())) == text.size();
    const int error = errno;
    ::close(fd);
    if (!written) {
        ::unlink(QFile::encodeName(mark).constData());
        return mark + QStringLiteral(": ") + reasonOf(error);
    }
    m_marked = true;
    return {};
}

QString StagedChange::prepare(const QString& target)
{
    if (const QString failure = markFolder(); !failure.isEmpty())
        return failure;
    const QString staged = stagedPath(target);
    // A file left under the staged name by a change that did not end goes; anything else stays.
    if (const QString refusal = targetRefusal(staged); !refusal.isEmpty())
        return staged + QStringLiteral(": ") + refusal;
    if (const QString failure = removed(staged); !failure.isEmpty())
        return failure;
    return {};
}

void StagedChange::add(const QString& target)
{
    m_staged.push_back({ stagedPath(target), QDir::cleanPath(target) });
}

QString StagedChange::link(const QString& source, const QString& target)
{
    if (const QString failure = prepare(target); !failure.isEmpty())
        return failure;
    const QString staged = stagedPath(target);
    if (::link(QFile::encodeName(source).constData(), QFile::encodeName(staged).constData()) == 0) {
        add(target);
        return {};
    }
    const int linkError = errno;
    // A file system without a second link to a file: the staged file is a copy, put onto the storage with the
    // change's others. The source itself never moves before the commit point.
    if (linkError != EPERM && linkError != EOPNOTSUPP && linkError != ENOTSUP && linkError != EMLINK
        && linkError != ENOSYS && linkError != EXDEV)
        return reasonOf(linkError);
    QFile input;
    FileReadRefusal refusal;
    if (!openDataFile(input, source, QIODevice::ReadOnly, &refusal))
        return refusal.cause;
    SaveFile output(staged, LinkInPlace::Replace);
    output.placeWith(m_batch);
    if (const QString failure = copyWhole(input, output); !failure.isEmpty())
        return failure;
    add(target);
    return {};
}

QString StagedChange::removeLater(const QString& path)
{
    const QString clean = QDir::cleanPath(path);
    if (!Helpers::liesInside(clean, m_folder))
        return QStringLiteral("it lies outside the folder %1 of the change").arg(m_folder);
    if (const QString refusal = removalRefusal(clean); !refusal.isEmpty() && exists(clean))
        return refusal;
    m_removals.push_back(clean);
    return {};
}

QString StagedChange::hold(const QString& path)
{
    if (const QString failure = link(path, path); !failure.isEmpty())
        return failure;
    m_held.push_back(m_staged.back());
    return {};
}

void StagedChange::release(const QString& what)
{
    m_what = what;
    m_kind = Kind::Deletion;
    m_staged.clear();
    m_removals.clear();
    // The held copies go once the change's own journal is committed; a finish cut short leaves none of them.
    for (const Staged& file : m_held)
        m_removals.push_back(file.staged);
    m_committed = false;
    m_released = true;
}

QString StagedChange::putBack()
{
    QString failure;
    std::set<QString> folders { m_folder };
    for (const Staged& file : m_held) {
        folders.insert(QFileInfo(file.target).absolutePath());
        if (const QString left = named(file.staged, file.target); !left.isEmpty() && failure.isEmpty())
            failure = left;
    }
    // The files made where none was go, as the holds' journal removes them.
    for (const QString& path : m_heldRemovals) {
        folders.insert(QFileInfo(path).absolutePath());
        if (const QString left = removed(path); !left.isEmpty() && failure.isEmpty())
            failure = QStringLiteral("%1 could not be removed (%2)").arg(path, left);
    }
    if (failure.isEmpty())
        failure = retireJournal(folders, QDir(m_folder).absoluteFilePath(QLatin1String(kJournalFile)), m_folder);
    return failure;
}

QByteArray StagedChange::journalText() const
{
    QString text = kHeader + QStringLiteral("\nwhat ") + encoded(m_what) + QStringLiteral("\nprefix ")
        + prefixOf(m_kind) + QLatin1Char('\n');
    const QDir folder(m_folder);
    std::set<QString> targets;
    std::size_t count = 0;
    const auto line = [&](const char* key, const QString& path, const QByteArray& fingerprint) {
        text += QLatin1String(key) + QLatin1Char(' ') + encoded(path)
            + (fingerprint.isEmpty() ? QString() : QLatin1Char(' ') + QString::fromLatin1(fingerprint))
            + QLatin1Char('\n');
        ++count;
    };
    for (const Staged& file : m_staged) {
        targets.insert(file.target);
        // What the staged file holds: a recovery finds it there, or under its target's name once given it.
        const QByteArray fingerprint = fingerprintOf(file.staged);
        if (Helpers::liesInside(file.target, m_folder))
            line("name", folder.relativeFilePath(file.target), fingerprint);
        else if (file.target == sceneFileBeside(m_finalFolder))
            line("name", QStringLiteral("../") + QFileInfo(file.target).fileName(), fingerprint);
        else
            line("name", file.target, fingerprint);
    }
    for (const QString& path : m_removals)
        if (targets.count(path) == 0)
            line("remove", folder.relativeFilePath(path), {});
    const QByteArray body = text.toUtf8();
    return body + "end " + QByteArray::number(static_cast<qulonglong>(count)) + ' ' + digestOf(body) + '\n';
}

QString StagedChange::apply(bool outside)
{
    std::set<QString> targets;
    for (const Staged& file : m_staged) {
        targets.insert(file.target);
        if (Helpers::liesInside(file.target, m_folder) == outside)
            continue;
        if (const QString failure = named(file.staged, file.target); !failure.isEmpty())
            return failure;
    }
    if (outside)
        return {};
    for (const QString& path : m_removals) {
        if (targets.count(path) != 0)
            continue;
        if (const QString failure = removed(path); !failure.isEmpty())
            return QStringLiteral("%1 could not be removed (%2)").arg(path, failure);
    }
    return {};
}

StagedChange::Outcome StagedChange::commit()
{
    const auto notCommitted = [this](const QString& failure) {
        m_failure = failure;
        drop();
        return Outcome::NotCommitted;
    };
    if (!m_batch.place())
        return notCommitted(m_batch.failures().front().path + QStringLiteral(": ") + m_batch.failures().front().reason);
    // The staged names reach the storage before the journal that names them.
    std::set<QString> folders { m_folder };
    for (const Staged& file : m_staged)
        folders.insert(QFileInfo(file.staged).absolutePath());
    if (QString failure = syncFolders(folders); !failure.isEmpty())
        return notCommitted(failure);
    const QString path = QDir(m_folder).absoluteFilePath(QLatin1String(kJournalFile));
    SaveFile journal(path, LinkInPlace::Replace);
    // Named where it is linked beside the mark before the rename over it, so that an opening knows it.
    journal.setTemporaryName(journalTemporary());
    const QByteArray text = journalText();
    if (!openReplacing(journal) || journal.write(text) != text.size() || !commitWhole(journal))
        return notCommitted(path + QStringLiteral(": ") + journal.errorString());
    // The commit point: from here on the change is carried out to its end, now or by the next opening.
    m_committed = true;
    // The first commit of a change that holds files makes them come back; the commit after release() drops them.
    m_heldCommitted = !m_held.empty() && !m_released;
    if (m_heldCommitted)
        m_heldRemovals = m_removals;
    if (m_released) {
        m_held.clear();
        m_heldRemovals.clear();
        m_released = false;
    }
    QString failure = syncFolder(m_folder);
    if (!failure.isEmpty())
        failure = syncFolder(m_folder);
    if (!failure.isEmpty()) {
        m_failure = QStringLiteral("the journal %1 could not be put onto the storage (%2)").arg(path, failure);
        return Outcome::Unfinished;
    }
    return Outcome::Done;
}

void StagedChange::willMoveTo(const QString& folder)
{
    m_finalFolder = QDir::cleanPath(QDir(folder).absolutePath());
}

StagedChange::Outcome StagedChange::finish()
{
    if (!m_committed)
        return Outcome::NotCommitted;
    m_applying = true;
    if (m_finalFolder != m_folder) {
        const QString moved = m_finalFolder;
        const auto rebased = [&](const QString& path) {
            return Helpers::liesInside(path, m_folder) ? moved + path.mid(m_folder.size()) : path;
        };
        for (Staged& file : m_staged) {
            file.staged = rebased(file.staged);
            file.target = rebased(file.target);
        }
        for (QString& path : m_removals)
            path = rebased(path);
        m_folder = moved;
    }
    // A step that fails is tried once more: the steps done are not done again. One that fails twice stops the finish
    // there, as the journal's order has it: the names beside the folder are given only after every removal.
    QString failure;
    for (const bool outside : { false, true }) {
        failure = apply(outside);
        if (!failure.isEmpty())
            failure = apply(outside);
        if (!failure.isEmpty())
            break;
    }
    std::set<QString> folders { m_folder };
    for (const Staged& file : m_staged)
        folders.insert(QFileInfo(file.target).absolutePath());
    for (const QString& path : m_removals)
        folders.insert(QFileInfo(path).absolutePath());
    // Every name the change gave or took is on the storage before the journal that would give it again goes.
    if (failure.isEmpty())
        failure = retireJournal(folders, QDir(m_folder).absoluteFilePath(QLatin1String(kJournalFile)), m_folder);
    m_failure = failure;
    if (!failure.isEmpty())
        return Outcome::Unfinished;
    forgetFiles();
    m_applying = false;
    return Outcome::Done;
}

void StagedChange::forgetFiles()
{
    m_staged.clear();
    m_removals.clear();
    m_held.clear();
    m_heldRemovals.clear();
    m_marked = false;
    m_committed = false;
    m_heldCommitted = false;
}

void StagedChange::drop()
{
    if (m_applying)
        return;
    m_batch.drop();
    if (m_heldCommitted) {
        // The journal on disk gives the held files back: the change's own staged files go (after release()), then
        // every held file gets its content back. A step that fails leaves the journal to the next opening.
        for (const Staged& file : m_staged)
            if (m_released)
                ::unlink(QFile::encodeName(file.staged).constData());
        if (const QString failure = putBack(); !failure.isEmpty())
            m_failure = failure;
        forgetFiles();
        m_released = false;
        return;
    }
    m_held.clear();
    m_released = false;
    const QByteArray journal = QFile::encodeName(QDir(m_folder).absoluteFilePath(QLatin1String(kJournalFile)));
    // A journal committed but not carried out yet goes first, and for good, before its staged files: with it gone the
    // change never happened.
    if (m_committed && ::unlink(journal.constData()) == 0)
        syncFolder(m_folder);
    for (const Staged& file : m_staged)
        ::unlink(QFile::encodeName(file.staged).constData());
    if (m_marked && !m_committed)
        ::unlink(journal.constData());
    m_staged.clear();
    m_removals.clear();
    m_marked = false;
    m_committed = false;
}

QString StagedChange::unjournaledStagedFiles(const QString& folder, QStringList* temporaries)
{
    const QString clean = QDir::cleanPath(QDir(folder).absolutePath());
    if (!QFileInfo(clean).isDir() || exists(QDir(clean).absoluteFilePath(QLatin1String(kJournalFile))))
        return {};
    const QStringList files = stagedNamedFiles(clean, temporaries);
    if (files.isEmpty())
        return {};
    return QStringLiteral(
        "The data folder %1 holds %2 file(s) under the staged names of a save-as (\"__saveas__<name>\") "
        "or a crop (\"__crop__<name>\") that no journal names: %3. A change of an earlier version "
        "cut short left them. They are kept, as one may hold the only copy of a frame: that version "
        "renamed a frame file itself to \"__saveas__<its new name>\" where the file system makes no "
        "second link. A save-as in place or moving the data, a crop, a reset and a run that replaces "
        "frames are refused in this folder while they are there: put back what a frame lacks, then move them out "
        "of the folder.")
        .arg(clean)
        .arg(files.size())
        .arg(listedFiles(files));
}

const QStringList& StagedChange::engineFolders()
{
    // Named here rather than asked of the managers: an opening sweeps before the scene's objects exist.
    static const QStringList folders { QStringLiteral("SimData"), QStringLiteral("SensorData"),
        QStringLiteral("Visualization"), QStringLiteral("Resources"), QStringLiteral("Collider"),
        QStringLiteral("Misc"), QStringLiteral("Transform") };
    return folders;
}

QString StagedChange::removeLeftTemporaries(const QString& folder, const QStringList& temporaries)
{
    const QString clean = QDir::cleanPath(QDir(folder).absolutePath());
    int gone = 0;
    for (const QString& file : temporaries) {
        const QString path = QDir(clean).absoluteFilePath(file);
        if (::unlink(QFile::encodeName(path).constData()) != 0)
            continue;
        ++gone;
        // Each one in the log, however many: the line for the user counts them.
        qDebug().noquote()
            << QStringLiteral("Removed the temporary file %1 of a write cut short before its rename.").arg(path);
    }
    if (gone == 0)
        return {};
    return QStringLiteral("The data folder %1 held %2 temporary file(s) of the engine's writes cut short before their "
                          "rename, which are removed (the session log names each).")
        .arg(clean)
        .arg(gone);
}

namespace {

std::atomic<std::int64_t> liveChangeWaitMilliseconds { 60000 };

} // namespace

std::chrono::milliseconds StagedChange::liveChangeWait()
{
    return std::chrono::milliseconds(liveChangeWaitMilliseconds.load(std::memory_order_relaxed));
}

void StagedChange::setLiveChangeWaitForTesting(std::chrono::milliseconds wait)
{
    liveChangeWaitMilliseconds.store(wait.count(), std::memory_order_relaxed);
}

bool StagedChange::committedIn(const QString& folder)
{
    const QString path = QDir(folder).absoluteFilePath(QLatin1String(kJournalFile));
    struct stat status
    { };
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode)
        && readJournal(path).committed;
}

QString StagedChange::recover(const QString& folder)
{
    const QString clean = QDir::cleanPath(QDir(folder).absolutePath());
    const QString path = QDir(clean).absoluteFilePath(QLatin1String(kJournalFile));
    struct stat status
    { };
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return {};
    // The engine writes its mark and journal as regular files: a link or anything else in the place is none of them
    // (the next change replaces it).
    if (!S_ISREG(status.st_mode))
        return {};
    // A journal cut short before its rename over the mark is no journal (nor one of the last version's name).
    ::unlink(QFile::encodeName(QDir(clean).absoluteFilePath(journalTemporary())).constData());
    ::unlink(QFile::encodeName(path + QLatin1String(kUnfinishedSuffix)).constData());
    const Journal journal = readJournal(path);
    const QString what = journal.what.isEmpty() ? QStringLiteral("change") : journal.what;
    if (!journal.committed) {
        // Cut short before its commit point: every file is as it was but for the staged ones, which go.
        QStringList prefixes;
        if (journal.prefix.isEmpty())
            prefixes << prefixOf(Kind::SaveAs) << prefixOf(Kind::Deletion) << prefixOf(Kind::Hold);
        else
            prefixes << journal.prefix;
        int count = 0;
        const auto drop = [&](const QString& file) {
            if (::unlink(QFile::encodeName(file).constData()) == 0)
                ++count;
        };
        for (QDirIterator entry(clean, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
             entry.hasNext();) {
            const QString file = entry.next();
            for (const QString& prefix : prefixes)
                if (entry.fileName().contains(prefix)) {
                    drop(file);
                    break;
                }
        }
        if (const QString failure = removed(path); !failure.isEmpty())
            throwCritical<std::runtime_error>(QStringLiteral("The mark %1 of a %2 cut short cannot be removed (%3).")
                                                  .arg(path, what, failure)
                                                  .toStdString());
        return QStringLiteral("The %1 in %2 was cut short before its commit point: its %3 staged files are removed, "
                              "and the stored data are as they were before it.")
            .arg(what, clean)
            .arg(count);
    }
    // Every file is checked before the first is touched: each lies inside the folder as it is on disk (no folder link
    // on its way leads out of it), and the staged files are there as the journal names them, but for the first ones
    // that a finish cut short gave their names already, whose targets hold what they held.
    struct File
    {
        bool name = false;
        bool outside = false;
        QString path;
        QString staged;
        QByteArray fingerprint;
    };
    std::vector<File> files;
    FolderLinks links(clean);
    for (const Entry& entry : journal.entries) {
        const QString resolved = journalPath(clean, entry.path);
        if (resolved.isEmpty())
            refuseJournal(
                path, QStringLiteral("it names the file \"%1\", which lies outside its folder").arg(entry.path));
        const bool outside = !Helpers::liesInside(resolved, clean);
        if (!entry.name && outside)
            refuseJournal(path, QStringLiteral("it removes the file \"%1\" outside its folder").arg(entry.path));
        if (!outside)
            if (const QString link = links.linkOutOf(entry.path); !link.isEmpty())
                refuseJournal(path,
                    QStringLiteral("it %1 the file \"%2\" through %3: a journal acts only inside its folder as it lies "
                                   "on disk")
                        .arg(entry.name ? QStringLiteral("names") : QStringLiteral("removes"), entry.path, link),
                    kThroughLink);
        QString staged;
        if (entry.name)
            staged = resolved == sceneFileBeside(clean)
                ? clean + QLatin1Char('/') + journal.prefix + QFileInfo(resolved).fileName()
                : stagedName(resolved, journal.prefix);
        files.push_back({ entry.name, outside, resolved, staged, entry.fingerprint });
    }
    // Before anything is touched, the folder must be what a finish cut short leaves of the journal's steps, in the
    // order finish() and the steps below take them (the names in the folder, the removals, the names beside it): a
    // step done (a staged file gone, its target there; a removed file gone) only before every step not done (a
    // staged file there, a file to remove there). Each staged file, or its target once named, holds what the change
    // staged, checked by every byte against the journal (by its head for a journal of the last version, which kept
    // no more; by that order alone for one of the version before, which kept nothing).
    QStringList lacking;
    QStringList changed;
    QString firstUndone;
    int given = 0;
    const auto look = [&](const File& file) {
        const bool there = exists(file.staged);
        given += there ? 0 : 1;
        const bool held = file.fingerprint.isEmpty()
            || fingerprintOf(there ? file.staged : file.path, isWholeFingerprint(file.fingerprint)) == file.fingerprint;
        // A staged file gone whose target does not hold its content was lost, not named.
        if (!there && (!firstUndone.isEmpty() || !exists(file.path) || !held))
            lacking << QDir(clean).relativeFilePath(file.staged);
        else if (!held)
            changed << QDir(clean).relativeFilePath(file.staged);
        if (there && firstUndone.isEmpty())
            firstUndone = file.staged;
    };
    for (const File& file : files)
        if (file.name && !file.outside)
            look(file);
    for (const File& file : files)
        if (!file.name && exists(file.path) && firstUndone.isEmpty())
            firstUndone = file.path;
    for (const File& file : files)
        if (file.name && file.outside)
            look(file);
    if (!lacking.isEmpty())
        refuseJournal(path,
            QStringLiteral("%1 of the staged files it names (%2) are not there as it names them, nor their content "
                           "under their names as a finish cut short leaves it (a copy of the folder that left out the "
                           "names beginning with \"__\" leaves it so): finishing it would remove frames that nothing "
                           "replaces")
                .arg(lacking.size())
                .arg(listedFiles(lacking)),
            given - static_cast<int>(lacking.size()));
    if (!changed.isEmpty())
        refuseJournal(path,
            QStringLiteral("%1 of the files it gives their names (%2) do not hold what the change staged (a copy cut "
                           "short or a damaged disk changed them): finishing it would put them in the place of the "
                           "files they replace")
                .arg(changed.size())
                .arg(listedFiles(changed)),
            given);
    std::set<QString> folders { clean };
    std::size_t namedCount = 0;
    std::size_t removedCount = 0;
    QString failure;
    const auto step = [&](bool outside) {
        for (const File& file : files) {
            if (!failure.isEmpty() || !file.name || file.outside != outside)
                continue;
            folders.insert(QFileInfo(file.path).absolutePath());
            if (exists(file.staged))
                ++namedCount;
            failure = named(file.staged, file.path);
        }
    };
    step(false);
    for (const File& file : files) {
        if (!failure.isEmpty() || file.name)
            continue;
        folders.insert(QFileInfo(file.path).absolutePath());
        if (exists(file.path))
            ++removedCount;
        if (const QString left = removed(file.path); !left.isEmpty())
            failure = QStringLiteral("%1 could not be removed (%2)").arg(file.path, left);
    }
    step(true);
    if (failure.isEmpty())
        failure = retireJournal(folders, path, clean);
    if (!failure.isEmpty())
        throwCritical<std::runtime_error>(QStringLiteral("The %1 in %2 was cut short after its commit point, and it "
                                                         "cannot be finished: %3. The scene is not opened; its next "
                                                         "opening tries again.")
                                              .arg(what, clean, failure)
                                              .toStdString());
    // The holds of a change that never reached its own commit point: every held file has its content back.
    if (journal.prefix == prefixOf(Kind::Hold))
        return QStringLiteral("The %1 in %2 was cut short before its commit point: its %3 held files have their "
                              "content back, %4 files it made are removed, and the stored data are as they were "
                              "before it.")
            .arg(what, clean)
            .arg(namedCount)
            .arg(removedCount);
    return QStringLiteral("The %1 in %2 was cut short after its commit point: it is finished now (%3 files given "
                          "their names, %4 removed).")
        .arg(what, clean)
        .arg(namedCount)
        .arg(removedCount);
}

} // namespace Merix::Core::Storage
