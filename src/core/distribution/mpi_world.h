#pragma once

#include "core/distribution/mpi_world_interface.h"

#include <cstdint>
#include <memory>

namespace Merix::Core::MPI {

/// The process-wide MPI world: owns the installed backend and knows this process's rank. Without a
/// backend from the host it is a single worker of rank 0.
class World
{
public:
    /// Made on first use, with the single-worker backend installed.
    static World* Instance();

    World(const World&) = delete;
    World& operator=(const World&) = delete;

    /// Takes over the backend (the previous one is deleted) and reads this process's rank from it.
    /// A null backend installs the single-worker one, so the world is never without a backend.
    void setMPIImplementation(std::unique_ptr<WorldInterface> implementation);

    const WorldInterface& implementation() const { return *m_implementation; }
    /// The rank the backend reported when it was installed.
    std::uint32_t ownNodeRank() const { return m_ownNodeRank; }

    /// Called when the core shuts down. The registry of synchronisation domains arrives with the halo
    /// exchange; until then there is nothing to release.
    void unregisterAllSynchronizationDomains() { }

private:
    World();

    std::uint32_t m_ownNodeRank = 0;
    std::unique_ptr<WorldInterface> m_implementation;
};

} // namespace Merix::Core::MPI
