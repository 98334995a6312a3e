#include "core/sources/source_area.h"

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer.h"
#include "core/parallel/omp_wrappers.h"
#include "core/solids/sph_rigid.h"
#include "core/sources/area_source.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace Merix::Core {

namespace {

constexpr double kCountEpsilon = 9.999999974752427e-7; // 1e-6 in single precision, added in double
constexpr double kSmallLength = 2.220446049250313e-15;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kDegree = 0.017453292519943295;

/// floor(v) as a count: NaN, negative and out-of-range values are clamped in floating point first, since
/// converting them to an integer is undefined.
std::int32_t countFromDouble(double v)
{
    if (!(v > 0.0))
        return 0;
    return static_cast<std::int32_t>(
        std::min(std::floor(v), static_cast<double>(std::numeric_limits<std::int32_t>::max())));
}

/// Unit vector of `v`, or `fallback` for a vector too short to have a direction.
Math::vec3f directionOr(const Math::vec3f& v, const Math::vec3f& fallback)
{
    const float length = v.length();
    if (!(length >= 1e-6f))
        return fallback;
    return Math::vec3f(v[0] / length, v[1] / length, v[2] / length);
}

const Math::vec3f kDown { 0.0f, -1.0f, 0.0f };

} // namespace

void SourceArea::appendPositions(BufferSet* set, std::size_t count, std::size_t& first) const
{
    first = set->numItems();
    // The source's own set: every new position is written here and every velocity by the emission pass.
    if (set == m_source->particlesConst())
        set->resizeForOverwrite(first + count, m_source->layerColumns());
    else
        set->resize(first + count);
}

bool SourceArea::particleShouldRemainScripted(const Math::vec3f& worldPosition) const
{
    return m_source->particleShouldRemainScriptedDefaultImpl(worldPosition);
}

Math::vec3d SourceArea::correctSourceScale(const Math::vec3d& r) const
{
    if (!m_source->isInitialized())
        return r;
    return Math::vec3d(r[0], (r[0] + r[2]) * 0.5, r[2]);
}

double SourceArea::getDiscretizedSourceArea() const
{
    return getNumParticlesPerLayer() * m_source->singleParticleArea();
}

void SourceArea::syncBackplaneScale(SphRigid* backplane) const
{
    if (backplane)
        backplane->setScale(m_source->scale());
}

// Rectangle.

std::int32_t SquareSourceArea::computeNrParticlesOnSegment(float length) const
{
    return countFromDouble(static_cast<double>(length) / m_source->sourceSpacing() + kCountEpsilon);
}

void SquareSourceArea::updateArea(SphRigid* backplane)
{
    syncBackplaneScale(backplane);
    const Math::vec3d& scale = m_source->scale();
    m_numParticlesPerLayer = static_cast<double>(computeNrParticlesOnSegment(static_cast<float>(scale[0])))
        * computeNrParticlesOnSegment(static_cast<float>(scale[2]));
}

bool SquareSourceArea::layerGrid(SourceLayerGrid& grid) const
{
    const Math::vec3d& scale = m_source->scale();
    const double s = m_source->sourceSpacing();
    grid.nx = computeNrParticlesOnSegment(static_cast<float>(scale[0]));
    grid.nz = computeNrParticlesOnSegment(static_cast<float>(scale[2]));
    grid.spacing = s;
    grid.x0 = -(grid.nx * 0.5 * s - s * 0.5);
    grid.z0 = -(grid.nz * 0.5 * s - s * 0.5);
    return true;
}

void SquareSourceArea::releaseParticleLayer(BufferSet* set) const
{
    SourceLayerGrid grid;
    layerGrid(grid);
    const std::int32_t nx = grid.nx;
    const std::int32_t nz = grid.nz;
    std::size_t first = 0;
    appendPositions(set, grid.count(), first);
    Math::vec3f* positions = set->positions().data() + first;
    if (nx <= 0 || nz <= 0)
        return;
#pragma omp parallel
    {
        // Each thread takes a contiguous block of i and writes it row by row, so its stores stay contiguous.
        const auto threads = static_cast<std::int32_t>(OMP::get_num_threads());
        const auto thread = static_cast<std::int32_t>(OMP::get_thread_num());
        const std::int32_t share = nx / threads;
        const std::int32_t extra = nx % threads;
        const std::int32_t begin = thread * share + std::min(thread, extra);
        const std::int32_t end = begin + share + (thread < extra ? 1 : 0);
        for (std::int32_t k = 0; k < nz; ++k) {
            Math::vec3f* row = positions + static_cast<std::size_t>(k) * static_cast<std::size_t>(nx);
            for (std::int32_t i = begin; i < end; ++i)
                row[i] = grid.at(i, k);
        }
    }
}

