// A solid's sampling across MPI workers: the broadcast of the master's sampling at the end of a regeneration, and
// the generation of dynamically sampled cells that several workers need, each cell by one worker only. Every
// message is a raw native-endian value between a worker and the master, sent by jobs on the MPI world's thread
// while the calling thread waits.

#include "core/solids/sph_rigid.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/spatial/collider_object.h"
#include "core/utility/error_reporting.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>

#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Merix::Core {

namespace {

static_assert(std::is_trivially_copyable_v<SamplingCellRecord>, "Cell records travel as their raw image");

constexpr unsigned int kMaster = 0;
/// The columns a worker receives from the master's single cell: flag 2 or 128.
constexpr std::uint32_t kSyncedColumnFlags = 130;
/// Load policy IGNORE of the stream reader: records of columns the cell lacks are skipped.
constexpr std::uint32_t kIgnoreMissingColumns = 0;

MPI::WorldInterface& backend()
{
    return MPI::World::Instance()->implementation();
}

template <class T>
void sendValue(T value, unsigned int rank)
{
    backend().sendData(reinterpret_cast<unsigned char*>(&value), sizeof(T), rank);
}

template <class T>
T receiveValue(unsigned int rank)
{
    T value {};
    backend().receiveData(reinterpret_cast<unsigned char*>(&value), sizeof(T), rank);
    return value;
}

template <class T>
void broadcastValue(T& value)
{
    backend().broadcastData(reinterpret_cast<unsigned char*>(&value), sizeof(T), kMaster);
}

/// The first failure of the jobs of one exchange, raised on the calling thread once the exchange is over: an
/// exception must not end a job half-way while the other workers wait for its messages.
class ExchangeFailure
{
public:
    template <class F>
    MPI::World::Job guarded(F job)
    {
        return [this, job] {
            try {
                job();
            } catch (...) {
                record(std::current_exception());
            }
        };
    }
    void record(std::exception_ptr error)
    {
        if (!m_error)
            m_error = std::move(error);
    }
    void rethrow()
    {
        if (m_error)
            std::rethrow_exception(std::exchange(m_error, nullptr));
    }

private:
    std::exception_ptr m_error;
};

} // namespace

