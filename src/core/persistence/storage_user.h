#pragma once

#include "core/persistence/storage_item.h"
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
    /// Hands the request to the user's storage items in registration order.
    void deleteData(const Utility::DeleteRequest& request) override;
    ~StorageUser() override;

    /// The absolute directory under which the user's data lives.
    virtual QString absoluteCacheDir() const = 0;

    /// Takes ownership of `item`, makes this user its base and returns it.
    template <class Item>
    Item* registerStorage(std::unique_ptr<Item> item)
    {
        Item* registered = item.get();
        registered->setUser(this);
        m_storageItems.push_back(std::move(item));
        return registered;
    }
    /// The registered items in registration order.
    const std::vector<std::unique_ptr<StorageItemBase>>& storageItems() const { return m_storageItems; }

private:
    std::vector<std::unique_ptr<StorageItemBase>> m_storageItems;
};

/// Calls `fn` once for each storage user of a scene, in this order: the scene's nodes in its node
/// table's order, the managers of `root` in its order but the simulation manager, then the simulation manager, the
/// rigid-body world the simulation manager uses (when there is one), and last the scene itself. The scene, the root and
/// the simulation manager must be given (critical message and std::invalid_argument otherwise); an empty `fn` throws
/// std::bad_function_call at the first call.
void forAllStorageUsers(
    Scene* scene, ManagerRoot* root, SimulationManager* simulationManager, const std::function<void(StorageUser*)>& fn);

} // namespace Merix::Core::Storage
