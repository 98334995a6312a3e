// The sampling cache of a solid: writing the whole sampling or the table and data blocks of a dynamic sampling,
// deciding when the file is current, and reading a level's table or single cells back. The sampling driver
// restores a whole sampling from it; the static thermal boundary file is extension data.

#include "core/solids/sph_rigid.h"

#include "core/buffers/buffer_set.h"
#include "core/context/scene_context.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sampling_cache_format.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"
#include "core/utility/serialization_utils.h"

#include <QtCore/QDebug>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Merix::Core {

namespace {

/// The version and timestamp at the start of a cache file; version 0 when the file cannot be read or is too
/// short for them.
struct CacheHeader
{
    std::int32_t version = 0;
    std::uint64_t timestamp = 0;
};

CacheHeader readCacheHeader(const std::string& path)
{
    CacheHeader header;
    std::ifstream file;
    if (!openDataFile(file, QString::fromStdString(path)) || !readRaw(file, header.version))
        return {};
    if ((header.version == SAMPLING_FILE_VERSION || header.version == LAZYSAMPLING_FILE_VERSION)
        && !readRaw(file, header.timestamp))
        return {};
    return header;
}

SamplingCellRecord recordOf(const RigidParticleSubsampling& cell)
{
    return static_cast<const SamplingCellRecord&>(cell);
}

} // namespace

// A solid outside a manager (a test's, one being built) has no cache directory and so no files.
std::string SphRigid::getParticleSamplingFileName() const
{
    return manager() ? m_samplingItem->absolutePath().toUtf8().toStdString() : std::string();
}

std::string SphRigid::getStaticBuffersFileName() const
{
    return manager() ? m_staticExtensionItem->absolutePath().toUtf8().toStdString() : std::string();
}

void SphRigid::saveParticleSampling(bool force)
{
    saveParticleSampling(force, FileWriteChannel::direct());
}

void SphRigid::saveParticleSampling(bool force, FileWriteChannel& channel)
{
    if (!serializeParticleSamplingToDisk())
        return;
    const std::string path = getParticleSamplingFileName();
    // Without a cache directory there is no place for the file.
    if (path.empty())
        return;
    const QString qPath = QString::fromStdString(path);
    QDir().mkpath(QFileInfo(qPath).absolutePath());
    const bool lazy = usesLazySampling();

    // A file of the other form never counts as current: appending cells to a whole sampling would break it.
    // A link in the file's place inside the scene folder is replaced by a file written anew, never updated through.
    const CacheHeader header = isReplacedLink(qPath) ? CacheHeader {} : readCacheHeader(path);
    const bool current = header.timestamp == m_samplingTimestamp
        && header.version == (lazy ? LAZYSAMPLING_FILE_VERSION : SAMPLING_FILE_VERSION);
    if (current)
        m_samplingCacheBehind = false;
    if (!current || force) {
        FileReplacement file(qPath, channel);
        if (!file.open())
            throwCritical<IoFailure>(
                "Unable to open file " + path + " for writing! (" + file.errorString().toStdString() + ")");
        {
            std::ostream& out = file.stream();
            // With dynamic sampling the records are made first and given to the cells only once the new file is in
            // place: a failed write leaves both the old file and the cells' places in it.
            std::vector<RigidParticleSubsampling*> tableCells;
            std::vector<SamplingCellRecord> records;
            bool empty = false;
            if (lazy) {
                for (const std::unique_ptr<UniformRigidSampling>& level : m_samplings) {
                    if (!level->isSimulationLevel())
                        continue;
                    for (std::size_t i = 0; i < level->numSubsamplings(); ++i)
                        if (RigidParticleSubsampling* cell = level->getSubsampling(i)) {
                            SamplingCellRecord record = recordOf(*cell);
                            record.m_recordPosition
                                = static_cast<std::int64_t>(kCacheHeaderBytes + kCellRecordBytes * records.size());
                            record.m_dataOffset = -1;
                            record.m_dataSize = 0;
                            tableCells.push_back(cell);
                            records.push_back(record);
                        }
                }
                writeRaw(out, LAZYSAMPLING_FILE_VERSION);
                writeRaw(out, m_samplingTimestamp);
                writeRaw(out, static_cast<std::uint64_t>(records.size()));
                for (const SamplingCellRecord& record : records)
                    writeRaw(out, record);
            } else if (BufferSet* particles = singularParticles(false); !particles || particles->numItems() == 0) {
                qWarning().noquote() << "The rigid sampling won't be written to disk, because it is empty.";
                // The file that stays is empty, as the empty sampling leaves nothing to restore.
                empty = true;
            } else {
                writeRaw(out, SAMPLING_FILE_VERSION);
                writeRaw(out, m_samplingTimestamp);
                particles->writeToStream(out, 0, BufferSet::kFlagPersistent);
            }
            if (!out || !file.commit()) {
                // The file and the file system's reason after the message: a full disk reads as such, not as a lack
                // of memory.
                const QString reason
                    = file.errorString().isEmpty() ? fileSystemReason(qPath, QString()) : file.errorString();
                file.discard();
                throwCritical<std::runtime_error>("Failed to serialize particle sampling for "
                    + objectName().toStdString() + ", probably not enough memory! (" + path + ": "
                    + reason.toStdString() + ")");
            }
            for (std::size_t i = 0; i < tableCells.size(); ++i)
                static_cast<SamplingCellRecord&>(*tableCells[i]) = records[i];
            m_samplingCacheBehind = false;
            if (empty)
                return;
            if (consoleDebug())
                qInfo() << "Saved " << qPath;
        }
    }
    if (lazy)
        serializeUnsavedSubsamplingsToDisk(channel);
}

