#include "core/solvers/sph_liquid_manager.h"

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer.h"
#include "core/domains/outflow_domain.h"
#include "core/meshing/mesh_constructor.h"
#include "core/objects/keyframe_manager.h"
#include "core/objects/keyframes.h"
#include "core/objects/plugin_factory.h"
#include "core/parallel/merged_execution.h"
#include "core/scene/builtin_factories.h"
#include "core/solvers/boundary_solver.h"
#include "core/solvers/deleted_particles_serializer.h"
#include "core/solvers/eos_sph_solver.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/open_boundary_plane.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/static_sph_solver.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/sources/particle_source.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "core/steps/solver_step.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>
#include <QtCore/QStringList>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace Merix::Core {

namespace {

constexpr double kNoLimit = std::numeric_limits<double>::max();

bool isRemoteCopy(const ParticleSolver* solver)
{
    return solver->m_isMpiRemoteObject;
}

bool hasWorkerObject(ParticleSolver* solver)
{
    return solver->getAssociatedMpiWorkerObject() != nullptr;
}

template <class T>
std::vector<T*> objectsOfType(const Manager& manager)
{
    std::vector<T*> found;
    for (const std::unique_ptr<Node>& object : manager.objects())
        if (auto* typed = dynamic_cast<T*>(object.get()))
            found.push_back(typed);
    return found;
}

} // namespace

bool SphLiquidManager::distributedRun()
{
    return MPI::World::Instance()->implementation().supportsDistributedComputation();
}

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

Node* SphLiquidManager::createObject(const QString& pluginName, const QString& objectName)
{
    // Only registered type names are routed here; any other name makes nothing rather than failing later.
    PluginFactory* factory = findFactory(pluginName);
    if (!factory)
        return nullptr;
    const QString base = factory->pluginInherits();
    const bool periodicIntoSnow
        = pluginName == QLatin1String("Periodic boundary solver") && m_liquidTypeName == QLatin1String("Snow solver");
    const bool otherLiquidType = base == QLatin1String("SphLiquidSolver") && !m_liquidTypeName.isEmpty()
        && pluginName != m_liquidTypeName && pluginName != m_liquidBaseTypeName;
    if (periodicIntoSnow || otherLiquidType) {
        qWarning().noquote() << QStringLiteral(
            "Cannot create object of type %1 since this type is incompatible with existing liquid of type %2")
                                    .arg(pluginName, m_liquidTypeName);
        return nullptr;
    }

    Node* node = PhysicalEntityManager::createObject(pluginName, objectName);
    if (!node)
        return nullptr;
    Constants::ObjectType announced = Constants::ObjectType::ObjectNone;
    if (auto* solver = dynamic_cast<ParticleSolver*>(node)) {
        m_solvers.push_back(solver);
        if (dynamic_cast<SphLiquidSolver*>(solver)) {
            m_liquidTypeName = pluginName;
            m_liquidBaseTypeName = base;
        }
        announced = factory->pluginType();
    } else if (auto* source = dynamic_cast<ParticleSource*>(node)) {
        m_sources.push_back(source);
    }
    if (auto* physical = dynamic_cast<Physical*>(node))
        followPhysicalObject(physical, announced);
    return node;
}

bool SphLiquidManager::deleteObject(Node* node, bool deleteData)
{
    const bool deleted = PhysicalEntityManager::deleteObject(node, deleteData);
    if (!deleted || !node)
        return deleted;
    Constants::ObjectType announced = Constants::ObjectType::ObjectNone;
    if (auto* solver = dynamic_cast<ParticleSolver*>(node)) {
        std::erase(m_solvers, solver);
        if (fluids().empty())
            m_liquidTypeName.clear();
        announced = solver->factory() ? solver->factory()->pluginType() : Constants::ObjectType::ObjectParticleFluid;
    } else if (auto* source = dynamic_cast<ParticleSource*>(node)) {
        std::erase(m_sources, source);
    }
    if (auto* physical = dynamic_cast<Physical*>(node))
        unfollowPhysicalObject(physical, announced);
    return deleted;
}

void SphLiquidManager::clearReferenceVectors()
{
    m_solvers.clear();
    m_sources.clear();
    m_liquidTypeName.clear();
}

