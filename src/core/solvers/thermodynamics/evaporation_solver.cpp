#include "core/solvers/thermodynamics/evaporation_solver.h"

#include "core/objects/property_meta_info.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/cohesion/surface_particles_and_area.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/spatial/collider.h"
#include "core/spatial/particle_neighbors.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/timing/scene_state.h"
#include "core/units/unit.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/sph_kernel.h"
#include "core/utility/string_utils.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace Merix::Core {

namespace EvaporationDetail {

const QString kEvaporationGroup = QStringLiteral("Evaporation Solver");
constexpr const char* kDependentProperties[] = { "evapPrefactor", "evapPrefactorWindspeed",
    "maxEvapThicknessPerTimestep", "evpCompMethod", "equilibrationPhase" };
/// Saturation pressure of water in MPa at 273.16 + i kelvin.
constexpr double kSaturationTable[375] = {
#include "core/solvers/thermodynamics/water_saturation_table.inc"
};
constexpr double kFilmEpsilon = 2.220446e-15;

/// Adds a thread's per-air mass sums into the shared ones; called once per thread at the end of a parallel region.
void mergeAirSums(std::vector<double>& sums, const std::vector<double>& mine)
{
#pragma omp critical(evaporation_air_sums)
    for (std::size_t k = 0; k < sums.size(); ++k)
        sums[k] += mine[k];
}

/// Takes `loss` kg from a particle and returns the mass it held before. Its "evaporation_mass" shows what it still
/// holds rounded to single precision and its remainder what that rounding left out (the mass minus the remainder is
/// what it holds), so that losses far below the last place of the mass add up instead of being rounded away: at
/// water's own prefactor a step takes about a hundredth of that place. An overdrawn particle keeps its deficit in its
/// mass alone.
inline double takeMass(float& mass, float& remainder, double loss)
{
    const double held = static_cast<double>(mass) - static_cast<double>(remainder);
    const double left = held - loss;
    mass = static_cast<float>(left);
    remainder = mass < 0.0f ? 0.0f : static_cast<float>(static_cast<double>(mass) - left);
    return held;
}

/// A particle takes part in evaporation unless removed (1) or carrying bit 0x02 or 0x40.
bool takesPart(std::uint8_t flags)
{
    return flags != 1 && (flags & 0x42) == 0;
}

/// The columns the first pass reads and writes.
struct SurfaceColumns
{
    const bool* onSurface;
    const float* areas;
    float* masses;
    float* remainders;
    std::uint8_t* flags;
    const Math::vec3f* positions;
};

/// The record of a position when the active records have one box between them: its record inside it, else -1.
struct OneBox
{
    static constexpr bool kOneRecord = true;
    OBB box;
    int record;
    [[gnu::always_inline]] int operator()(const Math::vec3f& x) const { return box.contains(x) ? record : -1; }
};

/// The record of the first of the active boxes that holds a position, or -1.
struct Boxes
{
    static constexpr bool kOneRecord = false;
    const OBB* boxes;
    const int* records;
    std::size_t count;
    int operator()(const Math::vec3f& x) const
    {
        for (std::size_t b = 0; b < count; ++b)
            if (boxes[b].contains(x))
                return records[b];
        return -1;
    }
};

/// The factor of an isothermal liquid under its only record.
struct UniformFactor
{
    double value;
    [[gnu::always_inline]] double operator()(int, std::int64_t) const { return value; }
};

/// The factors of an isothermal liquid, one per record.
struct RecordFactors
{
    const double* values;
    [[gnu::always_inline]] double operator()(int k, std::int64_t) const { return values[k]; }
};

/// The factor at each particle's own temperature (the liquid's when it has no temperature column).
struct TemperatureFactor
{
    const EvaporationSolver* solver;
    const float* temperatures;
    double uniform;
    double operator()(int k, std::int64_t i) const
    {
        return solver->evaporationFactor(k, temperatures ? temperatures[i] : uniform);
    }
};

/// The first pass of the evaporation step over particles 0 to n - 1, `locate` giving the record of a position and
/// `factorOf` the factor of a particle under a record; adds the mass each record's air gains to `sums` and returns
/// the numbers of evaporating and of removed particles.
template <class Locate, class FactorOf>
std::pair<std::int64_t, std::int64_t> evaporateSurface(const SurfaceColumns& columns, std::int64_t n,
    const Locate& locate, const FactorOf& factorOf, std::vector<double>& sums)
{
    std::int64_t evaporating = 0;
    std::int64_t removed = 0;
#pragma omp parallel
    {
        // The thread's own copies: a store of a flag byte may alias anything reached through a pointer, which
        // would have the box, the factors and the column pointers read again for every particle.
        const SurfaceColumns c = columns;
        const Locate where = locate;
        const FactorOf factor = factorOf;
        std::vector<double> mine(Locate::kOneRecord ? 0 : sums.size(), 0.0);
        double* const perRecord = mine.data();
        double one = 0.0;
        std::int64_t myEvaporating = 0;
        std::int64_t myRemoved = 0;
#pragma omp for schedule(guided, 1) nowait
        for (std::int64_t i = 0; i < n; ++i) {
            if (!c.onSurface[i] || !takesPart(c.flags[i]))
                continue;
            const int k = where(c.positions[i]);
            if (k < 0)
                continue;
            const double m = static_cast<double>(c.areas[i]) * factor(k, i);
            const double held = takeMass(c.masses[i], c.remainders[i], m);
            // Used up: only the mass the particle still had reaches the air now; its deficit is taken from its
            // neighbours by the redistribution.
            const bool usedUp = c.masses[i] < 0.0f;
            const double gained = usedUp ? held : m;
            if (usedUp) {
                c.flags[i] = 1;
                ++myRemoved;
            }
            if constexpr (Locate::kOneRecord)
                one += gained;
            else
                perRecord[k] += gained;
            ++myEvaporating;
        }
        if constexpr (Locate::kOneRecord) {
#pragma omp critical(evaporation_air_sums)
            sums[static_cast<std::size_t>(where.record)] += one;
        } else {
            mergeAirSums(sums, mine);
        }
#pragma omp atomic
        evaporating += myEvaporating;
#pragma omp atomic
        removed += myRemoved;
    }
    return { evaporating, removed };
}

} // namespace EvaporationDetail

