#include "core/solvers/deleted_particles_serializer.h"

#include "core/solvers/particle_solver.h"
#include "core/storage/storage_item.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <ios>
#include <stdexcept>
#include <string>

namespace Merix::Core {

namespace {

/// Pieces of the gather between the workers.
constexpr std::size_t kGatherChunkBytes = 8388608;

} // namespace

DeletedParticlesSerializer::DeletedParticlesSerializer(ParticleSolver* solver)
    : m_solver(solver)
{
    m_records.addUniqueBuffer<unsigned int>("ID", false, &m_ids, 0u);
    m_records.addUniqueBuffer<Math::vec3f>("Position", false, &m_positions, Math::vec3f(0.0f, 0.0f, 0.0f));
    m_records.addUniqueBuffer<double>("Time", false, &m_times, 0.0);
    m_records.addUniqueBuffer<unsigned int>("Criterion", false, &m_criteria, 0u);
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : m_records.buffers())
        column->setFlags(BufferSet::kFlagPersistent);
    if (solver)
        m_storageItem = solver->registerStorage(Storage::single(solver, Storage::Category::SimulationData)
                                                    .objectDir()
                                                    .file(QStringLiteral("deleted.mxstate")));
}

DeletedParticlesSerializer::~DeletedParticlesSerializer() = default;

void DeletedParticlesSerializer::addParticles(
    const std::vector<ParticleData>& particles, const ParticleSolver* solver, double time)
{
    if (particles.empty())
        return;
    const std::size_t count = solver ? solver->getNumParticles() : 0;
    const std::size_t first = m_records.numItems();
    m_records.resize(first + particles.size());
    for (std::size_t k = 0; k < particles.size(); ++k) {
        const ParticleData& particle = particles[k];
        m_ids[first + k] = particle.m_index < count ? solver->getParticleId(static_cast<unsigned int>(particle.m_index))
                                                    : 0xFFFFFFFFu;
        m_positions[first + k] = particle.m_position;
        m_times[first + k] = time;
        m_criteria[first + k] = particle.m_criterion;
    }
}

std::vector<std::uint64_t> DeletedParticlesSerializer::getCounters(double time) const
{
    const std::size_t count = m_records.numItems();
    std::size_t end = 0;
    while (end < count && m_times[end] < time)
        ++end;
    return countRecords(0, end);
}

std::vector<std::uint64_t> DeletedParticlesSerializer::countRecords(std::size_t first, std::size_t end) const
{
    std::vector<std::uint64_t> counters(3, 0);
    for (std::size_t i = first; i < std::min(end, m_records.numItems()); ++i)
        if (m_criteria[i] <= HighPressure)
            ++counters[m_criteria[i]];
    return counters;
}

double DeletedParticlesSerializer::getLastTimeStamp() const
{
    const std::size_t count = m_records.numItems();
    return count == 0 ? 0.0 : m_times[count - 1];
}

namespace {

void requireFiniteCropTime(double time)
{
    if (!std::isfinite(time))
        throwCritical<std::invalid_argument>(
            "Cannot crop the deleted-particle records at a time that is not finite: " + std::to_string(time));
}

} // namespace

bool DeletedParticlesSerializer::cropBuffersAfter(double time)
{
    requireFiniteCropTime(time);
    std::size_t kept = 0;
    const std::size_t count = m_records.numItems();
    while (kept < count && m_times[kept] < time)
        ++kept;
    m_records.resize(kept);
    return serialize();
}

void DeletedParticlesSerializer::cropBuffersBefore(double time)
{
    requireFiniteCropTime(time);
    const std::size_t count = m_records.numItems();
    std::size_t first = 0;
    while (first < count && m_times[first] < time)
        ++first;
    if (first == 0)
        return;
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : m_records.buffers())
        if (column->isEnabled())
            BufferSet::copyBuffer(column.get(), column.get(), 0, first, count - first);
    m_records.resize(count - first);
    serialize();
}

std::vector<DeletedParticlesSerializer::Record> DeletedParticlesSerializer::records() const
{
    std::vector<Record> records(m_records.numItems());
    for (std::size_t i = 0; i < records.size(); ++i)
        records[i] = { m_ids[i], m_positions[i], m_times[i], static_cast<DeletionCriterion>(m_criteria[i]) };
    return records;
}

