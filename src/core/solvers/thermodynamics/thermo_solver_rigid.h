#pragma once

#include "core/solvers/thermodynamics/thermo_base_solver.h"

#include <limits>

namespace Merix::Core {

class SphRigid;

/// The thermal boundary of a solid: its boundary type, uniform temperature and heat flux. The per-particle
/// buffers arrive with heat transport; until then the setters only store.
class ThermoSolverRigid : public ThermoBaseSolver
{
public:
    explicit ThermoSolverRigid(SphRigid* solid)
        : m_solid(solid)
    { }

    SphRigid* solid() const { return m_solid; }
    /// The imposed heat flux (W/m²).
    double heatFlux() const { return m_heatFlux; }
    void setHeatFlux(double value, bool /*force*/) { m_heatFlux = value; }
    /// A solid's temperatures never change by conduction.
    bool temperatureChangeComputationRequired() const override { return false; }
    double requiredTimestep() const { return m_requiredTimestep; }
    /// Bring the buffers in line with the boundary type; nothing until the buffers exist.
    virtual void updateTemperatureBuffers(bool, bool) { }
    void updateHeatFluxBuffer(bool, bool) { }
    /// Refreshes the solid's thermal boundary columns after a new sampling; nothing until the columns exist.
    void updateBoundaryConditionBuffers(bool /*force*/) { }
    /// Colours the solid's boundary particles by its enabled "temperature" column (label "Temperature"), else
    /// by its enabled "Heat flux" column (label "Heat flux"), the range from the column's values with automatic
    /// range; nothing without either.
    void colorizeThermalBoundaryTypeBased();

private:
    SphRigid* m_solid;
    double m_heatFlux = 0.0;
    double m_requiredTimestep = std::numeric_limits<double>::max();
};

} // namespace Merix::Core