bool SphRigid::maySaveParticleSampling() const
{
    const SceneContext* owner = sceneContext();
    return !owner || owner->sceneState().m_isSimulating;
}

void SphRigid::ensureBaseSamplingIsSaved()
{
    if (!maySaveParticleSampling())
        return;
    if (m_samplingCacheBehind && !isParticleSamplingDirty()) {
        saveParticleSampling(false);
        return;
    }
    if (!usesLazySampling())
        return;
    for (const std::unique_ptr<UniformRigidSampling>& level : m_samplings) {
        if (!level->isSimulationLevel())
            continue;
        for (const RigidParticleSubsampling* cell : level->activeSubsamplings())
            if (cell->isGenerated() && cell->m_dataOffset == -1) {
                saveParticleSampling(false);
                return;
            }
    }
}

void SphRigid::serializeUnsavedSubsamplingsToDisk()
{
    serializeUnsavedSubsamplingsToDisk(FileWriteChannel::direct());
}

void SphRigid::serializeUnsavedSubsamplingsToDisk(FileWriteChannel& channel)
{
    if (!serializeParticleSamplingToDisk())
        return;
    std::vector<RigidParticleSubsampling*> cells;
    for (const std::unique_ptr<UniformRigidSampling>& level : m_samplings) {
        if (!level->isSimulationLevel())
            continue;
        for (std::size_t i = 0; i < level->numSubsamplings(); ++i)
            if (RigidParticleSubsampling* cell = level->getSubsampling(i);
                cell && cell->isGenerated() && cell->m_dataOffset == -1)
                cells.push_back(cell);
    }
    if (cells.empty())
        return;

    // Each thread codes a contiguous slice of the cells, each cell on its own.
    std::vector<std::string> blocks(cells.size());
    {
        ParallelUtils::OpList<> list(OMP::get_max_threads());
        list.map(cells.size(), [&](std::size_t i) {
            std::ostringstream stream(std::ios::binary);
            cells[i]->particleSet().writeToStream(
                stream, BufferSet::COMPRESS | BufferSet::SINGLE_THREADED, BufferSet::kFlagPersistent);
            blocks[i] = std::move(stream).str();
        });
        list.execute();
    }

    const std::string path = getParticleSamplingFileName();
    const QString qPath = QString::fromStdString(path);
    // Unbuffered, so that the blocks reach the file before the records that point at them.
    QFile file(qPath);
    QString refusal;
    if (path.empty() || !openForUpdate(file, &refusal))
        throwCritical<IoFailure>("Unable to open file " + path + " for writing! (" + refusal.toStdString() + ")");
    const std::string failed = "Writing rigid particle data to " + path + " failed!";
    // A failed sync sets no error of the file's: its reason is kept apart.
    QString syncFailure;
    const auto failedWithReason = [&] {
        throwCritical<std::runtime_error>(failed + " ("
            + fileSystemReason(qPath, syncFailure.isEmpty() ? file.errorString() : syncFailure).toStdString() + ")");
    };

    // The records are patched in place, so the file must be the table of this sampling that the cells know.
    CacheHeader header;
    std::uint64_t numRecords = 0;
    const QByteArray head = file.read(qint64(kCacheHeaderBytes));
    if (head.size() == qint64(kCacheHeaderBytes)) {
        std::memcpy(&header.version, head.constData(), 4);
        std::memcpy(&header.timestamp, head.constData() + 4, 8);
        std::memcpy(&numRecords, head.constData() + 12, 8);
    }
    const auto fileSize = static_cast<std::uint64_t>(file.size());
    if (header.version != LAZYSAMPLING_FILE_VERSION || header.timestamp != m_samplingTimestamp
        || numRecords > (fileSize - std::min(fileSize, kCacheHeaderBytes)) / kCellRecordBytes)
        throwCritical<std::runtime_error>(failed);
    for (const RigidParticleSubsampling* cell : cells) {
        const std::int64_t position = cell->m_recordPosition;
        if (position < static_cast<std::int64_t>(kCacheHeaderBytes)
            || static_cast<std::uint64_t>(position) + kCellRecordBytes
                > kCacheHeaderBytes + kCellRecordBytes * numRecords
            || (static_cast<std::uint64_t>(position) - kCacheHeaderBytes) % kCellRecordBytes != 0)
            throwCritical<std::runtime_error>(failed);
    }

    std::vector<SamplingCellRecord> records;
    records.reserve(cells.size());
    std::uint64_t end = fileSize;
    bool ok = file.seek(qint64(end));
    for (std::size_t i = 0; ok && i < cells.size(); ++i) {
        ok = channel.write(file, blocks[i].data(), blocks[i].size());
        SamplingCellRecord record = recordOf(*cells[i]);
        record.m_dataOffset = static_cast<std::int64_t>(end);
        record.m_dataSize = blocks[i].size();
        records.push_back(record);
        end += blocks[i].size();
    }
    ok = ok && channel.sync(file, &syncFailure);
    for (std::size_t i = 0; ok && i < cells.size(); ++i)
        ok = file.seek(qint64(records[i].m_recordPosition))
            && channel.write(file, reinterpret_cast<const char*>(&records[i]), sizeof(SamplingCellRecord));
    ok = ok && channel.sync(file, &syncFailure);
    if (!ok)
        failedWithReason();
    // Only a cell whose record points at its complete block counts as saved; the others are appended again.
    for (std::size_t i = 0; i < cells.size(); ++i)
        static_cast<SamplingCellRecord&>(*cells[i]) = records[i];
}

