#include "core/domains/cylindrical_domain.h"

#include "core/geometry/mesh_generator.h"
#include "core/utility/math/matrix.h"
#include "core/utility/ray.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Merix::Core {

using Math::vec3f;

namespace {

/// The smallest change of a scale component that counts as a change (ten double epsilons).
constexpr double kScaleTolerance = 10.0 * std::numeric_limits<double>::epsilon();

/// The closest point to `p` on the line through `a` with direction `d`, for an axis that may be degenerate.
inline vec3f closestOnAxis(const vec3f& a, const vec3f& d, float inverseLengthSquared, const vec3f& p)
{
    return a + d * ((p - a).dot(d) * inverseLengthSquared);
}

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
}

bool CylindricalDomain::isInsideVolume(const vec3f& position) const
{
    const vec3f d = m_cylinderEnd - m_cylinderStart;
    return cylinderContains(m_cylinderStart, d, 1.0f / std::max(d.dot(d), 1e-6f), m_cylinderRadiusSquared, position);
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
    const vec3f d = m_cylinderEnd - a;
    const float inverseLengthSquared = 1.0f / std::max(d.dot(d), 1e-6f);
    const float radiusSquared = m_cylinderRadiusSquared;
    for (std::size_t j = 0; j < count; ++j)
        handled[j] = cylinderContains(a, d, inverseLengthSquared, radiusSquared, positions[j]) == inside ? 1 : 0;
}

RayMask CylindricalDomain::getRayMask(const Ray& ray, float margin) const
{
    const bool inside = handlesInside();
    const float c = inside ? -margin : margin;
    const vec3f& o = ray.origin();
    const vec3f& r = ray.direction();
    const vec3f a = m_cylinderStart;
    const vec3f d = m_cylinderEnd - a;
    const float length = std::sqrt(d.dot(d));

    RayMask result;
    if (length >= 1e-6f && c + length > 1e-6f) {
        const vec3f u = d / length;
        const vec3f shiftedStart = a - c * u;
        const vec3f shiftedEnd = m_cylinderEnd + c * u;
        const vec3f e = shiftedEnd - shiftedStart;
        const float inverseShiftedSquared = 1.0f / std::max(e.dot(e), 1e-6f);
        const float radius = c + m_cylinderRadius;
        const float radiusSquared = radius > 0.0f ? radius * radius : 0.0f;

        // The caps: the ray is unclipped between the two shifted cap planes.
        RayMask caps;
        const float along = (o - shiftedStart).dot(e) * inverseShiftedSquared;
        if (along >= 0.0f && along <= 1.0f)
            caps.invert();
        const float towardsStart = r.dot(-e);
        if (towardsStart != 0.0f) {
            const float t = (shiftedStart - o).dot(-e) / towardsStart;
            if (t >= 0.0f)
                caps.events.push_back({ t, -u });
        }
        const float towardsEnd = r.dot(e);
        if (towardsEnd != 0.0f) {
            const float t = (shiftedEnd - o).dot(e) / towardsEnd;
            if (t >= 0.0f)
                caps.events.push_back({ t, u });
        }
        caps.sortEvents();

        // The lateral surface of the infinite cylinder of radius R about the axis.
        const vec3f p0 = closestOnAxis(a, d, 1.0f / std::max(d.dot(d), 1e-6f), o);
        if (radiusSquared >= (o - p0).dot(o - p0))
            result.invert();
        const float q = u.dot(r);
        const vec3f s = r - q * u;
        const vec3f w = o - shiftedStart;
        const vec3f k = w - u.dot(w) * u;
        const float qa = s.dot(s);
        const float qb = 2.0f * s.dot(k);
        const float qc = k.dot(k) - radiusSquared;
        const float discriminant = qb * qb - 4.0f * qa * qc;
        if (discriminant >= 0.0f) {
            const float root = std::sqrt(discriminant);
            const float hits[2] = { (-qb - root) / (2.0f * qa), (root - qb) / (2.0f * qa) };
            for (const float t : hits) {
                if (!(t >= 0.0f))
                    continue;
                const vec3f h = o + t * r;
                const vec3f g = closestOnAxis(shiftedStart, e, inverseShiftedSquared, h);
                const vec3f outward = h - g;
                const float distance = std::sqrt(outward.dot(outward));
                // A radius shrunk to the axis puts the hit on the axis, where the surface has no normal; the
                // renderer's parallel loops must not meet an undefined normalisation, so the event is left out
                // and the ray stays as the start test and the caps decide.
                if (!(distance >= 1e-6f))
                    continue;
                result.events.push_back({ t, outward / distance });
            }
        }
        result.intersect(caps);
    }
    if (inside)
        result.invert();
    return result;
}

} // namespace Merix::Core