double SquareSourceArea::getSourceArea() const
{
    return m_source->scaleZ() * m_source->scaleX();
}

Math::vec3f SquareSourceArea::getRandomAreaSample(const Math::vec2f& u) const
{
    const double s = m_source->sourceSpacing();
    const double x = m_source->scaleX();
    const double z = m_source->scaleZ();
    const auto h = static_cast<float>(0.5 * s);
    return Math::vec3f(static_cast<float>(-0.5 * x + h) + static_cast<float>(x - s) * u[0], 0.0f,
        static_cast<float>(-0.5 * z + h) + static_cast<float>(z - s) * u[1]);
}

// Circle.

double CircleSourceArea::getCircleDiameter() const
{
    return std::min(m_source->scaleZ(), m_source->scaleX());
}

std::int32_t CircleSourceArea::computeNrOfRings() const
{
    return countFromDouble(getCircleDiameter() * 0.5 / m_source->sourceSpacing());
}

double CircleSourceArea::computeRingRadius(std::int32_t ring) const
{
    return ring * m_source->sourceSpacing() / getCircleDiameter();
}

std::int32_t CircleSourceArea::computeNrParticlesOnRing(double relativeRadius) const
{
    return countFromDouble(getCircleDiameter() * (relativeRadius * kTwoPi / m_source->sourceSpacing()));
}

void CircleSourceArea::updateArea(SphRigid* backplane)
{
    if (backplane)
        backplane->setScale(Math::vec3d(m_source->scaleX(), 0.0, m_source->scaleZ()));
    const std::int32_t rings = computeNrOfRings();
    if (rings == 0) {
        m_numParticlesPerLayer = 1.0;
        return;
    }
    // The centre particle is released on every second layer only.
    m_numParticlesPerLayer = 0.5;
    for (std::int32_t i = 1; i <= rings; ++i)
        m_numParticlesPerLayer += computeNrParticlesOnRing(static_cast<float>(computeRingRadius(i)));
}

void CircleSourceArea::releaseParticleLayer(BufferSet* set) const
{
    const std::int32_t rings = computeNrOfRings();
    const bool odd = (m_source->layerCount() & 1U) != 0;
    const bool rotate = odd && m_source->velocityProfile() == AreaSource::Uniform;
    const double x = m_source->scaleX();
    const double z = m_source->scaleZ();
    std::size_t first = 0;
    if (odd || rings == 0) {
        appendPositions(set, 1, first);
        set->positions().data()[first] = Math::vec3f(0.0f, 0.0f, 0.0f);
    }
    for (std::int32_t ring = 1; ring <= rings; ++ring) {
        const auto r = static_cast<float>(computeRingRadius(ring));
        const std::int32_t m = computeNrParticlesOnRing(r);
        if (m <= 0)
            continue;
        const float step = 360.0f / static_cast<float>(m);
        const float offset = rotate ? 180.0f / static_cast<float>(m) : 0.0f;
        appendPositions(set, static_cast<std::size_t>(m), first);
        Math::vec3f* positions = set->positions().data() + first;
#pragma omp parallel for schedule(static)
        for (std::int32_t j = 0; j < m; ++j) {
            const double theta = (static_cast<double>(j * step) + offset) * 0.017453292f;
            positions[j] = Math::vec3f(
                static_cast<float>(std::sin(theta) * r * x), 0.0f, static_cast<float>(std::cos(theta) * r * z));
        }
    }
}

double CircleSourceArea::getSourceArea() const
{
    return M_PI * m_source->scaleX() * 0.5 * m_source->scaleZ() * 0.5;
}

