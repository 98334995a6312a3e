#include "core/fields/drag_force.h"

#include "core/fields/neighbor_lanes.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/quantity_info.h"
#include "core/objects/typed_connection_slot.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/units/unit_types.h"
#include "core/utility/math/matrix_utils.h"

#include <QtCore/QDebug>

#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace Merix::Core {

using Math::vec3d;
using Math::vec3f;

DragForce::DragForce(PluginFactory* factory)
    : ForceField(factory)
{
    // Wind acts on liquid and snow particles only.
    forceFieldOutputSlot().registerCompatibilityTest(ForceFieldSlot::Output::TestTypeLamda<SphLiquidSolver>());
    // The region is usable before the field is initialised.
    DragForce::updateAABB();
}

DragForce::~DragForce() = default;

void DragForce::setVelocity(const vec3d& velocity)
{
    if (velocity == m_velocity)
        return;
    m_velocity = velocity;
    Q_EMIT velocityXChanged(static_cast<float>(m_velocity[0]));
    Q_EMIT velocityYChanged(static_cast<float>(m_velocity[1]));
    Q_EMIT velocityZChanged(static_cast<float>(m_velocity[2]));
}

void DragForce::setVelocityX(double x)
{
    if (x != m_velocity[0])
        setVelocity(vec3d(x, m_velocity[1], m_velocity[2]));
}

void DragForce::setVelocityY(double y)
{
    if (y != m_velocity[1])
        setVelocity(vec3d(m_velocity[0], y, m_velocity[2]));
}

void DragForce::setVelocityZ(double z)
{
    if (z != m_velocity[2])
        setVelocity(vec3d(m_velocity[0], m_velocity[1], z));
}

vec3d DragForce::globalVelocity() const
{
    return storedGlobalOrientation().rotatedVector(m_velocity);
}

void DragForce::setTerminalVelocity(double velocity)
{
    m_terminalVelocity = velocity;
    m_inverseSquaredTerminalVelocity = 1.0 / (velocity * velocity);
    if (velocity == 0.0)
        qWarning().noquote()
            << QStringLiteral("%1: a terminal velocity of 0 m/s gives no drag force.").arg(objectName());
}

void DragForce::setApplyForceEverywhere(bool everywhere)
{
    m_applyForceEverywhere = everywhere;
}

void DragForce::setCdCalculation(CdCalculation model)
{
    m_cdCalculation = model;
    enableDisableSubgroups();
}

vec3f DragForce::localVelocity(const vec3d&) const
{
    return Math::cast<float>(m_velocity);
}

void DragForce::enableDisableSubgroups()
{
    const CdCalculation model = m_cdCalculation;
    setPropertyGroupEnabled(QStringLiteral("Force Factor Settings"), model != CdCalculation::LiuModel);
    setPropertyGroupEnabled(QStringLiteral("Constant Cd Settings"), model == CdCalculation::Constant);
    setPropertyGroupEnabled(QStringLiteral("Terminal Velocity Settings"), model == CdCalculation::TerminalVelocity);
    setPropertyGroupEnabled(QStringLiteral("Liu Model Settings"), model == CdCalculation::LiuModel);
}

namespace {

/// min ≤ p ≤ max on every axis.
bool insideClosed(const AABB& box, const vec3f& p)
{
    for (int k = 0; k < 3; ++k)
        if (!(box.min()[k] <= p[k] && p[k] <= box.max()[k]))
            return false;
    return true;
}

/// M · (p, 1) with the division by the fourth row, inline for the particle loop.
vec3f transformPoint(const Math::matrix44f& m, const vec3f& p)
{
    float h[4];
    for (int r = 0; r < 4; ++r)
        h[r] = m(r, 0) * p[0] + m(r, 1) * p[1] + m(r, 2) * p[2] + m(r, 3);
    // The division is skipped for the common affine matrix: x · (1 / 1) is x to the bit.
    const float inverseW = h[3] == 1.0f ? 1.0f : 1.0f / h[3];
    return vec3f(h[0] * inverseW, h[1] * inverseW, h[2] * inverseW);
}

} // namespace

