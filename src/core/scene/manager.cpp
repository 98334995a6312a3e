#include "core/scene/manager.h"

#include "core/persistence/scene_serializer.h"
#include "core/scene/scene.h"

#include <QtCore/QDir>

namespace Merix::Core {

Manager::Manager(QObject* parent)
    : QObject(parent)
{ }

Manager::~Manager() = default;

QString Manager::relativeCachePath() const
{
    QString path;
    for (const QObject* level = this; level; level = level->parent())
        if (const auto* manager = qobject_cast<const Manager*>(level); manager && !manager->m_cachePathSuffix.isEmpty())
            path.prepend(manager->m_cachePathSuffix + QLatin1Char('/'));
    return path;
}

QString Manager::fullCachePath(bool create) const
{
    const QString sceneDirectory = absoluteCacheDir();
    if (sceneDirectory.isEmpty())
        return {};
    const QString path = sceneDirectory + QLatin1Char('/') + relativeCachePath();
    if (create)
        QDir().mkpath(path);
    return path;
}

QString Manager::absoluteCacheDir() const
{
    return m_scene ? m_scene->serializer().absoluteCacheDirectory() : QString();
}

} // namespace Merix::Core