double CircleSourceArea::getDiscretizedFlowArea() const
{
    if (m_source->velocityProfile() != AreaSource::PipeFlow)
        return getDiscretizedSourceArea();
    // Each particle of the layer leaves on its own grid, once per spacing it travels at its own speed, so a ring
    // carries its count times its speed. A pipe-flow circle is round: a ring's radius over the pipe's,
    // r D / (D / 2), is twice its relative radius r.
    const std::int32_t rings = computeNrOfRings();
    double weight = rings == 0 ? 2.0 : 1.0;
    for (std::int32_t ring = 1; ring <= rings; ++ring) {
        const auto r = static_cast<float>(computeRingRadius(ring));
        const double shape = 1.0 - 4.0 * static_cast<double>(r) * static_cast<double>(r);
        if (shape > 0.0)
            weight += 2.0 * shape * computeNrParticlesOnRing(r);
    }
    return weight * m_source->singleParticleArea();
}

Math::vec3f CircleSourceArea::getRandomAreaSample(const Math::vec2f& u) const
{
    const float r = std::sqrt(u[0]);
    const float phi = u[1] * 2.0f * static_cast<float>(M_PI);
    const auto hx = static_cast<float>(0.5 * m_source->scaleX());
    const auto hz = static_cast<float>(0.5 * m_source->scaleZ());
    return Math::vec3f(hx * r * std::cos(phi), 0.0f, r * hz * std::sin(phi));
}

Math::vec3d CircleSourceArea::correctSourceScale(const Math::vec3d& requested) const
{
    Math::vec3d corrected = requested;
    if (!m_source->flowRateConnected() && m_source->emitType() != AreaSource::Rain) {
        if (requested[2] != m_source->scaleZ())
            corrected = Math::vec3d(requested[2], requested[1], requested[2]);
        else
            corrected = Math::vec3d(requested[0], requested[1], requested[0]);
    }
    return SourceArea::correctSourceScale(corrected);
}

// Cone.

bool ConeSourceArea::degenerate() const
{
    return std::max(m_sphereRadius - m_source->sourceSpacing(), 0.0) < 1e-6;
}

template <class Callback>
void ConeSourceArea::forEachRing(Callback&& callback) const
{
    const double s = m_source->sourceSpacing();
    if (!(m_sphereRadius > 0.0) || degenerate())
        return;
    const double dTheta = s / m_sphereRadius;
    const double ringsValue = std::round(coneAngle() * kDegree * 0.5 / dTheta);
    if (!(ringsValue >= 1.0))
        return;
    const auto rings = static_cast<std::uint64_t>(std::min(ringsValue, 1e9));
    for (std::uint64_t i = 0; i < rings; ++i) {
        const double theta = static_cast<double>(i) * dTheta;
        const std::int32_t count = countFromDouble(std::sin(theta) * m_sphereRadius * kTwoPi / s);
        if (count != 0)
            callback(theta, count);
    }
}

double ConeSourceArea::coneAngle() const
{
    return m_source->coneAngle();
}

void ConeSourceArea::updateArea(SphRigid*)
{
    m_sphereRadius = m_source->scaleY();
    m_numParticlesPerLayer = 0.0;
    forEachRing([this](double, std::int32_t count) { m_numParticlesPerLayer += count; });
}

Math::vec3f ConeSourceArea::computeEmitPos(double phi, double theta) const
{
    const double rho = std::max(m_sphereRadius - m_source->sourceSpacing(), 0.0);
    return Math::vec3f(static_cast<float>(rho * std::sin(theta) * std::cos(phi)),
        static_cast<float>(-rho * std::cos(theta)), static_cast<float>(rho * std::sin(theta) * std::sin(phi)));
}

void ConeSourceArea::releaseParticleLayer(BufferSet* set) const
{
    std::size_t first = 0;
    std::size_t count = 0;
    forEachRing([&count](double, std::int32_t ringCount) { count += static_cast<std::size_t>(ringCount); });
    appendPositions(set, count, first);
    if (count == 0)
        return;
    Math::vec3f* positions = set->positions().data();
    std::size_t offset = first;
    forEachRing([&](double theta, std::int32_t ringCount) {
        const double dPhi = kTwoPi / ringCount;
#pragma omp parallel for schedule(static)
        for (std::int32_t j = 0; j < ringCount; ++j)
            positions[offset + static_cast<std::size_t>(j)] = computeEmitPos(j * dPhi, theta);
        offset += static_cast<std::size_t>(ringCount);
    });
}

