#include "core/solids/bullet_world.h"

#include "core/objects/property_meta_info.h"
#include "core/scene/factory_catalogue.h"
#include "core/solids/bullet_physics_object.h"
#include "core/solids/rigid.h"
#include "core/solids/rigid_manager.h"
#include "core/utility/error_reporting.h"
#include "core/workers/mpi_world.h"

#include <BulletCollision/CollisionDispatch/btManifoldResult.h>
#include <BulletCollision/Gimpact/btGImpactCollisionAlgorithm.h>
#include <btBulletDynamicsCommon.h>

#include <QtCore/QDebug>

#include <algorithm>
#include <limits>
#include <mutex>
#include <stdexcept>

namespace Merix::Core {

namespace {

const QString kGeneral = QStringLiteral("General");

/// The combined rolling friction of a contact: the product of both bodies' values, within ±10. The process has
/// no other Bullet world, so the global callback is ours.
btScalar combinedRollingFriction(const btCollisionObject* a, const btCollisionObject* b)
{
    return std::clamp(a->getRollingFriction() * b->getRollingFriction(), btScalar(-10), btScalar(10));
}

} // namespace

Bullet::Bullet(RigidManager* manager)
    : RigidBodyWorld(manager)
{
    setObjectName(QStringLiteral("bullet"));
    setDefaultValues();
    initBulletSolver();
    createMissingPhysicsObjects();
    if (manager)
        connect(
            manager, &PhysicalEntityManager::physicalObjectCreated, this,
            [this](Constants::ObjectType, Spatial* object) { onPhysicalObjectCreated(object); }, Qt::DirectConnection);
}

Bullet::~Bullet()
{
    if (RigidManager* manager = rigidManager())
        for (const auto& node : manager->objects())
            if (auto* rigid = dynamic_cast<Rigid*>(node.get()))
                rigid->removeBulletPhysicsObject();
    deletePhysicsWorld();
}

void Bullet::onPhysicalObjectCreated(Spatial* object)
{
    if (auto* rigid = dynamic_cast<Rigid*>(object))
        rigid->addBulletPhysicsObject(this);
}

void Bullet::addProperties()
{
    RigidBodyWorld::addProperties();
    PropertyMetaInfo* info
        = addProperty(QStringLiteral("adaptiveTimeStepping"), QStringLiteral("adaptive time stepping"), kGeneral,
            QStringLiteral("If true, Bullet timestep is adaptively synchronized with fluid simulation."), false);
    info->m_Visibility = Visibility::Advanced;
    addProperty(QStringLiteral("subStepSize"), QStringLiteral("substep size"), kGeneral,
        QStringLiteral("Time for a substep of the bullet solver in seconds."), false);
    addProperty(QStringLiteral("maxNrSubSteps"), QStringLiteral("nr sub steps"), kGeneral,
        QStringLiteral("Maximum number substeps the bullet solver does."), false);
    addProperty(QStringLiteral("splitImpulse"), QStringLiteral("split impulse"), kGeneral,
        QStringLiteral("Positional constraints and velocity contraints are solved seperatly when true."), false);
    addProperty(QStringLiteral("splitImpulsePenetrationThreshold"), QStringLiteral("split impulse threshold"), kGeneral,
        QStringLiteral("Only enable split impulse position correction when the penetration is deeper than this, "
                       "otherwise use the regular velocity/position constraint coupling."),
        false);
    info = addProperty(
        QStringLiteral("enableSPU"), QStringLiteral("enable SPU"), kGeneral, QStringLiteral("???"), false);
    info->m_Visibility = Visibility::Advanced;
    addProperty(QStringLiteral("solverIterations"), QStringLiteral("solver iterations"), kGeneral,
        QStringLiteral("Number of iterations the solver does for constraint solving."), false);
    setShowInPropertyEditor("objectName", false);
}

void Bullet::setDefaultValues()
{
    m_adaptiveTimeStepping = false;
    m_subStepSize = 0.001;
    m_maxNrSubSteps = 40;
    m_splitImpulse = true;
    m_splitImpulsePenetrationThreshold = -0.02;
    m_enableSPU = true;
    m_solverIterations = 10;
    m_consoleDebug = false;
    setStatic(false);
    setOsdMsgPos(OsdPos::Right);
}

void Bullet::initBulletSolver()
{
    static std::once_flag rollingFrictionRule;
    std::call_once(rollingFrictionRule, [] { gCalculateCombinedRollingFrictionCallback = &combinedRollingFriction; });

    m_broadphase = std::make_unique<btDbvtBroadphase>();
    btDefaultCollisionConstructionInfo construction;
    m_collisionConfiguration = std::make_unique<btDefaultCollisionConfiguration>(construction);
    m_dispatcher = std::make_unique<btCollisionDispatcher>(m_collisionConfiguration.get());
    m_constraintSolver = std::make_unique<btSequentialImpulseConstraintSolver>();
    m_dynamicsWorld = std::make_unique<btDiscreteDynamicsWorld>(
        m_dispatcher.get(), m_broadphase.get(), m_constraintSolver.get(), m_collisionConfiguration.get());

    m_dynamicsWorld->getDispatchInfo().m_enableSPU = m_enableSPU;
    btContactSolverInfo& solver = m_dynamicsWorld->getSolverInfo();
    solver.m_splitImpulsePenetrationThreshold = static_cast<btScalar>(m_splitImpulsePenetrationThreshold);
    solver.m_splitImpulse = m_splitImpulse ? 1 : 0;
    solver.m_numIterations = m_solverIterations;
    // The contact behaviour the scenes were tuned with: later Bullet releases changed these two defaults.
    solver.m_erp2 = 0.8f;
    solver.m_restitutionVelocityThreshold = 0.0f;

    btGImpactCollisionAlgorithm::registerAlgorithm(m_dispatcher.get());
    m_dynamicsWorld->setGravity(btVector3(0.0f, 0.0f, 0.0f));
}

void Bullet::deletePhysicsWorld()
{
    // The world first: it releases the broadphase handles of the bodies still in it.
    m_dynamicsWorld.reset();
    m_broadphase.reset();
    m_collisionConfiguration.reset();
    m_dispatcher.reset();
    m_constraintSolver.reset();
}

template <class F>
void Bullet::forEachParticipant(const F& visit)
{
    RigidManager* manager = rigidManager();
    if (!manager)
        return;
    for (const auto& node : manager->objects()) {
        auto* rigid = dynamic_cast<Rigid*>(node.get());
        if (!rigid || rigid->excludeFromRBSimulation() || !rigid->bulletPhysicsObject())
            continue;
        visit(*rigid->bulletPhysicsObject());
    }
}

void Bullet::createMissingPhysicsObjects()
{
    RigidManager* manager = rigidManager();
    if (!manager)
        return;
    for (const auto& node : manager->objects())
        if (auto* rigid = dynamic_cast<Rigid*>(node.get()); rigid && !rigid->bulletPhysicsObject())
            rigid->addBulletPhysicsObject(this);
}

void Bullet::updatePhysicsBelonging()
{
    forEachParticipant([this](BulletPhysicsObject& object) {
        const bool should = object.shouldBeInPhysicsWorld();
        const bool in = object.isInPhysicsWorld();
        if (should && !in)
            addPhysicsObjectToWorld(&object);
        else if (in && !should)
            removePhysicsObjectFromWorld(&object);
    });
}

void Bullet::updateExplicitForces(double)
{
    createMissingPhysicsObjects();
    m_hasDynamicRigids = false;
    forEachParticipant([this](BulletPhysicsObject& object) {
        object.preparePhysicsStep();
        m_hasDynamicRigids = m_hasDynamicRigids || object.isDynamic();
    });
    updatePhysicsBelonging();
    if (m_hasDynamicRigids && MPI::World::Instance()->implementation().supportsDistributedComputation())
        throwCritical<std::runtime_error>("Rigid body simulations with Bullet are not supported in MPI mode. Consider "
                                          "switching to the RBPS solver.");
}

void Bullet::updateImplicitForces(double)
{
    if (RigidManager* manager = rigidManager())
        manager->computeFluidForcesActingOnRigids();
}

void Bullet::integrate(double dt)
{
    forEachParticipant([](BulletPhysicsObject& object) { object.syncFromMerix(); });
    const auto step = static_cast<btScalar>(dt);
    if (m_adaptiveTimeStepping) {
        m_dynamicsWorld->stepSimulation(step, 0, step);
    } else {
        if (m_hasDynamicRigids) {
            if (m_subStepSize > dt && !m_timestepWarningIssued) {
                qWarning().noquote() << QStringLiteral(
                    "The Merix time step is smaller than a single Bullet time step. This can lead to inaccurate rigid "
                    "body simulations. Please decrease the Bullet time step in the settings.");
                m_timestepWarningIssued = true;
            }
            if (dt > m_maxNrSubSteps * m_subStepSize && !m_substepWarningIssued) {
                qWarning().noquote() << QStringLiteral(
                    "There are too few Bullet substeps allowed. This can lead to inaccurate rigid body simulations. "
                    "Please increase the allowed number of Bullet substeps in the settings.");
                m_substepWarningIssued = true;
            }
        }
        m_dynamicsWorld->stepSimulation(step, m_maxNrSubSteps, static_cast<btScalar>(m_subStepSize));
    }
    forEachParticipant([](BulletPhysicsObject& object) { object.syncToMerix(); });
}

double Bullet::requiredTimestep() const
{
    return m_hasDynamicRigids ? m_maxNrSubSteps * m_subStepSize : std::numeric_limits<double>::max();
}

void Bullet::reset()
{
    deletePhysicsWorld();
    initBulletSolver();
    m_timestepWarningIssued = false;
    m_substepWarningIssued = false;
    forEachParticipant([](BulletPhysicsObject& object) { object.reset(); });
}

// The plug-in.

QString BulletWorldFactory::pluginName() const
{
    return QStringLiteral("Bullet");
}

Version BulletWorldFactory::pluginVersion() const
{
    return Version(3, 1, 0);
}

QString BulletWorldFactory::pluginVendor() const
{
    return builtInFactoryVendor();
}

QString BulletWorldFactory::pluginHelp() const
{
    return QStringLiteral("Rigid body solver which moves the solids with the Bullet physics library.");
}

RigidBodyWorld* BulletWorldFactory::createInstance(RigidManager* manager) const
{
    return std::make_unique<Bullet>(manager).release();
}

QString BulletWorldFactory::saveDataName() const
{
    return QStringLiteral("merix_bullet");
}

void registerBulletWorldPlugin(RigidManager& manager)
{
    manager.addWorldFactory(std::make_unique<BulletWorldFactory>());
}

} // namespace Merix::Core
