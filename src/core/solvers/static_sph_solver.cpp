#include "core/solvers/static_sph_solver.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/omp_wrappers.h"
#include "core/timing/scene_state.h"

#include <algorithm>

#include <emmintrin.h>

namespace Merix::Core {

namespace {

bool isSentinel(const Math::vec3f& p)
{
    return p[0] == StaticSphSolver::kSentinel && p[1] == StaticSphSolver::kSentinel
        && p[2] == StaticSphSolver::kSentinel;
}

/// Particles per work item of the parallel transforms.
constexpr std::size_t kWorkItemParticles = 1024;

std::size_t workItems(std::size_t count)
{
    return (count + kWorkItemParticles - 1) / kWorkItemParticles;
}

const Math::vec3f kSentinelPosition(StaticSphSolver::kSentinel, StaticSphSolver::kSentinel, StaticSphSolver::kSentinel);

/// The placement of the object-space positions, p ↦ q·(p + pivot)·q⁻¹ + translation in double precision, two
/// particles per lane pair. Every lane performs exactly the operations of `quatd::rotatedVector` in its order, so
/// the results are those of the scalar form bit for bit.
class WorldSpaceTransform
{
public:
    WorldSpaceTransform(const Math::vec3d& pivot, const Math::quatd& orientation, const Math::vec3d& translation)
        : m_pivot(pivot)
        , m_orientation(orientation)
        , m_translation(translation)
    {
        const Math::vec3d u = orientation.vectorPart();
        const double w = orientation[0];
        m_scale = _mm_set1_pd(w * w - u.dot(u));
        m_twiceW = _mm_set1_pd(2.0 * w);
        for (int axis = 0; axis < 3; ++axis) {
            m_u[axis] = _mm_set1_pd(u[axis]);
            m_t[axis] = _mm_set1_pd(translation[axis]);
            m_p[axis] = _mm_set1_pd(pivot[axis]);
        }
    }

    /// Particles [begin, end): four at a time through the lanes, the rest one by one.
    void apply(const Math::vec3f* in, Math::vec3f* out, std::size_t begin, std::size_t end) const
    {
        std::size_t i = begin;
        for (; i + 4 <= end; i += 4)
            applyFour(&in[i][0], &out[i][0]);
        for (; i < end; ++i)
            out[i] = applyOne(in[i]);
    }

private:
    Math::vec3f applyOne(const Math::vec3f& p) const
    {
        if (isSentinel(p))
            return kSentinelPosition;
        const Math::vec3d v(double { p[0] } + m_pivot[0], double { p[1] } + m_pivot[1], double { p[2] } + m_pivot[2]);
        const Math::vec3d w = m_orientation.rotatedVector(v) + m_translation;
        return Math::vec3f(static_cast<float>(w[0]), static_cast<float>(w[1]), static_cast<float>(w[2]));
    }

    /// Two particles (one per lane) in place: (s·v + (2·(u·v))·u) + (2w)·(u × v), then the translation.
    void rotate(__m128d& x, __m128d& y, __m128d& z) const
    {
        const __m128d vx = _mm_add_pd(x, m_p[0]);
        const __m128d vy = _mm_add_pd(y, m_p[1]);
        const __m128d vz = _mm_add_pd(z, m_p[2]);
        const __m128d dot
            = _mm_add_pd(_mm_add_pd(_mm_mul_pd(m_u[0], vx), _mm_mul_pd(m_u[1], vy)), _mm_mul_pd(m_u[2], vz));
        const __m128d t = _mm_mul_pd(_mm_set1_pd(2.0), dot);
        const __m128d cx = _mm_sub_pd(_mm_mul_pd(m_u[1], vz), _mm_mul_pd(m_u[2], vy));
        const __m128d cy = _mm_sub_pd(_mm_mul_pd(m_u[2], vx), _mm_mul_pd(m_u[0], vz));
        const __m128d cz = _mm_sub_pd(_mm_mul_pd(m_u[0], vy), _mm_mul_pd(m_u[1], vx));
        const auto axis = [&](__m128d v, __m128d u, __m128d c, __m128d shift) {
            return _mm_add_pd(
                _mm_add_pd(_mm_add_pd(_mm_mul_pd(m_scale, v), _mm_mul_pd(t, u)), _mm_mul_pd(m_twiceW, c)), shift);
        };
        x = axis(vx, m_u[0], cx, m_t[0]);
        y = axis(vy, m_u[1], cy, m_t[1]);
        z = axis(vz, m_u[2], cz, m_t[2]);
    }

