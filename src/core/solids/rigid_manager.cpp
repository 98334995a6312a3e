#include "core/solids/rigid_manager.h"

#include "core/scene/builtin_factories.h"
#include "core/scene/solver_graph.h"
#include "core/solids/particle_rigid.h"
#include "core/solids/sph_rigid.h"

#include <algorithm>

namespace Merix::Core {

RigidManager::RigidManager(CollisionManager* collisionManager, Manager* parent)
    : PhysicalEntityManager(parent)
    , m_collisionManager(collisionManager)
{
    setObjectName(QStringLiteral("RigidManager"));
}

RigidManager::~RigidManager()
{
    // The world is made by a factory of this manager, which goes with the base.
    m_rigidBodyWorld.reset();
}

bool RigidManager::init(PluginTable& pluginTable)
{
    auto world = std::make_unique<ParticleRigidBodyWorldFactory>();
    const QString name = world->pluginName();
    // A name already present keeps its factory; the new one is dropped.
    m_worldFactories.try_emplace(name, std::move(world));
#define MERIX_REGISTER_FACTORY(FACTORY, ...) registerFactory<FACTORY>(pluginTable);
    MERIX_RIGID_MANAGER_FACTORIES(MERIX_REGISTER_FACTORY)
#undef MERIX_REGISTER_FACTORY
    return true;
}

void RigidManager::notifySceneInitialized(Scene* scene)
{
    if (m_rigidBodyWorld)
        return;
    const auto found = m_worldFactories.find(QStringLiteral("Particle rigid body"));
    if (found == m_worldFactories.end())
        return;
    std::unique_ptr<Object> world(found->second->createInstance(this));
    if (auto* node = dynamic_cast<Node*>(world.get())) {
        world.release();
        m_rigidBodyWorld.reset(node);
        // Its statistics files are named after it.
        node->QObject::setObjectName(found->second->pluginName());
        node->setManager(this);
        node->setScene(scene);
    }
}

QString RigidManager::cachePathSuffix() const
{
    return QStringLiteral("RigidData");
}

namespace {

Constants::ObjectType announcedSolidKind(Node* node)
{
    return dynamic_cast<ParticleRigid*>(node) ? Constants::ObjectType::ObjectParticleRigid
                                              : Constants::ObjectType::ObjectNone;
}

} // namespace

Node* RigidManager::createObject(const QString& pluginName, const QString& objectName)
{
    Node* node = PhysicalEntityManager::createObject(pluginName, objectName);
    if (auto* physical = dynamic_cast<Physical*>(node))
        followPhysicalObject(physical, announcedSolidKind(node));
    return node;
}

bool RigidManager::deleteObject(Node* node, bool deleteData)
{
    const bool deleted = PhysicalEntityManager::deleteObject(node, deleteData);
    if (deleted)
        if (auto* physical = dynamic_cast<Physical*>(node))
            unfollowPhysicalObject(physical, announcedSolidKind(node));
    return deleted;
}

std::vector<ParticleRigid*> RigidManager::solids() const
{
    std::vector<ParticleRigid*> found;
    for (const std::unique_ptr<Node>& object : objects())
        if (auto* solid = dynamic_cast<ParticleRigid*>(object.get()))
            found.push_back(solid);
    return found;
}

void RigidManager::updateUseWallFunctions()
{
    m_useMomentumWallFunction = false;
    m_useThermalWallFunction = false;
    for (const std::unique_ptr<Node>& object : objects())
        if (const auto* solid = dynamic_cast<const SphRigid*>(object.get())) {
            m_useMomentumWallFunction = m_useMomentumWallFunction || solid->useMomentumWallFunction();
            m_useThermalWallFunction = m_useThermalWallFunction || solid->useThermalWallFunction();
        }
}

void RigidManager::resampleMeshesWithParticles() { }

double RigidManager::maximumRigidVelocity() const
{
    double fastest = 0.0;
    for (const ParticleRigid* solid : solids())
        if (solid->behavior() != Node::NodeState::inactive)
            fastest = std::max(fastest, solid->objectVelocity().length());
    return fastest;
}

void RigidManager::setupSolverGraphAfterTimestepComputation(SolverGraph& graph)
{
    graph.getOrCreateSolverStep<SolverStepLambda>("Rigids: Compute Implicit Forces", [](ParticleWorldState&) {});
    graph.getOrCreateSolverStep<SolverStepLambda>("Rigids: Integrate", [](ParticleWorldState&) {})
        ->addDependency("Rigids: Compute Implicit Forces");
}

} // namespace Merix::Core
