// A particle solver's frame data: the per-frame state files (signature and buffer stream of the persistent
// columns), their loading with the spread of a loaded frame over the MPI workers, the release of in-memory data,
// the queries of which columns are saved or exported, and the CSV export of the particles.

#include "core/solvers/particle_solver.h"

#include "core/buffers/persistent_type_id_manager.h"
#include "core/parallel/executable_settings.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/parallel/parallel_utils.h"
#include "core/solvers/deleted_particles_serializer.h"
#include "core/solvers/particle_frame_check.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_type.h"
#include "core/storage/storage_item.h"
#include "core/tables/csv_interface.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"
#include "core/utility/inline_singleton.h"
#include "core/workers/mpi_world.h"
#include "core/workers/worker_node.h"

#include <QtCore/QDebug>
#include <QtCore/QStringList>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <fstream>
#include <ios>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {

namespace {

/// The columns a loaded frame is broadcast with, as worker 0 announces them: name, persistent type id, flags and
/// item size each, so that every worker takes part in the same broadcasts whatever columns it had before (reading
/// the frame may have added columns on worker 0 alone).
struct BroadcastColumn
{
    std::string name;
    std::uint32_t typeId = 0;
    std::uint32_t flags = 0;
    std::uint64_t itemSize = 0;
};

std::vector<unsigned char> describeColumns(std::uint64_t count, const std::vector<BroadcastColumn>& columns)
{
    std::vector<unsigned char> bytes;
    const auto append = [&bytes](const void* data, std::size_t size) {
        const auto* raw = static_cast<const unsigned char*>(data);
        bytes.insert(bytes.end(), raw, raw + size);
    };
    append(&count, sizeof(count));
    const auto columnCount = static_cast<std::uint64_t>(columns.size());
    append(&columnCount, sizeof(columnCount));
    for (const BroadcastColumn& column : columns) {
        const auto length = static_cast<std::uint64_t>(column.name.size());
        append(&length, sizeof(length));
        append(column.name.data(), column.name.size());
        append(&column.typeId, sizeof(column.typeId));
        append(&column.flags, sizeof(column.flags));
        append(&column.itemSize, sizeof(column.itemSize));
    }
    return bytes;
}

/// The description worker 0 sent; the workers run the same program, so a malformed one is a failure of the
/// transfer itself.
std::pair<std::uint64_t, std::vector<BroadcastColumn>> readColumns(const std::vector<unsigned char>& bytes)
{
    std::size_t at = 0;
    const auto take = [&bytes, &at](void* data, std::size_t size) {
        if (size > bytes.size() - at)
            throwCritical<std::runtime_error>("The broadcast of a loaded frame is damaged!");
        std::memcpy(data, bytes.data() + at, size);
        at += size;
    };
    std::uint64_t count = 0;
    std::uint64_t columnCount = 0;
    take(&count, sizeof(count));
    take(&columnCount, sizeof(columnCount));
    std::vector<BroadcastColumn> columns;
    for (std::uint64_t k = 0; k < columnCount; ++k) {
        BroadcastColumn column;
        std::uint64_t length = 0;
        take(&length, sizeof(length));
        if (length > bytes.size() - at)
            throwCritical<std::runtime_error>("The broadcast of a loaded frame is damaged!");
        column.name.resize(static_cast<std::size_t>(length));
        take(column.name.data(), column.name.size());
        take(&column.typeId, sizeof(column.typeId));
        take(&column.flags, sizeof(column.flags));
        take(&column.itemSize, sizeof(column.itemSize));
        columns.push_back(std::move(column));
    }
    return { count, std::move(columns) };
}

/// Gives a column the persistent flag, or takes it away, until the scope ends (also by an exception).
class PersistentFlagScope
{
public:
    PersistentFlagScope(BufferSet::AbstractBuffer* column, bool persistent)
        : m_column(column)
        , m_previous(column ? column->flags() & BufferSet::kFlagPersistent : 0)
    {
        if (m_column)
            m_column->setFlags(
                (m_column->flags() & ~BufferSet::kFlagPersistent) | (persistent ? BufferSet::kFlagPersistent : 0));
    }
    ~PersistentFlagScope()
    {
        if (m_column)
            m_column->setFlags((m_column->flags() & ~BufferSet::kFlagPersistent) | m_previous);
    }
    PersistentFlagScope(const PersistentFlagScope&) = delete;
    PersistentFlagScope& operator=(const PersistentFlagScope&) = delete;

private:
    BufferSet::AbstractBuffer* m_column;
    std::uint32_t m_previous;
};

/// Why the columns a frame read into `set` do not fit what the solver `owner` stores, or empty when they do. The
/// read made the columns from `made` on. Refused are a name read twice; no "ID", "Flags" (not in legacy frames),
/// "Position" or "Velocity" where the solver stores them; and a column the solver does not store in place of one
/// of the same element type that it stores and the frame lacks (a renamed column). Other columns a frame may hold
/// or lack alone: frames written under other settings (temperatures only with heat) stay readable.
QString frameColumnMismatch(const BufferSet& set, std::size_t made, bool legacy, const QString& owner)
{
    const std::vector<std::string>& names = set.loadedBufferNames();
    for (auto name = names.begin(); name != names.end(); ++name)
        if (std::find(names.begin(), name, *name) != name)
            return QStringLiteral("the frame holds the column \"%1\" twice").arg(QString::fromStdString(*name));
    const auto stored = [](const BufferSet::AbstractBuffer& column) {
        return column.isEnabled() && (column.flags() & BufferSet::kFlagPersistent) != 0;
    };
    const auto read
        = [&names](const std::string& name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    for (const char* name : { "ID", "Flags", "Position", "Velocity" }) {
        const BufferSet::AbstractBuffer* column = set.findBuffer(name);
        if (column && stored(*column) && !read(name) && !(legacy && std::string(name) == "Flags"))
            return QStringLiteral("the frame holds no column \"%1\", which \"%2\" stores").arg(name, owner);
    }
    const std::vector<std::unique_ptr<BufferSet::AbstractBuffer>>& columns = set.buffers();
    for (std::size_t k = made; k < columns.size(); ++k)
        for (std::size_t c = 0; c < made; ++c)
            if (stored(*columns[c]) && !read(columns[c]->name()) && columns[c]->typeIndex() == columns[k]->typeIndex())
                return QStringLiteral("the frame holds the column \"%1\", which \"%2\" does not store, and no "
                                      "column \"%3\"")
                    .arg(QString::fromStdString(columns[k]->name()), owner, QString::fromStdString(columns[c]->name()));
    return {};
}

} // namespace

Constants::ReturnType ParticleSolver::saveFrameData(const SceneState& state)
{
    m_frameDataDirty = false;
    if (m_associatedMpiWorkerObject)
        m_associatedMpiWorkerObject->m_frameDataDirty = false;
    if (m_isMpiRemoteObject || isMpiWorkerObject())
        return Constants::ReturnType::ReturnSuccess;
    if (m_associatedMpiWorkerObject && MPI::World::Instance()->ownNodeIndex() != 0)
        return Constants::ReturnType::ReturnSuccess;
    Physical::saveFrameData(state);
    reportDeletedParticles(state);
    if (!cacheData())
        return Constants::ReturnType::ReturnSuccess;

    // The new frame replaces the old one only once it is written whole.
    const QString path = m_frameDataItem->absolutePath({ getCurrentObjectFrame() });
    FileReplacement file(path);
    if (path.isEmpty() || !file.open())
        throwSolverDataWriteFailure(path, file.errorString());
    std::ostream& stream = file.stream();
    const std::uint32_t signature = kFrameFileSignature;
    stream.write(reinterpret_cast<const char*>(&signature), sizeof(signature));
    setBufferCompressionError(m_particles);
    const std::uint32_t flags = (m_useCompression ? BufferSet::COMPRESS : 0u)
        | (m_writebackCompression ? BufferSet::WRITE_BACK : 0u) | (m_orderFrameDataById ? BufferSet::ORDER_BY_ID : 0u);
    try {
        m_particles.writeToStream(stream, flags, BufferSet::kFlagPersistent, m_columnAvailability);
    } catch (const std::runtime_error&) {
        // The writer's own refusals pass; a stream that failed under it is this file's failure.
        if (stream)
            throw;
    }
    // A stream that failed fails the commit, which keeps the reason.
    if (!file.commit())
        throwSolverDataWriteFailure(path, file.errorString());
    return Constants::ReturnType::ReturnSuccess;
}

void ParticleSolver::sumDeletedParticlesOverWorkers()
{
    const ParticleSolver* worker = m_associatedMpiWorkerObject;
    if (!worker)
        return;
    WorkerDeletions own { worker->m_numDeletedParticles, {} };
    if (const DeletedParticlesSerializer* records = worker->getDeletedParticlesSerializer()) {
        const std::size_t end = records->numRecords();
        const std::vector<std::uint64_t> counts = records->countRecords(std::min(m_summedDeletionRecords, end), end);
        m_summedDeletionRecords = end;
        for (std::size_t criterion = 0; criterion < std::min(counts.size(), own.m_byCriterion.size()); ++criterion)
            own.m_byCriterion[criterion] = counts[criterion];
    }
    MPI::World& world = *MPI::World::Instance();
    WorkerDeletions sum;
    world.queueReduceGlobally(own, sum, [](const WorkerDeletions& a, const WorkerDeletions& b) {
        WorkerDeletions both { a.m_total + b.m_total, {} };
        for (std::size_t criterion = 0; criterion < both.m_byCriterion.size(); ++criterion)
            both.m_byCriterion[criterion] = a.m_byCriterion[criterion] + b.m_byCriterion[criterion];
        return both;
    });
    world.waitForMessages("Summing the particles deleted by the workers");
    // Counts by criterion not reported yet (a frame that was gathered but not saved) add up until a report.
    if (m_workerDeletions)
        for (std::size_t criterion = 0; criterion < sum.m_byCriterion.size(); ++criterion)
            sum.m_byCriterion[criterion] += m_workerDeletions->m_byCriterion[criterion];
    m_workerDeletions = sum;
}

void ParticleSolver::reportDeletedParticles(const SceneState& state)
{
    // On a distributed run the worker objects delete and record; the scene solver reports for all of them once
    // their sum is in (sumDeletedParticlesOverWorkers), else for its own worker.
    const ParticleSolver& deleter = m_associatedMpiWorkerObject ? *m_associatedMpiWorkerObject : *this;
    const std::uint64_t total = m_workerDeletions ? m_workerDeletions->m_total : deleter.m_numDeletedParticles;
    if (total <= m_reportedDeletedParticles) {
        m_reportedDeletedParticles = total;
        return;
    }
    const std::uint64_t added = total - m_reportedDeletedParticles;
    m_reportedDeletedParticles = total;
    std::vector<std::uint64_t> counts;
    if (m_workerDeletions) {
        counts.assign(m_workerDeletions->m_byCriterion.begin(), m_workerDeletions->m_byCriterion.end());
        m_workerDeletions->m_byCriterion.fill(0);
    } else if (const DeletedParticlesSerializer* records = deleter.getDeletedParticlesSerializer()) {
        const std::size_t end = records->numRecords();
        counts = records->countRecords(std::min(m_reportedDeletionRecords, end), end);
        m_reportedDeletionRecords = end;
    }
    QStringList reasons;
    static const char* const kReasons[]
        = { "for moving too far in one step (CFL violation)", "as stuck in a solid", "for too high a pressure" };
    for (std::size_t criterion = 0; criterion < std::min<std::size_t>(counts.size(), 3); ++criterion)
        if (counts[criterion] > 0)
            reasons << QStringLiteral("%1 %2").arg(counts[criterion]).arg(QLatin1String(kReasons[criterion]));
    // The name is joined, not substituted: a "%1" in it must stay as written.
    qWarning().noquote() << QStringLiteral("\"") + objectName()
            + QStringLiteral("\": %1 %2 deleted by the solver up to frame %3 (%4 s)")
                  .arg(added)
                  .arg(added == 1 ? QStringLiteral("particle") : QStringLiteral("particles"))
                  .arg(getCurrentObjectFrame())
                  .arg(state.m_time, 0, 'f', 3)
            + (reasons.isEmpty() ? QString() : QStringLiteral(": ") + reasons.join(QStringLiteral(", ")))
            + QStringLiteral("; %1 since the start of the run.").arg(total);
}

bool ParticleSolver::framesRestoreExactly() const
{
    // Lossy frames do not, even with the loss written back into the run: its collider is updated at a saved frame
    // before the frame is written, from the values before the loss.
    return !m_useCompression || m_allowedCompressionError == 0.0;
}

void ParticleSolver::setBufferCompressionError(BufferSet& set)
{
    const auto error = static_cast<float>(m_allowedCompressionError * m_spacing);
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : set.buffers())
        if (column->isEnabled())
            column->setCompressionError(error);
}