    /// Four packed particles (12 floats): split into x, y and z lanes, transformed, sentinels kept, packed back.
    void applyFour(const float* in, float* out) const
    {
        const __m128 a = _mm_loadu_ps(in); // x0 y0 z0 x1
        const __m128 b = _mm_loadu_ps(in + 4); // y1 z1 x2 y2
        const __m128 c = _mm_loadu_ps(in + 8); // z2 x3 y3 z3
        const __m128 x = _mm_shuffle_ps(_mm_shuffle_ps(a, a, _MM_SHUFFLE(0, 0, 3, 0)),
            _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 1, 0, 2)), _MM_SHUFFLE(2, 0, 1, 0));
        const __m128 y = _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 0, 1)),
            _mm_shuffle_ps(b, c, _MM_SHUFFLE(0, 2, 0, 3)), _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 z = _mm_shuffle_ps(_mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 1, 0, 2)),
            _mm_shuffle_ps(c, c, _MM_SHUFFLE(0, 3, 0, 0)), _MM_SHUFFLE(2, 0, 2, 0));

        __m128d xLow = _mm_cvtps_pd(x);
        __m128d yLow = _mm_cvtps_pd(y);
        __m128d zLow = _mm_cvtps_pd(z);
        __m128d xHigh = _mm_cvtps_pd(_mm_movehl_ps(x, x));
        __m128d yHigh = _mm_cvtps_pd(_mm_movehl_ps(y, y));
        __m128d zHigh = _mm_cvtps_pd(_mm_movehl_ps(z, z));
        rotate(xLow, yLow, zLow);
        rotate(xHigh, yHigh, zHigh);

        // A particle stays a sentinel only when all three coordinates are; NaN compares unequal and is moved.
        const __m128 sentinel = _mm_set1_ps(StaticSphSolver::kSentinel);
        const __m128 keep
            = _mm_or_ps(_mm_or_ps(_mm_cmpneq_ps(x, sentinel), _mm_cmpneq_ps(y, sentinel)), _mm_cmpneq_ps(z, sentinel));
        const auto pack = [&](__m128d low, __m128d high) {
            const __m128 v = _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high));
            return _mm_or_ps(_mm_and_ps(keep, v), _mm_andnot_ps(keep, sentinel));
        };
        const __m128 X = pack(xLow, xHigh);
        const __m128 Y = pack(yLow, yHigh);
        const __m128 Z = pack(zLow, zHigh);
        _mm_storeu_ps(out,
            _mm_shuffle_ps(
                _mm_unpacklo_ps(X, Y), _mm_shuffle_ps(Z, X, _MM_SHUFFLE(1, 1, 0, 0)), _MM_SHUFFLE(2, 0, 1, 0)));
        _mm_storeu_ps(out + 4,
            _mm_shuffle_ps(
                _mm_shuffle_ps(Y, Z, _MM_SHUFFLE(1, 1, 1, 1)), _mm_unpackhi_ps(X, Y), _MM_SHUFFLE(1, 0, 2, 0)));
        _mm_storeu_ps(out + 8,
            _mm_shuffle_ps(_mm_shuffle_ps(Z, X, _MM_SHUFFLE(3, 3, 2, 2)), _mm_shuffle_ps(Y, Z, _MM_SHUFFLE(3, 3, 3, 3)),
                _MM_SHUFFLE(2, 0, 2, 0)));
    }

    Math::vec3d m_pivot;
    Math::quatd m_orientation;
    Math::vec3d m_translation;
    __m128d m_scale;
    __m128d m_twiceW;
    __m128d m_u[3];
    __m128d m_t[3];
    __m128d m_p[3];
};

} // namespace