// The first error is returned so that an exchange goes on with the cells as they are.
std::exception_ptr SphRigid::generateCells(const std::vector<RigidParticleSubsampling*>& cells)
{
    if (cells.empty())
        return {};
    try {
        const auto create = [](int) { return UniformRigidSampling::CachedSamplingResources {}; };
        ParallelUtils::OpList<unsigned char, decltype(create)> list(OMP::get_max_threads(), create);
        list.mapWithLocalData(
            cells.size(),
            [&cells](std::size_t i, UniformRigidSampling::CachedSamplingResources& resources) {
                cells[i]->baseRigid()->generateBoundarySamplingForSubrigid(cells[i], resources);
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
    } catch (...) {
        return std::current_exception();
    }
    return {};
}

namespace {

/// Post-processes received cells in parallel, one cell per chunk.
void postProcessCells(const std::vector<RigidParticleSubsampling*>& cells)
{
    if (cells.empty())
        return;
    ParallelUtils::OpList<> list(OMP::get_max_threads());
    list.map(
        cells.size(), [&cells](std::size_t i) { cells[i]->postProcessParticleGeneration(false); },
        ParallelUtils::ScheduleHints::dynamic(1));
    list.execute();
}

/// A cell request as the master received it: the cell it names (null when it names none) and the worker.
struct Placement
{
    RigidParticleSubsampling* cell;
    std::uint32_t rank;
};

/// The cell a worker's request names, or null with `error` set to why there is none.
RigidParticleSubsampling* findRequestedCell(
    SceneContext* scene, std::uint32_t solidId, std::uint64_t level, std::uint64_t index, std::string& error)
{
    auto* solid = scene ? dynamic_cast<SphRigid*>(scene->findNode(solidId)) : nullptr;
    if (!solid) {
        error = "Could not find rigid object id send via MPI!";
        return nullptr;
    }
    if (level >= solid->samplings().size()) {
        error = "Sampling level out of range!";
        return nullptr;
    }
    UniformRigidSampling* sampling = solid->getUniformSamplingForLevel(static_cast<std::size_t>(level));
    if (index >= sampling->numSubsamplings()) {
        error = "Sampling id out of range!";
        return nullptr;
    }
    return sampling->getSubsampling(static_cast<std::size_t>(index));
}

void generateAsWorker(RigidParticleSubsampling** begin, RigidParticleSubsampling** end)
{
    MPI::World& world = *MPI::World::Instance();
    ExchangeFailure failure;
    std::vector<RigidParticleSubsampling*> own;
    std::vector<RigidParticleSubsampling*> received;
    world.queueRunInMPIThread(failure.guarded([begin, end, &own, &received] {
        sendValue(static_cast<std::uint64_t>(end - begin), kMaster);
        for (RigidParticleSubsampling** it = begin; it != end; ++it) {
            RigidParticleSubsampling* cell = *it;
            sendValue(static_cast<std::uint32_t>(cell->baseRigid()->uniqueID()), kMaster);
            sendValue(static_cast<std::uint64_t>(cell->sampling()->levelIndex()), kMaster);
            sendValue(static_cast<std::uint64_t>(cell->cellIndex()), kMaster);
            (receiveValue<std::uint8_t>(kMaster) != 0 ? own : received).push_back(cell);
        }
    }));
    world.waitForMessages("Requesting rigid sampling 1");
    // Without the answers the workers disagree on what follows; nothing can be finished.
    failure.rethrow();

    const std::exception_ptr generationError = SphRigid::generateCells(own);
    world.queueRunInMPIThread(failure.guarded([&world, &own, &received] {
        for (RigidParticleSubsampling* cell : own)
            world.sendBufferSet(&cell->particleSet(), kMaster);
        for (RigidParticleSubsampling* cell : received)
            world.receiveBufferset(&cell->particleSet(), kIgnoreMissingColumns, 0, kSyncedColumnFlags, kMaster);
    }));
    world.waitForMessages("Requesting rigid sampling 2");
    postProcessCells(received);
    failure.record(generationError);
    failure.rethrow();
}

void generateAsMaster(SceneContext* scene, RigidParticleSubsampling** begin, RigidParticleSubsampling** end)
{
    MPI::World& world = *MPI::World::Instance();
    std::vector<RigidParticleSubsampling*> own;
    for (RigidParticleSubsampling** it = begin; it != end; ++it) {
        RigidParticleSubsampling* cell = *it;
        cell->ensureHasColliderObject();
        std::int32_t& generator = cell->colliderObject()->m_samplingGeneratorRank;
        if (generator == -1) {
            generator = 0;
            own.push_back(cell);
        }
    }

    ExchangeFailure failure;
    std::vector<Placement> workerGenerated;
    std::vector<Placement> toSend;
    std::vector<std::uint32_t> workers;
    for (const MPI::WorkerNode& node : world.workerNodes())
        if (node.m_rank != kMaster)
            workers.push_back(node.m_rank);
    // Runs while this thread generates its own cells: it touches only the generator ranks of the requested cells,
    // which this thread no longer reads, and the particles of cells that this thread does not generate.
    world.queueRunInMPIThread(failure.guarded([&world, &failure, scene, &workers, &workerGenerated, &toSend] {
        bool refused = false;
        for (const std::uint32_t rank : workers) {
            const auto n = receiveValue<std::uint64_t>(rank);
            for (std::uint64_t k = 0; k < n; ++k) {
                const auto solidId = receiveValue<std::uint32_t>(rank);
                const auto level = receiveValue<std::uint64_t>(rank);
                const auto index = receiveValue<std::uint64_t>(rank);
                std::string error;
                RigidParticleSubsampling* cell = findRequestedCell(scene, solidId, level, index, error);
                std::uint8_t answer = 0;
                if (cell) {
                    // The master's own cells have their records already: nothing of them is written here.
                    if (!cell->colliderObject())
                        cell->ensureHasColliderObject();
                    std::int32_t& generator = cell->colliderObject()->m_samplingGeneratorRank;
                    if (generator == -1) {
                        generator = static_cast<std::int32_t>(rank);
                        answer = 1;
                    }
                } else if (!refused) {
                    // The request is answered all the same (the worker is sent nothing for it), so that every
                    // worker finishes the exchange; the error is raised once it is over.
                    refused = true;
                    logCritical(error);
                    failure.record(std::make_exception_ptr(std::runtime_error(error)));
                }
                sendValue(answer, rank);
                (answer != 0 ? workerGenerated : toSend).push_back({ cell, rank });
            }
        }
        for (const Placement& placement : workerGenerated)
            world.receiveBufferset(
                &placement.cell->particleSet(), kIgnoreMissingColumns, 0, kSyncedColumnFlags, placement.rank);
    }));

    // The serving job may record a refused request meanwhile: this thread keeps its own error apart.
    const std::exception_ptr generationError = SphRigid::generateCells(own);
    // Jobs run in queue order: the cells go out once every request is answered and every worker's cell is in.
    world.queueRunInMPIThread(failure.guarded([&world, &toSend] {
        for (const Placement& placement : toSend)
            world.sendBufferSet(placement.cell ? &placement.cell->particleSet() : nullptr, placement.rank);
    }));
    world.waitForMessages("Send generated samplings");

    std::vector<RigidParticleSubsampling*> received;
    received.reserve(workerGenerated.size());
    for (const Placement& placement : workerGenerated)
        received.push_back(placement.cell);
    postProcessCells(received);
    failure.record(generationError);
    failure.rethrow();
}

} // namespace

void SphRigid::generateSamplingsViaMPI(
    SceneContext* scene, RigidParticleSubsampling** begin, RigidParticleSubsampling** end)
{
    MPI::World& world = *MPI::World::Instance();
    if (!world.implementation().supportsDistributedComputation())
        return;
    if (world.ownNodeRank() == kMaster)
        generateAsMaster(scene, begin, end);
    else
        generateAsWorker(begin, end);
}

// The broadcast of a whole sampling.

void SphRigid::mpiSyncParticleSampling()
{
    MPI::World& world = *MPI::World::Instance();
    if (!world.implementation().supportsDistributedComputation())
        return;
    const bool master = world.ownNodeRank() == kMaster;
    if (master && isParticleSamplingDirty())
        throwCritical<std::runtime_error>(
            "Trying to synchronize an outdated particle sampling for " + objectName().toStdString());
    if (!master) {
        // As the master did before it sampled: the collider lets go of the cells that are replaced.
        clearSphParticles();
        updateWorldTransform();
    }

    ExchangeFailure failure;
    world.queueRunInMPIThread(failure.guarded([this] {
        std::uint64_t stamp = samplingTimestamp();
        broadcastValue(stamp);
        setSamplingTimestamp(stamp);
        for (const std::unique_ptr<UniformRigidSampling>& level : m_samplings)
            level->mpiSyncParticleSampling();
    }));
    world.waitForMessages(master ? "Broadcasting rigid particles..." : "Receiving rigid particles...");
    failure.rethrow();
    if (master)
        return;
    // The broadcast is this worker's sampling: the cache file that worker 0 read or wrote must not replace its cells
    // later (the first load of a frame's extension data asks for a pending load, the run's first step among them),
    // which would leave them without the kernel sums the collider gave the broadcast cells.
    m_tryLoadSamplingFromDisk = false;

    if (usesLazySampling())
        setupSamplingResources();
    else
        postProcessParticleGeneration(false, 0);
    setDirtyParticleSampling(false);
    invokeResamplingListeners();
}

void UniformRigidSampling::mpiSyncParticleSampling()
{
    const bool master = MPI::World::Instance()->ownNodeRank() == kMaster;
    if (m_solid->usesLazySampling()) {
        std::uint64_t count = m_cells.size();
        broadcastValue(count);
        if (master) {
            // A new sampling: the cells a regeneration kept or restored are generated anew, once again by one
            // worker only.
            for (const std::unique_ptr<RigidParticleSubsampling>& cell : m_cells)
                if (ColliderObject* object = cell ? cell->colliderObject() : nullptr)
                    object->m_samplingGeneratorRank = -1;
        } else {
            m_cells.resize(static_cast<std::size_t>(count));
            m_activeCells.clear();
            relistActiveCells();
        }
        constexpr float r = RigidParticleSubsampling::kUnboundedRegion;
        for (std::unique_ptr<RigidParticleSubsampling>& cell : m_cells) {
            if (!master)
                cell = std::make_unique<RigidParticleSubsampling>(
                    this, 0, AABB(Math::vec3f(-r, -r, -r), Math::vec3f(r, r, r)), 1.0f);
            // An empty slot of the master's list goes out as a record that places nothing.
            SamplingCellRecord empty;
            SamplingCellRecord* record = cell ? static_cast<SamplingCellRecord*>(cell.get()) : &empty;
            backend().broadcastData(reinterpret_cast<unsigned char*>(record), sizeof(SamplingCellRecord), kMaster);
        }
        return;
    }

    if (!master)
        ensureHasSingleSubsampling();
    RigidParticleSubsampling* cell = m_cells.empty() ? nullptr : m_cells.front().get();
    std::uint64_t items = cell ? cell->particleSet().numItems() : 0;
    broadcastValue(items);
    if (!cell)
        return;
    BufferSet& particles = cell->particleSet();
    if (!master)
        particles.resize(static_cast<std::size_t>(items));
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : particles.buffers()) {
        // A column of lists holds addresses of this process, which mean nothing to another one.
        if (!column->isEnabled() || (column->flags() & kSyncedColumnFlags) == 0 || column->holdsLists())
            continue;
        const std::uint64_t bytes = items * column->itemSize();
        if (bytes != 0)
            backend().broadcastData(
                static_cast<unsigned char*>(column->data()), static_cast<unsigned long>(bytes), kMaster);
    }
}

} // namespace Merix::Core
