#include "core/solvers/thermodynamics/thermo_solver_fluid.h"

#include "core/objects/property_meta_info.h"
#include "core/parallel/parallel_utils.h"
#include "core/solvers/sph_liquid_solver.h"

#include <tuple>

namespace Merix::Core {

namespace {

const QString kThermoGroup = QStringLiteral("Thermodynamics");

} // namespace

ThermoSolverFluid::ThermoSolverFluid(SphLiquidSolver* owner)
    : ThermoConductionSettings({ 0.5918, false, ThermoEnums::ConvergenceCriterion::PairwiseTempDiff, 0.01 })
    , PropertyHolder(owner, QString())
    , m_liquid(owner)
{
    createTemperatureBuffers(&owner->particleColumns());
}

ThermoSolverFluid::~ThermoSolverFluid() = default;

void ThermoSolverFluid::colorizeTemperatureBased() const
{
    const float* temperatures = this->temperatures().data();
    float minimum = 25.0f;
    float maximum = 25.0f;
    if (m_liquid->automaticRange())
        std::tie(minimum, maximum) = ParallelUtils::getMinMax(
            m_liquid->getNumParticles(), [temperatures](std::size_t i) { return temperatures[i]; });
    m_liquid->colorizeParticleArray(
        QStringLiteral("Temperature"), minimum, maximum, [temperatures](unsigned int i) { return temperatures[i]; });
}

void ThermoSolverFluid::updateAirInteraction()
{
    using Type = ThermoEnums::ThermodynamicSystemType;
    const Type type = thermodynamicSystemType();
    const bool exchanges = type == Type::Closed || type == Type::ConstantTemperature || type == Type::ConstantHeatflux;
    const bool interaction = exchanges && !m_liquid->getActiveAndUpdatedAirObjects().empty();
    if (interaction == m_hasAirInteraction)
        return;
    m_hasAirInteraction = interaction;
    m_liquid->updateOnSurfaceBuffer(false);
}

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
