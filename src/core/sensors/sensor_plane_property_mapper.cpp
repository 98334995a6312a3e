#include "core/sensors/sensor_plane_property_mapper.h"

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer.h"
#include "core/objects/object.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_type.h"
#include "core/units/unit_types.h"

#include <units.h>

#include <algorithm>

namespace Merix::Core {

namespace {

constexpr double kZeroTolerance = 2.220446049250313e-15;

template <class T>
const T* columnData(const BufferSet& set, const char* name, bool enabledOnly)
{
    const auto* column = dynamic_cast<const BufferSet::TypedBuffer<T>*>(set.findBuffer(name));
    if (!column || (enabledOnly && !column->isEnabled()))
        return nullptr;
    return column->typedData();
}

/// The sample of a single query, the surface at rest.
SensorPlaneSample querySample(const Math::vec3f& position, const Math::vec3f& normal)
{
    return SensorPlaneSample { position, normal, Math::vec3f(0.0f, 0.0f, 0.0f) };
}

/// A single query of the mapper's formula, its columns looked up for the one particle.
template <class Mapper>
float queryValue(const Mapper& mapper, const ParticleSolver* solver, unsigned particle, const Math::vec3f& position,
    const Math::vec3f& normal)
{
    return mapper.value(SensorPlaneParticleData::resolve(solver), particle, querySample(position, normal));
}

Units::Unit metresPerSecond()
{
    return Units::Unit(units::velocity::meters_per_second {});
}

/// The volume recorded before `time`: after a step the latest value before it, for a step of zero length the
/// value nearest to it (so that logging again at a recorded time repeats that volume).
double previousVolume(
    const FloatRecorder& recorder, const StatisticMetaInfo::Identifier& identifier, float time, double dt)
{
    if (!recorder.hasSequence(identifier))
        return 0.0;
    const auto& data = recorder.sequence(identifier).m_data;
    if (!data || !data->hasValues())
        return 0.0;
    const std::vector<float>& values = data->values();
    const std::size_t n = values.size();
    const auto stamp = [&data](std::size_t k) { return data->timeOf(k); };
    if (std::abs(dt) < kZeroTolerance) {
        std::size_t k = 0;
        while (k < n && !(stamp(k) > time))
            ++k;
        if (k == n)
            return values[n - 1];
        if (k == 0)
            return values[0];
        return values[stamp(k) - time > time - stamp(k - 1) ? k - 1 : k];
    }
    const auto threshold = static_cast<float>(static_cast<double>(time) - 1e-10);
    std::size_t first = 0;
    while (first < n && stamp(first) < threshold)
        ++first;
    const std::size_t k = first == 0 ? 0 : first - 1;
    if (k < n && time > stamp(k) && data->isDefined(values[k]))
        return values[k];
    return 0.0;
}

} // namespace

SensorPlaneParticleData SensorPlaneParticleData::resolve(const ParticleSolver* solver)
{
    SensorPlaneParticleData data;
    if (!solver)
        return data;
    const BufferSet& set = *solver->particlesConst();
    data.velocity = columnData<Math::vec3f>(set, "Velocity", false);
    data.pressure = columnData<float>(set, "Pressure", false);
    data.temperature = columnData<float>(set, "temperature", true);
    data.liquid = dynamic_cast<const SphLiquidSolver*>(solver);
    return data;
}

SensorPlanePropertyMapper::SensorInterface::~SensorInterface() = default;

SensorPlanePropertyMapper::~SensorPlanePropertyMapper() = default;

QString SensorPlanePropertyMapper::legendLabel() const
{
    return QString::fromStdString(fluidProperty());
}

void SensorPlaneStatisticItems::registerOn(
    Object* object, const std::string& name, const Units::Unit& unit, bool granularMinMax, bool granularAverage)
{
    using Identifier = StatisticMetaInfo::Identifier;
    min = object->registerStatisticRuntimeUnit<float>(Identifier(name, StatisticType::Minimum()), unit, " ");
    max = object->registerStatisticRuntimeUnit<float>(Identifier(name, StatisticType::Maximum()), unit, " ");
    average = object->registerStatisticRuntimeUnit<float>(Identifier(name, StatisticType::Average()), unit, " ");
    min->setGranularImpl(granularMinMax);
    max->setGranularImpl(granularMinMax);
    average->setGranularImpl(granularAverage);
}

void SensorPlaneStatisticItems::log(const SensorPlanePropertyStatistics& statistics) const
{
    for (const auto& [item, value] : { std::pair { min, statistics.min }, std::pair { max, statistics.max },
             std::pair { average, statistics.average } }) {
        if (!item)
            continue;
        item->updateForAverageReduction();
        item->logFloat(static_cast<float>(value));
    }
}

// Flow rate.

Math::vec3f SensorPlaneFlowRateMapper::surfaceVelocity(const Math::vec3f& position) const
{
    if (!m_relative || !m_sensor)
        return Math::vec3f(0.0f, 0.0f, 0.0f);
    return Math::cast<float>(m_sensor->pointVelocity(Math::cast<double>(position)));
}

float SensorPlaneFlowRateMapper::mappedParticleValue(const ParticleSolver* solver, unsigned particle,
    const Math::vec3f& samplePosition, const Math::vec3f& sampleNormal) const
{
    SensorPlaneSample sample = querySample(samplePosition, sampleNormal);
    sample.surfaceVelocity = surfaceVelocity(samplePosition);
    return value(SensorPlaneParticleData::resolve(solver), particle, sample);
}

void SensorPlaneFlowRateMapper::logStatistics(float time, double dt, const FloatRecorder& recorder) const
{
    if (m_flowRateStat) {
        m_flowRateStat->updateForAverageReduction();
        m_flowRateStat->logFloat(static_cast<float>(m_statistics.sum));
    }
    if (!m_volumeStat)
        return;
    const StatisticMetaInfo::Identifier volume("Volume", StatisticType::Cumulative());
    const double previous = previousVolume(recorder, volume, time, dt);
    m_volumeStat->updateForAverageReduction();
    m_volumeStat->logFloat(static_cast<float>(dt * m_statistics.sum + previous));
}

Units::Unit SensorPlaneFlowRateMapper::unit() const
{
    return Units::Unit(Units::Types::CubicMetersPerSecond {});
}

void SensorPlaneFlowRateMapper::registerStats(Object* object)
{
    using Identifier = StatisticMetaInfo::Identifier;
    m_flowRateStat
        = object->registerStatisticRuntimeUnit<float>(Identifier("Flow Rate", StatisticType::None()), unit(), " ");
    m_volumeStat = object->registerStatisticRuntimeUnit<float>(
        Identifier("Volume", StatisticType::Cumulative()), Units::Unit(units::volume::cubic_meters {}), " ");
}

// Velocity magnitude and components.

float SensorPlaneVelocityMagnitudeMapper::mappedParticleValue(const ParticleSolver* solver, unsigned particle,
    const Math::vec3f& samplePosition, const Math::vec3f& sampleNormal) const
{
    return queryValue(*this, solver, particle, samplePosition, sampleNormal);
}

Units::Unit SensorPlaneVelocityMagnitudeMapper::unit() const
{
    return metresPerSecond();
}

std::string SensorPlaneVelocityMagnitudeMapper::axis() const
{
    if (m_magnitude)
        return {};
    if (m_weights[0] == 1.0f)
        return "X";
    if (m_weights[1] == 1.0f)
        return "Y";
    return "Z";
}

QString SensorPlaneVelocityMagnitudeMapper::legendLabel() const
{
    const std::string letter = axis();
    if (letter.empty())
        return QStringLiteral("Velocity");
    return QStringLiteral("Velocity ") + QString::fromStdString(letter).toLower();
}

void SensorPlaneVelocityMagnitudeMapper::registerStats(Object* object)
{
    const std::string letter = axis();
    m_stats.registerOn(object, letter.empty() ? "Velocity" : "Velocity " + letter, unit(), true, !m_magnitude);
}

// Normal and tangential velocity.

Units::Unit SensorPlaneVelocityMapper::unit() const
{
    return metresPerSecond();
}

QString SensorPlaneVelocityMapper::legendLabel() const
{
    QString text = label();
    if (!text.isEmpty())
        text[0] = text[0].toUpper();
    return text + QStringLiteral(" vel");
}

void SensorPlaneVelocityMapper::registerStats(Object* object)
{
    m_stats.registerOn(object, label().toStdString() + " Velocity", unit(), true, false);
}

float SensorPlaneNormalVelocityMapper::mappedParticleValue(const ParticleSolver* solver, unsigned particle,
    const Math::vec3f& samplePosition, const Math::vec3f& sampleNormal) const
{
    return queryValue(*this, solver, particle, samplePosition, sampleNormal);
}

float SensorPlaneTangentialVelocityMapper::mappedParticleValue(const ParticleSolver* solver, unsigned particle,
    const Math::vec3f& samplePosition, const Math::vec3f& sampleNormal) const
{
    return queryValue(*this, solver, particle, samplePosition, sampleNormal);
}

// Density, pressure, temperature.

float SensorPlaneDensityMapper::value(
    const SensorPlaneParticleData& data, unsigned particle, const SensorPlaneSample&) const
{
    return data.liquid ? static_cast<float>(data.liquid->getParticleRestDensity(particle)) : 0.0f;
}

float SensorPlaneDensityMapper::mappedParticleValue(const ParticleSolver* solver, unsigned particle,
    const Math::vec3f& samplePosition, const Math::vec3f& sampleNormal) const
{
    return queryValue(*this, solver, particle, samplePosition, sampleNormal);
}

Units::Unit SensorPlaneDensityMapper::unit() const
{
    return Units::Unit(units::density::kilograms_per_cubic_meter {});
}

void SensorPlaneDensityMapper::registerStats(Object* object)
{
    m_stats.registerOn(object, "Density", unit(), true, true);
}

float SensorPlanePressureMapper::mappedParticleValue(const ParticleSolver* solver, unsigned particle,
    const Math::vec3f& samplePosition, const Math::vec3f& sampleNormal) const
{
    return queryValue(*this, solver, particle, samplePosition, sampleNormal);
}

Units::Unit SensorPlanePressureMapper::unit() const
{
    return Units::Unit(units::pressure::pascals {});
}

void SensorPlanePressureMapper::registerStats(Object* object)
{
    m_stats.registerOn(object, "Pressure", unit(), true, false);
}

float SensorPlaneTemperatureMapper::mappedParticleValue(const ParticleSolver* solver, unsigned particle,
    const Math::vec3f& samplePosition, const Math::vec3f& sampleNormal) const
{
    return queryValue(*this, solver, particle, samplePosition, sampleNormal);
}

Units::Unit SensorPlaneTemperatureMapper::unit() const
{
    return Units::Unit(units::temperature::celsius {});
}

void SensorPlaneTemperatureMapper::registerStats(Object* object)
{
    m_stats.registerOn(object, "Temperature", unit(), true, false);
}

} // namespace Merix::Core
