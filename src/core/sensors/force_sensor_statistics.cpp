#include "core/sensors/force_sensor.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/statistics/statistic_meta_info.h"
#include "core/statistics/statistic_register_item.h"

#include <units.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace Merix::Core {

using Statistics = ForceSensor::ForceAndTorqueStatistics;

// The record travels between workers as raw bytes: its layout is part of the exchange.
static_assert(std::is_trivially_copyable_v<Statistics>);
static_assert(sizeof(Statistics) == 176);
static_assert(offsetof(Statistics, force) == 0);
static_assert(offsetof(Statistics, pressureForce) == 12);
static_assert(offsetof(Statistics, adhesionForce) == 24);
static_assert(offsetof(Statistics, frictionForce) == 36);
static_assert(offsetof(Statistics, torque) == 48);
static_assert(offsetof(Statistics, pressureTorque) == 60);
static_assert(offsetof(Statistics, adhesionTorque) == 72);
static_assert(offsetof(Statistics, frictionTorque) == 84);
static_assert(offsetof(Statistics, maxPressure) == 96);
static_assert(offsetof(Statistics, minPressure) == 104);
static_assert(offsetof(Statistics, averagePressure) == 112);
static_assert(offsetof(Statistics, maxShearStress) == 120);
static_assert(offsetof(Statistics, minShearStress) == 128);
static_assert(offsetof(Statistics, averageShearStress) == 136);
static_assert(offsetof(Statistics, totalArea) == 144);
static_assert(offsetof(Statistics, maxColoredValue) == 152);
static_assert(offsetof(Statistics, minColoredValue) == 160);
static_assert(offsetof(Statistics, hasData) == 168);

namespace {

/// Bytes of a reduced record that carry data; the padding behind `hasData` is not taken over.
constexpr std::size_t kReducedBytes = offsetof(Statistics, hasData) + 1;

Math::vec3f forceSensorCross(const Math::vec3f& r, const Math::vec3f& f)
{
    return Math::vec3f(r[1] * f[2] - r[2] * f[1], r[2] * f[0] - r[0] * f[2], r[0] * f[1] - r[1] * f[0]);
}

enum Item : std::size_t {
    kMinPressure,
    kMaxPressure,
    kAveragePressure,
    kMinShearStress,
    kMaxShearStress,
    kAverageShearStress,
    kForce,
    kTorque,
    kPressureForce,
    kPressureTorque,
    kAdhesionForce,
    kAdhesionTorque,
    kFrictionForce,
    kFrictionTorque,
    kNumItems,
};

} // namespace

void Statistics::addForceAtRelativePosition(const Math::vec3f& lever, const Math::vec3f& pressure,
    const Math::vec3f& adhesion, const Math::vec3f& friction, const double& area, const double& p,
    const double& shearStress)
{
    maxPressure = std::max(maxPressure, p);
    minPressure = std::min(minPressure, p);
    averagePressure += area * p;
    maxShearStress = std::max(maxShearStress, shearStress);
    minShearStress = std::min(minShearStress, shearStress);
    averageShearStress += area * shearStress;
    const Math::vec3f total = pressure + adhesion + friction;
    force += total;
    pressureForce += pressure;
    adhesionForce += adhesion;
    frictionForce += friction;
    totalArea += area;
    torque += forceSensorCross(lever, total);
    pressureTorque += forceSensorCross(lever, pressure);
    adhesionTorque += forceSensorCross(lever, adhesion);
    frictionTorque += forceSensorCross(lever, friction);
    hasData = true;
}

Statistics& Statistics::operator+=(const Statistics& other)
{
    maxPressure = std::max(maxPressure, other.maxPressure);
    minPressure = std::min(minPressure, other.minPressure);
    maxShearStress = std::max(maxShearStress, other.maxShearStress);
    minShearStress = std::min(minShearStress, other.minShearStress);
    maxColoredValue = std::max(maxColoredValue, other.maxColoredValue);
    minColoredValue = std::min(minColoredValue, other.minColoredValue);
    averagePressure += other.averagePressure;
    averageShearStress += other.averageShearStress;
    totalArea += other.totalArea;
    force += other.force;
    pressureForce += other.pressureForce;
    adhesionForce += other.adhesionForce;
    frictionForce += other.frictionForce;
    torque += other.torque;
    pressureTorque += other.pressureTorque;
    adhesionTorque += other.adhesionTorque;
    frictionTorque += other.frictionTorque;
    hasData = hasData || other.hasData;
    return *this;
}

