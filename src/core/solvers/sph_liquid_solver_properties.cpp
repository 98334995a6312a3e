// The liquid's settings as registered properties: metadata, groups, and the rules that show, hide and key them.

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/units/unit_types.h"

#include <units.h>

namespace Merix::Core {

namespace {

using Properties::RangeType;

Properties::QuantityInfo nonNegative(const Units::Unit& unit)
{
    return Properties::QuantityInfo(unit, Properties::FloatingPointRange<double>::fromType(RangeType::NonNegative));
}

} // namespace

void SphLiquidSolver::addPropertyGroups()
{
    SphSolver::addPropertyGroups();
    const QString physics = QStringLiteral("Physics");
    const QString boundary = QStringLiteral("Boundary Handling");
    addChildGroup(QStringLiteral("Cohesion"), physics, false);
    addChildGroup(QStringLiteral("Viscosity"), physics, false);
    addChildGroup(QStringLiteral("Friction"), boundary, false);
    addChildGroup(QStringLiteral("Adhesion"), boundary, false);
    addChildGroup(QStringLiteral("Wall Function"), boundary, false);
    m_implicitViscosity->addPropertyGroups(QStringLiteral("Viscosity"));
    thermoSolverFluid()->addPropertyGroups(physics);
    m_evaporation->addPropertyGroups(physics);
    enableDisableProperties();
}

void SphLiquidSolver::addProperties()
{
    SphSolver::addProperties();

    forPropertyIfExisting("noBoundaryGap", [](PropertyMetaInfo* info) {
        info->m_Description = QStringLiteral("Eliminates the gap between fluid and boundary.");
    });
    forPropertyIfExisting("restDensity",
        [](PropertyMetaInfo* info) { info->m_Description = QStringLiteral("The rest density of the fluid."); });
    forPropertyIfExisting("densityCorrection", [](PropertyMetaInfo* info) {
        info->m_Description = QStringLiteral(
            "Adjusts the contributions of boundary particles when computing density of fluid particles.");
    });

    const Units::Unit dimensionless = Units::Unit::dimensionless();
    const Units::Unit pascalSeconds(Units::Types::PascalSeconds {});
    const QString cohesionGroup = QStringLiteral("Cohesion");
    const QString viscosityGroup = QStringLiteral("Viscosity");
    const QString friction = QStringLiteral("Friction");
    const QString wallFunction = QStringLiteral("Wall Function");
    const QString adhesionGroup = QStringLiteral("Adhesion");
    const QString timeStepping = QStringLiteral("Time Stepping");
    const QString deletion = QStringLiteral("Deletion Criteria");
    const QString boundary = QStringLiteral("Boundary Handling");
    const QString general = QStringLiteral("General");

    PropertyMetaInfo* info
        = addProperty(QStringLiteral("cohesionModel"), QStringLiteral("cohesion model"), cohesionGroup,
            QStringLiteral("Defines which model is employed to compute the cohesion and adhesion forces."), false);
    info->m_EnumInfo.m_Visibilities[static_cast<int>(CohesionModel::CSS)] = Visibility::Level1;
    info->m_EnumInfo.m_ToolTips[static_cast<int>(CohesionModel::CSS)]
        = "Surface tension at the interfaces between this liquid and other liquids (continuum surface stress). A "
          "liquid that meets no other liquid feels nothing from it: for a free surface, choose PotentialForce or "
          "MerixCohesion.";
    addProperty(QStringLiteral("cohesionPerformanceMode"), QStringLiteral("performance mode"), cohesionGroup,
        QStringLiteral("Two modes that allow you to trade in quality for computational speed when computing "
                       "cohesional forces. For the quality mode the overall computation time might increase by up to "
                       "a factor of two."),
        true);
    info = addProperty(QStringLiteral("cohesion"), QStringLiteral("cohesion"), cohesionGroup,
        QStringLiteral("Defines the cohesion coefficient of the fluid. Solid adhesion is multiplied by cohesion."),
        true);
    info->m_QuantityInfo = compileCohesionQuantityInfo(m_cohesionModel);
    info = addProperty(QStringLiteral("adhesion"), QStringLiteral("adhesion"), cohesionGroup,
        QStringLiteral("Defines the adhesion coefficient at the interface between the fluid and other fluid phases."),
        true);
    info->m_QuantityInfo = compileCohesionQuantityInfo(m_cohesionModel);

    info = addProperty(QStringLiteral("viscosityModel"), QStringLiteral("viscosity model"), viscosityGroup,
        QStringLiteral("Defines which model is employed to compute the viscosity."), false);
    const int herschelBulkley = static_cast<int>(ViscosityModel::HerschelBulkley);
    info->m_EnumInfo.m_DisplayNames[herschelBulkley] = "Herschel-Bulkley";
    info->m_EnumInfo.m_ToolTips[static_cast<int>(ViscosityModel::Newtonian)]
        = "Default viscosity model for Newtonian fluids.";
    info->m_EnumInfo.m_ToolTips[herschelBulkley] = "The Herschel-Bulkley non-Newtonian fluid model, with the "
                                                   "regularization for the Bingham-type part as proposed by "
                                                   "Papanastasiou.";
    info->m_EnumInfo.m_Visibilities[static_cast<int>(ViscosityModel::XSPH)] = Visibility::Advanced;
    info = addProperty(QStringLiteral("dynamicShearViscosity"), QStringLiteral("shear viscosity"), viscosityGroup,
        QStringLiteral("Defines the dynamic shear viscosity coefficient of the fluid."), true);
    info->m_QuantityInfo = nonNegative(pascalSeconds);
    info->m_ForceExposeToPython = true;
    info = addProperty(QStringLiteral("dynamicBulkViscosity"), QStringLiteral("bulk viscosity"), viscosityGroup,
        QStringLiteral("Defines the dynamic bulk viscosity coefficient of the fluid."), true);
    info->m_QuantityInfo = nonNegative(pascalSeconds);
    info->m_ForceExposeToPython = true;
    info = addProperty(QStringLiteral("flowBehaviorIndex"), QStringLiteral("flow behavior index"), viscosityGroup,
        QStringLiteral("Defines the flow behavior index of the fluid. For values < 1, the fluid is shear thinning. "
                       "For values > 1, it is shear thickening."),
        true);
    info->m_QuantityInfo = nonNegative(dimensionless);
    info = addProperty(QStringLiteral("yieldStress"), QStringLiteral("yield stress"), viscosityGroup,
        QStringLiteral(
            "Defines the yield stress of the fluid. This is the offset in the stress-strain relation. At low "
            "strain rates the apparent viscosity reaches yield stress x stress growth exponent: with "
            "explicit viscosity that limits the time step severely, implicit viscosity does not."),
        true);
    info->m_QuantityInfo = nonNegative(Units::Unit(units::pressure::pascals {}));
    info = addProperty(QStringLiteral("stressGrowthExponent"), QStringLiteral("stress growth exponent"), viscosityGroup,
        QStringLiteral("Defines the stress growth exponent, which acts as a regularization parameter. It has been "
                       "proposed by Papanastasious for Bingham-type fluids."),
        true);
    info->m_QuantityInfo = nonNegative(Units::Unit(units::time::seconds {}));
    addProperty(QStringLiteral("addArtificialViscosity"), QStringLiteral("artificial viscosity"), viscosityGroup,
        QStringLiteral("If true, artificial viscosity is automatically added for larger scales to stabilize the "
                       "solver."),
        false);
    addProperty(QStringLiteral("useLegacyViscosityValues"), QStringLiteral("legacy viscosity values"), viscosityGroup,
        QStringLiteral("If true, viscosity values from simulations of versions lower than 3.3 are preserved to "
                       "guarantee similar behavior."),
        false);

    info = addProperty(QStringLiteral("useViscosityForFriction"), QStringLiteral("use viscosity for friction"),
        friction, QStringLiteral("If true, the apparent viscosity of the fluid is used for the friction."), true);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("shearFriction"), QStringLiteral("shear friction factor"), friction,
        QStringLiteral("Defines the friction factor at the interface with a rigid. It is multiplied with the "
                       "roughness of the rigid."),
        true);
    info->m_QuantityInfo = nonNegative(dimensionless);
    info = addProperty(QStringLiteral("bulkFriction"), QStringLiteral("bulk friction factor"), friction,
        QStringLiteral("Defines the bulk factor coefficient at the interface with a rigid. It is multiplied with the "
                       "roughness of the rigid."),
        true);
    info->m_QuantityInfo = nonNegative(dimensionless);
    addProperty(QStringLiteral("frictionDistanceCorrection"), QStringLiteral("distance correction"), friction,
        QStringLiteral("Corrects the distance deviation introduced by the boundary sampling."), false);

