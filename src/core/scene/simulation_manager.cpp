#include "core/scene/simulation_manager.h"

#include "core/domains/simulation_domain_boundary.h"
#include "core/field_interfaces/force_field.h"
#include "core/fields/gravity.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/physical.h"
#include "core/objects/spatial.h"
#include "core/objects/xml_reader_helper.h"
#include "core/scene/builtin_factories.h"
#include "core/scene/collision_manager.h"
#include "core/scene/scene.h"
#include "core/solids/car_suspension_model.h"
#include "core/solids/rigid_body_world.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/solid_volume_solver.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/sources/area_source.h"
#include "core/sources/solid_volume_source.h"
#include "core/sources/volume_source.h"
#include "core/spatial/collider.h"
#include "core/statistics/float_recorder.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/statistics/statistic_type.h"
#include "core/statistics/temporal_data_sequence.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "core/steps/solver_step.h"
#include "core/timing/frame_mapper.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/utility/file_kind.h"
#include "core/utility/file_replacement.h"
#include "core/utility/precise_timer.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QBuffer>
#include <QtCore/QDebug>
#include <QtCore/QFile>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Merix::Core {

namespace {

const QString kMpiDomainPluginName = QStringLiteral("Mpi domain");

bool isFull(const ConnectionSlotInterface& slot)
{
    return slot.numAllowedConnections() != -1 && static_cast<std::size_t>(slot.numAllowedConnections()) <= slot.size();
}

/// Connects `x` and `y` when every test passes; silent otherwise. Unlike a user's connection, no loop test.
bool attemptConnection(ConnectionSlotInterface* x, ConnectionSlotInterface* y)
{
    if (!x || !y || x->direction() == y->direction() || isFull(*x) || !x->testTypeCompatible(*y) || isFull(*y)
        || !y->testTypeCompatible(*x) || x->isConnectedTo(*y) || y->isConnectedTo(*x))
        return false;
    x->addConnection(y);
    y->addConnection(x);
    x->invokeAddCallback(y);
    y->invokeAddCallback(x);
    return true;
}

/// The slot the solid's triangle mesh output reaches a source's volume through.
bool connectSolidMeshToVolume(TriangleMeshSlot::Input& input, Node* solid)
{
    auto* rigid = dynamic_cast<SphRigid*>(solid);
    return rigid && attemptConnection(&input, &rigid->triangleMeshOutputSlot());
}

} // namespace

SimulationManager::SimulationManager()
    : m_liquidManager(std::make_unique<SphLiquidManager>(this))
    , m_collisionManager(std::make_unique<CollisionManager>(this))
    , m_xmlReader(std::make_unique<XMLReaderHelper>(true))
{
    setObjectName(QStringLiteral("SimulationManager"));
    m_rigidManager = std::make_unique<RigidManager>(m_collisionManager.get(), this);
}

SimulationManager::~SimulationManager()
{
    m_collisionManager->deInit();
    m_liquidManager.reset();
    m_rigidManager.reset();
    m_collisionManager.reset();
    m_defaultGravity.reset();
}

bool SimulationManager::init(PluginTable& pluginTable)
{
    SphLiquidManager* liquids = m_liquidManager.get();
    RigidManager* rigids = m_rigidManager.get();
    CollisionManager* collision = m_collisionManager.get();
    connect(liquids, &PhysicalEntityManager::physicalObjectCreated, collision, &CollisionManager::physicalObjectCreated,
        Qt::DirectConnection);
    connect(liquids, &PhysicalEntityManager::physicalObjectCreated, this, &SimulationManager::physicalObjectCreated,
        Qt::DirectConnection);
    connect(liquids, &PhysicalEntityManager::physicalObjectDeleted, collision, &CollisionManager::physicalObjectDeleted,
        Qt::DirectConnection);
    connect(liquids, &PhysicalEntityManager::physicalObjectDeleted, this, &SimulationManager::physicalObjectDeleted,
        Qt::DirectConnection);
    connect(liquids, &PhysicalEntityManager::requireSimulationChanged, this, &SimulationManager::setRequireSimulation,
        Qt::DirectConnection);
    connect(rigids, &PhysicalEntityManager::physicalObjectCreated, collision, &CollisionManager::physicalObjectCreated,
        Qt::DirectConnection);
    connect(rigids, &PhysicalEntityManager::physicalObjectDeleted, collision, &CollisionManager::physicalObjectDeleted,
        Qt::DirectConnection);
    connect(rigids, &PhysicalEntityManager::requireSimulationChanged, this, &SimulationManager::setRequireSimulation,
        Qt::DirectConnection);

    liquids->init(pluginTable);
    rigids->init(pluginTable);
    collision->init(pluginTable);
    loadStatics(pluginTable);
    m_stepCount = 0;
    return true;
}

