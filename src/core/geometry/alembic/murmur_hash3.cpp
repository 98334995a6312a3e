#include "core/geometry/alembic/murmur_hash3.h"

#include <cstring>

namespace Merix::Core::Abc {

namespace {

constexpr std::uint64_t rotl(std::uint64_t x, int r)
{
    return (x << r) | (x >> (64 - r));
}

constexpr std::uint64_t finalMix(std::uint64_t k)
{
    k ^= k >> 33;
    k *= 0xff51afd7ed558ccdull;
    k ^= k >> 33;
    k *= 0xc4ceb9fe1a85ec53ull;
    k ^= k >> 33;
    return k;
}

constexpr std::uint64_t c1 = 0x87c37b91114253d5ull;
constexpr std::uint64_t c2 = 0x4cf5ad432745937full;

constexpr std::uint64_t mixK1(std::uint64_t k)
{
    return rotl(k * c1, 31) * c2;
}

constexpr std::uint64_t mixK2(std::uint64_t k)
{
    return rotl(k * c2, 33) * c1;
}

std::uint64_t littleEndian64(const unsigned char* p)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

} // namespace

std::array<std::uint64_t, 2> murmurHash3x64_128(const void* data, std::size_t size, std::uint32_t seed)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::size_t blocks = size / 16;
    std::uint64_t h1 = seed;
    std::uint64_t h2 = seed;

    for (std::size_t i = 0; i < blocks; ++i) {
        h1 ^= mixK1(littleEndian64(bytes + 16 * i));
        h1 = rotl(h1, 27);
        h1 += h2;
        h1 = h1 * 5 + 0x52dce729;
        h2 ^= mixK2(littleEndian64(bytes + 16 * i + 8));
        h2 = rotl(h2, 31);
        h2 += h1;
        h2 = h2 * 5 + 0x38495ab5;
    }

    const unsigned char* tail = bytes + 16 * blocks;
    const std::size_t rest = size & 15u;
    std::uint64_t k1 = 0;
    std::uint64_t k2 = 0;
    for (std::size_t i = rest; i > 8; --i)
        k2 ^= static_cast<std::uint64_t>(tail[i - 1]) << (8 * (i - 9));
    if (rest > 8)
        h2 ^= mixK2(k2);
    for (std::size_t i = rest < 8 ? rest : 8; i > 0; --i)
        k1 ^= static_cast<std::uint64_t>(tail[i - 1]) << (8 * (i - 1));
    if (rest > 0)
        h1 ^= mixK1(k1);

    h1 ^= static_cast<std::uint64_t>(size);
    h2 ^= static_cast<std::uint64_t>(size);
    h1 += h2;
    h2 += h1;
    h1 = finalMix(h1);
    h2 = finalMix(h2);
    h1 += h2;
    h2 += h1;
    return { h1, h2 };
}

} // namespace Merix::Core::Abc
