#include "core/statistics/deleted_particle_statistics.h"

#include "core/utility/error_reporting.h"

#include <stdexcept>
#include <string>

namespace Merix::Core {

std::string DeletedParticleStatistics::statisticName(DeletionCriterion criterion)
{
    switch (criterion) {
    case CflViolation:
        return "Deleted CFL Violating Particles";
    case StuckParticle:
        return "Deleted Stuck Particles";
    case HighPressure:
        return "Deleted High Pressure Particles";
    }
    throwCritical<std::runtime_error>("Unknown criterion" + std::to_string(static_cast<std::uint32_t>(criterion)));
}

std::string DeletedParticleStatistics::totalDeletedStatisticName()
{
    return "Deleted Particles";
}

} // namespace Merix::Core