void SimulationManager::loadStatics(PluginTable& pluginTable)
{
#define MERIX_REGISTER_FACTORY(FACTORY, ...) factoryRegistered(registerFactory<FACTORY>(pluginTable));
    MERIX_SIMULATION_MANAGER_FACTORIES(MERIX_REGISTER_FACTORY)
#undef MERIX_REGISTER_FACTORY
}

void SimulationManager::factoryRegistered(GravityFactory* factory)
{
    std::unique_ptr<Object> instance(factory->createInstance());
    if (auto* gravity = dynamic_cast<Gravity*>(instance.get())) {
        instance.release();
        m_defaultGravity.reset(gravity);
    }
}

QString SimulationManager::cachePathSuffix() const
{
    return QStringLiteral("SimData");
}

Node* SimulationManager::rigidBodyWorld() const
{
    return m_rigidManager->rigidBodyWorld();
}

void SimulationManager::setDefaultGravityAxis(const Math::vec<3, double>& axis)
{
    if (!m_defaultGravity)
        return;
    m_defaultGravity->setGravity(axis * -9.81);
}

Node* SimulationManager::createObject(const QString& pluginName, const QString& objectName)
{
    const bool mpiDomain = pluginName == kMpiDomainPluginName;
    if (mpiDomain && m_mpiDomain) {
        qCritical("A Mpi domain already exists in the scene!");
        return nullptr;
    }
    Node* node = Manager::createObject(pluginName, objectName);
    if (auto* boundary = dynamic_cast<SimulationDomainBoundary*>(node))
        m_collisionManager->physicalObjectCreated(Constants::ObjectType::ObjectSimulationBoundary, boundary);
    if (mpiDomain)
        m_mpiDomain = node;
    return node;
}

bool SimulationManager::deleteObject(Node* node, bool deleteData)
{
    const bool deleted = Manager::deleteObject(node, deleteData);
    if (deleted) {
        if (node == m_mpiDomain)
            m_mpiDomain = nullptr;
        if (auto* boundary = dynamic_cast<SimulationDomainBoundary*>(node))
            m_collisionManager->physicalObjectDeleted(Constants::ObjectType::ObjectSimulationBoundary, boundary);
    }
    return deleted;
}

void SimulationManager::clearReferenceVectors()
{
    m_mpiDomain = nullptr;
}

bool SimulationManager::makePhysicalMandatoryConnections(Node* a, Node* b)
{
    if (a == b)
        return false;
    auto* solver = dynamic_cast<SphSolver*>(a);
    auto* rigid = dynamic_cast<SphRigid*>(b);
    return solver && rigid && connectRigidToSolver(solver, rigid);
}

bool SimulationManager::connectRigidToSolver(ParticleSolver* solver, SphRigid* rigid)
{
    const QString spacing = QStringLiteral("ParticleSpacing");
    return attemptConnection(
        rigid->getSlotMap()->findSlot(spacing, false), solver->getSlotMap()->findSlot(spacing, true));
}

