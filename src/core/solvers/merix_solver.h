#pragma once

#include "core/solvers/sph_liquid_solver.h"

namespace Merix::Core {

/// The main liquid solver. So far it holds what the pressure solve's background-pressure step hands it; the
/// rest of its behaviour is not built yet.
class MerixSolver : public SphLiquidSolver
{
    Q_OBJECT
    Q_PROPERTY(double backgroundPressureFactor MEMBER m_backgroundPressureFactor)

public:
    explicit MerixSolver(PluginFactory* factory)
        : SphLiquidSolver(factory)
        , m_boundaryDomainInput(this, this)
    {
        addBuiltInSlot(&m_boundaryDomainInput);
    }

    /// The open boundary planes acting on the liquid.
    BoundaryDomainSlot::Input& boundaryDomainInputSlot() { return m_boundaryDomainInput; }

    /// The void's background pressure (Pa) as set by "Fetch Background Pressure": 0 without a void.
    double backgroundPressure() const { return m_backgroundPressure; }
    void setBackgroundPressure(double pressure) { m_backgroundPressure = pressure; }
    /// The void particles' spacing as set by "Fetch Background Pressure": 1.0 without a void.
    double voidSpacing() const { return m_voidSpacing; }
    void setVoidSpacing(double spacing) { m_voidSpacing = spacing; }
    /// Scales the void's background pressure for this liquid.
    double backgroundPressureFactor() const { return m_backgroundPressureFactor; }
    void setBackgroundPressureFactor(double factor) { m_backgroundPressureFactor = factor; }

private:
    BoundaryDomainSlot::Input m_boundaryDomainInput;
    double m_backgroundPressure = 0.0;
    double m_voidSpacing = 1.0;
    double m_backgroundPressureFactor = 1.0;
};

} // namespace Merix::Core
