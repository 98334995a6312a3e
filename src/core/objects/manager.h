#pragma once

#include "core/context/scene_context.h"
#include "core/objects/objects_fwd.h"
#include "core/storage/storage_user.h"
#include "core/utility/memory_consumption.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

class PluginFactory;
class PluginLoader;

/// Owner of the objects and object factories of one area of the scene. A manager registers its factories
/// in its own table and in the table of plug-in names that all managers of a scene share, creates objects
/// by plug-in name with names unique in the scene, owns them, and keeps a cache folder below its parent
/// manager's (or the scene's) cache directory.
///
/// Destruction order: the objects, then the factories (their meshes and code are still in use until the
/// objects are gone), then the plug-in libraries.
class Manager : public QObject, public Storage::StorageUser, public Utility::MemoryReporter
{
    Q_OBJECT

public:
    /// Plug-in name to the manager that registered it; kept by the manager root, owns nothing.
    using PluginTable = std::map<QString, Manager*>;

    /// With a parent, the new manager joins the parent's child managers (the parent does not own it).
    explicit Manager(Manager* parent = nullptr);
    ~Manager() override;
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    /// Registers the manager's factories; true. The base registers none.
    virtual bool init(PluginTable& pluginTable);
    /// The scene the manager serves (not owned); null outside a scene.
    Scene* scene() const { return m_scene; }
    /// What the manager's objects read of its scene, without the scene's header; null outside a scene.
    SceneContext* sceneContext() const { return m_sceneContext; }
    virtual void setScene(Scene* scene);
    /// Called once the scene is fully set up; nothing in the base.
    virtual void notifySceneInitialized(Scene* scene);
    /// A new object of the plug-in type named `objectName` (made unique; see checkObjectName), owned by this
    /// manager. Refusals: a factory missing here (critical message and std::runtime_error "Factory for type
    /// should be available"); an invalid requested or formed name (critical message, null, before the
    /// factory runs); a factory that makes nothing or no node (null; the instance is destroyed).
    virtual Node* createObject(const QString& pluginName, const QString& objectName);
    /// Takes `node` out of the manager's objects without destroying it (the caller does); with `deleteData`
    /// its simulation data go to the trash. False for a static node (critical message) and for a node of
    /// another manager.
    virtual bool deleteObject(Node* node, bool deleteData);
    /// Destroys every object, static ones included, in creation order.
    virtual void deleteAllObjects();
    /// The name a new object will get: the requested one while no node of the scene has it, else the base
    /// (the requested name, or the factory's object name when none is requested) followed by "_" and the
    /// factory's naming counter, which advances with every number tried. Needs the scene (critical message
    /// and std::runtime_error otherwise).
    virtual QString checkObjectName(const QString& pluginName, QString objectName);
    /// The name of the manager's cache folder.
    virtual QString cachePathSuffix() const = 0;
    /// The scene's cache root; empty without a scene.
    QString absoluteCacheDir() const override;
    /// Drops references kept beside the object list; called before all objects are destroyed.
    virtual void clearReferenceVectors();

    /// The cache folder names from the outermost manager down to this one, each followed by "/".
    QString relativeCachePath() const;
    /// "<cache root>/<relative cache path>", ending with "/"; with `create` the folders are made too. Empty
    /// while the scene has no cache directory, so nothing is ever placed relative to the working directory.
    QString fullCachePath(bool create) const;

    // Factories.
    /// Takes ownership of `factory` and registers it under its plug-in name here and in `pluginTable`
    /// (as this manager). A factory registered before under the same name is replaced and kept until the
    /// manager's factories are destroyed, since objects may still use it.
    void addFactoriesToMaps(PluginTable& pluginTable, PluginFactory* factory);
    /// addFactoriesToMaps for a new factory of type F.
    template <class F>
    F* registerFactory(PluginTable& pluginTable)
    {
        auto factory = std::make_unique<F>();
        F* registered = factory.get();
        addFactoriesToMaps(pluginTable, factory.release());
        return registered;
    }
    /// The factory registered here under exactly `pluginName`, or null.
    PluginFactory* findFactory(const QString& pluginName) const;
    /// The registered factories by plug-in name.
    const std::map<QString, std::unique_ptr<PluginFactory>>& factories() const { return m_factories; }
    /// Loads every library "<plug-in directory><subDirectory>/*.so" (exactly that extension; not the
    /// sub-folders' files) and registers the factory each makes; the libraries stay open while the manager
    /// lives. A missing folder loads nothing.
    void loadDynamicPlugins(const std::string& subDirectory, PluginTable& pluginTable);
    /// The number of plug-in libraries whose factories this manager registered.
    std::size_t pluginLibraryCount() const { return m_pluginLoaders.size(); }

    // Tree and objects.
    Manager* parentManager() const { return m_parent; }
    const std::vector<Manager*>& childManagers() const { return m_children; }
    /// The manager's objects in creation order.
    const std::vector<std::unique_ptr<Node>>& objects() const { return m_objects; }

private:
    std::map<QString, std::unique_ptr<PluginFactory>> m_factories;
    /// Factories replaced by later registrations under their name.
    std::vector<std::unique_ptr<PluginFactory>> m_retiredFactories;
    Manager* m_parent = nullptr;
    std::vector<Manager*> m_children;
    Scene* m_scene = nullptr;
    SceneContext* m_sceneContext = nullptr;
    std::vector<std::unique_ptr<Node>> m_objects;
    std::vector<std::unique_ptr<PluginLoader>> m_pluginLoaders;
};

} // namespace Merix::Core
