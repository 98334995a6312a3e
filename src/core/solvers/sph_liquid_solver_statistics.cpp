// The statistics every liquid reports each step: extremes and averages of pressure, density, speed and temperature,
// kinetic energy, momentum, the largest acceleration and the heat content, with the CFL time step and the deleted
// particles, which the time-step computation and the velocity pass log.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/statistics/statistic_register_item.h"
#include "core/units/unit_types.h"
#include "core/workers/mpi_world.h"
#include "core/workers/mpi_world_interface.h"

#include <units.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

// The extremes start at the largest double and are compared strictly; that needs IEEE arithmetic.
#ifdef __FAST_MATH__
#error "The liquid's statistics must be compiled without -ffast-math."
#endif

namespace Merix::Core {

// Named, so that these cannot meet the helpers of other files in one unity batch.
namespace LiquidStatistics {

constexpr double kLargest = std::numeric_limits<double>::max();

/// One thread's share of the statistics pass.
struct Partial
{
    std::uint64_t count = 0;
    double densitySum = 0.0;
    double pressureSum = 0.0;
    double kineticEnergy = 0.0;
    double temperatureSum = 0.0;
    double velocitySum[3] = { 0.0, 0.0, 0.0 };
    double minDensity = kLargest;
    double maxDensity = -kLargest;
    double minPressure = kLargest;
    double maxPressure = -kLargest;
    double minSpeedSquared = kLargest;
    double maxSpeedSquared = 0.0;
    double maxAccelerationSquared = 0.0;
    double minTemperature = kLargest;
    double maxTemperature = -kLargest;

