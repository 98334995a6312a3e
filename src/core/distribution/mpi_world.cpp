#include "core/distribution/mpi_world.h"

namespace Merix::Core::MPI {

WorldInterface::~WorldInterface() = default;

World* World::Instance()
{
    static World instance;
    return &instance;
}

World::World()
{
    setMPIImplementation(std::make_unique<WorldInterface>());
}

void World::setMPIImplementation(std::unique_ptr<WorldInterface> implementation)
{
    m_implementation = implementation ? std::move(implementation) : std::make_unique<WorldInterface>();
    m_ownNodeRank = m_implementation->ownNodeRank();
}

} // namespace Merix::Core::MPI
