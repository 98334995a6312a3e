#include "core/utility/progress_interface.h"

namespace Merix::Core {

// Out of line so that the type information of the interfaces lives in the library.
ProgressInterface::~ProgressInterface() = default;
ProgressInterfaceProvider::~ProgressInterfaceProvider() = default;
EmptyProgressImpl::~EmptyProgressImpl() = default;

} // namespace Merix::Core
