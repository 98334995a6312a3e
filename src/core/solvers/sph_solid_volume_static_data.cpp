// The solid-volume solver's static data: the fixed buffers of its particles stored once in a full file that later
// frames refer to, the per-frame files around it without those buffers, and the CSV export.

#include "core/solvers/solid_volume_solver.h"

#include "core/parallel/executable_settings.h"
#include "core/parallel/op_list.h"
#include "core/storage/storage_item.h"
#include "core/tables/csv_interface.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>

#include <cstdint>
#include <exception>
#include <fstream>
#include <ios>
#include <limits>
#include <string>
#include <vector>

namespace Merix::Core {

namespace {

/// Reads one plain value; false when the file ends before it.
template <class T>
bool readStaticDataValue(std::istream& stream, T& value)
{
    return static_cast<bool>(stream.read(reinterpret_cast<char*>(&value), sizeof(T)));
}

QString noStaticDataCause(std::uint32_t magic)
{
    return QStringLiteral("it holds no static data (its first 4 bytes read 0x%1)").arg(magic, 8, 16, QLatin1Char('0'));
}

/// Why the buffer stream at the position of `stream` cannot be read whole, from its headers alone: a column that
/// runs past the stream's end, a header cut short or damaged; empty otherwise. The position is kept.
QString streamLengthDamage(std::istream& stream)
{
    // Version 53 gives no byte count of its compressed columns: only their decode tells their end.
    if (BufferSet::isStreamCompressed(stream))
        return {};
    const std::streampos start = stream.tellg();
    QString cause;
    try {
        std::vector<std::string> names;
        BufferSet::getPresentBuffersInStream(stream, &names);
    } catch (const std::exception& error) {
        cause = QString::fromStdString(error.what());
    }
    stream.clear();
    stream.seekg(start);
    return cause;
}

} // namespace

QString SolidVolumeSolver::staticDataDamage(const QString& path)
{
    std::ifstream file;
    FileReadRefusal refusal;
    if (!openDataFile(file, path, &refusal))
        return refusal.cause;
    std::uint32_t magic = 0;
    if (!readStaticDataValue(file, magic))
        return QStringLiteral("it ends before its first 4 bytes");
    if (magic != kStaticDataMagic)
        return noStaticDataCause(magic);
    return streamLengthDamage(file);
}

bool SolidVolumeSolver::saveStaticBuffers(const SceneState&)
{
    if (auto* worker = dynamic_cast<SolidVolumeSolver*>(m_associatedMpiWorkerObject))
        m_staticDataFrame = worker->m_staticDataFrame;
    if (m_isMpiRemoteObject || isMpiWorkerObject())
        return true;
    if (m_associatedMpiWorkerObject && MPI::World::Instance()->ownNodeIndex() != 0)
        return true;
    if (!cacheData())
        return true;

    // A particle deleted since the full file (by a domain, say) leaves the frames fewer particles than it holds, and a
    // frame whose particles are matched to it by "ID" could not be read.
    if (m_staticDataFrame != -1 && getNumParticles() != m_staticDataParticles)
        m_staticDataFrame = -1;
    const int frame = getCurrentObjectFrame();
    const QString path = m_staticDataItem->absolutePath({ frame });
    // The new file replaces an old one only once it is written whole.
    FileReplacement file(path);
    if (path.isEmpty() || !file.open())
        throwSolverDataWriteFailure(path, file.errorString());
    std::ostream& stream = file.stream();
    if (m_staticDataFrame == -1) {
        const std::uint32_t magic = kStaticDataMagic;
        stream.write(reinterpret_cast<const char*>(&magic), sizeof(magic));
        setBufferCompressionError(m_particles);
        try {
            m_particles.writeToStream(
                stream, m_orderFrameDataById ? BufferSet::ORDER_BY_ID : 0u, kFlagStaticData, m_columnAvailability);
        } catch (const std::runtime_error&) {
            // The writer's own refusals pass; a stream that failed under it is this file's failure.
            if (stream)
                throw;
        }
        if (!file.commit())
            throwSolverDataWriteFailure(path, file.errorString());
        // Only a file written whole may be named by the references of later frames.
        m_staticDataFrame = frame;
        m_staticDataParticles = getNumParticles();
        return true;
    }
    const std::uint32_t magic = kStaticDataReferenceMagic;
    const std::int32_t target = m_staticDataFrame;
    stream.write(reinterpret_cast<const char*>(&magic), sizeof(magic));
    stream.write(reinterpret_cast<const char*>(&target), sizeof(target));
    if (!file.commit())
        throwSolverDataWriteFailure(path, file.errorString());
    return true;
}

Constants::ReturnType SolidVolumeSolver::loadStaticBuffers(const SceneState&)
{
    using ReturnType = Constants::ReturnType;
    if (m_isMpiRemoteObject || isMpiWorkerObject() || MPI::World::Instance()->ownNodeIndex() != 0)
        return ReturnType::ReturnSuccess;

    const int frame = getCurrentObjectFrame();
    QString path = m_staticDataItem->absolutePath({ frame });
    const FrameInfo& cached = frameInfo();
    const bool stored = cached.first >= 0 && frame >= cached.first && frame <= cached.last;
    // A frame the object has stored whose static data cannot be read is refused by the scene as a whole, naming the
    // static-data file and the cause: its particles would keep the places and weights of another frame.
    const auto unreadable = [&](const QString& file, const QString& cause) {
        const QString message = QStringLiteral("Error while reading file: ") + file + QStringLiteral(": ") + cause;
        qCritical().noquote() << message;
        if (const SceneContext* owner = sceneContext())
            owner->noteUnreadableFrame(message);
        return ReturnType::ReturnCannotOpenFile;
    };
    std::ifstream file;
    FileReadRefusal refusal;
    if (!openDataFile(file, path, &refusal))
        return stored ? unreadable(path, refusal.cause) : ReturnType::ReturnCannotOpenFile;
    std::uint32_t magic = 0;
    if (!readStaticDataValue(file, magic))
        return unreadable(path, QStringLiteral("it ends before its first 4 bytes"));
    if (magic == kStaticDataReferenceMagic) {
        std::int32_t target = -1;
        // The item builds the path from the number; a negative one names no frame.
        if (!readStaticDataValue(file, target))
            return unreadable(path, QStringLiteral("it ends before the frame it refers to"));
        if (target < 0 || target >= frame)
            return unreadable(path, QStringLiteral("it refers to the frame %1, not to an earlier one").arg(target));
        file.close();
        const QString referenced = m_staticDataItem->absolutePath({ target });
        if (!openDataFile(file, referenced, &refusal))
            return unreadable(path,
                QStringLiteral("the static data of frame %1 it refers to, %2, cannot be read: %3")
                    .arg(target)
                    .arg(referenced, refusal.cause));
        path = referenced;
        if (!readStaticDataValue(file, magic))
            return unreadable(path, QStringLiteral("it ends before its first 4 bytes"));
    }
    if (magic != kStaticDataMagic)
        return unreadable(path, noStaticDataCause(magic));
    // Checked as a save-as or a crop checks the file, so that each names the same cause; before anything is sized.
    if (const QString cause = streamLengthDamage(file); !cause.isEmpty())
        return unreadable(path, cause);

    try {
        file.exceptions(std::ios::badbit | std::ios::failbit | std::ios::eofbit);
        const BufferSet::NewBufferLoadPolicy policy = ExecutableSettings::Instance()->ignoreUnknownFrameDataBuffers
            ? BufferSet::IGNORE
            : BufferSet::ADD_AS_NONPERISTENT;
        m_particles.loadFromStream(file, policy, kFlagStaticData, 0, false);
        if (std::unique_ptr<ParallelUtils::AbstractQueue> queue = updateWorldSpaceParticles())
            queue->execute();
        onNumParticlesChanged(true);
    } catch (const std::exception& error) {
        return unreadable(path, QString::fromStdString(error.what()));
    }
    return ReturnType::ReturnSuccess;
}

Defer SolidVolumeSolver::temporarilyTogglePersistentBufferFlag(bool on, const std::string& name)
{
    BufferSet::AbstractBuffer* column = m_particles.findBuffer(name);
    if (!column)
        return Defer();
    const std::uint32_t previous = column->flags() & BufferSet::kFlagPersistent;
    column->setFlags((column->flags() & ~BufferSet::kFlagPersistent) | (on ? BufferSet::kFlagPersistent : 0u));
    // Looked up again: the buffer may have been replaced while the flag was changed.
    return Defer([this, name, previous] {
        if (BufferSet::AbstractBuffer* again = m_particles.findBuffer(name))
            again->setFlags((again->flags() & ~BufferSet::kFlagPersistent) | previous);
    });
}

void SolidVolumeSolver::prepareTransientIO(std::vector<Defer>& list)
{
    std::vector<std::string> names;
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : m_particles.buffers())
        if (column->isEnabled() && ((column->flags() & kFlagStaticData) != 0 || column->name() == "Position"))
            names.push_back(column->name());
    for (const std::string& name : names)
        list.push_back(temporarilyTogglePersistentBufferFlag(false, name));
}

Constants::ReturnType SolidVolumeSolver::saveFrameData(const SceneState& state)
{
    saveStaticBuffers(state);
    const Defer position = temporarilyTogglePersistentBufferFlag(false, "Position");
    std::vector<Defer> transient;
    prepareTransientIO(transient);
    return ParticleSolver::saveFrameData(state);
}

Constants::ReturnType SolidVolumeSolver::loadFrameData(const SceneState& state)
{
    using ReturnType = Constants::ReturnType;
    std::vector<Defer> transient;
    prepareTransientIO(transient);
    const ReturnType staticResult = loadStaticBuffers(state);
    ReturnType result = ParticleSolver::loadFrameData(state);
    setMass();
    preprocess();
    // The frame's particles would keep the positions and weights of another frame (loadStaticBuffers named why).
    if (staticResult != ReturnType::ReturnSuccess && result == ReturnType::ReturnSuccess)
        result = staticResult;
    return result;
}

void SolidVolumeSolver::writeParticlesToCSV(const QString& path)
{
    const Defer objectSpace = temporarilyTogglePersistentBufferFlag(false, "objectSpacePosition");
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