namespace {

/// "<name>: Cannot load <path>", with the system's reason of a failed opening when there is one: it tells a deleted
/// file from one that may not be read.
QString cannotLoadText(const QString& name, const QString& path, int openError)
{
    QString message = name + QStringLiteral(": Cannot load ") + path;
    if (openError != 0)
        message += QStringLiteral(": ") + QString::fromStdString(systemReason(openError));
    return message;
}

} // namespace

QString ParticleSolver::unopenableFrameFile(int frame) const
{
    const QString path = m_frameDataItem ? m_frameDataItem->absolutePath({ frame }) : QString();
    // A FIFO or a device in the frame's place would keep the probe waiting, or reading without end.
    if (const QString cause = notRegularFileCause(path); !cause.isEmpty())
        return objectName() + QStringLiteral(": Cannot load ") + path + QStringLiteral(": ") + cause;
    std::ifstream file;
    FileReadRefusal refusal;
    return openDataFile(file, path, &refusal) ? QString() : cannotLoadText(objectName(), path, errno);
}

Constants::ReturnType ParticleSolver::openFrameFileV3(int frame)
{
    const QString path = m_frameDataItem->absolutePath({ frame });
    // A frame the object has cached but cannot read is refused by the scene as a whole, not taken as empty.
    const auto unreadable = [this](const QString& message) {
        if (const SceneContext* owner = sceneContext())
            owner->noteUnreadableFrame(message);
    };
    // Refused before anything opens it, as the scene file is: a FIFO would keep the reader waiting for a writer, a
    // device such as /dev/zero would be read without end.
    if (const QString cause = notRegularFileCause(path); !cause.isEmpty()) {
        const QString message = QStringLiteral("Error while reading file: ") + path + QStringLiteral(": ") + cause;
        qCritical().noquote() << message;
        unreadable(message);
        return Constants::ReturnType::ReturnFail;
    }
    std::ifstream file;
    FileReadRefusal refusal;
    const bool opened = openDataFile(file, path, &refusal);
    const int openError = errno;
    if (!opened) {
        const FrameInfo& cached = frameInfo();
        if (cached.first >= 0 && frame >= cached.first && frame <= cached.last) {
            const QString message = cannotLoadText(objectName(), path, openError);
            qWarning().noquote() << message;
            unreadable(message);
        }
        return Constants::ReturnType::ReturnCannotOpenFile;
    }

    Constants::ReturnType failure = Constants::ReturnType::ReturnCannotOpenFile;
    try {
        std::uint32_t signature = 0;
        if (!file.read(reinterpret_cast<char*>(&signature), sizeof(signature)))
            throw std::runtime_error("Buffer stream ended unexpectedly!");
        if (signature != kFrameFileSignature && signature != kLegacyFrameFileSignature) {
            failure = Constants::ReturnType::ReturnFail;
            throw std::runtime_error(QStringLiteral("Not a particle frame file (signature 0x%1).")
                                         .arg(signature, 8, 16, QLatin1Char('0'))
                                         .toStdString());
        }
        file.exceptions(std::ios::badbit | std::ios::failbit | std::ios::eofbit);
        const BufferSet::NewBufferLoadPolicy policy = ExecutableSettings::Instance()->ignoreUnknownFrameDataBuffers
            ? BufferSet::IGNORE
            : BufferSet::ADD_AS_NONPERISTENT;
        // Matching by "ID" keeps the solver's own IDs, so the read must not take "ID" as a column it overwrites.
        const PersistentFlagScope idScope(m_orderFrameDataById ? m_particles.findBuffer("ID") : nullptr, false);
        const std::size_t columnsBefore = m_particles.buffers().size();
        m_particles.loadFromStream(file, policy, BufferSet::kFlagPersistent, 0, m_orderFrameDataById);
        const auto refuse = [&](const QString& cause) {
            // The columns the refused frame made go with it, so no later frame or write carries them.
            while (m_particles.buffers().size() > columnsBefore)
                m_particles.removeBuffer(m_particles.buffers().back().get());
            throw std::runtime_error(cause.toStdString());
        };
        if (const QString mismatch
            = frameColumnMismatch(m_particles, columnsBefore, signature == kLegacyFrameFileSignature, objectName());
            !mismatch.isEmpty())
            refuse(mismatch);
        if (signature == kLegacyFrameFileSignature)
            convertLegacyFrameIds();
        // Damage that still reads as a stream (a flipped bit) must not become the liquid, nor the next run's frames.
        if (refusesInvalidFrameParticles())
            if (const QString fault = particleFrameFault(m_particles); !fault.isEmpty())
                refuse(fault);
    } catch (const std::exception& error) {
        const QString message = QStringLiteral("Error while reading file: ") + path + QStringLiteral(": ")
            + QString::fromStdString(error.what());
        qCritical().noquote() << message;
        unreadable(message);
        return failure;
    }
    resetColumnsNotInFrame();
    m_colorsOutdated = true;
    onNumParticlesChanged(true);
    return Constants::ReturnType::ReturnSuccess;
}

