#include "core/persistence/save_as_request_data.h"

#include "core/storage/storage_user.h"

#include <QtCore/QDir>

#include <algorithm>

#include <sys/stat.h>

namespace Merix::Core::Storage {

bool sameDirectory(const QString& a, const QString& b)
{
    const QFileInfo first(a);
    const QFileInfo second(b);
    if (first.exists() && second.exists())
        return first.canonicalFilePath() == second.canonicalFilePath();
    return QDir::cleanPath(first.absoluteFilePath()) == QDir::cleanPath(second.absoluteFilePath());
}

SaveAsRequestData::SaveAsRequestData(
    const QString& oldDirectory, bool untitled, const QString& newSceneName, const QString& newSceneDirectory)
    : m_oldDirectory(QFileInfo(oldDirectory).filePath())
{
    const QString directory = QFileInfo(newSceneDirectory).filePath();
    const QString sceneFile = directory + QLatin1Char('/') + newSceneName + QStringLiteral(".mxscene");
    m_newDirectory = directory + QLatin1Char('/') + QFileInfo(sceneFile).completeBaseName();
    // Texts differ for one folder ("/p/" + "flow" against "/p/flow"): copying a folder onto itself would
    // remove the live data first.
    if (untitled && isRenamingSafe(QFileInfo(m_oldDirectory), QFileInfo(m_newDirectory))
        && !sameDirectory(m_oldDirectory, m_newDirectory))
        m_mode = SaveAsMode::Move;
    else if (sameDirectory(m_oldDirectory, m_newDirectory))
        m_mode = SaveAsMode::InPlace;
    else
        m_mode = SaveAsMode::Copy;
}

bool SaveAsRequestData::storageUserBlacklisted(StorageUser* user) const
{
    if (!user || m_blacklisted.empty())
        return false;
    const auto& items = user->storageMetaInfo();
    return std::any_of(items.begin(), items.end(), [this](const auto& item) { return itemBlacklisted(item.get()); });
}

QString SaveAsRequestData::alreadyCopied(const QString& source) const
{
    const auto found = m_copiedFiles.find(source);
    return found == m_copiedFiles.end() ? QString() : found->second;
}

QString SaveAsRequestData::proposeName(const QString& source, const QString& subdirectory, const QString& current)
{
    const QFileInfo info(source);
    QString name = info.fileName();
    for (int n = 2;; ++n) {
        const QString candidate = subdirectory.isEmpty() ? name : subdirectory + QLatin1Char('/') + name;
        if (candidate == current
            || std::find(m_reservedRelativePaths.begin(), m_reservedRelativePaths.end(), candidate)
                == m_reservedRelativePaths.end()) {
            reserveRelativePath(candidate);
            return candidate;
        }
        name = info.baseName() + QLatin1Char('_') + QString::number(n) + QLatin1Char('.') + info.completeSuffix();
    }
}

bool isRenamingSafe(const QFileInfo& a, const QFileInfo& b)
{
    struct stat first
    { };
    struct stat second
    { };
    if (::stat(QFile::encodeName(a.absolutePath()).constData(), &first) != 0
        || ::stat(QFile::encodeName(b.absolutePath()).constData(), &second) != 0)
        return false;
    return first.st_dev == second.st_dev;
}

} // namespace Merix::Core::Storage