EvaporationSolver::EvaporationSolver(SphLiquidSolver* owner)
    : PropertyHolder(owner, QString())
    , m_liquid(owner)
{
    BufferSet& set = owner->particleColumns();
    set.addDisabledUniqueBuffer<float>("evaporation_mass", true, &m_masses, static_cast<float>(owner->mass()));
    m_masses.buffer()->setFlags(m_masses.buffer()->flags() | 0x0au);
    m_masses.buffer()->setUnit(Units::Unit(units::mass::kilograms {}));
    set.addDisabledUniqueBuffer<float>("evaporation_mass_remainder", true, &m_remainders, 0.0f);
    m_remainders.buffer()->setFlags(
        m_remainders.buffer()->flags() | BufferSet::kFlagPersistent | BufferSet::kFlagParticleInfo);
    m_remainders.buffer()->setUnit(Units::Unit(units::mass::kilograms {}));
    set.addDisabledUniqueBuffer<float>("evaporation_mass_distr", false, &m_distributions, 0.0f);
    set.addDisabledUniqueBuffer<bool>("evaporation_mass_surface_only", false, &m_surfaceOnly, false);
    registerStatistics();
}

EvaporationSolver::~EvaporationSolver()
{
    m_masses.bind(nullptr);
    m_remainders.bind(nullptr);
    m_distributions.bind(nullptr);
    m_surfaceOnly.bind(nullptr);
}

// Settings.

void EvaporationSolver::addProperties()
{
    const auto add = [this](const char* name, const char* display, bool keyable, const char* description) {
        addProperty(QString::fromLatin1(name), QString::fromLatin1(display), EvaporationDetail::kEvaporationGroup,
            QString::fromLatin1(description), keyable);
    };
    add("performEvaporation", "evaporate", true,
        "If enabled, the solver performs the simulation of water evaporation.");
    add("evapPrefactor", "prefactor", true, "A constant that is part of the evaporation coefficient.");
    add("evapPrefactorWindspeed", "wind speed prefactor", true,
        "Constant prefactor that is multiplied with the wind speed which itself is part of the evaporation "
        "coefficient.");
    add("maxEvapThicknessPerTimestep", "max. evap. thickness per timestep", false,
        "Defines the thickness of the fluid layer at the air interface that can be evaporated within the current "
        "simulation step w.r.t. particle mass. If greater than 1, more than one layer of particles could be "
        "evaporated at once.");
    add("anisothermal", "anisothermal", false,
        "If enabled, the evaporation solver employs the per-particle temperatures of the thermodynamics solver "
        "instead of an isothermal fluid temperature (pre-requisite: enabled thermodynamics).");
    add("evpCompMethod", "EVP computation method", true, "Method to compute the equilibrium vapor pressure (EVP).");
    add("equilibrationPhase", "equilibration phase", true,
        "If enabled, the fluid dynamics of remaining particles may be computed at times to re-establish an "
        "equilibrium after the evaporation of particles. This can be triggered based on 'DeletedParticles' or "
        "'FrameWise'.");
    add("equilibrationDuration", "equilibration duration", true, "Duration of the equilibration phase in seconds.");
}

void EvaporationSolver::addPropertyGroups(const QString& parentGroup)
{
    addChildGroup(EvaporationDetail::kEvaporationGroup, parentGroup, false);
}

void EvaporationSolver::enableDisableProperties()
{
    for (const char* name : EvaporationDetail::kDependentProperties)
        setShowInPropertyEditor(name, m_performEvaporation);
    setShowInPropertyEditor("equilibrationDuration", m_performEvaporation && m_equilibrationPhase != None);
}

