#pragma once

#include "core/solvers/sph_liquid_solver.h"

namespace Merix::Core {

/// The main liquid solver. Its behaviour is not built yet.
class MerixSolver : public SphLiquidSolver
{
    Q_OBJECT

public:
    explicit MerixSolver(PluginFactory* factory)
        : SphLiquidSolver(factory)
        , m_boundaryDomainInput(this, this)
    {
        addBuiltInSlot(&m_boundaryDomainInput);
    }

    /// The open boundary planes acting on the liquid.
    BoundaryDomainSlot::Input& boundaryDomainInputSlot() { return m_boundaryDomainInput; }

private:
    BoundaryDomainSlot::Input m_boundaryDomainInput;
};

} // namespace Merix::Core
