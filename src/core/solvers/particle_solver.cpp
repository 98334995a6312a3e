#include "core/solvers/particle_solver.h"

#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"

namespace Merix::Core {

void ParticleSolver::registerStatistics()
{
    Physical::registerStatistics();
    registerStatistic<units::time::seconds, float>(
        StatisticMetaInfo::Identifier("Time Step", StatisticType::None()), " ");
}

} // namespace Merix::Core
