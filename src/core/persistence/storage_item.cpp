#include "core/persistence/storage_item.h"

#include "core/objects/node.h"
#include "core/persistence/storage_user.h"
#include "core/scene/manager.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <stdexcept>

namespace Merix::Core::Storage {

QString categoryName(Category category)
{
    switch (category) {
    case Category::Resources:
        return QStringLiteral("Resources");
    case Category::SimulationData:
        return QStringLiteral("Simulation Data");
    case Category::Results:
        return QStringLiteral("Results");
    case Category::Statistics:
        return QStringLiteral("Statistics");
    }
    return QStringLiteral("Other");
}

StorageItemBase::StorageItemBase(Category category)
    : m_category(category)
{ }

StorageItemBase::~StorageItemBase() = default;

QString StorageItemBase::baseDirectory() const
{
    return m_user ? m_user->absoluteCacheDir() : QString();
}

void StorageItemBase::deleteData(const Utility::DeleteRequest&) { }

StorageItem<NonePathValues>::StorageItem(
    const Node* node, Category category, bool inManagerDirectory, const QString& extension)
    : StorageItemBase(category)
    , m_node(node)
    , m_inManagerDirectory(inManagerDirectory)
    , m_extension(extension)
{ }

std::unique_ptr<StorageItem<NonePathValues>> StorageItem<NonePathValues>::namedFile(
    const Node* node, Category category, bool inManagerDirectory, const QString& fileName)
{
    auto item = std::make_unique<StorageItem>(node, category, inManagerDirectory, QString());
    item->m_fileName = fileName;
    return item;
}

QString StorageItem<NonePathValues>::absolutePath() const
{
    QString directory;
    if (m_inManagerDirectory) {
        if (!m_node->manager())
            throwCritical<std::runtime_error>("Manager not set!");
        directory = m_node->manager()->fullCachePath(false);
    } else {
        directory = baseDirectory();
        if (!directory.isEmpty())
            directory += QLatin1Char('/');
    }
    if (!m_fileName.isEmpty())
        return directory.isEmpty() ? QString() : directory + m_fileName;
    const QString name = m_node->validatedObjectName();
    if (directory.isEmpty())
        return {};
    return directory + QStringLiteral("%1.").arg(name) + m_extension;
}

void StorageItem<NonePathValues>::replace(std::unique_ptr<StorageItem<NonePathValues>> other)
{
    if (!other || other.get() == this)
        return;
    setCategory(other->category());
    m_node = other->m_node;
    m_inManagerDirectory = other->m_inManagerDirectory;
    m_extension = std::move(other->m_extension);
    m_fileName = std::move(other->m_fileName);
}

StorageItemBuilder<NonePathValues, Node>::StorageItemBuilder(const Node* node, Category category)
    : m_node(node)
    , m_category(category)
{ }

StorageItemBuilder<NonePathValues, Node>& StorageItemBuilder<NonePathValues, Node>::managerDir()
{
    m_inManagerDirectory = true;
    return *this;
}

std::unique_ptr<StorageItem<NonePathValues>> StorageItemBuilder<NonePathValues, Node>::objectNameFile(
    const QString& extension) const
{
    return std::make_unique<StorageItem<NonePathValues>>(m_node, m_category, m_inManagerDirectory, extension);
}

std::unique_ptr<StorageItem<NonePathValues>> StorageItemBuilder<NonePathValues, Node>::file(const QString& name) const
{
    return StorageItem<NonePathValues>::namedFile(m_node, m_category, m_inManagerDirectory, name);
}

StorageItemBuilder<NonePathValues, Node> single(const Node* node, Category category)
{
    return { node, category };
}

VariableStorageItem::VariableStorageItem(const QString& name, const QString& filter, Category category)
    : StorageItemBase(category)
    , m_name(name)
    , m_filter(filter)
{ }

void VariableStorageItem::setPath(const QString& path)
{
    const QString base = baseDirectory();
    if (!path.isEmpty() && !base.isEmpty() && QFileInfo(path).isAbsolute()) {
        const QString relative = QDir(base).relativeFilePath(path);
        if (!relative.startsWith(QLatin1String("..")) && !QFileInfo(relative).isAbsolute()) {
            m_path = relative;
            return;
        }
    }
    m_path = path;
}

QString VariableStorageItem::absolutePath() const
{
    if (m_path.isEmpty())
        return {};
    const QString base = baseDirectory();
    if (QFileInfo(m_path).isAbsolute() || base.isEmpty())
        return m_path;
    return FilePath(m_path).absolutePath(base);
}

FilePath VariableStorageItem::filePathObj() const
{
    FilePath path(m_path);
    path.m_filter = m_filter;
    return path;
}

std::unique_ptr<VariableStorageItem> variableFile(const QString& name, const QString& filter, Category category)
{
    return std::make_unique<VariableStorageItem>(name, filter, category);
}

} // namespace Merix::Core::Storage
