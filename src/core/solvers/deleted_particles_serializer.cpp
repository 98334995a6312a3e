#include "core/solvers/deleted_particles_serializer.h"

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
    // Without the records themselves the latest kept time is the crop time at most.
    if (m_lastTimeStamp > time)
        m_lastTimeStamp = time;
}

std::string DeletedParticlesSerializer::totalDeletedStatisticName()
{
    return "Deleted Particles";
}

} // namespace Merix::Core