bool DragForce::worldIsInside(const vec3d& worldPosition) const
{
    if (m_applyForceEverywhere)
        return true;
    return insideClosed(aabb(), Math::cast<float>(m_worldToLocal * worldPosition));
}

Constants::ReturnType DragForce::setScale(const vec3d& scale)
{
    // Written so that NaN is refused as well: the region needs an invertible world transform.
    for (int k = 0; k < 3; ++k)
        if (!(std::abs(scale[k]) >= kEpsilon) || scale[k] < 0.0)
            return Constants::ReturnType::ReturnNotChanged;
    return ForceField::setScale(scale);
}

std::string DragForce::rotationDraggerCaption() const
{
    if (m_velocity.length() < kEpsilon)
        return {};
    std::stringstream text;
    text << "global velocity: ";
    text << globalVelocity();
    text << " " << Units::Unit(units::velocity::meters_per_second {}).abbreviation();
    return text.str();
}

bool DragForce::updateAABB()
{
    setAABB(AABB(vec3f(-0.5f, -0.5f, -0.5f), vec3f(0.5f, 0.5f, 0.5f)));
    return true;
}

void DragForce::syncWithWorldTransform()
{
    // Inside updateWorldTransform the update is in progress, so transform() returns the recomputed matrix.
    m_worldToLocal = transform().inverted();
    Spatial::updateWorldTransform();
    const Math::quatd& q = storedGlobalOrientation();
    const double n = std::sqrt(q.w() * q.w() + q.x() * q.x() + q.y() * q.y() + q.z() * q.z());
    m_inverseOrientation = Math::quatd(q.w() / n, -q.x() / n, -q.y() / n, -q.z() / n);
    m_worldToLocalF = Math::cast<float>(m_worldToLocal);
    m_localFromWorldRotation = Math::cast<float>(Math::MatrixUtils::fromQuaternion(m_inverseOrientation));
    m_worldFromLocalRotation = Math::cast<float>(Math::MatrixUtils::fromQuaternion(q));
}

bool DragForce::initInstance(Constants::InitMode mode)
{
    const bool initialized = ForceField::initInstance(mode);
    if (!initialized)
        return initialized;
    updateAABB();
    syncWithWorldTransform();
    return initialized;
}

