#include "core/fields/rotational_force.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/quantity_info.h"
#include "core/parallel/op_list.h"
#include "core/solids/particle_rigid.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/units/unit_types.h"

namespace Merix::Core {

using Math::vec3d;

RotationalForce::RotationalForce(PluginFactory* factory)
    : ForceField(factory)
{
    RigidResamplingListener* listener = this;
    forceFieldOutputSlot().registerAddCallback([listener](Spatial* peer) {
        if (auto* solid = dynamic_cast<SphRigid*>(peer))
            solid->addResamplingListener(listener);
    });
    forceFieldOutputSlot().registerCleanupCallback([listener](Spatial* peer, bool, bool peerTornDown) {
        // A solid being destroyed drops its listener list itself.
        if (peerTornDown)
            return;
        if (auto* solid = dynamic_cast<SphRigid*>(peer))
            solid->removeResamplingListener(listener);
    });
}

RotationalForce::~RotationalForce()
{
    forceFieldOutputSlot().deleteAllConnections(true);
}

vec3d RotationalForce::acceleration(const vec3d& position, const vec3d& velocity) const
{
    return law()(position, velocity);
}

ExternalForces RotationalForce::computeRigidForce(const Rigid* rigid) const
{
    ExternalForces result;
    const auto* solid = dynamic_cast<const ParticleRigid*>(rigid);
    if (!solid)
        return result;
    const std::size_t chunks = solid->getNumParticleChunks();
    const vec3d centre = solid->storedGlobalPosition();
    // Read once: the per-particle law and the solid's velocity field (Rigid::pointVelocity) inline in the loop.
    const Law vortex = law();
    const vec3d linear = solid->linearVelocity();
    const vec3d angular = solid->angularVelocity();
    const vec3d scaling = solid->scalingVelocity();
    const auto create = [](int) { return ExternalForces(); };
    ParallelUtils::OpList<unsigned char, decltype(create)> list(OMP::get_max_threads(), create);
    if (chunks > 0) {
        list.mapWithLocalData(chunks, [=](std::size_t k, ExternalForces& local) {
            const ParticleProvider::ParticleChunk chunk = solid->getParticleChunk(k);
            const Math::vec3f* positions = chunk.array->positionRef().data();
            vec3d force(0.0, 0.0, 0.0);
            vec3d torque(0.0, 0.0, 0.0);
            for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
                const vec3d p = Math::cast<double>(positions[i]);
                const vec3d arm = p - centre;
                const vec3d v = linear + vec3d::crossProduct(angular, arm) + Math::cwiseProduct(scaling, arm);
                const vec3d a = vortex(p, v);
                force = force + a;
                torque = torque + vec3d::crossProduct(arm, a);
            }
            local.force = local.force + force;
            local.torque = local.torque + torque;
        });
    }
    list.addFold([&result](const ExternalForces& local) { result += local; }, ParallelUtils::FoldOrdered);
    list.execute();
    return result;
}

double RotationalForce::getSamplingRelevanceMetric(const RigidParticleSubsampling& cell) const
{
    const SphRigid* solid = cell.baseRigid();
    const bool driven = behavior() == NodeState::active && solid && solid->behavior() == NodeState::active
        && solid->rigidType() == Rigid::dynamic;
    return driven ? 0.0 : 1.0;
}

void RotationalForce::addProperties()
{
    ForceField::addProperties();
    using Properties::FloatingPointRange;
    using Properties::QuantityInfo;
    using Properties::RangeType;
    const QString general = QStringLiteral("General");
    PropertyMetaInfo* info = addProperty(QStringLiteral("strength"), QStringLiteral("magnitude"), general,
        QStringLiteral("The acceleration due to the rotational force."), true);
    info->m_QuantityInfo = QuantityInfo(Units::Unit(units::acceleration::meters_per_second_squared {}),
        FloatingPointRange<double>::fromType(RangeType::Unbounded));
    info = addProperty(QStringLiteral("radius"), QStringLiteral("radius"), general,
        QStringLiteral("The effective radius of the vortex field."), true);
    info->m_QuantityInfo = QuantityInfo(
        Units::Unit(units::length::meters {}), FloatingPointRange<double>::fromType(RangeType::NonNegative));
    info = addProperty(QStringLiteral("maxVel"), QStringLiteral("max velocity"), general,
        QStringLiteral("Points with larger velocities than the maximum velocities are not accelerated."), true);
    info->m_QuantityInfo = QuantityInfo(Units::Unit(units::velocity::meters_per_second {}),
        FloatingPointRange<double>::fromType(RangeType::NonNegative));
    addProperty(QStringLiteral("axis"), QStringLiteral("axis"), general,
        QStringLiteral("Specifies the axis around which the vortex field exerts its force."), false);
}

} // namespace Merix::Core
