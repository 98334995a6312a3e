#pragma once

#include "core/utility/host_build_check.h"

// MurmurHash3, the 128-bit form for 64-bit machines: the keys of the samples an archive stores, by which equal
// samples are written once.

#include <array>
#include <cstddef>
#include <cstdint>

namespace Merix::Core::Abc {

/// The two 64-bit halves (h1, h2) of the hash of `size` bytes with `seed`; stored, they are h1 then h2, each
/// little-endian.
std::array<std::uint64_t, 2> murmurHash3x64_128(const void* data, std::size_t size, std::uint32_t seed = 0);

} // namespace Merix::Core::Abc
