#pragma once

// The walk over one liquid particle's stored neighbours that the surface fields (drag, air pressure) share: the
// own list, the fluid groups and the solid groups of its external list, each four neighbours at a time with the
// lanes beyond the list's end at a far-away point. Internal to the fields' sources.

#include "core/spatial/particle_collider_interface.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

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

/// body(group) for each group of four of `list`, in list order, with the positions from `positions`.
template <class Body>
void forEachGroup(const NeighborList& list, const Math::vec3f* positions, Body&& body)
{
    const std::size_t count = list.size();
    for (std::size_t k = 0; k < count; k += 4) {
        Group group;
        float x[4], y[4], z[4], used[4];
        for (int lane = 0; lane < 4; ++lane) {
            const bool inList = k + lane < count;
            const std::uint32_t j = inList ? list[k + lane] : list[k];
            group.j[lane] = j;
            const Math::vec3f p = inList ? positions[j] : Math::vec3f(kFarCoordinate, kFarCoordinate, kFarCoordinate);
            x[lane] = p[0];
            y[lane] = p[1];
            z[lane] = p[2];
            used[lane] = inList ? 1.0f : 0.0f;
        }
        group.x = Math::vec3s(Math::simd_float4(x[0], x[1], x[2], x[3]), Math::simd_float4(y[0], y[1], y[2], y[3]),
            Math::simd_float4(z[0], z[1], z[2], z[3]));
        group.valid = Math::simd_float4(used[0], used[1], used[2], used[3]) > Math::simd_float4(0.5f);
        body(group);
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