void DragForce::addProperties()
{
    ForceField::addProperties();
    using Properties::FloatingPointRange;
    using Properties::QuantityInfo;
    using Properties::RangeType;
    const Units::Unit velocity(units::velocity::meters_per_second {});
    const QString general = QStringLiteral("General");

    PropertyMetaInfo* info = addProperty(QStringLiteral("velocity"), QStringLiteral("air velocity"), general,
        QStringLiteral("The velocity of the air field in local coordinate system."), true);
    info->m_QuantityInfo = QuantityInfo(velocity, FloatingPointRange<double>::fromType(RangeType::Unbounded));
    info = addProperty(QStringLiteral("globalVelocity"), QStringLiteral("global velocity"),
        QStringLiteral("Information"),
        QStringLiteral("The global velocity of the air field. This depends on the local velocity and the orientation "
                       "of the drag force and is therefore not directly settable."),
        false);
    info->m_QuantityInfo = QuantityInfo(velocity, FloatingPointRange<double>::fromType(RangeType::Unbounded));
    info->m_Writable = false;
    addProperty(QStringLiteral("applyForceEverywhere"), QStringLiteral("apply force everywhere"), general,
        QStringLiteral("Defines if the force should be applied everywhere or just in the defined box region."), true);
    addProperty(QStringLiteral("cdCalculation"), QStringLiteral("drag model"), general,
        QStringLiteral("Defines how the drag is computed."), false);
    info = addProperty(QStringLiteral("airDensity"), QStringLiteral("density"), QStringLiteral("Liu Model Settings"),
        QStringLiteral("The density of the air flow."), true);
    info->m_QuantityInfo = QuantityInfo(Units::Unit(units::density::kilograms_per_cubic_meter {}),
        FloatingPointRange<double>::fromType(RangeType::Positive));
    info = addProperty(QStringLiteral("airDynamicViscosity"), QStringLiteral("dynamic viscosity"),
        QStringLiteral("Liu Model Settings"), QStringLiteral("The dynamic viscosity of the air."), false);
    info->m_QuantityInfo = QuantityInfo(
        Units::Unit(Units::Types::PascalSeconds {}), FloatingPointRange<double>::fromType(RangeType::NonNegative));
    info->m_Visibility = Visibility::Advanced;
    addProperty(QStringLiteral("constantCd"), QStringLiteral("Cd"), QStringLiteral("Constant Cd Settings"),
        QStringLiteral("Drag coefficient."), true);
    info = addProperty(QStringLiteral("terminalVelocity"), QStringLiteral("terminal velocity"),
        QStringLiteral("Terminal Velocity Settings"),
        QStringLiteral("The terminal velocity a fluid particle should achieve when earth gravity (9.81) is acting on "
                       "it."),
        true);
    info->m_QuantityInfo = QuantityInfo(velocity, FloatingPointRange<double>::fromType(RangeType::NonNegative));
    info = addProperty(QStringLiteral("alpha"), QStringLiteral("force factor"), QStringLiteral("Force Factor Settings"),
        QStringLiteral("Factor multiplied to the resulting force."), true);
    info->m_QuantityInfo
        = QuantityInfo(Units::Unit::dimensionless(), FloatingPointRange<double>::fromType(RangeType::Unbounded));
}

void DragForce::addPropertyGroups()
{
    ForceField::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Information"), false);
    const QString general = QStringLiteral("General");
    for (const char* group :
        { "Force Factor Settings", "Constant Cd Settings", "Terminal Velocity Settings", "Liu Model Settings" })
        addChildGroup(QString::fromLatin1(group), general, false);
    enableDisableSubgroups();
}

std::shared_ptr<ForceField::AbstractCachedFluidData> DragForce::prepareParticleAccelerationAccess(
    SphLiquidSolver* solver)
{
    // The particle loop reads the cached transform, which the world-transform update refreshes.
    updateWorldTransform();
    auto data = std::make_shared<CachedFluidData>(solver);
    if (m_cdCalculation == CdCalculation::LiuModel) {
        data->m_liuModel.prepareCalculations(
            solver, static_cast<float>(m_airDensity), static_cast<float>(m_airDynamicViscosity));
    } else {
        data->m_inverseSpacing = 1.0 / solver->spacing();
        data->m_externalAccelerationLength = solver->totalExternalAcceleration().length();
        data->m_densityRatio
            = static_cast<double>(static_cast<float>(m_airDensity) / static_cast<float>(solver->restDensity()));
    }
    return data;
}

Math::vec3f DragForce::particleAcceleration(unsigned particleIndex, AbstractCachedFluidData* abstractData) const
{
    auto& data = static_cast<CachedFluidData&>(*abstractData);
    // A particle in the bulk has exposure 0 and so no drag, whatever the model: most particles leave here.
    const std::vector<NeighborIndices>& records = data.solver()->m_ownNeighbors;
    if (particleIndex < records.size() && records[particleIndex].m_size > kMaxExposedNeighbors)
        return vec3f(0.0f, 0.0f, 0.0f);
    return exposedParticleAcceleration(particleIndex, data);
}

