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

#include <cerrno>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace Merix::Core::Storage {

namespace {

const QString kHeader = QStringLiteral("Merix stored data change 1");
/// The journal's name while it is written, before it replaces the mark.
constexpr const char* kUnfinishedSuffix = ".new";
/// A journal longer than this was not written by a change of a scene folder.
constexpr qint64 kLargestJournal = qint64(256) << 20;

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

Journal readJournal(const QString& path)
{
    QFile file;
    FileReadRefusal refusal;
    if (!openDataFile(file, path, QIODevice::ReadOnly, &refusal))
        refuseJournal(path, refusal.cause);
    if (file.size() > kLargestJournal)
        refuseJournal(path, QStringLiteral("it holds %1 bytes, more than a journal does").arg(file.size()));
    const QByteArray content = file.readAll();
    Journal journal;
    // A committed journal is written whole and ends with "end <count> <digest>": what comes before it is trusted only
    // when both match. Without an end it is the mark of a change that never reached its commit point, written without
    // waiting for the storage: cut short it may hold any beginning of its three lines, and it names no file.
    const int end = content.lastIndexOf("\nend ");
    const QByteArray body = end < 0 ? content : content.left(end + 1);
    QList<QByteArray> lines = body.split('\n');
    if (lines.back().isEmpty())
        lines.removeLast();
    const QByteArray header = kHeader.toUtf8();
    if (lines.isEmpty() && end < 0)
        return journal;
    if (lines.isEmpty()
        || (lines.front() != header && (lines.size() > 1 || end >= 0 || !header.startsWith(lines.front()))))
        refuseJournal(path, QStringLiteral("its first line is not \"%1\"").arg(kHeader));
    for (int index = 1; index < lines.size(); ++index) {
        const QByteArray& line = lines[index];
        const int blank = line.indexOf(' ');
        const QByteArray key = blank < 0 ? line : line.left(blank);
        const QString value = QString::fromUtf8(blank < 0 ? QByteArray() : line.mid(blank + 1));
        if (key == "what" && index == 1) {
            journal.what = decoded(value);
        } else if (key == "prefix" && index == 2) {
            // A mark cut inside its prefix leaves the staged names unknown: an opening looks for both kinds.
            if (value == prefixOf(StagedChange::Kind::SaveAs) || value == prefixOf(StagedChange::Kind::Deletion))
                journal.prefix = value;
            else if (end >= 0 || index != lines.size() - 1)
                refuseJournal(path, QStringLiteral("line %1 names the staged names \"%2\"").arg(index + 1).arg(value));
        } else if ((key == "name" || key == "remove") && index > 2 && !value.isEmpty()) {
            journal.entries.push_back({ key == "name", decoded(value) });
        } else if (end >= 0 || index != lines.size() - 1
            || !QByteArray(index == 1 ? "what" : "prefix").startsWith(key)) {
            refuseJournal(
                path, QStringLiteral("line %1 is \"%2\"").arg(index + 1).arg(QString::fromUtf8(line.left(80))));
        }
    }
    if (end < 0) {
        if (!journal.entries.empty())
            refuseJournal(path, QStringLiteral("it names files but has no end"));
        return journal;
    }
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
        const QFileInfo link(scene);
        return link.isSymLink() && link.canonicalFilePath() == clean ? clean : QString();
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

/// The regular files in `folder` and below whose names hold the prefix of a staged name, relative to `folder`, in
/// order (a link in such a place is no data: a change replaces it).
QStringList stagedNamedFiles(const QString& folder)
{
    QStringList found;
    const QDir base(folder);
    for (QDirIterator entry(folder, QDir::Files | QDir::System | QDir::Hidden, QDirIterator::Subdirectories);
         entry.hasNext();) {
        const QString file = entry.next();
        const QString name = entry.fileName();
        struct stat status
        { };
        if ((name.contains(prefixOf(StagedChange::Kind::SaveAs))
                || name.contains(prefixOf(StagedChange::Kind::Deletion)))
            && ::lstat(QFile::encodeName(file).constData(), &status) == 0 && S_ISREG(status.st_mode))
            found << base.relativeFilePath(file);
    }
    found.sort();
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
    const auto line = [&](const char* key, const QString& path) {
        text += QLatin1String(key) + QLatin1Char(' ') + encoded(path) + QLatin1Char('\n');
        ++count;
    };
    for (const Staged& file : m_staged) {
        targets.insert(file.target);
        if (Helpers::liesInside(file.target, m_folder))
            line("name", folder.relativeFilePath(file.target));
        else if (file.target == sceneFileBeside(m_finalFolder))
            line("name", QStringLiteral("../") + QFileInfo(file.target).fileName());
        else
            line("name", file.target);
    }
    for (const QString& path : m_removals)
        if (targets.count(path) == 0)
            line("remove", folder.relativeFilePath(path));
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

QString StagedChange::unjournaledStagedFiles(const QString& folder)
{
    const QString clean = QDir::cleanPath(QDir(folder).absolutePath());
    if (!QFileInfo(clean).isDir() || exists(QDir(clean).absoluteFilePath(QLatin1String(kJournalFile))))
        return {};
    const QStringList files = stagedNamedFiles(clean);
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
    // Every file is checked before the first is touched.
    std::vector<std::pair<bool, QString>> files;
    for (const Entry& entry : journal.entries) {
        const QString resolved = journalPath(clean, entry.path);
        if (resolved.isEmpty())
            refuseJournal(
                path, QStringLiteral("it names the file \"%1\", which lies outside its folder").arg(entry.path));
        if (!entry.name && !Helpers::liesInside(resolved, clean))
            refuseJournal(path, QStringLiteral("it removes the file \"%1\" outside its folder").arg(entry.path));
        files.emplace_back(entry.name, resolved);
    }
    std::set<QString> folders { clean };
    std::size_t namedCount = 0;
    std::size_t removedCount = 0;
    QString failure;
    const auto step = [&](bool outside) {
        for (const auto& [name, file] : files) {
            if (!failure.isEmpty() || !name || Helpers::liesInside(file, clean) == outside)
                continue;
            folders.insert(QFileInfo(file).absolutePath());
            const QString staged = file == sceneFileBeside(clean)
                ? clean + QLatin1Char('/') + journal.prefix + QFileInfo(file).fileName()
                : stagedName(file, journal.prefix);
            if (exists(staged))
                ++namedCount;
            failure = named(staged, file);
        }
    };
    step(false);
    for (const auto& [name, file] : files) {
        if (!failure.isEmpty() || name)
            continue;
        folders.insert(QFileInfo(file).absolutePath());
        if (exists(file))
            ++removedCount;
        if (const QString left = removed(file); !left.isEmpty())
            failure = QStringLiteral("%1 could not be removed (%2)").arg(file, left);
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