void Statistics::finalizeStatistics(bool reduceOverWorkers)
{
    if (reduceOverWorkers) {
        const Statistics reduced = MeshSensorHelper::reduceOverWorkers(*this, "Reduce force sensor statistics");
        std::memcpy(static_cast<void*>(this), &reduced, kReducedBytes);
    }
    if (!hasData) {
        maxPressure = minPressure = averagePressure = 0.0;
        maxShearStress = minShearStress = averageShearStress = 0.0;
        maxColoredValue = minColoredValue = 0.0;
    }
}

void Statistics::write(ForceSensor* sensor)
{
    const std::vector<StatisticRegisterItemBase*>& items = sensor->forceStatistics();
    if (items.size() != kNumItems)
        return;
    // Ten times the double epsilon: below it the sums are no area-weighted means.
    if (std::abs(totalArea) >= 2.220446049250313e-15) {
        averagePressure /= totalArea;
        averageShearStress /= totalArea;
    }
    const double scalars[]
        = { minPressure, maxPressure, averagePressure, minShearStress, maxShearStress, averageShearStress };
    for (std::size_t k = 0; k < 6; ++k) {
        items[k]->updateForAverageReduction();
        items[k]->logFloat(static_cast<float>(scalars[k]));
    }

    Math::quatd frame = sensor->pivotOrientationQuat();
    if (Spatial* parent = sensor->transformParent()) {
        parent->updateWorldTransform();
        frame = parent->globalOrientation() * frame;
    }
    frame.normalize();
    const Math::quatf toFrame = MeshSensorHelper::toFloat(frame).conjugated();
    const Math::vec3f* vectors[] = { &force, &torque, &pressureForce, &pressureTorque, &adhesionForce, &adhesionTorque,
        &frictionForce, &frictionTorque };
    for (std::size_t k = 0; k < 8; ++k) {
        StatisticRegisterItemBase* item = items[kForce + k];
        item->updateForAverageReduction();
        item->logVec(toFrame.rotatedVector(*vectors[k]));
    }
}

void ForceSensor::registerStatistics()
{
    MeshSensorTypedBase::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    using Pascal = units::pressure::pascals;
    using Newton = units::force::newtons;
    using NewtonMetre = units::torque::newton_meters;
    m_statisticItems.clear();
    for (const char* name : { "Pressure", "Shear Stress" }) {
        m_statisticItems.push_back(registerStatistic<Pascal, float>(Identifier(name, StatisticType::Minimum()), " "));
        m_statisticItems.push_back(registerStatistic<Pascal, float>(Identifier(name, StatisticType::Maximum()), " "));
        m_statisticItems.push_back(registerStatistic<Pascal, float>(Identifier(name, StatisticType::Average()), " "));
    }
    const auto addVector = [this](StatisticRegisterItemBase* item, bool logNorm) {
        item->setGranularImpl(true);
        if (logNorm)
            item->setLogNormImpl(this, true);
        m_statisticItems.push_back(item);
    };
    addVector(registerStatistic<Newton, Math::vec3f>(Identifier("Force", StatisticType::Sum()), " "), true);
    addVector(registerStatistic<NewtonMetre, Math::vec3f>(Identifier("Torque", StatisticType::Sum()), " "), false);
    for (const char* part : { "Pressure", "Adhesion", "Friction" }) {
        const std::string prefix = part;
        addVector(
            registerStatistic<Newton, Math::vec3f>(Identifier(prefix + " Force", StatisticType::None()), " "), true);
        addVector(
            registerStatistic<NewtonMetre, Math::vec3f>(Identifier(prefix + " Torque", StatisticType::None()), " "),
            false);
    }
}

} // namespace Merix::Core