namespace {

/// Items a range entry handles per block: the exposed ones of a block are listed on the stack first.
constexpr std::size_t kExposedBlock = 256;
/// How many exposed particles ahead the range entry asks the cache for their items and neighbour lists.
constexpr std::size_t kExposedPrefetchDistance = 8;

/// Asks the cache for what the full evaluation of exposed particle i reads first: its position and velocity
/// and its own neighbour list (at most 25 entries, two lines).
void prefetchExposed(const NeighborIndices* records, std::size_t recordCount, const vec3f* positions,
    const vec3f* velocities, unsigned i)
{
    _mm_prefetch(reinterpret_cast<const char*>(positions + i), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(velocities + i), _MM_HINT_T0);
    if (i >= recordCount)
        return;
    const NeighborIndices record = records[i];
    // Not for an empty list: its pointer may be null, and a prefetch of null still costs a page walk.
    if (record.m_size == 0)
        return;
    _mm_prefetch(reinterpret_cast<const char*>(record.m_indices), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(record.m_indices + record.m_size - 1), _MM_HINT_T0);
}

} // namespace

void DragForce::particleAccelerations(
    unsigned first, std::span<vec3f> out, AbstractCachedFluidData* abstractData, RangeWrite mode) const
{
    auto& data = static_cast<CachedFluidData&>(*abstractData);
    const NeighborIndices* records = data.solver()->m_ownNeighbors.data();
    const std::size_t recordCount = data.solver()->m_ownNeighbors.size();
    const vec3f* positions = data.positions();
    const vec3f* velocities = data.velocities();
    const vec3f zero(0.0f, 0.0f, 0.0f);
    withRangeWrite(mode, [&](auto write) {
        for (std::size_t begin = 0; begin < out.size(); begin += kExposedBlock) {
            const std::size_t end = std::min(out.size(), begin + kExposedBlock);
            // The bulk first, listing the exposed items: their evaluation then runs over the list, with the
            // items of the ones a few places ahead already asked for (they lie scattered, out of reach of the
            // hardware prefetcher). The bulk's zero is written, not skipped, so that the sum is the particle
            // path's to the bit (-0 + 0 is +0).
            std::uint16_t exposed[kExposedBlock];
            std::size_t exposedCount = 0;
            for (std::size_t k = begin; k < end; ++k) {
                const auto i = first + static_cast<unsigned>(k);
                if (i < recordCount && records[i].m_size > kMaxExposedNeighbors)
                    write(out[k], zero);
                else
                    exposed[exposedCount++] = static_cast<std::uint16_t>(k - begin);
            }
            for (std::size_t e = 0; e < std::min(exposedCount, kExposedPrefetchDistance); ++e)
                prefetchExposed(
                    records, recordCount, positions, velocities, first + static_cast<unsigned>(begin + exposed[e]));
            for (std::size_t e = 0; e < exposedCount; ++e) {
                if (e + kExposedPrefetchDistance < exposedCount)
                    prefetchExposed(records, recordCount, positions, velocities,
                        first + static_cast<unsigned>(begin + exposed[e + kExposedPrefetchDistance]));
                const std::size_t k = begin + exposed[e];
                write(out[k], exposedParticleAcceleration(first + static_cast<unsigned>(k), data));
            }
        }
    });
}

vec3f DragForce::exposedParticleAcceleration(unsigned particleIndex, CachedFluidData& data) const
{
    const vec3f zero(0.0f, 0.0f, 0.0f);
    const vec3f localPosition = transformPoint(m_worldToLocalF, data.position(particleIndex));
    if (!m_applyForceEverywhere && !insideClosed(aabb(), localPosition))
        return zero;
    const vec3f localParticleVelocity = m_localFromWorldRotation * data.velocity(particleIndex);
    const vec3f air = localVelocity(Math::cast<double>(localPosition));
    const vec3f relative = air - localParticleVelocity;
    const double speed = std::sqrt(static_cast<double>(relative.squaredLength()));
    if (std::abs(speed) < kEpsilon)
        return zero;
    const vec3d direction = Math::cast<double>(relative) / speed;
    const double c = coefficient(particleIndex, direction, speed, &data);
    // A factor that is not finite (a terminal velocity of 0) would corrupt the particle's velocity.
    if (!std::isfinite(c))
        return zero;
    const vec3f local = Math::cast<float>(direction * (speed * speed * c));
    return m_worldFromLocalRotation * local;
}

