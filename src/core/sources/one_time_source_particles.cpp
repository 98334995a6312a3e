// The one-time source's work on particle columns: recording and removing an emission, the initial velocities
// of the generated particles and the preview colours.

#include "core/sources/one_time_source.h"

#include "core/buffers/typed_buffer.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/parallel_utils.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/bvh_point_cloud.h"
#include "core/spatial/particle_bvh_factory.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/workers/mpi_world.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

namespace Merix::Core {

namespace {

/// The uint32 count of a set's items; sets beyond 2^32 items are not supported by the particle IDs anyway.
std::uint32_t emittedSolverCount(const BufferSet& set)
{
    return static_cast<std::uint32_t>(set.numItems());
}

} // namespace

void OneTimeSource::setParticleIndexRange(const std::pair<unsigned int, unsigned int>& range)
{
    auto* solver = dynamic_cast<ParticleSolver*>(receiver());
    if (!solver)
        return;
    // A worker copy records the scene solver it works for: that is the node a restart finds by ID.
    const ParticleSolver* named
        = solver->isMpiWorkerObject() && solver->mpiSceneSolver() ? solver->mpiSceneSolver() : solver;
    EmitInformation& record = m_emitInformation[m_emitFrame];
    record.m_firstId = range.first;
    record.m_endId = range.second;
    record.m_solverId = named->uniqueID();
    // A new emission: what the domains leave of it is counted when its frame is saved.
    record.m_held = kHeldWholeRange;
    solver->m_oneTimeEmission = true;
}

namespace {

/// The particles of `solver` not marked deleted whose IDs lie in [firstId, endId), and those from firstId on.
std::pair<std::int64_t, std::int64_t> particlesOfRange(
    const ParticleSolver& solver, std::uint32_t firstId, std::uint32_t endId)
{
    const auto total = static_cast<std::int64_t>(solver.getNumParticles());
    if (total == 0)
        return { 0, 0 };
    const BufferSet& set = *solver.particlesConst();
    const unsigned int* ids = set.getTypedBuffer<unsigned int>("ID")->typedData();
    const std::uint8_t* flags = set.getTypedBuffer<std::uint8_t>("Flags")->typedData();
    std::int64_t found = 0;
    std::int64_t later = 0;
#pragma omp parallel for schedule(static) reduction(+ : found, later)
    for (std::int64_t i = 0; i < total; ++i) {
        const bool kept = flags[i] != ParticleSolver::kFlagDeleted;
        found += kept && ids[i] >= firstId && ids[i] < endId ? 1 : 0;
        later += kept && ids[i] >= firstId ? 1 : 0;
    }
    return { found, later };
}

} // namespace

std::uint32_t OneTimeSource::receiverParticlesOfRange(const EmitInformation& record) const
{
    auto* solver = dynamic_cast<ParticleSolver*>(receiver());
    if (!solver)
        return 0;
    const ParticleSolver* worker = solver->getAssociatedMpiWorkerObject();
    return static_cast<std::uint32_t>(
        particlesOfRange(worker ? *worker : *solver, record.m_firstId, record.m_endId).first);
}

void OneTimeSource::noteEmissionHeldAtFrame()
{
    const auto found = m_emitInformation.find(getCurrentObjectFrame());
    if (found == m_emitInformation.end() || !receiver())
        return;
    // What the receiver holds of the emission once the frame's domains took theirs: a run again from this frame
    // finds these particles, and no more, before it emits anew.
    const std::uint32_t held = receiverParticlesOfRange(found->second);
    MPI::World& world = *MPI::World::Instance();
    if (!world.implementation().supportsDistributedComputation()) {
        found->second.m_held = held;
        return;
    }
    std::uint32_t sum = held;
    world.queueReduceGlobally(held, sum, [](std::uint32_t a, std::uint32_t b) { return a + b; });
    world.waitForMessages("Counting the particles one time sources emitted");
    found->second.m_held = sum;
}

QString OneTimeSource::recordMismatch(const EmitInformation& record) const
{
    auto* solver = dynamic_cast<ParticleSolver*>(receiver());
    if (!solver)
        return {};
    const ParticleSolver* named
        = solver->isMpiWorkerObject() && solver->mpiSceneSolver() ? solver->mpiSceneSolver() : solver;
    // An empty receiver holds nothing a second emission could double; in a distributed run its worker copy holds
    // this worker's particles.
    const ParticleSolver* worker = solver->getAssociatedMpiWorkerObject();
    if ((worker ? worker : solver)->getNumParticles() == 0)
        return {};
    if (record.m_solverId != named->uniqueID())
        return QStringLiteral("names the solver uid %1, not the uid %2 of \"%3\" that the source feeds")
            .arg(record.m_solverId)
            .arg(named->uniqueID())
            .arg(named->objectName());
    if (record.m_endId < record.m_firstId)
        return QStringLiteral("is damaged: its particle IDs run backwards, from %1 to %2")
            .arg(record.m_firstId)
            .arg(record.m_endId);
    if (record.m_held != kHeldWholeRange && record.m_held > record.m_endId - record.m_firstId)
        return QStringLiteral("is damaged: it records %1 particles held of the %2 it emitted")
            .arg(record.m_held)
            .arg(record.m_endId - record.m_firstId);
    // A distributed run spreads the particles over the workers; a receiver that keeps no frames was not read back.
    const std::size_t count = solver->getNumParticles();
    if (MPI::World::Instance()->implementation().supportsDistributedComputation() || !solver->cacheData() || count == 0)
        return {};
    const std::uint32_t firstId = record.m_firstId;
    const std::uint32_t endId = record.m_endId;
    const auto [found, later] = particlesOfRange(*solver, firstId, endId);
    // An emission takes the receiver's next IDs, so an empty one leaves no particle at or above its first ID
    // (unless a source after it emitted in the same step).
    if (firstId == endId && later > 0)
        return QStringLiteral("is damaged: it records no particles from the ID %1 on, and \"%2\" holds %3 of them")
            .arg(firstId)
            .arg(named->objectName())
            .arg(later);
    // The particles a domain took at the emission frame are not there, and never were in that frame.
    if (found == static_cast<std::int64_t>(record.heldAtFrame()))
        return {};
    if (record.m_held != kHeldWholeRange)
        return QStringLiteral("does not match the particles of \"%1\": it records the %2 particles of the IDs %3 to "
                              "%4, %5 of them left at its frame, and the liquid holds %6 of them")
            .arg(named->objectName())
            .arg(endId - firstId)
            .arg(firstId)
            .arg(endId)
            .arg(record.m_held)
            .arg(found);
    return QStringLiteral("does not match the particles of \"%1\": it records the %2 particles of the IDs %3 to %4, "
                          "and the liquid holds %5 of them")
        .arg(named->objectName())
        .arg(endId - firstId)
        .arg(firstId)
        .arg(endId)
        .arg(found);
}

void OneTimeSource::deleteEmittedParticles(const SceneState&)
{
    const int frame = getCurrentObjectFrame();
    const auto found = m_emitInformation.find(frame);
    if (found == m_emitInformation.end() || !scene())
        return;
    // A record that does not describe the receiver's particles would leave the earlier emission in place, and the
    // emission that follows would fill the liquid a second time: the run stops before anything changes.
    if (const QString mismatch = recordMismatch(found->second); !mismatch.isEmpty())
        throwCritical<std::runtime_error>(QStringLiteral("\"%1\" cannot emit again at frame %2: its emission record "
                                                         "%3. Emitting would fill its volume a second time; reset the "
                                                         "simulation data to simulate anew, or start from a later "
                                                         "frame.")
                                              .arg(objectName())
                                              .arg(frame)
                                              .arg(mismatch)
                                              .toStdString());
    auto* solver = dynamic_cast<ParticleSolver*>(sceneContext()->findNode(found->second.m_solverId));
    if (!solver)
        return;
    if (ParticleSolver* worker = solver->getAssociatedMpiWorkerObject())
        solver = worker;

    BufferSet& set = solver->particleColumns();
    const std::uint32_t count = emittedSolverCount(set);
    if (count > 0) {
        const std::uint32_t firstId = found->second.m_firstId;
        const std::uint32_t endId = found->second.m_endId;
        const unsigned int* ids = set.getTypedBuffer<unsigned int>("ID")->typedData();
        const std::uint8_t* flags = set.getTypedBuffer<std::uint8_t>("Flags")->typedData();
        // The kept particles take their index as key, so they keep their order in front of the removed ones.
        const auto key = [](std::uint64_t i) { return i; };
        const auto keep = [ids, flags, firstId, endId](std::uint64_t i, int, const uint2&) {
            return flags[i] != ParticleSolver::kFlagDeleted && (ids[i] < firstId || ids[i] >= endId);
        };
        const std::uint64_t kept = ParticleBVHFactory::reorderBufferSet(&set, count, key, false, keep).second;
        if (kept != count)
            solver->resizeParticlesVector(static_cast<std::size_t>(kept), true);
    }
    solver->recomputeNextParticleID();
}

std::size_t OneTimeSource::particlesOnReceiverParticles() const
{
    auto* solver = dynamic_cast<ParticleSolver*>(receiver());
    const std::size_t count = solver ? solver->getNumParticles() : 0;
    const std::size_t emitted = m_particles.numItems();
    if (count == 0 || emitted == 0 || !(solver->spacing() > 0.0)
        || MPI::World::Instance()->implementation().supportsDistributedComputation())
        return 0;
    // The receiver's particles in the point-cloud tree the particle volumes use; each emitted particle asks for the
    // leaves that touch its box of half a spacing (widened a little, so that the float box never cuts off a
    // particle the distance test takes).
    const double radius = 0.5 * solver->spacing();
    const double radius2 = radius * radius;
    const Math::vec3f* held = solver->particleColumns().getTypedBuffer<Math::vec3f>("Position")->typedData();
    BVHPointCloud tree;
    std::vector<const Math::vec3f*>& points = tree.m_container.m_points;
    points.reserve(count);
    for (std::size_t i = 0; i < count; ++i)
        points.push_back(held + i);
    tree.buildBVH(BVHPointCloud::ThreadedBuildInterface(BVHPointCloud::kDefaultBucketSize, 1));
    const Math::vec3f reach = Math::vec3f::filled(static_cast<float>(radius * 1.001));
    const Math::vec3f* positions = m_particles.getTypedBuffer<Math::vec3f>("Position")->typedData();
    std::int64_t doubled = 0;
#pragma omp parallel for schedule(static) reduction(+ : doubled)
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(emitted); ++i) {
        const Math::vec3f& p = positions[i];
        const AABB box(p - reach, p + reach);
        bool near = false;
        BVHPointCloud::traverseLeaves(
            tree.root(),
            [&](const BVHNode* node) {
                if (near || node->isInner() || !node->m_aabb.intersects(box))
                    return;
                for (std::uint32_t k = node->m_begin; k < node->m_end && !near; ++k) {
                    const Math::vec3f& q = *points[k];
                    const double dx = double(p[0]) - q[0];
                    const double dy = double(p[1]) - q[1];
                    const double dz = double(p[2]) - q[2];
                    near = dx * dx + dy * dy + dz * dz < radius2;
                }
            },
            [&](const BVHNode* node) { return !near && node->isInner() && node->m_aabb.intersects(box); });
        doubled += near ? 1 : 0;
    }
    return static_cast<std::size_t>(doubled);
}