void ParticleSolver::resetColumnsNotInFrame()
{
    // A frame holds the persistent columns. The others are a step's working data: read as they were, they would
    // hand out the values of the frame or step shown before (and a default for each particle that frame lacked), so
    // that one frame showed another answer after each frame. A solid volume's static columns and its positions
    // come from their own file, read before this one; the particles' identity and motion are never working data.
    const std::vector<std::string>& filled = m_particles.loadedBufferNames();
    const auto own = [](const std::string& name) {
        return name == "ID" || name == "Flags" || name == "Position" || name == "Velocity";
    };
    m_columnsNotInLoadedFrame.clear();
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : m_particles.buffers()) {
        if (!column->isEnabled() || (column->flags() & BufferSet::kFlagPersistent) != 0
            || (column->flags() & SolidVolumeSolver::kFlagStaticData) != 0 || own(column->name())
            || std::find(filled.begin(), filled.end(), column->name()) != filled.end())
            continue;
        column->resetData();
        m_columnsNotInLoadedFrame.push_back(column->name());
    }
}

void ParticleSolver::convertLegacyFrameIds()
{
    // Older frames kept the particle's flag in the two highest bits of its ID.
    const std::size_t count = getNumParticles();
    unsigned int* const ids = m_ids.data();
    std::uint8_t* const flags = m_flags.data();
    ParallelUtils::OpList<unsigned char, ParallelUtils::NoThreadLocalData> list(OMP::get_max_threads());
    list.mapWithoutLocalData(count, ParallelUtils::blockBody([ids, flags](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const unsigned int bits = ids[i] >> 30;
            flags[i] = bits == 2u ? kFlagDeleted : bits == 0u ? std::uint8_t { 0 } : kFlagScripted;
            ids[i] &= 0x3FFFFFFFu;
        }
    }));
    list.execute();
}

