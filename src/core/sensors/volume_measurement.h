#pragma once

#include "core/sensors/porosity_overlap.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cmath>

namespace Merix::Core {

/// The measuring region of the volume sensor, unpacked for the per-particle loops: the oriented box (whose axes
/// also orient the cylinder's overlap cubes) and the cylinder's axis ends and radius, all in world space.
struct VolumeRegion
{
    PorosityBox box;
    Math::vec3f bottom;
    Math::vec3f top;
    float radius = 0.0f;
    float radiusSquared = 0.0f;
};

/// Whether p lies in the closed box: |a_k · (p − c)| ≤ h_k on every axis.
inline bool volumeBoxContains(const PorosityBox& box, const Math::vec3f& p)
{
    const Math::vec3f d = p - box.center;
    return std::abs(box.axes[0].dot(d)) <= box.halfExtents[0] && std::abs(box.axes[1].dot(d)) <= box.halfExtents[1]
        && std::abs(box.axes[2].dot(d)) <= box.halfExtents[2];
}

/// Whether p lies in the cylinder: the caps count as inside, the mantle does not.
inline bool volumeCylinderContains(const VolumeRegion& region, const Math::vec3f& p)
{
    const Math::vec3f e = region.top - region.bottom;
    const float t = (p - region.bottom).dot(e) / std::max(e.squaredLength(), 1e-6f);
    if (t < 0.0f || t > 1.0f)
        return false;
    return (region.bottom + e * t - p).squaredLength() < region.radiusSquared;
}

/// The part of the cube of edge 2r around p that lies in the cylinder, approximated by the overlap of that cube
/// with the cube of the same edge around the nearest point held at least one radius inside both caps and the
/// mantle; both cubes are aligned with the box's axes.
inline float volumeCylinderOverlap(const VolumeRegion& region, const Math::vec3f& p, float r)
{
    const Math::vec3f e = region.top - region.bottom;
    const float length = std::sqrt(e.squaredLength());
    if (length < 1e-6f)
        return 0.0f;
    const float m = (p - region.bottom).dot(e) / std::max(e.squaredLength(), 1e-6f);
    if (m <= 0.0f && r <= std::abs(length * m))
        return 0.0f;
    if (m >= 1.0f && r <= (m - 1.0f) * length)
        return 0.0f;
    const Math::vec3f w = p - (region.bottom + e * m);
    const float radial = std::sqrt(w.squaredLength());
    if (radial >= r + region.radius)
        return 0.0f;
    const float s = r / length;
    const float u = std::min(1.0f - s, std::max(s, m));
    const float v = std::min(region.radius - r, radial);
    const Math::vec3f direction = radial > 0.0f ? w * (1.0f / radial) : w;
    const Math::vec3f q = p - (region.bottom + e * u + direction * v);
    const float edge = 2.0f * r;
    float volume = 1.0f;
    for (int k = 0; k < 3; ++k)
        volume *= std::clamp(edge - std::abs(region.box.axes[k].dot(q)), 0.0f, edge);
    return volume;
}

} // namespace Merix::Core
