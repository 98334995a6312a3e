#include "core/utility/obb.h"

#include "core/utility/error_reporting.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/quat.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Merix::Core {

namespace {

// Start values of the extent search of the fitting; with no points they survive as the result.
constexpr float kFitSearchStart = 99999.0f;

// The line the self-check reports, kept fixed so that its message does not move with edits.
constexpr int kSelfCheckLine = 328;

// Box B relative to box A: R[i][j] = u_i·w_j, t[i] = u_i·T and s[j] = T·w_j with T = c_B − c_A.
struct RelativeFrame
{
    float R[3][3];
    float t[3];
    float s[3];
};

// The fifteen-axis test: an axis separates when the centre offset projected on it is strictly
// larger than the sum of both projection radii. No tolerance: a zero cross axis (parallel edges)
// gives 0 on both sides and never separates.
bool separated(const RelativeFrame& f, const Math::vec3f& a, const Math::vec3f& b)
{
    float absR[3][3];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            absR[i][j] = std::abs(f.R[i][j]);

    for (int i = 0; i < 3; ++i)
        if (std::abs(f.t[i]) > a[i] + b[0] * absR[i][0] + b[1] * absR[i][1] + b[2] * absR[i][2])
            return true;

    for (int j = 0; j < 3; ++j)
        if (std::abs(f.s[j]) > b[j] + a[0] * absR[0][j] + a[1] * absR[1][j] + a[2] * absR[2][j])
            return true;

    for (int i = 0; i < 3; ++i) {
        const int i1 = (i + 1) % 3;
        const int i2 = (i + 2) % 3;
        for (int j = 0; j < 3; ++j) {
            const int j1 = (j + 1) % 3;
            const int j2 = (j + 2) % 3;
            const float distance = std::abs(f.t[i2] * f.R[i1][j] - f.t[i1] * f.R[i2][j]);
            const float radii = a[i1] * absR[i2][j] + a[i2] * absR[i1][j] + b[j1] * absR[i][j2] + b[j2] * absR[i][j1];
            if (distance > radii)
                return true;
        }
    }
    return false;
}

RelativeFrame relativeFrame(const OBB& a, const OBB& b)
{
    RelativeFrame f;
    const Math::vec3f T = b.center() - a.center();
    for (int i = 0; i < 3; ++i) {
        const Math::vec3f u = a.axis(i);
        for (int j = 0; j < 3; ++j)
            f.R[i][j] = u.dot(b.axis(j));
        f.t[i] = u.dot(T);
    }
    for (int j = 0; j < 3; ++j)
        f.s[j] = T.dot(b.axis(j));
    return f;
}

} // namespace

OBB::OBB(const AABB& box)
    : m_Center((box.min() + box.max()) * 0.5f)
    , m_HalfExtents((box.max() - box.min()) * 0.5f)
{ }

OBB::OBB(const AABB& box, const Math::matrix33f& rotation)
    : m_Orientation(rotation)
    , m_Center(rotation * ((box.min() + box.max()) * 0.5f))
    , m_HalfExtents((box.max() - box.min()) * 0.5f)
{ }

OBB::OBB(const AABB& box, const Math::quat<float>& rotation)
    : OBB(box, Math::MatrixUtils::fromQuaternion(rotation))
{ }

OBB::OBB(const Math::vec3f& center, const Math::quat<float>& rotation, const Math::vec3f& size)
    : m_Orientation(Math::MatrixUtils::fromQuaternion(rotation))
    , m_Center(center)
    , m_HalfExtents(size * 0.5f)
{ }

void OBB::rotate(const Math::matrix33f& rotation)
{
    m_Center = rotation * m_Center;
    m_Orientation = rotation;
}