std::uint64_t ParticleSolver::deletedParticlesAt(double time) const
{
    const FloatRecorder* recorder = statisticsRecorder();
    const StatisticMetaInfo::Identifier identifier(
        "Number of Particles Deleted by Solver", StatisticType::Cumulative());
    if (!recorder || !recorder->hasSequence(identifier))
        return 0;
    const TemporalDataSequence<float>* values = recorder->sequence(identifier).m_data.get();
    if (!values || !values->hasValues())
        return 0;
    const auto at = static_cast<float>(time);
    if (at < values->timeOf(0) || at > values->timeOf(values->values().size() - 1))
        return 0;
    const float count = TemporalDataSequence<float>::LinearInterpolator()(*values, at);
    return std::isfinite(count) && count > 0.0f ? static_cast<std::uint64_t>(count) : 0;
}

Constants::ReturnType ParticleSolver::loadFrameData(const SceneState& state)
{
    if (m_isMpiRemoteObject || isMpiWorkerObject())
        return Constants::ReturnType::ReturnSuccess;
    m_numDeletedParticles = 0;
    MPI::World& world = *MPI::World::Instance();
    const bool distributed = world.implementation().supportsDistributedComputation();
    Constants::ReturnType result = Constants::ReturnType::ReturnSuccess;
    if (world.ownNodeIndex() == 0) {
        m_numDeletedParticles = deletedParticlesAt(state.m_time);
        // A run continued from here tells only of what it deletes itself.
        m_reportedDeletedParticles = m_numDeletedParticles;
        m_reportedDeletionRecords = m_deletedParticles->numRecords();
        result = openFrameFileV3(getCurrentObjectFrame());
        // A frame without valid data leaves the solver without particles.
        if (result != Constants::ReturnType::ReturnSuccess && getNumParticles() != 0)
            resizeParticlesVector(0, true);
        if (!distributed && result != Constants::ReturnType::ReturnSuccess)
            return result;
    }
    if (!distributed)
        return Physical::loadFrameData(state);
    spreadLoadedFrame();
    return result == Constants::ReturnType::ReturnSuccess ? Physical::loadFrameData(state) : result;
}

