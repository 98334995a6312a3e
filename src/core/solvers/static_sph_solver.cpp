#include "core/solvers/static_sph_solver.h"

#include "core/buffers/abstract_buffer.h"
#include "core/parallel/omp_wrappers.h"
#include "core/scene/scene.h"
#include "core/scene/scene_state.h"

#include <algorithm>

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
        const Math::quatd orientation = storedGlobalOrientation();
        const Math::vec3d translation = storedGlobalPosition();
        // One work item is a run of particles: the per-particle body stays inline in a plain loop over raw
        // column pointers, read when the list runs.
        queue->map(
            workItems(count),
            [this, count, pivot, orientation, translation](std::size_t item) {
                const Math::vec3f* in = m_objectSpacePositions.data();
                Math::vec3f* out = m_positions.data();
                const std::size_t end = std::min(count, (item + 1) * kWorkItemParticles);
                for (std::size_t i = item * kWorkItemParticles; i < end; ++i) {
                    const Math::vec3f p = in[i];
                    const Math::vec3d v(
                        double { p[0] } + pivot[0], double { p[1] } + pivot[1], double { p[2] } + pivot[2]);
                    const Math::vec3d w = orientation.rotatedVector(v) + translation;
                    const Math::vec3f world(
                        static_cast<float>(w[0]), static_cast<float>(w[1]), static_cast<float>(w[2]));
                    out[i] = isSentinel(p) ? kSentinelPosition : world;
                }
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
    if (scene() && scene()->sceneState().m_isRunning) {
        m_worldSpaceParticlesOutdated = true;
        m_colorsOutdated = true;
    } else {
        updateWorldSpaceParticles()->execute();
    }
    if (getNumParticles() > 0 && m_isActive)
        requestColliderUpdate();
}

} // namespace Merix::Core