void DeletedParticlesSerializer::clear()
{
    m_records.resize(0);
}

bool DeletedParticlesSerializer::serialize()
{
    MPI::World& world = *MPI::World::Instance();
    const bool distributed = world.implementation().supportsDistributedComputation();
    // The scene solver writes for its workers: worker objects and remote solvers keep their records to themselves.
    if (distributed && m_solver && !m_solver->getAssociatedMpiWorkerObject())
        return true;
    if (!m_storageItem)
        throwCritical<IoFailure>("DeletedParticlesSerializer::serialize() : serializer has no storage item.");
    if (distributed) {
        const DeletedParticlesSerializer& worker
            = *m_solver->getAssociatedMpiWorkerObject()->getDeletedParticlesSerializer();
        world.gatherBufferSet(worker.m_records, 0, &m_records, nullptr, {}, kGatherChunkBytes);
        if (world.ownNodeIndex() != 0)
            return true;
    }

    // A scene that was never saved has no cache directory: there is nowhere to write to.
    const QString path = m_storageItem->absolutePath();
    if (path.isEmpty())
        return false;
    const std::string where = path.toStdString();
    // The solver's folder appears with its first frame; a deletion can come before it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    // A record that cannot be written fails the frame as the liquid's own file would: without it a run from a later
    // frame would bring the deleted particles back.
    const std::string owner = m_solver ? " deleted from \"" + m_solver->objectName().toStdString() + "\"" : "";
    const auto failed = [&](const QString& reason) {
        throwCritical<IoFailure>("Could not write the record of the particles" + owner + " to " + where + " ("
            + (reason.isEmpty() ? std::string("the system gave no reason") : reason.toStdString()) + ")");
    };
    FileReplacement file(path);
    if (!file.open())
        failed(file.errorString());
    try {
        m_records.writeToStream(file.stream(), 0, BufferSet::kFlagPersistent);
    } catch (const std::runtime_error&) {
        if (file.stream())
            throw;
    }
    if (!file.commit())
        failed(file.errorString());
    m_recordMissing = false;
    return true;
}

Storage::StorageItem<Storage::NonePathValues>* DeletedParticlesSerializer::readItem() const
{
    // A worker object holds the records of the previous run that its scene solver wrote.
    if (m_solver && m_solver->isMpiWorkerObject() && m_solver->mpiSceneSolver())
        return m_solver->mpiSceneSolver()->getDeletedParticlesSerializer()->m_storageItem;
    return m_storageItem;
}

bool DeletedParticlesSerializer::deserialize()
{
    if (MPI::World::Instance()->ownNodeIndex() != 0)
        return true;
    if (m_solver && (m_solver->getAssociatedMpiWorkerObject() || m_solver->m_isMpiRemoteObject))
        return true;
    const Storage::StorageItem<Storage::NonePathValues>* item = readItem();
    if (!item)
        throwCritical<IoFailure>("DeletedParticlesSerializer::deserialize() : serializer has no storage item.");
    const QString path = item->absolutePath();
    // Nothing of a damaged file is kept: partly read records would count as deletions at time 0. The scene opens
    // without the records; only what needs them is short of them.
    const auto unreadable = [&](const QString& cause) {
        m_records.resize(0);
        m_recordMissing = true;
        qWarning().noquote() << QStringLiteral("Could not read deleted particles data from : %1 (%2). The scene "
                                               "opens without the records of deleted particles.")
                                    .arg(path, cause);
        return false;
    };
    // Refused before anything opens it, as the scene file is: a FIFO would keep the reader waiting for a writer, a
    // device such as /dev/zero would be read without end.
    if (const QString cause = notRegularFileCause(path); !cause.isEmpty())
        return unreadable(cause);
    std::ifstream file;
    FileReadRefusal refusal;
    if (!openDataFile(file, path, &refusal))
        return refusal.notRegular ? unreadable(refusal.cause) : false;
    m_records.resize(0);
    try {
        m_records.loadFromStream(file, BufferSet::ADD, BufferSet::kFlagPersistent, 0, false);
    } catch (const std::exception& error) {
        return unreadable(QString::fromStdString(error.what()));
    }
    m_recordMissing = false;
    return true;
}

} // namespace Merix::Core