void EvaporationSolver::registerStatistics()
{
    using Cubic = units::volume::cubic_meters;
    m_statistics[kEvaporatedVolume] = m_liquid->registerStatistic<Cubic, float>(
        StatisticMetaInfo::Identifier("Evaporated Volume", StatisticType::None()), " ");
    m_statistics[kEvaporatedVolumeSum] = m_liquid->registerStatistic<Cubic, float>(
        StatisticMetaInfo::Identifier("Evaporated Volume", StatisticType::Sum()), " ");
    m_statistics[kEvaporationTime] = m_liquid->registerStatistic<units::time::hours, float>(
        StatisticMetaInfo::Identifier("Evaporation Time", StatisticType::None()), " ");
    m_statistics[kExposedSurfaceArea] = m_liquid->registerStatistic<units::area::square_meters, float>(
        StatisticMetaInfo::Identifier("Exposed Surface Area", StatisticType::Sum()), " ");
    m_statistics[kEvaporationUpdate] = m_liquid->registerTiming<units::time::milliseconds, float>(
        StatisticMetaInfo::Identifier("Evaporation Update", StatisticType::None()), " ");
}

void EvaporationSolver::setPerformEvaporation(bool on)
{
    if (on && m_liquid->isInitialized() && m_liquid->airInputSlot().size() == 0)
        throwCritical<std::runtime_error>("Please connect an air object to the solver before enabling evaporation.");
    if (on == m_performEvaporation)
        return;
    m_performEvaporation = on;
    m_referenceFrame = currentFrame();
    BufferSet& set = m_liquid->particleColumns();
    set.setBufferEnabled(m_distributions.buffer(), on);
    set.setBufferEnabled(m_surfaceOnly.buffer(), on);
    enableDisableProperties();
    const ThermoSolverFluid* thermo = m_liquid->thermoSolverFluid();
    if (on && thermo && thermo->thermodynamicSystemType() != ThermoEnums::ThermodynamicSystemType::None)
        logCritical("Thermodynamics are not evaluated if evaporation is enabled. Please set thermodynamics 'Off'.");
}

bool EvaporationSolver::anisothermal() const
{
    const ThermoSolverFluid* thermo = m_liquid->thermoSolverFluid();
    return thermo && thermo->preventTemperatureBufferDeletion();
}

void EvaporationSolver::setAnisothermal(bool on)
{
    if (ThermoSolverFluid* thermo = m_liquid->thermoSolverFluid())
        thermo->setPreventTemperatureBufferDeletion(on);
    enableDisableProperties();
}

void EvaporationSolver::setEquilibrationPhase(EquilibrationPhase phase)
{
    if (phase == m_equilibrationPhase)
        return;
    m_equilibrationPhase = phase;
    enableDisableProperties();
}

void EvaporationSolver::updatePerformEvaporation()
{
    if (!m_performEvaporation || m_liquid->airInputSlot().size() != 0)
        return;
    logCritical("There is no air object connected to the evaporation solver anymore. Evaporation will not work in "
                "this configuration");
    // Stored directly: switching off through the setter would release the columns the run still reads.
    m_performEvaporation = false;
    enableDisableProperties();
}

bool EvaporationSolver::needsBuffers() const
{
    return m_performEvaporation || hasIntegratedFilm();
}

bool EvaporationSolver::hasIntegratedFilm() const
{
    return m_liquid->m_collider && m_liquid->m_collider->rigidFilmActive();
}

bool EvaporationSolver::isIsothermalFluid() const
{
    const ThermoSolverFluid* thermo = m_liquid->thermoSolverFluid();
    const BufferSet::AbstractBuffer* column = thermo ? thermo->temperatures().buffer() : nullptr;
    return !column || !column->isEnabled();
}

void EvaporationSolver::updateBufferCompressionError()
{
    for (BufferSet::TypedBuffer<float>* column : { m_masses.buffer(), m_remainders.buffer() })
        if (column && column->isEnabled())
            column->setCompressionError(0.0f);
}

