#pragma once

#include "core/utility/host_build_check.h"

#include <cstdint>
#include <string>

namespace Merix::Core {

/// Exchanges one solver's particles with the other MPI workers. The particle world state drives it:
/// it starts the exchange of one column's values for the neighbours' particles and later waits for it.
class ParticleSynchronizer
{
public:
    /// How far around this worker's region the neighbours' copy reaches: 0 no neighbour data, 1 and 2
    /// the ranges in use, 2 the wider. A copy exchanged for a range serves every smaller range.
    using Range = std::uint64_t;

    virtual ~ParticleSynchronizer() = default;

    /// Starts the exchange of the column `bufferName` for `range` and returns at once.
    virtual void queueSyncNeighborParticles(const std::string& bufferName, Range range) = 0;
    /// Returns when the exchange of `bufferName` has arrived.
    virtual void waitForNeighborParticles(const std::string& bufferName) = 0;
};

} // namespace Merix::Core