StaticSphSolver::StaticSphSolver(PluginFactory* factory)
    : SphSolver(factory)
{
    BufferSet::AbstractBuffer* column = m_particles.addUniqueBuffer<Math::vec3f>(
        "objectSpacePosition", true, &m_objectSpacePositions, Math::vec3f(0.0f, 0.0f, 0.0f));
    column->setFlags(column->flags() | BufferSet::kFlagPersistent);
    transformInputSlot().setNumAllowedConnections(1);
    connect(
        this, &Spatial::globalTransformChanged, this, [this] { onPlacementChanged(); }, Qt::DirectConnection);
}

StaticSphSolver::~StaticSphSolver() = default;

std::pair<unsigned int, unsigned int> StaticSphSolver::addParticles(const BufferSet& particles, bool startScripted)
{
    const std::pair<unsigned int, unsigned int> range = SphSolver::addParticles(particles, startScripted);
    if (range.first < range.second)
        updateObjectSpaceParticles();
    return range;
}

std::unique_ptr<ParallelUtils::AbstractQueue> StaticSphSolver::updateWorldSpaceParticles()
{
    BufferSet::AbstractBuffer* positions = m_positions.buffer();
    if (!positions->isEnabled())
        m_particles.setBufferEnabled(positions, true);
    updateWorldTransform();
    m_colorsOutdated = true;
    setPositionsConsistentWithCollider(false, true);
    m_worldSpaceParticlesOutdated = false;

    auto queue = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    const std::size_t count = getNumParticles();
    if (count > 0) {
        Math::vec3d pivot = this->pivot();
        if (applyScaleOnPivot())
            pivot = Math::vec3d(pivot[0] * scale()[0], pivot[1] * scale()[1], pivot[2] * scale()[2]);
        const WorldSpaceTransform transform(pivot, storedGlobalOrientation(), storedGlobalPosition());
        // One work item is a run of particles over raw column pointers, read when the list runs.
        queue->map(
            workItems(count),
            [this, count, transform](std::size_t item) {
                transform.apply(m_objectSpacePositions.data(), m_positions.data(), item * kWorkItemParticles,
                    std::min(count, (item + 1) * kWorkItemParticles));
            },
            ParallelUtils::ScheduleHints::dynamic(1));
    }
    return queue;
}

void StaticSphSolver::updateObjectSpaceParticles()
{
    const Math::matrix44d inverse = transform().inverted();
    Math::matrix44f m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m(r, c) = static_cast<float>(inverse(r, c));
    const std::size_t count = getNumParticles();
    if (count == 0)
        return;
    ParallelUtils::OpList<> queue(OMP::get_max_threads());
    queue.map(
        workItems(count),
        [this, count, &m](std::size_t item) {
            const Math::vec3f* in = m_positions.data();
            Math::vec3f* out = m_objectSpacePositions.data();
            const std::size_t end = std::min(count, (item + 1) * kWorkItemParticles);
            for (std::size_t i = item * kWorkItemParticles; i < end; ++i) {
                const Math::vec3f x = in[i];
                out[i] = isSentinel(x) ? kSentinelPosition : m * x;
            }
        },
        ParallelUtils::ScheduleHints::dynamic(1));
    queue.execute();
}

void StaticSphSolver::onPlacementChanged()
{
    if (scene() && sceneContext()->sceneState().m_isRunning) {
        m_worldSpaceParticlesOutdated = true;
        m_colorsOutdated = true;
    } else {
        updateWorldSpaceParticles()->execute();
    }
    if (getNumParticles() > 0 && m_isActive)
        requestColliderUpdate();
}

} // namespace Merix::Core