std::vector<SphLiquidSolver*> SphLiquidManager::fluids() const
{
    std::vector<SphLiquidSolver*> liquids;
    for (ParticleSolver* solver : m_solvers)
        if (auto* liquid = dynamic_cast<SphLiquidSolver*>(solver))
            liquids.push_back(liquid);
    return liquids;
}

std::uint64_t SphLiquidManager::numberOfTotalParticles() const
{
    return m_solvers.empty() ? 0 : m_particleCount;
}

std::vector<ParticleSolver*> SphLiquidManager::consideredSolvers() const
{
    std::vector<ParticleSolver*> considered;
    for (ParticleSolver* solver : m_solvers)
        if (solver->behavior() == Node::NodeState::active && !hasWorkerObject(solver))
            considered.push_back(solver);
    return considered;
}

std::vector<SphLiquidSolver*> SphLiquidManager::consideredLiquidsWithParticles() const
{
    const bool distributed = distributedRun();
    std::vector<SphLiquidSolver*> liquids;
    for (ParticleSolver* solver : consideredSolvers())
        if (auto* liquid = dynamic_cast<SphLiquidSolver*>(solver))
            if (distributed || liquid->getNumParticles() > 0)
                liquids.push_back(liquid);
    return liquids;
}

void SphLiquidManager::prepareSolversForSimulation()
{
    bool solidVolume = false;
    bool evaporation = false;
    bool spacingsDiffer = false;
    const ParticleSolver* previous = nullptr;
    for (ParticleSolver* solver : m_solvers) {
        if (solver->isMpiWorkerObject() || isRemoteCopy(solver))
            continue;
        solidVolume = solidVolume || dynamic_cast<SolidVolumeSolver*>(solver) != nullptr;
        if (auto* liquid = dynamic_cast<SphLiquidSolver*>(solver))
            evaporation = evaporation || liquid->performsEvaporationEventually();
        // Written as a negated equality so that a NaN spacing counts as different.
        if (previous && !(previous->spacing() == solver->spacing()))
            spacingsDiffer = true;
        previous = solver;
    }
    for (ParticleSolver* solver : m_solvers)
        solver->setMixedSpacing(spacingsDiffer);
    if (solidVolume && evaporation)
        throwCritical<std::runtime_error>("Evaporation processes may not be employed in CHT simulations.");

    for (ParticleSolver* solver : m_solvers)
        if (!hasWorkerObject(solver))
            solver->prepareForSimulation();
    for (ParticleSource* source : m_sources)
        source->prepareForSimulation();
    refuseEmptyEvaporatingLiquids();
    warnSurfaceTensionWithoutInterface();

    const std::vector<Air*> airs = objectsOfType<Air>(*this);
    for (Air* air : airs)
        air->prepareForSimulation();
    bool overlap = false;
    for (std::size_t i = 0; i < airs.size(); ++i)
        for (std::size_t j = i + 1; j < airs.size(); ++j)
            overlap = airs[i]->overlaps(airs[j]) || overlap; // every pair reports its own overlap
    if (overlap)
        throwCritical<std::runtime_error>("Bounding boxes of air objects must not overlap. Please check the error "
                                          "messages above for more details.");

    if (SceneContext* owner = sceneContext()) {
        ParticleWorldState& world = owner->particleWorldState();
        world.removeGroup("Fluids");
        for (ParticleSolver* solver : consideredSolvers())
            if (!isRemoteCopy(solver) && solver->needsParticleSynchronization())
                world.addParticleSynchronizerToGroup("Fluids", solver->getParticleSynchronizer());
    }
}

void SphLiquidManager::warnSurfaceTensionWithoutInterface() const
{
    // Every worker holds every liquid's settings: the first one says it.
    if (MPI::World::Instance()->ownNodeRank() != 0)
        return;
    const auto isLiquid = [](ParticleSolver* solver) {
        return dynamic_cast<MerixSolver*>(solver) || dynamic_cast<EosSphSolver*>(solver);
    };
    const std::vector<ParticleSolver*> considered = consideredSolvers();
    for (ParticleSolver* solver : considered) {
        auto* liquid = dynamic_cast<MerixSolver*>(solver);
        if (!liquid || isRemoteCopy(liquid) || liquid->cohesionModel() != SphLiquidSolver::CohesionModel::CSS)
            continue;
        const ParticleSolver* master = liquid->findPhaseMaster();
        // The liquid's own resolution levels and MPI copies share its phase master: they are no interface.
        if (std::none_of(considered.begin(), considered.end(),
                [&](ParticleSolver* other) { return isLiquid(other) && other->findPhaseMaster() != master; }))
            qWarning().noquote() << QStringLiteral(
                "%1 has the cohesion model \"CSS\", surface tension at its interfaces with other liquids, but meets "
                "no other liquid: it feels neither surface tension nor cohesion. For a free surface choose "
                "\"PotentialForce\" or \"MerixCohesion\".")
                                        .arg(liquid->objectName());
    }
}