bool SimulationManager::makePhysicalDefaultConnection(Node* a, Node* b)
{
    if (a == b || !a || !b || a->denyDefaultConnections() || b->denyDefaultConnections())
        return false;
    bool connected = false;
    if (auto* physical = dynamic_cast<Physical*>(a)) {
        auto* field = dynamic_cast<ForceField*>(b);
        if (field && physical->makeForceFieldDefaultConnection() && field->makeForceFieldDefaultConnection())
            connected = attemptConnection(&physical->forceFieldInputSlot(), &field->forceFieldOutputSlot());
        const bool liquid = makeDefaultConnectionsFromSolver<SphLiquidSolver>(a, b, m_liquidManager.get());
        const bool solidVolume = makeDefaultConnectionsFromSolver<SolidVolumeSolver>(a, b, m_liquidManager.get());
        connected = connected || liquid || solidVolume;
    }
    if (auto* volumeSource = dynamic_cast<VolumeSource*>(b); volumeSource && !dynamic_cast<SolidVolumeSource*>(b)) {
        if (!dynamic_cast<SphRigid*>(a))
            return connected;
        connected = connectSolidMeshToVolume(volumeSource->volumeComponent().triangleMeshInputSlot(), a) || connected;
    }
    if (auto* areaSource = dynamic_cast<AreaSource*>(b))
        connected = connectSolidMeshToVolume(areaSource->rigidConnection().slot(), a) || connected;
    if (auto* air = dynamic_cast<Air*>(b))
        if (auto* rigid = dynamic_cast<SphRigid*>(a))
            connected = attemptConnection(&air->airOutputSlot(), &rigid->airInputSlot()) || connected;
    return connected;
}

std::vector<SphLiquidSolver*> SimulationManager::fluids() const
{
    return m_liquidManager->fluids();
}

bool SimulationManager::framesRestoreExactly() const
{
    if (!m_liquidManager)
        return true;
    const std::vector<ParticleSolver*>& solvers = m_liquidManager->particleSolvers();
    return std::all_of(solvers.begin(), solvers.end(),
        [](const ParticleSolver* solver) { return !solver->cacheData() || solver->framesRestoreExactly(); });
}

std::size_t SimulationManager::numberOfSolverParticles() const
{
    return m_liquidManager->numberOfTotalParticles();
}

void SimulationManager::numberOfRigidParticles(std::size_t* active, std::size_t* total) const
{
    *active = 0;
    *total = 0;
    for (const ParticleRigid* solid : m_rigidManager->solids()) {
        *active += solid->getNumParticles();
        *total += solid->getNumParticles();
    }
}

bool SimulationManager::sampleMeshesWithParticles() const
{
    return !m_liquidManager || !m_liquidManager->particleSolvers().empty();
}

void SimulationManager::setRequireSimulation(bool required)
{
    m_requireSimulation += required ? 1 : -1;
}

bool SimulationManager::isInitializedSceneLiquid(Constants::ObjectType type, Spatial* object) const
{
    return scene() && scene()->isInitialized() && type == Constants::ObjectType::ObjectParticleFluid
        && dynamic_cast<ParticleSolver*>(object);
}

void SimulationManager::physicalObjectCreated(Constants::ObjectType type, Spatial* object)
{
    if (isInitializedSceneLiquid(type, object) && sampleMeshesWithParticles())
        m_rigidManager->resampleMeshesWithParticles();
}

void SimulationManager::physicalObjectDeleted(Constants::ObjectType type, Spatial* object)
{
    if (isInitializedSceneLiquid(type, object) && !sampleMeshesWithParticles())
        m_rigidManager->resampleMeshesWithParticles();
}

void SimulationManager::resetStatistics()
{
    m_stepCount = 0;
    m_timing.colliderTime = 0.0;
    m_timing.neighbourTime = 0.0;
    m_timing.totalComputationTime = 0.0;
    m_timing.totalTime = 0.0;
    m_timing.totalPhysicsTime = 0.0;
}

double SimulationManager::getNextFrameTime() const
{
    const Scene* owner = scene();
    if (!owner)
        return 0.0;
    const SceneState& state = owner->sceneState();
    const FrameMapper& mapper = state.m_simulationFrameMapper;
    double next = mapper.computeFrameTime(mapper.computeFrameNumber(state.m_time) + 1);
    for (const auto& [uniqueId, node] : owner->nodes()) {
        if (!node->enableIndividualFramerate())
            continue;
        const double nodeNext = node->objectFrameMapper().computeFrameTime(node->getCurrentObjectFrame() + 1);
        next = std::min(next, nodeNext);
    }
    return next;
}

