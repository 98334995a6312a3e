#pragma once

#include "core/domains/simulation_domain_boundary.h"

namespace Merix::Core {

/// A plane with an open pressure boundary condition. Its behaviour is not built yet; its "BoundaryDomain" output
/// reaches the main liquids.
class OpenBoundaryPlane : public SimulationDomainBoundary
{
    Q_OBJECT

public:
    explicit OpenBoundaryPlane(PluginFactory* factory)
        : SimulationDomainBoundary(factory)
        , m_boundaryDomainOutput(this, this)
    {
        addBuiltInSlot(&m_boundaryDomainOutput);
    }

    BoundaryDomainSlot::Output& boundaryDomainOutputSlot() { return m_boundaryDomainOutput; }

private:
    BoundaryDomainSlot::Output m_boundaryDomainOutput;
};

} // namespace Merix::Core
