#include "core/persistence/scene_folder_lock.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLockFile>
#include <QtCore/QSysInfo>

#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Merix::Core {

namespace {

/// The lock files this process holds, by canonical folder, with the one holder that writes there, the number of its
/// lock objects and the process that took it: a child forked from that process inherits the record, but the lock
/// files stay the parent's, which goes on writing there.
struct HeldLocks
{
    struct Entry
    {
        std::unique_ptr<QLockFile> file;
        const void* holder = nullptr;
        int locks = 0;
        pid_t process = ::getpid();
    };
    std::mutex mutex;
    std::map<QString, Entry> entries;

    /// At the process's end the lock files it took go; those of the process it was forked from stay.
    ~HeldLocks()
    {
        for (auto& [key, entry] : entries)
            forgetIfInherited(entry);
    }
    /// Sets the lock object of a lock file another process took aside for the rest of the process, without removing
    /// or unlocking the file.
    static void forgetIfInherited(Entry& entry)
    {
        if (entry.process == ::getpid() || !entry.file)
            return;
        static auto* const inherited = new std::vector<std::unique_ptr<QLockFile>>;
        inherited->push_back(std::move(entry.file));
    }
};

HeldLocks& heldLocks()
{
    static HeldLocks held;
    return held;
}

/// A lock file QLockFile writes holds a process id, a program, a host and two ids: well below this.
constexpr qint64 kMaxLockFileBytes = 4096;

/// What lies at a lock file's place, looked at without following a link and without opening anything but a
/// regular file (a FIFO would block the open or the read).
struct LockFileContent
{
    enum class State { Missing, NotRegular, Unreadable, Read };
    State state = State::Missing;
    /// NotRegular: what is there ("a folder").
    QString kind;
    /// Unreadable: the errno.
    int error = 0;
    /// A writer holds the file locked: it is alive (on this host, or on a file system that shares flocks).
    bool lockedByWriter = false;
    bool tooLarge = false;
    bool empty = false;
    qint64 ageSeconds = 0;
    /// The named process; 0 when the content names none.
    qint64 pid = 0;
    QString program;
    QString host;
};

LockFileContent inspectLockFile(const QString& path)
{
    LockFileContent seen;
    const QByteArray native = QFile::encodeName(path);
    struct stat status
    { };
    if (::lstat(native.constData(), &status) != 0) {
        // No folder to hold one (a file in the folder's place): making it names the cause.
        if (errno != ENOENT && errno != ENOTDIR) {
            seen.state = LockFileContent::State::Unreadable;
            seen.error = errno;
        }
        return seen;
    }
    if (!S_ISREG(status.st_mode)) {
        seen.state = LockFileContent::State::NotRegular;
        seen.kind = fileKindName(path);
        return seen;
    }
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP) {
            seen.state = LockFileContent::State::NotRegular;
            seen.kind = fileKindName(path);
        } else if (errno != ENOENT) {
            seen.state = LockFileContent::State::Unreadable;
            seen.error = errno;
        }
        return seen;
    }
    // Replaced between the two looks.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        seen.state = LockFileContent::State::NotRegular;
        seen.kind = fileKindName(path);
        return seen;
    }
    seen.lockedByWriter = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    QByteArray bytes(static_cast<int>(kMaxLockFileBytes) + 1, '\0');
    qint64 total = 0;
    while (total < bytes.size()) {
        const ssize_t count = ::read(fd, bytes.data() + total, static_cast<size_t>(bytes.size() - total));
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            seen.state = LockFileContent::State::Unreadable;
            seen.error = errno;
            ::close(fd);
            return seen;
        }
        if (count == 0)
            break;
        total += count;
    }
    ::close(fd);
    seen.state = LockFileContent::State::Read;
    seen.ageSeconds = static_cast<qint64>(std::time(nullptr)) - static_cast<qint64>(status.st_mtime);
    seen.tooLarge = total > kMaxLockFileBytes;
    seen.empty = total == 0;
    bytes.truncate(static_cast<int>(total));
    const QList<QByteArray> lines = bytes.split('\n');
    bool number = false;
    const qint64 pid = lines.size() > 1 ? lines[0].toLongLong(&number) : 0;
    if (!seen.tooLarge && number && pid > 0) {
        seen.pid = pid;
        seen.program = QString::fromUtf8(lines[1]);
        seen.host = QString::fromUtf8(lines.value(2));
    }
    return seen;
}

bool onThisHost(const LockFileContent& seen)
{
    return seen.host.isEmpty() || seen.host == QSysInfo::machineHostName();
}

bool processGone(qint64 pid)
{
    return pid > std::numeric_limits<pid_t>::max() || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH);
}

/// Why a lock file that no writer holds locked names no live process; empty when it may name one.
QString staleReason(const LockFileContent& seen)
{
    if (seen.tooLarge)
        return QStringLiteral("it is larger than any lock file");
    if (seen.empty)
        return QStringLiteral("it is empty");
    if (seen.pid == 0)
        return QStringLiteral("it names no process");
    if (onThisHost(seen) && processGone(seen.pid))
        return QStringLiteral("its process %1 has ended").arg(seen.pid);
    return {};
}