void ParticleSolver::spreadLoadedFrame()
{
    MPI::World& world = *MPI::World::Instance();
    const bool root = world.ownNodeIndex() == 0;
    ParticleSolver* worker = m_associatedMpiWorkerObject;

    // Worker 0 announces the columns it sends: those it pairs with its worker object, as raw items (a list item
    // would carry a pointer into worker 0's heap).
    const PersistentTypeIDManager& registry = InlineSingleton<PersistentTypeIDManager>::Instance();
    std::vector<unsigned char> description;
    if (root) {
        std::vector<BroadcastColumn> columns;
        for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : m_particles.buffers()) {
            if (!column->isEnabled() || column->holdsLists())
                continue;
            const BufferSet::AbstractBuffer* target = worker ? worker->m_particles.findBuffer(column->name()) : nullptr;
            if (worker && (!target || !target->isEnabled()))
                continue;
            // Nothing may throw here: the other workers already wait in the broadcast.
            std::uint32_t typeId = registry.typeCount();
            for (std::uint32_t id = 0; id < registry.typeCount(); ++id)
                if (const BufferSet::AbstractBuffer* prototype = registry.entries()[id].prototype.get();
                    prototype && prototype->typeIndex() == column->typeIndex()) {
                    typeId = id;
                    break;
                }
            columns.push_back({ column->name(), typeId, column->flags(), column->itemSize() });
        }
        description = describeColumns(m_particles.numItems(), columns);
    }

    std::uint64_t count = 0;
    std::vector<BroadcastColumn> columns;
    std::exception_ptr failure;
    world.queueRunInMPIThread([&] {
        try {
            MPI::WorldInterface& backend = world.implementation();
            auto length = static_cast<std::uint64_t>(description.size());
            backend.broadcastData(reinterpret_cast<unsigned char*>(&length), sizeof(length), 0);
            description.resize(static_cast<std::size_t>(length));
            backend.broadcastData(description.data(), static_cast<unsigned long>(description.size()), 0);
            std::tie(count, columns) = readColumns(description);
            try {
                m_particles.resize(static_cast<std::size_t>(count));
                // Every worker's scene solver holds the frame as worker 0 read it, columns it added included.
                for (const BroadcastColumn& announced : columns) {
                    BufferSet::AbstractBuffer* column = m_particles.findBuffer(announced.name);
                    if (!column && announced.typeId < registry.typeCount()
                        && registry.entries()[announced.typeId].prototype) {
                        column = m_particles.addBufferByTypeIndex(
                            announced.name, registry.entries()[announced.typeId].prototype->typeIndex());
                        column->setFlags(announced.flags);
                    }
                    if (column && !column->isEnabled())
                        m_particles.setBufferEnabled(column, true);
                }
            } catch (const std::bad_alloc&) {
                logCritical(
                    objectName().toStdString() + " is trying to allocate more memory than the system provides.");
                throw;
            }
            // A worker whose own column still does not match the announced one receives it into scratch, so every
            // worker takes part in every broadcast.
            std::vector<unsigned char> scratch;
            for (const BroadcastColumn& announced : columns) {
                const std::uint64_t bytes = announced.itemSize * count;
                if (bytes == 0)
                    continue;
                BufferSet::AbstractBuffer* column = m_particles.findBuffer(announced.name);
                unsigned char* target = nullptr;
                if (column && column->isEnabled() && !column->holdsLists() && column->itemSize() == announced.itemSize)
                    target = static_cast<unsigned char*>(column->data());
                if (!target) {
                    scratch.resize(static_cast<std::size_t>(bytes));
                    target = scratch.data();
                }
                backend.broadcastData(target, static_cast<unsigned long>(bytes), 0);
            }
        } catch (...) {
            failure = std::current_exception();
        }
    });
    world.waitForMessages("Broadcasting loaded particles...");
    if (failure)
        std::rethrow_exception(failure);
    onNumParticlesChanged(true);
    if (worker)
        filterLoadedFrameByDomain(*worker);
}

