#pragma once

#include "core/persistence/scene_serializer.h"
#include "core/utility/file_path.h"

#include <QtCore/QDir>
#include <QtCore/QString>

namespace Merix::Test {

/// Points `serializer` at the scene file "<folder>/a.mxscene" with the cache setting "cache", making the
/// cache directory "<folder>/a/cache" first (the serializer refuses a cache folder that does not exist).
inline void saveSceneInto(Core::SceneSerializer& serializer, const QString& folder)
{
    QDir().mkpath(folder + QStringLiteral("/a/cache"));
    serializer.setSceneFilePath(Core::FilePath(folder + QStringLiteral("/a.mxscene")));
    serializer.setSaveDir(Core::FilePath(folder));
    serializer.setCacheDir(Core::FilePath(QStringLiteral("cache")));
}

} // namespace Merix::Test
