#pragma once

#include <cstdint>
#include <string>

namespace Merix::Core {

/// The records of the particles a solver deleted. For now only the names of the statistics that count
/// them; the records and their file come with the particle solver base.
class DeletedParticlesSerializer
{
public:
    /// Why a particle was deleted.
    enum DeletionCriterion : std::uint32_t {
        CflViolation = 0,
        StuckParticle = 1,
        HighPressure = 2,
    };

    /// The statistic of one criterion; logs and throws std::runtime_error for a value outside the three.
    static std::string statisticName(DeletionCriterion criterion);
    /// The statistic of all deleted particles.
    static std::string totalDeletedStatisticName();
};

} // namespace Merix::Core
