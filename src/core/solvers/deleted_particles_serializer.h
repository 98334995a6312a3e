#pragma once

#include "core/buffers/buffer_set.h"
#include "core/statistics/deleted_particle_statistics.h"
#include "core/storage/storage_path_values.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Merix::Core {

class ParticleSolver;
namespace Storage {
template <class PathValues>
class StorageItem;
}

/// The records of the particles a solver deleted over a run (ID, position, time, criterion), in the order they
/// were recorded, so their times never decrease. Kept in a buffer set of four persistent columns and stored as one
/// buffer stream, "deleted.mxstate", in the solver's cache directory. Used from the thread that drives the scene;
/// not synchronised.
/// The deletion criteria and their statistics' names are those of DeletedParticleStatistics.
class DeletedParticlesSerializer : public DeletedParticleStatistics
{
public:
    /// One particle deleted during a parallel pass, as the pass reports it (24 bytes).
    struct ParticleData
    {
        std::uint64_t m_index;
        Math::vec3f m_position;
        DeletionCriterion m_criterion;
    };
    /// One stored record, as records() copies it out.
    struct Record
    {
        std::uint32_t m_id;
        Math::vec3f m_position;
        double m_time;
        DeletionCriterion m_criterion;
    };

    /// The record set with its four columns and, for a solver, the storage item of "deleted.mxstate" registered
    /// with the solver. Without a solver there is no file.
    explicit DeletedParticlesSerializer(ParticleSolver* solver = nullptr);
    ~DeletedParticlesSerializer();
    DeletedParticlesSerializer(const DeletedParticlesSerializer&) = delete;
    DeletedParticlesSerializer& operator=(const DeletedParticlesSerializer&) = delete;

    /// Appends one record per entry: the "ID" of the entry's particle in `solver`, its recorded position, `time`
    /// and its criterion. An index past the solver's particles (or without a solver) is recorded with ID
    /// 0xFFFFFFFF. An empty list changes nothing.
    void addParticles(const std::vector<ParticleData>& particles, const ParticleSolver* solver, double time);
    /// Records before `time` (strictly), counted by criterion 0, 1, 2; other criteria count nowhere.
    std::vector<std::uint64_t> getCounters(double time) const;
    /// The records [first, end) counted by criterion 0, 1, 2 in the same way.
    std::vector<std::uint64_t> countRecords(std::size_t first, std::size_t end) const;
    /// The time of the last record; 0 without records.
    double getLastTimeStamp() const;
    /// Keeps the records strictly before `time`, then rewrites the file; the result of serialize().
    bool cropBuffersAfter(double time);
    /// Drops the records before `time` and rewrites the file; nothing (and no write) when the first record is not
    /// before `time` or there are none.
    void cropBuffersBefore(double time);
    /// Writes all records to "deleted.mxstate", replacing the file through a temporary one. On a distributed run
    /// the scene solver gathers its workers' records first (collective). False, with a critical message, when the
    /// file cannot be made; a failed write is a critical message and IoFailure (a std::ios_base::failure).
    bool serialize();
    /// Reads the records of "deleted.mxstate" (the first worker only). False when the file cannot be opened. A
    /// damaged file leaves no records and is a warning naming the file: false, and recordMissing() is true until
    /// a file is read or written whole.
    bool deserialize();
    /// The stored records could not be read: the records held lack the deletions they had.
    bool recordMissing() const { return m_recordMissing; }

    /// The record set ("ID", "Position", "Time", "Criterion", each persistent).
    BufferSet& recordSet() { return m_records; }
    const BufferSet& recordSet() const { return m_records; }
    std::size_t numRecords() const { return m_records.numItems(); }
    /// A copy of the records in order.
    std::vector<Record> records() const;
    /// Drops every record; the file stays.
    void clear();

private:
    /// The storage item whose file a read uses: a worker object reads its scene solver's file.
    Storage::StorageItem<Storage::NonePathValues>* readItem() const;

    BufferSet m_records;
    BufferSet::TypedBufferRef<unsigned int> m_ids;
    BufferSet::TypedBufferRef<Math::vec3f> m_positions;
    BufferSet::TypedBufferRef<double> m_times;
    BufferSet::TypedBufferRef<unsigned int> m_criteria;
    ParticleSolver* m_solver;
    /// Owned by the solver's storage user; null without a solver.
    Storage::StorageItem<Storage::NonePathValues>* m_storageItem = nullptr;
    bool m_recordMissing = false;
};

static_assert(sizeof(DeletedParticlesSerializer::ParticleData) == 24, "deletion reports are 24-byte records");

} // namespace Merix::Core