void EvaporationSolver::updateBuffers(bool release)
{
    BufferSet& set = m_liquid->particleColumns();
    BufferSet::TypedBuffer<float>* column = m_masses.buffer();
    const auto mass = static_cast<float>(m_liquid->mass());
    const float previous = column->defaultValue();
    column->setDefaultValue(mass);
    const bool needed = !release && needsBuffers();
    BufferSet::TypedBuffer<float>* remainders = m_remainders.buffer();
    if (column->isEnabled()) {
        if (!needed) {
            set.setBufferEnabled(column, false);
        } else if (previous != mass && mass != 0.0f) {
            float* masses = column->typedData();
            const auto count = static_cast<std::int64_t>(column->size());
#pragma omp parallel for schedule(static)
            for (std::int64_t i = 0; i < count; ++i)
                masses[i] = mass;
            if (remainders->isEnabled())
                std::fill(remainders->typedData(), remainders->typedData() + remainders->size(), 0.0f);
            qWarning().noquote() << "Particle mass has changed and mass buffers have been adjusted. Re-simulate if "
                                    "this message occured during an evaporation process!";
        }
    } else if (needed) {
        set.setBufferEnabled(column, true);
    }
    if (remainders->isEnabled() != needed)
        set.setBufferEnabled(remainders, needed);
    // Without the need the liquid's own rule decides on its surface column.
    if (needed)
        m_liquid->updateOnSurfaceBuffer(false);
    if (BufferSet::AbstractBuffer* area = set.findBuffer("surfaceArea"); area && area->isEnabled() != needed)
        set.setBufferEnabled(area, needed);
}

void EvaporationSolver::prepareForSimulation()
{
    m_activeFactorHelpers.clear();
    m_factorHelpers.clear();
    m_liquid->airInputSlot().forEachConnectedObject(
        [this](Air* air) { m_factorHelpers.push_back(std::make_unique<EvaporationFactorHelper>(air)); });
    updateBuffers(!needsBuffers());
    m_noParticlesReported = false;
}

// Vapour pressure and factors.

double EvaporationSolver::computeEVPFromWebbook(int degrees) const
{
    if (degrees < 0 || degrees > 374) {
        m_temperatureOutOfRange.store(true, std::memory_order_relaxed);
        return 0.0;
    }
    return 1e6 * EvaporationDetail::kSaturationTable[degrees];
}

void EvaporationSolver::computeEvaporationFactor(EvaporationFactorHelper& record, const Air& air) const
{
    const ThermoSolverFluid* thermo = m_liquid->thermoSolverFluid();
    const double liquidTemperature = thermo ? thermo->temperature() : 25.0;
    record.m_waterVaporPressure = computeWaterVaporPressure(air.temperature(), air.currentRelativeHumidity());
    record.m_massTransferFactor = computeEvaporationCoefficient(air.windSpeed()) * 0.622 / air.pressure();
    record.m_stepFactor = record.m_massTransferFactor * record.m_timeFactor
        * (getEquilibriumVaporPressure(liquidTemperature) - record.m_waterVaporPressure);
}

void EvaporationSolver::preprocessEvaporationFactors(double timestep)
{
    m_isothermal = isIsothermalFluid();
    m_activeFactorHelpers.clear();
    for (const std::unique_ptr<EvaporationFactorHelper>& record : m_factorHelpers) {
        if (!record->m_air || !record->m_air->isActive(true) || record->condensating())
            continue;
        record->m_timeFactor = timestep / 3600.0;
        computeEvaporationFactor(*record, *record->m_air);
        if (m_isothermal && record->m_stepFactor < 0.0)
            record->markCondensating();
        m_activeFactorHelpers.push_back(record.get());
    }
}

int EvaporationSolver::currentFrame() const
{
    return m_liquid->scene() ? m_liquid->getCurrentObjectFrame() : -1;
}

double EvaporationSolver::sceneTime() const
{
    const SceneContext* scene = m_liquid->sceneContext();
    return scene ? scene->sceneState().m_time : 0.0;
}

void EvaporationSolver::postprocessEvaporationFactors()
{
    const QString time = StringUtils::timeToString(sceneTime(), StringUtils::Auto, 0, StringUtils::Seconds, 4);
    for (const EvaporationFactorHelper* record : m_activeFactorHelpers) {
        if (!record->condensating())
            continue;
        logCritical((QStringLiteral("At time ") + time + QStringLiteral(": The temperature differences of objects ")
            + record->m_air->objectName() + QStringLiteral(" and ") + m_liquid->objectName()
            + QStringLiteral(" and the relative humidity in the air lead to a negative evaporation factor. For the "
                             "remaining simulation, these objects do not exchange mass with each other."))
                        .toStdString());
    }
    if (!temperatureOutOfRange())
        return;
    const std::string unit = Units::Unit(units::temperature::celsius {}).abbreviation();
    if (m_evpCompMethod == Webbook)
        logCritical(
            "The equilibrium vapor pressure can only be given for temperatures between 0 and 374 " + unit + "!");
    else
        logCritical("You chose to employ the Magnus formula to compute the equilibrium vapor pressure which is only "
                    "valid for temperatures in the range [-45, 60] "
            + unit + "!");
}

int EvaporationSolver::recordIndexAt(const Math::vec3f& position) const
{
    const std::size_t k = Air::getAirObjectIndex(
        m_activeFactorHelpers, position, [](const EvaporationFactorHelper* record) { return record->m_air; });
    return k == Air::kNoAirObject ? -1 : static_cast<int>(k);
}

