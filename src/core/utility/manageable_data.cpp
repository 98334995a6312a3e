#include "core/utility/manageable_data.h"

// forAllManageableData walks the storage users and is defined beside them (persistence/storage_walks.cpp),
// so the foundation does not include the areas above it.

namespace Merix::Core::Utility {

ManageableData::~ManageableData() = default;

} // namespace Merix::Core::Utility
