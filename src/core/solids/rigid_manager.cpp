#include "core/solids/rigid_manager.h"

#include "core/context/scene_context.h"
#include "core/objects/save_load_data.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/op_list.h"
#include "core/scene/builtin_factories.h"
#include "core/solids/particle_rigid.h"
#include "core/solids/particle_rigid_body_world.h"
#include "core/solids/sph_rigid.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "core/storage/storage_item.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <stdexcept>

namespace Merix::Core {

RigidManager::RigidManager(ColliderHolder* colliderHolder, Manager* parent)
    : PhysicalEntityManager(parent)
    , m_colliderHolder(colliderHolder)
    , m_stateExtension(QStringLiteral("mxrigidstate"))
{
    setObjectName(QStringLiteral("RigidManager"));
    m_frameStorageItem = registerStorage(
        Storage::modelFrameBased(this, Storage::Category::SimulationData).managerDir().frameFile(m_stateExtension));
}

RigidManager::~RigidManager()
{
    m_rigidBodyWorld.reset();
    qDeleteAll(m_worldFactories);
    m_worldFactories.clear();
}

bool RigidManager::init(PluginTable& pluginTable)
{
    loadRigidBodyWorldPlugins();
    loadStatics(pluginTable);
    m_framesCached = false;
    return true;
}

void RigidManager::loadRigidBodyWorldPlugins()
{
    addWorldFactory(std::make_unique<ParticleRigidBodyWorldFactory>());
}

bool RigidManager::addWorldFactory(std::unique_ptr<RigidBodyWorldFactory> factory)
{
    const QString name = factory->pluginName();
    // A name already present keeps its factory: worlds built by it may still be in use.
    if (m_worldFactories.contains(name))
        return false;
    m_worldFactories.insert(name, factory.release());
    return true;
}

void RigidManager::loadStatics(PluginTable& pluginTable)
{
#define MERIX_REGISTER_FACTORY(FACTORY, ...) registerFactory<FACTORY>(pluginTable);
    MERIX_RIGID_MANAGER_FACTORIES(MERIX_REGISTER_FACTORY)
#undef MERIX_REGISTER_FACTORY
}

void RigidManager::setScene(Scene* scene)
{
    PhysicalEntityManager::setScene(scene);
    removeAllCurrentSaveLoadData();
    if (m_rigidBodyWorld)
        m_rigidBodyWorld->setScene(scene);
}

void RigidManager::notifySceneInitialized(Scene* scene)
{
    // A null scene is no scene that finished loading either.
    if (!scene || scene != this->scene())
        throwCritical<std::runtime_error>("Rigid Manager: Postload scene pointer wrong.");
    SceneContext& owner = *sceneContext();
    bool found = false;
    // Copied: building a world changes the current factory, not the table.
    const QList<RigidBodyWorldFactory*> factories = m_worldFactories.values();
    for (RigidBodyWorldFactory* factory : factories) {
        const SaveLoadData* stored = owner.getCoreAdditionalData(factory->saveDataName());
        if (!stored)
            continue;
        // The stored block may be the view of the world about to be replaced: its values are taken first.
        QVariantSaveLoadData values(stored->name(), stored->version());
        for (const QString& key : stored->getKeys())
            values.setKeyValue(key, stored->getValue(key));
        createPhysicsWorld(factory->pluginName(), false);
        if (m_rigidBodyWorld && m_currentFactory == factory)
            values.copyValuesToProperties(m_rigidBodyWorld.get());
        found = true;
    }
    if (!found)
        createPhysicsWorld(QStringLiteral("Particle rigid body"), true);
    removeAllCurrentSaveLoadData();
    addCurrentSaveLoadData();
}

void RigidManager::createPhysicsWorld(const QString& pluginName, bool registerSaveData)
{
    RigidBodyWorldFactory* factory = m_worldFactories.value(pluginName, nullptr);
    if (!factory) {
        qCritical() << "Rigid Manager: Rigid body world plugin" << pluginName << "not found.";
        return;
    }
    m_currentFactory = factory;
    SceneContext* owner = sceneContext();
    if (m_rigidBodyWorld && owner) {
        owner->notifyAboutToDeleteObject(m_rigidBodyWorld.get());
        // A registered view of the old world's settings must not outlive it.
        for (const RigidBodyWorldFactory* entry : std::as_const(m_worldFactories)) {
            const auto* view
                = dynamic_cast<const QObjectSaveLoadData*>(owner->getCoreAdditionalData(entry->saveDataName()));
            if (view && view->object() == m_rigidBodyWorld.get())
                owner->removeCoreAdditionalData(entry->saveDataName());
        }
    }
    m_rigidBodyWorld.reset(factory->createInstance(this));
    RigidBodyWorld* current = m_rigidBodyWorld.get();
    current->setManager(this);
    current->setScene(scene());
    current->initializeProperties();
    Q_EMIT createdRigidBodyWorld(current);
    if (registerSaveData) {
        removeAllCurrentSaveLoadData();
        addCurrentSaveLoadData();
    }
}

void RigidManager::removeAllCurrentSaveLoadData()
{
    SceneContext* owner = sceneContext();
    if (!owner)
        return;
    for (const RigidBodyWorldFactory* factory : std::as_const(m_worldFactories))
        owner->removeCoreAdditionalData(factory->saveDataName());
}

void RigidManager::addCurrentSaveLoadData()
{
    SceneContext* owner = sceneContext();
    if (!owner || !m_currentFactory || !m_rigidBodyWorld)
        return;
    owner->registerCoreAdditionalData(
        std::make_unique<QObjectSaveLoadData>(m_currentFactory->saveDataName(), m_rigidBodyWorld.get(), Version()));
}

QString RigidManager::cachePathSuffix() const
{
    return QStringLiteral("RigidData");
}

void RigidManager::clearReferenceVectors()
{
    PhysicalEntityManager::clearReferenceVectors();
    m_solids.clear();
}

Node* RigidManager::createObject(const QString& pluginName, const QString& objectName)
{
    Node* node = PhysicalEntityManager::createObject(pluginName, objectName);
    if (auto* solid = dynamic_cast<ParticleRigid*>(node)) {
        m_solids.push_back(solid);
        followPhysicalObject(solid, Constants::ObjectType::ObjectParticleRigid);
    }
    if (auto* sph = dynamic_cast<SphRigid*>(node))
        connect(
            sph, &SphRigid::useWallFunctionChanged, this, &RigidManager::updateUseWallFunctions, Qt::DirectConnection);
    return node;
}

bool RigidManager::deleteObject(Node* node, bool deleteData)
{
    const bool deleted = PhysicalEntityManager::deleteObject(node, deleteData);
    if (!deleted || !node)
        return deleted;
    if (auto* solid = dynamic_cast<ParticleRigid*>(node)) {
        std::erase(m_solids, solid);
        unfollowPhysicalObject(solid, Constants::ObjectType::ObjectParticleRigid);
        if (auto* sph = dynamic_cast<SphRigid*>(node))
            disconnect(sph, &SphRigid::useWallFunctionChanged, this, &RigidManager::updateUseWallFunctions);
        // The answers must not keep speaking for a solid that is gone.
        updateUseWallFunctions();
    }
    return deleted;
}

// The solids' share of a step.

void RigidManager::prepareRigidsForSimulation(bool resetWorld)
{
    if (resetWorld && m_rigidBodyWorld)
        m_rigidBodyWorld->reset();
    for (ParticleRigid* solid : m_solids)
        solid->prepareForSimulation();
    if (sceneContext() && sceneContext()->sceneNode().consoleDebug() && !m_solids.empty())
        qInfo() << "Rigids prepared for simulation.";
}

void RigidManager::prepareRigidsForIntegration()
{
    for (ParticleRigid* solid : m_solids)
        if (solid->behavior() == Node::NodeState::active)
            solid->prepareForIntegration();
}

void RigidManager::updateExplicitForces(double dt)
{
    if (m_rigidBodyWorld)
        m_rigidBodyWorld->updateExplicitForces(dt);
}

double RigidManager::maximumRigidVelocity() const
{
    double fastest = 0.0;
    for (ParticleRigid* solid : m_solids) {
        solid->updateMaxSpeed();
        if (solid->behavior() != Node::NodeState::inactive)
            fastest = std::max(fastest, solid->maxSpeed());
    }
    return fastest;
}

double RigidManager::computeTimestep(double dt) const
{
    double smallest = dt;
    for (ParticleRigid* solid : m_solids) {
        if (solid->behavior() != Node::NodeState::active)
            continue;
        const double required = solid->computeRequiredTimestep(smallest);
        smallest = std::min(required, smallest);
        if (required < kSmallestTimestep) {
            const QString message = QStringLiteral("Computed CFL timestep for ") + solid->objectName()
                + QStringLiteral(" is zero. Aborting the simulation.");
            qCritical() << message;
            throw std::runtime_error(message.toStdString());
        }
    }
    return m_rigidBodyWorld ? std::min(m_rigidBodyWorld->requiredTimestep(), smallest) : smallest;
}

void RigidManager::setupSolverGraphAfterTimestepComputation(SolverGraph& graph)
{
    auto implicitForces
        = std::make_shared<SolverStepLambda>("Rigids: Compute Implicit Forces", [this](ParticleWorldState& state) {
              if (m_rigidBodyWorld)
                  m_rigidBodyWorld->updateImplicitForces(state.m_timestep);
          });
    implicitForces->addDependency("MerixSolver: Compute Pressure Accelerations", DependencyFlags::Optional);
    implicitForces->addAsDependencyToOther("Solvers: Integrate Velocities", DependencyFlags::Optional);
    graph.addSolverStep(implicitForces);

    auto integration = std::make_shared<SolverStepLambda>("Rigids: Integrate", [this](ParticleWorldState& state) {
        for (ParticleRigid* solid : m_solids)
            if (solid->behavior() == Node::NodeState::active)
                solid->integrate(state.m_timestep);
        if (m_rigidBodyWorld)
            m_rigidBodyWorld->integrate(state.m_timestep);
    });
    integration->addDependency("Set Integration Timestep", DependencyFlags::Optional);
    integration->addDependency("Solvers: Integrate Positions", DependencyFlags::Optional);
    graph.addSolverStep(integration);
}

void RigidManager::updateAllWorldSpaceParticles()
{
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
    try {
        for (ParticleRigid* solid : m_solids) {
            solid->updateWorldTransform();
            const auto* sph = dynamic_cast<const SphRigid*>(solid);
            if (sph && sph->hasPendingWorldSpaceParticleUpdate())
                solid->updateWorldSpaceParticles(queues);
        }
    } catch (...) {
        // An operation list runs itself when destroyed unexecuted; these must go without running.
        for (const std::unique_ptr<ParallelUtils::AbstractQueue>& queue : queues)
            queue->setWasExecuted(true);
        throw;
    }
    ParallelUtils::mergedExecution(queues);
}

void RigidManager::resampleMeshesWithParticles()
{
    for (ParticleRigid* solid : m_solids)
        solid->setDirtyParticleSampling(true);
}

void RigidManager::updateUseWallFunctions()
{
    const auto uses = [this](bool (SphRigid::*flag)() const) {
        return std::any_of(m_solids.begin(), m_solids.end(), [flag](ParticleRigid* solid) {
            const auto* sph = dynamic_cast<const SphRigid*>(solid);
            return sph && (sph->*flag)();
        });
    };
    m_useMomentumWallFunction = uses(&SphRigid::useMomentumWallFunction);
    m_useThermalWallFunction = uses(&SphRigid::useThermalWallFunction);
}

} // namespace Merix::Core
