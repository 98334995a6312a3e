#pragma once

#include "core/objects/quantity_based_mapping.h"
#include "core/solvers/thermodynamics/sph_thermodynamic_models.h"
#include "core/solvers/thermodynamics/thermo_solver.h"
#include "core/solvers/viscosity/apparent_dynamic_viscosity.h"
#include "core/utility/math/sph_kernel.h"

#include <QtCore/QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Merix::Core {

class Air;
class AirInteractor;
class ParticleInteractor;
class SolidVolumeSolver;
class SphLiquidSolver;
class SphRigid;
class ThermoWallFunction;

/// The heat conduction of a liquid: its thermal settings (registered on the liquid by name), the columns that
/// follow the system type, the conduction model, the explicit conduction pass with its time-step limit, the
/// temperature curves of viscosity and rest density and the thermal wall function. A liquid accepts the types
/// None, Isolated and Closed; Closed also exchanges heat with other liquids, solid volumes and solids.
class ThermoSolverFluid final : public ThermoSolver
{
public:
    explicit ThermoSolverFluid(SphLiquidSolver* owner);
    ~ThermoSolverFluid() override;

    /// The conduction settings, then the temperature-based switches, the distance correction and "density".
    void addProperties() override;
    /// The conduction rules; the temperature-based switches, "implicitThermoEnabled" and
    /// "distanceCorrectionThermo" are shown while the type is not None.
    void enableDisableProperties() override;

