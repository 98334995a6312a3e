#include "core/solids/bullet_physics_object.h"

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/particles/particle_array.h"
#include "core/solids/bullet_world.h"
#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/rigid.h"
#include "core/solids/sph_rigid.h"

#include <BulletCollision/CollisionShapes/btCollisionShape.h>
#include <BulletCollision/CollisionShapes/btEmptyShape.h>
#include <BulletDynamics/Dynamics/btDiscreteDynamicsWorld.h>
#include <BulletDynamics/Dynamics/btRigidBody.h>
#include <LinearMath/btDefaultMotionState.h>

#include <emmintrin.h>
#include <xmmintrin.h>

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace Merix::Core {

using Math::vec3d;
using Math::vec3f;

namespace {

btVector3 toBullet(const vec3d& v)
{
    return btVector3(static_cast<btScalar>(v[0]), static_cast<btScalar>(v[1]), static_cast<btScalar>(v[2]));
}

btVector3 toBullet(const vec3f& v)
{
    return btVector3(v[0], v[1], v[2]);
}

vec3d toDouble(const btVector3& v)
{
    return vec3d(static_cast<double>(v.x()), static_cast<double>(v.y()), static_cast<double>(v.z()));
}

btVector3 flagFactor(bool x, bool y, bool z)
{
    return btVector3(x ? 0.0f : 1.0f, y ? 0.0f : 1.0f, z ? 0.0f : 1.0f);
}

/// The rotation of `m` as (w, x, y, z), taken from the largest of the trace and the diagonal for accuracy.
Math::quatd quaternionOf(const btMatrix3x3& m)
{
    const double t = static_cast<double>(m[0][0]) + m[1][1] + m[2][2];
    double q[4]; // w, x, y, z
    if (t > 0.0) {
        const double s = std::sqrt(t + 1.0);
        const double r = 0.5 / s;
        q[0] = 0.5 * s;
        q[1] = (m[2][1] - m[1][2]) * r;
        q[2] = (m[0][2] - m[2][0]) * r;
        q[3] = (m[1][0] - m[0][1]) * r;
    } else {
        const int i = m[0][0] < m[1][1] ? (m[1][1] < m[2][2] ? 2 : 1) : (m[0][0] < m[2][2] ? 2 : 0);
        const int j = (i + 1) % 3;
        const int k = (i + 2) % 3;
        const double s = std::sqrt(static_cast<double>(m[i][i]) - m[j][j] - m[k][k] + 1.0);
        const double r = 0.5 / s;
        q[1 + i] = 0.5 * s;
        q[0] = (m[k][j] - m[j][k]) * r;
        q[1 + j] = (m[j][i] + m[i][j]) * r;
        q[1 + k] = (m[k][i] + m[i][k]) * r;
    }
    return Math::quatd(q[0], q[1], q[2], q[3]);
}

struct CouplingPartial
{
    vec3f force { 0.0f, 0.0f, 0.0f };
    vec3f torque { 0.0f, 0.0f, 0.0f };
};

/// x, y, z and a zero: an item's three floats, or the three components of a partial sum.
__m128 loadCouplingVector(const vec3f& v)
{
    return _mm_setr_ps(v[0], v[1], v[2], 0.0f);
}

void storeCouplingVector(__m128 v, vec3f& out)
{
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, v);
    out = vec3f(lanes[0], lanes[1], lanes[2]);
}

/// Adds the forces of items [begin, end) and their torques about `centre` onto `partial`, item after item.
/// Each of the six sums takes its terms in item order with the roundings of the scalar loop (r = p - c, then
/// r_y a_z - r_z a_y and so on, no fused operations), so the result does not depend on this layout; but the three
/// components travel in one register, which makes a step one packed add per sum instead of six dependent scalar
/// adds and lane extractions.
void addCouplingTerms(const vec3f* forces, const vec3f* positions, std::size_t begin, std::size_t end,
    const vec3f& centre, CouplingPartial& partial)
{
    static_assert(sizeof(vec3f) == 3 * sizeof(float));
    if (end <= begin)
        return;
    // Lane 3 of the 16-byte loads is the next item's x: cleared, so that it adds nothing and never meets an
    // infinity or a denormal.
    const __m128 xyz = _mm_castsi128_ps(_mm_setr_epi32(-1, -1, -1, 0));
    const __m128 c = loadCouplingVector(centre);
    __m128 force = loadCouplingVector(partial.force);
    __m128 torque = loadCouplingVector(partial.torque);
    const auto step = [&](__m128 a, __m128 p) {
        const __m128 r = _mm_sub_ps(p, c);
        // (r * a.yzx - r.yzx * a).yzx: lane x is r_y a_z - r_z a_y, and likewise for y and z.
        const __m128 ra = _mm_mul_ps(r, _mm_shuffle_ps(a, a, _MM_SHUFFLE(3, 0, 2, 1)));
        const __m128 ar = _mm_mul_ps(_mm_shuffle_ps(r, r, _MM_SHUFFLE(3, 0, 2, 1)), a);
        const __m128 cross = _mm_sub_ps(ra, ar);
        force = _mm_add_ps(force, a);
        torque = _mm_add_ps(torque, _mm_shuffle_ps(cross, cross, _MM_SHUFFLE(3, 0, 2, 1)));
    };
    // All but the last item: their 16-byte loads stay inside the columns.
    const std::size_t last = end - 1;
    for (std::size_t i = begin; i < last; ++i)
        step(_mm_and_ps(_mm_loadu_ps(forces[i].data()), xyz), _mm_and_ps(_mm_loadu_ps(positions[i].data()), xyz));
    step(loadCouplingVector(forces[last]), loadCouplingVector(positions[last]));
    storeCouplingVector(force, partial.force);
    storeCouplingVector(torque, partial.torque);
}

} // namespace

