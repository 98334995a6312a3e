#pragma once

#include "core/utility/host_build_check.h"

// SpookyHash V2, the 128-bit form: the hashes of an archive's objects and properties, by which readers can tell
// equal subtrees apart without reading them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Core::Abc {

/// The two 64-bit halves of the hash of `size` bytes, seeded with (seed1, seed2).
std::array<std::uint64_t, 2> spookyHash128(
    const void* data, std::size_t size, std::uint64_t seed1 = 0, std::uint64_t seed2 = 0);

/// Collects the bytes of one hash piece by piece; the result equals spookyHash128 over their concatenation.
class SpookyHasher
{
public:
    void update(const void* data, std::size_t size);
    void update(std::uint64_t value) { update(&value, sizeof value); }
    std::array<std::uint64_t, 2> final(std::uint64_t seed1 = 0, std::uint64_t seed2 = 0) const
    {
        return spookyHash128(m_bytes.data(), m_bytes.size(), seed1, seed2);
    }

private:
    std::vector<unsigned char> m_bytes;
};

} // namespace Merix::Core::Abc