    info = addProperty(QStringLiteral("applyPositionIntegration"), QStringLiteral("integrate positions"),
        QStringLiteral("Physics"), QStringLiteral("If false, positions are not changed due to forces."), true);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("vonKarmanConstant"), QString::fromUtf8("von Kármán constant"), wallFunction,
        QString::fromUtf8("Defines the von Kármán constant for the wall function."), true);
    info->m_QuantityInfo = nonNegative(dimensionless);
    info = addProperty(QStringLiteral("turbulentPrandtlNumber"), QStringLiteral("turbulent Prandtl number"),
        wallFunction, QStringLiteral("Defines the turbulent Prandtl number for the wall function."), true);
    info->m_QuantityInfo = nonNegative(dimensionless);

    addProperty(QStringLiteral("useCohesionAsAdhesion"), QStringLiteral("use cohesion as adhesion"), adhesionGroup,
        QStringLiteral("If enabled, the effective adhesion of a solid in contact with this fluid is computed as "
                       "adhesion of solid times cohesion. If disabled, the effective adhesion is computed taking the "
                       "\"solid adhesion\" property of this fluid times the adhesion of the solid."),
        false);
    info = addProperty(QStringLiteral("boundaryAdhesionFactor"), QStringLiteral("solid adhesion"), adhesionGroup,
        QStringLiteral("Adhesion value used in contact with solids."), false);
    info->m_QuantityInfo = nonNegative(Units::Unit(Units::Types::NewtonsPerMeter {}));

    addProperty(QStringLiteral("adaptiveTimestep"), QStringLiteral("adaptive"), timeStepping,
        QStringLiteral("Defines whether adaptive time stepping is used."), true);
    info = addProperty(QStringLiteral("fixedTimestep"), QStringLiteral("timestep"), timeStepping,
        QStringLiteral("Defines the timestep that is used `adaptive` is off."), true);
    info->m_QuantityInfo = Properties::QuantityInfo(
        Units::Unit(units::time::seconds {}), Properties::FloatingPointRange<double>::fromType(RangeType::Positive));

    addProperty(QStringLiteral("predefinedStuckCoefficients"), QStringLiteral("predefined stuck values"), deletion,
        QStringLiteral("If true, predefined stuck coefficients are used. Automatically adapts based on the density "
                       "method."),
        false);
    addProperty(QStringLiteral("highPressureAction"), QStringLiteral("high pressure action"), deletion,
        QStringLiteral("Sets the action for particles with a pressure above a specified threshold."), false);
    info = addProperty(QStringLiteral("gcCorrectionFactorGap"), QStringLiteral("gc correction"), boundary,
        QStringLiteral("Factor to correct boundary contribution to kernel correction matrix."), false);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("gcCorrectionFactorNoGap"), QStringLiteral("gc correction (no gap)"), boundary,
        QStringLiteral("Factor to correct boundary contribution to kernel correction matrix if no gap is enabled."),
        false);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("computeDensityWithoutNeighbors"),
        QStringLiteral("compute density without neighbors"), general,
        QStringLiteral("Ignores neighbor lists during the density computation. This setting is internal and only "
                       "meant for the engine's own testing."),
        false);
    info->m_Visibility = Visibility::Advanced;
    info->m_ShowInPropertyEditor = false;
    info->m_ForceExposeToPython = true;
    addProperty(QStringLiteral("thermodynamicsEnabled"), QStringLiteral("thermodynamics"),
        QStringLiteral("Thermodynamics"), QString(), true);
    info
        = addProperty(QStringLiteral("performanceMode"), QStringLiteral("performance mode"), general, QString(), false);
    info->m_ShowInPropertyEditor = false;

    m_implicitViscosity->addProperties();
    thermoSolverFluid()->addProperties();
    m_evaporation->addProperties();
    m_evaporation->setPerformEvaporation(m_evaporation->performEvaporation());

    updateStuckPreventionPropertyVisibility();
    updateViscosityModel();
    enableDisableProperties();
    addPropertyGroupToSynchronizeForMultires(QStringLiteral("Physics"));
    if (m_cohesionModel == CohesionModel::CSS)
        addPropertyToSynchronizeForMultiphase(QStringLiteral("cohesionModel"));

    addProperty(QStringLiteral("serializePressure"), QStringLiteral("serialize ") + QStringLiteral("Pressure"),
        QStringLiteral("Serialization"), QStringLiteral("Specifies whether particle data is written to disk."), false);
}

