#include "core/storage/storage_user.h"

namespace Merix::Core::Storage {

void StorageUser::deleteData(const Utility::DeleteRequest& request)
{
    for (const std::unique_ptr<StorageItemInterface>& item : m_storageItems)
        item->deleteRequest(request);
}

StorageUser::~StorageUser()
{
    // A vector destroys its elements in no promised order; the items go in the order they came.
    for (std::unique_ptr<StorageItemInterface>& item : m_storageItems)
        item.reset();
}

StorageItemInterface* StorageUser::store(std::unique_ptr<StorageItemInterface> item)
{
    m_storageItems.push_back(std::move(item));
    return m_storageItems.back().get();
}

} // namespace Merix::Core::Storage
