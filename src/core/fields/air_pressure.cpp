#include "core/fields/air_pressure.h"

#include "core/fields/neighbor_lanes.h"
#include "core/objects/floating_point_range.h"
#include "core/objects/keyframe_info.h"
#include "core/objects/quantity_info.h"
#include "core/objects/typed_connection_slot.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/units/unit_types.h"
#include "core/utility/math/sph_kernel.h"

#include <QtCore/QtGlobal>

#include <algorithm>

namespace Merix::Core {

using Math::simd_float4;
using Math::vec3d;
using Math::vec3f;
using Math::vec3s;

AirPressure::CachedFluidData::CachedFluidData(SphLiquidSolver* solver)
    : AbstractCachedFluidData(solver)
{ }

AirPressure::CachedFluidData::~CachedFluidData() = default;

AirPressure::AirPressure(PluginFactory* factory)
    : ForceField(factory)
{
    m_shape = Shape::Box;
    // Pressure acts on liquid and snow particles only.
    forceFieldOutputSlot().registerCompatibilityTest(ForceFieldSlot::Output::TestTypeLamda<SphLiquidSolver>());
    // Direct, so the region is current as soon as the update that moved the node returns.
    connect(
        this, &Spatial::globalTransformChanged, this, [this] { updateRegion(); }, Qt::DirectConnection);
    transform();
    updateRegion();
}

AirPressure::~AirPressure() = default;

void AirPressure::setDistanceBasedAirPressure(bool distanceBased)
{
    m_distanceBasedAirPressure = distanceBased;
    showHideProperties();
}

void AirPressure::setShape(Shape shape)
{
    m_shape = shape;
    setOpacity(shape == Shape::Cylinder ? 0.2 : 1.0);
}

void AirPressure::addShapeProperties()
{
    addProperty(QStringLiteral("shape"), QStringLiteral("shape"), QStringLiteral("Settings"),
        QStringLiteral("Defines the shape in which the force field acts."), true);
}

bool AirPressure::isVisible() const
{
    if (renderMode() == RenderMode::invisible)
        return false;
    return m_opacity > 0.0;
}

void AirPressure::updateRegion()
{
    // Called from inside the world-transform update, where transform() returns the recomputed matrix.
    const Math::matrix44d& world = transform();
    const vec3d c = storedGlobalPosition();
    const Math::quatd& q = storedGlobalOrientation();
    const vec3d s = scale();
    setAABB(AABB(Math::cast<float>(c - 0.5 * s), Math::cast<float>(c + 0.5 * s)));
    const Math::quat<float> qf(
        static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()));
    m_orientedBox = OBB(Math::cast<float>(c), qf, Math::cast<float>(s));
    m_turned = !(q.x() == 0.0 && q.y() == 0.0 && q.z() == 0.0 && qFuzzyCompare(static_cast<float>(q.w()), 1.0f));
    m_center = Math::cast<float>(c);
    m_cylinderStart = Math::cast<float>(world * vec3d(0.0, -0.5, 0.0));
    m_cylinderEnd = Math::cast<float>(world * vec3d(0.0, 0.5, 0.0));
    m_cylinderRadius = static_cast<float>(0.5 * s[0]);
    m_cylinderRadiusSquared = m_cylinderRadius * m_cylinderRadius;
}

bool AirPressure::isInside(const vec3f& p) const
{
    if (m_shape == Shape::Cylinder) {
        const vec3f a = m_cylinderEnd - m_cylinderStart;
        const float lengthSquared = a.squaredLength();
        const float divisor = lengthSquared > 1e-6f ? lengthSquared : 1e-6f;
        const float t = (p - m_cylinderStart).dot(a) / divisor;
        if (t < 0.0f || t > 1.0f)
            return false;
        // Points on the mantle are outside.
        return m_cylinderRadiusSquared > (m_cylinderStart + a * t - p).squaredLength();
    }
    if (m_turned) {
        const vec3f d = p - m_orientedBox.center();
        for (int k = 0; k < 3; ++k)
            if (!(std::abs(m_orientedBox.axis(k).dot(d)) <= m_orientedBox.halfExtents()[k]))
                return false;
        return true;
    }
    const AABB& box = aabb();
    for (int k = 0; k < 3; ++k)
        if (!(box.min()[k] <= p[k] && p[k] <= box.max()[k]))
            return false;
    return true;
}

double AirPressure::computeAirPressure(const vec3f& worldPosition, const QuantityBasedMapping& mapping) const
{
    if (!m_distanceBasedAirPressure || mapping.m_values.empty())
        return m_airPressure;
    return static_cast<double>(mapping.getValueInterpolated((worldPosition - m_center).length()));
}

void AirPressure::showHideProperties()
{
    if (metaObject()->indexOfProperty("airPressure") < 0)
        return;
    PropertyMetaInfo* info = propertyMetaInfo(QStringLiteral("airPressure"));
    if (!info)
        return;
    Properties::KeyframeInfo keyframes;
    if (m_distanceBasedAirPressure) {
        keyframes.m_MappedQuantity = QStringLiteral("distance");
        keyframes.m_MappedUnit = Units::Unit(units::length::meters {});
    }
    info->m_KeyframeInfo = keyframes;
    // Scripts key properties over time only.
    info->m_ExposeToPython = !m_distanceBasedAirPressure;
    if (SceneContext* owner = sceneContext()) {
        owner->setPropertyRefreshNeeded(true);
        owner->notifySceneChanged();
    }
}