void OBB::insertPoint(const Math::vec3f& p)
{
    Math::vec3f local;
    for (int j = 0; j < 3; ++j) {
        const Math::vec3f u = axis(j);
        const float pj = u.dot(p);
        const float cj = u.dot(m_Center);
        const float lo = std::min(pj, cj - m_HalfExtents[j]);
        const float hi = std::max(pj, cj + m_HalfExtents[j]);
        m_HalfExtents[j] = (hi - lo) * 0.5f;
        local[j] = (lo + hi) * 0.5f;
    }
    m_Center = local[0] * axis(0) + local[1] * axis(1) + local[2] * axis(2);
}

AABB OBB::getAABB() const
{
    Math::vec3f radius;
    for (int k = 0; k < 3; ++k)
        radius[k] = m_HalfExtents[0] * std::abs(m_Orientation(k, 0)) + m_HalfExtents[1] * std::abs(m_Orientation(k, 1))
            + m_HalfExtents[2] * std::abs(m_Orientation(k, 2));
    return AABB(m_Center - radius, m_Center + radius);
}

Math::vec3f OBB::getCorner(int i) const
{
    Math::vec3f corner = m_Center;
    for (int j = 0; j < 3; ++j) {
        const bool positive = (i & (4 >> j)) != 0;
        corner += (positive ? m_HalfExtents[j] : -m_HalfExtents[j]) * axis(j);
    }
    return corner;
}

bool OBB::intersectsOBB(const OBB& other) const
{
    return !separated(relativeFrame(*this, other), m_HalfExtents, other.m_HalfExtents);
}

bool OBB::intersectsAABB(const AABB& box) const
{
    // B's axes are the world axes, so R[i][j] is component j of u_i and T·w_j is T_j.
    RelativeFrame f;
    const Math::vec3f T = (box.min() + box.max()) * 0.5f - m_Center;
    for (int i = 0; i < 3; ++i) {
        const Math::vec3f u = axis(i);
        for (int j = 0; j < 3; ++j)
            f.R[i][j] = u[j];
        f.t[i] = u.dot(T);
        f.s[i] = T[i];
    }
    return !separated(f, m_HalfExtents, (box.max() - box.min()) * 0.5f);
}

bool OBB::removeOverlap(OBB& other)
{
    if (!intersectsOBB(other))
        return true;

    const RelativeFrame f = relativeFrame(*this, other);
    const Math::vec3f& a = m_HalfExtents;
    const Math::vec3f& b = other.m_HalfExtents;

    // Face axes u0, u1, u2, w0, w1, w2: the eligible one of least penetration depth, where both
    // boxes keep a positive extent after giving up a quarter of the depth each on both sides.
    int chosen = -1;
    float chosenDepth = std::numeric_limits<float>::max();
    for (int axisIndex = 0; axisIndex < 6; ++axisIndex) {
        float own;
        float radius;
        float offset;
        if (axisIndex < 3) {
            const int i = axisIndex;
            own = a[i];
            radius = b[0] * std::abs(f.R[i][0]) + b[1] * std::abs(f.R[i][1]) + b[2] * std::abs(f.R[i][2]);
            offset = std::abs(f.t[i]);
        } else {
            const int j = axisIndex - 3;
            own = b[j];
            radius = a[0] * std::abs(f.R[0][j]) + a[1] * std::abs(f.R[1][j]) + a[2] * std::abs(f.R[2][j]);
            offset = std::abs(f.s[j]);
        }
        const float depth = own + radius - offset;
        const float quarter = depth / 4.0f;
        if (own > quarter && radius > quarter && depth < chosenDepth) {
            chosen = axisIndex;
            chosenDepth = depth;
        }
    }
    if (chosen < 0)
        return false;

    const Math::vec3f n = chosen < 3 ? axis(chosen) : other.axis(chosen - 3);
    const float q = chosenDepth / 4.0f;
    const Math::vec3f T = other.m_Center - m_Center;
    if (T.dot(n) > 0.0f) {
        m_Center -= q * n;
        other.m_Center += q * n;
    } else {
        m_Center += q * n;
        other.m_Center -= q * n;
    }
    for (int i = 0; i < 3; ++i) {
        m_HalfExtents[i] -= q * std::abs(axis(i).dot(n));
        other.m_HalfExtents[i] -= q * std::abs(other.axis(i).dot(n));
    }
    return true;
}

