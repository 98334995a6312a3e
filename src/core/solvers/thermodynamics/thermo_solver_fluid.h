#pragma once

#include "core/objects/property_holder.h"
#include "core/solvers/krylov/iterative_solver_properties.h"
#include "core/solvers/thermodynamics/thermo_base_solver.h"

#include <QtCore/QString>

#include <cstdint>

namespace Merix::Core {

class SphLiquidSolver;

/// The thermodynamics component of a liquid: its thermal settings, registered on the liquid by name. Heat
/// conduction, the temperature columns and the temperature mappings arrive with heat transport; until then the
/// component holds the settings and answers the switches the liquid reads. Writes store only: the liquid's
/// shown properties follow on its next refresh.
class ThermoSolverFluid : public ThermoBaseSolver, public PropertyHolder
{
public:
    explicit ThermoSolverFluid(SphLiquidSolver* owner);
    ~ThermoSolverFluid() override;

    void addProperties() override;
    void addPropertyGroups(const QString& parentGroup) override;
    void enableDisableProperties() override;

    double thermalConductivity() const { return m_thermalConductivity; }
    void setThermalConductivity(double value) { m_thermalConductivity = value; }
    bool averageConductivity() const { return m_averageConductivity; }
    void setAverageConductivity(bool value) { m_averageConductivity = value; }
    bool implicitThermoEnabled() const { return m_implicitThermoEnabled; }
    void setImplicitThermoEnabled(bool value);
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
    bool useTemperatureBasedViscosity() const { return m_useTemperatureBasedViscosity; }
    void setUseTemperatureBasedViscosity(bool value) { m_useTemperatureBasedViscosity = value; }
    bool useTemperatureBasedDensity() const { return m_useTemperatureBasedDensity; }
    void setUseTemperatureBasedDensity(bool value) { m_useTemperatureBasedDensity = value; }
    virtual bool distanceCorrectionThermo() const { return m_distanceCorrectionThermo; }
    void setDistanceCorrectionThermo(bool value) { m_distanceCorrectionThermo = value; }
    /// The largest stable step of explicit conduction; no limit until conduction exists.
    double maximumTimestepTemperature() const { return m_maximumTimestepTemperature; }
    /// Set by explicit conduction each step.
    void setMaximumTimestepTemperature(double timestep) { m_maximumTimestepTemperature = timestep; }
    SphLiquidSolver* liquid() const { return m_liquid; }
    /// Colours the liquid's particles by the "temperature" column (which must be enabled), label "Temperature":
    /// with the liquid's automatic range over the column's range, else passing (25, 25), which the colouring
    /// does not use then.
    void colorizeTemperatureBased() const;

private:
    SphLiquidSolver* m_liquid;
    double m_thermalConductivity = 0.5918;
    bool m_averageConductivity = true;
    bool m_implicitThermoEnabled = false;
    bool m_applyFluidVolumeScaleFactor = false;
    ThermoEnums::ConvergenceCriterion m_convergenceCriterion = ThermoEnums::ConvergenceCriterion::PairwiseTempDiff;
    std::int32_t m_minIterations = 1;
    std::int32_t m_maxIterations = 1000;
    IterativeSolverProperties::StoppingCriterion m_stoppingCriterion = IterativeSolverProperties::MaxResidual;
    double m_tolerance = 0.01;
    bool m_useTemperatureBasedViscosity = false;
    bool m_useTemperatureBasedDensity = false;
    bool m_distanceCorrectionThermo = false;
    double m_maximumTimestepTemperature = 1.7976931348623157e308;
};

} // namespace Merix::Core
