#include "core/solvers/boundary_solver.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/utility/math/quat.h"

#include <algorithm>
#include <cmath>

namespace Merix::Core {

namespace {
namespace OpenBoundaryGeometry {

/// floor(extent / e), at least 1; 1 for a quotient that is not a finite number.
std::size_t segmentCount(double extent, double e)
{
    const double ratio = std::floor(extent / e);
    // 2^52 bounds the quotients that convert exactly; larger grids could not be held anyway.
    return ratio >= 1.0 && ratio < 4503599627370496.0 ? static_cast<std::size_t>(ratio) : 1;
}

/// n · (x + 0.5), clamped into [0, n − 1] before the conversion (a NaN goes to 0).
std::size_t clampedCell(double x, std::size_t n)
{
    const double cell = static_cast<double>(n) * (x + 0.5);
    if (!(cell > 0.0))
        return 0;
    const auto last = static_cast<double>(n - 1);
    return cell >= last ? n - 1 : static_cast<std::size_t>(cell);
}

} // namespace OpenBoundaryGeometry
} // namespace

using namespace OpenBoundaryGeometry;

void BoundarySolver::SegmentData::reset(const Math::PlaneDistanceComparator& order)
{
    minPlaneDistance = std::numeric_limits<float>::infinity();
    mirrorOffset = 0.0f;
    collisionFreeOffset = 0.0f;
    candidates.clear();
    candidates.rebind(order);
    selected.clear();
}

BoundarySolver::BoundarySolver(PluginFactory* factory)
    : MerixSolver(factory)
{
    setColoring(None);
    setProperty("applyPositionIntegration", false);
    // Direct, as for solids: a move during a run happens on the engine's thread.
    QObject::connect(
        this, &Spatial::globalPositionChanged, this, &BoundarySolver::updateGeometry, Qt::DirectConnection);
    QObject::connect(
        this, &Spatial::globalOrientationChanged, this, &BoundarySolver::updateGeometry, Qt::DirectConnection);
    QObject::connect(this, &Spatial::scaleChanged, this, &BoundarySolver::updateGeometry, Qt::DirectConnection);
    QObject::connect(this, &ParticleSolver::spacingChanged, this, &BoundarySolver::updateGeometry);
    updateGeometry();
}

Constants::ReturnType BoundarySolver::loadFrameData(const SceneState& state)
{
    static_cast<void>(state);
    cleanData();
    return Constants::ReturnType::ReturnSuccess;
}

void BoundarySolver::prepareForSimulation()
{
    MerixSolver::prepareForSimulation();
    resizeSegments();
}

void BoundarySolver::preprocess()
{
    MerixSolver::preprocess();
    const std::size_t n = getNumParticles();
    if (n == 0)
        return;
    std::uint8_t* const flags = m_flags.data();
    const std::uint8_t fixed = m_properties.useRestDensity ? 2 : 2 + 8;
    ParallelUtils::OpList<> list(OMP::get_max_threads());
    list.map(n, [flags, fixed](std::size_t i) {
        if (flags[i] != kFlagDeleted)
            flags[i] = fixed;
    });
    list.execute();
}

void BoundarySolver::setSpacing(double spacing)
{
    MerixSolver::setSpacing(spacing);
    // The particle solver announces only a changed spacing, and only in an initialised scene; the plane and the
    // geometry follow every call.
    Q_EMIT spacingChanged(this->spacing());
}

void BoundarySolver::setProperties(const Properties& properties)
{
    m_properties = properties;
    updateGeometry();
}

void BoundarySolver::updateGeometry()
{
    const double e = effectiveSpacing();
    const Math::vec3d s = scale();
    // Asked for as the scale stores it (negative and NaN components as 0): a settled scale then compares equal, and
    // the scale announcement that reaches this function again ends there, whatever the settings hold.
    Math::vec3d target(std::max(e, s[0]), 2.0 * m_properties.thickness * e, std::max(e, s[2]));
    for (int i = 0; i < 3; ++i)
        target[i] = target[i] > 0.0 ? target[i] : 0.0;
    setScale(target);
    updateWorldTransform();

    // The image of the local axis (0, −1, 0): the liquid lies on the local +y side.
    const Math::quatd& q = storedGlobalOrientation();
    const double w = q.w(), x = q.x(), y = q.y(), z = q.z();
    m_plane.m_normal = Math::vec3d(2.0 * (w * z - x * y), x * x + z * z - w * w - y * y, -2.0 * (y * z + w * x));
    m_plane.m_distance = m_plane.m_normal.dot(storedGlobalPosition());

    m_observationVolume = halfVolume(VolumePosition::Inner);
    const Math::vec3f shift = Math::cast<float>(m_plane.m_normal) * static_cast<float>(0.5 * spacing());
    m_observationVolume.setCenter(m_observationVolume.center() + shift);
    m_deletionVolume = halfVolume(VolumePosition::Outer);
    m_inverseTransform = transform().inverted();
}

OBB BoundarySolver::halfVolume(VolumePosition where) const
{
    const Math::vec3d& s = scale();
    const Math::vec3d towards = where == VolumePosition::Inner ? -m_plane.m_normal : m_plane.m_normal;
    const Math::vec3d center = storedGlobalPosition() + towards * (0.25 * s[1]);
    const Math::quatd& q = storedGlobalOrientation();
    const Math::quatf rotation(
        static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()));
    return OBB(Math::cast<float>(center), rotation, Math::cast<float>(Math::vec3d(s[0], 0.5 * s[1], s[2])));
}

