#include "core/domains/cylindrical_domain.h"

#include "core/geometry/mesh_generator.h"
#include "core/utility/math/matrix.h"
#include "core/utility/ray.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>

#include <emmintrin.h>

namespace Merix::Core {

using Math::vec3f;

namespace {

static_assert(sizeof(RayMask::InsideOutEvent) == 4 * sizeof(float), "an event is one lane vector (t, normal)");

/// The smallest change of a scale component that counts as a change (ten double epsilons).
constexpr double kScaleTolerance = 10.0 * std::numeric_limits<double>::epsilon();

/// The axis from `a` along `d`, and the squared radius, tested as one projection and one squared distance.
inline bool cylinderContains(
    const vec3f& a, const vec3f& d, float inverseLengthSquared, float radiusSquared, const vec3f& position)
{
    const float lambda = (position - a).dot(d) * inverseLengthSquared;
    if (!(lambda >= 0.0f && lambda <= 1.0f))
        return false;
    const vec3f offset = a + d * lambda - position;
    return radiusSquared >= offset.dot(offset);
}

/// (x, y, z, 0) of a vector in SSE lanes: x and y in one 8-byte load, z in a second one.
[[gnu::always_inline]] inline __m128 cylinderLanes(const vec3f& v)
{
    double xy;
    std::memcpy(&xy, v.data(), sizeof(xy));
    return _mm_movelh_ps(_mm_castpd_ps(_mm_set_sd(xy)), _mm_load_ss(v.data() + 2));
}

template <int kLane>
[[gnu::always_inline]] inline __m128 cylinderBroadcast(__m128 v)
{
    return _mm_shuffle_ps(v, v, _MM_SHUFFLE(kLane, kLane, kLane, kLane));
}

/// (x·x' + y·y') + z·z', summed in that order as `vec3f::dot` does.
[[gnu::always_inline]] inline float cylinderDot(__m128 a, __m128 b)
{
    const __m128 products = _mm_mul_ps(a, b);
    return _mm_cvtss_f32(
        _mm_add_ss(_mm_add_ss(products, cylinderBroadcast<1>(products)), _mm_movehl_ps(products, products)));
}

/// The lateral events of the ray (o, r) at the two roots of the quadratic A t² + B t + C with the given
/// non-negative discriminant, in root order: a root t ≥ 0 gives the event (t, unit normal of H − G), with H the hit
/// point and G its closest point on the shifted axis from `start` along `e` (vectors in lanes x, y, z). Both roots
/// run side by side in two lanes, each lane with exactly the operations of the single-root formulas. A hit on the
/// axis itself (a radius shrunk to the axis) has no normal: the renderer's parallel loops must not meet an
/// undefined normalisation, so that event is left out and the ray stays as the start test and the caps decide.
[[gnu::always_inline]] inline int lateralEventsOf(__m128 o, __m128 r, __m128 start, __m128 e, float inverseESquared,
    float qa, float qb, float discriminant, RayMask::InsideOutEvent* events)
{
    const float root = std::sqrt(discriminant);
    const float inverseTwiceA = 0.5f / qa;
    // Lane 0: (−B − s) / 2A, lane 1: (s − B) / 2A.
    const __m128 t = _mm_mul_ps(
        _mm_sub_ps(_mm_setr_ps(-qb, root, 0.0f, 0.0f), _mm_setr_ps(root, qb, 0.0f, 0.0f)), _mm_set1_ps(inverseTwiceA));
    const __m128 hx = _mm_add_ps(cylinderBroadcast<0>(o), _mm_mul_ps(t, cylinderBroadcast<0>(r)));
    const __m128 hy = _mm_add_ps(cylinderBroadcast<1>(o), _mm_mul_ps(t, cylinderBroadcast<1>(r)));
    const __m128 hz = _mm_add_ps(cylinderBroadcast<2>(o), _mm_mul_ps(t, cylinderBroadcast<2>(r)));
    const __m128 ax = cylinderBroadcast<0>(start);
    const __m128 ay = cylinderBroadcast<1>(start);
    const __m128 az = cylinderBroadcast<2>(start);
    const __m128 ex = cylinderBroadcast<0>(e);
    const __m128 ey = cylinderBroadcast<1>(e);
    const __m128 ez = cylinderBroadcast<2>(e);
    const __m128 px = _mm_sub_ps(hx, ax);
    const __m128 py = _mm_sub_ps(hy, ay);
    const __m128 pz = _mm_sub_ps(hz, az);
    const __m128 w = _mm_mul_ps(_mm_add_ps(_mm_add_ps(_mm_mul_ps(px, ex), _mm_mul_ps(py, ey)), _mm_mul_ps(pz, ez)),
        _mm_set1_ps(inverseESquared));
    const __m128 nx = _mm_sub_ps(hx, _mm_add_ps(ax, _mm_mul_ps(ex, w)));
    const __m128 ny = _mm_sub_ps(hy, _mm_add_ps(ay, _mm_mul_ps(ey, w)));
    const __m128 nz = _mm_sub_ps(hz, _mm_add_ps(az, _mm_mul_ps(ez, w)));
    const __m128 distanceSquared = _mm_add_ps(_mm_add_ps(_mm_mul_ps(nx, nx), _mm_mul_ps(ny, ny)), _mm_mul_ps(nz, nz));
    const __m128 inverseDistance = _mm_div_ps(_mm_set1_ps(1.0f), _mm_sqrt_ps(distanceSquared));
    const int keep = _mm_movemask_ps(
        _mm_and_ps(_mm_cmpge_ps(t, _mm_setzero_ps()), _mm_cmpge_ps(distanceSquared, _mm_set1_ps(1e-12f))));
    // (t, normal) per lane, laid out as the events are.
    const __m128 tx = _mm_unpacklo_ps(t, _mm_mul_ps(nx, inverseDistance));
    const __m128 yz = _mm_unpacklo_ps(_mm_mul_ps(ny, inverseDistance), _mm_mul_ps(nz, inverseDistance));
    const __m128 first = _mm_movelh_ps(tx, yz);
    const __m128 second = _mm_movehl_ps(yz, tx);
    int count = 0;
    if (keep & 1)
        std::memcpy(static_cast<void*>(&events[count++]), &first, sizeof(RayMask::InsideOutEvent));
    if (keep & 2)
        std::memcpy(static_cast<void*>(&events[count++]), &second, sizeof(RayMask::InsideOutEvent));
    return count;
}

} // namespace

CylindricalDomain::CylindricalDomain(PluginFactory* factory)
    : BoundaryDomainVolume(factory)
{
    setFactory(factory);
    m_simulationDomainRegion = SimulationDomainRegion::Outside;
    setColor(kOutsideColor);
    m_dirtyFlag.setDirty();
    MeshGenerator::addCylinderToMesh(&m_cylinderMesh, true, true, vec3f(0.0f, 0.0f, 0.0f), true);
    m_opacity = static_cast<double>(0.2f);
    QObject::connect(
        this, &Spatial::globalTransformChanged, this, [this] { onGlobalTransformChanged(); }, Qt::DirectConnection);
    Q_EMIT globalTransformChanged(transform());
}

CylindricalDomain::~CylindricalDomain() = default;

Constants::ReturnType CylindricalDomain::setScale(const Math::vec3d& scale)
{
    Math::vec3d adjusted = scale;
    const Math::vec3d& current = this->scale();
    if (std::abs(scale[0] - current[0]) >= kScaleTolerance)
        adjusted[2] = scale[0];
    else if (std::abs(scale[2] - current[2]) >= kScaleTolerance)
        adjusted[0] = scale[2];
    return Spatial::setScale(adjusted);
}

void CylindricalDomain::getDrawables(std::vector<GeometryProvider*>& drawables)
{
    drawables.push_back(&m_cylinderMesh);
}

bool CylindricalDomain::isVisible() const
{
    return renderMode() != RenderMode::invisible && m_opacity > 0.0;
}

void CylindricalDomain::onGlobalTransformChanged()
{
    const Math::matrix44d& t = transform();
    m_cylinderStart = Math::cast<float>(t * Math::vec3d(0.0, -0.5, 0.0));
    m_cylinderEnd = Math::cast<float>(t * Math::vec3d(0.0, 0.5, 0.0));
    m_cylinderRadius = static_cast<float>(0.5 * this->scale()[0]);
    m_cylinderRadiusSquared = m_cylinderRadius * m_cylinderRadius;
    m_cylinderDirection = m_cylinderEnd - m_cylinderStart;
    const float lengthSquared = m_cylinderDirection.dot(m_cylinderDirection);
    m_inverseAxisSquared = 1.0f / std::max(lengthSquared, 1e-6f);
    m_axisLength = std::sqrt(lengthSquared);
    m_axisDirection = m_axisLength > 0.0f ? m_cylinderDirection / m_axisLength : vec3f(0.0f, 0.0f, 0.0f);
}

bool CylindricalDomain::isInsideVolume(const vec3f& position) const
{
    return cylinderContains(
        m_cylinderStart, m_cylinderDirection, m_inverseAxisSquared, m_cylinderRadiusSquared, position);
}

bool CylindricalDomain::toBeHandled(const vec3f& position, vec3f&) const
{
    return isInsideVolume(position) == handlesInside();
}

void CylindricalDomain::toBeHandledBlock(
    const vec3f* positions, const vec3f*, std::size_t count, std::uint8_t* handled) const
{
    const bool inside = handlesInside();
    const vec3f a = m_cylinderStart;
    const vec3f d = m_cylinderDirection;
    const float inverseLengthSquared = m_inverseAxisSquared;
    const float radiusSquared = m_cylinderRadiusSquared;
    for (std::size_t j = 0; j < count; ++j)
        handled[j] = cylinderContains(a, d, inverseLengthSquared, radiusSquared, positions[j]) == inside ? 1 : 0;
}

void CylindricalDomain::handledByBoundaryDomainBlock(
    const vec3f* positions, const vec3f*, std::size_t count, std::uint8_t* results, vec3f* scriptedVelocities) const
{
    const bool inside = handlesInside();
    const vec3f a = m_cylinderStart;
    const vec3f d = m_cylinderDirection;
    const float inverseLengthSquared = m_inverseAxisSquared;
    const float radiusSquared = m_cylinderRadiusSquared;
    writeBlockVerdicts(count, results, scriptedVelocities, [&](std::size_t j) {
        return cylinderContains(a, d, inverseLengthSquared, radiusSquared, positions[j]) == inside;
    });
}

SimulationDomainBoundary::ActionTypeReturnValue CylindricalDomain::handledByBoundaryDomainWithPriority(
    const vec3f& position, vec3f& velocity, int& priority) const
{
    const bool inVolume = isInsideVolume(position);
    // The volume's priority: 0 inside the volume, whatever the region.
    priority = inVolume ? 0 : 1;
    if (inVolume != handlesInside())
        return ignore;
    return applyAction(velocity);
}

RayMask CylindricalDomain::getRayMask(const Ray& ray, float margin) const
{
    const bool inside = handlesInside();
    const float c = inside ? -margin : margin;
    const float length = m_axisLength;

    // Vectors in lanes x, y, z; every lane and every dot product takes the operations of the vector formulas in
    // their order, so the events are those of the plain per-component code.
    RayMask result;
    if (length >= 1e-6f && c + length > 1e-6f) {
        const __m128 o = cylinderLanes(ray.origin());
        const __m128 r = cylinderLanes(ray.direction());
        const __m128 u = cylinderLanes(m_axisDirection);
        const __m128 cu = _mm_mul_ps(_mm_set1_ps(c), u);
        const __m128 shiftedStart = _mm_sub_ps(cylinderLanes(m_cylinderStart), cu);
        const __m128 shiftedEnd = _mm_add_ps(cylinderLanes(m_cylinderEnd), cu);
        const __m128 e = _mm_sub_ps(shiftedEnd, shiftedStart);
        const float inverseShiftedSquared = 1.0f / std::max(cylinderDot(e, e), 1e-6f);
        const float radius = c + m_cylinderRadius;
        const float radiusSquared = radius > 0.0f ? radius * radius : 0.0f;

        // The caps: the ray is unclipped between the two shifted cap planes. Both planes share the denominator;
        // a not-a-number one gives not-a-number parameters, which are left out like negative ones.
        RayMask::InsideOutEvent capEvents[2];
        int capCount = 0;
        const __m128 fromStart = _mm_sub_ps(o, shiftedStart);
        const float startDot = cylinderDot(fromStart, e);
        const float along = startDot * inverseShiftedSquared;
        const bool capsStartUnclipped = along >= 0.0f && along <= 1.0f;
        const float towardsEnd = cylinderDot(r, e);
        if (towardsEnd != 0.0f) {
            const float inverse = 1.0f / towardsEnd;
            const float toStart = -startDot * inverse;
            const float toEnd = cylinderDot(_mm_sub_ps(shiftedEnd, o), e) * inverse;
            const bool startFirst = !(toEnd < toStart);
            const vec3f& axis = m_axisDirection;
            const RayMask::InsideOutEvent first { startFirst ? toStart : toEnd, startFirst ? -axis : axis };
            const RayMask::InsideOutEvent second { startFirst ? toEnd : toStart, startFirst ? axis : -axis };
            if (first.t >= 0.0f)
                capEvents[capCount++] = first;
            if (second.t >= 0.0f)
                capEvents[capCount++] = second;
        }

        // The lateral surface of the infinite cylinder of radius R about the axis.
        const __m128 a = cylinderLanes(m_cylinderStart);
        const __m128 d = cylinderLanes(m_cylinderDirection);
        const float lambda = cylinderDot(_mm_sub_ps(o, a), d) * m_inverseAxisSquared;
        const __m128 offset = _mm_sub_ps(o, _mm_add_ps(a, _mm_mul_ps(d, _mm_set1_ps(lambda))));
        const bool lateralStartUnclipped = radiusSquared >= cylinderDot(offset, offset);
        RayMask::InsideOutEvent lateralEvents[2];
        int lateralCount = 0;
        const __m128 sVector = _mm_sub_ps(r, _mm_mul_ps(_mm_set1_ps(cylinderDot(u, r)), u));
        const __m128 kVector = _mm_sub_ps(fromStart, _mm_mul_ps(_mm_set1_ps(cylinderDot(u, fromStart)), u));
        const float qa = cylinderDot(sVector, sVector);
        const float qb = 2.0f * cylinderDot(sVector, kVector);
        const float qc = cylinderDot(kVector, kVector) - radiusSquared;
        const float discriminant = qb * qb - 4.0f * qa * qc;
        if (discriminant >= 0.0f)
            lateralCount
                = lateralEventsOf(o, r, shiftedStart, e, inverseShiftedSquared, qa, qb, discriminant, lateralEvents);
        // Unclipped only inside the lateral surface and between the caps: the two event lists merged, each event
        // kept where the other surface leaves the ray unclipped (at equal parameters the lateral event first).
        // At most four events, so they go straight into the inline storage.
        RayMask::InsideOutEvent* const out = result.events.data();
        std::size_t count = 0;
        bool lateralUnclipped = lateralStartUnclipped;
        bool capsUnclipped = capsStartUnclipped;
        for (int ai = 0, bi = 0; ai < lateralCount || bi < capCount;) {
            if (bi == capCount || (ai < lateralCount && !(lateralEvents[ai].t > capEvents[bi].t))) {
                out[count] = lateralEvents[ai];
                count += capsUnclipped ? 1 : 0;
                lateralUnclipped = !lateralUnclipped;
                ++ai;
            } else {
                out[count] = capEvents[bi];
                count += lateralUnclipped ? 1 : 0;
                capsUnclipped = !capsUnclipped;
                ++bi;
            }
        }
        result.events.resizeWithin(count);
        result.inverted = lateralStartUnclipped && capsStartUnclipped;
    }
    if (inside)
        result.invert();
    return result;
}

} // namespace Merix::Core
