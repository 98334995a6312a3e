#pragma once

#include "core/buffers/buffer_set.h"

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
