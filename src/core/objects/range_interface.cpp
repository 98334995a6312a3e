#include "core/objects/range_interface.h"

namespace Merix::Core::Properties {

RangeInterface::~RangeInterface() = default;

} // namespace Merix::Core::Properties