float EvaporationSolver::kernelWeight(float distance) const
{
    const Kernel::CubicSplineKernel& kernel = m_liquid->cubicSplineKernels().own();
    const float q = distance * kernel.inverseSupportRadius();
    return q < 1.0f ? kernel.radiusAgnosticValueCoefficient() * Kernel::Smoothing::CubicSpline::shape(q) : 0.0f;
}

void EvaporationSolver::updateNeighbors()
{
    if (Collider* collider = m_liquid->m_collider) {
        Collider::ColliderUpdateFlags flags;
        flags.m_loadBalancing = true;
        collider->updateNeighbors(sceneTime(), flags);
    }
}

// Time step.

double EvaporationSolver::computeRequiredTimestepForEvaporation()
{
    updateNeighbors();
    updateBuffers(false);
    SurfaceParticlesAndArea::compute(m_liquid, true, false);
    preprocessEvaporationFactors(1.0);

    BufferSet& set = m_liquid->particleColumns();
    const BufferSet::TypedBuffer<float>* areaColumn = set.getTypedBuffer<float>("surfaceArea", true);
    const std::size_t count = m_liquid->getNumParticles();
    double largest = -kNoLimit;
    if (areaColumn && areaColumn->isEnabled() && areaColumn->size() >= count && !m_activeFactorHelpers.empty()) {
        const float* areas = areaColumn->typedData();
        const std::uint8_t* flags = m_liquid->particleStates();
        const Math::vec3f* positions = m_liquid->positionRef().data();
        const bool isothermal = m_isothermal;
        const ThermoSolverFluid* thermo = m_liquid->thermoSolverFluid();
        const double uniform = thermo ? thermo->temperature() : 25.0;
        const float* temperatures = isothermal || !thermo ? nullptr : thermo->temperatures().data();
        const auto n = static_cast<std::int64_t>(count);
#pragma omp parallel
        {
            double mine = -kNoLimit;
#pragma omp for schedule(guided, 2) nowait
            for (std::int64_t i = 0; i < n; ++i) {
                if (areas[i] == 0.0f || !EvaporationDetail::takesPart(flags[i]))
                    continue;
                const int k = recordIndexAt(positions[i]);
                if (k < 0)
                    continue;
                mine = std::max(mine, evaporationFactor(k, temperatures ? temperatures[i] : uniform));
            }
#pragma omp critical(evaporation_largest_factor)
            largest = std::max(largest, mine);
        }
    }
    postprocessEvaporationFactors();

    if (largest > 0.0 && m_maxEvapThicknessPerTimestep > 0.0) {
        const double s = m_liquid->spacing();
        double dt = m_maxEvapThicknessPerTimestep * m_liquid->mass() / (6.0 * s * s * largest);
        dt = std::max(dt, m_liquid->maxTimestep());
        if (dt < 1e-10)
            throwCritical<std::runtime_error>("Computed evaporation timestep for "
                + m_liquid->objectName().toStdString() + " is zero. Aborting the simulation.");
        return dt;
    }
    return kNoLimit;
}

// Step.

bool EvaporationSolver::updateEvaporation(double timestep)
{
    if (!needsBuffers())
        return true;
    if (MPI::World::Instance()->implementation().supportsDistributedComputation())
        throwCritical<std::runtime_error>("Evaporation is not supported yet in MPI mode.");
    updateBuffers(false);
    if (!m_performEvaporation) {
        integrateFilm(timestep);
        const double t = sceneTime();
        const double previous
            = m_liquid->loadStatistic(StatisticMetaInfo::Identifier("Evaporated Volume", StatisticType::Sum()),
                static_cast<float>(t), 0.0f, true, true);
        const double hours
            = m_liquid->loadStatistic(StatisticMetaInfo::Identifier("Evaporation Time", StatisticType::None()),
                static_cast<float>(t), 0.0f, true, true);
        if (m_statistics[kEvaporatedVolumeSum]) {
            m_statistics[kEvaporatedVolumeSum]->updateForAverageReduction();
            m_statistics[kEvaporatedVolumeSum]->logFloat(static_cast<float>(previous));
            m_statistics[kEvaporationTime]->updateForAverageReduction();
            m_statistics[kEvaporationTime]->logFloat(static_cast<float>(hours));
        }
        return true;
    }
    if (m_inEquilibrationPhase) {
        m_equilibrationTime += timestep;
        if (!(m_equilibrationTime > m_equilibrationDuration))
            return true;
    }
    if (m_inEquilibrationPhase || m_equilibrationTime > m_equilibrationDuration) {
        m_equilibrationTime = 0.0;
        m_inEquilibrationPhase = false;
        m_referenceFrame = currentFrame();
    }
    integrateEvaporation(timestep);
    return false;
}