bool SphRigid::loadBoundarySamplingForSubrigidFromDisk(RigidParticleSubsampling* cell)
{
    if (cell->m_dataOffset == -1 || !serializeParticleSamplingToDisk())
        return false;
    std::vector<char> block;
    {
        std::ifstream file;
        std::int32_t version = 0;
        std::uint64_t timestamp = 0;
        std::uint64_t numRecords = 0;
        if (!openDataFile(file, QString::fromStdString(getParticleSamplingFileName())) || !readRaw(file, version)
            || version != LAZYSAMPLING_FILE_VERSION || !readRaw(file, timestamp) || timestamp != m_samplingTimestamp
            || !readRaw(file, numRecords))
            return false;
        // The block must lie behind the table and inside the file before anything is sized for it.
        const std::uint64_t fileSize = streamByteSize(file);
        const std::uint64_t tableBytes = fileSize - std::min(fileSize, kCacheHeaderBytes);
        if (numRecords > tableBytes / kCellRecordBytes
            || !blockLiesInFile(
                cell->m_dataOffset, cell->m_dataSize, kCacheHeaderBytes + kCellRecordBytes * numRecords, fileSize))
            return false;
        block.resize(cell->m_dataSize);
        if (!file.seekg(cell->m_dataOffset) || !file.read(block.data(), static_cast<std::streamsize>(block.size())))
            return false;
    }
    // Called from parallel cell generation: a block the reader refuses must not leave the task as an exception.
    try {
        SerializationUtils::MemoryStream buffer(block.data(), block.data() + block.size());
        std::istream in(&buffer);
        cell->particleSet().loadFromStream(in, BufferSet::IGNORE, BufferSet::kFlagPersistent, 0, false);
    } catch (const std::exception&) {
        cell->particleSet().resize(0);
        return false;
    }
    cell->postProcessParticleGeneration(false);
    m_colorsOutdated = true;
    return true;
}

