#pragma once

#include "core/buffers/buffer_set.h"
#include "core/buffers/parent_id_and_level.h"
#include "core/storage/storage_path_values.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Core {

class ParticleSolver;
namespace Storage {
template <class PathValues>
class StorageItem;
}

/// The lineage table of one solver's resampled particles: one record per particle that refinement or
/// simplification created, with the particle's ID, its parent's ID and the parent solver's level. Stored as one
/// buffer stream, "particle_history.ph", in the solver's object directory. Queries need the table sorted by ID
/// (prepareForQueries or cropAfter); appending and loading leave it unsorted.
class ParticleHistory
{
public:
    /// One lineage record as resampling collects it before appending.
    struct ParticleWithParent
    {
        std::uint32_t particleId = 0;
        std::uint32_t parentId = 0;
        std::uint8_t parentLevel = 0;
    };
    /// Whether a particle has a record, and its parent when it has.
    struct ParentLookup
    {
        bool found = false;
        ParentIdAndLevel parent;
    };

    /// The three columns (flags 3: reordered and persistent) and, for a solver, the storage item of
    /// "particle_history.ph" registered with it.
    explicit ParticleHistory(ParticleSolver* solver);
    ~ParticleHistory();
    ParticleHistory(const ParticleHistory&) = delete;
    ParticleHistory& operator=(const ParticleHistory&) = delete;

    ParticleSolver* solver() const { return m_solver; }

    /// Reads the table of "particle_history.ph" in place of the current one (the first worker's worker object,
    /// or the solver itself without distribution). A missing file changes nothing. A damaged file is refused
    /// before the table changes: critical message "Reading the particle history failed for file location: <path>
    /// (<cause>)" and IoFailure with the same text.
    void loadFromFile();
    /// Writes the table to "particle_history.ph" through a temporary file renamed into place; nothing is written
    /// without rows. Collective on a distributed run: the scene solver gathers its worker objects' tables on the
    /// first worker, which writes. A file that cannot be written is the critical message "Writing solver data to
    /// disk failed for file location: <path>" and IoFailure (a std::ios_base::failure) with the same text.
    void saveToFile();
    /// Drops the records whose ID is not below `nextId` (the solver's next free ID); the rest ends up sorted.
    void cropAfter(unsigned int nextId);
    /// Sorts the records by ascending ID for getParent.
    void prepareForQueries();
    /// The record of `particleId` in the sorted table (the first in sorted order when an ID repeats).
    ParentLookup getParent(unsigned int particleId) const;

    /// Appends the records in vector order to "ID", "ParentIds" and "ParentParticleLevels".
    void addParticles(const std::vector<ParticleWithParent>& records);
    /// The arrays of appended records, from the first new one.
    struct AppendedRecords
    {
        std::uint32_t* ids = nullptr;
        std::uint32_t* parentIds = nullptr;
        std::uint8_t* parentLevels = nullptr;
    };
    /// Appends `count` records left unset, which the caller writes at once, so the lineage of a large batch needs
    /// neither a staging vector nor a second copy.
    AppendedRecords appendForOverwrite(std::size_t count);
    /// The records so far, one item per record.
    const BufferSet& records() const { return m_records; }
    std::size_t numRecords() const { return m_records.numItems(); }

private:
    /// Sorts the records by `key`, records with the largest key behind; returns the number of records whose
    /// `keep` is true.
    template <class KeepFunc>
    std::uint64_t sortById(const KeepFunc& keep);
    /// The storage item a read uses: a worker object reads its scene solver's file.
    Storage::StorageItem<Storage::NonePathValues>* readItem() const;

    ParticleSolver* m_solver;
    BufferSet m_records;
    BufferSet::TypedBufferRef<std::uint32_t> m_ids;
    BufferSet::TypedBufferRef<std::uint32_t> m_parentIds;
    BufferSet::TypedBufferRef<std::uint8_t> m_parentLevels;
    /// Owned by the solver's storage user; null without a solver.
    Storage::StorageItem<Storage::NonePathValues>* m_storageItem = nullptr;
};

} // namespace Merix::Core
