// The per-cell extension data files of a solid: columns of chosen flags of its cells (per-frame values, the
// static thermal boundary, the sensors' values) written one entry per cell and read back by cell index and
// particle "ID"; the static thermal boundary file among them keeps imported values across resamplings.

#include "core/solids/sph_rigid.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sampling_cache_format.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solver_components/thermo_solver_rigid.h"
#include "core/storage/storage_item.h"
#include "core/utility/error_reporting.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"
#include "core/utility/serialization_utils.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <fstream>
#include <ios>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Core {

namespace {

using CellCallback = std::function<void(RigidParticleSubsampling&, bool)>;

bool isSelected(const BufferSet::AbstractBuffer& column, unsigned int flagMask)
{
    return column.isEnabled() && (column.flags() & flagMask) == flagMask;
}

bool hasSelectedColumn(const BufferSet& set, unsigned int flagMask)
{
    return std::any_of(set.buffers().begin(), set.buffers().end(),
        [flagMask](const std::unique_ptr<BufferSet::AbstractBuffer>& column) { return isSelected(*column, flagMask); });
}

/// Every selected column of the cell back to its default item, then the report that the cell got no data.
void resetCell(RigidParticleSubsampling& cell, unsigned int flagMask, const CellCallback& callback)
{
    for (const std::unique_ptr<BufferSet::AbstractBuffer>& column : cell.particleSet().buffers())
        if (isSelected(*column, flagMask))
            column->resetData();
    callback(cell, false);
}

int extensionThreads(const SphRigid& solid)
{
    return solid.usesLazySampling() ? OMP::get_max_threads() : 1;
}

/// Loads one stored cell stream into the cell's selected columns, matched by "ID".
void loadEntry(RigidParticleSubsampling& cell, const std::vector<char>& bytes, unsigned int flagMask)
{
    SerializationUtils::MemoryStream buffer(bytes.data(), bytes.data() + bytes.size());
    std::istream in(&buffer);
    cell.particleSet().loadFromStream(in, BufferSet::IGNORE, flagMask, 0, true);
}

using Type = ThermoEnums::ThermodynamicSystemType;

/// Clears the per-frame bit on every column it marked when it goes, however the load ends: a bit left set
/// would put the temperatures into every later frame file.
class TransientMarks
{
public:
    TransientMarks() = default;
    TransientMarks(const TransientMarks&) = delete;
    TransientMarks& operator=(const TransientMarks&) = delete;
    ~TransientMarks()
    {
        for (BufferSet::AbstractBuffer* column : m_columns)
            column->setFlags(column->flags() & ~RigidParticleSubsampling::kFlagFrameExtension);
    }

    void mark(BufferSet::AbstractBuffer& column)
    {
        m_columns.push_back(&column);
        column.setFlags(column.flags() | RigidParticleSubsampling::kFlagFrameExtension);
    }
    bool empty() const { return m_columns.empty(); }

private:
    std::vector<BufferSet::AbstractBuffer*> m_columns;
};

} // namespace

void SphRigid::serializeSubsamplingExtensionToDisk(
    const std::string& path, unsigned int flagMask, bool forceIdSerialization)
{
    serializeSubsamplingExtensionToDisk(path, flagMask, forceIdSerialization, FileWriteChannel::direct());
}

