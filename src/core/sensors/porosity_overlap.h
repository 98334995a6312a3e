#pragma once

#include "core/utility/math/vec.h"
#include "core/utility/obb.h"

#include <algorithm>
#include <cmath>

namespace Merix::Core {

/// The measuring box of the porosity sensor, unpacked for the per-particle loop: three unit axes, the centre and
/// the half extents along the axes.
struct PorosityBox
{
    Math::vec3f axes[3];
    Math::vec3f center;
    float halfExtents[3];
};

/// The oriented box's axes, centre and half extents.
inline PorosityBox porosityBoxOf(const OBB& obb)
{
    PorosityBox box;
    for (int k = 0; k < 3; ++k) {
        box.axes[k] = obb.axis(k);
        box.halfExtents[k] = obb.halfExtents()[k];
    }
    box.center = obb.center();
    return box;
}

/// The volume shared by the box and the cube of edge 2r around `position` whose faces are parallel to the box's:
/// per axis the overlap length h + r − |a · d|, at most 2 · min(r, h) and at least 0.
inline float porosityOverlapVolume(const PorosityBox& box, const Math::vec3f& position, float r)
{
    const Math::vec3f d = position - box.center;
    float volume = 1.0f;
    for (int k = 0; k < 3; ++k) {
        const float h = box.halfExtents[k];
        const float overlap = h + r - std::abs(box.axes[k].dot(d));
        volume *= overlap > 0.0f ? std::min(overlap, 2.0f * std::min(r, h)) : 0.0f;
    }
    return volume;
}

} // namespace Merix::Core
