#pragma once

#include "core/units/unit.h"
#include "core/utility/math/vec.h"

#include <QtCore/QString>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace Merix::Core {

class FloatRecorder;
class Object;
class ParticleSolver;
class SphSolver;
class StatisticRegisterItemBase;

/// The accumulators of one measured property over one update: 40 bytes, sent as they are between MPI workers.
struct SensorPlanePropertyStatistics
{
    double min = std::numeric_limits<double>::max();
    double max = std::numeric_limits<double>::lowest();
    /// sum / count, set once every worker's samples are folded in.
    double average = 0.0;
    double sum = 0.0;
    std::uint64_t count = 0;

    void fold(double value)
    {
        min = std::min(min, value);
        max = std::max(max, value);
        sum += value;
        ++count;
    }
    /// The average of the folded samples; without any sample every field is 0.
    void finalize()
    {
        if (count == 0) {
            min = max = average = sum = 0.0;
            return;
        }
        average = sum / static_cast<double>(count);
    }
};

/// The particle columns of one solver that the mappers read, looked up by name once when an update starts, so
/// that the per-particle formulas read plain arrays.
struct SensorPlaneParticleData
{
    /// "Velocity"; null when the solver has none.
    const Math::vec3f* velocity = nullptr;
    /// "Pressure"; null when the solver has none.
    const float* pressure = nullptr;
    /// "temperature"; null unless the column exists and is enabled.
    const float* temperature = nullptr;
    /// The solver when it is a liquid, for the particles' rest densities.
    const SphSolver* liquid = nullptr;

    /// The columns of `solver`; all null for a null solver.
    static SensorPlaneParticleData resolve(const ParticleSolver* solver);
};

/// Where a particle is measured: the sample's world position and surface normal (a unit vector) and the velocity
/// of the sensor surface there (SensorPlaneFlowRateMapper::surfaceVelocity, once per sample).
struct SensorPlaneSample
{
    Math::vec3f position;
    Math::vec3f normal;
    Math::vec3f surfaceVelocity { 0.0f, 0.0f, 0.0f };
};

/// Turns one particle into one number of one measurable property, says how a sample's weighted sum is
/// finalised, and carries the statistics of the property. The virtual operations serve single queries; the
/// per-particle loops of the owners call the inline value() of the final class instead (see
/// FluidPropertySensor::mappedValue), with the columns resolved once per update.
class SensorPlanePropertyMapper
{
public:
    /// What a mapper asks of the component that owns it.
    class SensorInterface
    {
    public:
        virtual ~SensorInterface();
        /// The velocity of the sensor surface at a world point.
        virtual Math::vec3d pointVelocity(const Math::vec3d& point) const = 0;
    };

    /// The leading part of a sample's accumulation record.
    struct PropertyResult
    {
        /// The kernel weight of the particles that reached the sample.
        double weightSum = 0.0;
    };

    /// The flow-rate modes (FluidPropertySensor::FlowRateOptions takes its values from these).
    static constexpr std::int32_t kTwoSidedDiff = 0;
    static constexpr std::int32_t kTwoSidedSum = 1;
    static constexpr std::int32_t kOneSided = 2;
    static constexpr std::int32_t kOneSidedFlipped = 3;

    explicit SensorPlanePropertyMapper(SensorInterface* sensor)
        : m_sensor(sensor)
    { }
    virtual ~SensorPlanePropertyMapper();

    /// The particle's contribution at a sample (columns looked up by name: not for per-particle loops).
    virtual float mappedParticleValue(const ParticleSolver* solver, unsigned particle,
        const Math::vec3f& samplePosition, const Math::vec3f& sampleNormal) const = 0;
    /// The factor of the sample's accumulated value; `ownerFactor` is the owner's per-sample factor (a cell's
    /// area), used by the flow rate only.
    virtual float finalizeValueFactor(float ownerFactor, const PropertyResult* result) const = 0;
    /// Logs the statistics of the current update at scene time `time` after a step of `dt`.
    virtual void logStatistics(float time, double dt, const FloatRecorder& recorder) const = 0;
    /// The particle data the mapper reads.
    virtual std::string fluidProperty() const = 0;
    virtual Units::Unit unit() const = 0;
    /// The legend text: fluidProperty() here.
    virtual QString legendLabel() const;
    /// Registers the mapper's statistics on `object` and keeps the items (replacing those kept before).
    virtual void registerStats(Object* object) = 0;

    SensorPlanePropertyStatistics& statistics() { return m_statistics; }
    const SensorPlanePropertyStatistics& statistics() const { return m_statistics; }

protected:
    /// 1 / weightSum in double, as float.
    static float inverseWeight(const PropertyResult* result) { return static_cast<float>(1.0 / result->weightSum); }

    SensorInterface* m_sensor;
    SensorPlanePropertyStatistics m_statistics;
};