    void merge(const Partial& other)
    {
        count += other.count;
        densitySum += other.densitySum;
        pressureSum += other.pressureSum;
        kineticEnergy += other.kineticEnergy;
        temperatureSum += other.temperatureSum;
        for (int k = 0; k < 3; ++k)
            velocitySum[k] += other.velocitySum[k];
        minDensity = std::min(minDensity, other.minDensity);
        maxDensity = std::max(maxDensity, other.maxDensity);
        minPressure = std::min(minPressure, other.minPressure);
        maxPressure = std::max(maxPressure, other.maxPressure);
        minSpeedSquared = std::min(minSpeedSquared, other.minSpeedSquared);
        maxSpeedSquared = std::max(maxSpeedSquared, other.maxSpeedSquared);
        maxAccelerationSquared = std::max(maxAccelerationSquared, other.maxAccelerationSquared);
        minTemperature = std::min(minTemperature, other.minTemperature);
        maxTemperature = std::max(maxTemperature, other.maxTemperature);
    }
};

/// A column as the pass reads it: present when it exists and is enabled (an empty one has no items array).
template <class T>
struct Column
{
    bool present = false;
    const T* items = nullptr;
};

template <class T>
Column<T> enabledColumn(const BufferSet& set, const char* name)
{
    const auto* column = dynamic_cast<const BufferSet::TypedBuffer<T>*>(set.findBuffer(name));
    if (!column || !column->isEnabled())
        return {};
    return { true, column->typedData() };
}

void logValue(StatisticRegisterItemBase* item, double value)
{
    if (!item)
        return;
    item->updateForAverageReduction();
    item->logFloat(static_cast<float>(value));
}

} // namespace LiquidStatistics

namespace LS = LiquidStatistics;

void SphLiquidSolver::registerStatistics()
{
    ParticleSolver::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    using Pascal = units::pressure::pascals;
    using Density = units::density::kilograms_per_cubic_meter;
    using Speed = units::velocity::meters_per_second;
    using Celsius = units::temperature::celsius;
    const auto average = [this] { return particleBasedAverageStatistic(); };
    const auto minimum = [](const char* name) { return Identifier(name, StatisticType::Minimum()); };
    const auto maximum = [](const char* name) { return Identifier(name, StatisticType::Maximum()); };
    const auto averaged = [](const char* name) { return Identifier(name, StatisticType::Average()); };
    const auto sum = [](const char* name) { return Identifier(name, StatisticType::Sum()); };

    auto& items = m_liquidStatistics;
    items[kPressureMinimum] = registerStatistic<Pascal, float>(minimum("Pressure"), " ");
    items[kPressureMaximum] = registerStatistic<Pascal, float>(maximum("Pressure"), " ");
    items[kPressureAverage] = registerStatistic<Pascal, float>(averaged("Pressure"), " ");
    items[kDensityMinimum] = registerStatistic<Density, float>(minimum("Density"), " ");
    items[kDensityMaximum] = registerStatistic<Density, float>(maximum("Density"), " ");
    items[kDensityAverage] = registerStatistic<Density, float>(averaged("Density"), " ");
    items[kSpeedMinimum] = registerStatistic<Speed, float>(minimum("Velocity"), " ");
    items[kSpeedMaximum] = registerStatistic<Speed, float>(maximum("Velocity"), " ");
    items[kKineticEnergy] = registerStatistic<units::energy::joules, float>(sum("Kinetic Energy"), " ");
    items[kMomentum] = registerStatistic<Units::Types::KilogramMetersPerSecond, Math::vec3f>(sum("Momentum"), " ");
    items[kAccelerationMaximum]
        = registerStatistic<units::acceleration::meters_per_second_squared, float>(maximum("Acceleration"), " ");
    items[kTemperatureMinimum] = registerStatistic<Celsius, float>(minimum("Temperature"), " ");
    items[kTemperatureMaximum] = registerStatistic<Celsius, float>(maximum("Temperature"), " ");
    items[kTemperatureAverage] = registerStatistic<Celsius, float>(averaged("Temperature"), " ");
    items[kHeatContent] = registerStatistic<units::energy::joules, float>(sum("Heat Content"), " ");
    items[kCflTimeStep] = registerStatistic<units::time::seconds, float>(minimum("CFL Time Step"), " ");
    items[kDeletedBySolver] = registerStatistic<units::dimensionless::scalar, float>(
        Identifier("Number of Particles Deleted by Solver", StatisticType::Cumulative()), " ");

    for (LiquidStatistic granular :
        { kPressureMinimum, kPressureMaximum, kPressureAverage, kDensityMinimum, kDensityMaximum, kDeletedBySolver })
        items[granular]->setGranularImpl(true);
    int rank = 1;
    for (LiquidStatistic ranked : { kPressureMinimum, kPressureMaximum, kPressureAverage, kDensityMinimum,
             kDensityMaximum, kDensityAverage, kSpeedMinimum, kSpeedMaximum })
        items[ranked]->setRankImpl(rank++);
    for (LiquidStatistic averageItem : { kPressureAverage, kDensityAverage, kTemperatureAverage })
        items[averageItem]->setAverageReductionCallbackImpl(average);
    items[kMomentum]->setAdvancedImpl(true);
    items[kMomentum]->setLogNormImpl(this, true);
}

void SphLiquidSolver::computeStatistics()
{
    std::uint64_t particles = getNumParticles();
    if (isMpiWorkerObject()) {
        MPI::World& world = *MPI::World::Instance();
        if (world.implementation().supportsDistributedComputation()) {
            const BackgroundWorker::Future reduced
                = world.queueRunInMPIThread([this] { reduceGlobalNumParticles_ThisThread(); });
            world.waitForMessagesImpl(reduced, "Reducing the global particle number of " + objectName().toStdString());
        } else {
            reduceGlobalNumParticles_ThisThread();
        }
        particles = getGlobalNumParticles();
    }

    const std::uint8_t* flags = m_flags.data();
    const LS::Column<float> densityColumn = LS::enabledColumn<float>(m_particles, "Density");
    const LS::Column<float> pressureColumn = LS::enabledColumn<float>(m_particles, "Pressure");
    const LS::Column<Math::vec3f> velocityColumn = LS::enabledColumn<Math::vec3f>(m_particles, "Velocity");
    const LS::Column<Math::vec3f> accelerationColumn = LS::enabledColumn<Math::vec3f>(m_particles, "Acceleration");
    const bool thermal = thermodynamicsActive();
    const LS::Column<float> temperatureColumn
        = thermal ? LS::enabledColumn<float>(m_particles, "temperature") : LS::Column<float>();
    const float* densities = densityColumn.items;
    const float* pressures = pressureColumn.items;
    const Math::vec3f* velocities = velocityColumn.items;
    const Math::vec3f* accelerations = accelerationColumn.items;
    const float* temperatures = temperatureColumn.items;

    LS::Partial total;
    if (particles > 0 && getNumParticles() > 0) {
        const double mass = m_mass;
        const auto create = [](int) { return LS::Partial(); };
        ParallelUtils::OpList<unsigned char, decltype(create)> list(OMP::get_max_threads(), create);
        list.mapWithLocalData(getNumParticles(), [=](std::size_t i, LS::Partial& p) {
            if (flags[i] == kFlagDeleted)
                return;
            ++p.count;
            if (densities) {
                const double d = densities[i];
                p.minDensity = std::min(p.minDensity, d);
                p.maxDensity = std::max(p.maxDensity, d);
                p.densitySum += d;
            }
            if (pressures) {
                const double pressure = pressures[i];
                p.minPressure = std::min(p.minPressure, pressure);
                p.maxPressure = std::max(p.maxPressure, pressure);
                p.pressureSum += pressure;
            }
            if (velocities) {
                const Math::vec3f v = velocities[i];
                const double s = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
                p.minSpeedSquared = std::min(p.minSpeedSquared, s);
                p.maxSpeedSquared = std::max(p.maxSpeedSquared, s);
                p.kineticEnergy += 0.5 * s * mass;
                for (int k = 0; k < 3; ++k)
                    p.velocitySum[k] += v[k];
            }
            if (accelerations) {
                const Math::vec3f a = accelerations[i];
                p.maxAccelerationSquared
                    = std::max(p.maxAccelerationSquared, static_cast<double>(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]));
            }
            if (temperatures) {
                const double t = temperatures[i];
                p.minTemperature = std::min(p.minTemperature, t);
                p.maxTemperature = std::max(p.maxTemperature, t);
                p.temperatureSum += t;
            }
        });
        // In thread order, so that the sums of one thread count are the same in every run.
        list.addFold([&total](LS::Partial& p) { total.merge(p); }, ParallelUtils::FoldOrdered);
        list.execute();
    }

