#include "core/solvers/sph_liquid_manager.h"

#include "core/scene/builtin_factories.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/sph_liquid_solver.h"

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

template <class T>
bool makeDefaultConnectionsFromSolver(Node*, Node*, SphLiquidManager*)
{
    return false;
}

template bool makeDefaultConnectionsFromSolver<SphLiquidSolver>(Node*, Node*, SphLiquidManager*);
template bool makeDefaultConnectionsFromSolver<SolidVolumeSolver>(Node*, Node*, SphLiquidManager*);

} // namespace Merix::Core
