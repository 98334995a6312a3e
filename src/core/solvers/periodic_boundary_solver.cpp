#include "core/solvers/periodic_boundary_solver.h"

#include "core/utility/error_reporting.h"

#include <exception>
#include <string>

namespace Merix::Core {

PeriodicBoundarySolver::PeriodicBoundarySolver(PluginFactory* factory)
    : MerixSolver(factory)
    , m_firstPlaneSlot(this, this)
    , m_secondPlaneSlot(this, this)
{
    addBuiltInSlot(&m_firstPlaneSlot);
    addBuiltInSlot(&m_secondPlaneSlot);
}

PeriodicBoundarySolver::~PeriodicBoundarySolver()
{
    // Nothing may leave a destructor; the slots' own destructors unlink what a failure left.
    for (PeriodicBoundaryDomainSlot::Input* slot : { &m_firstPlaneSlot, &m_secondPlaneSlot }) {
        try {
            slot->deleteAllConnections(true);
        } catch (const std::exception& error) {
            logCritical(
                std::string("Failed to remove all connections of slot PeriodicBoundaryDomain: ") + error.what());
        }
    }
}

} // namespace Merix::Core
