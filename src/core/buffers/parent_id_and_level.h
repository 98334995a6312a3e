#pragma once

#include "core/utility/host_build_check.h"

#include <cstdint>

namespace Merix::Core {

/// The particle a resampled particle came from: that particle's id and its resolution level.
struct ParentIdAndLevel
{
    std::uint32_t parentId = 0;
    std::uint8_t parentLevel = 0;

    friend bool operator==(const ParentIdAndLevel&, const ParentIdAndLevel&) = default;
};

static_assert(sizeof(ParentIdAndLevel) == 8, "ParentIdAndLevel is stored as 8 bytes");

} // namespace Merix::Core