/// The minimum, maximum and average items of one statistic name, registered in that order.
struct SensorPlaneStatisticItems
{
    StatisticRegisterItemBase* min = nullptr;
    StatisticRegisterItemBase* max = nullptr;
    StatisticRegisterItemBase* average = nullptr;

    /// The three items of `name` in `unit`, each granular as its flag says.
    void registerOn(
        Object* object, const std::string& name, const Units::Unit& unit, bool granularMinMax, bool granularAverage);
    /// min, max and average of `statistics`, as float.
    void log(const SensorPlanePropertyStatistics& statistics) const;
};

/// The mappers whose statistics are the minimum, maximum and average of the samples.
class SensorPlaneRangeMapper : public SensorPlanePropertyMapper
{
public:
    using SensorPlanePropertyMapper::SensorPlanePropertyMapper;

    /// Minimum, maximum and average, in that order.
    void logStatistics(float, double, const FloatRecorder&) const override { m_stats.log(m_statistics); }

protected:
    SensorPlaneStatisticItems m_stats;
};

/// The volume flow rate through the samples.
class SensorPlaneFlowRateMapper final : public SensorPlanePropertyMapper
{
public:
    using SensorPlanePropertyMapper::SensorPlanePropertyMapper;

    /// d = (v - u) . n with u the surface velocity when relative: -d (two-sided difference), |d| (two-sided sum),
    /// -d where negative (one-sided), d where positive (one-sided, flipped).
    float value(const SensorPlaneParticleData& data, unsigned particle, const SensorPlaneSample& sample) const
    {
        if (!data.velocity)
            return 0.0f;
        const Math::vec3f relative
            = m_relative ? data.velocity[particle] - sample.surfaceVelocity : data.velocity[particle];
        const float d = relative.dot(sample.normal);
        switch (m_flowRateOptions) {
        case kTwoSidedSum:
            return std::abs(d);
        case kOneSided:
            return d < 0.0f ? -d : 0.0f;
        case kOneSidedFlipped:
            return d > 0.0f ? d : 0.0f;
        default:
            return -d;
        }
    }
    /// The sensor surface's velocity at `position` when the flow rate is relative, else zero.
    Math::vec3f surfaceVelocity(const Math::vec3f& position) const;

    float mappedParticleValue(const ParticleSolver* solver, unsigned particle, const Math::vec3f& samplePosition,
        const Math::vec3f& sampleNormal) const override;
    float finalizeValueFactor(float ownerFactor, const PropertyResult*) const override { return ownerFactor; }
    /// "Flow Rate" (the sum of the samples) and "Volume", the flow rate integrated over time.
    void logStatistics(float time, double dt, const FloatRecorder& recorder) const override;
    std::string fluidProperty() const override { return "Velocity"; }
    Units::Unit unit() const override;
    QString legendLabel() const override { return QStringLiteral("Flow rate"); }
    void registerStats(Object* object) override;

    bool relative() const { return m_relative; }
    void setRelative(bool relative) { m_relative = relative; }
    std::int32_t flowRateOptions() const { return m_flowRateOptions; }
    void setFlowRateOptions(std::int32_t options) { m_flowRateOptions = options; }

private:
    bool m_relative = true;
    std::int32_t m_flowRateOptions = kTwoSidedDiff;
    StatisticRegisterItemBase* m_flowRateStat = nullptr;
    StatisticRegisterItemBase* m_volumeStat = nullptr;
};

/// The speed, or one weighted velocity component.
class SensorPlaneVelocityMagnitudeMapper final : public SensorPlaneRangeMapper
{
public:
    SensorPlaneVelocityMagnitudeMapper(SensorInterface* sensor, const Math::vec3f& weights, bool magnitude)
        : SensorPlaneRangeMapper(sensor)
        , m_weights(weights)
        , m_magnitude(magnitude)
    { }

    float value(const SensorPlaneParticleData& data, unsigned particle, const SensorPlaneSample&) const
    {
        if (!data.velocity)
            return 0.0f;
        const Math::vec3f& v = data.velocity[particle];
        return m_magnitude ? std::sqrt(v.dot(v)) : v.dot(m_weights);
    }

    float mappedParticleValue(const ParticleSolver* solver, unsigned particle, const Math::vec3f& samplePosition,
        const Math::vec3f& sampleNormal) const override;
    float finalizeValueFactor(float, const PropertyResult* result) const override { return inverseWeight(result); }
    std::string fluidProperty() const override { return "Velocity"; }
    Units::Unit unit() const override;
    /// "Velocity", or "Velocity x", "Velocity y", "Velocity z" by the weight that is 1.
    QString legendLabel() const override;
    /// "Velocity" with the suffix "", " X", " Y" or " Z".
    void registerStats(Object* object) override;

private:
    /// "" with the magnitude, else the axis of the weight that is 1 ("X", "Y", "Z").
    std::string axis() const;

