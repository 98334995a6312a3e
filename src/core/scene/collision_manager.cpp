#include "core/scene/collision_manager.h"

#include "core/scene/builtin_factories.h"
#include "core/scene/scene.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/collider.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>

namespace Merix::Core {

CollisionManager::CollisionManager(Manager* parent)
    : Manager(parent)
{ }

CollisionManager::~CollisionManager()
{
    // The collider is a node of the manager's scene; it goes before the objects and factories.
    m_collider.reset();
}

bool CollisionManager::init(PluginTable& pluginTable)
{
    setObjectName(QStringLiteral("CollisionManager"));
    m_collider.reset();
    m_colliderPluginName = QStringLiteral("BVHCollider");
    loadStatics(pluginTable);
    return true;
}

void CollisionManager::loadStatics(PluginTable& pluginTable)
{
#define MERIX_REGISTER_FACTORY(FACTORY, ...) registerFactory<FACTORY>(pluginTable);
    MERIX_COLLISION_MANAGER_FACTORIES(MERIX_REGISTER_FACTORY)
#undef MERIX_REGISTER_FACTORY
}

void CollisionManager::setScene(Scene* scene)
{
    Manager::setScene(scene);
    if (Collider* collider = currentCollider())
        collider->setScene(scene);
}

Node* CollisionManager::createObject(const QString&, const QString&)
{
    return nullptr;
}

void CollisionManager::deleteAllObjects()
{
    if (m_collider)
        deleteCurrentCollider();
    Manager::deleteAllObjects();
}

QString CollisionManager::cachePathSuffix() const
{
    return QStringLiteral("Collider");
}

void CollisionManager::clearReferenceVectors() { }

Utility::MemoryConsumption CollisionManager::memoryConsumption() const
{
    return m_collider ? m_collider->memoryConsumption() : Utility::MemoryConsumption();
}

Collider* CollisionManager::createCollider(const QString& pluginName)
{
    if (factories().empty()) {
        qCritical("No Collider-Plugins registered.");
        return nullptr;
    }
    PluginFactory* factory = findFactory(pluginName);
    if (!factory)
        factory = factories().begin()->second.get();
    std::unique_ptr<Object> instance(factory->createInstance());
    if (!dynamic_cast<Collider*>(instance.get())) {
        qCritical("Casting to JXCollider failed. Check your collider class.");
        return nullptr;
    }
    std::unique_ptr<Collider> previous = std::move(m_collider);
    m_collider.reset(static_cast<Collider*>(instance.release()));
    Q_EMIT createdColliderEvent(m_collider.get());
    if (previous) {
        previous->copyColliderValues(m_collider.get());
        Q_EMIT removeColliderEvent(previous.get());
        previous.reset();
    }
    m_collider->initializeProperties();
    m_collider->setScene(scene());
    return m_collider.get();
}

Collider* CollisionManager::createCollider()
{
    return createCollider(m_colliderPluginName);
}

Collider* CollisionManager::currentCollider()
{
    if (!m_collider)
        createCollider();
    return m_collider.get();
}

void CollisionManager::deleteCurrentCollider()
{
    if (!m_collider)
        return;
    Q_EMIT removeColliderEvent(m_collider.get());
    m_collider.reset();
}

bool CollisionManager::deInit()
{
    Q_EMIT removeColliderEvent(m_collider.get());
    m_collider.reset();
    return true;
}

void CollisionManager::updateColliderForSimulation(bool distributed, bool loadBalancing)
{
    if (Collider* collider = currentCollider())
        collider->updateGridForSimulation(scene()->sceneState().m_time, distributed, loadBalancing);
}

void CollisionManager::updateColliderForPostprocessing()
{
    if (Collider* collider = currentCollider())
        collider->updateGridForPostprocessing(scene()->sceneState().m_time);
}

bool CollisionManager::updateNeighbors()
{
    if (Collider* collider = currentCollider()) {
        Collider::ColliderUpdateFlags flags;
        // A worker whose particles did not come from the last exchange (a loaded frame) has them handed out by
        // position and its border lists and remote copy rebuilt before the step's neighbours are searched: a
        // plain rebuild would reorder its particles and leave the other workers' particles out of every sum.
        // Only steps every worker takes together raise the request, so all of them partition here alike. The
        // hand-out balances nothing: the run that saved the frame balanced before it saved, and balances next after
        // the step, where this run does too.
        flags.m_loadBalancing = false;
        if (MPI::World::Instance()->implementation().supportsDistributedComputation())
            for (const ParticleSolver* fluid : collider->fluids())
                if (fluid->isMpiWorkerObject() && fluid->m_mpiRedistributionRequested)
                    flags.m_mpiPartitioning = true;
        collider->updateNeighbors(scene()->sceneState().m_time, flags);
    }
    return true;
}

void CollisionManager::physicalObjectCreated(Constants::ObjectType type, Spatial* object)
{
    Collider* collider = currentCollider();
    if (!collider)
        return;
    const int kinds = static_cast<int>(type);
    if ((kinds & collider->inputObjectTypes()) == kinds)
        collider->subscribeObject(type, object);
    else
        qCritical().nospace() << "Collider cannot handle type: " << type;
}

void CollisionManager::physicalObjectDeleted(Constants::ObjectType type, Spatial* object)
{
    if (m_collider)
        m_collider->unsubscribeObject(type, object);
}

} // namespace Merix::Core
