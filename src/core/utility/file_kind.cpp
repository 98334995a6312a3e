#include "core/utility/file_kind.h"

#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace Merix::Core {

bool isRegularFile(const QString& path)
{
    // QFileInfo follows links and answers true only for a regular file (S_ISREG) at their end.
    return !path.isEmpty() && QFileInfo(path).isFile();
}

bool isReplaceablePath(const QString& path)
{
    if (path.isEmpty())
        return false;
    const QFileInfo info(path);
    // exists() follows links: a link to nothing is not "nothing there", it would make a file wherever it points.
    if (!info.exists())
        return !info.isSymLink();
    return info.isFile();
}

QString fileKindName(const QString& path)
{
    struct stat status
    { };
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return QStringLiteral("nothing");
    switch (status.st_mode & S_IFMT) {
    case S_IFREG:
        return QStringLiteral("a regular file");
    case S_IFDIR:
        return QStringLiteral("a folder");
    case S_IFIFO:
        return QStringLiteral("a FIFO");
    case S_IFSOCK:
        return QStringLiteral("a socket");
    case S_IFCHR:
    case S_IFBLK:
        return QStringLiteral("a device");
    case S_IFLNK:
        return QStringLiteral("a symbolic link");
    default:
        return QStringLiteral("a file of unknown kind");
    }
}

namespace {

/// Whether `path` is a symbolic link that leads round in a circle (to itself, or through others back to itself):
/// the system gives up following it, so it names nothing, but it is no missing file either.
bool isLinkCircle(const QString& path)
{
    struct stat status
    { };
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &status) != 0 && errno == ELOOP;
}

const QString& linkCircleCause()
{
    static const QString cause = QStringLiteral("it is a symbolic link that leads round in a circle.");
    return cause;
}

/// The cause of a descriptor's file that is not regular, as notRegularFileCause words it; empty for a regular one.
QString openedKindCause(int descriptor)
{
    struct stat status
    { };
    if (::fstat(descriptor, &status) != 0)
        return QStringLiteral("it cannot be read (%1).").arg(QString::fromStdString(systemReason(errno)));
    switch (status.st_mode & S_IFMT) {
    case S_IFREG:
        return {};
    case S_IFDIR:
        return QStringLiteral("it is a folder.");
    case S_IFIFO:
        return QStringLiteral("it is a FIFO, not a regular file.");
    case S_IFSOCK:
        return QStringLiteral("it is a socket, not a regular file.");
    case S_IFCHR:
    case S_IFBLK:
        return QStringLiteral("it is a device, not a regular file.");
    default:
        return QStringLiteral("it is a file of unknown kind, not a regular file.");
    }
}

/// The refusal of a reader's path found before it opens it: what is no regular file, or nothing there. Null when a
/// regular file is there (which the open itself may still refuse).
std::optional<FileReadRefusal> refusalBeforeOpening(const QString& path)
{
    if (const QString cause = notRegularFileCause(path); !cause.isEmpty())
        return FileReadRefusal { false, cause, true };
    if (path.isEmpty() || !QFileInfo::exists(path))
        return FileReadRefusal { true, QStringLiteral("it does not exist.") };
    return std::nullopt;
}

FileReadRefusal openFailure(int error)
{
    if (error == ENOENT)
        return { true, QStringLiteral("it does not exist.") };
    return { false, QStringLiteral("it cannot be read (%1).").arg(QString::fromStdString(systemReason(error))) };
}

/// Tells the caller's `refusal`, or warns of what is no regular file when the caller has none. False.
bool refuse(const QString& path, const FileReadRefusal& cause, FileReadRefusal* refusal)
{
    if (refusal)
        *refusal = cause;
    else if (cause.notRegular)
        qWarning().noquote() << QStringLiteral("The data file \"%1\" is not read: %2").arg(path, cause.cause);
    return false;
}

bool isResource(const QString& path)
{
    return path.startsWith(QLatin1Char(':'));
}

} // namespace

QString notRegularFileCause(const QString& path)
{
    if (isLinkCircle(path))
        return linkCircleCause();
    // QFileInfo follows links: a link is judged by what it leads to.
    const QFileInfo file(path);
    if (path.isEmpty() || !file.exists() || file.isFile())
        return {};
    if (file.isDir())
        return QStringLiteral("it is a folder.");
    return QStringLiteral("it is %1, not a regular file.").arg(fileKindName(file.canonicalFilePath()));
}

std::optional<FileReadRefusal> fileReadRefusal(const QString& path)
{
    if (const std::optional<FileReadRefusal> early = refusalBeforeOpening(path))
        return early;
    // Non-blocking: should a FIFO have taken the file's place since, the probe does not wait for a writer.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return FileReadRefusal { false,
            QStringLiteral("it cannot be read (%1).").arg(QString::fromStdString(systemReason(errno))) };
    ::close(descriptor);
    return std::nullopt;
}

bool openDataFile(std::ifstream& file, const QString& path, FileReadRefusal* refusal)
{
    if (const std::optional<FileReadRefusal> early = refusalBeforeOpening(path)) {
        refuse(path, *early, refusal);
        // As an open of nothing would have left it.
        errno = early->missing ? ENOENT : 0;
        return false;
    }
    errno = 0;
    file.open(QFile::encodeName(path).toStdString(), std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        // Kept for the caller, whose message may give the system's reason.
        const int error = errno;
        refuse(path, openFailure(error), refusal);
        errno = error;
        return false;
    }
    return true;
}