std::pair<std::int64_t, std::int64_t> EvaporationSolver::evaporateSurface(std::vector<double>& sums)
{
    namespace ED = EvaporationDetail;
    const ED::SurfaceColumns columns { m_liquid->particleColumns().getTypedBuffer<bool>("isOnSurface")->typedData(),
        m_liquid->particleColumns().getTypedBuffer<float>("surfaceArea")->typedData(), m_masses.data(),
        m_remainders.data(), m_liquid->particleStates(), m_liquid->positionRef().data() };
    const auto n = static_cast<std::int64_t>(m_liquid->getNumParticles());
    const ThermoSolverFluid* thermo = m_liquid->thermoSolverFluid();
    const double uniform = thermo ? thermo->temperature() : 25.0;
    const float* temperatures = m_isothermal || !thermo ? nullptr : thermo->temperatures().data();
    // The active air objects' boxes record after record, with the record of each: the first box that holds a
    // position belongs to the first record whose air holds it, so the loop asks neither records nor air objects.
    std::vector<OBB> activeBoxes;
    std::vector<int> activeBoxRecords;
    for (std::size_t k = 0; k < m_activeFactorHelpers.size(); ++k)
        for (const OBB& box : m_activeFactorHelpers[k]->m_air->boxes()) {
            activeBoxes.push_back(box);
            activeBoxRecords.push_back(static_cast<int>(k));
        }
    const ED::Boxes boxes { activeBoxes.data(), activeBoxRecords.data(), activeBoxes.size() };
    if (!m_isothermal) {
        const ED::TemperatureFactor factor { this, temperatures, uniform };
        return activeBoxes.size() == 1
            ? ED::evaporateSurface(columns, n, ED::OneBox { activeBoxes[0], activeBoxRecords[0] }, factor, sums)
            : ED::evaporateSurface(columns, n, boxes, factor, sums);
    }
    // An isothermal liquid has one factor per record for the whole step; asking for it has no side effect.
    if (activeBoxes.size() == 1)
        return ED::evaporateSurface(columns, n, ED::OneBox { activeBoxes[0], activeBoxRecords[0] },
            ED::UniformFactor { evaporationFactor(activeBoxRecords[0], uniform) }, sums);
    std::vector<double> factors(m_activeFactorHelpers.size());
    for (std::size_t k = 0; k < factors.size(); ++k)
        factors[k] = evaporationFactor(static_cast<int>(k), uniform);
    return ED::evaporateSurface(columns, n, boxes, ED::RecordFactors { factors.data() }, sums);
}

std::int64_t EvaporationSolver::redistributeDeficits(std::vector<double>& sums)
{
    const auto n = static_cast<std::int64_t>(m_liquid->getNumParticles());
    const bool* onSurface = m_liquid->particleColumns().getTypedBuffer<bool>("isOnSurface")->typedData();
    float* masses = m_masses.data();
    float* remainders = m_remainders.data();
    float* distributions = m_distributions.data();
    bool* surfaceOnly = m_surfaceOnly.data();
    std::uint8_t* flags = m_liquid->particleStates();
    const Math::vec3f* positions = m_liquid->positionRef().data();
    const std::vector<NeighborIndices>& neighbors = m_liquid->m_ownNeighbors;
    const auto listed = static_cast<std::int64_t>(neighbors.size());
    const std::size_t airs = sums.size();

    // Weights: the kernel weights of the neighbours that share a used-up particle's deficit.
#pragma omp parallel for schedule(guided, 1)
    for (std::int64_t i = 0; i < std::min(n, listed); ++i) {
        if (!(masses[i] < 0.0f))
            continue;
        const NeighborIndices& list = neighbors[static_cast<std::size_t>(i)];
        float surface = 0.0f;
        for (std::uint32_t k = 0; k < list.m_size; ++k) {
            const std::uint32_t j = list.m_indices[k];
            if (!EvaporationDetail::takesPart(flags[j]))
                continue;
            const float w = kernelWeight((positions[i] - positions[j]).length());
            distributions[i] += w;
            if (onSurface[j])
                surface += w;
        }
        if (surface > 0.0f) {
            surfaceOnly[i] = true;
            distributions[i] = surface;
        }
    }

    // Sharing: each particle takes its shares of its used-up neighbours' deficits; it writes only its own mass.
#pragma omp parallel
    {
        std::vector<double> mine(airs, 0.0);
#pragma omp for schedule(guided, 1) nowait
        for (std::int64_t j = 0; j < std::min(n, listed); ++j) {
            if (!EvaporationDetail::takesPart(flags[j]))
                continue;
            const NeighborIndices& list = neighbors[static_cast<std::size_t>(j)];
            int record = -2;
            for (std::uint32_t k = 0; k < list.m_size; ++k) {
                const std::uint32_t i = list.m_indices[k];
                if (flags[i] != 1 || !(masses[i] < 0.0f) || (surfaceOnly[i] && !onSurface[j]))
                    continue;
                // Without a positive weight sum the deficit has no one to go to: nothing is shared.
                if (!(distributions[i] > 0.0f))
                    continue;
                if (record == -2)
                    record = recordIndexAt(positions[j]);
                if (record < 0)
                    break;
                const double share = static_cast<double>(kernelWeight((positions[j] - positions[i]).length()))
                    / static_cast<double>(distributions[i]) * static_cast<double>(masses[i]);
                EvaporationDetail::takeMass(masses[j], remainders[j], -share);
                mine[static_cast<std::size_t>(record)] -= share;
            }
        }
        EvaporationDetail::mergeAirSums(sums, mine);
    }

    // Settling: used-up particles are done; those overdrawn by their shares become used up in turn.
    std::int64_t removed = 0;
#pragma omp parallel
    {
        std::vector<double> mine(airs, 0.0);
        std::int64_t myRemoved = 0;
#pragma omp for schedule(guided, 1) nowait
        for (std::int64_t i = 0; i < n; ++i) {
            if (!(masses[i] < 0.0f))
                continue;
            if (flags[i] == 1) {
                distributions[i] = 0.0f;
                masses[i] = 0.0f;
                continue;
            }
            const int k = recordIndexAt(positions[i]);
            if (k < 0)
                continue;
            mine[static_cast<std::size_t>(k)] += static_cast<double>(masses[i]);
            flags[i] = 1;
            ++myRemoved;
        }
        EvaporationDetail::mergeAirSums(sums, mine);
#pragma omp atomic
        removed += myRemoved;
    }
    return removed;
}

