#include "core/objects/manager.h"

#include "core/objects/node.h"
#include "core/objects/plugin_factory.h"
#include "core/objects/plugin_loader.h"
#include "core/objects/scene_paths.h"
#include "core/utility/error_reporting.h"
#include "core/utility/standard_paths.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>

namespace Merix::Core {

namespace {

[[noreturn]] void throwMissingFactory()
{
    throwCritical<std::runtime_error>("Factory for type should be available");
}

} // namespace

Manager::Manager(Manager* parent)
    : m_parent(parent)
{
    if (m_parent)
        m_parent->m_children.push_back(this);
}

Manager::~Manager()
{
    if (m_parent)
        std::erase(m_parent->m_children, this);
    for (Manager* child : m_children)
        child->m_parent = nullptr;

    for (std::unique_ptr<Node>& object : m_objects)
        object.reset();
    m_objects.clear();
    for (auto& [name, factory] : m_factories)
        factory.reset();
    m_factories.clear();
    m_retiredFactories.clear();
    for (std::unique_ptr<PluginLoader>& loader : m_pluginLoaders)
        loader.reset();
}

bool Manager::init(PluginTable&)
{
    return true;
}

void Manager::setScene(Scene* scene)
{
    m_scene = scene;
    m_sceneContext = sceneContextOf(scene);
}

void Manager::notifySceneInitialized(Scene*) { }

Node* Manager::createObject(const QString& pluginName, const QString& objectName)
{
    // A name that cannot name a folder would leave the node nameless.
    const auto refuseName = [](const QString& name) {
        qCritical().noquote() << QStringLiteral("Invalid object name \"%1\".").arg(name);
        return nullptr;
    };
    if (!objectName.isEmpty() && !Object::isValidObjectName(objectName))
        return refuseName(objectName);
    const QString name = checkObjectName(pluginName, objectName);
    PluginFactory* factory = findFactory(pluginName);
    if (!factory)
        throwMissingFactory();
    if (!Object::isValidObjectName(name))
        return refuseName(name);

    std::unique_ptr<Object> instance(factory->createInstance());
    auto* node = dynamic_cast<Node*>(instance.get());
    if (!node)
        return nullptr;
    instance.release();
    node->setManager(this);
    node->setObjectName(name);
    m_objects.emplace_back(node);
    return node;
}

QString Manager::checkObjectName(const QString& pluginName, QString objectName)
{
    if (!m_scene)
        throwCritical<std::runtime_error>("Trying to access scene pointer which is a nullptr.");
    PluginFactory* factory = findFactory(pluginName);
    const auto numbered = [&](const QString& base) {
        if (!factory)
            throwMissingFactory();
        return base + QLatin1Char('_') + QString::number(factory->takeNamingNumber());
    };
    QString base = objectName;
    QString candidate = objectName;
    if (objectName.isEmpty()) {
        if (!factory)
            throwMissingFactory();
        base = factory->objectName();
        candidate = numbered(base);
    }
    while (m_sceneContext->retrieveObject(candidate))
        candidate = numbered(base);
    return candidate;
}

bool Manager::deleteObject(Node* node, bool deleteData)
{
    if (!node)
        return false;
    if (node->isStatic()) {
        qCritical().noquote() << "Cannot delete static node" << node->objectName();
        return false;
    }
    const auto position = std::find_if(m_objects.begin(), m_objects.end(),
        [node](const std::unique_ptr<Node>& object) { return object.get() == node; });
    if (position == m_objects.end())
        return false;
    // The caller destroys the node.
    static_cast<void>(position->release());
    m_objects.erase(position);
    if (deleteData && m_sceneContext)
        m_sceneContext->serializer().moveSimDataToTrash(*node, false);
    return true;
}

void Manager::deleteAllObjects()
{
    clearReferenceVectors();
    for (std::unique_ptr<Node>& object : m_objects) {
        object->setParent(nullptr);
        object.reset();
    }
    m_objects.clear();
}

QString Manager::absoluteCacheDir() const
{
    return m_sceneContext ? m_sceneContext->serializer().absoluteCacheDirectory() : QString();
}

void Manager::clearReferenceVectors() { }

QString Manager::relativeCachePath() const
{
    const QString own = cachePathSuffix() + QLatin1Char('/');
    return m_parent ? m_parent->relativeCachePath() + own : own;
}

QString Manager::fullCachePath(bool create) const
{
    const QString root = absoluteCacheDir();
    if (root.isEmpty())
        return {};
    const QString path = root + QLatin1Char('/') + relativeCachePath();
    if (create)
        QDir().mkpath(path);
    return path;
}

void Manager::addFactoriesToMaps(PluginTable& pluginTable, PluginFactory* factory)
{
    std::unique_ptr<PluginFactory> owned(factory);
    if (!owned)
        return;
    const QString name = owned->pluginName();
    std::unique_ptr<PluginFactory>& entry = m_factories[name];
    if (entry)
        m_retiredFactories.push_back(std::move(entry));
    entry = std::move(owned);
    pluginTable[name] = this;
}

PluginFactory* Manager::findFactory(const QString& pluginName) const
{
    const auto found = m_factories.find(pluginName);
    return found == m_factories.end() ? nullptr : found->second.get();
}

void Manager::loadDynamicPlugins(const std::string& subDirectory, PluginTable& pluginTable)
{
    namespace fs = std::filesystem;
    const fs::path directory(StandardPaths::Instance()->pluginPath().toStdString() + subDirectory);
    std::error_code error;
    if (!fs::exists(directory, error))
        return;
    fs::directory_iterator entries(directory, error);
    if (error) {
        qWarning() << "Cannot list the plugin directory" << QString::fromStdString(directory.string());
        return;
    }
    for (const fs::directory_entry& entry : entries) {
        // A name with a version after ".so" has the version as its extension and is skipped.
        if (!entry.is_regular_file(error) || entry.path().extension() != PluginLoader::dynamicLibraryFileExtension())
            continue;
        // An absolute path keeps the system loader from searching its own directories.
        const fs::path libraryPath = fs::absolute(entry.path(), error);
        const QString path = QString::fromStdString(libraryPath.string());
        auto loader = std::make_unique<PluginLoader>(libraryPath);
        if (PluginFactory* factory = loader->createFactory()) {
            qInfo() << "Loaded plugin from" << path;
            addFactoriesToMaps(pluginTable, factory);
            m_pluginLoaders.push_back(std::move(loader));
        } else {
            qCritical() << "Couldn't correctly load plugin from" << path;
        }
    }
}

} // namespace Merix::Core
