#include "core/storage/storage_user.h"

#include "core/storage/delete_request.h"

#include <exception>
#include <stdexcept>

namespace Merix::Core::Storage {

void StorageUser::deleteData(const Utility::DeleteRequest& request)
{
    // A change with one commit point has its files staged by a walk of their own before the owners change their
    // memory (SceneHandler).
    if (!request.change)
        deleteFiles(request);
}

void StorageUser::deleteFiles(const Utility::DeleteRequest& request)
{
    // An item whose files stay does not keep the others from being served; the first failure is raised after.
    std::exception_ptr failed;
    for (const std::unique_ptr<StorageItemInterface>& item : m_storageItems) {
        try {
            item->deleteRequest(request);
        } catch (const std::runtime_error&) {
            if (!failed)
                failed = std::current_exception();
        }
    }
    if (failed)
        std::rethrow_exception(failed);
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