    // With nothing counted (no particles, or all awaiting deletion) the extremes take the values of an empty
    // liquid: left at their starting values they would be ±1.8e308, which no float holds. The averages are 0 when
    // particles exist but none counted, and take the empty liquid's values when there are none.
    const bool counted = total.count > 0;
    const double count = static_cast<double>(total.count);
    const double emptyAverage = particles > 0 ? 0.0 : 1.0;
    m_minDensity = counted && densities ? total.minDensity : m_restDensity;
    m_maxDensity = counted && densities ? total.maxDensity : m_restDensity;
    m_averageDensity = counted ? total.densitySum / count : emptyAverage * m_restDensity;
    if (counted && pressures)
        setMinMaxPressure(total.minPressure, total.maxPressure);
    else
        setMinMaxPressure(0.0, 0.0);
    const double averagePressure = counted ? total.pressureSum / count : 0.0;
    if (counted && velocities)
        setMinMaxVelocity(std::sqrt(total.minSpeedSquared), std::sqrt(total.maxSpeedSquared));
    else
        setMinMaxVelocity(0.0, 0.0);
    setMaxAcceleration(counted ? std::sqrt(total.maxAccelerationSquared) : 0.0);
    const double setTemperature = m_thermoSolver->temperature();
    const bool temperaturesCounted = counted && temperatures;
    const double minTemperature = temperaturesCounted ? total.minTemperature : setTemperature;
    const double maxTemperature = temperaturesCounted ? total.maxTemperature : setTemperature;
    // Counted particles without an enabled temperature column all have the uniform temperature.
    const double averageTemperature = temperaturesCounted ? total.temperatureSum / count
        : counted                                         ? setTemperature
                                                          : emptyAverage * setTemperature;

    const auto& items = m_liquidStatistics;
    if (pressureColumn.present) {
        LS::logValue(items[kPressureMinimum], m_minPressure);
        LS::logValue(items[kPressureMaximum], m_maxPressure);
        LS::logValue(items[kPressureAverage], averagePressure);
    }
    if (densityColumn.present) {
        LS::logValue(items[kDensityMinimum], m_minDensity);
        LS::logValue(items[kDensityMaximum], m_maxDensity);
        LS::logValue(items[kDensityAverage], m_averageDensity);
    }
    if (velocityColumn.present) {
        LS::logValue(items[kSpeedMinimum], m_minVelocity);
        LS::logValue(items[kSpeedMaximum], m_maxVelocity);
        LS::logValue(items[kKineticEnergy], total.kineticEnergy);
        if (StatisticRegisterItemBase* momentum = items[kMomentum]) {
            momentum->updateForAverageReduction();
            momentum->logVec(Math::vec3f(static_cast<float>(m_mass * total.velocitySum[0]),
                static_cast<float>(m_mass * total.velocitySum[1]), static_cast<float>(m_mass * total.velocitySum[2])));
        }
    }
    if (accelerationColumn.present)
        LS::logValue(items[kAccelerationMaximum], m_maxAcceleration);
    if (thermal) {
        LS::logValue(items[kTemperatureMinimum], minTemperature);
        LS::logValue(items[kTemperatureMaximum], maxTemperature);
        LS::logValue(items[kTemperatureAverage], averageTemperature);
        LS::logValue(items[kHeatContent], m_thermoSolver->totalHeatContent(averageTemperature, count * m_mass));
    }
}

} // namespace Merix::Core