Math::vec3d BoundarySolver::mirrorPosition(const Math::vec3d& x, double offset) const
{
    return x + m_plane.m_normal * (2.0 * (depth(x) + offset));
}

double BoundarySolver::getMirrorOffset(double depth) const
{
    return std::max(0.0, 0.5 * spacing() - depth);
}

std::size_t BoundarySolver::queueSize() const
{
    return static_cast<std::size_t>(std::pow(3.0, static_cast<double>(dimensionExponent()) - 1.0));
}

BoundarySolver::SegmentIndex BoundarySolver::segmentsSize() const
{
    const double e = effectiveSpacing();
    if (!(e > 0.0) || !std::isfinite(e))
        return { 1, 1 };
    const Math::vec3d& s = scale();
    return { segmentCount(s[0], e), segmentCount(s[2], e) };
}

BoundarySolver::SegmentIndex BoundarySolver::localSegmentIndex(const Math::vec3d& local, const SegmentIndex& size) const
{
    return { clampedCell(local[0], size.first), clampedCell(local[2], size.second) };
}

BoundarySolver::SegmentIndex BoundarySolver::segmentIndex(const Math::vec3d& x) const
{
    const Math::vec3d onPlane = x + m_plane.m_normal * depth(x);
    return localSegmentIndex(m_inverseTransform * onPlane, segmentsSize());
}

bool BoundarySolver::isIndexValid(const SegmentIndex& ij) const
{
    const SegmentIndex size = segmentsSize();
    return ij.first < size.first && ij.second < size.second;
}

BoundarySolver::SegmentIndex BoundarySolver::gridSize() const
{
    return { m_segments.size(), m_segments.empty() ? 0 : m_segments.front().size() };
}

BoundarySolver::SegmentData& BoundarySolver::segmentDataForParticle(std::size_t k)
{
    return segmentData(segmentIndex(Math::cast<double>(m_positions.data()[k])));
}

Math::vec3d BoundarySolver::segmentPosition(std::size_t i, std::size_t j)
{
    const double e = effectiveSpacing();
    const Math::vec3d& s = scale();
    const Math::vec3d local(
        (static_cast<double>(i) + 0.5) * e / s[0] - 0.5, 0.0, (static_cast<double>(j) + 0.5) * e / s[2] - 0.5);
    return transform() * local;
}

void BoundarySolver::resizeSegments()
{
    const SegmentIndex size = segmentsSize();
    const Math::PlaneDistanceComparator order(&m_plane);
    m_segments.assign(size.first, std::vector<SegmentData>(size.second));
    for (std::vector<SegmentData>& row : m_segments)
        for (SegmentData& segment : row)
            segment.reset(order);
}

void BoundarySolver::forEachSegmentParallel(const std::function<void(std::size_t, std::size_t)>& f)
{
    const std::size_t rows = m_segments.size();
    if (rows == 0)
        return;
    ParallelUtils::OpList<> list(OMP::get_max_threads());
    list.map(rows, [this, &f](std::size_t i) {
        const std::size_t n = m_segments[i].size();
        for (std::size_t j = 0; j < n; ++j)
            f(i, j);
    });
    list.execute();
}

void BoundarySolver::forEachSegmentParallel(const std::function<void(const SegmentIndex&)>& f)
{
    forEachSegmentParallel([&f](std::size_t i, std::size_t j) { f(SegmentIndex(i, j)); });
}

void BoundarySolver::forEachSegmentParallel(const std::function<void(SegmentData&)>& f)
{
    forEachSegmentParallel([this, &f](std::size_t i, std::size_t j) { f(m_segments[i][j]); });
}

void BoundarySolver::forNeighboringSegments(
    const SegmentIndex& ij, const std::function<void(const SegmentIndex&)>& f, std::size_t radius) const
{
    const auto r = static_cast<std::int64_t>(radius);
    const auto i = static_cast<std::int64_t>(ij.first);
    const auto j = static_cast<std::int64_t>(ij.second);
    const SegmentIndex grid = gridSize();
    for (std::int64_t a = i - r; a <= i + r; ++a) {
        for (std::int64_t b = j - r; b <= j + r; ++b) {
            if ((a == i && b == j) || a < 0 || b < 0)
                continue;
            const SegmentIndex neighbor(static_cast<std::size_t>(a), static_cast<std::size_t>(b));
            // The grid is checked too: it keeps the size of its last sizing until the next pass.
            if (isIndexValid(neighbor) && neighbor.first < grid.first && neighbor.second < grid.second)
                f(neighbor);
        }
    }
}

} // namespace Merix::Core
