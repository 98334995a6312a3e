#pragma once

// The walk over one liquid particle's stored neighbours that the surface fields (drag, air pressure) share: the
// own list, the fluid groups and the solid groups of its external list, each four neighbours at a time with the
// lanes beyond the list's end at a far-away point. Internal to the fields' sources.

#include "core/spatial/particle_collider_interface.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/vec.h"

#include <emmintrin.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace Merix::Core::NeighborLanes {

/// Coordinate of the far-away point in unused lanes; every kernel support and every distance test drops it.
inline constexpr float kFarCoordinate = 9999999.0f;

/// Four neighbours' positions (far-away in unused lanes) and, for per-item values, their indices (the first
/// index repeated in unused lanes) and the mask of used lanes.
struct Group
{
    Math::vec3s x;
    std::uint32_t j[4];
    Math::simd_float4 valid;
};

/// Item j of a vec3f column as (x, y, z, 0), reading exactly its twelve bytes.
inline __m128 loadPoint(const Math::vec3f* data, std::uint32_t j)
{
    const float* p = data[j].data();
    // Copied through a double, since items are only 4-byte aligned; compiles to one 8-byte load.
    double xyBits;
    std::memcpy(&xyBits, p, sizeof(xyBits));
    const __m128 xy = _mm_castpd_ps(_mm_set_sd(xyBits));
    return _mm_movelh_ps(xy, _mm_load_ss(p + 2));
}

/// body(group) for each group of four of `list`, in list order, with the positions from `positions`.
template <class Body>
void forEachGroup(const NeighborList& list, const Math::vec3f* positions, Body&& body)
{
    const std::size_t count = list.size();
    const __m128 far = _mm_set1_ps(kFarCoordinate);
    const Math::simd_float4 all(_mm_castsi128_ps(_mm_set1_epi32(-1)));
    std::size_t k = 0;
    const auto transposeAndCall = [&](Group& group, __m128 a, __m128 b, __m128 c, __m128 d) {
        _MM_TRANSPOSE4_PS(a, b, c, d);
        group.x = Math::vec3s(Math::simd_float4(a), Math::simd_float4(b), Math::simd_float4(c));
        body(group);
    };
    for (; k + 4 <= count; k += 4) {
        Group group { {}, { list[k], list[k + 1], list[k + 2], list[k + 3] }, all };
        transposeAndCall(group, loadPoint(positions, group.j[0]), loadPoint(positions, group.j[1]),
            loadPoint(positions, group.j[2]), loadPoint(positions, group.j[3]));
    }
    if (k < count) {
        // One to three lanes, the others at the far point.
        const std::size_t rest = count - k;
        const std::uint32_t first = list[k];
        Group group { {}, { first, rest > 1 ? list[k + 1] : first, rest > 2 ? list[k + 2] : first, first },
            Math::simd_float4(0.0f, 1.0f, 2.0f, 3.0f) < Math::simd_float4(static_cast<float>(rest)) };
        transposeAndCall(group, loadPoint(positions, group.j[0]), rest > 1 ? loadPoint(positions, group.j[1]) : far,
            rest > 2 ? loadPoint(positions, group.j[2]) : far, far);
    }
}

/// The own list of a particle's record.
inline NeighborList ownList(const NeighborIndices& record)
{
    return NeighborList { record.m_indices, record.m_size };
}

/// body(object, list) for each fluid group (`rigid` false) or solid group (`rigid` true) of a particle's external
/// list, in list order, for the groups whose summary flag the own record has set.
template <class Body>
void forEachExternalGroup(const NeighborIndices& record, const ExternalNeighborInfo& info, bool rigid, Body&& body)
{
    const std::uint16_t flag = rigid ? NeighborIndices::ExternalRigid : NeighborIndices::ExternalFluid;
    if ((record.m_flags & flag) == 0 || info.m_bytes == nullptr)
        return;
    const std::uint16_t split = std::min(info.m_firstRigidGroup, info.m_size);
    const std::uint16_t begin = rigid ? split : std::uint16_t { 0 };
    const std::uint16_t end = rigid ? info.m_size : split;
    info.forEachGroup(begin, end, [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t n) {
        body(*object, NeighborList { info.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, n });
    });
}

inline float laneMax(Math::simd_float4 v)
{
    return std::max(std::max(v.lane(0), v.lane(1)), std::max(v.lane(2), v.lane(3)));
}

inline float laneSum(Math::simd_float4 v)
{
    return (v.lane(0) + v.lane(1)) + (v.lane(2) + v.lane(3));
}

} // namespace Merix::Core::NeighborLanes
