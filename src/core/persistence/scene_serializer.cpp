#include "core/persistence/scene_serializer.h"

#include <QtCore/QFileInfo>

namespace Merix::Core {

SceneSerializer::SceneSerializer() = default;

SceneSerializer::~SceneSerializer() = default;

QString SceneSerializer::sceneName() const
{
    return QFileInfo(m_sceneFilePath).completeBaseName();
}

QString SceneSerializer::absoluteCacheDirectory() const
{
    QString directory = m_cacheDirectory;
    if (QFileInfo(directory).isRelative()) {
        if (m_saveDirectory.isEmpty())
            return {};
        directory = m_saveDirectory + QLatin1Char('/') + sceneName() + QLatin1Char('/') + directory;
    }
    // "/." loses the dot in one pass and the slash in the next.
    while (directory.endsWith(QLatin1Char('/')) || directory.endsWith(QLatin1Char('\\'))
        || directory.endsWith(QLatin1String("/.")))
        directory.chop(1);
    return directory;
}

void SceneSerializer::moveSimDataToTrash(const Node&, bool) const { }

} // namespace Merix::Core