double ConeSourceArea::getSourceArea() const
{
    const double half = std::sin(coneAngle() * kDegree * 0.25);
    return 12.566370614359172 * half * half * m_sphereRadius * m_sphereRadius;
}

Math::vec3f ConeSourceArea::getRandomAreaSample(const Math::vec2f& u) const
{
    const double phi = static_cast<double>(u[0] + u[0]) * M_PI;
    const double c = 1.0 - u[1] * (1.0 - std::cos(coneAngle() * kDegree * 0.5));
    return computeEmitPos(phi, std::acos(std::min(c, 1.0)));
}

Math::vec3f ConeSourceArea::getScriptedVelocityDirection(const Math::vec3f& worldPosition) const
{
    // At the apex there is no radial direction: the axis stands in.
    return directionOr(m_source->getLocalPosition(worldPosition), kDown);
}

bool ConeSourceArea::particleShouldRemainScripted(const Math::vec3f& worldPosition) const
{
    const Math::vec3f q = m_source->getLocalPosition(worldPosition);
    const float length = q.length();
    // A point at the apex lies on the axis: angle 0.
    float angle = 0.0f;
    if (length >= 1e-6f) {
        const float cosine = q[1] / length;
        if (cosine > 0.0f)
            return false;
        angle = -cosine >= 1.0f ? 0.0f : std::acos(-cosine);
    }
    if (!(coneAngle() * kDegree * 0.5 + kCountEpsilon > angle))
        return false;
    return length < m_sphereRadius + m_source->sourceSpacing();
}

Math::vec3d ConeSourceArea::correctSourceScale(const Math::vec3d& requested) const
{
    const double r = std::max(requested[1], 4.440892098500626e-15);
    return Math::vec3d(r, r, r);
}

// Flat jet.

double FlatJetArea::arcLength() const
{
    const double radius = m_source->scaleY();
    // Without a radius there is no arc: one particle straight down on even layers.
    if (!(std::abs(radius) >= kSmallLength))
        return 0.0;
    return m_source->sprayAngle() * kDegree * radius;
}

std::int32_t FlatJetArea::computeNrParticlesOnFan(double arc, bool oddLayer) const
{
    const double count = std::floor(arc / m_source->sourceSpacing() + kSmallLength) + 1.0 - (oddLayer ? 1.0 : 0.0);
    return countFromDouble(count);
}

std::int32_t FlatJetArea::computeNrLayers(double thickness) const
{
    return countFromDouble(thickness / m_source->sourceSpacing() + kCountEpsilon);
}

void FlatJetArea::updateArea(SphRigid*)
{
    const double arc = arcLength();
    const double fans = static_cast<double>(computeNrParticlesOnFan(arc, false)) + computeNrParticlesOnFan(arc, true);
    const double total = std::min(fans * computeNrLayers(m_source->scaleZ()), 2147483647.0);
    m_numParticlesPerLayer = static_cast<std::int32_t>(total) * 0.5;
    m_cosHalfSprayAngle = static_cast<float>(std::cos(0.5 * m_source->sprayAngle() * kDegree));
}

namespace {

Math::vec3f normalizedDirectionFromAngle(double degrees)
{
    const double a = degrees * kDegree;
    return directionOr(Math::vec3f(static_cast<float>(std::sin(a)), static_cast<float>(-std::cos(a)), 0.0f), kDown);
}

double angleFromCircleLength(double length, double radius)
{
    return length / radius * 57.29577951308232;
}

} // namespace