void EvaporationSolver::integrateEvaporation(double timestep)
{
    if (m_liquid->airInputSlot().size() == 0)
        throwCritical<std::runtime_error>("No air object connected to evaporation solver.");
    const auto start = std::chrono::steady_clock::now();
    preprocessEvaporationFactors(timestep);
    std::vector<double> sums(m_activeFactorHelpers.size(), 0.0);
    const double area = SurfaceParticlesAndArea::compute(m_liquid, true, false);
    BufferSet& set = m_liquid->particleColumns();
    const BufferSet::AbstractBuffer* onSurface = set.findBuffer("isOnSurface");
    if (!onSurface || !onSurface->isEnabled())
        throwCritical<std::runtime_error>("onSurfaceBuffer is not attached in integrateEvaporation!");
    const BufferSet::AbstractBuffer* areas = set.findBuffer("surfaceArea");
    if (!areas || !areas->isEnabled())
        throwCritical<std::runtime_error>("surfaceAreaBuffer is not attached in integrateEvaporation!");
    // Columns sized for fewer particles than the liquid holds would be read beyond their ends.
    const std::size_t count = m_liquid->getNumParticles();
    const BufferSet::AbstractBuffer* columns[] = { onSurface, areas, m_masses.buffer(), m_remainders.buffer(),
        m_distributions.buffer(), m_surfaceOnly.buffer() };
    for (const BufferSet::AbstractBuffer* column : columns)
        if (!column->isEnabled() || column->size() < count)
            throwCritical<std::runtime_error>("Buffer " + column->name() + " does not hold every particle of "
                + m_liquid->objectName().toStdString());

    const auto [evaporating, removedFirst] = evaporateSurface(sums);
    if (evaporating > 0) {
        if (m_removedParticleCount == 0)
            m_removalThreshold = evaporating <= 19 ? 1 : static_cast<int>(evaporating / 10);
    } else {
        if (!m_noParticlesReported) {
            const QString what = count > 0
                ? QStringLiteral("No more particles with a free surface left to evaporate from ")
                : QStringLiteral("No more particles left to evaporate from ");
            qWarning().noquote() << what + m_liquid->objectName() + QStringLiteral(" at time ")
                    + StringUtils::timeToString(sceneTime(), StringUtils::Auto, 0, StringUtils::Seconds, 4);
            m_noParticlesReported = true;
        }
        if (m_removedParticleCount == 0)
            m_removalThreshold = 1;
    }
    m_removedParticleCount += static_cast<int>(removedFirst);

    for (std::int64_t removed = removedFirst; removed > 0;) {
        removed = redistributeDeficits(sums);
        m_removedParticleCount += static_cast<int>(removed);
        if (removed == 0)
            break;
        updateNeighbors();
        SurfaceParticlesAndArea::compute(m_liquid, true, false);
    }
    postprocessEvaporationFactors();

    double evaporated = 0.0;
    m_liquid->airInputSlot().forEachConnectedObject([&](Air* air) {
        if (!air || air->behavior() != Node::NodeState::active)
            return;
        for (std::size_t k = 0; k < m_activeFactorHelpers.size(); ++k)
            if (m_activeFactorHelpers[k]->m_air == air) {
                air->addWaterVaporMass(sums[k]);
                evaporated += sums[k];
            }
    });

    const bool deleted = m_equilibrationPhase == DeletedParticles && m_removedParticleCount > m_removalThreshold;
    const bool frameWise
        = m_equilibrationPhase == FrameWise && currentFrame() != m_referenceFrame && m_removedParticleCount > 0;
    if (deleted || frameWise) {
        m_removedParticleCount = 0;
        m_inEquilibrationPhase = true;
        m_equilibrationTime = 0.0;
    }

    const auto t = static_cast<float>(sceneTime());
    const double volume = evaporated / m_liquid->restDensity();
    const double previousVolume = m_liquid->loadStatistic(
        StatisticMetaInfo::Identifier("Evaporated Volume", StatisticType::Sum()), t, 0.0f, true, true);
    const double previousTime = m_liquid->loadStatistic(
        StatisticMetaInfo::Identifier("Evaporation Time", StatisticType::None()), t, 0.0f, true, true);
    const double milliseconds
        = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double values[kStatisticCount]
        = { volume, previousVolume + volume, previousTime + timestep / 3600.0, area, milliseconds };
    for (std::size_t k :
        { kExposedSurfaceArea, kEvaporatedVolume, kEvaporatedVolumeSum, kEvaporationTime, kEvaporationUpdate }) {
        if (!m_statistics[k])
            continue;
        m_statistics[k]->updateForAverageReduction();
        m_statistics[k]->logFloat(static_cast<float>(values[k]));
    }
    m_liquid->setPositionsConsistentWithCollider(false, true);
}