void SphLiquidManager::refuseEmptyEvaporatingLiquids() const
{
    // An evaporating liquid takes no particles from its sources: one that starts empty and evaporates throughout
    // would run without a single particle.
    for (ParticleSolver* solver : m_solvers) {
        auto* liquid = dynamic_cast<SphLiquidSolver*>(solver);
        if (!liquid || liquid->isMpiWorkerObject() || isRemoteCopy(liquid) || liquid->getNumParticles() != 0
            || !liquid->evaporationSolver()->performEvaporation())
            continue;
        Keyframes* keyframes = KeyframeManager::keyframes(liquid);
        if (keyframes
            && keyframes->hasKeyWithValueInRange(
                QStringLiteral("performEvaporation"), 0.0, std::numeric_limits<double>::max(), QVariant(false)))
            continue;
        for (const ParticleSource* source : m_sources)
            if (source->receiver() == liquid && source->behavior() == Node::NodeState::active)
                throwCritical<std::runtime_error>(
                    QStringLiteral("%1 holds no particles and evaporates from the start (\"evaporate\" is on): an "
                                   "evaporating liquid takes no particles, so %2 would emit nothing. Switch "
                                   "\"evaporate\" on once the liquid holds particles.")
                        .arg(liquid->objectName(), source->objectName())
                        .toStdString());
    }
}

namespace {

/// The step between neighbouring single-precision floats at `distance` from the origin: the finest change that a
/// particle position there can make.
double positionStep(double distance)
{
    const auto at = static_cast<float>(distance);
    return static_cast<double>(std::nextafter(at, std::numeric_limits<float>::infinity()) - at);
}

/// The largest absolute coordinate of a box, 0 for an empty or unbounded one.
double farthestCoordinate(const AABB& box)
{
    if (!box.isValid())
        return 0.0;
    double farthest = 0.0;
    for (int axis = 0; axis < 3; ++axis)
        for (const float bound : { box.min()[axis], box.max()[axis] })
            if (std::isfinite(bound))
                farthest = std::max(farthest, static_cast<double>(std::abs(bound)));
    return farthest;
}

/// The largest absolute coordinate of a solver's particles (finite ones).
double farthestParticleCoordinate(ParticleSolver& solver)
{
    const auto count = static_cast<std::int64_t>(solver.getNumParticles());
    const auto* column = solver.particleColumns().getTypedBuffer<Math::vec3f>("Position");
    if (count == 0 || !column)
        return 0.0;
    const Math::vec3f* positions = column->typedData();
    double farthest = 0.0;
#pragma omp parallel for schedule(static) reduction(max : farthest)
    for (std::int64_t i = 0; i < count; ++i)
        for (int axis = 0; axis < 3; ++axis)
            if (const float value = positions[i][axis]; std::isfinite(value))
                farthest = std::max(farthest, static_cast<double>(std::abs(value)));
    return farthest;
}

} // namespace