double DragForce::coefficient(unsigned particleIndex, const vec3d& direction, double speed, CachedFluidData* data) const
{
    // An unturned field leaves the direction as it is: the rotation would only flip the sign of zero components,
    // which the exposure weight does not see.
    const Math::quatd& q = storedGlobalOrientation();
    const bool unturned = q.w() == 1.0 && q.x() == 0.0 && q.y() == 0.0 && q.z() == 0.0;
    vec3d world = unturned ? direction : q.rotatedVector(direction);
    const double length = world.length();
    if (length > 0.0)
        world = world / length;
    const double w = neighborWeighting(particleIndex, Math::cast<float>(world), *data);
    switch (m_cdCalculation) {
    case CdCalculation::Constant:
        return w * m_alpha * 0.5 * m_constantCd * data->m_densityRatio * data->m_inverseSpacing;
    case CdCalculation::TerminalVelocity:
        return w * m_alpha * data->m_externalAccelerationLength * m_inverseSquaredTerminalVelocity;
    case CdCalculation::AutomaticViaTerminalVelocity:
        return w * m_alpha * data->m_externalAccelerationLength * data->m_inverseSpacing * kAutomaticDragConstant;
    case CdCalculation::LiuModel:
        return static_cast<double>(
            data->m_liuModel.dragAccelerationFactor(particleIndex, static_cast<float>(speed), static_cast<float>(w)));
    }
    return 0.0;
}

float DragForce::neighborWeighting(unsigned particleIndex, const vec3f& direction, const CachedFluidData& data) const
{
    using Math::simd_float4;
    using Math::vec3s;
    const SphLiquidSolver& solver = *data.solver();
    if (particleIndex >= solver.m_ownNeighbors.size())
        return 1.0f;
    const NeighborIndices record = solver.m_ownNeighbors[particleIndex];
    if (record.m_size > kMaxExposedNeighbors)
        return 0.0f;

    const vec3f xi = data.position(particleIndex);
    const vec3s xI { simd_float4(xi[0]), simd_float4(xi[1]), simd_float4(xi[2]) };
    const vec3s wind { simd_float4(direction[0]), simd_float4(direction[1]), simd_float4(direction[2]) };
    simd_float4 largest;
    const auto visit = [&](const NeighborList& list, const vec3f* positions) {
        NeighborLanes::forEachGroup(list, positions, [&](const NeighborLanes::Group& group) {
            const vec3s d = xI - group.x;
            const simd_float4 length = Math::sqrt(d.dot(d));
            // A neighbour at the particle's own place has no direction; far-away lanes have d·wind / |d| ≈ 0.
            const simd_float4 use = group.valid & (length > simd_float4(0.0f));
            largest = Math::max(largest, Math::select(use, d.dot(wind) / length, simd_float4()));
        });
    };
    if (solver.objectMask() != 0)
        visit(NeighborLanes::ownList(record), data.positions());
    if (particleIndex < solver.m_externalNeighbors.size()) {
        const ExternalNeighborInfo& info = solver.m_externalNeighbors[particleIndex];
        const auto group = [&](const ParticleColliderInterface& object, const NeighborList& list) {
            if (object.objectMask() != 0)
                visit(list, object.positionRef().data());
        };
        NeighborLanes::forEachExternalGroup(record, info, false, group);
        NeighborLanes::forEachExternalGroup(record, info, true, group);
    }
    // Rounding can put the cosine of an exactly upwind neighbour a little above 1.
    return std::max(0.0f, 1.0f - NeighborLanes::laneMax(largest));
}

} // namespace Merix::Core