void FlatJetArea::releaseParticleLayer(BufferSet* set) const
{
    const double s = m_source->sourceSpacing();
    const double alpha = m_source->sprayAngle();
    const double radius = m_source->scaleY();
    const double thickness = m_source->scaleZ();
    const double arc = arcLength();
    const bool odd = (m_source->layerCount() & 1U) != 0;
    const std::int32_t g = computeNrParticlesOnFan(arc, odd);
    const std::int32_t l = computeNrLayers(thickness);
    if (g == 0 || l == 0)
        return;
    double step = 0.0;
    double start = 0.0;
    if (g > 1) {
        const double u = g - 1;
        if (odd) {
            step = angleFromCircleLength((arc - s) / u, radius);
            start = step / 2.0 - alpha / 2.0;
        } else {
            step = angleFromCircleLength(arc / u, radius);
            start = -alpha / 2.0;
        }
    }
    const double z0 = 2.0 * m_source->particleRadius() * 0.5 - 0.5 * thickness;
    const double dz = thickness / l;
    const double rho = radius - s;
    const bool single = m_source->sampleSinglePoint();
    std::size_t first = 0;
    appendPositions(set, static_cast<std::size_t>(g) * static_cast<std::size_t>(l), first);
    Math::vec3f* positions = set->positions().data() + first;
#pragma omp parallel for schedule(static)
    for (std::int32_t i = 0; i < g; ++i) {
        const Math::vec3f d = normalizedDirectionFromAngle(i * step + start);
        for (std::int32_t j = 0; j < l; ++j) {
            const double z = j * dz + z0;
            positions[i + static_cast<std::size_t>(j) * g] = single
                ? Math::vec3f(0.0f, 0.0f, static_cast<float>(z))
                : Math::vec3f(
                    static_cast<float>(d[0] * rho), static_cast<float>(d[1] * rho), static_cast<float>(z + d[2] * rho));
        }
    }
}

Math::vec3f FlatJetArea::getRandomAreaSample(const Math::vec2f& u) const
{
    const double alpha = m_source->sprayAngle();
    const double thickness = m_source->scaleZ();
    const Math::vec3f d = normalizedDirectionFromAngle(u[1] * alpha - 0.5 * alpha);
    const double rho
        = m_source->sampleSinglePoint() ? m_source->sourceSpacing() : m_source->scaleY() - m_source->sourceSpacing();
    const auto zc = static_cast<float>(m_source->particleRadius() - 0.5 * thickness + u[0] * thickness);
    const auto r = static_cast<float>(rho);
    return Math::vec3f(d[0] * r, d[1] * r, d[2] * r + zc);
}

Math::vec3f FlatJetArea::getScriptedVelocityDirection(const Math::vec3f& worldPosition) const
{
    const Math::vec3f q = m_source->getLocalPosition(worldPosition);
    // On the jet's axis there is no fan direction: straight down.
    return directionOr(Math::vec3f(q[0], q[1], 0.0f), kDown);
}

bool FlatJetArea::particleShouldRemainScripted(const Math::vec3f& worldPosition) const
{
    const Math::vec3f q = m_source->getLocalPosition(worldPosition);
    if (q[1] > -9.999999974752427e-7f)
        return false;
    if (std::abs(q[2]) > static_cast<float>(m_source->scaleZ()) * 0.5f)
        return false;
    // q.y is below the plane here, so the in-plane vector is never zero.
    const Math::vec3f n = directionOr(Math::vec3f(q[0], q[1], 0.0f), kDown);
    if (!(2e-6f - n[1] >= m_cosHalfSprayAngle))
        return false;
    return std::sqrt(q[0] * q[0] + q[1] * q[1])
        <= static_cast<float>(m_source->scaleY()) + static_cast<float>(m_source->sourceSpacing());
}

Math::vec3d FlatJetArea::correctSourceScale(const Math::vec3d& requested) const
{
    return Math::vec3d(requested[1], requested[1], requested[2]);
}

Math::vec3f AreaSource::getLocalPosition(const Math::vec3f& p) const
{
    const Math::vec3d local = Spatial::localFromGlobalPosition(
        m_inverseWorldOrientation, storedGlobalPosition(), Math::vec3d(p[0], p[1], p[2]));
    return Math::vec3f(static_cast<float>(local[0]), static_cast<float>(local[1]), static_cast<float>(local[2]));
}

bool AreaSource::particleShouldRemainScriptedDefaultImpl(const Math::vec3f& w) const
{
    const Math::vec3f q = transformPointInline(m_scriptedTransform, w);
    for (int axis = 0; axis < 3; ++axis)
        if (!(m_scriptedBoxMin[axis] - 1e-6f <= q[axis] && q[axis] <= m_scriptedBoxMax[axis] + 1e-6f))
            return false;
    return true;
}

} // namespace Merix::Core
