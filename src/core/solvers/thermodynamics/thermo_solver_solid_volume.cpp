#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"

#include "core/parallel/op_list.h"
#include "core/parallel/parallel_utils.h"
#include "core/solvers/solid_volume_solver.h"

#include <tuple>

namespace Merix::Core {

namespace {

const QString kSolidVolumeThermoGroup = QStringLiteral("Thermodynamics");

} // namespace

ThermoSolverSolidVolume::ThermoSolverSolidVolume(SolidVolumeSolver* owner)
    : ThermoConductionSettings({ 55.0, true, ThermoEnums::ConvergenceCriterion::Diffusivity, 0.5 })
    , PropertyHolder(owner, QString())
    , m_solidVolume(owner)
{
    setHeatCapacity(460.0);
    BufferSet& set = owner->particleColumns();
    createTemperatureBuffers(&set);
    // Reordered with the particles and saved with them; the solid volume marks it as static data.
    set.addUniqueBuffer<float>("VolumeScaleFactor", true, &m_volumeScaleFactors, 1.0f);
    m_volumeScaleFactors.buffer()->setFlags(m_volumeScaleFactors.buffer()->flags() | BufferSet::kFlagPersistent);
}

ThermoSolverSolidVolume::~ThermoSolverSolidVolume() = default;

void ThermoSolverSolidVolume::addProperties()
{
    // Registered by name until heat transport brings their texts.
    for (const char* name : { "thermodynamicSystemType", "heatCapacity", "thermalConductivity", "averageConductivity",
             "implicitThermoEnabled", "applyFluidVolumeScaleFactor", "convergenceCriterion",
             "implicitThermoMinIterations", "implicitThermoMaxIterations", "implicitThermoStoppingCriterion",
             "implicitThermoTolerance" }) {
        const QString property = QString::fromLatin1(name);
        addProperty(property, property, kSolidVolumeThermoGroup, QString(), false);
    }
}

void ThermoSolverSolidVolume::addPropertyGroups(const QString& parentGroup)
{
    addChildGroup(kSolidVolumeThermoGroup, parentGroup, false);
}

void ThermoSolverSolidVolume::enableDisableProperties() { }

void ThermoSolverSolidVolume::setThermodynamicSystemType(ThermoEnums::ThermodynamicSystemType type)
{
    ThermoBaseSolver::setThermodynamicSystemType(type);
    BufferSet& set = m_solidVolume->particleColumns();
    const bool on = type != ThermoEnums::ThermodynamicSystemType::None;
    for (const char* name : { "temperature", "temperature_change" })
        if (BufferSet::AbstractBuffer* column = set.findBuffer(name); column && column->isEnabled() != on)
            set.setBufferEnabled(column, on);
}

bool ThermoSolverSolidVolume::temperatureChangeComputationRequired() const
{
    using Type = ThermoEnums::ThermodynamicSystemType;
    const Type type = thermodynamicSystemType();
    return type == Type::Isolated || type == Type::Closed;
}

void ThermoSolverSolidVolume::updateBufferCompressionError()
{
    ThermoBaseSolver::updateBufferCompressionError();
    if (m_volumeScaleFactors.buffer())
        m_volumeScaleFactors.buffer()->setCompressionError(0.0f);
}

void ThermoSolverSolidVolume::setParticleVolumeScaleFactor(unsigned int i, float factor)
{
    ThermoBaseSolver::setParticleVolumeScaleFactor(i, factor);
}

std::unique_ptr<ParallelUtils::AbstractQueue> ThermoSolverSolidVolume::computeTemperatureChangeExplicit(
    double timestep, ParticleWorldState& state)
{
    if (temperatureChangeComputationRequired())
        m_MaximumTimestep_Temperature = timestep;
    return ThermoBaseSolver::computeTemperatureChangeExplicit(timestep, state);
}

void ThermoSolverSolidVolume::setImplicitThermoEnabled(bool value)
{
    m_implicitThermoEnabled = value;
    enableDisableProperties();
}

void ThermoSolverSolidVolume::colorizeTemperatureBased() const
{
    const float* temperatures = this->temperatures().data();
    const auto t = static_cast<float>(temperature());
    float minimum = t;
    float maximum = t;
    if (m_solidVolume->automaticRange())
        std::tie(minimum, maximum) = ParallelUtils::getMinMax(
            m_solidVolume->getNumParticles(), [temperatures](std::size_t i) { return temperatures[i]; });
    m_solidVolume->colorizeParticleArray(
        QStringLiteral("Temperature"), minimum, maximum, [temperatures](unsigned int i) { return temperatures[i]; });
}

} // namespace Merix::Core
