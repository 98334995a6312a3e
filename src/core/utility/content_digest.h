#pragma once

#include "core/utility/host_build_check.h"

#include <cstddef>
#include <cstdint>

namespace Merix::Core {

/// The 64-bit digest that stored files carry of their own bytes, so that a reader refuses bytes changed on the disk or
/// in a copy instead of taking them as other values. Words of 8 bytes (little-endian) are folded in one by one through
/// a step that is one-to-one (xor, an odd multiplier, an xor-shift), the short tail as one more word, the length last:
/// a change inside one word, a one-bit flip among them, always changes the digest; other changes leave it equal with a
/// chance of about 2^-64. Not a protection against anyone who means to forge a file.
class ContentDigest
{
public:
    /// Adds `size` bytes; pieces added one after another give the digest of their concatenation.
    void add(const void* data, std::size_t size);
    /// The digest of every byte added so far.
    std::uint64_t value() const;

    /// The digest of one range.
    static std::uint64_t of(const void* data, std::size_t size);

private:
    std::uint64_t m_state = 0x6d78646967657374ull;
    std::uint64_t m_length = 0;
    /// The bytes after the last whole word, waiting for the rest of it.
    unsigned char m_tail[8] {};
    std::size_t m_tailBytes = 0;
};

} // namespace Merix::Core
