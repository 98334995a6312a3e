#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"

#include "core/parallel/op_list.h"
#include "core/parallel/parallel_utils.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/thermodynamics/sph_thermodynamic_models.h"

#include <QtCore/QDebug>
#include <QtCore/QString>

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
    using Type = ThermoEnums::ThermodynamicSystemType;
    if (type == Type::ConstantTemperature || type == Type::ConstantHeatflux) {
        QString printed;
        QDebug(&printed).nospace().noquote() << type;
        qCritical().noquote() << QStringLiteral("For volume rigid objects, system type ") + printed
                + QStringLiteral(" is not supported.");
        return;
    }
    ThermoBaseSolver::setThermodynamicSystemType(type);
    updateTemperatureBuffers(false, false);
}

void ThermoSolverSolidVolume::updateTemperatureBuffers(bool remove, bool reset)
{
    BufferSet& set = m_solidVolume->particleColumns();
    createOrDeleteTemperatureBuffers(remove, reset, &set, set.numItems());
    if (BufferSet::TypedBuffer<float>* scales = m_volumeScaleFactors.buffer())
        scales->setFlags(scales->flags() | 0x3u);
    m_solidVolume->onColoringChanged();
}

void ThermoSolverSolidVolume::preprocess()
{
    m_model->preprocess(m_solidVolume, this);
}

void ThermoSolverSolidVolume::enableDisableProperties()
{
    ThermoSolver::enableDisableProperties();
    // The solid volume shows its system type itself.
    setShowInPropertyEditor("thermodynamics", false);
    setShowInPropertyEditor("thermodynamicSystemType", false);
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