enum class Removal {
    Removed,
    /// The place changed or a writer locked the file meanwhile: look again.
    Changed,
    Failed
};

/// Removes a stale lock file under an exclusive flock, so that a writer that locked it meanwhile keeps it.
Removal removeStaleLockFile(const QString& path, int* error)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? Removal::Removed : Removal::Changed;
    struct stat opened
    { };
    struct stat there
    { };
    Removal result = Removal::Changed;
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0
        && ::lstat(native.constData(), &there) == 0 && there.st_ino == opened.st_ino && there.st_dev == opened.st_dev) {
        if (::unlink(native.constData()) == 0 || errno == ENOENT)
            result = Removal::Removed;
        else {
            *error = errno;
            result = Removal::Failed;
        }
    }
    ::close(fd);
    return result;
}

/// Why no lock file can be made at `path`: makes one as QLockFile does (created exclusively, then written) and
/// removes it again.
QString creationFailure(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = createNewFile(path, O_NONBLOCK);
    if (fd < 0)
        return QString::fromStdString(systemReason(errno));
    ::flock(fd, LOCK_EX | LOCK_NB);
    const int error = ::write(fd, "\n", 1) == 1 ? 0 : errno;
    ::unlink(native.constData());
    ::close(fd);
    return error != 0 ? QString::fromStdString(systemReason(error)) : QStringLiteral("the system gave no reason");
}

QString cannotLock(const QString& folder, const QString& why)
{
    return QStringLiteral("The scene folder %1 cannot be locked for writing: %2").arg(folder, why);
}

QString holderText(qint64 pid, const QString& program, const QString& host)
{
    return QStringLiteral("process %1 (%2 on %3)")
        .arg(pid)
        .arg(QFileInfo(program).fileName(), host.isEmpty() ? QStringLiteral("this host") : host);
}

/// The folder's key in the record: its canonical path, so that a link or another spelling of it is one folder.
QString canonicalKey(const QString& clean)
{
    const QString canonical = QFileInfo(clean).canonicalFilePath();
    return canonical.isEmpty() ? clean : canonical;
}

} // namespace

SceneFolderLock::SceneFolderLock(QString folder, QString key)
    : m_folder(std::move(folder))
    , m_key(std::move(key))
{ }

SceneFolderLock::~SceneFolderLock()
{
    HeldLocks& held = heldLocks();
    const std::lock_guard guard(held.mutex);
    const auto entry = held.entries.find(m_key);
    if (entry == held.entries.end() || --entry->second.locks > 0)
        return;
    HeldLocks::forgetIfInherited(entry->second);
    if (entry->second.file)
        entry->second.file->unlock();
    held.entries.erase(entry);
}

bool SceneFolderLock::soleLock() const
{
    HeldLocks& held = heldLocks();
    const std::lock_guard guard(held.mutex);
    const auto entry = held.entries.find(m_key);
    return entry != held.entries.end() && entry->second.locks == 1 && entry->second.process == ::getpid();
}

void SceneFolderLock::setAside()
{
    HeldLocks& held = heldLocks();
    const std::lock_guard guard(held.mutex);
    const auto entry = held.entries.find(m_key);
    if (entry == held.entries.end())
        return;
    // As an inherited lock is: its object is kept, unreleased, for the rest of the process.
    entry->second.process = 0;
    HeldLocks::forgetIfInherited(entry->second);
    held.entries.erase(entry);
    m_key.clear();
}

bool SceneFolderLock::moveLockedFolder(std::unique_ptr<SceneFolderLock>& lock, const QString& to)
{
    const QString from = lock->m_folder;
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(QDir::cleanPath(QDir(to).absolutePath()));
    if (!lock->soleLock()) {
        lock.reset();
        return ::rename(source.constData(), target.constData()) == 0;
    }
    if (::rename(source.constData(), target.constData()) != 0)
        return false;
    const QByteArray name = QByteArray("/") + kFileName;
    const QByteArray travelled = target + name;
    const QByteArray home = source + name;
    // The travelled file is this lock's: no other writer takes a live, locked lock file. A link puts it back
    // without replacing a lock file another process made meanwhile.
    const bool remade = ::mkdir(source.constData(), 0777) == 0;
    const bool back = remade && ::link(travelled.constData(), home.constData()) == 0;
    ::unlink(travelled.constData());
    if (back) {
        lock.reset();
        ::rmdir(source.constData());
    } else {
        lock->setAside();
        lock.reset();
        if (remade)
            ::rmdir(source.constData());
    }
    return true;
}

void SceneFolderLock::passTo(const void* holder)
{
    HeldLocks& held = heldLocks();
    const std::lock_guard guard(held.mutex);
    if (const auto entry = held.entries.find(m_key); entry != held.entries.end())
        entry->second.holder = holder;
}

