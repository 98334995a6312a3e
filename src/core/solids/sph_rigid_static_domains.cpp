// Clipping of a solid's sampling by the deletion domains that stay fixed on it.

#include "core/solids/sph_rigid.h"

#include "core/domains/simulation_domain_boundary.h"

namespace Merix::Core {

bool SphRigid::isStaticActiveRigidDomain(const SimulationDomainBoundary* domain) const
{
    return domain && domain->handlesRigids() && isStaticDomain(domain);
}

void SphRigid::updateStaticBoundaryDomains() { }

bool SphRigid::checkIfStaticBoundaryDomainsChanged() { return false; }

void SphRigid::removeClippedObjectSpaceParticles(int) { }

} // namespace Merix::Core