    Math::vec3f m_weights;
    bool m_magnitude;
};

/// The normal and tangential velocity mappers.
class SensorPlaneVelocityMapper : public SensorPlaneRangeMapper
{
public:
    using SensorPlaneRangeMapper::SensorPlaneRangeMapper;

    float finalizeValueFactor(float, const PropertyResult* result) const override { return inverseWeight(result); }
    std::string fluidProperty() const override { return "Velocity"; }
    Units::Unit unit() const override;
    /// label() with a capital first letter, then " vel".
    QString legendLabel() const override;
    /// label() + " Velocity": minimum and maximum granular, average not.
    void registerStats(Object* object) override;
    virtual QString label() const = 0;
};

/// |v . n|: the speed through the surface.
class SensorPlaneNormalVelocityMapper final : public SensorPlaneVelocityMapper
{
public:
    using SensorPlaneVelocityMapper::SensorPlaneVelocityMapper;

    float value(const SensorPlaneParticleData& data, unsigned particle, const SensorPlaneSample& sample) const
    {
        return data.velocity ? std::abs(data.velocity[particle].dot(sample.normal)) : 0.0f;
    }
    float mappedParticleValue(const ParticleSolver* solver, unsigned particle, const Math::vec3f& samplePosition,
        const Math::vec3f& sampleNormal) const override;
    QString label() const override { return QStringLiteral("Normal"); }
};

/// |v - (v . n) n|: the speed along the surface.
class SensorPlaneTangentialVelocityMapper final : public SensorPlaneVelocityMapper
{
public:
    using SensorPlaneVelocityMapper::SensorPlaneVelocityMapper;

    float value(const SensorPlaneParticleData& data, unsigned particle, const SensorPlaneSample& sample) const
    {
        if (!data.velocity)
            return 0.0f;
        const Math::vec3f& v = data.velocity[particle];
        const Math::vec3f tangential = v - v.dot(sample.normal) * sample.normal;
        return std::sqrt(tangential.dot(tangential));
    }
    float mappedParticleValue(const ParticleSolver* solver, unsigned particle, const Math::vec3f& samplePosition,
        const Math::vec3f& sampleNormal) const override;
    QString label() const override { return QStringLiteral("Tangential"); }
};

/// The particle's rest density, so that a sample holds the SPH density there; 0 for a solver that is no liquid.
class SensorPlaneDensityMapper final : public SensorPlaneRangeMapper
{
public:
    using SensorPlaneRangeMapper::SensorPlaneRangeMapper;

    float value(const SensorPlaneParticleData& data, unsigned particle, const SensorPlaneSample&) const;
    float mappedParticleValue(const ParticleSolver* solver, unsigned particle, const Math::vec3f& samplePosition,
        const Math::vec3f& sampleNormal) const override;
    float finalizeValueFactor(float, const PropertyResult*) const override { return 1.0f; }
    std::string fluidProperty() const override { return "Density"; }
    Units::Unit unit() const override;
    void registerStats(Object* object) override;
};

/// The particle pressure, as a weighted average.
class SensorPlanePressureMapper final : public SensorPlaneRangeMapper
{
public:
    using SensorPlaneRangeMapper::SensorPlaneRangeMapper;

    float value(const SensorPlaneParticleData& data, unsigned particle, const SensorPlaneSample&) const
    {
        return data.pressure ? data.pressure[particle] : 0.0f;
    }
    float mappedParticleValue(const ParticleSolver* solver, unsigned particle, const Math::vec3f& samplePosition,
        const Math::vec3f& sampleNormal) const override;
    float finalizeValueFactor(float, const PropertyResult* result) const override { return inverseWeight(result); }
    std::string fluidProperty() const override { return "Pressure"; }
    Units::Unit unit() const override;
    void registerStats(Object* object) override;
};

/// The particle temperature, as a weighted average; 0 where the liquid carries no heat.
class SensorPlaneTemperatureMapper final : public SensorPlaneRangeMapper
{
public:
    using SensorPlaneRangeMapper::SensorPlaneRangeMapper;

    float value(const SensorPlaneParticleData& data, unsigned particle, const SensorPlaneSample&) const
    {
        return data.temperature ? data.temperature[particle] : 0.0f;
    }
    float mappedParticleValue(const ParticleSolver* solver, unsigned particle, const Math::vec3f& samplePosition,
        const Math::vec3f& sampleNormal) const override;
    float finalizeValueFactor(float, const PropertyResult* result) const override { return inverseWeight(result); }
    std::string fluidProperty() const override { return "temperature"; }
    Units::Unit unit() const override;
    void registerStats(Object* object) override;
};

} // namespace Merix::Core
