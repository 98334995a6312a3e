#pragma once

// The vector loops of the liquid's integration passes. Particles go in groups of 16: the group's "Flags" bytes are
// one 16-byte vector and its 48 velocity (or position) floats twelve four-lane vectors. Every new value is
// v + float(double(a) · dt), the product formed in double precision and rounded to float before the float sum, as
// the per-particle rule forms it, so a group's results are bit for bit the rule's. The velocity loop exists twice:
// four lanes (SSE2, every x86-64 processor) and eight (AVX), which halves the conversions between float and double
// that bound the loop; the passes take the wide form where the processor has it (`hasWideVectors`).

#include "core/utility/math/cpu_features.h"

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

namespace Merix::Core::LiquidIntegration {

constexpr std::uint8_t kDeleted = 1;
/// Bits of a particle whose motion is prescribed (by a domain or a solid).
constexpr std::uint8_t kPrescribedBits = 0x42;
/// Particles per group.
constexpr std::size_t kGroup = 16;
/// Groups one call of a velocity loop covers at most: bit k of its mask stands for the k-th group.
constexpr std::size_t kMaxGroupsPerRun = 64;

/// What the velocity loops read and write: the columns as byte and float arrays (three floats per particle for the
/// velocities and accelerations) and the constants of the rules.
struct VelocityGroupColumns
{
    const std::uint8_t* flags = nullptr;
    const float* pressures = nullptr;
    float* velocities = nullptr;
    const float* accelerations = nullptr;
    double dt = 0.0;
    /// A new velocity component larger than this in magnitude may break the CFL rule.
    float componentBound = 0.0f;
    /// A pressure above this (compared in float) deletes its particle.
    float pressureThreshold = 0.0f;
};

/// True where the processor and the system run AVX: the velocity pass then uses `stepVelocityGroupsWide`.
inline bool hasWideVectors()
{
    return Math::processorRunsAvx();
}

/// Bit mask of the particles of the group from i whose "Flags" byte is 1.
inline int deletedInGroup(const std::uint8_t* flags, std::size_t i)
{
    const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(flags + i));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(f, _mm_set1_epi8(static_cast<char>(kDeleted))));
}

/// Whether some particle of the group from i is deleted or prescribed or, with `pressure`, has a pressure above
/// `threshold` (NaN is not above it).
template <bool pressure>
inline bool groupNeedsParticleRules(const std::uint8_t* flags, const float* pressures, std::size_t i, __m128 threshold)
{
    const __m128i f = _mm_loadu_si128(reinterpret_cast<const __m128i*>(flags + i));
    const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(f, _mm_set1_epi8(static_cast<char>(kDeleted))),
        _mm_and_si128(f, _mm_set1_epi8(static_cast<char>(kPrescribedBits))));
    int mask = _mm_movemask_epi8(_mm_cmpeq_epi8(special, _mm_setzero_si128())) ^ 0xFFFF;
    if constexpr (pressure) {
        const float* p = pressures + i;
        const __m128 over = _mm_or_ps(
            _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(p), threshold), _mm_cmpgt_ps(_mm_loadu_ps(p + 4), threshold)),
            _mm_or_ps(_mm_cmpgt_ps(_mm_loadu_ps(p + 8), threshold), _mm_cmpgt_ps(_mm_loadu_ps(p + 12), threshold)));
        mask |= _mm_movemask_ps(over);
    }
    return mask != 0;
}

/// target + float(double(source) · dt) for the four floats at `target` and `source`; each pair of sources is loaded
/// straight into its conversion.
inline __m128 addScaled4(const float* target, const float* source, __m128d dt)
{
    const __m128d low = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(source))));
    const __m128d high = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd(reinterpret_cast<const double*>(source + 2))));
    const __m128 products = _mm_movelh_ps(_mm_cvtpd_ps(_mm_mul_pd(low, dt)), _mm_cvtpd_ps(_mm_mul_pd(high, dt)));
    return _mm_add_ps(_mm_loadu_ps(target), products);
}

/// The step of one group's 48 floats; with `track`, returns the largest magnitude of the new values four lanes
/// wide. A NaN value is passed over (`maxps` keeps its second operand): a particle with a NaN component never
/// breaks the CFL rule, whose comparison is then false.
template <bool track>
inline __m128 addScaledGroup(float* target, const float* source, __m128d dt)
{
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 largest = _mm_setzero_ps();
    for (std::size_t k = 0; k < 3 * kGroup; k += 4) {
        const __m128 next = addScaled4(target + k, source + k, dt);
        _mm_storeu_ps(target + k, next);
        if constexpr (track)
            largest = _mm_max_ps(_mm_and_ps(next, magnitude), largest);
    }
    return largest;
}