void ParticleSolver::filterLoadedFrameByDomain(ParticleSolver& worker)
{
    std::vector<std::pair<const BufferSet::AbstractBuffer*, BufferSet::AbstractBuffer*>> pairs;
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : m_particles.buffers()) {
        BufferSet::AbstractBuffer* target = worker.m_particles.findBuffer(column->name());
        if (column->isEnabled() && target && target->isEnabled() && target->typeIndex() == column->typeIndex())
            pairs.emplace_back(column.get(), target);
    }
    const AABB box = MPI::World::Instance()->ownWorkerNode().m_ownershipAABB;
    const Math::vec3f* positions = m_positions.data();
    const std::size_t count = getNumParticles();
    bool resized = false;
    const auto select = [&box, positions](std::size_t i) { return MPI::ownsPosition(box, positions[i].data()); };
    const auto resize = [&worker, &resized](std::size_t total, int&) {
        if (total == worker.getNumParticles())
            return;
        try {
            worker.m_particles.resize(total);
        } catch (const std::bad_alloc&) {
            logCritical(
                worker.objectName().toStdString() + " is trying to allocate more memory than the system provides.");
            throw;
        }
        resized = true;
    };
    const auto write = [&pairs](std::size_t i, std::size_t out, int&) {
        for (const auto& [source, target] : pairs)
            target->overwriteItem(*source, out, i);
    };
    // One thread up to 5000 particles, the OpenMP maximum above.
    ParallelUtils::filter_copy(count, select, resize, write);
    if (resized)
        worker.onNumParticlesChanged(true);
    // The worker's particles are the frame's now: the border lists of the last exchange name other particles, so
    // the next partitioning hands them out by position and builds the border exchange afresh. Every worker loads
    // the frame, so every one of them asks.
    worker.m_mpiRedistributionRequested = true;
    worker.setSortingConsistentWithCollider(false, true);
}