double SimulationManager::computeNextElapsedTime(double dt) const
{
    const double time = scene() ? scene()->sceneState().m_time : 0.0;
    const double end = time + dt;
    const double next = getNextFrameTime();
    return end + 1e-10 < next ? end : next;
}

// The physics step.

namespace {

using Clock = std::chrono::system_clock;

/// Logs `value` into the statistic `name` of `object` when it has one.
void logNamedStatistic(Object& object, const char* name, double value)
{
    if (StatisticRegisterItemBase* item
        = object.getBaseByIdentifier(StatisticMetaInfo::Identifier(name, StatisticType::None()))) {
        item->updateForAverageReduction();
        item->logFloat(static_cast<float>(value));
    }
}

bool distributedComputation()
{
    return MPI::World::Instance()->implementation().supportsDistributedComputation();
}

} // namespace

void SimulationManager::updateExplicitForces(double dtPrevious) const
{
    const Clock::time_point neighboursStart = Clock::now();
    m_collisionManager->updateNeighbors();
    m_timing.neighbourTime = PreciseTimer::getTimeSince(neighboursStart);
    const Clock::time_point forcesStart = Clock::now();
    m_rigidManager->prepareRigidsForIntegration();
    m_liquidManager->updateExplicitForces(dtPrevious);
    m_rigidManager->updateExplicitForces(dtPrevious);
    m_timing.physicsTime = PreciseTimer::getTimeSince(forcesStart);
}

double SimulationManager::requiredSimulationTimestep(const SceneState& state) const
{
    double dt = m_rigidManager->computeTimestep(m_liquidManager->computeTimestep(state, maxRigidBodyVel()));
    if (std::isnan(dt))
        throwCritical<std::runtime_error>("Computed timestep is not a number (nan). Aborting the simulation.");
    MPI::World& world = *MPI::World::Instance();
    if (world.implementation().supportsDistributedComputation()) {
        double reduced = dt;
        // The first value, then each strictly smaller one: every worker ends with the same minimum.
        world.queueReduceGlobally(dt, reduced, [](double sofar, double next) { return next < sofar ? next : sofar; });
        world.waitForMessages("Synchronize timestep");
        dt = reduced;
    }
    return dt;
}

double SimulationManager::computeAndSetTimestep()
{
    SceneState& state = scene()->sceneState();
    double dt = requiredSimulationTimestep(state);
    if (dt == std::numeric_limits<double>::max())
        dt = getNextFrameTime() - state.m_time;
    if (dt < 1e-10)
        throwCritical<std::runtime_error>("Computed timestep is zero. Aborting the simulation.");
    state.m_timeStep = dt;
    for (ParticleSolver* solver : m_liquidManager->particleSolvers())
        if (solver->behavior() != Node::NodeState::inactive)
            logNamedStatistic(*solver, "Time Step", dt);
    return dt;
}

double SimulationManager::updateSimulationAfterExplicitForces(double dt)
{
    const Clock::time_point start = Clock::now();
    Scene& owner = *scene();
    ParticleWorldState& world = owner.particleWorldState();
    world.m_timestep = dt;
    SolverGraph graph;
    m_liquidManager->setupSolverGraphAfterTimestepComputation(graph);
    m_rigidManager->setupSolverGraphAfterTimestepComputation(graph);
    graph
        .getOrCreateSolverStep<SolverStepLambda>("CSMs: Update",
            [this](ParticleWorldState& state) {
                for (const std::unique_ptr<Node>& object : objects())
                    if (auto* suspension = dynamic_cast<CarSuspensionModel*>(object.get()))
                        suspension->update(state.m_timestep);
            })
        ->addDependency("Rigids: Integrate");
    double next = 0.0;
    SolverStep* integration = graph.getOrCreateSolverStep<SolverStepLambda>(
        "Set Integration Timestep", [this, &owner, &next](ParticleWorldState& state) {
            next = computeNextElapsedTime(owner.sceneState().m_timeStep);
            state.m_timestep = next - owner.sceneState().m_time;
        });
    integration->setPriority(1);
    integration->setTimed(false);
    graph.generateOrderedSolverSteps();
    graph.execute(world, owner.consoleDebug());
    m_liquidManager->refuseStepThatDeletedMostParticles();
    graph.writeStepTimingsToStatisticsObject(&owner);

    m_timing.physicsTime += PreciseTimer::getTimeSince(start);
    m_timing.totalComputationTime += (m_timing.colliderTime + m_timing.physicsTime + m_timing.neighbourTime) / 1000.0;
    m_timing.totalPhysicsTime += m_timing.physicsTime / 1000.0;
    ++m_stepCount;
    logNamedStatistic(owner, "Solvers: Update", m_timing.physicsTime);
    logNamedStatistic(owner, "Collider: Update", m_timing.colliderTime + m_timing.neighbourTime);
    return next;
}