std::shared_ptr<ForceField::AbstractCachedFluidData> AirPressure::prepareParticleAccelerationAccess(
    SphLiquidSolver* solver)
{
    updateWorldTransform();
    auto data = std::make_shared<CachedFluidData>(solver);
    const auto dimension = static_cast<std::int64_t>(solver->dimensionExponent());
    const double supportFactor = solver->densitySupportFactor();
    data->m_fluidKernel = std::make_unique<Poly6Kernel>(solver->spacing(), supportFactor, dimension);
    data->m_solidKernel = std::make_unique<Poly6Kernel>(solver->rigidSpacing(), supportFactor, dimension);
    data->m_mapping.fill(this, QStringLiteral("airPressure"));
    return data;
}

Math::vec3f AirPressure::particleAcceleration(unsigned particleIndex, AbstractCachedFluidData* abstractData) const
{
    const auto& data = static_cast<const CachedFluidData&>(*abstractData);
    const vec3f xi = data.position(particleIndex);
    if (!isInside(xi))
        return vec3f(0.0f, 0.0f, 0.0f);
    const SphLiquidSolver& solver = *data.solver();

    vec3s fluid;
    vec3s solid;
    if (particleIndex < solver.m_ownNeighbors.size()) {
        const NeighborIndices record = solver.m_ownNeighbors[particleIndex];
        const vec3s xI { simd_float4(xi[0]), simd_float4(xi[1]), simd_float4(xi[2]) };
        const Poly6Kernel& fluidKernel = *data.m_fluidKernel;
        const auto fluidSum = [&](const NeighborList& list, const vec3f* positions) {
            NeighborLanes::forEachGroup(list, positions, [&](const NeighborLanes::Group& group) {
                fluid = fluid + fluidKernel.radiusAgnosticGradient(xI - group.x);
            });
        };
        if ((solver.objectMask() & kPressureFluidMask) != 0)
            fluidSum(NeighborLanes::ownList(record), data.positions());
        if (particleIndex < solver.m_externalNeighbors.size()) {
            const ExternalNeighborInfo& info = solver.m_externalNeighbors[particleIndex];
            NeighborLanes::forEachExternalGroup(
                record, info, false, [&](const ParticleColliderInterface& object, const NeighborList& list) {
                    if ((object.objectMask() & kPressureFluidMask) != 0)
                        fluidSum(list, object.positionRef().data());
                });
            if (!m_ignoreSolids) {
                const Poly6Kernel& solidKernel = *data.m_solidKernel;
                NeighborLanes::forEachExternalGroup(
                    record, info, true, [&](const ParticleColliderInterface& object, const NeighborList& list) {
                        if (object.objectMask() == 0)
                            return;
                        const auto& cell = static_cast<const RigidParticleSubsampling&>(object);
                        const float* scales = cell.volumeScales();
                        NeighborLanes::forEachGroup(
                            list, cell.positionRef().data(), [&](const NeighborLanes::Group& group) {
                                const simd_float4 volume = Math::select(group.valid,
                                    simd_float4(
                                        scales[group.j[0]], scales[group.j[1]], scales[group.j[2]], scales[group.j[3]]),
                                    simd_float4());
                                solid = solid + solidKernel.radiusAgnosticGradient(xI - group.x) * volume;
                            });
                    });
            }
        }
    }
    const auto correction = static_cast<float>(m_boundarySamplingCorrectionFactor * solver.samplingCorrection());
    const vec3f F(NeighborLanes::laneSum(fluid[0]), NeighborLanes::laneSum(fluid[1]), NeighborLanes::laneSum(fluid[2]));
    const vec3f B(NeighborLanes::laneSum(solid[0]), NeighborLanes::laneSum(solid[1]), NeighborLanes::laneSum(solid[2]));
    vec3f gradient = F + B * correction;
    const double pressure = computeAirPressure(xi, data.m_mapping);
    gradient = gradient * static_cast<float>(2.0 * pressure);
    if (m_forceType == ForceType::AirForce)
        gradient = gradient * -1.0f;
    const double inverseRestDensity = -1.0 / solver.getParticleRestDensity(particleIndex);
    return Math::cast<float>(Math::cast<double>(gradient) * inverseRestDensity);
}

void AirPressure::addProperties()
{
    ForceField::addProperties();
    using Properties::FloatingPointRange;
    using Properties::QuantityInfo;
    using Properties::RangeType;
    const QString settings = QStringLiteral("Settings");
    PropertyMetaInfo* info = addProperty(QStringLiteral("airPressure"), QStringLiteral("air pressure"), settings,
        QStringLiteral("The pressure of the air."), true);
    info->m_QuantityInfo = QuantityInfo(
        Units::Unit(units::pressure::pascals {}), FloatingPointRange<double>::fromType(RangeType::NonNegative));
    addShapeProperties();
    addProperty(QStringLiteral("forceType"), QStringLiteral("force type"), settings,
        QStringLiteral("The type of the force. Defines if the force acts into (AirForce) or out of the fluid "
                       "(Vacuum)."),
        true);
    addProperty(QStringLiteral("distanceBasedAirPressure"), QStringLiteral("dist. based air pressure"), settings,
        QStringLiteral("If enabled, the air pressure can be keyframed depending on distance."), false);
    info = addProperty(QStringLiteral("ignoreSolids"), QStringLiteral("ignore solids"), settings,
        QStringLiteral("If true, the solids are ignored when computing the pressure gradient."), true);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("boundarySamplingCorrectionFactor"),
        QStringLiteral("boundary sampling corr. factor"), settings,
        QStringLiteral("This factor is multiplied to the boundary sampling correction of the connected fluid."), true);
    info->m_Visibility = Visibility::Advanced;
}

void AirPressure::addPropertyGroups()
{
    ForceField::addPropertyGroups();
    addTopLevelGroup(QStringLiteral("Settings"), true);
}

} // namespace Merix::Core
