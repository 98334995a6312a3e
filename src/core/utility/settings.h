#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <memory>
#include <mutex>

class QSettings;

namespace Merix::Core {

/// Qt's settings in INI format on the file at `path`; null, after a warning naming the file and its kind, when
/// something other than a regular file is there (Qt would wait for a writer of a FIFO, or read a device without end,
/// and its save would replace it): that scope then has no file.
std::unique_ptr<QSettings> openSettingsFile(const QString& path);

/// The host's preferences, kept by Qt's settings class in INI format in files named "preferences.dat":
/// the user scope in the configuration directory and, once a scene directory is given, the scene scope
/// there. The library reads no keys of its own. Every call takes the object's lock: scenes opened on several threads
/// point the scene scope at their folders at once. The scene scope is the folder of the scene that set it last; each
/// scene's own file is its ScenePaths::sceneSettings().
class Settings
{
public:
    enum SettingsScope {
        /// Whichever of the two scopes setDefaultScope chose (the user scope at first).
        DefaultScope = 0,
        UserScope = 1,
        SceneScope = 2,
    };

    /// Made on first use, in the configuration directory of StandardPaths.
    static Settings* Instance();

    virtual ~Settings();
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    /// Writes pending changes of both scopes and reads in changes made by other processes.
    void sync();
    /// Replaces the scene scope by dir + "/preferences.dat"; the previous scene file gets its changes first.
    void setSceneSettingsPath(const QString& dir);
    /// Null for a scope without a file: the scene scope while no scene file is set, a scope whose file
    /// openSettingsFile refused. Values other than the three scopes count as
    /// DefaultScope. The scene scope's object lasts until the next setSceneSettingsPath: a host that opens scenes on
    /// several threads reads and writes through the calls below instead.
    QSettings* getScopeSettings(SettingsScope scope) const;

    /// An invalid variant (not `defaultValue`) when the scope has no file.
    QVariant value(const QString& key, const QVariant& defaultValue, SettingsScope scope) const;
    /// An empty key is refused with a warning; a scope without a file takes nothing, silently.
    void setValue(const QString& key, const QVariant& value, SettingsScope scope);
    void beginGroup(const QString& prefix, SettingsScope scope);
    void endGroup(SettingsScope scope);
    void remove(const QString& key, SettingsScope scope);
    QStringList childGroups(SettingsScope scope) const;
    QStringList childKeys(SettingsScope scope) const;
    /// SceneScope makes the scene scope the default; every other value the user scope.
    void setDefaultScope(SettingsScope scope);

    const QString& settingsFilePath() const { return m_settingsFilePath; }

private:
    Settings();
    QSettings* scopeSettings(SettingsScope scope) const;

    mutable std::mutex m_mutex;

    std::unique_ptr<QSettings> m_userSettings;
    std::unique_ptr<QSettings> m_sceneSettings;
    SettingsScope m_defaultScope = UserScope;
    QString m_settingsFilePath;
    QString m_settingsFileName;
};

} // namespace Merix::Core