/// One chunk of boundary particles with its columns, resolved on the calling thread before the parallel sum.
struct BulletPhysicsObject::CouplingChunk
{
    const vec3f* forces;
    const vec3f* positions;
    std::size_t begin;
    std::size_t end;
};

BulletPhysicsObject::BulletPhysicsObject(Rigid* rigid, Bullet* world)
    : m_rigid(rigid)
    , m_world(world)
    , m_collisionShapeObserver(std::make_shared<DirtyFlag::Observer>())
{
    rigid->collisionShapeDirtyFlag().addObserver(m_collisionShapeObserver);
}

BulletPhysicsObject::~BulletPhysicsObject()
{
    if (isInPhysicsWorld() && m_world)
        m_world->removePhysicsObjectFromWorld(this);
    // Members go body first, then the motion state, then the shapes (declaration order).
}

bool BulletPhysicsObject::isDynamic() const
{
    return m_rigid->rigidType() == Rigid::dynamic;
}

bool BulletPhysicsObject::shouldBeInPhysicsWorld() const
{
    return m_rigid->shouldBeInPhysicsWorld();
}

bool BulletPhysicsObject::isInPhysicsWorld() const
{
    return m_body && m_body->getBroadphaseHandle() != nullptr;
}

double BulletPhysicsObject::getRigidMass() const
{
    return isDynamic() ? m_rigid->mass() : 0.0;
}

vec3f BulletPhysicsObject::getRigidInertia(const btCollisionShape* shape) const
{
    if (!shape || !isDynamic())
        return vec3f(0.0f, 0.0f, 0.0f);
    btVector3 inertia(0.0f, 0.0f, 0.0f);
    shape->calculateLocalInertia(static_cast<btScalar>(getRigidMass()), inertia);
    return vec3f(inertia.x(), inertia.y(), inertia.z());
}

Math::SymmetricMatrix33d BulletPhysicsObject::initialInertiaTensor() const
{
    if (!m_pointers.m_shape)
        return {};
    const vec3f d = getRigidInertia(m_pointers.m_shape.get());
    return Math::SymmetricMatrix33d(d[0], 0.0, 0.0, d[1], 0.0, d[2]);
}

// The solid's inertia tensor sits beside the Bullet object's, which it falls back on.
Math::SymmetricMatrix33d Rigid::inertiaTensor() const
{
    if (m_particleRigidBodyObject) {
        const Math::matrix33d& m = m_particleRigidBodyObject->m_inertiaTensor;
        return Math::SymmetricMatrix33d(m(0, 0), m(1, 0), m(2, 0), m(1, 1), m(2, 1), m(2, 2));
    }
    if (m_bulletPhysicsObject)
        return m_bulletPhysicsObject->initialInertiaTensor();
    return {};
}

// The world's membership of the bodies sits with the objects that hold them.
void Bullet::addPhysicsObjectToWorld(BulletPhysicsObject* object)
{
    if (m_dynamicsWorld && object && object->body())
        m_dynamicsWorld->addRigidBody(object->body());
}