bool UniformRigidSampling::loadParticleSampling(std::ifstream& file, bool dynamic)
{
    if (!dynamic) {
        ensureHasSingleSubsampling();
        RigidParticleSubsampling* cell = m_cells.empty() ? nullptr : m_cells.front().get();
        if (!cell)
            return false;
        try {
            cell->particleSet().loadFromStream(file, BufferSet::IGNORE, BufferSet::kFlagPersistent, 0, false);
        } catch (const std::exception&) {
            return false;
        }
        return cell->getNumParticles() > 0;
    }

    std::uint64_t count = 0;
    if (!readRaw(file, count) || count == 0)
        return false;
    // The table must fit the file, and every record must sit at its own place and point at a block that lies
    // behind the table and inside the file (or at none), before any cell is replaced.
    const std::uint64_t fileSize = streamByteSize(file);
    const std::uint64_t tableBytes = fileSize - std::min(fileSize, kCacheHeaderBytes);
    if (count > tableBytes / kCellRecordBytes)
        return false;
    const std::uint64_t tableEnd = kCacheHeaderBytes + kCellRecordBytes * count;
    std::vector<SamplingCellRecord> records(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        SamplingCellRecord& record = records[i];
        if (!readRaw(file, record)
            || record.m_recordPosition != static_cast<std::int64_t>(kCacheHeaderBytes + kCellRecordBytes * i))
            return false;
        // A record without a block is an unsaved cell; a record cut while it was pointed at its block reads as
        // one too (a negative offset or no length), and the cell is sampled again.
        if (record.m_dataOffset < 0 || record.m_dataSize == 0) {
            record.m_dataOffset = -1;
            record.m_dataSize = 0;
        } else if (!blockLiesInFile(record.m_dataOffset, record.m_dataSize, tableEnd, fileSize)) {
            return false;
        }
    }

    m_activeCells.clear();
    m_activeParticleCount = 0;
    m_cells.resize(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::unique_ptr<RigidParticleSubsampling>& cell = m_cells[i];
        if (cell) {
            cell->clearSampling();
        } else {
            constexpr float r = RigidParticleSubsampling::kUnboundedRegion;
            cell = std::make_unique<RigidParticleSubsampling>(
                this, 0, AABB(Math::vec3f(-r, -r, -r), Math::vec3f(r, r, r)), 1.0f);
        }
        static_cast<SamplingCellRecord&>(*cell) = records[i];
    }
    return true;
}

} // namespace Merix::Core
