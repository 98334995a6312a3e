// The per-step physics of the car suspension: one mass-spring-damper system per axle along the body's up axis.

#include "core/solids/car_suspension_model.h"
#include "core/solids/car_suspension_model_walk.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/particles/particle_array.h"
#include "core/solids/sph_rigid.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/timing/scene_state.h"
#include "core/utility/math/rotation_utils.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>

namespace Merix::Core {

using Math::quatd;
using Math::vec3d;
using Math::vec3f;

namespace {

constexpr std::size_t kStatisticsPerAxle = 6;
constexpr std::size_t kWheelbaseStatistic = 12;
/// Partial sums per thread: front and rear, spaced apart so that two threads never write one cache line.
constexpr std::size_t kPartialStride = 4;

vec3f toFloat(const vec3d& v)
{
    return vec3f(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
}

vec3d toDouble(const vec3f& v)
{
    return vec3d(static_cast<double>(v[0]), static_cast<double>(v[1]), static_cast<double>(v[2]));
}

void logItem(StatisticRegisterItemBase* item, float value)
{
    if (!item)
        return;
    item->updateForAverageReduction();
    item->logFloat(value);
}

/// Visits every solid below `node` in the transform hierarchy: first the direct children in connection order,
/// then, for each of them in that order, its own children.
} // namespace

void CarSuspensionModel::update(double timestep)
{
    updateConfiguration(false);
    if (behavior() == NodeState::inactive)
        return;
    if (!computeValidPartitioning(false))
        return;
    setParameters();
    const vec3d g = totalExternalAcceleration();

    updateWorldTransform();
    const vec3f p = toFloat(storedGlobalPosition());
    const quatd q = storedGlobalOrientation();
    const vec3f n = toFloat(q.rotatedVector(toDouble(m_drivingAxis)));
    const float d = n.dot(p);
    const vec3d u = q.rotatedVector(toDouble(m_upAxis));

    vec3d forces[2];
    gatherFluidForces(n, d, forces[0], forces[1]);
    MPI::World* world = MPI::World::Instance();
    for (std::size_t k = 0; k < 2; ++k) {
        if (world->implementation().supportsDistributedComputation()) {
            vec3d summed = forces[k];
            world->waitForMessagesImpl(
                world->queueReduceGlobally(forces[k], summed, [](const vec3d& a, const vec3d& b) { return a + b; }),
                "CarSuspensionModel: fluid forces");
            forces[k] = summed;
        }
        m_axles[k].fluidForce = toFloat(forces[k]);
    }

    const auto gLocal = static_cast<float>(g.dot(toDouble(m_upAxis)));
    const auto gUp = static_cast<float>(g.dot(u));
    for (int k = 0; k < 2; ++k)
        stepAxle(k, gLocal, gUp, toFloat(u), static_cast<float>(timestep));
    setTransform();
    logItem(m_statistics[kWheelbaseStatistic], m_wheelbase);
}

void CarSuspensionModel::gatherFluidForces(const vec3f& n, float d, vec3d& front, vec3d& rear)
{
    front = vec3d(0.0, 0.0, 0.0);
    rear = vec3d(0.0, 0.0, 0.0);
    const int threads = std::max(1, OMP::get_max_threads());
    m_partialForces.resize(static_cast<std::size_t>(threads) * kPartialStride);
    MPI::World* world = MPI::World::Instance();
    const bool distributed = world->implementation().supportsDistributedComputation();
    const AABB ownership = distributed ? world->ownWorkerNode().m_ownershipAABB : AABB();
    vec3d* const partials = m_partialForces.data();

    CarSuspensionDetail::forEachRigidBelow(*this, [&](SphRigid& solid) {
        if (!solid.requiresForces())
            return;
        std::fill(m_partialForces.begin(), m_partialForces.end(), vec3d(0.0, 0.0, 0.0));
        const std::size_t chunks = solid.getNumParticleChunks();
        const auto threadIndex = [](int t) { return t; };
        ParallelUtils::OpList<unsigned char, decltype(threadIndex)> list(threads, threadIndex);
        list.mapWithLocalData(chunks, [&solid, partials, n, d, distributed, &ownership](std::size_t i, int& t) {
            const ParticleProvider::ParticleChunk chunk = solid.getParticleChunk(i);
            if (!chunk.array || chunk.end <= chunk.begin)
                return;
            const BufferSet* set = chunk.array->particlesConst();
            const auto* x = set->getTypedBuffer<vec3f>("Position", true);
            const auto* f = set->getTypedBuffer<vec3f>("Forces", true);
            // A cell whose columns are missing or short has no forces gathered yet: it adds nothing.
            if (!x || !f || !x->isEnabled() || !f->isEnabled() || x->size() < chunk.end || f->size() < chunk.end)
                return;
            const vec3f* positions = x->typedData();
            const vec3f* loads = f->typedData();
            double sums[2][3] = { { 0.0, 0.0, 0.0 }, { 0.0, 0.0, 0.0 } };
            for (std::size_t j = chunk.begin; j < chunk.end; ++j) {
                const vec3f& position = positions[j];
                if (distributed && !MPI::ownsPosition(ownership, position.data()))
                    continue;
                double* sum = sums[d - position.dot(n) > 0.0f ? 1 : 0];
                const vec3f& load = loads[j];
                sum[0] += load[0];
                sum[1] += load[1];
                sum[2] += load[2];
            }
            vec3d* own = partials + static_cast<std::size_t>(t) * kPartialStride;
            own[0] += vec3d(sums[0][0], sums[0][1], sums[0][2]);
            own[1] += vec3d(sums[1][0], sums[1][1], sums[1][2]);
        });
        list.execute();
        // In thread order, so that a fixed thread count gives a reproducible sum.
        for (int t = 0; t < threads; ++t) {
            front += partials[static_cast<std::size_t>(t) * kPartialStride];
            rear += partials[static_cast<std::size_t>(t) * kPartialStride + 1];
        }
    });
}

void CarSuspensionModel::stepAxle(int k, float gLocal, float gUp, const vec3f& up, float dt)
{
    SuspensionAxle& record = m_axles[static_cast<std::size_t>(k)];
    const float m = record.massShare;
    const float K = getSpringCoefficient(record.deflection, k);
    const float C = getDamperCoefficient(record.deflectionVelocity, k);
    const float d0 = getInitialDeflection(gLocal, k);
    const float aFluid = up.dot(record.fluidForce) / m;
    record.deflection += d0;
    float X = record.deflection;
    if (m_nonlinearSprings && m_mappedUnit == Force)
        X = m_forceModeSpringSign;
    const float aDamper = (C / m) * record.deflectionVelocity;
    const float aSpring = (K / m) * X;
    const float a = (aFluid + gUp) - (aDamper + aSpring);
    integrate(record.deflection, record.deflectionVelocity, a, dt);
    record.deflection -= d0;
    clampDeflection(k);

    StatisticRegisterItemBase** items = &m_statistics[static_cast<std::size_t>(k) * kStatisticsPerAxle];
    logItem(items[0], record.deflection);
    logItem(items[1], aFluid * m);
    logItem(items[2], gUp * m);
    logItem(items[3], m * -aSpring);
    logItem(items[4], m * -aDamper);
    logItem(items[5], record.deflectionVelocity);
}

void CarSuspensionModel::setParameters()
{
    struct Source
    {
        double compressionMax, expansionMax, springConstant, damperConstant, springNonlinear, damperNonlinear;
        const char *springCurve, *coefficientCurve, *damperCurve;
    };
    const Source sources[2] = {
        { m_frontCompressionMax, m_frontExpansionMax, m_frontSpringConstant, m_frontDamperConstant,
            m_frontSpringNonlinear, m_frontDamperNonlinear, "frontSpringNonlinear", "frontSpringNonlinearCoefficient",
            "frontDamperNonlinear" },
        { m_rearCompressionMax, m_rearExpansionMax, m_rearSpringConstant, m_rearDamperConstant, m_rearSpringNonlinear,
            m_rearDamperNonlinear, "rearSpringNonlinear", "rearSpringNonlinearCoefficient", "rearDamperNonlinear" },
    };
    const double coefficients[2] = { m_frontSpringNonlinearCoefficient, m_rearSpringNonlinearCoefficient };
    for (std::size_t k = 0; k < 2; ++k) {
        SuspensionAxle& record = m_axles[k];
        const Source& source = sources[k];
        record.compressionMax = static_cast<float>(source.compressionMax);
        record.expansionMax = static_cast<float>(source.expansionMax);
        double spring = source.springConstant;
        if (m_nonlinearSprings)
            // Coefficient mode without keys uses the coefficient's own value, a stiffness like the curve.
            spring = m_mappedUnit == Coefficient ? coefficients[k] : source.springNonlinear;
        record.springValue = static_cast<float>(spring);
        record.damperValue = static_cast<float>(m_nonlinearDampers ? source.damperNonlinear : source.damperConstant);
        if (m_nonlinearSprings)
            record.springTable.fill(
                this, QLatin1String(m_mappedUnit == Force ? source.springCurve : source.coefficientCurve));
        if (m_nonlinearDampers)
            record.damperTable.fill(this, QLatin1String(source.damperCurve));
    }
    m_axles[0].massShare = static_cast<float>(m_sprungMass * m_weightDistribution);
    m_axles[1].massShare = static_cast<float>((1.0 - m_weightDistribution) * m_sprungMass);
}

float CarSuspensionModel::getSpringCoefficient(float deflection, int k) const
{
    const SuspensionAxle& record = m_axles[static_cast<std::size_t>(k)];
    if (m_nonlinearSprings && !record.springTable.m_values.empty())
        return 2.0f * record.springTable.getValueInterpolated(deflection);
    return 2.0f * record.springValue;
}

float CarSuspensionModel::getDamperCoefficient(float velocity, int k) const
{
    const SuspensionAxle& record = m_axles[static_cast<std::size_t>(k)];
    if (m_nonlinearDampers && !record.damperTable.m_values.empty())
        return 2.0f * record.damperTable.getValueInterpolated(velocity);
    return 2.0f * record.damperValue;
}

float CarSuspensionModel::getInitialDeflection(float gravityAlongAxis, int k)
{
    if ((m_nonlinearSprings && m_mappedUnit == Force) || m_referencePoint == UncompressedState)
        return 0.0f;
    const float stiffness = getSpringCoefficient(0.0f, k);
    const float d0 = (m_axles[static_cast<std::size_t>(k)].massShare * gravityAlongAxis) / stiffness;
    if (stiffness != 0.0f && std::isfinite(stiffness) && std::isfinite(d0))
        return d0;
    // A spring without stiffness has no loaded rest position: measure from the geometric one instead.
    if (!m_warnedSpringCoefficient) {
        m_warnedSpringCoefficient = true;
        qWarning().noquote() << objectName()
                             << QStringLiteral(": The spring coefficient at zero deflection is zero or not a number; "
                                               "the static spring deflection is taken as 0.");
    }
    return 0.0f;
}

void CarSuspensionModel::integrate(float& deflection, float& velocity, float acceleration, float dt)
{
    velocity = acceleration * dt + velocity;
    deflection = velocity * dt + deflection;
}

void CarSuspensionModel::clampDeflection(int k)
{
    SuspensionAxle& record = m_axles[static_cast<std::size_t>(k)];
    const float before = record.deflection;
    if (std::isnan(before)) {
        // No value to keep: the spring returns to its reference position at rest.
        record.deflection = 0.0f;
        record.deflectionVelocity = 0.0f;
        return;
    }
    const float lo = -record.compressionMax;
    if (record.deflection < lo) {
        record.deflection = lo;
        if (lo > record.expansionMax)
            record.deflection = record.expansionMax;
    } else if (record.deflection > record.expansionMax) {
        record.deflection = record.expansionMax;
    }
    if (record.deflection != before)
        record.deflectionVelocity = 0.0f;
}

vec3d CarSuspensionModel::computeCsmLocalPos(double df, double dr) const
{
    const vec3d up = toDouble(m_upAxis);
    const vec3d& p = pivot();
    const double heave = df + dr;
    return vec3d(heave * up[0] * 0.5 - p[0], heave * up[1] * 0.5 - p[1], heave * up[2] * 0.5 - p[2]);
}

quatd CarSuspensionModel::computeCsmLocalRot(double df, double dr) const
{
    const double theta = std::atan2(static_cast<double>(m_wheelbase), dr - df);
    const double phi = (theta * 57.29577951308232 - 90.0) * 0.017453292519943295;
    vec3d a = toDouble(m_pitchAxis);
    const double length = a.length();
    if (length > 0.0)
        a = a * (1.0 / length);
    quatd rotation(std::cos(phi * 0.5), a * std::sin(phi * 0.5));
    rotation.normalize();
    return rotation;
}

void CarSuspensionModel::setTransform()
{
    if (!computeValidPartitioning(true))
        return;
    const double df = m_axles[0].deflection;
    const double dr = m_axles[1].deflection;
    setPosition(computeCsmLocalPos(df, dr));
    setOrientationAsEulerAngles(Math::RotationUtils::eulerAnglesFromQuaternion(computeCsmLocalRot(df, dr)));
    m_drawablesDirty = true;
}

bool CarSuspensionModel::interpolateLocalPoseAt(double time, vec3d& position, quatd& orientation, vec3d& third)
{
    static_cast<void>(third);
    const SceneContext* owner = sceneContext();
    if (!owner || !owner->sceneState().m_isRunning)
        return true;
    const double delta = time - owner->sceneState().m_time;
    if (!(delta > 1e-10))
        return true;
    const double df = m_axles[0].deflection + m_axles[0].deflectionVelocity * delta;
    const double dr = m_axles[1].deflection + m_axles[1].deflectionVelocity * delta;
    position = computeCsmLocalPos(df, dr);
    orientation = computeCsmLocalRot(df, dr);
    return true;
}

} // namespace Merix::Core