QString SceneFolderLock::thisProcess()
{
    // What QLockFile writes: the program of the process's executable and the host name.
    return holderText(QCoreApplication::applicationPid(), QFile::symLinkTarget(QStringLiteral("/proc/self/exe")),
        QSysInfo::machineHostName());
}

SceneFolderLock::Attempt SceneFolderLock::tryTake(const QString& folder, const void* holder)
{
    Attempt attempt;
    const QString clean = QDir::cleanPath(QDir(folder).absolutePath());
    HeldLocks& held = heldLocks();
    const std::lock_guard guard(held.mutex);
    if (!QFileInfo::exists(clean))
        attempt.madeFolder = QDir().mkpath(clean);
    const QString key = canonicalKey(clean);
    // One writer per folder within the process too: another scene of it is refused as another process is.
    if (const auto entry = held.entries.find(key); entry != held.entries.end()) {
        // Inherited by a forked child: the folder is the parent's, as if another process held it.
        const bool inherited = entry->second.process != ::getpid();
        if (entry->second.holder == holder && !inherited) {
            ++entry->second.locks;
            attempt.lock.reset(new SceneFolderLock(clean, key));
        } else {
            qint64 pid = 0;
            QString host;
            QString program;
            attempt.holder = entry->second.file->getLockInfo(&pid, &host, &program) ? holderText(pid, program, host)
                                                                                    : thisProcess();
            attempt.thisProcess = !inherited;
        }
        return attempt;
    }
    const QString path = clean + QLatin1Char('/') + QLatin1String(kFileName);
    auto file = std::make_unique<QLockFile>(path);
    // Stale only when it names no live process: a run holds its folder for hours, and an age says nothing of that.
    file->setStaleLockTime(0);
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // Past it an empty file counts as stale, and a place that keeps changing as held.
    const Clock::time_point graceEnd = start + std::chrono::seconds(kEmptyGraceSeconds);
    LockFileContent seen;
    // Bounded, should other processes keep making and removing files there.
    const Clock::time_point giveUp = graceEnd + std::chrono::seconds(2);
    for (;;) {
        if (Clock::now() >= giveUp)
            break;
        const bool graceOver = Clock::now() >= graceEnd;
        seen = inspectLockFile(path);
        if (seen.state == LockFileContent::State::NotRegular) {
            attempt.problem = cannotLock(clean,
                QStringLiteral("the place of its lock file %1 holds %2, not a lock file. Remove it (once no "
                               "process uses the folder) and try again.")
                    .arg(path, seen.kind));
            return attempt;
        }
        if (seen.state == LockFileContent::State::Unreadable) {
            attempt.problem = cannotLock(clean,
                QStringLiteral("its lock file %1 cannot be read (%2).")
                    .arg(path, QString::fromStdString(systemReason(seen.error))));
            return attempt;
        }
        if (seen.state == LockFileContent::State::Read && !seen.lockedByWriter) {
            const QString stale = staleReason(seen);
            // An empty file may be a writer's that has just made it and not locked it yet.
            if (!stale.isEmpty() && (!seen.empty || graceOver || seen.ageSeconds >= kEmptyGraceSeconds)) {
                int error = 0;
                const Removal removal = removeStaleLockFile(path, &error);
                if (removal == Removal::Failed) {
                    attempt.problem = cannotLock(clean,
                        QStringLiteral("its lock file %1 is stale (%2) but cannot be removed (%3). Make the folder "
                                       "writable, or save the scene elsewhere.")
                            .arg(path, stale, QString::fromStdString(systemReason(error))));
                    return attempt;
                }
                continue;
            }
        }
        if (seen.state == LockFileContent::State::Read && seen.pid == 0) {
            // Empty or unnamed and locked: a writer is writing it now.
            if (graceOver)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        // Missing, or naming a process that may live: QLockFile makes it, or takes over a reused process id.
        if (file->tryLock(0)) {
            held.entries.emplace(key, HeldLocks::Entry { std::move(file), holder, 1 });
            attempt.lock.reset(new SceneFolderLock(clean, key));
            return attempt;
        }
        if (file->error() != QLockFile::LockFailedError) {
            // An empty folder another process gave up and removed in the moment between: made again.
            if (!QFileInfo::exists(clean) && QDir().mkpath(clean)) {
                attempt.madeFolder = true;
                continue;
            }
            attempt.problem = cannotLock(clean,
                QStringLiteral("its lock file %1 cannot be made (%2). Make the folder writable, or save the scene "
                               "elsewhere.")
                    .arg(path, creationFailure(path)));
            return attempt;
        }
        // Made by another process between the look and the attempt: look at what it wrote.
        if (seen.state == LockFileContent::State::Read || graceOver)
            break;
    }
    if (seen.pid > 0) {
        attempt.otherHost = !onThisHost(seen);
        attempt.holder = holderText(seen.pid, seen.program, seen.host);
    } else
        attempt.holder = QStringLiteral("another process");
    return attempt;
}

} // namespace Merix::Core
