#pragma once

#include "core/objects/connections.h"
#include "core/solvers/merix_solver.h"

namespace Merix::Core {

/// The periodic boundary solver: its ghost particles copy the liquid's particles near one of two periodic
/// boundary planes to the other. So far it offers the two plane inputs, one plane each; the second registers
/// under "PeriodicBoundaryDomain_1".
class PeriodicBoundarySolver : public MerixSolver
{
    Q_OBJECT

public:
    explicit PeriodicBoundarySolver(PluginFactory* factory);
    /// Unlinks the planes while the solver is still whole.
    ~PeriodicBoundarySolver() override;

    PeriodicBoundaryDomainSlot::Input& firstPlaneSlot() { return m_firstPlaneSlot; }
    PeriodicBoundaryDomainSlot::Input& secondPlaneSlot() { return m_secondPlaneSlot; }

private:
    PeriodicBoundaryDomainSlot::Input m_firstPlaneSlot;
    PeriodicBoundaryDomainSlot::Input m_secondPlaneSlot;
};

} // namespace Merix::Core