void SphLiquidSolver::enableDisableProperties()
{
    SphSolver::enableDisableProperties();
    // The constructor's model rebuild runs before the components exist.
    if (!m_thermoSolver || !m_implicitViscosity || !m_evaporation)
        return;
    const bool thermal = thermodynamicsActive();
    const ThermoSolverFluid* thermo = thermoSolverFluid();
    const bool temperatureViscosity = thermal && thermo->useTemperatureBasedViscosity();
    const bool temperatureDensity = thermal && thermo->useTemperatureBasedDensity();
    enableDisableTemperatureDependentProperty("dynamicShearViscosity", temperatureViscosity, true, true);
    enableDisableTemperatureDependentProperty("dynamicBulkViscosity", temperatureViscosity, true, true);
    setShowInPropertyEditor("restDensity", !temperatureDensity);
    enableDisableTemperatureDependentProperty("density", true, temperatureDensity, temperatureDensity);

    const bool potentialForce = m_cohesionModel == CohesionModel::PotentialForce;
    setShowInPropertyEditor("cohesionPerformanceMode", potentialForce);
    setShowInPropertyAndKeyframeEditor("boundaryAdhesionFactor", potentialForce && !m_useCohesionAsAdhesion);
    setShowInPropertyAndKeyframeEditor("useCohesionAsAdhesion", potentialForce);
    const bool notCss = m_cohesionModel != CohesionModel::CSS;
    setShowInPropertyAndKeyframeEditor("adhesion", notCss);
    setShowInPropertyAndKeyframeEditor("cohesion", notCss);

    const bool herschelBulkley = m_viscosityModel == ViscosityModel::HerschelBulkley;
    setShowInPropertyEditor("flowBehaviorIndex", herschelBulkley);
    setShowInPropertyEditor("yieldStress", herschelBulkley);
    setShowInPropertyEditor("stressGrowthExponent", herschelBulkley);
    setShowInPropertyEditor("addArtificialViscosity", m_useLegacyViscosityValues);
    setShowInPropertyEditor("shearFriction", !m_useViscosityForFriction);
    setShowInPropertyEditor("bulkFriction", !m_useViscosityForFriction);
    setShowInPropertyAndKeyframeEditor("fixedTimestep", !m_adaptiveTimestep);
    setShowInPropertyAndKeyframeEditor("maxTimestep", m_adaptiveTimestep);

    m_implicitViscosity->enableDisableProperties();
    thermoSolverFluid()->enableDisableProperties();
    m_evaporation->enableDisableProperties();
}

