#include "core/utility/settings.h"

#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"
#include "core/utility/standard_paths.h"

#include <QtCore/QDebug>
#include <QtCore/QSettings>

#include <utility>

namespace Merix::Core {

std::unique_ptr<QSettings> openSettingsFile(const QString& path)
{
    // QSettings writes through a link: inside a scene's folder, which may come from someone else, one is not used.
    QString cause = isReplacedLink(path)
        ? QStringLiteral("it is a symbolic link, which a scene's folder does not follow.")
        : notRegularFileCause(path);
    if (!cause.isEmpty()) {
        // A scene opens its file and points the scene scope at it, at each of its steps of opening: told once.
        static std::mutex toldMutex;
        static QString told;
        {
            const std::lock_guard lock(toldMutex);
            if (std::exchange(told, path) == path)
                return nullptr;
        }
        qWarning().noquote() << QStringLiteral("The settings file \"%1\" is not used: %2").arg(path, cause);
        return nullptr;
    }
    return std::make_unique<QSettings>(path, QSettings::IniFormat);
}

Settings* Settings::Instance()
{
    static Settings instance;
    return &instance;
}

Settings::Settings()
    : m_settingsFilePath(StandardPaths::Instance()->configPath() + QStringLiteral("/preferences.dat"))
    , m_settingsFileName(QStringLiteral("preferences.dat"))
{
    m_userSettings = openSettingsFile(m_settingsFilePath);
}

Settings::~Settings() = default;

void Settings::sync()
{
    const std::lock_guard lock(m_mutex);
    if (m_userSettings)
        m_userSettings->sync();
    if (m_sceneSettings)
        m_sceneSettings->sync();
}

void Settings::setSceneSettingsPath(const QString& dir)
{
    const std::lock_guard lock(m_mutex);
    // The old file is written before the new one is opened, in case both name the same file.
    m_sceneSettings.reset();
    m_sceneSettings = openSettingsFile(dir + QStringLiteral("/") + m_settingsFileName);
}

QSettings* Settings::getScopeSettings(SettingsScope scope) const
{
    const std::lock_guard lock(m_mutex);
    return scopeSettings(scope);
}

QSettings* Settings::scopeSettings(SettingsScope scope) const
{
    switch (scope) {
    case UserScope:
        return m_userSettings.get();
    case SceneScope:
        return m_sceneSettings.get();
    default:
        return scopeSettings(m_defaultScope);
    }
}

QVariant Settings::value(const QString& key, const QVariant& defaultValue, SettingsScope scope) const
{
    const std::lock_guard lock(m_mutex);
    const QSettings* settings = scopeSettings(scope);
    return settings ? settings->value(key, defaultValue) : QVariant();
}

void Settings::setValue(const QString& key, const QVariant& value, SettingsScope scope)
{
    {
        const std::lock_guard lock(m_mutex);
        QSettings* settings = scopeSettings(scope);
        if (!settings)
            return;
        if (!key.isEmpty()) {
            settings->setValue(key, value);
            return;
        }
    }
    // Outside the lock: a receiver of the log may read the settings.
    qWarning("JXSettings: Called set value for empty key");
}

void Settings::beginGroup(const QString& prefix, SettingsScope scope)
{
    const std::lock_guard lock(m_mutex);
    if (QSettings* settings = scopeSettings(scope))
        settings->beginGroup(prefix);
}

void Settings::endGroup(SettingsScope scope)
{
    const std::lock_guard lock(m_mutex);
    if (QSettings* settings = scopeSettings(scope))
        settings->endGroup();
}

void Settings::remove(const QString& key, SettingsScope scope)
{
    const std::lock_guard lock(m_mutex);
    if (QSettings* settings = scopeSettings(scope))
        settings->remove(key);
}

QStringList Settings::childGroups(SettingsScope scope) const
{
    const std::lock_guard lock(m_mutex);
    const QSettings* settings = scopeSettings(scope);
    return settings ? settings->childGroups() : QStringList();
}

QStringList Settings::childKeys(SettingsScope scope) const
{
    const std::lock_guard lock(m_mutex);
    const QSettings* settings = scopeSettings(scope);
    return settings ? settings->childKeys() : QStringList();
}

void Settings::setDefaultScope(SettingsScope scope)
{
    const std::lock_guard lock(m_mutex);
    m_defaultScope = scope == SceneScope ? SceneScope : UserScope;
}

} // namespace Merix::Core
