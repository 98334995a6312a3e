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
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace Merix::Core::Storage {

namespace {

const QString kHeader = QStringLiteral("Merix stored data change 1");
/// The journal's name while it is written, before it replaces the mark.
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
    return kind == StagedChange::Kind::SaveAs ? QStringLiteral("__saveas__") : QStringLiteral("__crop__");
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

[[noreturn]] void refuseJournal(const QString& path, const QString& cause)
{
    throwCritical<InvalidFileError>(
        QStringLiteral("The journal %1 of a change of the stored data cannot be trusted: %2. "
                       "Nothing in its folder was changed; the scene is not opened. Move "
                       "the journal away to open the scene's data as they are.")
            .arg(path, cause)
            .toStdString());
}

/// The digest that the end line of a journal gives of every byte before it: a journal whose bytes changed is refused.
QByteArray digestOf(const QByteArray& body)
{
    return QCryptographicHash::hash(body, QCryptographicHash::Sha256).toHex().left(32);
}

/// "<size>:<digest of the first kFingerprintBytes>" of the regular file at `path` (a link there is none), or empty
/// when there is none: what a journal keeps of each staged file, so that a recovery tells a staged file already given
/// its name (its target holds the same) from one that is gone (a copy that left out the names beginning with "__").
/// The size alone would not tell a frame record "last 9" from "last 4".
QByteArray fingerprintOf(const QString& path)
{
    constexpr qint64 kFingerprintBytes = 4096;
    struct stat status
    { };
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return {};
    QFile file;
    if (!openDataFile(file, path, QIODevice::ReadOnly))
        return {};
    const QByteArray head = file.read(kFingerprintBytes);
    return QByteArray::number(static_cast<qint64>(file.size())) + ':'
        + QCryptographicHash::hash(head, QCryptographicHash::Sha256).toHex().left(16);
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
            if (prefix == prefixOf(StagedChange::Kind::SaveAs) || prefix == prefixOf(StagedChange::Kind::Deletion))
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

/// How the file `relative` (a journal's name in `folder`, clean) would lead out of the folder as it lies on disk,
/// whose own path with its links resolved is `realFolder`: "the link \"<name>\", which leads to <place> outside
/// it" for the first folder on its way that is a link to a place outside it (a folder of the scene behind a link is
/// the user's layout, and stays usable where it leads inside); "its folder" for a name that resolves to the journal
/// or the lock file. Empty when the file lies inside (or its folder is not there, where nothing is acted on).
QString linkOutOf(const QString& folder, const QString& realFolder, const QString& relative)
{
    const QStringList parts = relative.split(QLatin1Char('/'));
    QString path = folder;
    for (int index = 0; index + 1 < parts.size(); ++index) {
        path += QLatin1Char('/') + parts[index];
        struct stat status
        { };
        if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
            return {};
        if (!S_ISLNK(status.st_mode))
            continue;
        const QString real = realPathOf(path);
        if (!real.isEmpty() && (real == realFolder || Helpers::liesInside(real, realFolder)))
            continue;
        const QString leads = real.isEmpty() ? QFile::symLinkTarget(path) : real;
        return QStringLiteral("the link \"%1\", which leads to %2 outside it")
            .arg(QDir(folder).relativeFilePath(path), leads.isEmpty() ? QStringLiteral("nothing") : leads);
    }
    const QString parent = realPathOf(QFileInfo(folder + QLatin1Char('/') + relative).absolutePath());
    const QString name = parts.back();
    if (parent == realFolder
        && (name == QLatin1String(StagedChange::kJournalFile) || name == QStringLiteral("scene.lock")))
        return QStringLiteral("a link to its folder, where it is the journal or the lock file");
    return {};
}

/// Gives a staged file its name, unless it has it already (its staged name is gone); empty or the reason.
QString named(const QString& staged, const QString& target)
{
    if (!exists(staged))
        return {};
    if (::rename(QFile::encodeName(staged).constData(), QFile::encodeName(target).constData()) == 0)
        return {};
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

/// The suffixes of the data files whose writers leave a SaveFile's temporary beside them when killed.
bool isEngineDataFile(const QString& name)
{
    static const QStringList suffixes { QStringLiteral(".mxstate"), QStringLiteral(".mxstatic"),
        QStringLiteral(".mxrigidstate"), QStringLiteral(".mxsampling"), QStringLiteral(".stats"),
        QStringLiteral(".xml"), QStringLiteral(".ply"), QStringLiteral(".pathlines"), QStringLiteral(".mxtensor"),
        QStringLiteral(".mxf") };
    for (const QString& suffix : suffixes)
        if (name.endsWith(suffix) && name.size() > suffix.size())
            return true;
    return false;
}

/// Whether `name` is one of the temporary files of the engine's writes (StagedChange::unjournaledStagedFiles).
bool isLeftTemporary(const QString& name)
{
    if (name == QStringLiteral("frameInfo.xml.new") || (name.startsWith(QStringLiteral("__tmp__")) && name.size() > 7)
        || name == QLatin1String(StagedChange::kJournalFile) + QLatin1String(kUnfinishedSuffix))
        return true;
    return SaveFile::isOwnTemporaryName(name) && isEngineDataFile(name.left(name.lastIndexOf(QLatin1Char('.'))));
}

/// The regular files in `folder` and below whose names hold the prefix of a staged name, relative to `folder`, in
/// order (a link in such a place is no data: a change replaces it); in the same walk, where `temporaries` is given,
/// the regular files of the engine's temporary names (isLeftTemporary). Folder links are not entered.
QStringList stagedNamedFiles(const QString& folder, QStringList* temporaries = nullptr)
{
    QStringList found;
    const QDir base(folder);
    for (QDirIterator entry(folder, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
         entry.hasNext();) {
        const QString file = entry.next();
        const QString name = entry.fileName();
        const bool staged = name.contains(prefixOf(StagedChange::Kind::SaveAs))
            || name.contains(prefixOf(StagedChange::Kind::Deletion));
        const bool temporary = temporaries && isLeftTemporary(name);
        struct stat status
        { };
        if ((!staged && !temporary) || ::lstat(QFile::encodeName(file).constData(), &status) != 0
            || !S_ISREG(status.st_mode))
            continue;
        // A re-compression's "__tmp____saveas__<name>" is a temporary, not a staged file.
        (temporary ? *temporaries : found) << base.relativeFilePath(file);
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
    // The scene file beside the folder is staged inside it: it travels with a folder that moves, and an opening that
    // undoes the change finds it there.
    const QString clean = QDir::cleanPath(QFileInfo(target).absoluteFilePath());
    if (clean == sceneFileBeside(m_finalFolder))
        return m_folder + QLatin1Char('/') + prefixOf(m_kind) + QFileInfo(clean).fileName();
    return stagedName(clean, prefixOf(m_kind));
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
    if (!openReplacing(output))
        return output.errorString();
    output.setPermissions(input.permissions());
    if (const QString failure = copyFileContent(input, output); !failure.isEmpty())
        return failure;
    if (!commitWhole(output, input.size()))
        return output.errorString();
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
    journal.setTemporaryName(QLatin1String(kJournalFile) + QLatin1String(kUnfinishedSuffix));
    const QByteArray text = journalText();
    if (!openReplacing(journal) || journal.write(text) != text.size() || !commitWhole(journal))
        return notCommitted(path + QStringLiteral(": ") + journal.errorString());
    // The commit point: from here on the change is carried out to its end, now or by the next opening.
    m_committed = true;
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
    // A step that fails is tried once more: the steps done are not done again.
    QString failure;
    for (const bool outside : { false, true }) {
        if (failure.isEmpty())
            failure = apply(outside);
        if (!failure.isEmpty())
            failure = apply(outside);
    }
    std::set<QString> folders { m_folder };
    for (const Staged& file : m_staged)
        folders.insert(QFileInfo(file.target).absolutePath());
    for (const QString& path : m_removals)
        folders.insert(QFileInfo(path).absolutePath());
    // Every name the change gave or took is on the storage before the journal that would give it again goes.
    if (failure.isEmpty())
        failure = syncFolders(folders);
    const QString journal = QDir(m_folder).absoluteFilePath(QLatin1String(kJournalFile));
    if (failure.isEmpty())
        if (const QString left = removed(journal); !left.isEmpty())
            failure = QStringLiteral("the journal %1 could not be removed (%2)").arg(journal, left);
    if (failure.isEmpty())
        failure = syncFolder(m_folder);
    m_failure = failure;
    if (!failure.isEmpty())
        return Outcome::Unfinished;
    m_staged.clear();
    m_removals.clear();
    m_committed = false;
    m_applying = false;
    m_marked = false;
    return Outcome::Done;
}

void StagedChange::drop()
{
    if (m_applying)
        return;
    m_batch.drop();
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

QString StagedChange::removeLeftTemporaries(const QString& folder, const QStringList& temporaries)
{
    const QString clean = QDir::cleanPath(QDir(folder).absolutePath());
    QStringList gone;
    for (const QString& file : temporaries)
        if (::unlink(QFile::encodeName(QDir(clean).absoluteFilePath(file)).constData()) == 0)
            gone << file;
    if (gone.isEmpty())
        return {};
    return QStringLiteral("The data folder %1 held %2 temporary file(s) of writes cut short before their rename, which "
                          "are removed: %3.")
        .arg(clean)
        .arg(gone.size())
        .arg(listedFiles(gone));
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
    // A journal cut short before its rename over the mark is no journal.
    ::unlink(QFile::encodeName(path + QLatin1String(kUnfinishedSuffix)).constData());
    const Journal journal = readJournal(path);
    const QString what = journal.what.isEmpty() ? QStringLiteral("change") : journal.what;
    if (!journal.committed) {
        // Cut short before its commit point: every file is as it was but for the staged ones, which go.
        QStringList prefixes;
        if (journal.prefix.isEmpty())
            prefixes << prefixOf(Kind::SaveAs) << prefixOf(Kind::Deletion);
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
    const QString realFolder = realPathOf(clean);
    for (const Entry& entry : journal.entries) {
        const QString resolved = journalPath(clean, entry.path);
        if (resolved.isEmpty())
            refuseJournal(
                path, QStringLiteral("it names the file \"%1\", which lies outside its folder").arg(entry.path));
        const bool outside = !Helpers::liesInside(resolved, clean);
        if (!entry.name && outside)
            refuseJournal(path, QStringLiteral("it removes the file \"%1\" outside its folder").arg(entry.path));
        if (!outside)
            if (const QString link = linkOutOf(clean, realFolder, entry.path); !link.isEmpty())
                refuseJournal(path,
                    QStringLiteral("it %1 the file \"%2\" through %3: a journal acts only inside its folder as it lies "
                                   "on disk")
                        .arg(entry.name ? QStringLiteral("names") : QStringLiteral("removes"), entry.path, link));
        QString staged;
        if (entry.name)
            staged = resolved == sceneFileBeside(clean)
                ? clean + QLatin1Char('/') + journal.prefix + QFileInfo(resolved).fileName()
                : stagedName(resolved, journal.prefix);
        files.push_back({ entry.name, outside, resolved, staged, entry.fingerprint });
    }
    // The names are given in this order, by finish() and below: those in the folder, then those beside it. A finish
    // cut short has given the first ones; a staged file missing after one that is there was lost otherwise.
    QStringList lacking;
    bool stagedSeen = false;
    for (const bool outside : { false, true })
        for (const File& file : files) {
            if (!file.name || file.outside != outside)
                continue;
            const bool there = exists(file.staged);
            const QString& holder = there ? file.staged : file.path;
            if ((!there && stagedSeen) || (!file.fingerprint.isEmpty() && fingerprintOf(holder) != file.fingerprint))
                lacking << QDir(clean).relativeFilePath(file.staged);
            stagedSeen = stagedSeen || there;
        }
    if (!lacking.isEmpty())
        refuseJournal(path,
            QStringLiteral("%1 of the staged files it names (%2) are not there as it names them, nor their content "
                           "under their names as a finish cut short leaves it (a copy of the folder that left out the "
                           "names beginning with \"__\" leaves it so): finishing it would remove frames that nothing "
                           "replaces")
                .arg(lacking.size())
                .arg(listedFiles(lacking)));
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
        failure = syncFolders(folders);
    if (failure.isEmpty())
        if (const QString left = removed(path); !left.isEmpty())
            failure = QStringLiteral("the journal %1 could not be removed (%2)").arg(path, left);
    if (failure.isEmpty())
        failure = syncFolder(clean);
    if (!failure.isEmpty())
        throwCritical<std::runtime_error>(QStringLiteral("The %1 in %2 was cut short after its commit point, and it "
                                                         "cannot be finished: %3. The scene is not opened; its next "
                                                         "opening tries again.")
                                              .arg(what, clean, failure)
                                              .toStdString());
    return QStringLiteral("The %1 in %2 was cut short after its commit point: it is finished now (%3 files given "
                          "their names, %4 removed).")
        .arg(what, clean)
        .arg(namedCount)
        .arg(removedCount);
}

} // namespace Merix::Core::Storage