void SphRigid::serializeSubsamplingExtensionToDisk(
    const std::string& path, unsigned int flagMask, bool forceIdSerialization, FileWriteChannel& channel)
{
    // The reader restores the cells an entry names from the sampling cache.
    ensureBaseSamplingIsSaved();
    std::vector<RigidParticleSubsampling*> cells;
    for (const std::unique_ptr<UniformRigidSampling>& level : m_samplings) {
        if (!level->isSimulationLevel())
            continue;
        for (RigidParticleSubsampling* cell : level->activeSubsamplings())
            if (cell->isGenerated() && hasSelectedColumn(*cell->particlesConst(), flagMask))
                cells.push_back(cell);
    }
    if (cells.empty())
        return;

    const bool lazy = usesLazySampling();
    const std::uint32_t writerFlags = BufferSet::COMPRESS
        | (forceIdSerialization ? BufferSet::FORCE_ID_SERIALIZATION : BufferSet::ORDER_BY_ID)
        | (lazy ? BufferSet::SINGLE_THREADED : 0u);
    std::vector<std::string> entries(cells.size());
    {
        ParallelUtils::OpList<> list(extensionThreads(*this));
        list.map(
            cells.size(),
            [&](std::size_t i) {
                std::ostringstream stream(std::ios::binary);
                cells[i]->particleSet().writeToStream(stream, writerFlags, flagMask);
                entries[i] = std::move(stream).str();
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
    }

    // A new file replaces the old one only when it is complete.
    FileReplacement file(QString::fromStdString(path), channel);
    if (!file.open())
        throwCritical<std::runtime_error>("Unable to open file " + path + " for writing!");
    std::ostream& out = file.stream();
    writeRaw(out, TRANSIENTSAMPLING_FILE_VERSION);
    writeRaw(out, m_samplingTimestamp);
    writeRaw(out, static_cast<std::uint64_t>(cells.size()));
    for (std::size_t i = 0; i < cells.size(); ++i) {
        writeRaw(out, static_cast<std::uint64_t>(cells[i]->cellIndex()));
        writeRaw(out, static_cast<std::uint64_t>(entries[i].size()));
        out.write(entries[i].data(), static_cast<std::streamsize>(entries[i].size()));
    }
    if (!out || !file.commit())
        throwCritical<std::ios_base::failure>("Writing rigid data to disk failed for file location: " + path);
}

bool SphRigid::loadSubsamplingExtensionFromDisk(const std::string& path, unsigned int flagMask,
    const std::function<void(RigidParticleSubsampling&, bool)>& callback)
{
    m_colorsOutdated = true;
    const auto resetPass = [&] {
        for (const std::unique_ptr<UniformRigidSampling>& level : m_samplings) {
            if (!level->isSimulationLevel())
                continue;
            for (std::size_t i = 0; i < level->numSubsamplings(); ++i)
                if (RigidParticleSubsampling* cell = level->getSubsampling(i); cell && cell->isGenerated())
                    resetCell(*cell, flagMask, callback);
        }
        return false;
    };
    std::ifstream file;
    if (!openDataFile(file, QString::fromStdString(path)))
        return resetPass();
    std::uint32_t version = 0;
    if (!readRaw(file, version)
        || (version != static_cast<std::uint32_t>(TRANSIENTSAMPLING_FILE_VERSION)
            && version != kLegacyExtensionFileMagic)) {
        qWarning() << "The file format of " << QString::fromStdString(path) << " is not supported!";
        return resetPass();
    }
    // A load of the cache pending since the initialisation comes first, so that the cells exist to be matched.
    tryToLoadParticleSamplingFromDisk();

    if (version == kLegacyExtensionFileMagic) {
        try {
            RigidParticleSubsampling* cell = singularSubsampling(false);
            const std::uint64_t size = streamByteSize(file);
            const auto here = static_cast<std::uint64_t>(file.tellg());
            std::vector<char> rest(size - std::min(size, here));
            if (!file.read(rest.data(), static_cast<std::streamsize>(rest.size())))
                throw std::runtime_error("Buffer stream ended unexpectedly!");
            loadEntry(*cell, rest, RigidParticleSubsampling::kFlagFrameExtension);
            callback(*cell, true);
            return true;
        } catch (const std::exception& error) {
            qWarning() << "Error while loading frame data for " << objectName() << ": " << error.what();
            return resetPass();
        }
    }

    std::uint64_t timestamp = 0;
    if (!readRaw(file, timestamp)) {
        qWarning() << "The file format of " << QString::fromStdString(path) << " is not supported!";
        return resetPass();
    }
    UniformRigidSampling& base = *m_samplings.front();
    if (timestamp != m_samplingTimestamp) {
        std::uint64_t particles = 0;
        for (std::size_t i = 0; i < base.numSubsamplings(); ++i)
            if (const RigidParticleSubsampling* cell = base.getSubsampling(i); cell && cell->isGenerated())
                particles += cell->getNumParticles();
        if (particles == 0) {
            qCritical() << "Transient particle data in " << QString::fromStdString(path)
                        << " cannot be loaded because no surface particles have been generated yet for " << objectName()
                        << ".";
            return false;
        }
        qWarning() << "Transient particle data in " << QString::fromStdString(path)
                   << " may not match the base sampling. Make sure to save the scene after simulating / "
                      "post-processing to remove this warning in the future.";
    }
    return base.loadSubsamplingExtensionFromDisk(file, flagMask, callback);
}

bool UniformRigidSampling::loadSubsamplingExtensionFromDisk(
    std::ifstream& file, unsigned int flagMask, const std::function<void(RigidParticleSubsampling&, bool)>& callback)
{
    auto* solid = dynamic_cast<SphRigid*>(m_solid);
    // Cells that got no data from the file, or whose entry was refused, keep nothing of it: they are reset and
    // reported on this thread, also when the loading below fails with an exception.
    std::vector<char> loaded(m_cells.size(), 0);
    const auto finish = [&] {
        for (std::size_t i = 0; i < m_cells.size(); ++i)
            if (RigidParticleSubsampling* cell = m_cells[i].get(); cell && cell->isGenerated() && !loaded[i])
                resetCell(*cell, flagMask, callback);
    };
    const auto reject = [&] {
        std::fill(loaded.begin(), loaded.end(), 0);
        finish();
        return false;
    };

    std::vector<std::size_t> indices;
    std::vector<std::vector<char>> entries;
    std::vector<char> failed;
    try {
        const std::uint64_t size = streamByteSize(file);
        std::uint64_t count = 0;
        if (!readRaw(file, count)) {
            qWarning() << "Transient particle data for rigid " << m_solid->objectName()
                       << " is damaged, can't load transient particle data!";
            return reject();
        }
        // Every count and length must fit the bytes that are left before anything is sized for it.
        std::uint64_t left = size - std::min(size, static_cast<std::uint64_t>(file.tellg()));
        std::vector<char> named(m_cells.size(), 0);
        const bool countFits = count <= left / kExtensionEntryHeaderBytes;
        for (std::uint64_t i = 0; countFits && i < count; ++i) {
            std::uint64_t index = 0;
            std::uint64_t length = 0;
            if (!readRaw(file, index))
                break;
            if (index >= m_cells.size()) {
                qWarning() << "Sampling index " << index << " for rigid " << m_solid->objectName()
                           << " is out of range, can't load transient particle data!";
                return reject();
            }
            if (!readRaw(file, length) || named[index] || !m_cells[index])
                break;
            left -= kExtensionEntryHeaderBytes;
            if (length > left)
                break;
            named[index] = 1;
            indices.push_back(index);
            entries.emplace_back(length);
            if (!file.read(entries.back().data(), static_cast<std::streamsize>(length)))
                break;
            left -= length;
        }
        if (!countFits || indices.size() != count || !file) {
            qWarning() << "Transient particle data for rigid " << m_solid->objectName()
                       << " is damaged, can't load transient particle data!";
            return reject();
        }
        file.close();

        // Every named cell is reported by the parallel phase or just after it; the finaliser takes the others.
        failed.assign(count, 0);
        for (const std::size_t index : indices)
            loaded[index] = 1;
        bool result = true;
        {
            const auto create = [](int) { return true; };
            ParallelUtils::OpList<unsigned char, decltype(create)> list(
                solid && solid->usesLazySampling() ? OMP::get_max_threads() : 1, create);
            list.mapWithLocalData(
                count,
                [&](std::size_t i, bool& ok) {
                    RigidParticleSubsampling& cell = *m_cells[indices[i]];
                    try {
                        if (!cell.isGenerated() && solid)
                            solid->loadBoundarySamplingForSubrigidFromDisk(&cell);
                        loadEntry(cell, entries[i], flagMask);
                    } catch (const std::exception& error) {
                        qWarning() << "Error while loading frame data for " << m_solid->objectName() << ": "
                                   << error.what();
                        ok = false;
                        failed[i] = 1;
                        return;
                    }
                    callback(cell, true);
                },
                ParallelUtils::ScheduleHints::dynamic(1));
            list.addFold([&result](bool& ok) { result = result && ok; }, ParallelUtils::FoldOrdered);
            list.execute();
        }
        // A refused entry may have filled some columns: it is reset and reported like a cell without data.
        for (std::size_t i = 0; i < count; ++i)
            if (failed[i])
                resetCell(*m_cells[indices[i]], flagMask, callback);
        finish();
        return result;
    } catch (...) {
        finish();
        throw;
    }
}

// The static thermal boundary file.

void SphRigid::saveStaticThermalBoundary()
{
    const Type type = thermodynamicSystemType();
    if ((type != kConstantTemperature && type != kConstantHeatflux) || !nonuniformThermalBoundaryCondition()
        || isParticleSamplingDirty() || behavior() != NodeState::active || !cacheData())
        return;
    const std::string path = getStaticBuffersFileName();
    if (!path.empty())
        serializeSubsamplingExtensionToDisk(path, ThermoSolverRigid::kFlagStaticThermal, true);
}

bool SphRigid::loadStaticThermalBoundary()
{
    if (loadSubsamplingExtensionFromDisk(getStaticBuffersFileName(), ThermoSolverRigid::kFlagStaticThermal))
        return true;
    // Only "temperature" falls back to the values of the current frame. A generated base cell without the
    // column stops the load; the marks made until then go with the guard.
    TransientMarks marks;
    for (const std::unique_ptr<UniformRigidSampling>& level : m_samplings) {
        if (!level->isSimulationLevel())
            continue;
        for (std::size_t i = 0; i < level->numSubsamplings(); ++i)
            if (RigidParticleSubsampling* cell = level->getSubsampling(i); cell && cell->isGenerated())
                marks.mark(*cell->particleSet().getRawBuffer("temperature"));
    }
    if (marks.empty())
        return false;
    const QString framePath = manager() ? m_frameExtensionItem->absolutePath({ getCurrentObjectFrame() }) : QString();
    const bool loaded = loadSubsamplingExtensionFromDisk(
        framePath.toUtf8().toStdString(), RigidParticleSubsampling::kFlagFrameExtension);
    if (loaded)
        saveStaticThermalBoundary();
    return loaded;
}

} // namespace Merix::Core
