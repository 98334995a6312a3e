#include "core/solids/particle_rigid_body_world.h"
#include "core/solids/particle_rigid_body_world_impl.h"

#include "core/parallel/omp_wrappers.h"
#include "core/solids/particle_rigid_body_object.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solver_components/spacing_source_interface.h"
#include "core/statistics/statistic_register_item.h"
#include "core/units/unit_types.h"
#include "core/workers/mpi_world.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace Merix::Core {

ParticleRigidBodyWorld::ParticleRigidBodyWorld(RigidManager* manager)
    : RigidBodyWorld(manager)
{
    setObjectName(QStringLiteral("particle_rigid_body"));
    setShowStatistics(true);
    setShowTimings(true);
    registerStatistics();
}

void ParticleRigidBodyWorld::addProperties()
{
    RigidBodyWorld::addProperties();
    struct Entry
    {
        const char* name;
        const char* displayName;
        const char* description;
    };
    static constexpr Entry kProperties[] = {
        { "frictionType", "friction model", "" },
        { "restVolume", "rest density factor",
            "A rigid particle without any rigid neighbors of other objects does have this value times the rest "
            "density as its density." },
        { "cflNumber", "CFL",
            "The CFL number. Larger values allow for larger timesteps. Result will not be accurate for values "
            "greater 1." },
        { "omega", "relaxation factor",
            "Relaxation factor used by the relaxed Jacobi solver for solving the rigid body system of equations." },
        { "maxIterations", "max. iterations", "Maxmimum number of iterations done by the rigid body solver." },
        { "minIterations", "min. iterations", "Minimum number of iterations done by the rigid body solver." },
        { "allowedError", "max. avg. error",
            "Maximum tolerated density error percentage averaged for rigid particles in contact. If the solver gets "
            "under this value, it stops iterating." },
        { "useNeighborsForAiiComputation", "use neighbors for a_ii computation",
            "If on, the movement of neighboring objects are considered when computing a_ii." },
        { "useMassRatioForAiiComputation", "use mass for a_ii computation",
            "If on, a_ii is scaled based on the maximum mass ratio with regard to neighboring objects." },
        { "useAdaptiveTimestep", "adaptive time step", "If off, the maximum timestep will always be used." },
        { "maxTimestep", "max. time step", "The maximum timestep that is used." },
    };
    for (const Entry& entry : kProperties)
        addProperty(QString::fromLatin1(entry.name), QString::fromLatin1(entry.displayName), QStringLiteral("General"),
            QString::fromLatin1(entry.description), false);
    addProperty(QStringLiteral("showDetailedStatsInOSD"), QStringLiteral("show detailed stats"),
        QStringLiteral("OSD Settings"), QStringLiteral("If enabled, additional statistics are shown in the OSD."),
        false);
    setShowInPropertyEditor("objectName", false);
}

void ParticleRigidBodyWorld::registerStatistics()
{
    RigidBodyWorld::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    using Scalar = units::dimensionless::scalar;
    using Seconds = units::time::seconds;
    using Milliseconds = units::time::milliseconds;
    const auto id = [](const char* name) { return Identifier(name, StatisticType::None()); };
    const auto granular = [](StatisticRegisterItemBase* item) {
        item->setGranularImpl(true);
        return item;
    };
    m_energyStatistic = registerStatistic<Scalar, float>(Identifier("Energy", StatisticType::Sum()), " ");
    m_prepareUpdateStatistic = registerTiming<Milliseconds, float>(id("Prepare Update"), " ");
    m_explicitUpdateStatistic = registerTiming<Milliseconds, float>(id("Explicit Update"), " ");
    m_dynamicParticlesStatistic = registerStatistic<Scalar, float>(id("Dynamic Particles"), " ");
    m_particlesStatistic = registerStatistic<Scalar, float>(id("Particles"), " ");
    m_integrationStatistic = registerTiming<Milliseconds, float>(id("Integration"), " ");
    m_frictionTimestepStatistic = granular(registerStatistic<Seconds, float>(id("Friction Time Step"), " "));
    m_cflTimestepStatistic = granular(registerStatistic<Seconds, float>(id("CFL Time Step"), " "));
    m_requiredTimestepStatistic = registerStatistic<Scalar, float>(id("Required Time Step"), " ");
    m_iterationsStatistic = registerStatistic<Scalar, float>(id("Iterations"), " ");
    m_prepareSolverSystemStatistic = registerTiming<Milliseconds, float>(id("Prepare Solver System"), " ");
    m_contactPointsStatistic = registerStatistic<Scalar, float>(id("Contact Points"), " ");
}

void ParticleRigidBodyWorld::logStatistic(StatisticRegisterItemBase* item, double value)
{
    if (!item)
        return;
    item->updateForAverageReduction();
    item->logFloat(static_cast<float>(value));
}

