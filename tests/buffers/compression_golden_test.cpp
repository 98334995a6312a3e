// Pins the exact bytes the compressed column writer produces (and the column values write-back leaves) for a table
// of representative columns: every plain element type with mixed run and literal bytes, smooth and noisy float and
// vec3f columns at several allowed errors, blocks that fall back to raw bits, and integer id columns. Stored frames
// must stay readable, so any change to the coded bit stream fails here; the hashes change only with a deliberate
// format change.

#include "core/buffers/buffer_set.h"
#include "core/buffers/element_types.h"

#include "common/max_threads_guard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>

using namespace Merix::Core;
namespace Math = Merix::Math;

// A named namespace: the test area is compiled in unity batches beside files with helpers of the same names.
namespace CompressionGoldenTest {

/// splitmix64: the same sequence on every platform and library, unlike the standard distributions.
class Sequence
{
public:
    explicit Sequence(std::uint64_t seed)
        : m_state(seed)
    { }

    std::uint64_t next()
    {
        std::uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }

    /// Uniform in [-1, 1), from 24 bits, exact in single precision.
    float symmetric() { return static_cast<float>(static_cast<std::int32_t>(next() >> 40) - (1 << 23)) / 8388608.0f; }

private:
    std::uint64_t m_state;
};

/// FNV-1a over bytes, continuing from `hash`.
std::uint64_t fnv1a(const void* data, std::size_t bytes, std::uint64_t hash = 0xCBF29CE484222325ull)
{
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i)
        hash = (hash ^ p[i]) * 0x100000001B3ull;
    return hash;
}

/// The hash of a column's compressed data part with write-back, followed by the column's items afterwards.
template <class T>
std::uint64_t codedHash(BufferSet::TypedBuffer<T>& column)
{
    std::ostringstream stream;
    column.writeToStream(stream, 0, column.size(), BufferSet::COMPRESS | BufferSet::WRITE_BACK, {});
    const std::string coded = stream.str();
    return fnv1a(column.typedData(), column.size() * sizeof(T), fnv1a(coded.data(), coded.size()));
}

/// Item bytes with the mix a block meets in practice: counters, zero and 0xFF runs and noise.
template <class T>
void fillMixed(BufferSet::TypedBuffer<T>& column, std::size_t count, std::uint64_t seed)
{
    column.resize(count, 0);
    Sequence random(seed);
    for (std::size_t i = 0; i < count; ++i) {
        if constexpr (std::is_same_v<T, bool>) {
            column.typedData()[i] = (random.next() % 5 == 0) != (i / 700 % 2 == 0);
        } else {
            unsigned char bytes[sizeof(T)];
            for (std::size_t b = 0; b < sizeof(T); ++b) {
                const std::uint64_t r = random.next();
                const unsigned kind = static_cast<unsigned>((i / 300 + b) % 4);
                bytes[b] = kind == 0 ? static_cast<unsigned char>(i >> (b % 3 * 4))
                    : kind == 1      ? static_cast<unsigned char>(r % 7 == 0 ? 0xFF : 0x00)
                    : kind == 2      ? static_cast<unsigned char>(r % 11 == 0 ? r >> 8 : 0x00)
                                     : static_cast<unsigned char>(r >> 16);
            }
            std::memcpy(static_cast<void*>(&column.typedData()[i]), bytes, sizeof(T));
        }
    }
}

template <class... Ts>
void hashEveryType(std::map<std::string, std::uint64_t>& hashes, TypeList<Ts...>)
{
    (
        [&] {
            BufferSet::TypedBuffer<Ts> column("Values", true, Ts {});
            const char* name = ElementTypeTraits<Ts>::kName;
            fillMixed(column, 3 * (8192 / sizeof(Ts)) + 17, fnv1a(name, std::strlen(name)));
            hashes[std::string("mixed ") + name] = codedHash(column);
        }(),
        ...);
}

/// A jittered lattice in scan order, like a liquid at rest.
void fillLattice(BufferSet::TypedBuffer<Math::vec3f>& column, float error)
{
    constexpr int kSide = 20;
    constexpr float kSpacing = 0.02f;
    column.resize(kSide * kSide * kSide, 0);
    Sequence random(3);
    std::size_t i = 0;
    for (int z = 0; z < kSide; ++z)
        for (int y = 0; y < kSide; ++y)
            for (int x = 0; x < kSide; ++x)
                column.typedData()[i++] = Math::vec3f(float(x) * kSpacing + 0.1f * kSpacing * random.symmetric(),
                    float(y) * kSpacing + 0.1f * kSpacing * random.symmetric(),
                    float(z) * kSpacing + 0.1f * kSpacing * random.symmetric());
    column.setCompressionError(error);
}

/// A periodic parabola of period 2 (exact operations, no library function whose last bit may vary).
float wave(float t)
{
    const float u = std::fmod(t, 2.0f) - 1.0f;
    return 1.0f - u * u;
}

/// A smooth field with noise of 10^-3.
template <class T>
void fillSmooth(BufferSet::TypedBuffer<T>& column, std::size_t count, float error)
{
    column.resize(count, 0);
    Sequence random(5);
    for (std::size_t i = 0; i < count; ++i) {
        const float t = 0.003f * static_cast<float>(i);
        if constexpr (std::is_same_v<T, Math::vec3f>)
            column.typedData()[i] = Math::vec3f(wave(t) + 1e-3f * random.symmetric(),
                0.5f * wave(t + 0.5f) + 1e-3f * random.symmetric(), 0.1f * t + 1e-3f * random.symmetric());
        else
            column.typedData()[i] = static_cast<T>(3.0f * wave(t) + 1e-3f * random.symmetric());
    }
    if constexpr (std::is_floating_point_v<T> || std::is_same_v<T, Math::vec3f>)
        column.setCompressionError(error);
}

