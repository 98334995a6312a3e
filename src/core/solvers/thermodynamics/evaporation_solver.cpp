#include "core/solvers/thermodynamics/evaporation_solver.h"

#include "core/scene/scene.h"
#include "core/scene/scene_state.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/utility/error_reporting.h"
#include "core/utility/string_utils.h"

#include <QtCore/QDebug>

#include <limits>

namespace Merix::Core {

namespace {

const QString kEvaporationGroup = QStringLiteral("Evaporation");
constexpr const char* kDependentProperties[] = { "anisothermal", "evapPrefactor", "evapPrefactorWindspeed",
    "maxEvapThicknessPerTimestep", "equilibrationDuration", "evpCompMethod", "equilibrationPhase" };

} // namespace

EvaporationSolver::EvaporationSolver(SphLiquidSolver* owner)
    : PropertyHolder(owner, QString())
    , m_liquid(owner)
{ }

EvaporationSolver::~EvaporationSolver() = default;

void EvaporationSolver::addProperties()
{
    // Registered by name until evaporation brings their texts.
    addProperty(
        QStringLiteral("performEvaporation"), QStringLiteral("performEvaporation"), kEvaporationGroup, QString(), true);
    for (const char* name : kDependentProperties) {
        const QString property = QString::fromLatin1(name);
        addProperty(property, property, kEvaporationGroup, QString(), false);
    }
}

void EvaporationSolver::addPropertyGroups(const QString& parentGroup)
{
    addChildGroup(kEvaporationGroup, parentGroup, false);
}

void EvaporationSolver::enableDisableProperties()
{
    for (const char* name : kDependentProperties)
        setShowInPropertyEditor(name, m_performEvaporation);
}

void EvaporationSolver::setPerformEvaporation(bool on)
{
    m_performEvaporation = on;
    enableDisableProperties();
}

void EvaporationSolver::setAnisothermal(bool on)
{
    m_anisothermal = on;
    enableDisableProperties();
}

void EvaporationSolver::setEquilibrationPhase(EquilibrationPhase phase)
{
    m_equilibrationPhase = phase;
    enableDisableProperties();
}

void EvaporationSolver::updatePerformEvaporation()
{
    if (!m_performEvaporation || m_liquid->airInputSlot().size() != 0)
        return;
    logCritical("There is no air object connected to the evaporation solver anymore. Evaporation will not work in "
                "this configuration");
    setPerformEvaporation(false);
}

bool EvaporationSolver::onlyEvaporationRequired() const
{
    return m_performEvaporation && !m_liquid->thermodynamicsActive();
}

void EvaporationSolver::prepareForSimulation()
{
    m_activeFactorHelpers.clear();
    m_factorHelpers.clear();
    m_liquid->airInputSlot().forEachConnectedObject(
        [this](Air* air) { m_factorHelpers.push_back(std::make_unique<EvaporationFactorHelper>(air)); });
    m_noParticlesReported = false;
}

bool EvaporationSolver::isIsothermalFluid() const
{
    const ThermoSolverFluid* thermo = m_liquid->thermoSolverFluid();
    const BufferSet::AbstractBuffer* column = thermo ? thermo->temperatures().buffer() : nullptr;
    return !column || !column->isEnabled();
}

void EvaporationSolver::computeEvaporationFactor(EvaporationFactorHelper& record, const Air& air) const
{
    const ThermoSolverFluid* thermo = m_liquid->thermoSolverFluid();
    const double liquidTemperature = thermo ? thermo->temperature() : 25.0;
    record.m_waterVaporPressure = equilibriumVaporPressure(air.temperature()) * air.relativeHumidity() / 100.0;
    record.m_massTransferFactor
        = (m_evapPrefactor + m_evapPrefactorWindspeed * air.windSpeed()) * 0.622 / air.pressure();
    record.m_stepFactor = record.m_massTransferFactor * record.m_timeFactor
        * (equilibriumVaporPressure(liquidTemperature) - record.m_waterVaporPressure);
}

void EvaporationSolver::preprocessEvaporationFactors(double timestep)
{
    m_isothermal = isIsothermalFluid();
    m_activeFactorHelpers.clear();
    for (const std::unique_ptr<EvaporationFactorHelper>& record : m_factorHelpers) {
        if (!record->m_air || !record->m_air->isActive(true) || record->condensating())
            continue;
        record->m_timeFactor = timestep / 3600.0;
        computeEvaporationFactor(*record, *record->m_air);
        if (m_isothermal && record->m_stepFactor < 0.0)
            record->markCondensating();
        m_activeFactorHelpers.push_back(record.get());
    }
}

void EvaporationSolver::postprocessEvaporationFactors()
{
    for (const EvaporationFactorHelper* record : m_activeFactorHelpers) {
        if (!record->condensating())
            continue;
        const Scene* scene = m_liquid->scene();
        const double time = scene ? scene->sceneState().m_time : 0.0;
        qCritical().noquote() << QStringLiteral("At time ")
                + StringUtils::timeToString(time, StringUtils::Auto, 0, StringUtils::Seconds, 4)
                + QStringLiteral(": The temperature differences of objects ") + record->m_air->objectName()
                + QStringLiteral(" and ") + m_liquid->objectName()
                + QStringLiteral(" and the relative humidity in the air lead to a negative evaporation factor. For "
                                 "the remaining simulation, these objects do not exchange mass with each other.");
    }
    if (m_temperatureOutOfRange.load(std::memory_order_relaxed))
        qCritical().noquote() << QString::fromUtf8(
            "You chose to employ the Magnus formula to compute the equilibrium vapor pressure which is only valid "
            "for temperatures in the range [-45, 60] \u00b0C!");
}

double EvaporationSolver::computeRequiredTimestepForEvaporation() const
{
    return std::numeric_limits<double>::max();
}

} // namespace Merix::Core
