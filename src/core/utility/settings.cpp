#include "core/utility/settings.h"

#include "core/utility/standard_paths.h"

#include <QtCore/QSettings>

namespace Merix::Core {

Settings* Settings::Instance()
{
    static Settings instance;
    return &instance;
}

Settings::Settings()
    : m_settingsFilePath(StandardPaths::Instance()->configPath() + QStringLiteral("/preferences.dat"))
    , m_settingsFileName(QStringLiteral("preferences.dat"))
{
    m_userSettings = std::make_unique<QSettings>(m_settingsFilePath, QSettings::IniFormat);
}

Settings::~Settings() = default;

void Settings::sync()
{
    m_userSettings->sync();
    if (m_sceneSettings)
        m_sceneSettings->sync();
}

void Settings::setSceneSettingsPath(const QString& dir)
{
    // The old file is written before the new one is opened, in case both name the same file.
    m_sceneSettings.reset();
    m_sceneSettings = std::make_unique<QSettings>(dir + QStringLiteral("/") + m_settingsFileName, QSettings::IniFormat);
}

QSettings* Settings::getScopeSettings(SettingsScope scope) const
{
    switch (scope) {
    case UserScope:
        return m_userSettings.get();
    case SceneScope:
        return m_sceneSettings.get();
    default:
        return getScopeSettings(m_defaultScope);
    }
}

QVariant Settings::value(const QString& key, const QVariant& defaultValue, SettingsScope scope) const
{
    const QSettings* settings = getScopeSettings(scope);
    return settings ? settings->value(key, defaultValue) : QVariant();
}

void Settings::setValue(const QString& key, const QVariant& value, SettingsScope scope)
{
    QSettings* settings = getScopeSettings(scope);
    if (!settings)
        return;
    if (key.isEmpty()) {
        qWarning("JXSettings: Called set value for empty key");
        return;
    }
    settings->setValue(key, value);
}

void Settings::beginGroup(const QString& prefix, SettingsScope scope)
{
    if (QSettings* settings = getScopeSettings(scope))
        settings->beginGroup(prefix);
}

void Settings::endGroup(SettingsScope scope)
{
    if (QSettings* settings = getScopeSettings(scope))
        settings->endGroup();
}

void Settings::remove(const QString& key, SettingsScope scope)
{
    if (QSettings* settings = getScopeSettings(scope))
        settings->remove(key);
}

QStringList Settings::childGroups(SettingsScope scope) const
{
    const QSettings* settings = getScopeSettings(scope);
    return settings ? settings->childGroups() : QStringList();
}

QStringList Settings::childKeys(SettingsScope scope) const
{
    const QSettings* settings = getScopeSettings(scope);
    return settings ? settings->childKeys() : QStringList();
}

void Settings::setDefaultScope(SettingsScope scope)
{
    m_defaultScope = scope == SceneScope ? SceneScope : UserScope;
}

} // namespace Merix::Core