void Bullet::removePhysicsObjectFromWorld(BulletPhysicsObject* object)
{
    if (m_dynamicsWorld && object && object->body())
        m_dynamicsWorld->removeRigidBody(object->body());
}

void BulletPhysicsObject::preparePhysicsStep()
{
    if (collisionShapeDirty())
        createBulletRigid();
    clearCollisionShapeDirty();
}

void BulletPhysicsObject::createBulletRigid()
{
    if (m_body) {
        if (isInPhysicsWorld())
            m_world->removePhysicsObjectFromWorld(this);
        m_body.reset();
    }
    if (collisionShapeDirty()) {
        m_pointers = m_rigid->createBulletCollisionShape();
        // A body needs a shape: Bullet reads it when the body enters a world.
        if (!m_pointers.m_shape)
            m_pointers.m_shape = std::make_unique<btEmptyShape>();
        clearCollisionShapeDirty();
    }
    updateMotionState();

    btCollisionShape* shape = m_pointers.m_shape.get();
    btRigidBody::btRigidBodyConstructionInfo info(
        static_cast<btScalar>(getRigidMass()), m_motionState.get(), shape, toBullet(getRigidInertia(shape)));
    info.m_startWorldTransform.setIdentity();
    info.m_linearDamping = 0.0f;
    info.m_angularDamping = 0.0f;
    info.m_friction = static_cast<btScalar>(m_rigid->rigidFriction());
    info.m_rollingFriction = 0.0f;
    info.m_restitution = static_cast<btScalar>(m_rigid->bounciness());
    info.m_linearSleepingThreshold = 0.8f;
    info.m_angularSleepingThreshold = 1.0f;
    info.m_additionalDamping = false;
    info.m_additionalDampingFactor = 0.005f;
    info.m_additionalLinearDampingThresholdSqr = 0.01f;
    info.m_additionalAngularDampingThresholdSqr = 0.01f;
    info.m_additionalAngularDampingFactor = 0.01f;
    m_body = std::make_unique<btRigidBody>(info);

    if (m_rigid->rigidType() == Rigid::scripted && m_rigid->behavior() == Node::NodeState::active) {
        m_body->setCollisionFlags(m_body->getCollisionFlags() | btCollisionObject::CF_KINEMATIC_OBJECT);
        m_body->setActivationState(DISABLE_DEACTIVATION);
    }
    if (shouldBeInPhysicsWorld())
        m_world->addPhysicsObjectToWorld(this);
}

void BulletPhysicsObject::reset()
{
    // The world has just been rebuilt: the old body belongs to none, so it is deleted without touching one.
    m_body.reset();
    m_motionState.reset();
    createBulletRigid();
}

void BulletPhysicsObject::updateMotionState()
{
    m_rigid->updateWorldTransform();
    const Math::quatd& q = m_rigid->storedGlobalOrientation();
    const vec3d& p = m_rigid->storedGlobalPosition();
    btTransform pose;
    // btMatrix3x3 scales by 2 / |q|², so a quaternion that is not of unit length still gives a rotation.
    pose.setBasis(btMatrix3x3(btQuaternion(static_cast<btScalar>(q.x()), static_cast<btScalar>(q.y()),
        static_cast<btScalar>(q.z()), static_cast<btScalar>(q.w()))));
    pose.setOrigin(toBullet(p));
    auto state = std::make_unique<btDefaultMotionState>(pose);
    // The body lets go of the old state before it is deleted.
    if (m_body)
        m_body->setMotionState(state.get());
    m_motionState = std::move(state);
}

void BulletPhysicsObject::updateProperties()
{
    m_body->setFriction(static_cast<btScalar>(m_rigid->rigidFriction()));
    m_body->setRestitution(static_cast<btScalar>(m_rigid->bounciness()));
    m_body->setRollingFriction(static_cast<btScalar>(m_rigid->rollingFriction()));
    const btCollisionShape* shape = m_pointers.m_shape.get();
    m_body->setMassProps(static_cast<btScalar>(getRigidMass()), toBullet(getRigidInertia(shape)));
    m_body->setLinearFactor(
        flagFactor(m_rigid->freezeMovementX(), m_rigid->freezeMovementY(), m_rigid->freezeMovementZ()));
    m_body->setAngularFactor(
        flagFactor(m_rigid->freezeRotationX(), m_rigid->freezeRotationY(), m_rigid->freezeRotationZ()));
}

