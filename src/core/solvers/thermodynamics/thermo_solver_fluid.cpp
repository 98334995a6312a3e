#include "core/solvers/thermodynamics/thermo_solver_fluid.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/property_meta_info.h"
#include "core/objects/quantity_info.h"
#include "core/parallel/op_list.h"
#include "core/parallel/parallel_utils.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/solvers/thermodynamics/air_interactor.h"
#include "core/solvers/thermodynamics/particle_interactor.h"
#include "core/solvers/thermodynamics/thermo_solver_explicit_pass.h"
#include "core/solvers/viscosity/wall_function.h"
#include "core/units/unit.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaEnum>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>
#include <tuple>

namespace Merix::Core {

namespace {

using Type = ThermoEnums::ThermodynamicSystemType;

const QString kThermoGroup = QStringLiteral("Thermodynamics");

} // namespace

ThermoSolverFluid::ThermoSolverFluid(SphLiquidSolver* owner)
    : ThermoSolver(owner)
    , m_liquid(owner)
    , m_model(std::make_unique<ThermodynamicModelBase>())
    , m_interactor(std::make_unique<ParticleInteractor>(this))
    , m_airInteractor(std::make_unique<AirInteractor>(this))
{
    m_rowKind = RowKind::Fluid;
}

ThermoSolverFluid::~ThermoSolverFluid() = default;

// Columns and system type.

void ThermoSolverFluid::setThermodynamicSystemType(Type type)
{
    if (type == Type::ConstantTemperature || type == Type::ConstantHeatflux) {
        const char* key = QMetaEnum::fromType<Type>().valueToKey(static_cast<int>(type));
        qCritical().noquote() << QStringLiteral("For fluid objects, system type ") + QString::fromLatin1(key)
                + QStringLiteral(" is not supported.");
    } else {
        ThermoBaseSolver::setThermodynamicSystemType(type);
    }
    if (thermodynamicSystemType() != Type::None && m_liquid->performEvaporation())
        qCritical() << "Active evaporation detected, which prevents the thermodynamics to be computed. Please switch "
                       "off the evaporation solver.";
    updateTemperatureBuffers(false, false);
    m_liquid->enableDisableProperties();
}

void ThermoSolverFluid::updateTemperatureBuffers(bool remove, bool reset)
{
    BufferSet& set = m_liquid->particleColumns();
    createOrDeleteTemperatureBuffers(remove, reset, &set, set.numItems());
    m_liquid->updateOnSurfaceBuffer(false);
    m_liquid->onColoringChanged();
}

bool ThermoSolverFluid::temperatureChangeComputationRequired() const
{
    const Type type = thermodynamicSystemType();
    return type != Type::None && type != Type::ConstantTemperature && type != Type::ConstantHeatflux;
}

// Per-step preparation.

void ThermoSolverFluid::prepareForSimulation()
{
    Node* master = m_liquid->findPhaseMaster();
    m_shearViscosityCurve.fill(master, QStringLiteral("dynamicShearViscosity"));
    m_bulkViscosityCurve.fill(master, QStringLiteral("dynamicBulkViscosity"));
    m_densityCurve.fill(master, QStringLiteral("density"));
}

void ThermoSolverFluid::preprocess()
{
    m_model->preprocess(m_liquid, this);
    updateAirInteraction();
    if (ParticleWorldState* state = m_liquid->sceneWorldState())
        computeTemperatureBasedRestDensities(*state); // runs as the discarded list goes
    if (m_liquid->useThermalWallFunction()) {
        if (!m_wallFunction)
            m_wallFunction = std::make_unique<ThermoWallFunction>(m_liquid);
        m_wallFunction->preprocess();
    }
}

ApparentDynamicViscosity<float> ThermoSolverFluid::mapTemperatureToViscosity(float t) const
{
    return { m_shearViscosityCurve.m_values.empty() ? static_cast<float>(m_liquid->dynamicShearViscosity())
                                                    : m_shearViscosityCurve.getValueInterpolated(t),
        m_bulkViscosityCurve.m_values.empty() ? static_cast<float>(m_liquid->dynamicBulkViscosity())
                                              : m_bulkViscosityCurve.getValueInterpolated(t) };
}

float ThermoSolverFluid::mapTemperatureToDensity(float t) const
{
    return m_densityCurve.m_values.empty() ? static_cast<float>(m_liquid->restDensity())
                                           : m_densityCurve.getValueInterpolated(t);
}

std::unique_ptr<ParallelUtils::AbstractQueue> ThermoSolverFluid::computeTemperatureBasedRestDensities(
    ParticleWorldState& state)
{
    if (thermodynamicSystemType() == Type::None || !m_useTemperatureBasedDensity
        || !temperatures().buffer() || !temperatures().buffer()->isEnabled()) {
        m_liquid->setUsePerParticleRestDensity(false, true);
        return nullptr;
    }
    m_liquid->setUsePerParticleRestDensity(true, true);
    auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    float* densities = m_liquid->particleColumns().getTypedBuffer<float>("restDensity")->typedData();
    const float* t = temperatures().data();
    m_liquid->mapSimulationParticles(state, { "restDensity" }, {}, list,
        [this, densities, t](std::size_t i) { densities[i] = mapTemperatureToDensity(t[i]); });
    return list;
}

// Conduction.

const Kernel::CubicSplineKernel& ThermoSolverFluid::fluidInteractionKernel() const
{
    return m_liquid->cubicSplineKernels().own();
}

const Kernel::CubicSplineKernel& ThermoSolverFluid::rigidInteractionKernel() const
{
    return m_liquid->cubicSplineKernels().boundary();
}

float ThermoSolverFluid::effectiveTemperatureChange(float rate) const
{
    return static_cast<float>(static_cast<double>(rate) / (m_liquid->restDensity() * heatCapacity()));
}

float ThermoSolverFluid::compileTemperatureChange(unsigned long, const SphLiquidSolver& other, float sum) const
{
    return sum * m_model->effectiveConductivity(thermalConductivity(), other.thermoSolverFluid()->thermalConductivity(), false);
}

float ThermoSolverFluid::compileTemperatureChange(unsigned long, const SolidVolumeSolver& other, float sum) const
{
    return sum
        * m_model->effectiveConductivity(
            thermalConductivity(), other.thermoSolverSolidVolume()->thermalConductivity(), false);
}

float ThermoSolverFluid::compileTemperatureChange(unsigned long i, const SphRigid& solid, float sum) const
{
    if (solid.thermodynamicSystemType() != Type::ConstantTemperature)
        throwCritical<std::runtime_error>(
            "This function must only be called for a constant-temperature boundary condition!");
    const double k = solid.useThermalWallFunction() && m_wallFunction ? m_wallFunction->apparentConductivity(i)
                                                                      : thermalConductivity();
    return (m_model->effectiveConductivity(k, k, true) * sum) * noGapCorrectionFactor();
}

float ThermoSolverFluid::noGapCorrectionFactor() const
{
    if (!m_liquid->noBoundaryGap() || distanceCorrectionThermo())
        return 1.0f;
    return static_cast<float>(kNoGapDistanceFactor) * 2.0f;
}

TemperatureFuncResult ThermoSolverFluid::computeTemperatureChange(
    unsigned long i, const TemperatureAccessor& temperature, bool includeHeatFlux) const
{
    // The explicit rate with the air's share: the implicit solve takes its right-hand side from here.
    TemperatureFuncResult r
        = m_interactor->computeTemperatureChange(i, AccessorTemperatures { temperature }, includeHeatFlux, nullptr);
    r += m_airInteractor->computeTemperatureChange(i, temperature);
    return r;
}

void ThermoSolverFluid::computeTemperatureChangePreprocess()
{
    m_airInteractor->prepare(m_hasAirInteraction && m_liquid->thermallyInteractsWithOtherObjects());
}

float ThermoSolverFluid::computeMatrixVectorProduct(unsigned long i, const VectorAccessor& vector, double timestep) const
{
    return productRow(i, VectorValues<AccessorColumn> { AccessorColumn { vector } }, timestep);
}

std::unique_ptr<ParallelUtils::AbstractQueue> ThermoSolverFluid::computeTemperatureChangeExplicitImpl(
    ParticleWorldState& state)
{
    const ParticleInteractor* interactor = m_interactor.get();
    const AirInteractor* air = m_airInteractor.get();
    return explicitPass(state, [this, interactor, air](std::size_t i, const ParticleSolver** missing) {
        TemperatureFuncResult r = interactor->computeTemperatureChange(i, ColumnTemperatures {}, true, missing);
        r += air->computeTemperatureChange(
            i, [](const ThermoBaseSolver* solver, unsigned long j) { return solver->temperatures().data()[j]; });
        return TemperatureFuncResult { effectiveTemperatureChange(r.first), r.second };
    });
}

// Settings and display.

void ThermoSolverFluid::colorizeTemperatureBased() const
{
    const float* temperatures = this->temperatures().data();
    const std::size_t count = this->temperatures().buffer() ? this->temperatures().buffer()->size() : 0;
    float minimum = std::numeric_limits<float>::max();
    float maximum = std::numeric_limits<float>::lowest();
    if (m_liquid->automaticRange())
        std::tie(minimum, maximum)
            = ParallelUtils::getMinMax(count, [temperatures](std::size_t i) { return temperatures[i]; });
    m_liquid->colorizeParticleArray(
        QStringLiteral("Temperature"), minimum, maximum, [temperatures](unsigned int i) { return temperatures[i]; });
}

std::vector<Air*> ThermoSolverFluid::thermalAirObjects() const
{
    std::vector<Air*> airs = m_liquid->getActiveAndUpdatedAirObjects();
    std::erase_if(airs, [](const Air* air) { return !air->thermodynamicsEnabled(); });
    return airs;
}

void ThermoSolverFluid::updateAirInteraction()
{
    const bool interaction = m_liquid->thermallyInteractsWithOtherObjects() && !thermalAirObjects().empty();
    if (interaction == m_hasAirInteraction)
        return;
    m_hasAirInteraction = interaction;
    m_liquid->updateOnSurfaceBuffer(false);
}

void ThermoSolverFluid::addProperties()
{
    // The liquid declares the Qt properties; the system type is registered first so that the conduction
    // settings can narrow the types it offers.
    addProperty(QStringLiteral("thermodynamicSystemType"), QStringLiteral("thermodynamicSystemType"), kThermoGroup,
        QString(), false);
    ThermoSolver::addProperties();
    addProperty(QStringLiteral("useTemperatureBasedViscosity"), QStringLiteral("temp. based viscosity"), kThermoGroup,
        QStringLiteral("If on, the viscosity can be keyframed based on the temperature."), false);
    addProperty(QStringLiteral("useTemperatureBasedDensity"), QStringLiteral("temp. based density"), kThermoGroup,
        QStringLiteral("If on, the density can be keyframed based on the temperature."), false);
    addProperty(QStringLiteral("distanceCorrectionThermo"), QStringLiteral("distance correction thermo"),
        QStringLiteral("Interface Handling"),
        QStringLiteral("If true, the distance at the solid interface is corrected to enforce resolution independency."),
        false);
    PropertyMetaInfo* density
        = addProperty(QStringLiteral("density"), QStringLiteral("density"), QStringLiteral("Physics"), QString(), true);
    density->m_QuantityInfo = Properties::QuantityInfo(Units::Unit(units::density::kilograms_per_cubic_meter {}),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::Positive));
}

void ThermoSolverFluid::enableDisableProperties()
{
    ThermoSolver::enableDisableProperties();
    const bool active = thermodynamicSystemType() != Type::None;
    for (const char* name : { "useTemperatureBasedViscosity", "useTemperatureBasedDensity", "implicitThermoEnabled",
             "distanceCorrectionThermo" })
        enableDisableProperty(QString::fromLatin1(name), active, false);
}

void ThermoSolverFluid::setUseTemperatureBasedViscosity(bool value)
{
    m_useTemperatureBasedViscosity = value;
    m_liquid->enableDisableProperties();
}

void ThermoSolverFluid::setUseTemperatureBasedDensity(bool value)
{
    m_useTemperatureBasedDensity = value;
    m_liquid->enableDisableProperties();
}

} // namespace Merix::Core
