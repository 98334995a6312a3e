#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"

#include "core/parallel/op_list.h"
#include "core/parallel/parallel_utils.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/thermodynamics/sph_thermodynamic_models.h"

#include <tuple>

namespace Merix::Core {

ThermoSolverSolidVolume::ThermoSolverSolidVolume(SolidVolumeSolver* owner)
    : ThermoSolver(owner, true)
    , m_solidVolume(owner)
    , m_model(std::make_unique<ThermodynamicModelBase>())
{
    setHeatCapacity(460.0);
    setThermalConductivity(55.0);
}

ThermoSolverSolidVolume::~ThermoSolverSolidVolume() = default;

void ThermoSolverSolidVolume::addProperties()
{
    // The solid volume declares the Qt properties.
    addProperty(QStringLiteral("thermodynamicSystemType"), QStringLiteral("thermodynamicSystemType"),
        QStringLiteral("Thermodynamics"), QString(), false);
    ThermoSolver::addProperties();
}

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

float ThermoSolverSolidVolume::effectiveTemperatureChange(float rate) const
{
    return static_cast<float>(static_cast<double>(rate) / (m_solidVolume->restDensity() * heatCapacity()));
}

std::unique_ptr<ParallelUtils::AbstractQueue> ThermoSolverSolidVolume::computeTemperatureChangeExplicit(
    double timestep, ParticleWorldState& state)
{
    if (temperatureChangeComputationRequired())
        m_MaximumTimestep_Temperature = timestep;
    return ThermoBaseSolver::computeTemperatureChangeExplicit(timestep, state);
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