void SimulationManager::updateCollider(bool loadBalancing)
{
    const Clock::time_point start = Clock::now();
    m_collisionManager->updateColliderForSimulation(distributedComputation(), loadBalancing);
    m_timing.colliderTime = PreciseTimer::getTimeSince(start);
}

double SimulationManager::getSimulationTimestep(double time, double fallback) const
{
    for (ParticleSolver* solver : m_liquidManager->particleSolvers()) {
        if (!solver || solver->getAssociatedMpiWorkerObject() || solver->behavior() != Node::NodeState::active)
            continue;
        const double defaultStep = std::min(solver->maxTimestep(), fallback);
        // Solvers register their step as "Time Step"; asking under another spelling would always miss it.
        return solver->statisticsRecorder()->interpolateNumber("Time Step", static_cast<float>(time),
            static_cast<float>(defaultStep), true, TemporalDataSequence<float>::LinearInterpolator());
    }
    return fallback;
}

double SimulationManager::maxRigidBodyVel() const
{
    return m_rigidManager->maximumRigidVelocity();
}

void SimulationManager::resetValues()
{
    resetStatistics();
    if (scene())
        scene()->sceneState().m_timeStep = 0.01;
    m_liquidManager->resetValues();
    if (Collider* collider = m_collisionManager->existingCollider())
        collider->reset();
}

void SimulationManager::emitParticlesBySources(const SceneState& state, const double& dt)
{
    m_liquidManager->emitParticlesBySources(state, dt);
}

void SimulationManager::postprocess(const SceneState& state)
{
    m_liquidManager->postprocess(state);
}

void SimulationManager::synchronizeSimulationResults(bool a, bool b, bool c)
{
    m_liquidManager->synchronizeSimulationResults(a, b, c);
}

void SimulationManager::deleteSynchronizedSimulationResults()
{
    m_liquidManager->deleteSynchronizedSimulationResults();
}

void SimulationManager::recomputeStatistics()
{
    m_liquidManager->computeStatistics();
}

namespace {

const QString kFrameInfoFileName = QStringLiteral("frameInfo.xml");

void writeFrameInfoAttributes(QXmlStreamWriter& writer, const FrameInfo& info)
{
    writer.writeAttribute(QStringLiteral("first"), QString::number(info.first));
    writer.writeAttribute(QStringLiteral("last"), QString::number(info.last));
    writer.writeAttribute(QStringLiteral("complete"), info.complete ? QStringLiteral("true") : QStringLiteral("false"));
}

/// "first", "last" and "complete" ("true" or a non-zero integer) of the element at which the reader stands. A
/// "first" or "last" that is missing or no whole number reads 0 and is named in `damage`, unless that names a fault
/// already.
FrameInfo readFrameInfoAttributes(const QXmlStreamReader& reader, QString& damage)
{
    const QXmlStreamAttributes attributes = reader.attributes();
    const auto frame = [&](const QString& name) {
        bool isNumber = false;
        const int value = attributes.value(name).toInt(&isNumber);
        if (!isNumber && damage.isEmpty())
            damage = QStringLiteral("\"%1\" of the element \"%2\" at line %3 is %4")
                         .arg(name, reader.name().toString())
                         .arg(reader.lineNumber())
                         .arg(attributes.hasAttribute(name)
                                 ? QStringLiteral("\"%1\", no frame number").arg(attributes.value(name).toString())
                                 : QStringLiteral("missing"));
        return isNumber ? value : 0;
    };
    FrameInfo info;
    info.first = frame(QStringLiteral("first"));
    info.last = frame(QStringLiteral("last"));
    const auto complete = attributes.value(QStringLiteral("complete"));
    bool isNumber = false;
    const int number = complete.toInt(&isNumber);
    info.complete = complete == QStringLiteral("true") || (isNumber && number != 0);
    return info;
}

} // namespace

