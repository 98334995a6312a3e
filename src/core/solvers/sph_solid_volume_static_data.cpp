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

namespace Merix::Core {

namespace {

/// Reads one plain value; false when the file ends before it.
template <class T>
bool readStaticDataValue(std::istream& stream, T& value)
{
    return static_cast<bool>(stream.read(reinterpret_cast<char*>(&value), sizeof(T)));
}

} // namespace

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

    QString path = m_staticDataItem->absolutePath({ getCurrentObjectFrame() });
    std::ifstream file;
    if (!openDataFile(file, path))
        return ReturnType::ReturnCannotOpenFile;
    std::uint32_t magic = 0;
    if (!readStaticDataValue(file, magic))
        return ReturnType::ReturnCannotOpenFile;
    if (magic == kStaticDataReferenceMagic) {
        std::int32_t target = -1;
        // The item builds the path from the number; a negative one names no frame.
        if (!readStaticDataValue(file, target) || target < 0)
            return ReturnType::ReturnCannotOpenFile;
        file.close();
        path = m_staticDataItem->absolutePath({ target });
        if (!openDataFile(file, path) || !readStaticDataValue(file, magic))
            return ReturnType::ReturnCannotOpenFile;
    }
    if (magic != kStaticDataMagic)
        return ReturnType::ReturnCannotOpenFile;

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
        qCritical().noquote() << QStringLiteral("Error while reading file: ") + path + QStringLiteral(": ")
                + QString::fromStdString(error.what());
        return ReturnType::ReturnCannotOpenFile;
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
    if (staticResult != ReturnType::ReturnSuccess && result == ReturnType::ReturnSuccess) {
        // The frame's particles would keep the positions and weights of another frame.
        qCritical().noquote() << QStringLiteral("Cannot load the static data of ") + objectName()
                + QStringLiteral(" for frame ") + QString::number(getCurrentObjectFrame()) + QStringLiteral(".");
        result = staticResult;
    }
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