void ParticleRigidBodyWorld::setScene(Scene* scene)
{
    RigidBodyWorld::setScene(scene);
    // A second call must not count the liquids twice or run every handler twice.
    for (const QMetaObject::Connection& connection : m_sceneConnections)
        disconnect(connection);
    m_sceneConnections.clear();
    m_numConnectedFluids = 0;
    if (!scene)
        return;
    if (PhysicalEntityManager* liquids = sceneContext()->liquidEntityManager()) {
        for (SpacingSourceInterface* fluid : sceneContext()->liquidSpacingSources())
            connectFluid(fluid);
        // The world is the context object: the handlers go with it.
        m_sceneConnections.push_back(connect(
            liquids, &PhysicalEntityManager::physicalObjectCreated, this,
            [this](Constants::ObjectType type, Spatial* object) {
                if (type == Constants::ObjectType::ObjectParticleFluid)
                    if (auto* fluid = dynamic_cast<SpacingSourceInterface*>(object);
                        fluid && fluid->isLiquidSpacingSource())
                        connectFluid(fluid);
            },
            Qt::DirectConnection));
        m_sceneConnections.push_back(connect(
            liquids, &PhysicalEntityManager::physicalObjectDeleted, this,
            [this](Constants::ObjectType type, Spatial* object) {
                // Never below zero, whatever the manager reports.
                if (type == Constants::ObjectType::ObjectParticleFluid && dynamic_cast<SpacingSourceInterface*>(object)
                    && m_numConnectedFluids > 0)
                    --m_numConnectedFluids;
            },
            Qt::DirectConnection));
    }
    createMissingPhysicsObjects();
    if (RigidManager* manager = rigidManager())
        m_sceneConnections.push_back(connect(
            manager, &PhysicalEntityManager::physicalObjectCreated, this,
            [this](Constants::ObjectType, Spatial* object) { onPhysicalRigidCreated(object); }, Qt::DirectConnection));
}

void ParticleRigidBodyWorld::onPhysicalRigidCreated(Spatial* object)
{
    if (auto* rigid = dynamic_cast<SphRigid*>(object); rigid && !rigid->particleRigidBodyObject())
        rigid->addParticleRigidBodyPhysicsObject();
}

void ParticleRigidBodyWorld::connectFluid(SpacingSourceInterface* fluid)
{
    if (!fluid)
        return;
    setRigidSpacing(fluid->sourceRigidSpacing());
    fluid->connectRigidBodyWorld(*this);
    ++m_numConnectedFluids;
}

void ParticleRigidBodyWorld::setRigidSpacing(double spacing)
{
    m_rigidSpacing = spacing;
    m_mpiSynchronizer.setQueryRadius(2.0 * spacing + 64.0 * spacing * 0.5);
}

ParticleRigidBodyWorld::~ParticleRigidBodyWorld()
{
    // The exchange jobs read and write the contact columns that the bodies take off the cells.
    m_mpiSynchronizer.finishJobs();
    if (RigidManager* manager = rigidManager())
        for (const std::unique_ptr<Node>& node : manager->objects())
            if (auto* rigid = dynamic_cast<SphRigid*>(node.get()); rigid && rigid->particleRigidBodyObject())
                rigid->removeParticleRigidBodyPhysicsObject();
}

double ParticleRigidBodyWorld::requiredTimestep() const
{
    if (m_numDynamicObjects == 0)
        return std::numeric_limits<double>::max();
    if (!m_useAdaptiveTimestep)
        return m_maxTimestep;
    return std::min(m_requiredTimestep, m_maxTimestep);
}

void ParticleRigidBodyWorld::createMissingPhysicsObjects()
{
    RigidManager* manager = rigidManager();
    if (!manager)
        return;
    // By index: the list is read again after every addition.
    for (std::size_t i = 0; i < manager->objects().size(); ++i) {
        auto* rigid = dynamic_cast<SphRigid*>(manager->objects()[i].get());
        if (rigid && !rigid->excludeFromRBSimulation() && !rigid->particleRigidBodyObject())
            rigid->addParticleRigidBodyPhysicsObject();
    }
}

void ParticleRigidBodyWorld::buildParticleChunks(
    const std::vector<ParticleRigidBodyObject*>& bodies, std::vector<ParticleChunk>& chunks)
{
    chunks.clear();
    std::uint32_t total = 0;
    for (const ParticleRigidBodyObject* body : bodies)
        total += static_cast<std::uint32_t>(body->numParticles());
    const auto share = static_cast<std::uint32_t>(total / (3u * static_cast<std::uint32_t>(OMP::get_max_threads())));
    const std::uint32_t chunkSize = std::max(kMinimumChunkSize, share);

    MPI::World* world = MPI::World::Instance();
    const bool distributed = world->implementation().supportsDistributedComputation();
    const AABB own = world->ownWorkerNode().m_ownershipAABB;
    for (std::uint32_t b = 0; b < bodies.size(); ++b) {
        const SphRigid& rigid = *bodies[b]->rigid();
        for (const std::unique_ptr<UniformRigidSampling>& level : rigid.samplings()) {
            if (!level->isSimulationLevel())
                continue;
            for (std::size_t c = 0; c < level->numSubsamplings(); ++c) {
                RigidParticleSubsampling* cell = level->getSubsampling(c);
                // Each sample counts on the worker whose box holds it, where its contacts' kind is read from the
                // liquid around it. A cell counted whole by the worker holding its centre (the centre of its
                // sampling region, which may lie outside the solid) read a crate in the liquid on another worker's
                // side as dry and let it sink onto the floor.
                bool partlyOwned = false;
                if (distributed) {
                    const AABB reach = cell->leafBoundingVolume();
                    if (!PrbOwnership::mayOwn(own, reach))
                        continue;
                    partlyOwned = !PrbOwnership::ownsAll(own, reach);
                }
                auto* extension = cell->findComponent<ParticleRigidBodySamplingExtension>();
                if (!extension)
                    continue;
                const auto n = static_cast<std::uint32_t>(cell->particlesConst()->numItems());
                std::uint32_t begin = 0;
                while (n - begin > chunkSize) {
                    chunks.push_back({ begin, begin + chunkSize, b, extension, partlyOwned });
                    begin += chunkSize;
                }
                if (begin < n)
                    chunks.push_back({ begin, n, b, extension, partlyOwned });
            }
        }
    }
}

} // namespace Merix::Core
