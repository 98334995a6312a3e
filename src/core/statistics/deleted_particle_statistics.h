#pragma once

#include "core/utility/host_build_check.h"

#include <cstdint>
#include <string>

namespace Merix::Core {

/// Why a solver deletes a particle, and the statistics its deletions are counted under: one per criterion and
/// one for all of them. The deleted-particle records (DeletedParticlesSerializer) take their criteria from here,
/// and older statistic names of those records map onto these names.
struct DeletedParticleStatistics
{
    /// Why a particle was deleted.
    enum DeletionCriterion : std::uint32_t {
        CflViolation = 0,
        StuckParticle = 1,
        HighPressure = 2,
    };

    /// The statistic of one criterion; logs and throws std::runtime_error "Unknown criterion<n>" for a value
    /// outside the three.
    static std::string statisticName(DeletionCriterion criterion);
    /// The statistic of all deleted particles.
    static std::string totalDeletedStatisticName();
};

} // namespace Merix::Core
