#include "core/solvers/thermodynamics/evaporation_solver.h"

#include "core/solvers/sph_liquid_solver.h"
#include "core/utility/error_reporting.h"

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

double EvaporationSolver::computeRequiredTimestepForEvaporation() const
{
    return std::numeric_limits<double>::max();
}

} // namespace Merix::Core