void SphLiquidSolver::enableDisableTemperatureDependentProperty(
    const char* name, bool mappedToTemperature, bool shown, bool keyable)
{
    if (metaObject()->indexOfProperty(name) < 0)
        return;
    PropertyMetaInfo* info = propertyMetaInfo(QString::fromUtf8(name));
    if (!info)
        return;
    info->m_KeyframeInfo = Properties::KeyframeInfo();
    if (mappedToTemperature) {
        info->m_KeyframeInfo.m_MappedQuantity = QStringLiteral("temperature");
        info->m_KeyframeInfo.m_MappedUnit = Units::Unit(units::temperature::celsius {});
    }
    info->m_ShowInPropertyEditor = shown;
    info->m_Keyable = keyable;
    if (SceneContext* owner = sceneContext())
        owner->notifySceneChanged();
}

void SphLiquidSolver::setUseCohesionAsAdhesion(bool on)
{
    m_useCohesionAsAdhesion = on;
    enableDisableProperties();
}

void SphLiquidSolver::setAdaptiveTimestep(bool on)
{
    m_adaptiveTimestep = on;
    enableDisableProperties();
}

// The thermodynamics component's settings.

ThermoEnums::ThermodynamicSystemType SphLiquidSolver::thermodynamicSystemType() const
{
    return m_thermoSolver ? m_thermoSolver->thermodynamicSystemType() : ThermoEnums::ThermodynamicSystemType::None;
}

