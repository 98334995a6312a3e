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

QString notRegularFileCause(const QString& path)
{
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
    if (path.isEmpty() || !QFileInfo::exists(path))
        return FileReadRefusal { true, QStringLiteral("it does not exist.") };
    if (QString cause = notRegularFileCause(path); !cause.isEmpty())
        return FileReadRefusal { false, std::move(cause) };
    // Non-blocking: should a FIFO have taken the file's place since, the probe does not wait for a writer.
    const int descriptor = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return FileReadRefusal { false,
            QStringLiteral("it cannot be read (%1).").arg(QString::fromStdString(systemReason(errno))) };
    ::close(descriptor);
    return std::nullopt;
}

bool openDataFile(std::ifstream& file, const QString& path)
{
    if (path.isEmpty())
        return false;
    if (const QString cause = notRegularFileCause(path); !cause.isEmpty()) {
        qWarning().noquote() << QStringLiteral("The data file \"%1\" is not read: %2").arg(path, cause);
        return false;
    }
    file.open(QFile::encodeName(path).toStdString(), std::ios::in | std::ios::binary);
    return file.is_open();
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
