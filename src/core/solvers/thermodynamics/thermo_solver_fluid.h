#pragma once

#include "core/objects/property_holder.h"
#include "core/solvers/thermodynamics/thermo_base_solver.h"
#include "core/solvers/thermodynamics/thermo_conduction_settings.h"

#include <QtCore/QString>

#include <cstdint>

namespace Merix::Core {

class SphLiquidSolver;

/// The thermodynamics component of a liquid: its thermal settings, registered on the liquid by name. Heat
/// conduction, the temperature columns and the temperature mappings arrive with heat transport; until then the
/// component holds the settings and answers the switches the liquid reads. Writes store only: the liquid's
/// shown properties follow on its next refresh.
class ThermoSolverFluid : public ThermoBaseSolver, public ThermoConductionSettings, public PropertyHolder
{
public:
    explicit ThermoSolverFluid(SphLiquidSolver* owner);
    ~ThermoSolverFluid() override;

    void addProperties() override;
    void addPropertyGroups(const QString& parentGroup) override;
    void enableDisableProperties() override;

    /// Refreshes which settings are shown.
    void setImplicitThermoEnabled(bool value);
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
    /// Whether the liquid exchanges heat with air, as updateAirInteraction last found it (false until then).
    virtual bool hasAirInteraction() const { return m_hasAirInteraction; }
    /// Air interaction: system type Closed, ConstantTemperature or ConstantHeatflux and at least one active air
    /// object on the liquid's "Air" input. A change re-evaluates the liquid's surface column
    /// (updateOnSurfaceBuffer(false)).
    void updateAirInteraction();
    /// Colours the liquid's particles by the "temperature" column (which must be enabled), label "Temperature":
    /// with the liquid's automatic range over the column's range, else passing (25, 25), which the colouring
    /// does not use then.
    void colorizeTemperatureBased() const;

private:
    SphLiquidSolver* m_liquid;
    bool m_useTemperatureBasedViscosity = false;
    bool m_useTemperatureBasedDensity = false;
    bool m_distanceCorrectionThermo = false;
    double m_maximumTimestepTemperature = 1.7976931348623157e308;
    bool m_hasAirInteraction = false;
};

} // namespace Merix::Core
