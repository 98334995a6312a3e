#include "core/solver_components/thermo_base_solver.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/parallel/op_list.h"
#include "core/units/unit.h"
#include "core/units/unit_types.h"

namespace Merix::Core {

namespace {

/// Enabling sizes the column with default items; an enabled one is refilled on `reset`.
void enableColumn(BufferSet* set, BufferSet::AbstractBuffer* column, bool reset)
{
    if (!column)
        return;
    if (!column->isEnabled())
        set->setBufferEnabled(column, true);
    else if (reset)
        column->resetData();
}

void disableColumn(BufferSet* set, BufferSet::AbstractBuffer* column)
{
    if (column && column->isEnabled())
        set->setBufferEnabled(column, false);
}

const QString kThermodynamicsGroup = QStringLiteral("Thermodynamics");
const QString kThermoSolverGroup = QStringLiteral("Thermo Solver");
const QString kInterfaceGroup = QStringLiteral("Interface Handling");

} // namespace

ThermoBaseSolver::ThermoBaseSolver(Object* owner)
    : IterativeSolverProperties(owner, QStringLiteral("implicitThermo"), kThermoSolverGroup)
{ }

ThermoBaseSolver::~ThermoBaseSolver()
{
    m_temperatures.bind(nullptr);
    m_temperatureChanges.bind(nullptr);
}

void ThermoBaseSolver::addProperties()
{
    using Properties::FloatingPointRange;
    using Properties::QuantityInfo;
    using Properties::RangeType;
    PropertyMetaInfo* info = addProperty(QStringLiteral("heatCapacity"), QStringLiteral("heat capacity"),
        kThermodynamicsGroup, QStringLiteral("The specific isobaric mass heat capacity."), true);
    info->m_QuantityInfo = QuantityInfo(Units::Unit(Units::Types::JoulesPerKilogramKelvin {}),
        FloatingPointRange<double>::fromType(RangeType::NonNegative));
    info = addProperty(QStringLiteral("thermalConductivity"), QStringLiteral("thermal conductivity"),
        kThermodynamicsGroup, QStringLiteral("The property of a material to conduct heat."), true);
    info->m_QuantityInfo = QuantityInfo(Units::Unit(Units::Types::WattsPerMeterKelvin {}),
        FloatingPointRange<double>::fromType(RangeType::NonNegative));
    addProperty(QStringLiteral("averageConductivity"), QStringLiteral("average conductivity"), kInterfaceGroup,
        QStringLiteral("If true, the average conductivity at the interface is taken, otherwise two times the product "
                       "over sum as proposed by Monaghan."),
        false);
    IterativeSolverProperties::addProperties();
}

void ThermoBaseSolver::addPropertyGroups(const QString& parentGroup)
{
    addPropertyGroup(kThermodynamicsGroup, parentGroup);
    addPropertyGroup(kThermoSolverGroup, kThermodynamicsGroup);
    addPropertyGroup(kInterfaceGroup, kThermodynamicsGroup);
}

void ThermoBaseSolver::enableDisableProperties()
{
    const bool active = m_systemType != ThermoEnums::ThermodynamicSystemType::None;
    for (const char* name : { "heatCapacity", "thermalConductivity", "averageConductivity" })
        enableDisableProperty(QString::fromLatin1(name), active, false);
    enableDisablePropertyGroup(kThermoSolverGroup, active && m_implicitThermoEnabled);
}

void ThermoBaseSolver::setImplicitThermoEnabled(bool value)
{
    m_implicitThermoEnabled = value;
    enableDisableProperties();
}

bool ThermoBaseSolver::temperatureChangeComputationRequired() const
{
    using Type = ThermoEnums::ThermodynamicSystemType;
    return m_systemType != Type::None && m_systemType != Type::ConstantTemperature
        && m_systemType != Type::ConstantHeatflux;
}

void ThermoBaseSolver::updateBufferCompressionError()
{
    if (BufferSet::TypedBuffer<float>* column = m_temperatures.buffer(); column && column->isEnabled())
        column->setCompressionError(0.0f);
}

std::unique_ptr<ParallelUtils::AbstractQueue> ThermoBaseSolver::computeTemperatureChangeExplicit(
    double, ParticleWorldState&)
{
    return nullptr;
}

void ThermoBaseSolver::createTemperatureBuffers(BufferSet* set)
{
    set->addDisabledUniqueBuffer<float>("temperature_change", false, &m_temperatureChanges, 0.0f);
    set->addDisabledUniqueBuffer<float>("temperature", true, &m_temperatures, static_cast<float>(m_temperature));
    m_temperatures.buffer()->setFlags(m_temperatures.buffer()->flags() | 0x1au);
}

void ThermoBaseSolver::setPreventTemperatureBufferDeletion(bool prevent)
{
    m_preventTemperatureBufferDeletion = prevent;
    updateTemperatureBuffers(false, false);
}

void ThermoBaseSolver::createOrDeleteTemperatureBuffers(bool remove, bool reset, BufferSet* set, std::size_t count)
{
    using Type = ThermoEnums::ThermodynamicSystemType;
    BufferSet::TypedBuffer<float>* temperatures = m_temperatures.buffer();
    BufferSet::TypedBuffer<float>* changes = m_temperatureChanges.buffer();
    const bool none = m_systemType == Type::None;
    if (temperatures)
        temperatures->setDefaultValue(static_cast<float>(m_temperature));
    if (remove) {
        disableColumn(set, changes);
        disableColumn(set, temperatures);
    } else if (none) {
        disableColumn(set, changes);
        if (m_preventTemperatureBufferDeletion)
            enableColumn(set, temperatures, reset);
        else
            disableColumn(set, temperatures);
    } else {
        enableColumn(set, changes, reset);
        enableColumn(set, temperatures, reset);
    }
    if (set->numItems() != count)
        set->resize(count);
}

} // namespace Merix::Core
