#include "core/solvers/deleted_particles_serializer.h"

#include "core/solvers/particle_solver.h"
#include "core/utility/error_reporting.h"

#include <stdexcept>

namespace Merix::Core {

std::string DeletedParticlesSerializer::statisticName(DeletionCriterion criterion)
{
    switch (criterion) {
    case CflViolation:
        return "Deleted CFL Violating Particles";
    case StuckParticle:
        return "Deleted Stuck Particles";
    case HighPressure:
        return "Deleted High Pressure Particles";
    }
    throwCritical<std::runtime_error>("Unknown criterion " + std::to_string(static_cast<std::uint32_t>(criterion)));
}

void DeletedParticlesSerializer::cropBuffersAfter(double time)
{
    std::erase_if(m_records, [time](const Record& record) { return record.m_time > time; });
    // The latest kept time is the crop time at most, also for records of an earlier run not held here.
    if (m_lastTimeStamp > time)
        m_lastTimeStamp = time;
}

void DeletedParticlesSerializer::addParticles(
    const std::vector<ParticleData>& particles, const ParticleSolver* solver, double time)
{
    if (particles.empty())
        return;
    const std::size_t count = solver ? solver->getNumParticles() : 0;
    m_records.reserve(m_records.size() + particles.size());
    for (const ParticleData& particle : particles) {
        const std::uint32_t id = particle.m_index < count
            ? solver->getParticleId(static_cast<unsigned int>(particle.m_index))
            : 0xFFFFFFFFu;
        m_records.push_back({ id, particle.m_position, time, particle.m_criterion });
    }
    noteDeletionAt(time);
}

std::string DeletedParticlesSerializer::totalDeletedStatisticName()
{
    return "Deleted Particles";
}

} // namespace Merix::Core