void ParticleSolver::cleanInMemoryData(bool clearStatistics)
{
    Spatial::cleanInMemoryData(clearStatistics);
    if (getNumParticles() != 0)
        resizeParticlesVector(0, true);
    m_colorsOutdated = true;
    m_nextParticleId = 0;
    m_numDeletedParticles = 0;
    m_reportedDeletedParticles = 0;
    m_reportedDeletionRecords = 0;
    m_workerDeletions.reset();
    m_summedDeletionRecords = 0;
    m_deletedParticles->clear();
}

bool ParticleSolver::isParticleDataTypeLoaded(const std::string& bufferName, bool quiet) const
{
    if (const BufferSet::AbstractBuffer* column = m_particles.findBuffer(bufferName))
        return (column->flags() & BufferSet::kFlagPersistent) != 0;
    if (!quiet)
        throwCritical<std::invalid_argument>("Buffer " + bufferName + " does not exist!");
    return false;
}

void ParticleSolver::getExportableBufferIds(std::vector<std::string>* names) const
{
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : m_particles.buffers())
        if (column->isEnabled() && ((column->flags() & BufferSet::kFlagPersistent) != 0 || column->name() == "Density"))
            names->push_back(column->name());
}

bool ParticleSolver::recomputeDensity()
{
    return false;
}

void ParticleSolver::writeParticlesToCSV(const QString& path)
{
    // Frames do not store "Density": what the column holds belongs to whatever step or frame came last, so it is
    // computed for the particles of this frame, or left out.
    BufferSet::TypedBuffer<float>* density = m_particles.getTypedBuffer<float>("Density");
    const bool stored = (density->flags() & BufferSet::kFlagPersistent) != 0;
    const bool current = stored || (density->isEnabled() && recomputeDensity());
    if (!current)
        qWarning().noquote() << objectName()
                + QStringLiteral(": the CSV file leaves out \"Density\": frames do not store it and it cannot be "
                                 "computed for the particles here.");
    // "Density" is exported for the time of the write only, also when the write fails.
    const PersistentFlagScope densityScope(density, current);
    QString failure;
    const bool written = CsvInterface::writeBufferSetToCSV(&m_particles, getNumParticles(), path.toUtf8().toStdString(),
        BufferSet::kFlagPersistent | BufferSet::kFlagParticleInfo, 0, ';', std::numeric_limits<float>::quiet_NaN(),
        nullptr, true, true, std::ios::out | std::ios::trunc, &failure);
    if (!written)
        throwCritical<IoFailure>(QStringLiteral("Writing particles to CSV failed for file location: %1 (%2)")
                                     .arg(path, failure)
                                     .toStdString());
}

} // namespace Merix::Core
