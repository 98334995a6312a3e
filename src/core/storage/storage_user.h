#pragma once

#include "core/storage/storage_item.h"
#include "core/utility/manageable_data.h"

#include <QtCore/QString>

#include <functional>
#include <memory>
#include <vector>

namespace Merix::Core::Storage {

/// Base of every node and manager that owns stored data; handed on as its `ManageableData` base.
class StorageUser : public Utility::ManageableData
{
public:
    using Items = std::vector<std::unique_ptr<StorageItemInterface>>;

    /// Hands the request to the user's storage items in registration order (deleteFiles), unless the request's files
    /// are a change staged before (DeleteRequest::change): the owners' overrides then change only their memory.
    void deleteData(const Utility::DeleteRequest& request) override;
    /// Hands the request to every storage item, also after one whose files stay; the first failure is raised after.
    void deleteFiles(const Utility::DeleteRequest& request);
    /// Destroys the items in registration order.
    ~StorageUser() override;

    /// The absolute cache directory of the user's scene; empty outside a scene.
    virtual QString absoluteCacheDir() const = 0;

    /// Appends `item`, takes ownership and returns it.
    StorageItemInterface* store(std::unique_ptr<StorageItemInterface> item);
    /// Stores `item` and installs its cache-directory function, which asks this user at every call, so the item
    /// follows the scene to a new directory.
    template <class Item>
    Item* registerStorage(std::unique_ptr<Item> item)
    {
        Item* registered = item.get();
        registered->setAbsoluteCacheDirFunction([this] { return absoluteCacheDir(); });
        store(std::move(item));
        return registered;
    }
    /// The registered items in registration order.
    const Items& storageMetaInfo() const { return m_storageItems; }

private:
    Items m_storageItems;
};

} // namespace Merix::Core::Storage