void SphLiquidSolver::setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType type)
{
    m_thermoSolver->setThermodynamicSystemType(type);
}

double SphLiquidSolver::heatCapacity() const
{
    return thermoSolverFluid()->heatCapacity();
}

void SphLiquidSolver::setHeatCapacity(double value)
{
    thermoSolverFluid()->setHeatCapacity(value);
}

double SphLiquidSolver::thermalConductivity() const
{
    return thermoSolverFluid()->thermalConductivity();
}

void SphLiquidSolver::setThermalConductivity(double value)
{
    thermoSolverFluid()->setThermalConductivity(value);
}

bool SphLiquidSolver::averageConductivity() const
{
    return thermoSolverFluid()->averageConductivity();
}

void SphLiquidSolver::setAverageConductivity(bool on)
{
    thermoSolverFluid()->setAverageConductivity(on);
}

bool SphLiquidSolver::implicitThermoEnabled() const
{
    return thermoSolverFluid()->implicitThermoEnabled();
}

void SphLiquidSolver::setImplicitThermoEnabled(bool on)
{
    thermoSolverFluid()->setImplicitThermoEnabled(on);
}

bool SphLiquidSolver::applyFluidVolumeScaleFactor() const
{
    return thermoSolverFluid()->applyFluidVolumeScaleFactor();
}

void SphLiquidSolver::setApplyFluidVolumeScaleFactor(bool on)
{
    thermoSolverFluid()->setApplyFluidVolumeScaleFactor(on);
}

ThermoEnums::ConvergenceCriterion SphLiquidSolver::convergenceCriterion() const
{
    return thermoSolverFluid()->convergenceCriterion();
}

void SphLiquidSolver::setConvergenceCriterion(ThermoEnums::ConvergenceCriterion value)
{
    thermoSolverFluid()->setConvergenceCriterion(value);
}

int SphLiquidSolver::implicitThermoMinIterations() const
{
    return thermoSolverFluid()->minIterations();
}

void SphLiquidSolver::setImplicitThermoMinIterations(int value)
{
    thermoSolverFluid()->setMinIterations(value);
}

int SphLiquidSolver::implicitThermoMaxIterations() const
{
    return thermoSolverFluid()->maxIterations();
}

void SphLiquidSolver::setImplicitThermoMaxIterations(int value)
{
    thermoSolverFluid()->setMaxIterations(value);
}

IterativeSolverProperties::StoppingCriterion SphLiquidSolver::implicitThermoStoppingCriterion() const
{
    return thermoSolverFluid()->stoppingCriterion();
}

void SphLiquidSolver::setImplicitThermoStoppingCriterion(IterativeSolverProperties::StoppingCriterion value)
{
    thermoSolverFluid()->setStoppingCriterion(value);
}

double SphLiquidSolver::implicitThermoTolerance() const
{
    return thermoSolverFluid()->tolerance();
}

void SphLiquidSolver::setImplicitThermoTolerance(double value)
{
    thermoSolverFluid()->setTolerance(value);
}

bool SphLiquidSolver::useTemperatureBasedViscosity() const
{
    return thermoSolverFluid()->useTemperatureBasedViscosity();
}

void SphLiquidSolver::setUseTemperatureBasedViscosity(bool on)
{
    thermoSolverFluid()->setUseTemperatureBasedViscosity(on);
}

bool SphLiquidSolver::useTemperatureBasedDensity() const
{
    return thermoSolverFluid()->useTemperatureBasedDensity();
}

void SphLiquidSolver::setUseTemperatureBasedDensity(bool on)
{
    thermoSolverFluid()->setUseTemperatureBasedDensity(on);
}

bool SphLiquidSolver::distanceCorrectionThermo() const
{
    return thermoSolverFluid()->distanceCorrectionThermo();
}

void SphLiquidSolver::setDistanceCorrectionThermo(bool on)
{
    thermoSolverFluid()->setDistanceCorrectionThermo(on);
}

} // namespace Merix::Core
