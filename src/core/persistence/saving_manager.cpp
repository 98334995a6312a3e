#include "core/persistence/saving_manager.h"

#include "core/persistence/scene_saver.h"
#include "core/scene/scene.h"

#include <QtCore/QDebug>
#include <QtCore/QFileInfo>

namespace Merix::Core {

SavingManager::SavingManager()
{
    registerStaticPlugins();
}

SavingManager::~SavingManager() = default;

void SavingManager::registerStaticPlugins()
{
    registerPlugin(std::make_unique<SceneSaver>());
    if (!m_plugins.empty())
        m_defaultPluginKey = m_plugins.begin()->first;
}

void SavingManager::registerPlugin(std::unique_ptr<SavingPlugin> plugin)
{
    const QString key = combinedFormatDescriptionAndType(*plugin);
    if (m_plugins.contains(key)) {
        qCritical() << "JXSavingManager::registerPlugin: A plugin with key" << key
                    << "is already registered. The key must be unique.";
        return;
    }
    m_plugins.emplace(key, std::move(plugin));
}

QString SavingManager::combinedFormatDescriptionAndType(const SavingPlugin& plugin) const
{
    return plugin.fileTypeName() + QStringLiteral(" (*.") + plugin.fileEnding() + QLatin1Char(')');
}

std::vector<QString> SavingManager::supportedFormats() const
{
    std::vector<QString> formats;
    for (const auto& [key, plugin] : m_plugins)
        formats.push_back(QLatin1Char('.') + plugin->fileEnding());
    return formats;
}

std::vector<QString> SavingManager::supportedFormatDescriptions() const
{
    std::vector<QString> descriptions;
    for (const auto& [key, plugin] : m_plugins)
        descriptions.push_back(plugin->fileTypeName());
    return descriptions;
}

int SavingManager::saveScene(const QString& path, Scene* scene, const QString& key)
{
    m_lastFailure.clear();
    if (!scene) {
        m_lastFailure = QStringLiteral("there is no scene");
        return NotSaved;
    }
    if (QFileInfo(path).isDir()) {
        m_lastFailure = QStringLiteral("a folder is in its place");
        return PathIsDirectory;
    }
    for (const auto& [uid, node] : scene->nodes())
        node->clearNameAtLastSave();
    const QString used = key.isEmpty() ? m_defaultPluginKey : key;
    const auto found = m_plugins.find(used);
    if (found == m_plugins.end()) {
        qCritical().nospace() << "JXSavingManager::saveScene: Could not find plugin with key " << used;
        m_lastFailure = QStringLiteral("no saving plug-in has the key \"%1\"").arg(used);
        return NotSaved;
    }
    if (found->second->saveScene(path, scene))
        return Saved;
    m_lastFailure = found->second->failure();
    if (m_lastFailure.isEmpty())
        m_lastFailure = QStringLiteral("the message before tells why");
    return NotSaved;
}

} // namespace Merix::Core
