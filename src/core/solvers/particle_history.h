#pragma once

#include "core/buffers/buffer_set.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace Merix::Core {

class ParticleSolver;

/// The lineage table of one solver's resampled particles: one record per particle that refinement or
/// simplification created, with the particle's ID, its parent's ID and the parent solver's level. Loading,
/// saving and cropping arrive with the trackers and change nothing yet.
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

    explicit ParticleHistory(ParticleSolver* solver);

    ParticleSolver* solver() const { return m_solver; }
    void loadFromFile() { }
    void saveToFile() { }
    /// Drops the records of particles whose ID is not below `id`.
    void cropAfter(unsigned int) { }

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

private:
    ParticleSolver* m_solver;
    BufferSet m_records;
    BufferSet::TypedBufferRef<std::uint32_t> m_ids;
    BufferSet::TypedBufferRef<std::uint32_t> m_parentIds;
    BufferSet::TypedBufferRef<std::uint8_t> m_parentLevels;
};

} // namespace Merix::Core