bool SimulationManager::writeFrameInfo()
{
    const QString directory = fullCachePath(true);
    return !directory.isEmpty() && writeFrameInfoTo(directory + kFrameInfoFileName);
}

bool SimulationManager::writeFrameInfoTo(const QString& path)
{
    Scene* currentScene = scene();
    if (!currentScene || path.isEmpty())
        return false;
    // The document is built in memory (the buffer keeps its capacity between writes), then written in one
    // piece; the file replaces the old one only when all of it reached the disk.
    m_frameInfoText.clear();
    QBuffer buffer(&m_frameInfoText);
    buffer.open(QIODevice::WriteOnly);
    m_xmlWriter.setDevice(&buffer);
    m_xmlWriter.setAutoFormatting(true);
    m_xmlWriter.writeStartDocument();
    m_xmlWriter.writeStartElement(QStringLiteral("CacheInformation"));
    writeFrameInfoAttributes(m_xmlWriter, currentScene->frameInfo());
    for (const auto& [uniqueId, node] : currentScene->nodes()) {
        const auto* spatial = qobject_cast<const Spatial*>(node);
        if (!spatial)
            continue;
        // A distributed run's worker objects and remote copies are made by each run and saved with no scene:
        // their records would name objects that no later opening has.
        if (const auto* solver = qobject_cast<const ParticleSolver*>(spatial);
            solver && (solver->isMpiWorkerObject() || solver->m_isMpiRemoteObject))
            continue;
        m_xmlWriter.writeStartElement(QStringLiteral("object"));
        m_xmlWriter.writeAttribute(QStringLiteral("uid"), QString::number(uniqueId));
        // The name finds an object whose identifier differs in another process: the MPI domain that a
        // distributed run made and an opening in one process makes again.
        m_xmlWriter.writeAttribute(QStringLiteral("name"), spatial->objectName());
        m_xmlWriter.writeEmptyElement(QStringLiteral("frameInfo"));
        writeFrameInfoAttributes(m_xmlWriter, spatial->frameInfo());
        m_xmlWriter.writeEndElement();
    }
    m_xmlWriter.writeEndElement();
    m_xmlWriter.writeEndDocument();
    const bool built = !m_xmlWriter.hasError();
    m_xmlWriter.setDevice(nullptr);
    m_frameInfoFailure.clear();
    if (!built) {
        m_frameInfoFailure = QStringLiteral("its text could not be made");
        return false;
    }
    // The folder of a staged record is made as writeFrameInfo makes its own.
    QDir().mkpath(QFileInfo(path).absolutePath());
    SaveFile file(path);
    // Named, for the moment between its link beside the record and its rename over it: a process killed there leaves
    // it, and the next write removes it.
    file.setTemporaryName(SaveFile::temporaryNameOf(QFileInfo(path).fileName(), QStringLiteral("new")));
    if (!openReplacing(file) || file.write(m_frameInfoText) != m_frameInfoText.size()) {
        m_frameInfoFailure = file.errorString();
        file.cancelWriting();
        return false;
    }
    if (!commitWhole(file)) {
        m_frameInfoFailure = fileSystemReason(file.targetPath(), file.errorString());
        return false;
    }
    m_frameInfoSeen = m_frameInfoText;
    return true;
}

void SimulationManager::writeFrameInfoOrThrow()
{
    if (writeFrameInfo() || m_frameInfoFailure.isEmpty())
        return;
    throwCritical<IoFailure>(QStringLiteral("The frame record %1 could not be written (%2).")
                                 .arg(frameInfoPath(), m_frameInfoFailure)
                                 .toStdString());
}

