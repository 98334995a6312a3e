#include "core/utility/file_kind.h"

#include "core/utility/error_reporting.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cerrno>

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