/// Steps the velocities of the groups from `begin` (up to `end`, a whole number of groups past it, at most
/// `kMaxGroupsPerRun`) until a group needs the per-particle rules, and returns that group's first index (`end` when
/// none does). With `cfl`, bit k of `overBound` is set when a new component of the k-th group exceeds the bound.
template <bool cfl, bool pressure>
inline std::size_t stepVelocityGroups(
    const VelocityGroupColumns& c, std::size_t begin, std::size_t end, std::uint64_t& overBound)
{
    const __m128d dt = _mm_set1_pd(c.dt);
    const __m128 bound = _mm_set1_ps(c.componentBound);
    const __m128 threshold = _mm_set1_ps(c.pressureThreshold);
    std::size_t i = begin;
    for (std::uint64_t bit = 1; i < end; i += kGroup, bit <<= 1) {
        if (groupNeedsParticleRules<pressure>(c.flags, c.pressures, i, threshold))
            break;
        const __m128 largest = addScaledGroup<cfl>(c.velocities + 3 * i, c.accelerations + 3 * i, dt);
        if (cfl && _mm_movemask_ps(_mm_cmpgt_ps(largest, bound)) != 0)
            overBound |= bit;
    }
    return i;
}

/// One group's velocities eight lanes wide; with `cfl`, whether a new component exceeds `bound` in magnitude.
template <bool cfl>
__attribute__((target("avx"), always_inline)) inline bool stepVelocityGroupWide(
    float* target, const float* source, __m256d dt, __m256 bound)
{
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 largest = _mm256_setzero_ps();
    for (std::size_t k = 0; k < 3 * kGroup; k += 8) {
        const __m256d low = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(source + k)), dt);
        const __m256d high = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(source + k + 4)), dt);
        const __m256 products
            = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm256_cvtpd_ps(low)), _mm256_cvtpd_ps(high), 1);
        const __m256 next = _mm256_add_ps(_mm256_loadu_ps(target + k), products);
        _mm256_storeu_ps(target + k, next);
        if constexpr (cfl)
            largest = _mm256_max_ps(_mm256_and_ps(next, magnitude), largest);
    }
    return cfl && _mm256_movemask_ps(_mm256_cmp_ps(largest, bound, _CMP_GT_OQ)) != 0;
}

/// `stepVelocityGroups` eight lanes wide: the same operations on the same values, so the same results. The
/// "Flags" and pressures of four groups are checked before the four are stepped, so that the streaming stores do
/// not wait on a branch per group.
template <bool cfl, bool pressure>
__attribute__((target("avx"))) std::size_t stepVelocityGroupsWide(
    const VelocityGroupColumns& c, std::size_t begin, std::size_t end, std::uint64_t& overBound)
{
    const __m256d dt = _mm256_set1_pd(c.dt);
    const __m256 bound = _mm256_set1_ps(c.componentBound);
    const __m128 threshold = _mm_set1_ps(c.pressureThreshold);
    float* const velocities = c.velocities;
    const float* const accelerations = c.accelerations;
    const std::uint8_t* const flags = c.flags;
    const float* const pressures = c.pressures;
    std::size_t i = begin;
    std::uint64_t bit = 1;
    std::uint64_t over = 0;
    while (i + 4 * kGroup <= end) {
        if (groupNeedsParticleRules<pressure>(flags, pressures, i, threshold)
            || groupNeedsParticleRules<pressure>(flags, pressures, i + kGroup, threshold)
            || groupNeedsParticleRules<pressure>(flags, pressures, i + 2 * kGroup, threshold)
            || groupNeedsParticleRules<pressure>(flags, pressures, i + 3 * kGroup, threshold))
            break;
        for (std::size_t g = 0; g < 4; ++g)
            if (stepVelocityGroupWide<cfl>(
                    velocities + 3 * (i + g * kGroup), accelerations + 3 * (i + g * kGroup), dt, bound))
                over |= bit << g;
        i += 4 * kGroup;
        bit <<= 4;
    }
    for (; i < end; i += kGroup, bit <<= 1) {
        if (groupNeedsParticleRules<pressure>(flags, pressures, i, threshold))
            break;
        if (stepVelocityGroupWide<cfl>(velocities + 3 * i, accelerations + 3 * i, dt, bound))
            over |= bit;
    }
    overBound |= over;
    return i;
}

/// Moves the positions of the groups from `begin` (up to `end`, a whole number of groups past it) by their
/// velocities until a group holds a deleted particle, and returns that group's first index (`end` when none does).
inline std::size_t movePositionGroups(
    const std::uint8_t* flags, const float* velocities, float* positions, double dt, std::size_t begin, std::size_t end)
{
    const __m128d step = _mm_set1_pd(dt);
    std::size_t i = begin;
    for (; i < end; i += kGroup) {
        if (deletedInGroup(flags, i) != 0)
            break;
        addScaledGroup<false>(positions + 3 * i, velocities + 3 * i, step);
    }
    return i;
}

} // namespace Merix::Core::LiquidIntegration
