#include "core/solver_components/thermo_solver_rigid.h"

#include "core/parallel/parallel_utils.h"
#include "core/particles/particle_array.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/sph_thermodynamic_models.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaEnum>

#include <algorithm>
#include <tuple>

namespace Merix::Core {

namespace {

using Type = ThermoEnums::ThermodynamicSystemType;

constexpr const char* kTemperatureColumn = "temperature";
constexpr const char* kHeatFluxColumn = "Heat flux";

bool isRefused(Type type)
{
    return type == Type::Isolated || type == Type::Closed;
}

} // namespace

ThermoSolverRigid::ThermoSolverRigid(SphRigid* solid)
    : ThermoBaseSolver(solid)
    , m_solid(solid)
{ }

ThermoSolverRigid::~ThermoSolverRigid()
{
    m_temperatureBuffer.bind(nullptr);
    m_heatFluxBuffer.bind(nullptr);
    m_volumeScaleFactors.bind(nullptr);
}

void ThermoSolverRigid::setThermodynamicSystemType(Type type)
{
    if (isRefused(type)) {
        const char* key = QMetaEnum::fromType<Type>().valueToKey(static_cast<int>(type));
        qCritical().noquote() << QStringLiteral("For solid objects system type ") + QString::fromLatin1(key)
                + QStringLiteral(" is currently not supported. Choose 'constant temperature', 'constant heat flux' "
                                 "or 'none'.");
        type = isRefused(thermodynamicSystemType()) ? Type::None : thermodynamicSystemType();
    }
    ThermoBaseSolver::setThermodynamicSystemType(type);
    updateTemperatureBuffers(false, false);
    updateHeatFluxBuffer(false, false);
    m_solid->enableDisableProperties();
}

void ThermoSolverRigid::setTemperature(double value, bool force)
{
    ThermoBaseSolver::setTemperature(value, force);
    updateTemperatureBuffers(false, true);
}

void ThermoSolverRigid::setHeatFlux(double value, bool)
{
    m_heatFlux = value;
    updateHeatFluxBuffer(false, true);
}

void ThermoSolverRigid::createBoundaryBuffers(RigidParticleSubsampling& cell) const
{
    BufferSet& set = cell.particleSet();
    for (const auto& [name, value] :
        { std::pair { kTemperatureColumn, temperature() }, { kHeatFluxColumn, m_heatFlux } })
        if (!set.findBuffer(name)) {
            BufferSet::TypedBuffer<float>* column
                = set.addDisabledUniqueBuffer<float>(name, true, nullptr, static_cast<float>(value));
            column->setFlags((column->flags() | kThermalColumnFlags) & ~RigidParticleSubsampling::kFlagFrameExtension);
        }
}

void ThermoSolverRigid::bindBaseCell()
{
    const UniformRigidSampling* base = m_solid->samplings().empty() ? nullptr : m_solid->samplings().front().get();
    RigidParticleSubsampling* cell = base && base->numSubsamplings() > 0 ? base->getSubsampling(0) : nullptr;
    m_baseCell = cell;
    if (!cell) {
        m_temperatureBuffer.bind(nullptr);
        m_heatFluxBuffer.bind(nullptr);
        m_volumeScaleFactors.bind(nullptr);
        return;
    }
    createBoundaryBuffers(*cell);
    BufferSet& set = cell->particleSet();
    if (auto* column = set.getTypedBuffer<float>(kTemperatureColumn); column != m_temperatureBuffer.buffer())
        m_temperatureBuffer.bind(column);
    if (auto* column = set.getTypedBuffer<float>(kHeatFluxColumn); column != m_heatFluxBuffer.buffer())
        m_heatFluxBuffer.bind(column);
    if (auto* column = set.getTypedBuffer<float>("VolumeScaleFactor", true); column != m_volumeScaleFactors.buffer())
        m_volumeScaleFactors.bind(column);
}

void ThermoSolverRigid::updateBuffer(BufferSet::TypedBufferRef<float>& handle, bool on, double value, bool refill)
{
    BufferSet::TypedBuffer<float>* column = handle.buffer();
    if (!column)
        return;
    const auto uniform = static_cast<float>(value);
    column->setDefaultValue(uniform);
    if (!on) {
        if (column->isEnabled())
            m_baseCell->particleSet().setBufferEnabled(column, false);
        return;
    }
    if (!column->isEnabled()) {
        // Enabling sizes the column with default items, which are the uniform value now.
        m_baseCell->particleSet().setBufferEnabled(column, true);
        return;
    }
    if (refill)
        std::fill(column->typedData(), column->typedData() + column->size(), uniform);
}

void ThermoSolverRigid::updateTemperatureBuffers(bool disable, bool refill)
{
    bindBaseCell();
    updateBuffer(
        m_temperatureBuffer, !disable && thermodynamicSystemType() == Type::ConstantTemperature, temperature(), refill);
}

void ThermoSolverRigid::updateHeatFluxBuffer(bool disable, bool refill)
{
    bindBaseCell();
    updateBuffer(m_heatFluxBuffer, !disable && thermodynamicSystemType() == Type::ConstantHeatflux, m_heatFlux, refill);
}

void ThermoSolverRigid::updateBoundaryConditionBuffers(bool force)
{
    updateTemperatureBuffers(false, force);
    updateHeatFluxBuffer(false, force);
}

void ThermoSolverRigid::colorizeThermalBoundaryTypeBased()
{
    bindBaseCell();
    BufferSet::TypedBuffer<float>* column = nullptr;
    QString label;
    float minimum = 0.0f;
    float maximum = 0.0f;
    if (BufferSet::TypedBuffer<float>* t = m_temperatureBuffer.buffer(); t && t->isEnabled()) {
        column = t;
        label = QStringLiteral("Temperature");
        minimum = maximum = 25.0f;
    } else if (BufferSet::TypedBuffer<float>* q = m_heatFluxBuffer.buffer(); q && q->isEnabled()) {
        column = q;
        label = QStringLiteral("Heat flux");
    }
    if (!column)
        return;
    const float* values = column->typedData();
    const std::size_t count = column->size();
    if (m_solid->automaticRange() && count > 0)
        std::tie(minimum, maximum) = ParallelUtils::getMinMax(count, [values](std::size_t i) { return values[i]; });
    const ParticleArray* base = m_baseCell;
    m_solid->colorizeGeneric(label, minimum, maximum, [values, count, base](ParticleArray& array, unsigned int i) {
        return &array == base && i < count ? values[i] : 0.0f;
    });
}

const ThermodynamicModelBase& ThermoSolverRigid::getThermoModelImpl() const
{
    throwCritical<std::runtime_error>("No thermo model implementation for rigids!");
}

float ThermoSolverRigid::compileTemperatureChange(unsigned long, const ThermoBaseSolver* partner, float kernelSum) const
{
    if (thermodynamicSystemType() != Type::ConstantTemperature)
        throwCritical<std::runtime_error>(
            "This function must only be called for a constant-temperature boundary condition!");
    const double k = partner->thermalConductivity();
    return kernelSum * partner->getThermoModelImpl().effectiveConductivity(k, k, true);
}

float ThermoSolverRigid::compileTemperatureChange(const SphLiquidSolver& liquid, float kernelSum, float conductivity) const
{
    const double k = static_cast<double>(conductivity);
    return liquid.thermoSolverFluid()->getThermoModelImpl().effectiveConductivity(k, k, true) * kernelSum;
}

} // namespace Merix::Core