bool SimulationManager::frameInfoChangedOnDisk() const
{
    const QString path = frameInfoPath();
    if (path.isEmpty())
        return false;
    // Something that is no regular file (a FIFO would keep the reader waiting) is no record this manager wrote.
    if (!notRegularFileCause(path).isEmpty())
        return true;
    QFile file;
    FileReadRefusal refusal;
    if (!openDataFile(file, path, QIODevice::ReadOnly, &refusal))
        return m_frameInfoSeen.has_value() || !refusal.missing;
    return !m_frameInfoSeen || file.readAll() != *m_frameInfoSeen;
}

QString SimulationManager::frameInfoPath() const
{
    const QString directory = fullCachePath(false);
    return directory.isEmpty() ? QString() : directory + kFrameInfoFileName;
}

Constants::ReturnType SimulationManager::loadFrameInfo(QString* problem)
{
    Scene* currentScene = scene();
    const QString path = frameInfoPath();
    if (!currentScene || path.isEmpty())
        return Constants::ReturnType::ReturnCannotOpenFile;
    QString damage;
    const auto failed = [&](const QString& cause) {
        if (problem)
            *problem = cause;
        return Constants::ReturnType::ReturnFail;
    };
    // Refused before anything opens it, as the scene file is: a FIFO would keep the reader waiting for a writer, a
    // device such as /dev/zero would be read without end.
    if (QString cause = notRegularFileCause(path); !cause.isEmpty()) {
        m_frameInfoSeen.reset();
        // The record's message goes on after the cause.
        cause.chop(1);
        return failed(cause);
    }
    QFile file;
    FileReadRefusal refusal;
    if (!openDataFile(file, path, QIODevice::ReadOnly | QIODevice::Text, &refusal)) {
        m_frameInfoSeen.reset();
        if (problem && !refusal.missing)
            *problem = refusal.notRegular ? refusal.cause.chopped(1) : file.errorString();
        return Constants::ReturnType::ReturnCannotOpenFile;
    }
    m_frameInfoSeen = file.readAll();
    file.seek(0);
    if (file.size() == 0)
        return failed(QStringLiteral("it is empty"));
    XMLReaderHelper& reader = *m_xmlReader;
    reader.setWarningLevel(true);
    reader.startReading(&file, path);
    const bool isRecord = reader.readNextStart() == QStringLiteral("CacheInformation");
    FrameInfo sceneInfo;
    std::vector<std::pair<Spatial*, FrameInfo>> objectInfos;
    if (isRecord) {
        sceneInfo = readFrameInfoAttributes(reader.reader(), damage);
        // Frames are counted from 0, and a range does not end before it starts; -1 is the record of no frame.
        if (damage.isEmpty() && (sceneInfo.first < -1 || (sceneInfo.first >= 0 && sceneInfo.last < sceneInfo.first)))
            damage = QStringLiteral("it lists the frames %1 to %2, which are no range of frames")
                         .arg(sceneInfo.first)
                         .arg(sceneInfo.last);
        reader.parseCurrentLevel([this, &damage, &objectInfos] { readObjectFrameInfo(damage, objectInfos); });
    }
    const QXmlStreamReader& xml = reader.reader();
    QString streamError;
    if (xml.hasError()) {
        streamError = QStringLiteral("line %1: %2").arg(xml.lineNumber()).arg(xml.errorString());
        if (streamError.endsWith(QLatin1Char('.')))
            streamError.chop(1);
    }
    const bool criticalError = reader.m_criticalErrorOccurred;
    reader.reset();
    if (!streamError.isEmpty())
        return failed(streamError);
    if (!isRecord)
        return failed(QStringLiteral("it holds no \"CacheInformation\" element"));
    if (criticalError || !damage.isEmpty())
        return failed(damage.isEmpty() ? QStringLiteral("it cannot be read") : damage);
    // Only a record read whole is taken: one read in part would list some frames and drop the others.
    currentScene->setFrameInfo(sceneInfo);
    for (const auto& [spatial, info] : objectInfos)
        spatial->setCacheInformation(info.first, info.last, info.complete);
    return Constants::ReturnType::ReturnSuccess;
}