bool openDataFile(QFile& file, const QString& path, QIODevice::OpenMode mode, FileReadRefusal* refusal)
{
    file.setFileName(path);
    if (isResource(path)) {
        if (file.open(mode))
            return true;
        return refuse(path, { true, QStringLiteral("it does not exist.") }, refusal);
    }
    if (const std::optional<FileReadRefusal> early = refusalBeforeOpening(path))
        return refuse(path, *early, refusal);
    if (!file.open(mode)) {
        const QFileDevice::FileError error = file.error();
        FileReadRefusal cause = error == QFileDevice::OpenError && !QFileInfo::exists(path)
            ? FileReadRefusal { true, QStringLiteral("it does not exist.") }
            : FileReadRefusal { false, QStringLiteral("it cannot be read (%1).").arg(file.errorString()) };
        return refuse(path, cause, refusal);
    }
    // What was opened, should another file have taken the path's place since the check.
    if (const QString cause = openedKindCause(file.handle()); !cause.isEmpty()) {
        file.close();
        return refuse(path, { false, cause, true }, refusal);
    }
    return true;
}

std::FILE* openDataFileStream(const QString& path, FileReadRefusal* refusal)
{
    if (const std::optional<FileReadRefusal> early = refusalBeforeOpening(path)) {
        refuse(path, *early, refusal);
        return nullptr;
    }
    // Non-blocking, so that a FIFO put in the file's place since the check is refused rather than waited on.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        refuse(path, openFailure(errno), refusal);
        return nullptr;
    }
    if (const QString cause = openedKindCause(descriptor); !cause.isEmpty()) {
        ::close(descriptor);
        refuse(path, { false, cause, true }, refusal);
        return nullptr;
    }
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
    std::FILE* stream = ::fdopen(descriptor, "rb");
    if (!stream) {
        const int error = errno;
        ::close(descriptor);
        refuse(path, openFailure(error), refusal);
    }
    return stream;
}

QString copyFileContent(QFile& input, QFileDevice& output)
{
    constexpr qint64 kPiece = qint64(1) << 20;
    const qint64 size = input.size();
    const int descriptor = input.handle();
    const bool sparse = hasHoles(descriptor);
    qint64 at = input.pos();
    while (at < size) {
        // The next stretch of data and where it ends: the whole rest of a file without holes.
        qint64 data = at;
        qint64 end = size;
        if (sparse) {
            data = ::lseek(descriptor, at, SEEK_DATA);
            if (data < 0)
                data = size; // only a hole is left
            end = data < size ? ::lseek(descriptor, data, SEEK_HOLE) : size;
            if (end < 0)
                end = size;
        }
        if (data >= size)
            break;
        if (!input.seek(data) || !output.seek(data))
            return input.error() != QFileDevice::NoError ? input.errorString()
                                                         : fileSystemReason(output.fileName(), output.errorString());
        for (qint64 left = end - data; left > 0;) {
            const QByteArray piece = input.read(std::min(kPiece, left));
            if (piece.isEmpty())
                return input.error() != QFileDevice::NoError ? input.errorString()
                                                             : QStringLiteral("the file ended before its size");
            if (output.write(piece) != piece.size())
                return fileSystemReason(output.fileName(), output.errorString());
            left -= piece.size();
        }
        at = end;
    }
    // A hole at the end is the length alone.
    if (output.size() < size && !output.resize(size))
        return fileSystemReason(output.fileName(), output.errorString());
    return {};
}

QString copyDataFile(const QString& source, const QString& target)
{
    QFile input;
    FileReadRefusal refusal;
    if (!openDataFile(input, source, QIODevice::ReadOnly, &refusal))
        return refusal.cause;
    QFile output(target);
    if (!output.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return output.errorString();
    QString failure = copyFileContent(input, output);
    if (failure.isEmpty() && !output.flush())
        failure = fileSystemReason(target, output.errorString());
    if (!failure.isEmpty()) {
        output.remove();
        return failure;
    }
    output.setPermissions(input.permissions());
    return {};
}

bool hasHoles(int descriptor)
{
    struct stat status
    { };
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0)
        return false;
    // Seeking to the hole moves the file's position: it is put back, for the reader that goes on.
    const off_t position = ::lseek(descriptor, 0, SEEK_CUR);
    const off_t hole = ::lseek(descriptor, 0, SEEK_HOLE);
    if (position >= 0)
        ::lseek(descriptor, position, SEEK_SET);
    return hole >= 0 && hole < status.st_size;
}

QString notTextCause(QFile& file)
{
    if (hasHoles(file.handle()))
        return QStringLiteral("it is no text file: it has holes (stretches of zero bytes that no disk block holds).");
    const qint64 position = file.pos();
    const QByteArray head = file.peek(qint64(1) << 16);
    file.seek(position);
    if (head.contains('\0'))
        return QStringLiteral("it is no text file: it holds zero bytes.");
    return {};
}

QString fileSystemReason(const QString& path, const QString& deviceText)
{
    const auto reason = [](int error) { return QString::fromStdString(systemReason(error)); };
    const QString folder = QFileInfo(path).absolutePath();
    for (const QString& place : { folder, path }) {
        if (::access(QFile::encodeName(place).constData(), W_OK) != 0 && errno != ENOENT)
            return reason(errno);
    }
    struct statvfs space
    { };
    if (::statvfs(QFile::encodeName(folder).constData(), &space) == 0 && space.f_bavail == 0)
        return reason(ENOSPC);
    if (deviceText.isEmpty() || deviceText == QLatin1String("Unknown error"))
        return QStringLiteral("the system gave no reason");
    return deviceText;
}

} // namespace Merix::Core
