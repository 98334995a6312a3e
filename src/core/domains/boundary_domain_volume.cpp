#include "core/domains/boundary_domain_volume.h"

namespace Merix::Core {

BoundaryDomainVolume::BoundaryDomainVolume(PluginFactory* factory)
    : SimulationDomainBoundary(factory)
{
    setAABB(AABB());
    setColor(kOutsideColor);
    m_dirtyFlag.setDirty();
}

void BoundaryDomainVolume::setSimulationDomainRegion(SimulationDomainRegion region)
{
    m_simulationDomainRegion = region;
    setColor(region == SimulationDomainRegion::Inside ? kInsideColor : kOutsideColor);
    // Solids that clipped their sampling against the old side must sample again.
    m_dirtyFlag.setDirty();
}

void BoundaryDomainVolume::addProperties()
{
    SimulationDomainBoundary::addProperties();
    addProperty(QStringLiteral("simulationDomainRegion"), QStringLiteral("region"), QStringLiteral("Condition"),
        QStringLiteral("Defines wheter the inside or outside of the domain belongs to the simulation. If outside, "
                       "particles that are outside of the domain are handled by the boundary domain."),
        false);
}

int BoundaryDomainVolume::priority(ActionTypeReturnValue result) const
{
    const bool outside = m_simulationDomainRegion == SimulationDomainRegion::Outside;
    if (result == ignore)
        return outside ? 0 : 1;
    return outside ? 1 : 0;
}

} // namespace Merix::Core