    /// Refuses ConstantTemperature and ConstantHeatflux with a critical message (the type stays); warns when
    /// evaporation is on; then brings the columns in line and refreshes the liquid's shown properties.
    void setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType type) override;
    /// The liquid's columns follow the system type; the liquid re-decides its surface column and recolours.
    void updateTemperatureBuffers(bool remove, bool reset) override;
    /// Fills the viscosity and density curves from the keyframes of the liquid's phase master.
    void prepareForSimulation() override;
    /// Once per step: the conduction model, the air interaction, the temperature-based rest densities and the
    /// thermal wall function.
    void preprocess() override;
    /// The explicit conduction pass for the owner's maximum step `timestep`: null unless temperatures change.
    /// Writes every particle's rate into "temperature_change" and lowers the thermal time-step limit.
    /// The pass without the early return: starts the limit at the liquid's maximum step, then at s²/(8α) under
    /// the Diffusivity criterion. Each particle's exchange runs through the concrete kernel, reading the
    /// "temperature" columns directly.
    std::unique_ptr<ParallelUtils::AbstractQueue> computeTemperatureChangeExplicitImpl(
        ParticleWorldState& state) override;
    /// Prepares the air interactor: active while the liquid exchanges heat with air and with other objects.
    void computeTemperatureChangePreprocess() override;
    /// Row i of the implicit operator: x_i − dt × (the part of the heat rate linear in x) / (ρ₀ c_p); towards
    /// constant-temperature solids only x_i counts, heat fluxes not at all.
    float computeMatrixVectorProduct(unsigned long i, const VectorAccessor& vector, double timestep) const override;
    /// The same row for a value source of the heat-exchange kernels (defined with the interactor).
    template <class Values>
    float productRow(unsigned long i, const Values& values, double timestep) const;
    bool temperatureChangeComputationRequired() const override;
    bool distanceCorrectionThermo() const override { return m_distanceCorrectionThermo; }
    void setDistanceCorrectionThermo(bool value) { m_distanceCorrectionThermo = value; }

    bool useTemperatureBasedViscosity() const { return m_useTemperatureBasedViscosity; }
    void setUseTemperatureBasedViscosity(bool value);
    bool useTemperatureBasedDensity() const { return m_useTemperatureBasedDensity; }
    void setUseTemperatureBasedDensity(bool value);

    /// The heat rate of particle i summed over its neighbours: the first field the conduction and heat-flux sum
    /// (W/m³ up to the volume), the second the largest temperature difference to a contributing neighbour.
    /// `temperature` gives the values of any thermal solver's particles.
    TemperatureFuncResult computeTemperatureChange(
        unsigned long i, const TemperatureAccessor& temperature, bool includeHeatFlux) const override;
    /// rate / (restDensity × heatCapacity): the temperature rate in K/s.
    float effectiveTemperatureChange(float rate) const override;
    /// sum × effectiveConductivity(k, k_other, false).
    float compileTemperatureChange(unsigned long i, const SphLiquidSolver& other, float sum) const;
    float compileTemperatureChange(unsigned long i, const SolidVolumeSolver& other, float sum) const;
    /// Towards a constant-temperature solid: (effectiveConductivity(k, k, true) × sum) × noGapCorrectionFactor,
    /// k the wall function's apparent conductivity of particle i when the solid uses it. Any other boundary type:
    /// critical message and std::runtime_error "This function must only be called for a constant-temperature
    /// boundary condition!".
    float compileTemperatureChange(unsigned long i, const SphRigid& solid, float sum) const;
    /// 1 without noBoundaryGap or with distance correction; 2 × 0.55 otherwise.
    float noGapCorrectionFactor() const;

    /// (shear, bulk) viscosity at temperature t: the curves, or the constant properties where a curve is empty.
    ApparentDynamicViscosity<float> mapTemperatureToViscosity(float t) const;
    /// The rest density at temperature t: the density curve, or "restDensity" when it is empty.
    float mapTemperatureToDensity(float t) const;
    /// With temperature-based density on a thermal liquid: switches per-particle rest densities on and returns the
    /// pass that sets them from the density curve; otherwise switches them off and returns null.
    std::unique_ptr<ParallelUtils::AbstractQueue> computeTemperatureBasedRestDensities(ParticleWorldState& state);

    const ThermodynamicModelBase& getThermoModelImpl() const override { return *m_model; }
    const Kernel::CubicSplineKernel& fluidInteractionKernel() const;
    const Kernel::CubicSplineKernel& rigidInteractionKernel() const;
    /// Null until a solid of the scene first uses the thermal wall function.
    const ThermoWallFunction* wallFunction() const { return m_wallFunction.get(); }
    /// The heat exchange of the free-surface particles with the air objects.
    const AirInteractor& airInteractor() const { return *m_airInteractor; }
    const QuantityBasedMapping& shearViscosityCurve() const { return m_shearViscosityCurve; }
    const QuantityBasedMapping& densityCurve() const { return m_densityCurve; }

    SphLiquidSolver* liquid() const { return m_liquid; }
    /// Whether the liquid exchanges heat with air, as updateAirInteraction last found it (false until then).
    bool hasAirInteraction() const override { return m_hasAirInteraction; }
    /// Air interaction: system type Closed and at least one of thermalAirObjects(). A change re-evaluates the
    /// liquid's surface column (updateOnSurfaceBuffer(false)).
    void updateAirInteraction();
    /// The active air objects on the liquid's "Air" input whose "thermodynamics" is on, in connection order: the
    /// air the liquid exchanges heat with. An air object switched off only takes the liquid's evaporation.
    std::vector<Air*> thermalAirObjects() const;
    /// Colours the liquid's particles by the "temperature" column (which must be enabled), label "Temperature":
    /// with the liquid's automatic range over the column's range (not-a-number entries skipped).
    void colorizeTemperatureBased() const;

    static constexpr double kNoGapDistanceFactor = 0.55;

private:
    SphLiquidSolver* m_liquid;
    bool m_useTemperatureBasedViscosity = false;
    bool m_useTemperatureBasedDensity = false;
    bool m_distanceCorrectionThermo = true;
    bool m_hasAirInteraction = false;
    QuantityBasedMapping m_shearViscosityCurve;
    QuantityBasedMapping m_bulkViscosityCurve;
    QuantityBasedMapping m_densityCurve;
    std::unique_ptr<ThermodynamicModelBase> m_model;
    std::unique_ptr<ParticleInteractor> m_interactor;
    std::unique_ptr<AirInteractor> m_airInteractor;
    std::unique_ptr<ThermoWallFunction> m_wallFunction;
};

} // namespace Merix::Core
