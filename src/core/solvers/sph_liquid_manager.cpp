#include "core/solvers/sph_liquid_manager.h"

#include "core/scene/builtin_factories.h"
#include "core/scene/particle_world_state.h"
#include "core/scene/scene.h"
#include "core/scene/scene_state.h"
#include "core/scene/solver_graph.h"
#include "core/scene/solver_step.h"
#include "core/solvers/boundary_solver.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/sph_liquid_solver.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Merix::Core {

SphLiquidManager::SphLiquidManager(Manager* parent)
    : PhysicalEntityManager(parent)
{
    setObjectName(QStringLiteral("SphLiquidManager"));
}

SphLiquidManager::~SphLiquidManager() = default;

bool SphLiquidManager::init(PluginTable& pluginTable)
{
#define MERIX_REGISTER_FACTORY(FACTORY, ...) registerFactory<FACTORY>(pluginTable);
    MERIX_SPH_LIQUID_MANAGER_FACTORIES(MERIX_REGISTER_FACTORY)
#undef MERIX_REGISTER_FACTORY
    loadDynamicPlugins("/solver", pluginTable);
    return true;
}

QString SphLiquidManager::cachePathSuffix() const
{
    return QStringLiteral("FluidData");
}

namespace {

Constants::ObjectType announcedLiquidKind(Node* node)
{
    return dynamic_cast<ParticleSolver*>(node) ? Constants::ObjectType::ObjectParticleFluid
                                               : Constants::ObjectType::ObjectNone;
}

} // namespace

Node* SphLiquidManager::createObject(const QString& pluginName, const QString& objectName)
{
    Node* node = PhysicalEntityManager::createObject(pluginName, objectName);
    if (auto* physical = dynamic_cast<Physical*>(node))
        followPhysicalObject(physical, announcedLiquidKind(node));
    return node;
}

bool SphLiquidManager::deleteObject(Node* node, bool deleteData)
{
    const bool deleted = PhysicalEntityManager::deleteObject(node, deleteData);
    if (deleted)
        if (auto* physical = dynamic_cast<Physical*>(node))
            unfollowPhysicalObject(physical, announcedLiquidKind(node));
    return deleted;
}

std::vector<ParticleSolver*> SphLiquidManager::particleSolvers() const
{
    std::vector<ParticleSolver*> solvers;
    for (const std::unique_ptr<Node>& object : objects())
        if (auto* solver = dynamic_cast<ParticleSolver*>(object.get()))
            solvers.push_back(solver);
    return solvers;
}

ParticleSolver* SphLiquidManager::getMasterSolver() const
{
    const std::vector<ParticleSolver*> solvers = particleSolvers();
    for (ParticleSolver* solver : solvers)
        if (!dynamic_cast<BoundarySolver*>(solver))
            return solver;
    return solvers.empty() ? nullptr : solvers.front();
}

std::vector<SphLiquidSolver*> SphLiquidManager::fluids() const
{
    std::vector<SphLiquidSolver*> liquids;
    for (const std::unique_ptr<Node>& object : objects())
        if (auto* liquid = dynamic_cast<SphLiquidSolver*>(object.get()))
            liquids.push_back(liquid);
    return liquids;
}

std::size_t SphLiquidManager::numberOfTotalParticles() const
{
    std::size_t total = 0;
    for (const ParticleSolver* solver : particleSolvers())
        total += solver->getNumParticles();
    return total;
}

std::vector<ParticleSolver*> SphLiquidManager::activeSolvers() const
{
    std::vector<ParticleSolver*> solvers = particleSolvers();
    std::erase_if(solvers, [](const ParticleSolver* solver) { return solver->behavior() != Node::NodeState::active; });
    return solvers;
}

double SphLiquidManager::computeTimestep(const SceneState& state, double maxRigidBodyVelocity) const
{
    const std::vector<ParticleSolver*> solvers = activeSolvers();
    if (solvers.empty())
        return state.m_timeStep;
    double dt = std::numeric_limits<double>::max();
    for (ParticleSolver* solver : solvers) {
        // A NaN limit must reach the step driver, which aborts on it; a plain minimum would drop it.
        const double limit = solver->computeRequiredTimestep(maxRigidBodyVelocity);
        if (std::isnan(limit))
            return limit;
        dt = std::min(dt, limit);
    }
    return dt;
}

void SphLiquidManager::updateExplicitForces(double) const
{
    Scene* owner = scene();
    if (!owner)
        return;
    SolverGraph graph;
    for (ParticleSolver* solver : activeSolvers())
        if (auto* builder = dynamic_cast<SolverGraphBuilder*>(solver))
            builder->setupSolverGraphBeforeTimestepComputation(graph);
    graph.generateOrderedSolverSteps();
    graph.execute(owner->particleWorldState(), owner->consoleDebug());
    graph.writeStepTimingsToStatisticsObject(owner);
}

void SphLiquidManager::setupSolverGraphAfterTimestepComputation(SolverGraph& graph) const
{
    for (ParticleSolver* solver : activeSolvers())
        if (auto* builder = dynamic_cast<SolverGraphBuilder*>(solver))
            builder->setupSolverGraphAfterTimestepComputation(graph);
}

void SphLiquidManager::computeStatistics()
{
    for (ParticleSolver* solver : particleSolvers())
        solver->computeStatistics();
}

template <class T>
bool makeDefaultConnectionsFromSolver(Node*, Node*, SphLiquidManager*)
{
    return false;
}

template bool makeDefaultConnectionsFromSolver<SphLiquidSolver>(Node*, Node*, SphLiquidManager*);
template bool makeDefaultConnectionsFromSolver<SolidVolumeSolver>(Node*, Node*, SphLiquidManager*);

} // namespace Merix::Core