std::map<std::string, std::uint64_t> codedHashes()
{
    std::map<std::string, std::uint64_t> hashes;
    hashEveryType(hashes, PlainElementTypes {});
    for (const float error : { 0.0f, 0.0004f, 0.004f }) {
        const std::string suffix = " error " + std::to_string(error);
        BufferSet::TypedBuffer<Math::vec3f> vectors("Values", true, Math::vec3f());
        fillLattice(vectors, error);
        hashes["lattice" + suffix] = codedHash(vectors);
        fillSmooth(vectors, 7000, error);
        hashes["smooth vec3f" + suffix] = codedHash(vectors);
        BufferSet::TypedBuffer<float> floats("Values", true, 0.0f);
        fillSmooth(floats, 5000, error);
        hashes["smooth float" + suffix] = codedHash(floats);
        // One NaN and one infinite item send their blocks to raw bits at every error.
        fillSmooth(floats, 5000, error);
        floats.typedData()[100] = std::numeric_limits<float>::quiet_NaN();
        floats.typedData()[4500] = -std::numeric_limits<float>::infinity();
        hashes["float with NaN" + suffix] = codedHash(floats);
    }
    BufferSet::TypedBuffer<double> doubles("Values", true, 0.0);
    fillSmooth(doubles, 3000, 0.0f);
    hashes["smooth double"] = codedHash(doubles);
    BufferSet::TypedBuffer<unsigned int> ids("ID", true, 0u);
    ids.resize(9000, 0);
    for (std::size_t i = 0; i < 9000; ++i)
        ids.typedData()[i] = static_cast<unsigned>(1000000 + i);
    hashes["sequential ids"] = codedHash(ids);
    BufferSet::TypedBuffer<int> flat("Flat", true, 0);
    flat.resize(6000, 0);
    hashes["zero ints"] = codedHash(flat);
    return hashes;
}

TEST(CompressionGolden, CodedBytesAndWriteBackStayTheSame)
{
    const std::map<std::string, std::uint64_t> expected = {
        { "float with NaN error 0.000000", 0xE439B2878719033Cull },
        { "float with NaN error 0.000400", 0xFD720D3757394A46ull },
        { "float with NaN error 0.004000", 0x795264A3F1ED2F4Bull },
        { "lattice error 0.000000", 0xCB4358617E9914C7ull },
        { "lattice error 0.000400", 0xD7CA66EA7B79B5D5ull },
        { "lattice error 0.004000", 0x59B9121972B371E0ull },
        { "mixed Bool", 0x2CBA6E43D9DB66A2ull },
        { "mixed Char", 0x237A9CA88B9ED9CDull },
        { "mixed Color32", 0x512E0CE781608F63ull },
        { "mixed Double", 0x1754C9E2744FB6E7ull },
        { "mixed Float", 0x9793A423B988B4E5ull },
        { "mixed Int", 0x8205673472B3F2FAull },
        { "mixed Matrix33d", 0x8DCDCE0DD9D0A136ull },
        { "mixed Matrix33f", 0x7ACA58562DF91BF9ull },
        { "mixed Matrix44d", 0x7B74897F30D133EBull },
        { "mixed Matrix44f", 0x9EFCB246B298820Aull },
        { "mixed ParentIdAndLevel", 0x3C82C9A86F815B57ull },
        { "mixed Quatd", 0x6174A2DDF39DFF08ull },
        { "mixed Quatf", 0xB80E398E35B22B25ull },
        { "mixed UnsignedChar", 0x22B4F13E1CAE9E02ull },
        { "mixed UnsignedInt", 0x6FF0B9B3765FC6D5ull },
        { "mixed Vec2d", 0x469BFA65358FE01Dull },
        { "mixed Vec2f", 0xEB3818D61ACAFE74ull },
        { "mixed Vec3d", 0x08BF92B54DF0F3D6ull },
        { "mixed Vec3f", 0xE89491FB71599607ull },
        { "mixed Vec4f", 0x522F225FC7C0871Aull },
        { "sequential ids", 0x21FCE979AE00E822ull },
        { "smooth double", 0x201B99C76995E73Aull },
        { "smooth float error 0.000000", 0x5C9AD5B53B584212ull },
        { "smooth float error 0.000400", 0xAA000CFF7086E99Cull },
        { "smooth float error 0.004000", 0xDECD788D51AE66CCull },
        { "smooth vec3f error 0.000000", 0x4FD02416E197B162ull },
        { "smooth vec3f error 0.000400", 0x993F70E2464D6C3Dull },
        { "smooth vec3f error 0.004000", 0x39E7520632E4E42Bull },
        { "zero ints", 0xF188527F1D6FA61Full },
    };
    for (int threads : { 1, 3 }) {
        Merix::Test::MaxThreadsGuard guard(threads);
        const std::map<std::string, std::uint64_t> actual = codedHashes();
        for (const auto& [name, hash] : actual) {
            const auto found = expected.find(name);
            ASSERT_NE(found, expected.end()) << name << " 0x" << std::hex << hash;
            EXPECT_EQ(hash, found->second) << name << ": 0x" << std::hex << hash;
        }
        EXPECT_EQ(actual.size(), expected.size());
    }
}

} // namespace CompressionGoldenTest
