#include "core/solvers/thermodynamics/thermo_solver.h"

#include "core/objects/property_meta_info.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/krylov/multiphase_cg_solver.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/particle_solver_impl.h"
#include "core/solvers/sph_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_explicit_pass.h"
#include "core/statistics/statistic_register_item.h"
#include "core/units/unit_types.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>
#include <utility>

namespace Merix::Core {

namespace {

using Type = ThermoEnums::ThermodynamicSystemType;

const QString kSolverThermodynamicsGroup = QStringLiteral("Thermodynamics");
const QString kSolverInterfaceGroup = QStringLiteral("Interface Handling");

const StatisticMetaInfo::Identifier kTimingIdentifier("Implicit Thermo Solver", StatisticType::None());
const StatisticMetaInfo::Identifier kIterationsIdentifier("Thermal Solver Iterations", StatisticType::None());

} // namespace

ThermoSolver::ThermoSolver(ParticleSolver* owner)
    : ThermoSolver(owner, false)
{ }

ThermoSolver::ThermoSolver(ParticleSolver* owner, bool staticVolumeScaleFactors)
    : ThermoBaseSolver(owner)
    , m_owner(owner)
    , m_staticVolumeScaleFactors(staticVolumeScaleFactors)
{
    m_tolerance = 0.5;
    BufferSet* set = &owner->particleColumns();
    createTemperatureBuffers(set);
    if (staticVolumeScaleFactors) {
        // Part of a solid's mass: reordered and saved with its particles whatever the system type.
        set->addUniqueBuffer<float>("VolumeScaleFactor", true, &m_volumeScaleFactors, 1.0f);
        m_volumeScaleFactors.buffer()->setFlags(m_volumeScaleFactors.buffer()->flags() | BufferSet::kFlagPersistent);
    } else {
        set->addDisabledUniqueBuffer<float>("VolumeScaleFactor", false, &m_volumeScaleFactors, 1.0f);
    }
}

ThermoSolver::~ThermoSolver()
{
    m_volumeScaleFactors.bind(nullptr);
    m_implicitSolver.reset();
}

void ThermoSolver::addProperties()
{
    ThermoBaseSolver::addProperties();
    PropertyMetaInfo* info = addProperty(QStringLiteral("applyFluidVolumeScaleFactor"),
        QStringLiteral("apply solid volume scale factor"), kSolverInterfaceGroup,
        QStringLiteral("If disabled, only the volume scale factors of rigids are considered."), false);
    info->m_Visibility = Visibility::Advanced;
    addProperty(QStringLiteral("convergenceCriterion"), QStringLiteral("convergence criterion"), kSolverThermodynamicsGroup,
        QStringLiteral("For a less conservative criterion, switch to the criterion observing the pairwise "
                       "temperature difference."),
        false);
    addPrefixedProperty(QStringLiteral("Enabled"), QStringLiteral("implicit"), kSolverThermodynamicsGroup,
        QStringLiteral("If true, thermodynamics is solved in an implicit way."), false);
    if (PropertyMetaInfo* type = propertyMetaInfo(QStringLiteral("thermodynamicSystemType")))
        type->m_EnumInfo.disable(Type::ConstantTemperature)->disable(Type::ConstantHeatflux)->disable(Type::Isolated);
    m_owner->addPropertyToSynchronizeForMultiphase(prefixedPropertyName(QStringLiteral("Enabled")));
}

void ThermoSolver::enableDisableProperties()
{
    ThermoBaseSolver::enableDisableProperties();
    const bool active = thermodynamicSystemType() != Type::None;
    for (const char* name : { "applyFluidVolumeScaleFactor", "convergenceCriterion" })
        enableDisableProperty(QString::fromLatin1(name), active, false);
}

void ThermoSolver::setTemperature(double value, bool force)
{
    if (!force && value == temperature())
        return;
    ThermoBaseSolver::setTemperature(value, force);
    updateTemperatureBuffers(false, true);
}

void ThermoSolver::setParticleVolumeScaleFactor(unsigned int i, float factor)
{
    BufferSet::TypedBuffer<float>* column = m_volumeScaleFactors.buffer();
    if (column && column->isEnabled() && i < column->size())
        column->typedData()[i] = factor;
}

void ThermoSolver::createOrDeleteTemperatureBuffers(bool remove, bool reset, BufferSet* set, std::size_t count)
{
    if (BufferSet::TypedBuffer<float>* scales = m_volumeScaleFactors.buffer(); scales && !m_staticVolumeScaleFactors) {
        if (remove || thermodynamicSystemType() == Type::None) {
            if (scales->isEnabled())
                set->setBufferEnabled(scales, false);
        } else if (!scales->isEnabled()) {
            set->setBufferEnabled(scales, true); // an enabled column keeps its factors, also on reset
        }
    }
    ThermoBaseSolver::createOrDeleteTemperatureBuffers(remove, reset, set, count);
}

std::unique_ptr<ParallelUtils::AbstractQueue> ThermoSolver::computeTemperatureChangeExplicit(
    double timestep, ParticleWorldState& state)
{
    if (!temperatureChangeComputationRequired())
        return nullptr;
    m_MaximumTimestep_Temperature = timestep;
    computeTemperatureChangePreprocess();
    return computeTemperatureChangeExplicitImpl(state);
}

std::unique_ptr<ParallelUtils::AbstractQueue> ThermoSolver::computeTemperatureChangeExplicitImpl(
    ParticleWorldState& state)
{
    TemperatureAccessor accessor
        = [](const ThermoBaseSolver* solver, unsigned long j) { return solver->temperatures().data()[j]; };
    return explicitPass(state, [this, accessor = std::move(accessor)](std::size_t i, const ParticleSolver**) {
        const TemperatureFuncResult r = computeTemperatureChange(i, accessor, true);
        return TemperatureFuncResult { effectiveTemperatureChange(r.first), r.second };
    });
}

double ThermoSolver::thermalDiffusivity() const
{
    const auto* sph = dynamic_cast<const SphSolver*>(m_owner);
    return sph ? thermalConductivity() / (heatCapacity() * sph->restDensity()) : 0.0;
}

void ThermoSolver::recomputeMaximumTimestep()
{
    const double alpha = thermalDiffusivity();
    if (m_convergenceCriterion == ThermoEnums::ConvergenceCriterion::Diffusivity && alpha != 0.0) {
        const double s = 2.0 * m_owner->particleRadius();
        m_MaximumTimestep_Temperature = s * s / (8.0 * alpha);
    }
}

bool ThermoSolver::isParticleValid(unsigned long i) const
{
    const std::uint8_t state = m_owner->particleStates()[i];
    return state != 1 && (state & 0x42) == 0;
}

void ThermoSolver::registerStatistics()
{
    ParticleSolver* owner
        = m_owner->isMpiWorkerObject() && m_owner->mpiSceneSolver() ? m_owner->mpiSceneSolver() : m_owner;
    if (owner->isAnyAlreadyRegistered({ kTimingIdentifier, kIterationsIdentifier })) {
        // Another solver of the owner, or an earlier solve, registered them: log into those.
        if (!m_timingStatistic)
            m_timingStatistic = owner->getBaseByIdentifier(kTimingIdentifier);
        if (!m_iterationsStatistic)
            m_iterationsStatistic = owner->getBaseByIdentifier(kIterationsIdentifier);
        return;
    }
    auto* timing = owner->registerTiming<units::time::milliseconds, float>(kTimingIdentifier, " ");
    timing->setGranularImpl(true);
    timing->setAdvancedImpl(true);
    m_timingStatistic = timing;
    m_iterationsStatistic = owner->registerStatistic<units::dimensionless::scalar, float>(kIterationsIdentifier, " ");
}

void ThermoSolver::finalize(const PreciseTimer::TimePoint& start)
{
    registerStatistics();
    if (m_timingStatistic) {
        m_timingStatistic->updateForAverageReduction();
        m_timingStatistic->logFloat(static_cast<float>(PreciseTimer::getTimeSince(start)));
    }
    if (m_iterationsStatistic) {
        m_iterationsStatistic->updateForAverageReduction();
        m_iterationsStatistic->logFloat(m_implicitSolver ? static_cast<float>(m_implicitSolver->m_iterations) : 0.0f);
    }
}

void ThermoSolver::prepareUpdate()
{
    if (m_implicitSolver)
        return;
    m_implicitSolver = std::make_unique<ImplicitSolver>(
        m_owner, this, "implicitThermo", ParallelUtils::ScheduleHints { ParallelUtils::ScheduleHints::kDynamic, 64 });
}

} // namespace Merix::Core
