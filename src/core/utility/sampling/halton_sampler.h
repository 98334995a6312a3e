#pragma once

// Low-discrepancy point streams: the Halton sequences of the prime bases, computed once per base and shared
// through a process-wide cache, and the salted sampler that repeats a block of them endlessly with a random
// offset per block.

#include "core/utility/math/vec.h"

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace Merix::Core {

/// The radical inverses φ_b(0), φ_b(1), … of one base; only ever grows.
class HaltonSequence
{
public:
    explicit HaltonSequence(std::uint64_t base);

    /// Appends the values up to index count − 1; values already present stay.
    void extendTo(std::uint64_t count);

    std::uint64_t base() const { return m_Base; }
    const std::vector<double>& values() const { return m_Values; }

    /// φ_b(i) in double precision.
    static double radicalInverse(std::uint64_t i, std::uint64_t base);

private:
    std::uint64_t m_Base;
    std::vector<double> m_Values;
};

/// One sequence per base, reached through InlineSingleton<HaltonSequenceCache>::Instance(). No lock:
/// samplers are built on one thread while nobody samples.
class HaltonSequenceCache
{
public:
    /// The sequence of `base`, created empty when missing; its address stays valid for the cache's life.
    HaltonSequence& sequence(std::uint64_t base);

private:
    std::unordered_map<std::uint64_t, std::unique_ptr<HaltonSequence>> m_Sequences;
};

/// The Halton sequences of the first D prime bases, at least `blockLength` values each.
template <int D, class T>
class HaltonSampler
{
public:
    explicit HaltonSampler(std::uint64_t blockLength);
    virtual ~HaltonSampler();

    /// The d-th prime: 2, 3, 5, …
    static std::uint64_t getBase(std::uint64_t d);

    std::uint64_t blockLength() const { return m_BlockLength; }
    const HaltonSequence& sequence(int d) const { return *m_pSequences[d]; }

protected:
    std::array<const HaltonSequence*, D> m_pSequences;
    std::uint64_t m_BlockLength;
};

/// An endless stream of well-spread points in [0, 1]^D: the first N Halton points repeated block after block,
/// each block shifted by its own salt and its x sequence rotated by the block number. Read-only after
/// construction; many threads may sample at once.
template <int D, class T>
class SaltedHaltonSampler : public HaltonSampler<D, T>
{
public:
    static constexpr std::uint64_t kSaltCount = 4096;

    /// Chooses the salts so that neighbouring blocks do not start on top of where the previous one ended.
    explicit SaltedHaltonSampler(std::uint64_t blockLength);

    /// Point j of the stream; the caller keeps the running index. A sampler of block length 0 has no points:
    /// refused with a critical message and std::invalid_argument.
    Math::vec<D, T> samplePoint(std::uint64_t j) const;

    const Math::vec<D, T>& salt(std::uint64_t block) const { return m_Salts[block % kSaltCount]; }

private:
    /// Point j with `salt` in place of its block's own.
    Math::vec<D, T> pointWithSalt(std::uint64_t j, const Math::vec<D, T>& salt) const;
    [[noreturn]] static void refuseEmptyBlock();

    std::array<Math::vec<D, T>, kSaltCount> m_Salts;
};

template <>
inline Math::vec2f SaltedHaltonSampler<2, float>::pointWithSalt(std::uint64_t j, const Math::vec2f& salt) const
{
    const std::uint64_t n = m_BlockLength;
    const std::uint64_t quotient = j / n;
    const std::uint64_t inBlock = j - quotient * n;
    const std::uint64_t block = quotient & (kSaltCount - 1);
    // (j + block) mod n without a second division: block < 4096, so one subtraction suffices unless n is small.
    std::uint64_t rotated = inBlock + block;
    if (rotated >= n)
        rotated = rotated - n < n ? rotated - n : rotated % n;
    float x = static_cast<float>(m_pSequences[0]->values()[rotated]) + salt[0];
    float y = static_cast<float>(m_pSequences[1]->values()[inBlock]) + salt[1];
    if (x > 1.0f)
        x -= 1.0f;
    if (y > 1.0f)
        y -= 1.0f;
    return { x, y };
}

template <>
inline Math::vec2f SaltedHaltonSampler<2, float>::samplePoint(std::uint64_t j) const
{
    if (m_BlockLength == 0) [[unlikely]]
        refuseEmptyBlock();
    return pointWithSalt(j, m_Salts[(j / m_BlockLength) & (kSaltCount - 1)]);
}

extern template class HaltonSampler<2, float>;
extern template class SaltedHaltonSampler<2, float>;

} // namespace Merix::Core