void SimulationManager::readObjectFrameInfo(QString& damage, std::vector<std::pair<Spatial*, FrameInfo>>& infos)
{
    XMLReaderHelper& reader = *m_xmlReader;
    const QXmlStreamReader& xml = reader.reader();
    if (xml.name() != QStringLiteral("object")) {
        reader.writeWarning(QStringLiteral("Cannot read frameInfo."), 1);
        return;
    }
    bool isNumber = false;
    const uint uniqueId = xml.attributes().value(QStringLiteral("uid")).toUInt(&isNumber);
    if (!isNumber) {
        reader.writeWarning(QStringLiteral("Cannot convert uid to unsigned int."), 1);
        return;
    }
    Node* node = scene() ? scene()->findNode(uniqueId) : nullptr;
    const QString name = xml.attributes().value(QStringLiteral("name")).toString();
    if (!node && !name.isEmpty() && scene())
        node = scene()->retrieveObject(name);
    if (!node) {
        reader.writeWarning(QStringLiteral("No node with uid %1 found.").arg(uniqueId), 1);
        return;
    }
    auto* spatial = qobject_cast<Spatial*>(node);
    if (!spatial) {
        reader.writeWarning(QStringLiteral("Node with uid %1 is not a spatial.").arg(uniqueId), 1);
        return;
    }
    // The first child must be "frameInfo"; walking the object's own level keeps an empty object from
    // reaching into the next one.
    bool firstChild = true;
    bool read = false;
    reader.parseCurrentLevel([&] {
        if (!std::exchange(firstChild, false))
            return;
        if (xml.name() != QStringLiteral("frameInfo"))
            return;
        infos.emplace_back(spatial, readFrameInfoAttributes(xml, damage));
        read = true;
    });
    if (!read)
        reader.writeWarning(QStringLiteral("Cannot read frameInfo."), 1);
}

void SimulationManager::loadFrameData(bool force)
{
    if (m_mpiDomain)
        m_mpiDomain->loadFrameDataIfNecessary(force);
    m_liquidManager->loadFrameData(force);
    m_rigidManager->loadFrameData(force);
    for (const auto& object : objects())
        if (auto* boundary = dynamic_cast<SimulationDomainBoundary*>(object.get()))
            boundary->loadFrameDataIfNecessary(force);
    for (const auto& object : objects())
        if (auto* suspension = dynamic_cast<CarSuspensionModel*>(object.get()))
            suspension->loadFrameDataIfNecessary(force);
}

void SimulationManager::saveFrameData(bool force)
{
    const Scene* currentScene = scene();
    if (!currentScene || !currentScene->sceneState().m_isSimulating)
        return;
    m_liquidManager->saveFrameData(force);
    m_rigidManager->saveFrameData(force);
    if (m_mpiDomain)
        m_mpiDomain->saveFrameDataIfNecessary(force);
}

void SimulationManager::cleanSavedData()
{
    resetStatistics();
    m_liquidManager->cleanSavedData();
    m_rigidManager->cleanSavedData();
}

void SimulationManager::convertToVersionTwo() const
{
    m_liquidManager->convertCohesionAndFriction(m_rigidManager->solids());
}

void SimulationManager::preparePhysicalsForSimulation(bool full, bool firstFrame)
{
    m_liquidManager->prepareSolversForSimulation();
    m_rigidManager->prepareRigidsForSimulation(full);
    for (const auto& object : objects())
        if (auto* physical = dynamic_cast<Physical*>(object.get()))
            physical->prepareForSimulation();
    // After the solids' samplings are in place (read back from disk in a scene opened again), before the collider
    // chooses the cells of the run's start as a scene's first run does.
    if (firstFrame && scene())
        if (Collider* collider = scene()->collider())
            collider->restartLazySampling();
    // Hands a loaded frame's particles to the workers and balances nothing: the run that saved the frame balanced
    // before it saved, and balances next after the step, where this run does too.
    updateCollider(false);
}

} // namespace Merix::Core
