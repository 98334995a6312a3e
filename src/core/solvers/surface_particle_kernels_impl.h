#pragma once

// The volume pass of surface_particle_kernels.h, inline: its callers hand it their own keep rule.

#include "core/solvers/surface_particle_kernels.h"

namespace Merix::Core::SurfaceParticles {

template <class Keep>
void volumeScaleChunk(
    BVHNode* chunk, const WeightedFluid& own, float* scales, const std::vector<WeightedFluid>& others, const Keep& keep)
{
    using Math::simd_float4;
    const float* k = own.inverseKernelRadii;
    for (std::uint32_t i = chunk->m_begin; i < chunk->m_end; ++i)
        scales[i] = 0.0f;
    const float r2 = own.radius * own.radius;

    ParticleBVHQueries::findSelfCollidingParticles_Simd(chunk, own.positions, own.radius,
        [&](std::uint32_t i, std::uint32_t j, std::uint32_t lanes, simd_float4 d2, const ParticleBVHQueries::vec3f4&,
            const ParticleBVHQueries::vec3f4&) {
            alignas(16) float dl[4];
            _mm_store_ps(dl, d2.m_Value);
            float toI = 0.0f;
            for (std::uint32_t lane = 0; lane < lanes; ++lane) {
                if (!(dl[lane] < r2))
                    continue;
                const float a = 1.0f - dl[lane] * k[j + lane];
                if (a > 0.0f)
                    toI += a * a * a;
                const float b = 1.0f - dl[lane] * k[i];
                if (b > 0.0f)
                    scales[j + lane] += b * b * b;
            }
            scales[i] += toI;
        });

    for (const WeightedFluid& other : others) {
        const float otherRadius2 = other.radius * other.radius;
        const float* otherK = other.inverseKernelRadii;
        if (!otherK || !other.root)
            continue;
        ParticleBVHQueries::findCollidingParticles_Simd(chunk, own.positions, other.root, other.positions, other.radius,
            [&](std::uint32_t i, std::uint32_t j, std::uint32_t lanes, simd_float4 d2,
                const ParticleBVHQueries::vec3f4&, const ParticleBVHQueries::vec3f4&) {
                alignas(16) float dl[4];
                _mm_store_ps(dl, d2.m_Value);
                float sum = 0.0f;
                for (std::uint32_t lane = 0; lane < lanes; ++lane) {
                    if (!(dl[lane] < otherRadius2))
                        continue;
                    const float a = 1.0f - dl[lane] * otherK[j + lane];
                    if (a > 0.0f)
                        sum += a * a * a;
                }
                scales[i] += sum;
            });
    }

    // w(0, r_i) = 1 for every positive radius.
    for (std::uint32_t i = chunk->m_begin; i < chunk->m_end; ++i)
        scales[i] = keep(i) ? 1.0f / (1.0f + scales[i]) : 0.0f;
}

} // namespace Merix::Core::SurfaceParticles