OBB OBB::computeBestFitting(const Math::vec3f* points, std::uint64_t count)
{
    if (count == 0) {
        // Nothing to fit; the extent search would leave its start values and the covariance
        // would divide 0 by 0.
        OBB empty;
        empty.m_HalfExtents = Math::vec3f(-kFitSearchStart, -kFitSearchStart, -kFitSearchStart);
        return empty;
    }
    if (count == 1)
        return OBB(AABB(points[0], points[0]));

    const float n = static_cast<float>(count);
    Math::vec3f mean;
    for (std::uint64_t k = 0; k < count; ++k)
        mean += points[k];
    mean = mean / n;

    Math::matrix33f covariance = Math::matrix33f::zero();
    for (std::uint64_t k = 0; k < count; ++k) {
        const Math::vec3f d = points[k] - mean;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                covariance(r, c) += d[r] * d[c];
    }
    covariance *= 1.0f / n;

    // Jacobi eigen-decomposition: the eigenvectors end up in the rows of V, unsorted.
    Math::matrix33f V;
    for (int iteration = 0; iteration < 100; ++iteration) {
        int p = 0;
        int q = 1;
        float largest = std::abs(covariance(0, 1));
        if (std::abs(covariance(0, 2)) > largest) {
            q = 2;
            largest = std::abs(covariance(0, 2));
        }
        if (std::abs(covariance(1, 2)) > largest) {
            p = 1;
            q = 2;
            largest = std::abs(covariance(1, 2));
        }
        if (largest < 1e-15f)
            break;
        Math::MatrixUtils::jacobiRotate(&covariance, &V, p, q);
    }
    for (int c = 0; c < 3; ++c)
        V.setColumn(c, V.column(c).normalized());

    OBB fitted;
    fitted.m_Orientation = V.transposed();
    Math::vec3f largest(-kFitSearchStart, -kFitSearchStart, -kFitSearchStart);
    Math::vec3f smallest(kFitSearchStart, kFitSearchStart, kFitSearchStart);
    const Math::vec3f axes[3] = { fitted.axis(0), fitted.axis(1), fitted.axis(2) };
    for (std::uint64_t k = 0; k < count; ++k) {
        for (int j = 0; j < 3; ++j) {
            const float d = axes[j].dot(points[k]);
            if (d > largest[j])
                largest[j] = d;
            if (d < smallest[j])
                smallest[j] = d;
        }
    }
    Math::vec3f local;
    for (int j = 0; j < 3; ++j) {
        fitted.m_HalfExtents[j] = (largest[j] - smallest[j]) * 0.5f;
        local[j] = (largest[j] + smallest[j]) * 0.5f;
    }
    fitted.m_Center = local[0] * axes[0] + local[1] * axes[1] + local[2] * axes[2];

    AABB box;
    for (std::uint64_t k = 0; k < count; ++k)
        box.insertPoint(points[k]);
    const Math::vec3f boxSize = box.size();
    const Math::vec3f& h = fitted.m_HalfExtents;
    if (8.0f * h[0] * h[1] * h[2] > boxSize[0] * boxSize[1] * boxSize[2])
        return OBB(box);
    return fitted;
}

void OBB::runTests()
{
    OBB obb1;
    obb1.m_HalfExtents = Math::vec3f(0.5f, 1.0f, 0.5f);
    OBB obb2;
    obb2.m_Center = Math::vec3f(0.0f, 0.6f, 0.0f);
    obb2.m_HalfExtents = Math::vec3f(0.2f, 0.2f, 0.2f);
    if (!obb1.intersectsOBB(obb2))
        reportSoftAssertion("obb1.intersectsOBB(obb2)", __FILE__, kSelfCheckLine);
}

} // namespace Merix::Core
