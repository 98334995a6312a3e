#pragma once

// The four-lane loop over the boundary neighbours of one particle: the template members of
// RigidParticleSubsampling, apart from its class so that only the loops that run it read the smoothing kernels.
// Everything here is inline: the per-particle loops of the density and pressure passes run it.

#include "core/solids/rigid.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/sph_kernel.h"
#include "core/utility/math/vec.h"

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace Merix::Core {

template <class F>
void RigidParticleSubsampling::processRigidNeighborsVectorized(const NeighborList& list, F& body) const
{
    processRigidNeighborsVectorized(list, body, 1.0f);
}

template <class F>
void RigidParticleSubsampling::processRigidNeighborsVectorized(
    const NeighborList& list, F& body, float volumeFactor) const
{
    using Math::simd_float4;
    using Math::vec3s;
    const Math::vec3f* positions = m_positions.data();
    const float* scales = m_volumeScales.data();
    const Math::vec3f* velocities = m_boundaryVelocities.data();
    const bool readVelocities = velocities && m_baseRigid->useParticleVelocities();
    const Rigid& rigid = *m_baseRigid;
    const simd_float4 factor(volumeFactor);

    const std::size_t count = list.size();
    std::size_t k = 0;
    const auto gatherVec = [](const Math::vec3f* data, const std::uint32_t(&j)[4], const bool(&valid)[4]) {
        float x[4], y[4], z[4];
        for (int lane = 0; lane < 4; ++lane) {
            const Math::vec3f v = valid[lane]
                ? data[j[lane]]
                : Math::vec3f(Kernel::kSentinelCoordinate, Kernel::kSentinelCoordinate, Kernel::kSentinelCoordinate);
            x[lane] = v[0];
            y[lane] = v[1];
            z[lane] = v[2];
        }
        return vec3s(simd_float4(x[0], x[1], x[2], x[3]), simd_float4(y[0], y[1], y[2], y[3]),
            simd_float4(z[0], z[1], z[2], z[3]));
    };
    const auto group = [&](const std::uint32_t(&j)[4], const bool(&valid)[4]) {
        const vec3s x = gatherVec(positions, j, valid);
        float s[4];
        for (int lane = 0; lane < 4; ++lane)
            s[lane] = valid[lane] ? scales[j[lane]] : 0.0f;
        const simd_float4 volume = simd_float4(s[0], s[1], s[2], s[3]) * factor;
        const vec3s v = readVelocities ? gatherVec(velocities, j, valid) : rigid.pointVelocitySimd(x);
        // A body that also takes the lanes' particle indices and validity reads further columns of the cell.
        if constexpr (std::is_invocable_v<F&, const vec3s&, const vec3s&, const simd_float4&, const std::uint32_t(&)[4],
                          const bool(&)[4]>)
            body(x, v, volume, j, valid);
        else
            body(x, v, volume);
    };
    for (; k + 4 <= count; k += 4) {
        const std::uint32_t j[4] = { list[k], list[k + 1], list[k + 2], list[k + 3] };
        static constexpr bool kAll[4] = { true, true, true, true };
        group(j, kAll);
    }
    if (k < count) {
        std::uint32_t j[4] = { 0, 0, 0, 0 };
        bool valid[4] = { false, false, false, false };
        for (int lane = 0; k + lane < count; ++lane) {
            j[lane] = list[k + lane];
            valid[lane] = true;
        }
        group(j, valid);
    }
}

} // namespace Merix::Core
