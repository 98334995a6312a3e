#pragma once

#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"
#include "core/utility/obb.h"

#include <cmath>

namespace Merix::Core {

class PeriodicBoundaryPlane;

namespace PeriodicBoundary {

/// The maps between the two planes of a periodic boundary, as 4×4 double matrices on column vectors. A direction
/// is expressed in the source plane's frame, its local x and y components are negated (a half turn about local z,
/// so the map stays a rotation) and it is expressed again in the destination plane's frame; a point is moved the
/// same way about the two plane positions. A plain value: it keeps no reference to the planes.
class Transformer
{
public:
    /// Brings both planes' world transforms up to date and computes the four maps.
    Transformer(PeriodicBoundaryPlane* first, PeriodicBoundaryPlane* second);

    /// T(to) · V · T(from)⁻¹: p' = V·(p − position(from)) + position(to).
    Math::matrix44d positionTransform(PeriodicBoundaryPlane* from, PeriodicBoundaryPlane* to) const;
    /// rotation(to) · diag(−1, −1, 1) · rotation(from)⁻¹; the source orientation is normalised first, the
    /// destination one is used as stored.
    Math::matrix44d velocityTransform(PeriodicBoundaryPlane* from, PeriodicBoundaryPlane* to) const;

    Math::matrix44d m_positionSecondToFirst;
    Math::matrix44d m_velocitySecondToFirst;
    Math::matrix44d m_positionFirstToSecond;
    Math::matrix44d m_velocityFirstToSecond;
};

/// The inclusive box test in floats: |a_k · (p − centre)| ≤ half extent k on every box axis, so a point on a face
/// is inside.
inline bool isInside(const OBB& box, const Math::vec3f& p)
{
    const Math::vec3f d = p - box.center();
    const Math::matrix33f& axes = box.orientation();
    const Math::vec3f& half = box.halfExtents();
    for (int k = 0; k < 3; ++k) {
        const float along = axes(0, k) * d[0] + axes(1, k) * d[1] + axes(2, k) * d[2];
        if (!(std::abs(along) <= half[k]))
            return false;
    }
    return true;
}

/// M·(p, 1) in doubles with the projective division, stored back as floats.
inline Math::vec3f apply(const Math::matrix44d& m, const Math::vec3f& p)
{
    const double x = p[0], y = p[1], z = p[2];
    double h[4];
    for (int r = 0; r < 4; ++r)
        h[r] = m(r, 0) * x + m(r, 1) * y + m(r, 2) * z + m(r, 3);
    const double inverseW = 1.0 / h[3];
    return Math::vec3f(
        static_cast<float>(h[0] * inverseW), static_cast<float>(h[1] * inverseW), static_cast<float>(h[2] * inverseW));
}

/// R·v for a 3×3 double rotation, formed in double and stored as floats.
inline Math::vec3f rotate(const Math::matrix33d& r, const Math::vec3f& v)
{
    const double x = v[0], y = v[1], z = v[2];
    return Math::vec3f(static_cast<float>(r(0, 0) * x + r(0, 1) * y + r(0, 2) * z),
        static_cast<float>(r(1, 0) * x + r(1, 1) * y + r(1, 2) * z),
        static_cast<float>(r(2, 0) * x + r(2, 1) * y + r(2, 2) * z));
}

} // namespace PeriodicBoundary
} // namespace Merix::Core
