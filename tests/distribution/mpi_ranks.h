#pragma once

// The running worker's place among the workers of a distributed test run.

#include "core/workers/mpi_world.h"

#include <cstdint>

namespace Merix::Test {

inline Core::MPI::World& world()
{
    return *Core::MPI::World::Instance();
}

inline std::uint32_t numRanks()
{
    return static_cast<std::uint32_t>(world().workerNodes().size());
}

inline std::uint32_t ownRank()
{
    return world().ownNodeRank();
}

} // namespace Merix::Test
