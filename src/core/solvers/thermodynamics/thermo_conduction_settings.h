#pragma once

#include "core/solvers/krylov/iterative_solver_properties.h"
#include "core/solvers/thermodynamics/thermo_base_solver.h"

#include <cstdint>

namespace Merix::Core {

/// The heat-conduction settings that the thermal components of liquids and solid volumes register on their owner
/// by name: the conductivity and its averaging, the volume weights of neighbouring liquids and the implicit
/// solve with its stopping rule. The owners differ only in their defaults. Switching the implicit solve changes
/// which settings are shown, so each component defines `setImplicitThermoEnabled` itself.
class ThermoConductionSettings
{
public:
    struct Defaults
    {
        double thermalConductivity;
        bool applyFluidVolumeScaleFactor;
        ThermoEnums::ConvergenceCriterion convergenceCriterion;
        double tolerance;
    };

    explicit ThermoConductionSettings(const Defaults& defaults)
        : m_thermalConductivity(defaults.thermalConductivity)
        , m_applyFluidVolumeScaleFactor(defaults.applyFluidVolumeScaleFactor)
        , m_convergenceCriterion(defaults.convergenceCriterion)
        , m_tolerance(defaults.tolerance)
    {
    }

    double thermalConductivity() const { return m_thermalConductivity; }
    void setThermalConductivity(double value) { m_thermalConductivity = value; }
    bool averageConductivity() const { return m_averageConductivity; }
    void setAverageConductivity(bool value) { m_averageConductivity = value; }
    bool implicitThermoEnabled() const { return m_implicitThermoEnabled; }
    bool applyFluidVolumeScaleFactor() const { return m_applyFluidVolumeScaleFactor; }
    void setApplyFluidVolumeScaleFactor(bool value) { m_applyFluidVolumeScaleFactor = value; }
    ThermoEnums::ConvergenceCriterion convergenceCriterion() const { return m_convergenceCriterion; }
    void setConvergenceCriterion(ThermoEnums::ConvergenceCriterion value) { m_convergenceCriterion = value; }
    std::int32_t implicitThermoMinIterations() const { return m_minIterations; }
    void setImplicitThermoMinIterations(std::int32_t value) { m_minIterations = value; }
    std::int32_t implicitThermoMaxIterations() const { return m_maxIterations; }
    void setImplicitThermoMaxIterations(std::int32_t value) { m_maxIterations = value; }
    IterativeSolverProperties::StoppingCriterion implicitThermoStoppingCriterion() const { return m_stoppingCriterion; }
    void setImplicitThermoStoppingCriterion(IterativeSolverProperties::StoppingCriterion value)
    {
        m_stoppingCriterion = value;
    }
    double implicitThermoTolerance() const { return m_tolerance; }
    void setImplicitThermoTolerance(double value) { m_tolerance = value; }

protected:
    double m_thermalConductivity;
    bool m_averageConductivity = true;
    bool m_implicitThermoEnabled = false;
    bool m_applyFluidVolumeScaleFactor;
    ThermoEnums::ConvergenceCriterion m_convergenceCriterion;
    std::int32_t m_minIterations = 1;
    std::int32_t m_maxIterations = 1000;
    IterativeSolverProperties::StoppingCriterion m_stoppingCriterion = IterativeSolverProperties::MaxResidual;
    double m_tolerance;
};

} // namespace Merix::Core
