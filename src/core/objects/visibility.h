#pragma once

#include "core/utility/host_build_check.h"

#include <cstdint>

namespace Merix::Core {

/// Visibility level of a property or of an enumeration entry. Only Advanced has a meaning in the core
/// (scripting lists such properties on request, and scripting names treat them apart); levels 1 and 3 are
/// set by object classes and carried to the host's property editor unchanged.
enum class Visibility : std::int32_t {
    Standard = 0,
    Level1 = 1,
    Advanced = 2,
    Level3 = 3,
};

} // namespace Merix::Core
