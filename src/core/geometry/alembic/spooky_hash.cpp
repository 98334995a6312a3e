#include "core/geometry/alembic/spooky_hash.h"

#include <cstring>

namespace Merix::Core::Abc {

namespace {

constexpr std::size_t kNumVars = 12;
constexpr std::size_t kBlockSize = kNumVars * 8;
constexpr std::size_t kBufferSize = 2 * kBlockSize;
constexpr std::uint64_t kConst = 0xdeadbeefdeadbeefull;

constexpr std::uint64_t rot(std::uint64_t x, int k)
{
    return (x << k) | (x >> (64 - k));
}

/// Little-endian words, whatever the alignment of the bytes.
std::uint64_t word64(const unsigned char* p)
{
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | p[i];
    return value;
}

std::uint64_t word32(const unsigned char* p)
{
    return static_cast<std::uint64_t>(p[0]) | static_cast<std::uint64_t>(p[1]) << 8
        | static_cast<std::uint64_t>(p[2]) << 16 | static_cast<std::uint64_t>(p[3]) << 24;
}

void shortMix(std::uint64_t& h0, std::uint64_t& h1, std::uint64_t& h2, std::uint64_t& h3)
{
    static constexpr int kRot[12] = { 50, 52, 30, 41, 54, 48, 38, 37, 62, 34, 5, 36 };
    std::uint64_t* h[4] = { &h0, &h1, &h2, &h3 };
    // Rounds rotate h2, h3, h0, h1 in turn: h[a] = rot(h[a]); h[a] += h[a+1]; h[a+2] ^= h[a].
    for (int i = 0; i < 12; ++i) {
        const int a = (i + 2) % 4;
        *h[a] = rot(*h[a], kRot[i]);
        *h[a] += *h[(a + 1) % 4];
        *h[(a + 2) % 4] ^= *h[a];
    }
}

void shortEnd(std::uint64_t& h0, std::uint64_t& h1, std::uint64_t& h2, std::uint64_t& h3)
{
    static constexpr int kRot[11] = { 15, 52, 26, 51, 28, 9, 47, 54, 32, 25, 63 };
    std::uint64_t* h[4] = { &h0, &h1, &h2, &h3 };
    // Rounds: h[a+1] ^= h[a]; h[a] = rot(h[a]); h[a+1] += h[a], with a = 2, 3, 0, 1, ...
    for (int i = 0; i < 11; ++i) {
        const int a = (i + 2) % 4;
        *h[(a + 1) % 4] ^= *h[a];
        *h[a] = rot(*h[a], kRot[i]);
        *h[(a + 1) % 4] += *h[a];
    }
}

std::array<std::uint64_t, 2> shortHash(
    const unsigned char* p, std::size_t length, std::uint64_t seed1, std::uint64_t seed2)
{
    std::size_t remainder = length % 32;
    std::uint64_t a = seed1;
    std::uint64_t b = seed2;
    std::uint64_t c = kConst;
    std::uint64_t d = kConst;
    if (length > 15) {
        const unsigned char* end = p + (length / 32) * 32;
        for (; p < end; p += 32) {
            c += word64(p);
            d += word64(p + 8);
            shortMix(a, b, c, d);
            a += word64(p + 16);
            b += word64(p + 24);
        }
        if (remainder >= 16) {
            c += word64(p);
            d += word64(p + 8);
            shortMix(a, b, c, d);
            p += 16;
            remainder -= 16;
        }
    }
    d += static_cast<std::uint64_t>(length) << 56;
    if (remainder == 0) {
        c += kConst;
        d += kConst;
    } else if (remainder >= 12) {
        for (std::size_t i = remainder; i > 12; --i)
            d += static_cast<std::uint64_t>(p[i - 1]) << (8 * (i - 9));
        d += word32(p + 8);
        c += word64(p);
    } else if (remainder >= 8) {
        for (std::size_t i = remainder; i > 8; --i)
            d += static_cast<std::uint64_t>(p[i - 1]) << (8 * (i - 9));
        c += word64(p);
    } else if (remainder >= 4) {
        for (std::size_t i = remainder; i > 4; --i)
            c += static_cast<std::uint64_t>(p[i - 1]) << (8 * (i - 1));
        c += word32(p);
    } else {
        for (std::size_t i = remainder; i > 0; --i)
            c += static_cast<std::uint64_t>(p[i - 1]) << (8 * (i - 1));
    }
    shortEnd(a, b, c, d);
    return { a, b };
}

void mix(const std::uint64_t* data, std::uint64_t* s)
{
    static constexpr int kRot[12] = { 11, 32, 43, 31, 17, 28, 39, 57, 55, 54, 22, 46 };
    for (std::size_t i = 0; i < kNumVars; ++i) {
        s[i] += data[i];
        s[(i + 2) % 12] ^= s[(i + 10) % 12];
        s[(i + 11) % 12] ^= s[i];
        s[i] = rot(s[i], kRot[i]);
        s[(i + 11) % 12] += s[(i + 1) % 12];
    }
}

void endPartial(std::uint64_t* h)
{
    static constexpr int kRot[12] = { 44, 15, 34, 21, 38, 33, 10, 13, 38, 53, 42, 54 };
    // Round i: h[i+11] += h[i+1]; h[i+2] ^= h[i+11]; h[i+1] = rot(h[i+1]).
    for (std::size_t i = 0; i < kNumVars; ++i) {
        h[(i + 11) % 12] += h[(i + 1) % 12];
        h[(i + 2) % 12] ^= h[(i + 11) % 12];
        h[(i + 1) % 12] = rot(h[(i + 1) % 12], kRot[i]);
    }
}

} // namespace

std::array<std::uint64_t, 2> spookyHash128(const void* data, std::size_t size, std::uint64_t seed1, std::uint64_t seed2)
{
    const auto* p = static_cast<const unsigned char*>(data);
    if (size < kBufferSize)
        return shortHash(p, size, seed1, seed2);
    std::uint64_t h[kNumVars];
    for (std::size_t i = 0; i < kNumVars; ++i)
        h[i] = i % 3 == 0 ? seed1 : (i % 3 == 1 ? seed2 : kConst);
    const std::size_t blocks = size / kBlockSize;
    std::uint64_t block[kNumVars];
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t i = 0; i < kNumVars; ++i)
            block[i] = word64(p + b * kBlockSize + 8 * i);
        mix(block, h);
    }
    const std::size_t remainder = size - blocks * kBlockSize;
    unsigned char last[kBlockSize] = {};
    if (remainder != 0)
        std::memcpy(last, p + blocks * kBlockSize, remainder);
    last[kBlockSize - 1] = static_cast<unsigned char>(remainder);
    for (std::size_t i = 0; i < kNumVars; ++i)
        h[i] += word64(last + 8 * i);
    endPartial(h);
    endPartial(h);
    endPartial(h);
    return { h[0], h[1] };
}

void SpookyHasher::update(const void* data, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    m_bytes.insert(m_bytes.end(), p, p + size);
}

} // namespace Merix::Core::Abc
