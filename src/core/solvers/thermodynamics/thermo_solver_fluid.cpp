#include "core/solvers/thermodynamics/thermo_solver_fluid.h"

#include "core/objects/property_meta_info.h"
#include "core/solvers/sph_liquid_solver.h"

namespace Merix::Core {

namespace {

const QString kThermoGroup = QStringLiteral("Thermodynamics");

} // namespace

ThermoSolverFluid::ThermoSolverFluid(SphLiquidSolver* owner)
    : PropertyHolder(owner, QString())
    , m_liquid(owner)
{
    createTemperatureBuffers(&owner->particleColumns());
}

ThermoSolverFluid::~ThermoSolverFluid() = default;

void ThermoSolverFluid::addProperties()
{
    // Registered by name until heat transport brings their texts.
    for (const char* name : { "thermodynamicSystemType", "heatCapacity", "thermalConductivity", "averageConductivity",
             "implicitThermoEnabled", "applyFluidVolumeScaleFactor", "convergenceCriterion",
             "implicitThermoMinIterations", "implicitThermoMaxIterations", "implicitThermoStoppingCriterion",
             "implicitThermoTolerance", "useTemperatureBasedViscosity", "useTemperatureBasedDensity",
             "distanceCorrectionThermo", "density" }) {
        const QString property = QString::fromLatin1(name);
        addProperty(property, property, kThermoGroup, QString(), false);
    }
}

void ThermoSolverFluid::addPropertyGroups(const QString& parentGroup)
{
    addChildGroup(kThermoGroup, parentGroup, false);
}

void ThermoSolverFluid::enableDisableProperties() { }

void ThermoSolverFluid::setImplicitThermoEnabled(bool value)
{
    m_implicitThermoEnabled = value;
    enableDisableProperties();
}

} // namespace Merix::Core
