#include "core/storage/storage_helpers.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <array>

namespace Merix::Core::Storage::Helpers {

QString humanBytes(unsigned long bytes)
{
    static const std::array<const char*, 5> kUnits { "bytes", "KB", "MB", "GB", "TB" };
    float value = static_cast<float>(bytes);
    std::size_t unit = 0;
    while (value >= 1024.0f && unit + 1 < kUnits.size()) {
        value *= 1.0f / 1024.0f;
        ++unit;
    }
    return QString::number(static_cast<double>(value), 'f', 2) + QLatin1Char(' ') + QLatin1String(kUnits[unit]);
}

void removeEmptyDir(const QString& path)
{
    const QDir directory(path);
    const QFileInfoList children
        = directory.entryInfoList(QDir::NoDotAndDotDot | QDir::System | QDir::Hidden | QDir::Dirs);
    for (const QFileInfo& child : children)
        if (!child.isSymLink())
            removeEmptyDir(child.absoluteFilePath());
    if (directory.exists()
        && directory.entryList(QDir::NoDotAndDotDot | QDir::System | QDir::Hidden | QDir::AllEntries).isEmpty())
        QDir().rmdir(directory.absolutePath());
}

bool liesInside(const QString& path, const QString& directory)
{
    QString root = QDir::cleanPath(QDir(directory).absolutePath());
    if (!root.endsWith(QLatin1Char('/')))
        root += QLatin1Char('/');
    const QString cleaned = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    return cleaned.size() > root.size() && cleaned.startsWith(root);
}

} // namespace Merix::Core::Storage::Helpers