void BulletPhysicsObject::syncFromMerix()
{
    if (!m_body)
        return;
    updateMotionState();
    updateProperties();
    m_body->setLinearVelocity(toBullet(m_rigid->linearVelocity()) * m_body->getLinearFactor());
    m_body->setAngularVelocity(toBullet(m_rigid->angularVelocity()) * m_body->getAngularFactor());
    applyForceFields();
    applyTwoWayCouplingForces();
}

void BulletPhysicsObject::syncToMerix()
{
    if (!m_body || !isDynamic())
        return;
    btTransform pose;
    m_body->getMotionState()->getWorldTransform(pose);
    m_rigid->setGlobalPosition(toDouble(pose.getOrigin()));
    m_rigid->setGlobalOrientation(quaternionOf(pose.getBasis()));
    m_rigid->setLinearVelocity(toDouble(m_body->getLinearVelocity()));
    m_rigid->setAngularVelocity(toDouble(m_body->getAngularVelocity()));
}

void BulletPhysicsObject::applyForceFields()
{
    if (!m_body || !isDynamic())
        return;
    m_body->clearForces();
    const ExternalForces loads = m_rigid->getExternalForces();
    // Both apply the body's axis factors.
    m_body->applyCentralForce(toBullet(loads.force));
    m_body->applyTorque(toBullet(loads.torque));
}

void BulletPhysicsObject::applyTwoWayCouplingForces()
{
    if (!m_body || !isDynamic() || m_rigid->behavior() != Node::NodeState::active || !m_rigid->twoWayCoupling())
        return;
    if (!dynamic_cast<const SphRigid*>(m_rigid))
        return;
    m_rigid->updateWorldTransform();
    const vec3d& c = m_rigid->storedGlobalPosition();
    vec3f force;
    vec3f torque;
    sumCouplingForces(
        vec3f(static_cast<float>(c[0]), static_cast<float>(c[1]), static_cast<float>(c[2])), force, torque);
    m_body->applyCentralForce(toBullet(force));
    m_body->applyTorque(toBullet(torque));
    if (m_body->getTotalTorque().length2() > 0.0f || m_body->getTotalForce().length2() > 0.0f)
        m_body->activate(true);
}

void BulletPhysicsObject::sumCouplingForces(const vec3f& centre, vec3f& force, vec3f& torque)
{
    force = vec3f(0.0f, 0.0f, 0.0f);
    torque = vec3f(0.0f, 0.0f, 0.0f);
    const auto* solid = dynamic_cast<const SphRigid*>(m_rigid);
    if (!solid)
        return;
    // The columns are looked up here, once per chunk, so that the parallel loop only reads them. A chunk whose
    // "Forces" column is disabled or short (forces not gathered for it yet) adds nothing.
    std::vector<CouplingChunk>& chunks = m_couplingChunks;
    chunks.clear();
    const std::size_t count = solid->getNumParticleChunks();
    for (std::size_t k = 0; k < count; ++k) {
        const ParticleProvider::ParticleChunk chunk = solid->getParticleChunk(k);
        if (!chunk.array || chunk.end <= chunk.begin)
            continue;
        const BufferSet* set = chunk.array->particlesConst();
        const auto* f = set->getTypedBuffer<vec3f>("Forces", true);
        const auto* x = set->getTypedBuffer<vec3f>("Position", true);
        if (!f || !x || !f->isEnabled() || !x->isEnabled() || f->size() < chunk.end || x->size() < chunk.end)
            continue;
        chunks.push_back({ f->typedData(), x->typedData(), chunk.begin, chunk.end });
    }

    const auto create = [](int) { return CouplingPartial(); };
    ParallelUtils::OpList<unsigned char, decltype(create)> list(OMP::get_max_threads(), create);
    const CouplingChunk* table = chunks.data();
    if (!chunks.empty())
        list.mapWithLocalData(
            chunks.size(),
            [table, centre](std::size_t k, CouplingPartial& partial) {
                addCouplingTerms(table[k].forces, table[k].positions, table[k].begin, table[k].end, centre, partial);
            },
            {}, ParallelUtils::NoBarrier);
    // In thread order, so that the sum of a given thread count is the same on every call. Each thread folds only
    // its own partial, complete once its own part of the map is: the map needs no barrier before the fold.
    list.addFold(
        [&force, &torque](CouplingPartial& partial) {
            force += partial.force;
            torque += partial.torque;
        },
        ParallelUtils::FoldOrdered);
    list.execute();
}

} // namespace Merix::Core
