#include "core/storage/storage_item.h"

#include "core/persistence/storage_path_parts.h"

// The builders of the storage items: each step adds one of the path parts, whose walks read the owner's node,
// manager and scene.

namespace Merix::Core::Storage {

template <class PathValues, class Owner>
StorageItemBuilder<PathValues, Owner>::StorageItemBuilder(const Owner* owner, Category category)
    : m_owner(owner)
    , m_category(category)
{ }

template <class PathValues, class Owner>
StorageItemBuilder<PathValues, Owner>::StorageItemBuilder(StorageItemBuilder&&) noexcept = default;

template <class PathValues, class Owner>
StorageItemBuilder<PathValues, Owner>::~StorageItemBuilder() = default;

template <class PathValues, class Owner>
StorageItemBuilder<PathValues, Owner>& StorageItemBuilder<PathValues, Owner>::managerDir() requires kManagerDir
{
    m_parts.push_back(std::make_unique<ManagerCacheDirPart<PathValues, Owner>>(m_owner));
    return *this;
}

template <class PathValues, class Owner>
StorageItemBuilder<PathValues, Owner>& StorageItemBuilder<PathValues, Owner>::objectDir() requires kNode
{
    m_parts.push_back(std::make_unique<ObjectCacheDirPart<PathValues>>(m_owner));
    return *this;
}

template <class PathValues, class Owner>
StorageItemBuilder<PathValues, Owner>& StorageItemBuilder<PathValues, Owner>::dir(
    const QString& name) requires kViewDirs
{
    m_parts.push_back(std::make_unique<SubdirPart<PathValues>>(name));
    return *this;
}

template <class PathValues, class Owner>
StorageItemBuilder<PathValues, Owner>& StorageItemBuilder<PathValues, Owner>::objectNameDir() requires kViewDirs
{
    m_parts.push_back(std::make_unique<ObjectNameDirPart<PathValues>>(m_owner));
    return *this;
}

template <class PathValues, class Owner>
StorageItemBuilder<PathValues, Owner>& StorageItemBuilder<PathValues, Owner>::rigidNameDir() requires kRigidSteps
{
    m_parts.push_back(std::make_unique<RigidNameDirPart>(m_owner));
    return *this;
}

template <class PathValues, class Owner>
StorageItemBuilder<PathValues, Owner>& StorageItemBuilder<PathValues, Owner>::cameraNameDir() requires kCameraSteps
{
    m_parts.push_back(std::make_unique<CameraNameDirPart>(m_owner));
    return *this;
}

template <class PathValues, class Owner>
auto StorageItemBuilder<PathValues, Owner>::file(QString name) -> std::unique_ptr<Item>
requires kNone
{
    return finish(std::make_unique<FilenamePart<PathValues>>(std::move(name)));
}

template <class PathValues, class Owner>
auto StorageItemBuilder<PathValues, Owner>::objectNameFile(QString extension) -> std::unique_ptr<Item>
requires kObjectNameFile
{
    return finish(std::make_unique<ObjectFilenamePart<PathValues>>(m_owner, std::move(extension)));
}

template <class PathValues, class Owner>
auto StorageItemBuilder<PathValues, Owner>::frameFile(QString extension, QString prefix) -> std::unique_ptr<Item>
requires kFrameFile
{
    return finish(std::make_unique<FrameFilenamePart<PathValues>>(std::move(extension), std::move(prefix)));
}

template <class PathValues, class Owner>
auto StorageItemBuilder<PathValues, Owner>::frameObjectNameFile(QString extension) -> std::unique_ptr<Item>
requires kFrameObjectNameFile
{
    return finish(std::make_unique<FrameObjectNameFilenamePart<PathValues>>(m_owner, std::move(extension)));
}

template <class PathValues, class Owner>
auto StorageItemBuilder<PathValues, Owner>::frameRigidNameFile(QString extension) -> std::unique_ptr<Item>
requires kRigidSteps
{
    return finish(std::make_unique<FrameRigidNameFilenamePart>(std::move(extension), m_owner));
}

template <class PathValues, class Owner>
auto StorageItemBuilder<PathValues, Owner>::finish(std::unique_ptr<PathPart<PathValues>> filePart)
    -> std::unique_ptr<Item>
{
    m_parts.push_back(std::move(filePart));
    return std::make_unique<Item>(std::move(m_parts), m_category);
}

template class StorageItemBuilder<NonePathValues, Node>;
template class StorageItemBuilder<NonePathValues, Manager>;
template class StorageItemBuilder<ModelFramePathValues, Node>;
template class StorageItemBuilder<ModelFramePathValues, Manager>;
template class StorageItemBuilder<ViewFramePathValues, Node>;
template class StorageItemBuilder<ViewFramePathValues, Manager>;
template class StorageItemBuilder<FrameRigidValues, Node>;
template class StorageItemBuilder<FrameRigidValues, Manager>;
template class StorageItemBuilder<RenderingPathValues, Node>;
template class StorageItemBuilder<RenderingPathValues, Manager>;

StorageItemBuilder<NonePathValues, Node> single(const Node* owner, Category category)
{
    return { owner, category };
}
StorageItemBuilder<NonePathValues, Manager> single(const Manager* owner, Category category)
{
    return { owner, category };
}
StorageItemBuilder<ModelFramePathValues, Node> modelFrameBased(const Node* owner, Category category)
{
    return { owner, category };
}
StorageItemBuilder<ModelFramePathValues, Manager> modelFrameBased(const Manager* owner, Category category)
{
    return { owner, category };
}
StorageItemBuilder<ViewFramePathValues, Node> viewFrameBased(const Node* owner, Category category)
{
    return { owner, category };
}
StorageItemBuilder<ViewFramePathValues, Manager> viewFrameBased(const Manager* owner, Category category)
{
    return { owner, category };
}
StorageItemBuilder<FrameRigidValues, Node> frameAndRigidBased(const Node* owner, Category category)
{
    return { owner, category };
}
StorageItemBuilder<FrameRigidValues, Manager> frameAndRigidBased(const Manager* owner, Category category)
{
    return { owner, category };
}
StorageItemBuilder<RenderingPathValues, Node> frameAndCameraBased(const Node* owner, Category category)
{
    return { owner, category };
}
StorageItemBuilder<RenderingPathValues, Manager> frameAndCameraBased(const Manager* owner, Category category)
{
    return { owner, category };
}

} // namespace Merix::Core::Storage