void EvaporationSolver::integrateFilm(double timestep)
{
    if (!hasIntegratedFilm())
        return;
    const std::size_t count = std::min(m_liquid->getNumParticles(), m_liquid->m_ownNeighbors.size());
    float* masses = m_masses.data();
    if (!masses || m_masses.buffer()->size() < count)
        return;
    std::uint8_t* flags = m_liquid->particleStates();
    const Math::vec3f* positions = m_liquid->positionRef().data();
    const auto mass = static_cast<float>(m_liquid->mass());
    const double spacing = m_liquid->spacing();
    const bool hasExternal = m_liquid->m_externalNeighbors.size() >= count;
    for (std::size_t i = 0; i < count; ++i) {
        if (!EvaporationDetail::takesPart(flags[i]))
            continue;
        const NeighborIndices& record = m_liquid->m_ownNeighbors[i];
        if (hasExternal && (record.m_flags & NeighborIndices::ExternalRigid) != 0) {
            const ExternalNeighborInfo& info = m_liquid->m_externalNeighbors[i];
            const std::uint16_t begin = std::min(info.m_firstRigidGroup, info.m_size);
            info.forEachGroup(begin, info.m_size,
                [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t n) {
                    auto* cell
                        = const_cast<RigidParticleSubsampling*>(static_cast<const RigidParticleSubsampling*>(object));
                    const SphRigid* solid = cell->baseRigid();
                    if (!solid || solid->filmMax() == 0.0 || solid->behavior() == Node::NodeState::inactive)
                        return;
                    const float radius = static_cast<float>(
                        2.0 * cell->particleRadius() * (m_liquid->noBoundaryGap() ? 1.899999976158142 : 2.0));
                    float budget
                        = std::min(static_cast<float>(mass * solid->filmAbsorptionRate() * timestep), masses[i]);
                    const NeighborList group { info.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, n };
                    const Math::vec3f* boundary = cell->positionRef().data();
                    const float* scales = cell->volumeScales();
                    constexpr std::size_t kMaxNeighbors = 256;
                    float weights[kMaxNeighbors];
                    const std::size_t size = std::min<std::size_t>(group.size(), kMaxNeighbors);
                    for (std::size_t k = 0; k < size; ++k) {
                        const std::uint32_t b = group[k];
                        const float d = (positions[i] - boundary[b]).length();
                        weights[k] = 0.0f;
                        if (d <= radius && !cell->hasMaximumFilmMass(b, spacing, mass)) {
                            const float v = 0.7f * (scales ? scales[b] : 1.0f);
                            weights[k] = kernelWeight(d) * (v < 1.0f ? v : 1.0f);
                        }
                    }
                    for (int pass = 0; pass < 5; ++pass) {
                        float total = 0.0f;
                        for (std::size_t k = 0; k < size; ++k)
                            total += weights[k];
                        if (total == 0.0f)
                            break;
                        float fitted = 0.0f;
                        for (std::size_t k = 0; k < size; ++k) {
                            if (weights[k] == 0.0f)
                                continue;
                            const std::uint32_t b = group[k];
                            if (cell->hasMaximumFilmMass(b, spacing, mass)) {
                                weights[k] = 0.0f;
                                continue;
                            }
                            const float offered = weights[k] / total * budget;
                            const float fit = offered - cell->addFilmMass(b, offered, spacing, mass);
                            masses[i] -= fit;
                            fitted += fit;
                        }
                        budget -= fitted;
                        if (budget <= EvaporationDetail::kFilmEpsilon)
                            break;
                    }
                });
        }
        if (masses[i] < EvaporationDetail::kFilmEpsilon)
            flags[i] = 1;
    }
}

} // namespace Merix::Core
