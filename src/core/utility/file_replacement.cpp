#include "core/utility/file_replacement.h"

#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/scene_folders.h"

#include <QtCore/QFileInfo>
#include <QtCore/QRandomGenerator>

#include <atomic>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Merix::Core {

namespace {

/// How many names a temporary file tries before the writer gives up: far more than writers of one file at once.
constexpr int kTemporaryNameTries = 100;

QString reasonOf(int error)
{
    return QString::fromStdString(systemReason(error));
}

/// Opens `path` with `flags` and keeps the descriptor only when it names a regular file; -1 with errno otherwise
/// (ENOTSUP for what is no regular file). O_NONBLOCK keeps a FIFO from holding the open; it is cleared after.
int openRegular(const QString& path, int flags, mode_t mode = 0)
{
    const int fd = ::open(QFile::encodeName(path).constData(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0)
        return -1;
    struct stat status
    { };
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        errno = ENOTSUP;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

/// Whether the folder takes a file of no name: a file system without them answers EOPNOTSUPP, a kernel without them
/// EISDIR (it opens the folder itself), and ENOENT or EINVAL may come from either. The named temporary file is made
/// then, whose own open gives the real reason when the folder takes no file at all.
bool lacksUnnamedFiles(int error)
{
    return error == EOPNOTSUPP || error == EISDIR || error == ENOENT || error == EINVAL;
}

std::atomic<bool> namedTemporaryFilesOnly { false };

/// A file of no name is named through its entry in /proc: without /proc it could never be put in place.
bool unnamedFilesCanBeNamed()
{
    static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
    return usable && !namedTemporaryFilesOnly.load(std::memory_order_relaxed);
}

QByteArray descriptorEntry(int descriptor)
{
    return QByteArrayLiteral("/proc/self/fd/") + QByteArray::number(descriptor);
}

/// The random tags of temporary names, in base 36: 6 or 7 digits.
constexpr quint32 kLowestTemporaryNumber = 0x10000000u;
constexpr quint32 kHighestTemporaryNumber = 0xFFFFFFFFu;

/// What every temporary name of the engine begins with: no user names a file so, and an opening removes only such
/// files (StagedChange::unjournaledStagedFiles).
const QString kTemporaryMark = QStringLiteral(".merix-tmp-");

QString randomTemporaryName(const QString& target)
{
    const QFileInfo info(target);
    return info.path() + QLatin1Char('/')
        + SaveFile::temporaryNameOf(info.fileName(),
            QString::number(QRandomGenerator::global()->bounded(kLowestTemporaryNumber, kHighestTemporaryNumber), 36));
}

/// Gives a written file whose bytes are on the storage its name `target`; 0, or errno of the step that failed with
/// the target as it was and no temporary file left. A named temporary file is renamed over the target. One of no
/// name is linked into the target's place when nothing was there (`replaces` false); otherwise, or when something
/// came meanwhile, it is linked beside it (as `temporaryName`, or a name of its own) and renamed over it, so that the
/// place never goes empty.
int nameWrittenFile(
    int descriptor, const QString& temporary, const QString& temporaryName, const QString& target, bool replaces)
{
    const QByteArray targetName = QFile::encodeName(target);
    if (!temporary.isEmpty()) {
        const QByteArray temporaryPath = QFile::encodeName(temporary);
        if (::rename(temporaryPath.constData(), targetName.constData()) == 0)
            return 0;
        const int error = errno;
        ::unlink(temporaryPath.constData());
        return error;
    }
    const QByteArray entry = descriptorEntry(descriptor);
    if (!replaces) {
        if (::linkat(AT_FDCWD, entry.constData(), AT_FDCWD, targetName.constData(), AT_SYMLINK_FOLLOW) == 0)
            return 0;
        if (errno != EEXIST)
            return errno;
    }
    const QString folder = QFileInfo(target).absolutePath();
    QByteArray beside;
    for (int attempt = 0; attempt < kTemporaryNameTries; ++attempt) {
        beside = QFile::encodeName(attempt == 0 && !temporaryName.isEmpty() ? folder + QLatin1Char('/') + temporaryName
                                                                            : randomTemporaryName(target));
        if (::linkat(AT_FDCWD, entry.constData(), AT_FDCWD, beside.constData(), AT_SYMLINK_FOLLOW) == 0)
            break;
        if (errno != EEXIST)
            return errno;
        beside.clear();
    }
    if (beside.isEmpty())
        return EEXIST;
    if (::rename(beside.constData(), targetName.constData()) == 0)
        return 0;
    const int error = errno;
    ::unlink(beside.constData());
    return error;
}

} // namespace

SaveFile::SaveFile(const QString& path, LinkInPlace links)
    : QFile(path)
    , m_path(path)
    , m_links(links)
    , m_target(path)
{ }

SaveFile::~SaveFile()
{
    if (isOpen())
        close();
    if (!m_temporary.isEmpty())
        ::unlink(QFile::encodeName(m_temporary).constData());
}

void SaveFile::followLinkOnlyTo(const QString& canonicalPath)
{
    m_followedLinkTarget = canonicalPath;
}

void SaveFile::setTemporaryName(const QString& name)
{
    m_temporaryName = name;
}

QString SaveFile::temporaryNameOf(const QString& fileName, const QString& tag)
{
    return kTemporaryMark + tag + QLatin1Char('.') + fileName;
}

bool SaveFile::isTemporaryName(const QString& fileName)
{
    if (!fileName.startsWith(kTemporaryMark))
        return false;
    const int dot = fileName.indexOf(QLatin1Char('.'), kTemporaryMark.size());
    if (dot <= kTemporaryMark.size() || dot + 1 >= fileName.size())
        return false;
    for (int at = kTemporaryMark.size(); at < dot; ++at) {
        const QChar digit = fileName[at];
        if (!(digit >= QLatin1Char('0') && digit <= QLatin1Char('9'))
            && !(digit >= QLatin1Char('a') && digit <= QLatin1Char('z')))
            return false;
    }
    return true;
}

void SaveFile::useNamedTemporaryFilesForTesting(bool named)
{
    namedTemporaryFilesOnly.store(named, std::memory_order_relaxed);
}

bool SaveFile::refuse(const QString& reason)
{
    setErrorString(reason);
    return false;
}

bool SaveFile::noteWrite(bool done)
{
    if (!done && isOpen()) {
        if (m_writeError == 0 && errno != 0)
            m_writeError = errno;
        if (m_writeError != 0)
            setErrorString(reasonOf(m_writeError));
    }
    return done;
}

qint64 SaveFile::writeData(const char* data, qint64 size)
{
    errno = 0;
    const qint64 written = QFile::writeData(data, size);
    noteWrite(written == size);
    return written;
}

bool SaveFile::flush()
{
    errno = 0;
    return noteWrite(QFile::flush());
}

bool SaveFile::seek(qint64 offset)
{
    // A move writes the buffered bytes first.
    errno = 0;
    return noteWrite(QFile::seek(offset));
}

bool SaveFile::open(OpenMode mode)
{
    if (isOpen() || !m_temporary.isEmpty())
        return refuse(QStringLiteral("it is open already"));
    if (!(mode & WriteOnly) || (mode & (ReadOnly | Append)))
        return refuse(QStringLiteral("a file written whole is only written"));
    m_cancelled = false;
    m_writeError = 0;
    const QString path = fileName();
    if (path.isEmpty())
        return refuse(QStringLiteral("it has no name"));
    m_target = path;
    std::optional<mode_t> keptMode;
    bool occupied = false;
    struct stat status
    { };
    if (::lstat(QFile::encodeName(path).constData(), &status) == 0) {
        occupied = true;
        if (S_ISLNK(status.st_mode)) {
            struct stat target
            { };
            const bool leadsToFile
                = ::stat(QFile::encodeName(path).constData(), &target) == 0 && S_ISREG(target.st_mode);
            bool follow = false;
            // By where the link leads, not by the file's inode: a file made where the old one was removed may get
            // its inode number.
            if (m_followedLinkTarget)
                follow = leadsToFile && !m_followedLinkTarget->isEmpty()
                    && QFileInfo(path).canonicalFilePath() == *m_followedLinkTarget;
            else if (m_links == LinkInPlace::ByFolder && !SceneFolders::contains(path)) {
                // A link the user made on a path of their own: its file is written, as long as it is a regular one.
                if (!leadsToFile)
                    return refuse(fileKindName(path) + QStringLiteral(" is in its place"));
                follow = true;
            }
            if (follow) {
                m_target = QFileInfo(path).canonicalFilePath();
                keptMode = target.st_mode & 07777;
            }
        } else if (S_ISREG(status.st_mode)) {
            keptMode = status.st_mode & 07777;
        } else {
            return refuse(fileKindName(path) + QStringLiteral(" is in its place"));
        }
    } else if (errno != ENOENT) {
        return refuse(fileSystemReason(path, reasonOf(errno)));
    }
    if (keptMode && ::access(QFile::encodeName(m_target).constData(), W_OK) != 0)
        return refuse(fileSystemReason(m_target, reasonOf(errno)));

    // The temporary file is made, never opened through a link or over anything there.
    const QString folder = QFileInfo(m_target).absolutePath();
    const QString spelled = m_temporaryName.isEmpty() ? QString() : folder + QLatin1Char('/') + m_temporaryName;
    if (!spelled.isEmpty()) {
        struct stat left
        { };
        if (::lstat(QFile::encodeName(spelled).constData(), &left) == 0) {
            if (S_ISDIR(left.st_mode))
                return refuse(QStringLiteral("a folder is in the place of its temporary file %1").arg(spelled));
            ::unlink(QFile::encodeName(spelled).constData());
        }
    }
    int fd = -1;
    QString temporary;
    if (unnamedFilesCanBeNamed()) {
        // No name until its bytes are on the storage: a crash leaves nothing behind, and naming it costs less than
        // the rename of a named file over its place.
        fd = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
        if (fd < 0 && !lacksUnnamedFiles(errno))
            return refuse(fileSystemReason(m_target, reasonOf(errno)));
    }
    if (fd < 0 && !spelled.isEmpty()) {
        temporary = spelled;
        fd = createNewFile(temporary);
    } else if (fd < 0) {
        for (int attempt = 0; attempt < kTemporaryNameTries && fd < 0; ++attempt) {
            temporary = randomTemporaryName(m_target);
            fd = createNewFile(temporary);
            if (fd < 0 && errno != EEXIST)
                break;
        }
    }
    if (fd < 0)
        return refuse(fileSystemReason(m_target, reasonOf(errno)));
    // An existing file keeps its permissions; a new one gets what the process's umask leaves.
    if (keptMode)
        ::fchmod(fd, *keptMode);
    if (!QFile::open(fd, mode | WriteOnly, AutoCloseHandle)) {
        ::close(fd);
        if (!temporary.isEmpty())
            ::unlink(QFile::encodeName(temporary).constData());
        return false;
    }
    m_temporary = temporary;
    m_unnamed = temporary.isEmpty();
    // A followed link's file is replaced by a rename as well: the link itself stays.
    m_replaces = occupied;
    return true;
}

bool SaveFile::commit()
{
    if (!isOpen() || (m_temporary.isEmpty() && !m_unnamed))
        return refuse(QStringLiteral("it is not open"));
    const bool flushed = flush();
    bool placed = !m_cancelled && flushed && error() == NoError && m_writeError == 0;
    QString reason = m_writeError != 0 ? reasonOf(m_writeError)
        : error() != NoError           ? errorString()
        : m_cancelled                  ? QStringLiteral("the writing was cancelled")
                                       : QString();
    if (placed && m_batch) {
        // The batch syncs and names it with the others; it keeps a descriptor of its own.
        const int kept = ::fcntl(handle(), F_DUPFD_CLOEXEC, 0);
        if (kept >= 0) {
            m_batch->hold({ kept, m_temporary, m_temporaryName, m_target, fileName(), m_replaces });
            close();
            m_temporary.clear();
            m_unnamed = false;
            return true;
        }
        placed = false;
        reason = reasonOf(errno);
    }
    // The content reaches the storage before it gets its name.
    if (placed && ::fdatasync(handle()) != 0) {
        placed = false;
        reason = reasonOf(errno);
    }
    if (placed) {
        if (const int failure = nameWrittenFile(handle(), m_temporary, m_temporaryName, m_target, m_replaces)) {
            placed = false;
            reason = reasonOf(failure);
        }
        // A named temporary file is renamed or removed by now.
        m_temporary.clear();
    }
    close();
    if (!m_temporary.isEmpty())
        ::unlink(QFile::encodeName(m_temporary).constData());
    m_temporary.clear();
    m_unnamed = false;
    if (!placed)
        setErrorString(reason);
    return placed;
}

void SaveFile::cancelWriting()
{
    m_cancelled = true;
}

SaveBatch::SaveBatch() = default;

SaveBatch::~SaveBatch()
{
    drop();
}

void SaveBatch::hold(Held held)
{
    if (m_held.size() >= kHeld)
        place();
    // The bytes start on their way to the storage now, while the writer makes the next file: the sync of place()
    // then finds most of them there.
    ::sync_file_range(held.descriptor, 0, 0, SYNC_FILE_RANGE_WRITE);
    m_held.push_back(std::move(held));
}

bool SaveBatch::place()
{
    std::vector<int> errors(m_held.size(), 0);
    // Every file reaches the storage before any of them gets its name. Their bytes went on their way as they were
    // committed, so the syncs, one after the other, mostly wait for what is already under way. One sync of the file
    // system would cost less on an idle disk, but it also waits for whatever every other program left unwritten
    // there, and its failure would name no file.
    for (std::size_t index = 0; index < m_held.size(); ++index)
        if (::fdatasync(m_held[index].descriptor) != 0)
            errors[index] = errno;
    for (std::size_t index = 0; index < m_held.size(); ++index) {
        Held& held = m_held[index];
        if (errors[index] == 0)
            errors[index]
                = nameWrittenFile(held.descriptor, held.temporary, held.temporaryName, held.target, held.replaces);
        else if (!held.temporary.isEmpty())
            ::unlink(QFile::encodeName(held.temporary).constData());
        ::close(held.descriptor);
        if (errors[index] != 0)
            m_failures.push_back({ held.path, reasonOf(errors[index]) });
    }
    m_held.clear();
    return m_failures.empty();
}

void SaveBatch::drop()
{
    for (const Held& held : m_held) {
        ::close(held.descriptor);
        if (!held.temporary.isEmpty())
            ::unlink(QFile::encodeName(held.temporary).constData());
    }
    m_held.clear();
}

FileReplacement::FileReplacement(const QString& path, FileWriteChannel& channel)
    : m_file(std::make_unique<SaveFile>(path))
    , m_channel(channel)
{ }

FileReplacement::~FileReplacement()
{
    discard();
}

bool FileReplacement::open()
{
    if (!m_file)
        return false;
    if (!openReplacing(*m_file)) {
        m_error = m_file->errorString();
        return false;
    }
    m_buffer = std::make_unique<ChannelStreamBuffer>(*m_file, m_channel);
    m_stream = std::make_unique<std::ostream>(m_buffer.get());
    return true;
}

bool FileReplacement::commit()
{
    if (!m_stream)
        return false;
    m_stream->flush();
    const bool written = m_stream->good() && !m_buffer->failed();
    const qint64 size = m_buffer->extent();
    if (!written)
        m_error = fileSystemReason(
            m_file->fileName(), m_buffer->errorString().isEmpty() ? m_file->errorString() : m_buffer->errorString());
    m_stream.reset();
    m_buffer.reset();
    if (!written) {
        discard();
        return false;
    }
    // The reason of a failed flush, before the cancelled writing overwrites it.
    QString failure;
    if (!m_file->flush())
        failure = m_file->errorString();
    const bool committed = commitWhole(*m_file, size);
    if (!committed)
        m_error = fileSystemReason(m_file->fileName(), failure.isEmpty() ? m_file->errorString() : failure);
    m_file.reset();
    return committed;
}

void FileReplacement::discard()
{
    m_stream.reset();
    m_buffer.reset();
    m_file.reset();
}

bool openReplacing(SaveFile& file, QIODevice::OpenMode mode)
{
    return file.open(mode | QIODevice::WriteOnly);
}

QString copyWhole(QFile& input, SaveFile& output)
{
    if (!openReplacing(output))
        return output.errorString();
    output.setPermissions(input.permissions());
    if (const QString failure = copyFileContent(input, output); !failure.isEmpty())
        return failure;
    if (!commitWhole(output, input.size()))
        return output.errorString();
    return {};
}

bool commitWhole(SaveFile& file, qint64 size)
{
    if (!file.isOpen())
        return false;
    if (!file.flush() || file.size() != size) {
        file.cancelWriting();
        // Removes the temporary file; a failed flush's reason stays the file's error.
        file.commit();
        return false;
    }
    return file.commit();
}

bool commitWhole(SaveFile& file)
{
    return commitWhole(file, file.pos());
}

bool isReplacedLink(const QString& path)
{
    return !path.isEmpty() && QFileInfo(path).isSymLink() && SceneFolders::contains(path);
}

bool openForUpdate(QFile& file, QString* reason)
{
    const QString path = file.fileName();
    const auto refused = [reason](const QString& why) {
        if (reason)
            *reason = why;
        return false;
    };
    if (path.isEmpty())
        return refused(QStringLiteral("it has no name"));
    const bool inScene = SceneFolders::contains(path);
    const int fd = openRegular(path, O_RDWR | (inScene ? O_NOFOLLOW : 0));
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP || error == ENOTSUP || error == EISDIR)
            return refused(fileKindName(path) + QStringLiteral(" is in its place"));
        return refused(reasonOf(error));
    }
    if (!file.open(fd, QIODevice::ReadWrite | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return refused(file.errorString());
    }
    return true;
}

int openForAppending(const QString& path, bool create)
{
    if (path.isEmpty()) {
        errno = ENOENT;
        return -1;
    }
    const int flags = O_WRONLY | O_APPEND | (create ? O_CREAT : 0) | (SceneFolders::contains(path) ? O_NOFOLLOW : 0);
    return openRegular(path, flags, 0666);
}

int createNewFile(const QString& path, int flags)
{
    if (path.isEmpty()) {
        errno = ENOENT;
        return -1;
    }
    return ::open(
        QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | flags, 0666);
}

QString syncFolder(const QString& folder)
{
    // A folder is opened only to sync it: O_DIRECTORY refuses anything else, and nothing is read.
    const int fd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return reasonOf(errno);
    const int synced = ::fsync(fd);
    const int error = errno;
    ::close(fd);
    return synced == 0 ? QString() : reasonOf(error);
}

void throwSolverDataWriteFailure(const QString& path, const QString& reason)
{
    const QString why = path.isEmpty() ? QStringLiteral("it has no place on disk")
        : reason.isEmpty()             ? QStringLiteral("the system gave no reason")
                                       : reason;
    throwCritical<IoFailure>(
        QStringLiteral("Writing solver data to disk failed for file location: %1 (%2)").arg(path, why).toStdString());
}

} // namespace Merix::Core