void SphLiquidManager::refuseRunsBeyondPositionPrecision() const
{
    // Positions are single-precision floats, whose step grows with the distance from the origin. Runs of a block in
    // a tank at growing distances, compared by particle ID with the same run at the origin, kept the origin's
    // result within the tolerance that the comparison of worker counts allows (centre of mass within 1e-4 of the
    // scene's extent, the front within a tenth of the spacing) while the step stayed at 1/256 of the spacing or
    // below, and missed it from 1/128 on, at spacings of 0.01 to 0.04 m along every axis and on one to three
    // workers; far beyond, particles left their tank and positions stopped changing.
    constexpr double kStepsPerSpacing = 256.0;
    for (ParticleSolver* solver : m_solvers) {
        const double spacing = solver->spacing();
        if (solver->isMpiWorkerObject() || isRemoteCopy(solver) || solver->behavior() == Node::NodeState::inactive
            || !(spacing > 0.0) || dynamic_cast<StaticSphSolver*>(solver))
            continue;
        double farthest = farthestParticleCoordinate(*solver);
        const Node* reaching = farthest > 0.0 ? solver : nullptr;
        const ParticleSolver* worker = solver->getAssociatedMpiWorkerObject();
        for (ParticleSource* source : m_sources) {
            // In a distributed run the source feeds the solver's worker object.
            const ParticleReceiver* receiver = source->receiver();
            if (!receiver || (receiver != solver && receiver != worker)
                || source->behavior() == Node::NodeState::inactive || !source->updateAABB())
                continue;
            if (const double distance = farthestCoordinate(source->aabb()); distance > farthest) {
                farthest = distance;
                reaching = source;
            }
        }
        const double step = positionStep(farthest);
        if (!(step > spacing / kStepsPerSpacing))
            continue;
        // Positions below 2^(e + 1) step by 2^(e - 23) at most; the largest such bound whose step is small enough.
        const double runs = std::ldexp(1.0, std::ilogb(spacing / kStepsPerSpacing) + 24);
        // The measure is a coordinate, not the distance: the step follows the largest coordinate, so a scene on
        // the diagonal runs farther out than one on an axis.
        const QString where = reaching == solver ? QStringLiteral("its particles reach")
                                                 : QStringLiteral("\"%1\" reaches").arg(reaching->objectName());
        throwCritical<std::runtime_error>(
            QStringLiteral("\"%1\" cannot run this far from the origin: %3 %2 m along an axis, where its particle "
                           "positions, single-precision numbers, step by %4 m, %5 of its spacing of %6 m, so the run "
                           "would not be the one at the origin. At this spacing a scene runs up to %7 m from the "
                           "origin along any axis (steps of at most 1/%8 of the spacing); move the scene towards the "
                           "origin or coarsen the spacing.")
                // One substitution for all: an object's name may hold "%".
                .arg(solver->objectName(), QString::number(farthest, 'f', 0), where, QString::number(step, 'g', 3),
                    QString::number(step / spacing, 'g', 2), QString::number(spacing), QString::number(runs, 'f', 0),
                    QString::number(kStepsPerSpacing, 'f', 0))
                .toStdString());
    }
}

double SphLiquidManager::computeTimestep(const SceneState& state, double maxRigidBodyVelocity) const
{
    const std::vector<ParticleSolver*> solvers = consideredSolvers();
    if (solvers.empty())
        return state.m_timeStep;
    double dt = kNoLimit;
    for (ParticleSolver* solver : solvers) {
        auto* liquid = dynamic_cast<SphLiquidSolver*>(solver);
        if (liquid && liquid->adaptiveTimestep())
            dt = std::min(dt, cflEmissionTime(liquid, state));
        // A NaN limit must reach the step driver, which aborts on it; a plain minimum would drop it.
        const double limit = solver->computeRequiredTimestep(maxRigidBodyVelocity);
        if (std::isnan(limit))
            return limit;
        dt = std::min(dt, limit);
    }
    return dt;
}

double SphLiquidManager::cflEmissionTime(const SphLiquidSolver* liquid, const SceneState& state) const
{
    double dt = kNoLimit;
    for (ParticleSource* source : m_sources) {
        const double limit = source->cflEmissionTime(liquid, state);
        if (limit < 1e-10)
            throwCritical<std::runtime_error>("Computed source emmision timestep for "
                + source->objectName().toStdString() + " is zero. Aborting the simulation.");
        if (limit < dt)
            dt = limit;
    }
    return dt;
}

void SphLiquidManager::updateExplicitForces(double dt) const
{
    const std::vector<ParticleSolver*> solvers = consideredSolvers();
    SceneContext* owner = sceneContext();
    if (solvers.empty() || !owner)
        return;
    ParticleWorldState& world = owner->particleWorldState();
    world.m_timestep = dt;
    SolverGraph graph;
    for (ParticleSolver* solver : solvers)
        if (!isRemoteCopy(solver))
            if (auto* builder = dynamic_cast<SolverGraphBuilder*>(solver))
                builder->setupSolverGraphBeforeTimestepComputation(graph);
    graph.generateOrderedSolverSteps();
    graph.execute(world, owner->sceneNode().consoleDebug());
    graph.writeStepTimingsToStatisticsObject(&owner->sceneNode());
}

