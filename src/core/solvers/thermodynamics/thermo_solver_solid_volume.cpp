#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"

#include "core/parallel/op_list.h"
#include "core/parallel/parallel_utils.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/thermodynamics/sph_thermodynamic_models.h"
#include "core/solvers/thermodynamics/thermal_interactor_solid_volume.h"
#include "core/solvers/thermodynamics/thermo_solver_explicit_pass.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>
#include <QtCore/QString>

#include <stdexcept>
#include <tuple>

namespace Merix::Core {

ThermoSolverSolidVolume::ThermoSolverSolidVolume(SolidVolumeSolver* owner)
    : ThermoSolver(owner, true)
    , m_solidVolume(owner)
    , m_model(std::make_unique<ThermodynamicModelBase>())
    , m_interactor(std::make_unique<ThermalInteractorSolidVolume>(*this))
{
    m_rowKind = RowKind::SolidVolume;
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
        scales->setFlags(scales->flags() | BufferSet::kFlagReordered | BufferSet::kFlagPersistent);
    m_solidVolume->onColoringChanged();
}

void ThermoSolverSolidVolume::preprocess()
{
    m_model->preprocess(m_solidVolume, this);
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

float ThermoSolverSolidVolume::compileTemperatureChange(unsigned long, const SolidVolumeSolver& other, float sum) const
{
    return sum
        * m_model->effectiveConductivity(
            thermalConductivity(), other.thermoSolverSolidVolume()->thermalConductivity(), false);
}

float ThermoSolverSolidVolume::compileTemperatureChange(unsigned long, const SphLiquidSolver& liquid, float sum) const
{
    return sum
        * m_model->effectiveConductivity(thermalConductivity(), liquid.thermoSolverFluid()->thermalConductivity(), false);
}

float ThermoSolverSolidVolume::compileTemperatureChange(unsigned long, const SphRigid& solid, float sum) const
{
    if (solid.thermodynamicSystemType() != ThermoEnums::ThermodynamicSystemType::ConstantTemperature)
        throwCritical<std::runtime_error>(
            "This function must only be called for a constant-temperature boundary condition!");
    return sum * m_model->effectiveConductivity(thermalConductivity(), thermalConductivity(), true);
}

TemperatureFuncResult ThermoSolverSolidVolume::computeTemperatureChange(
    unsigned long i, const TemperatureAccessor& temperature, bool includeHeatFlux) const
{
    return m_interactor->computeTemperatureChange(i, AccessorTemperatures { temperature }, includeHeatFlux, nullptr);
}

float ThermoSolverSolidVolume::computeMatrixVectorProduct(
    unsigned long i, const VectorAccessor& vector, double timestep) const
{
    return productRow(i, VectorValues<AccessorColumn> { AccessorColumn { vector } }, timestep);
}

std::unique_ptr<ParallelUtils::AbstractQueue> ThermoSolverSolidVolume::computeTemperatureChangeExplicitImpl(
    ParticleWorldState& state)
{
    const ThermalInteractorSolidVolume* interactor = m_interactor.get();
    return explicitPass(state, [this, interactor](std::size_t i, const ParticleSolver** missing) {
        const TemperatureFuncResult r = interactor->computeTemperatureChange(i, ColumnTemperatures {}, true, missing);
        return TemperatureFuncResult { effectiveTemperatureChange(r.first), r.second };
    });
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
