#include "core/fields/rotational_force.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/quantity_info.h"
#include "core/parallel/op_list.h"
#include "core/solids/particle_rigid.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/units/unit_types.h"

#include <cmath>

namespace Merix::Core {

using Math::vec3d;

RotationalForce::RotationalForce(PluginFactory* factory)
    : ForceField(factory)
{
    // A driven solid keeps every cell sampled, with the normals that give each particle its share of the mass.
    RigidResamplingListener* listener = this;
    forceFieldOutputSlot().registerAddCallback([listener](Spatial* peer) {
        if (auto* solid = dynamic_cast<SphRigid*>(peer)) {
            solid->addResamplingListener(listener);
            solid->registerParticleNormalUser();
        }
    });
    forceFieldOutputSlot().registerCleanupCallback([listener](Spatial* peer, bool, bool peerTornDown) {
        // A solid being destroyed drops its listener list and its normals itself.
        if (peerTornDown)
            return;
        if (auto* solid = dynamic_cast<SphRigid*>(peer)) {
            solid->removeResamplingListener(listener);
            solid->unregisterParticleNormalUser();
        }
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

namespace {

/// One thread's share of a vortex's wrench: the weighted sums and their weight.
struct WeightedWrench
{
    ExternalForces sums;
    double weight = 0.0;
};

/// The solid as a point mass at its world position, moving with it: what a solid that is not sampled gets, so
/// that its motion does not hang on whether a liquid has sampled it.
ExternalForces pointMass(const Rigid& rigid, const RotationalForce& vortex)
{
    const vec3d centre = rigid.storedGlobalPosition();
    ExternalForces forces;
    forces.force = vortex.acceleration(centre, rigid.pointVelocity(centre)) * rigid.mass();
    return forces;
}

/// Whether every chunk's particles carry their object-space normals.
bool chunksHaveNormals(const ParticleRigid& solid, std::size_t chunks)
{
    for (std::size_t k = 0; k < chunks; ++k) {
        const auto* normals = solid.getParticleChunk(k).array->particlesConst()->findBuffer("objectSpaceNormal");
        if (!normals || !normals->isEnabled())
            return false;
    }
    return true;
}

} // namespace

ExternalForces RotationalForce::computeRigidForce(const Rigid* rigid) const
{
    const auto* solid = dynamic_cast<const ParticleRigid*>(rigid);
    const std::size_t chunks = solid ? solid->getNumParticleChunks() : 0;
    if (chunks == 0)
        return pointMass(*rigid, *this);
    // Each boundary particle stands for the cone from the solid's position to its patch of surface: it carries
    // the cone's share of the mass, (x - c)·n over the sum of them all, and the field acts at the cone's centroid,
    // three quarters of the way out. The sum is then the integral over the solid's volume, exact for a field
    // linear in position, whatever the sampling: at the particles' own places a centred cube would turn 4/3 too
    // fast, and with equal shares a plate's rim would count as much as its faces. Without normals every particle
    // takes an equal share at its place.
    const bool cones = chunksHaveNormals(*solid, chunks);
    const vec3d centre = solid->storedGlobalPosition();
    const Math::quatd orientation = solid->storedGlobalOrientation();
    // Read once: the per-particle law and the solid's velocity field (Rigid::pointVelocity) inline in the loop.
    const Law vortex = law();
    const vec3d linear = solid->linearVelocity();
    const vec3d angular = solid->angularVelocity();
    const vec3d scaling = solid->scalingVelocity();
    const auto create = [](int) { return WeightedWrench(); };
    ParallelUtils::OpList<unsigned char, decltype(create)> list(OMP::get_max_threads(), create);
    list.mapWithLocalData(chunks, [=](std::size_t k, WeightedWrench& local) {
        const ParticleProvider::ParticleChunk chunk = solid->getParticleChunk(k);
        const Math::vec3f* positions = chunk.array->positionRef().data();
        const Math::vec3f* normals = cones
            ? chunk.array->particlesConst()->getTypedBuffer<Math::vec3f>("objectSpaceNormal")->typedData()
            : nullptr;
        vec3d force(0.0, 0.0, 0.0);
        vec3d torque(0.0, 0.0, 0.0);
        double weight = 0.0;
        for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
            vec3d arm = Math::cast<double>(positions[i]) - centre;
            double w = 1.0;
            if (normals) {
                w = Math::dot(arm, orientation.rotatedVector(Math::cast<double>(normals[i])));
                arm = 0.75 * arm;
            }
            const vec3d v = linear + vec3d::crossProduct(angular, arm) + Math::cwiseProduct(scaling, arm);
            const vec3d a = vortex(centre + arm, v);
            force = force + w * a;
            torque = torque + w * vec3d::crossProduct(arm, a);
            weight += w;
        }
        local.sums.force = local.sums.force + force;
        local.sums.torque = local.sums.torque + torque;
        local.weight += weight;
    });
    WeightedWrench total;
    list.addFold(
        [&total](const WeightedWrench& local) {
            total.sums += local.sums;
            total.weight += local.weight;
        },
        ParallelUtils::FoldOrdered);
    list.execute();
    // Normals that cancel (an open surface) carry no volume: the solid is then taken as a point mass.
    if (!(std::abs(total.weight) > 0.0))
        return pointMass(*rigid, *this);
    const double share = solid->mass() / total.weight;
    return { total.sums.force * share, total.sums.torque * share };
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
