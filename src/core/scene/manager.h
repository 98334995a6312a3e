#pragma once

#include "core/persistence/storage_user.h"
#include "core/objects/objects_fwd.h"

#include <QtCore/QObject>
#include <QtCore/QString>

namespace Merix::Core {

/// Owner of the objects and object factories of one area of the scene.
class Manager : public QObject, public Storage::StorageUser
{
    Q_OBJECT

public:
    explicit Manager(QObject* parent = nullptr);
    ~Manager() override;

    /// The scene the manager serves (not owned); null outside a scene.
    Scene* scene() const { return m_scene; }
    void setScene(Scene* scene) { m_scene = scene; }

    /// The manager's own folder name below its parent manager's folder; empty for none.
    const QString& cachePathSuffix() const { return m_cachePathSuffix; }
    void setCachePathSuffix(const QString& suffix) { m_cachePathSuffix = suffix; }
    /// The cache path suffixes of the parent managers (outermost first) and its own, each followed by "/".
    QString relativeCachePath() const;
    /// "<scene cache directory>/<relative cache path>", ending with "/"; with `create` the directory is
    /// made too. Empty while the scene has no cache directory (no scene, or an unsaved scene), so that
    /// nothing is ever placed relative to the file-system root or the working directory.
    QString fullCachePath(bool create) const;

    /// The cache directory of the manager's scene; empty while it belongs to no scene.
    QString absoluteCacheDir() const override;

private:
    Scene* m_scene = nullptr;
    QString m_cachePathSuffix;
};

} // namespace Merix::Core
