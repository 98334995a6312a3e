#pragma once

#include "core/utility/host_build_check.h"

#include <QtCore/QString>

#include <map>
#include <memory>
#include <vector>

namespace Merix::Core {

class SavingPlugin;
class Scene;

/// Keeps the saving plug-ins under the key "<file type name> (*.<ending>)" and hands a save to the plug-in of a
/// key, or to the default one. Built with the built-in scene saver as its only plug-in and default.
class SavingManager
{
public:
    enum Result : int {
        NotSaved = 0,
        Saved = 1,
        PathIsDirectory = 3,
    };

    SavingManager();
    virtual ~SavingManager();
    SavingManager(const SavingManager&) = delete;
    SavingManager& operator=(const SavingManager&) = delete;

    /// Takes ownership. A plug-in whose key is taken is deleted with the critical message
    /// "JXSavingManager::registerPlugin: A plugin with key "<key>" is already registered. The key must be unique.".
    void registerPlugin(std::unique_ptr<SavingPlugin> plugin);
    QString combinedFormatDescriptionAndType(const SavingPlugin& plugin) const;
    /// "." and the ending of every plug-in, in key order.
    std::vector<QString> supportedFormats() const;
    /// The file type name of every plug-in, in key order.
    std::vector<QString> supportedFormatDescriptions() const;
    /// Not checked: an unknown key fails the saves that use it.
    void setDefaultSavingPlugin(const QString& key) { m_defaultPluginKey = key; }
    const QString& defaultSavingPlugin() const { return m_defaultPluginKey; }

    /// A `Result`: 0 for a null scene, 3 for a directory path (both without a message), else the plug-in of `key`
    /// (the default one for an empty key) writes the file. Every node's name before renaming is cleared once the
    /// scene and the path passed, also when the save then fails.
    int saveScene(const QString& path, Scene* scene, const QString& key);
    /// Why the last saveScene did not save: the plug-in's reason ("No space left on device"), or what kept it from
    /// being asked; empty after a save.
    const QString& lastFailure() const { return m_lastFailure; }

private:
    QString m_lastFailure;
    void registerStaticPlugins();

    /// Ordered by key (QString order).
    std::map<QString, std::unique_ptr<SavingPlugin>> m_plugins;
    QString m_defaultPluginKey;
};

} // namespace Merix::Core
