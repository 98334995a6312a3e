#include "core/solvers/viscosity/viscosity_solver.h"

#include "core/solvers/sph_liquid_solver.h"

namespace Merix::Core {

namespace {

const QString kImplicitViscosityGroup = QStringLiteral("Implicit Viscosity");
constexpr const char* kSettings[]
    = { "MinIterations", "MaxIterations", "StoppingCriterion", "Tolerance", "AfterPressure", "SolverInitialization" };

} // namespace

ViscositySolver::ViscositySolver(SphLiquidSolver* owner, const QString& name)
    : PropertyHolder(owner, name)
    , m_liquid(owner)
{ }

ViscositySolver::~ViscositySolver() = default;

void ViscositySolver::addProperties()
{
    // Registered by name until the implicit solve brings their texts.
    const auto add = [this](const QString& suffix, bool keyable) {
        const QString property = prefixedPropertyName(suffix);
        addProperty(property, property, kImplicitViscosityGroup, QString(), keyable);
    };
    add(QStringLiteral("Enabled"), false);
    for (const char* suffix : kSettings)
        add(QString::fromLatin1(suffix), false);
}

void ViscositySolver::addPropertyGroups(const QString& parentGroup)
{
    addChildGroup(kImplicitViscosityGroup, parentGroup, false);
}

void ViscositySolver::enableDisableProperties()
{
    for (const char* suffix : kSettings)
        setShowInPropertyEditor(prefixedPropertyName(QString::fromLatin1(suffix)).toLatin1().constData(), m_enabled);
}

void ViscositySolver::setEnabled(bool on)
{
    m_enabled = on;
    enableDisableProperties();
}

void ViscositySolver::prepareUpdate()
{
    if (m_enabled && !m_hasImplementation)
        m_hasImplementation = true;
}

} // namespace Merix::Core