float OneTimeSource::setInitialVelocities()
{
    Math::vec3f* velocities = m_particles.getTypedBuffer<Math::vec3f>("Velocity")->typedData();
    const auto count = static_cast<std::int64_t>(m_particles.numItems());
    const Math::vec3f constant = Math::cast<float>(m_velocity);
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < count; ++i)
        velocities[i] = constant;
    const auto speed = static_cast<float>(
        std::sqrt(m_velocity[0] * m_velocity[0] + m_velocity[1] * m_velocity[1] + m_velocity[2] * m_velocity[2]));

    TensorFieldInterface* field = getConnectedTensorField(TensorFieldEnums::Velocity);
    if (!field)
        return speed;
    try {
        field->prepareAccess();
        const Math::vec3f* positions = m_particles.getTypedBuffer<Math::vec3f>("Position")->typedData();
        const Math::vec3d fallback = m_velocity;
        // An exception must not leave the parallel region: the particle keeps the constant velocity and the
        // failure is reported once below.
        std::atomic<bool> failed { false };
#pragma omp parallel for schedule(guided, 1)
        for (std::int64_t i = 0; i < count; ++i) {
            try {
                velocities[i] = Math::cast<float>(field->getVectorAtPos(Math::cast<double>(positions[i]), fallback));
            } catch (...) {
                failed.store(true, std::memory_order_relaxed);
            }
        }
        if (failed.load(std::memory_order_relaxed)) {
            logCritical("Ignoring connected velocity field because an error occured!");
            return speed;
        }
        const auto range = ParallelUtils::getMinMax(static_cast<std::size_t>(count), [velocities](std::size_t i) {
            const Math::vec3f& v = velocities[i];
            return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        });
        return range.second;
    } catch (const std::exception&) {
        logCritical("Ignoring connected velocity field because an error occured!");
        return speed;
    }
}

void OneTimeSource::colorizeParticles()
{
    BufferSet::AbstractBuffer* column = m_particles.findBuffer("Color");
    if (!column || !column->isEnabled())
        return;
    Color32* colors = m_particles.getTypedBuffer<Color32>("Color")->typedData();
    const Color32 own = color();
    const auto count = static_cast<std::int64_t>(m_particles.numItems());
#pragma omp parallel for schedule(static)
    for (std::int64_t i = 0; i < count; ++i)
        colors[i] = own;
}

} // namespace Merix::Core
