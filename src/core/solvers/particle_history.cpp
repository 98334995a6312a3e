#include "core/solvers/particle_history.h"

namespace Merix::Core {

ParticleHistory::ParticleHistory(ParticleSolver* solver)
    : m_solver(solver)
{
    m_records.addUniqueBuffer<std::uint32_t>("ID", true, &m_ids);
    m_records.addUniqueBuffer<std::uint32_t>("ParentIds", true, &m_parentIds);
    m_records.addUniqueBuffer<std::uint8_t>("ParentParticleLevels", true, &m_parentLevels);
}

void ParticleHistory::addParticles(const std::vector<ParticleWithParent>& records)
{
    const std::size_t first = m_records.numItems();
    m_records.resize(first + records.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        m_ids[first + k] = records[k].particleId;
        m_parentIds[first + k] = records[k].parentId;
        m_parentLevels[first + k] = records[k].parentLevel;
    }
}

ParticleHistory::AppendedRecords ParticleHistory::appendForOverwrite(std::size_t count)
{
    const std::size_t first = m_records.numItems();
    m_records.resizeForOverwrite(first + count,
        { m_records.findBuffer("ID"), m_records.findBuffer("ParentIds"),
            m_records.findBuffer("ParentParticleLevels") });
    return { m_ids.data() + first, m_parentIds.data() + first, m_parentLevels.data() + first };
}

} // namespace Merix::Core