void SphLiquidManager::setupSolverGraphAfterTimestepComputation(SolverGraph& graph) const
{
    const bool distributed = distributedRun();
    for (ParticleSolver* solver : consideredSolvers()) {
        if (isRemoteCopy(solver) || (!distributed && solver->getNumParticles() == 0))
            continue;
        if (auto* builder = dynamic_cast<SolverGraphBuilder*>(solver))
            builder->setupSolverGraphAfterTimestepComputation(graph);
    }
}

void SphLiquidManager::keepDeletionBaseline()
{
    m_deletionBaseline.clear();
    for (ParticleSolver* solver : consideredSolvers()) {
        if (isRemoteCopy(solver))
            continue;
        const DeletedParticlesSerializer* records = solver->getDeletedParticlesSerializer();
        m_deletionBaseline.push_back({ solver, solver->getNumParticles(), records ? records->numRecords() : 0 });
    }
}

void SphLiquidManager::refuseStepThatDeletedMostParticles() const
{
    struct Counts
    {
        std::uint64_t held = 0;
        std::uint64_t stuck = 0;
        std::uint64_t pressure = 0;
    };
    MPI::World& world = *MPI::World::Instance();
    const std::vector<ParticleSolver*> current = consideredSolvers();
    for (const DeletionBaseline& entry : m_deletionBaseline) {
        // A solver deleted since the baseline was kept is not looked at (every worker deletes alike).
        if (std::find(current.begin(), current.end(), entry.solver) == current.end())
            continue;
        Counts counts { entry.particles, 0, 0 };
        if (const DeletedParticlesSerializer* records = entry.solver->getDeletedParticlesSerializer()) {
            const std::size_t end = records->numRecords();
            // Records dropped since (a crop) start the count afresh.
            if (end > entry.records) {
                const std::vector<std::uint64_t> added = records->countRecords(entry.records, end);
                counts.stuck = added.size() > 1 ? added[1] : 0;
                counts.pressure = added.size() > 2 ? added[2] : 0;
            }
        }
        // Particles emitted since count as held.
        counts.held = std::max(counts.held, entry.solver->getNumParticles() + counts.stuck + counts.pressure);
        // Every worker reduces every solver, also one that deleted nothing.
        if (distributedRun()) {
            Counts total;
            world.queueReduceGlobally(counts, total, [](const Counts& a, const Counts& b) {
                return Counts { a.held + b.held, a.stuck + b.stuck, a.pressure + b.pressure };
            });
            world.waitForMessages("Reducing the particles deleted in the step.");
            counts = total;
        }
        const std::uint64_t deleted = counts.stuck + counts.pressure;
        // A CFL deletion is the policy a user chose for fast particles; these two say the particles do not fit.
        if (counts.held == 0 || deleted * 2 <= counts.held)
            continue;
        QStringList causes;
        if (counts.stuck > 0)
            causes << QStringLiteral("%1 as stuck in a solid").arg(counts.stuck);
        if (counts.pressure > 0)
            causes << QStringLiteral("%1 for too high a pressure").arg(counts.pressure);
        const QString message = QStringLiteral("\"%1\": the steps since the last saved frame deleted %2 of its %3 "
                                               "particles (%4): they lie far closer than its spacing of %5 m allows, "
                                               "so they were not made at this spacing, or sources filled one space "
                                               "twice. The run stops before the frame is written.")
                                    .arg(entry.solver->objectName())
                                    .arg(deleted)
                                    .arg(counts.held)
                                    .arg(causes.join(QStringLiteral(", ")))
                                    .arg(entry.solver->spacing());
        throwCritical<std::runtime_error>(message.toStdString());
    }
}

void SphLiquidManager::emitParticlesBySources(const SceneState& state, const double& dt)
{
    if (Manager* owner = parentManager())
        for (OutflowDomain* outflow : objectsOfType<OutflowDomain>(*owner))
            outflow->prepareSourceEmission();
    for (ParticleSource* source : m_sources)
        source->update(state, dt);
    std::vector<SphLiquidSolver*> liquids;
    for (ParticleSolver* solver : consideredSolvers())
        if (auto* liquid = dynamic_cast<SphLiquidSolver*>(solver))
            liquids.push_back(liquid);
    for (ParticleSolver* solver : m_solvers)
        if (auto* boundary = dynamic_cast<BoundarySolver*>(solver))
            boundary->generateBoundaryParticles(liquids);
}

