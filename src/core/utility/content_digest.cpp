#include "core/utility/content_digest.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace Merix::Core {

namespace {

/// One-to-one on 64-bit words: an odd multiplier is invertible modulo 2^64, and so is an xor with the word's own
/// upper half shifted down. Equal inputs to it are the only way to equal outputs.
inline std::uint64_t fold(std::uint64_t state, std::uint64_t word)
{
    std::uint64_t x = (state ^ word) * 0x9e3779b97f4a7c15ull;
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ull;
    return x ^ (x >> 32);
}

inline std::uint64_t wordAt(const unsigned char* bytes)
{
    // Little-endian whatever the host, so that a file's digest is the same everywhere.
    std::uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&word, bytes, sizeof(word));
    } else {
        for (int b = 7; b >= 0; --b)
            word = (word << 8) | bytes[b];
    }
    return word;
}

} // namespace

void ContentDigest::add(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    m_length += size;
    if (m_tailBytes != 0) {
        const std::size_t taken = std::min<std::size_t>(size, 8 - m_tailBytes);
        std::memcpy(m_tail + m_tailBytes, bytes, taken);
        m_tailBytes += taken;
        bytes += taken;
        size -= taken;
        if (m_tailBytes < 8)
            return;
        m_state = fold(m_state, wordAt(m_tail));
        m_tailBytes = 0;
    }
    std::uint64_t state = m_state;
    for (; size >= 8; bytes += 8, size -= 8)
        state = fold(state, wordAt(bytes));
    m_state = state;
    std::memcpy(m_tail, bytes, size);
    m_tailBytes = size;
}

std::uint64_t ContentDigest::value() const
{
    std::uint64_t state = m_state;
    if (m_tailBytes != 0) {
        unsigned char last[8] {};
        std::memcpy(last, m_tail, m_tailBytes);
        state = fold(state, wordAt(last));
    }
    // The length tells a tail of zero bytes from a shorter range.
    return fold(state, m_length);
}

std::uint64_t ContentDigest::of(const void* data, std::size_t size)
{
    ContentDigest digest;
    digest.add(data, size);
    return digest.value();
}

} // namespace Merix::Core
