#include "core/solvers/particle_history.h"

#include "core/solvers/particle_solver.h"
#include "core/spatial/particle_bvh_factory.h"
#include "core/storage/storage_item.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <fstream>
#include <ios>
#include <limits>
#include <string>

namespace Merix::Core {

namespace {

/// Pieces of the gather between the workers.
constexpr std::size_t kGatherChunkBytes = 8388608;
constexpr std::uint32_t kColumnFlags = BufferSet::kFlagReordered | BufferSet::kFlagPersistent;

/// The three lineage columns, in stored order.
void addLineageColumns(BufferSet& set, BufferSet::TypedBufferRef<std::uint32_t>* ids,
    BufferSet::TypedBufferRef<std::uint32_t>* parentIds, BufferSet::TypedBufferRef<std::uint8_t>* levels)
{
    set.addUniqueBuffer<std::uint32_t>("ID", true, ids, 0u)->setFlags(kColumnFlags);
    set.addUniqueBuffer<std::uint32_t>("ParentIds", true, parentIds, 0u)->setFlags(kColumnFlags);
    set.addUniqueBuffer<std::uint8_t>("ParentParticleLevels", true, levels, std::uint8_t(0))->setFlags(kColumnFlags);
}

} // namespace

ParticleHistory::ParticleHistory(ParticleSolver* solver)
    : m_solver(solver)
{
    addLineageColumns(m_records, &m_ids, &m_parentIds, &m_parentLevels);
    if (solver)
        m_storageItem = solver->registerStorage(Storage::single(solver, Storage::Category::SimulationData)
                                                    .objectDir()
                                                    .file(QStringLiteral("particle_history.ph")));
}

ParticleHistory::~ParticleHistory() = default;

void ParticleHistory::addParticles(const std::vector<ParticleWithParent>& records)
{
    const std::size_t first = m_records.numItems();
    m_records.resize(first + records.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        m_ids[first + k] = records[k].particleId;
        m_parentIds[first + k] = records[k].parentId;
        m_parentLevels[first + k] = records[k].parentLevel;
    }
}

ParticleHistory::AppendedRecords ParticleHistory::appendForOverwrite(std::size_t count)
{
    const std::size_t first = m_records.numItems();
    m_records.resizeForOverwrite(first + count,
        { m_records.findBuffer("ID"), m_records.findBuffer("ParentIds"),
            m_records.findBuffer("ParentParticleLevels") });
    return { m_ids.data() + first, m_parentIds.data() + first, m_parentLevels.data() + first };
}

template <class KeepFunc>
std::uint64_t ParticleHistory::sortById(const KeepFunc& keep)
{
    const std::uint32_t* const ids = m_ids.data();
    const auto key = [ids](std::uint64_t i) { return static_cast<std::uint64_t>(ids[i]); };
    const auto filter = [ids, &keep](std::uint64_t i, int, const uint2&) { return keep(ids[i]); };
    return ParticleBVHFactory::reorderBufferSet(
        &m_records, static_cast<std::uint32_t>(m_records.numItems()), key, false, filter)
        .second;
}

void ParticleHistory::prepareForQueries()
{
    sortById([](std::uint32_t) { return true; });
}

void ParticleHistory::cropAfter(unsigned int nextId)
{
    const std::uint64_t kept = sortById([nextId](std::uint32_t id) { return id < nextId; });
    m_records.resize(static_cast<std::size_t>(kept));
}

ParticleHistory::ParentLookup ParticleHistory::getParent(unsigned int particleId) const
{
    const std::uint32_t* const first = m_ids.data();
    const std::uint32_t* const last = first + m_records.numItems();
    const std::uint32_t* const found = std::lower_bound(first, last, particleId);
    if (found == last || *found != particleId)
        return {};
    const std::size_t row = static_cast<std::size_t>(found - first);
    return { true, ParentIdAndLevel { m_parentIds[row], m_parentLevels[row] } };
}

void ParticleHistory::saveToFile()
{
    MPI::World& world = *MPI::World::Instance();
    const bool distributed = world.implementation().supportsDistributedComputation();
    // The scene solver writes for its workers: worker objects and remote solvers keep their rows to themselves.
    if (distributed && (!m_solver || !m_solver->getAssociatedMpiWorkerObject()))
        return;
    if (distributed) {
        const ParticleHistory& worker = *m_solver->getAssociatedMpiWorkerObject()->getParticleHistory();
        world.gatherBufferSet(worker.m_records, 0, &m_records, nullptr, {}, kGatherChunkBytes);
        if (world.ownNodeIndex() != 0)
            return;
    }
    if (m_records.numItems() == 0 || !m_storageItem)
        return;
    // A scene that was never saved has no directory: there is nowhere to write to.
    const QString path = m_storageItem->absolutePath();
    if (path.isEmpty())
        return;
    // The solver's folder appears with its first frame; a run can end before one is written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    FileReplacement file(path);
    if (!file.open())
        throwSolverDataWriteFailure(path, file.errorString());
    try {
        m_records.writeToStream(file.stream(), 0, BufferSet::kFlagPersistent);
    } catch (const std::exception& error) {
        file.discard();
        throwSolverDataWriteFailure(path, QString::fromUtf8(error.what()));
    }
    if (!file.commit())
        throwSolverDataWriteFailure(path, file.errorString());
}

Storage::StorageItem<Storage::NonePathValues>* ParticleHistory::readItem() const
{
    // A worker object holds the rows of the previous run that its scene solver wrote.
    if (m_solver && m_solver->isMpiWorkerObject() && m_solver->mpiSceneSolver())
        return m_solver->mpiSceneSolver()->getParticleHistory()->m_storageItem;
    return m_storageItem;
}

void ParticleHistory::loadFromFile()
{
    if (MPI::World::Instance()->ownNodeIndex() != 0)
        return;
    if (m_solver && (m_solver->getAssociatedMpiWorkerObject() || m_solver->m_isMpiRemoteObject))
        return;
    const Storage::StorageItem<Storage::NonePathValues>* item = readItem();
    if (!item)
        return;
    const QString path = item->absolutePath();
    if (path.isEmpty())
        return;
    std::ifstream file;
    if (!openDataFile(file, path))
        return;

    // Read aside, so that a damaged file leaves the table as it was.
    BufferSet loaded;
    BufferSet::TypedBufferRef<std::uint32_t> ids;
    BufferSet::TypedBufferRef<std::uint32_t> parentIds;
    BufferSet::TypedBufferRef<std::uint8_t> levels;
    addLineageColumns(loaded, &ids, &parentIds, &levels);
    try {
        loaded.loadFromStream(file, BufferSet::ADD, BufferSet::kFlagPersistent, 0, false);
        for (const char* name : { "ID", "ParentIds", "ParentParticleLevels" }) {
            const BufferSet::AbstractBuffer* column = loaded.findBuffer(name);
            if (!column || !column->isEnabled()
                || std::find(loaded.loadedBufferNames().begin(), loaded.loadedBufferNames().end(), name)
                    == loaded.loadedBufferNames().end())
                throw std::runtime_error(std::string("the column ") + name + " is missing");
        }
    } catch (const std::exception& error) {
        throwCritical<IoFailure>(
            "Reading the particle history failed for file location: " + path.toStdString() + " (" + error.what() + ")");
    }
    const std::size_t count = loaded.numItems();
    m_records.resize(count);
    BufferSet::copyBuffer(m_records.findBuffer("ID"), loaded.findBuffer("ID"), 0, 0, count);
    BufferSet::copyBuffer(m_records.findBuffer("ParentIds"), loaded.findBuffer("ParentIds"), 0, 0, count);
    BufferSet::copyBuffer(
        m_records.findBuffer("ParentParticleLevels"), loaded.findBuffer("ParentParticleLevels"), 0, 0, count);
}

} // namespace Merix::Core