void SphLiquidManager::postprocess(const SceneState& state)
{
    const std::vector<SphLiquidSolver*> liquids = consideredLiquidsWithParticles();
    if (!liquids.empty())
        liquids.front()->postProcess(state, liquids, state.m_timeStep);
}

void SphLiquidManager::updateAllWorldSpaceParticles()
{
    std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
    for (ParticleSolver* solver : m_solvers) {
        auto* staticSolver = dynamic_cast<StaticSphSolver*>(solver);
        if (!staticSolver || hasWorkerObject(solver) || solver->behavior() != Node::NodeState::active
            || solver->getNumParticles() == 0)
            continue;
        staticSolver->updateWorldTransform();
        if (staticSolver->worldSpaceParticlesOutdated())
            queues.push_back(staticSolver->updateWorldSpaceParticles());
    }
    ParallelUtils::mergedExecution(queues);
}

void SphLiquidManager::computeStatistics()
{
    const bool distributed = distributedRun();
    m_particleCount = 0;
    for (ParticleSolver* solver : m_solvers) {
        if (solver->behavior() == Node::NodeState::inactive || (distributed && !solver->isMpiWorkerObject()))
            continue;
        solver->computeStatistics();
        m_particleCount += solver->isMpiWorkerObject() ? solver->getGlobalNumParticles() : solver->getNumParticles();
    }
    for (Air* air : objectsOfType<Air>(*this))
        air->computeStatistics();
}

void SphLiquidManager::resetValues()
{
    for (ParticleSolver* solver : m_solvers)
        solver->reset();
    for (ParticleSource* source : m_sources)
        source->reset();
    m_particleCount = 0;
}

void SphLiquidManager::cleanSavedData()
{
    for (ParticleSolver* solver : m_solvers)
        solver->setCacheInformation(-1, 0, false);
    for (ParticleSource* source : m_sources)
        source->setCacheInformation(-1, 0, false);
}

void SphLiquidManager::convertCohesionAndFriction(const std::vector<ParticleRigid*>& rigids) const
{
    const ParticleSolver* first = m_solvers.empty() ? nullptr : m_solvers.front();
    for (SphLiquidSolver* liquid : fluids())
        liquid->convertCohesionAndFriction(rigids, liquid == first);
}

template <class T>
bool makeDefaultConnectionsFromSolver(Node* node, Node* other, SphLiquidManager* manager)
{
    auto* solver = dynamic_cast<T*>(node);
    if (!solver || !manager)
        return false;
    std::size_t count = 0;
    for (ParticleSolver* candidate : manager->particleSolvers())
        if (dynamic_cast<T*>(candidate) && !candidate->denyDefaultConnections())
            ++count;
    bool connected = false;
    if (count == 1 && other) {
        if (auto* source = dynamic_cast<ParticleSource*>(other)) {
            connected = ConnectionSlotInterface::tryConnect(
                &source->particleEmitterOutputSlot(), &solver->particleEmitterInputSlot());
        } else if (auto* mesher = dynamic_cast<MeshConstructor*>(other)) {
            connected
                = ConnectionSlotInterface::tryConnect(&mesher->particlesInputSlot(), &solver->particlesOutputSlot());
        } else if (auto* plane = dynamic_cast<OpenBoundaryPlane*>(other)) {
            if (auto* main = dynamic_cast<MerixSolver*>(node))
                connected = ConnectionSlotInterface::tryConnect(
                    &plane->boundaryDomainOutputSlot(), &main->boundaryDomainInputSlot());
        }
    }
    if (auto* air = dynamic_cast<Air*>(other))
        if (auto* liquid = dynamic_cast<SphLiquidSolver*>(node))
            connected
                = ConnectionSlotInterface::tryConnect(&air->airOutputSlot(), &liquid->airInputSlot()) || connected;
    return connected;
}

template bool makeDefaultConnectionsFromSolver<SphLiquidSolver>(Node*, Node*, SphLiquidManager*);
template bool makeDefaultConnectionsFromSolver<SolidVolumeSolver>(Node*, Node*, SphLiquidManager*);

} // namespace Merix::Core
