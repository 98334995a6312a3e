#include "core/workers/synchronization_domain.h"

#include "core/workers/mpi_world.h"

namespace Merix::Core::MPI {

SynchronizationDomain::SynchronizationDomain()
{
    World::Instance()->registerSynchronizationDomain(this);
}

SynchronizationDomain::~SynchronizationDomain()
{
    if (m_registered)
        World::Instance()->unregisterSynchronizationDomain(this);
}

} // namespace Merix::Core::MPI
