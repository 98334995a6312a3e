#pragma once

#include "core/utility/math/vec.h"

#include <cstdint>
#include <limits>

namespace Merix::Core {

/// A ray of the renderer and of the tree traversals. It carries its reciprocal direction and the
/// sign of each reciprocal component so that box slabs are tested with multiplications and table
/// lookups only.
class Ray
{
public:
    /// What a closest-hit query carries from primitive to primitive.
    struct Intersection
    {
        /// On entry the largest distance still of interest, on exit the distance of the new hit.
        float m_Distance = std::numeric_limits<float>::max();
        /// Set by the caller; line segments hand it on as a truth value to their clipping function.
        std::int32_t m_Flags = 0;
        /// The hit normal: filled and read by the renderer; triangle hits carry the interpolated vertex
        /// normal (not normalised); the other primitives here leave them unchanged.
        float m_Auxiliary[3] = { 0.0f, 0.0f, 0.0f };
        /// Position of the hit along the hit element (for a line segment: 0 at its widened start,
        /// 1 at its widened end). For a triangle the barycentric weight of its second vertex.
        float m_Coordinate = 0.0f;
        /// Triangle hits: the barycentric weights of the third and of the first vertex.
        float m_Coordinate2 = 0.0f;
        float m_Coordinate3 = 0.0f;
    };

    Ray() = default;

    /// The direction is used as given: builders of rays pass a unit vector. A zero component gives
    /// an infinite reciprocal, which the slab comparisons handle.
    Ray(const Math::vec3f& origin, const Math::vec3f& direction)
        : m_Origin(origin)
    {
        setDirection(direction);
    }

    const Math::vec3f& origin() const { return m_Origin; }
    const Math::vec3f& direction() const { return m_Direction; }
    const Math::vec3f& inverseDirection() const { return m_InverseDirection; }
    /// 1 when component `axis` of the reciprocal direction is negative (also for a direction
    /// component −0), else 0.
    std::uint8_t sign(int axis) const { return m_Sign[axis]; }
    const std::uint8_t* signs() const { return m_Sign; }

    void setOrigin(const Math::vec3f& origin) { m_Origin = origin; }
    void setDirection(const Math::vec3f& direction)
    {
        m_Direction = direction;
        for (int i = 0; i < 3; ++i) {
            m_InverseDirection[i] = 1.0f / direction[i];
            m_Sign[i] = m_InverseDirection[i] < 0.0f ? 1 : 0;
        }
    }

    /// The ray origin in a caller-chosen frame (X, Y, Z): the robust triangle test casts along the frame's
    /// third axis and reads only these. Camera and renderer data otherwise; builders set them to zero.
    float* auxiliary() { return m_Auxiliary; }
    const float* auxiliary() const { return m_Auxiliary; }

    /// origin + t·direction, each component computed as t·direction + origin.
    Math::vec3f posAt(float t) const
    {
        return Math::vec3f(
            t * m_Direction[0] + m_Origin[0], t * m_Direction[1] + m_Origin[1], t * m_Direction[2] + m_Origin[2]);
    }

private:
    Math::vec3f m_Origin;
    Math::vec3f m_Direction;
    Math::vec3f m_InverseDirection;
    float m_Auxiliary[3] = { 0.0f, 0.0f, 0.0f };
    std::uint8_t m_Sign[3] = { 0, 0, 0 };
};

} // namespace Merix::Core
