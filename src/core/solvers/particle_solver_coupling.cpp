// Coupled phases and resolution levels, and the life of a particle solver in its scene: initialisation,
// preparation for a run, spacing propagation and the callbacks of the refinement links.

#include "core/solvers/particle_solver.h"

#include "core/buffers/buffer_set.h"
#include "core/parallel/executable_settings.h"
#include "core/solvers/deleted_particles_serializer.h"
#include "core/solvers/particle_history.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/utility/exceptions.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QDebug>
#include <QtCore/QMetaProperty>
#include <QtCore/QStringList>

#include <algorithm>
#include <cmath>
#include <set>
#include <stdexcept>

namespace Merix::Core {

namespace {

/// The owner of the first peer of a refinement slot, or null.
ParticleSolver* firstPeer(const TypedConnectionSlot<ParticleSolver, ParticleSolver>& slot)
{
    if (slot.size() == 0)
        return nullptr;
    return static_cast<TypedConnectionSlot<ParticleSolver, ParticleSolver>*>(slot.getConnection(0))->getSlotObject();
}

/// Links `input` and `output` as the initialisation of a liquid does: only when the directions differ, both have
/// room, each accepts the other and they are not linked yet; no loop test (phases link both ways). Silent when
/// a condition fails.
void linkSpacingSlots(ConnectionSlotInterface* first, ConnectionSlotInterface* second)
{
    const auto hasRoom = [](const ConnectionSlotInterface* slot) {
        return slot->numAllowedConnections() == -1
            || slot->size() < static_cast<std::size_t>(slot->numAllowedConnections());
    };
    if (first->direction() == second->direction() || !hasRoom(first) || !hasRoom(second)
        || !first->testTypeCompatible(*second) || !second->testTypeCompatible(*first) || first->isConnectedTo(*second)
        || second->isConnectedTo(*first))
        return;
    first->addConnection(second);
    second->addConnection(first);
    first->invokeAddCallback(second);
    second->invokeAddCallback(first);
}

/// Clears a solver's mark on every way out of a synchronising write, exceptions included.
class SynchronizingMark
{
public:
    explicit SynchronizingMark(bool& mark)
        : m_mark(mark)
    {
        m_mark = true;
    }
    ~SynchronizingMark() { m_mark = false; }
    SynchronizingMark(const SynchronizingMark&) = delete;
    SynchronizingMark& operator=(const SynchronizingMark&) = delete;

private:
    bool& m_mark;
};

} // namespace

// Registries of synchronised properties.

int ParticleSolver::propertyIndexOrThrow(const QString& name) const
{
    const QByteArray utf8 = name.toUtf8();
    const int index = metaObject()->indexOfProperty(utf8.constData());
    if (index < 0)
        throwCritical<std::runtime_error>("Did not find property " + name.toStdString() + ".");
    return index;
}

void ParticleSolver::addPropertyToSynchronizeForMultiphase(const QString& name)
{
    m_multiphaseProperties.push_back(propertyIndexOrThrow(name));
    addPropertyToSynchronizeForMultires(name);
}

void ParticleSolver::deletePropertyToSynchronizeForMultiphase(const QString& name)
{
    const int index = propertyIndexOrThrow(name);
    const auto found = std::find(m_multiphaseProperties.begin(), m_multiphaseProperties.end(), index);
    if (found != m_multiphaseProperties.end())
        m_multiphaseProperties.erase(found);
    deletePropertyToSynchronizeForMultires(name);
}

void ParticleSolver::addPropertyToSynchronizeForMultires(const QString& name, const std::function<void()>& callback)
{
    if (!supportsRefinement())
        return;
    const int index = propertyIndexOrThrow(name);
    if (m_multiresExclusions.count(index) != 0)
        return;
    PropertyMetaInfo* info = propertyMetaInfo(index);
    if (!info) {
        qWarning().noquote() << "[addPropertyToSynchronizeForMultires] Did not find meta info for property " + name
                + ".";
        return;
    }
    std::vector<std::function<void()>>& callbacks = m_multiresProperties[index];
    if (callback)
        callbacks.push_back(callback);
    // A finer level follows its coarser one: only the coarsest solver of a chain carries keyframes.
    info->m_KeyframeFilter = [this] { return coarserSolver() == nullptr; };
}

void ParticleSolver::deletePropertyToSynchronizeForMultires(const QString& name)
{
    m_multiresProperties.erase(propertyIndexOrThrow(name));
}

void ParticleSolver::preventPropertyToSynchronizeForMultires(const QString& name)
{
    if (!supportsRefinement())
        return;
    const int index = propertyIndexOrThrow(name);
    m_multiresExclusions.insert(index);
    m_multiresProperties.erase(index);
}

void ParticleSolver::addPropertyGroupToSynchronizeForMultires(const QString& group)
{
    const QMap<QString, PropertyGroup>& groups = propertyGroups();
    std::set<QString> collected;
    for (const PropertyGroup& start : groups) {
        // Climb from the group through its parents; a cycle cannot occur, the depth is bounded anyway.
        QString current = start.name;
        for (int depth = 0; depth <= groups.size(); ++depth) {
            if (current == group) {
                collected.insert(start.name);
                break;
            }
            const auto parent = groups.find(current);
            if (parent == groups.end() || parent->parent.isEmpty())
                break;
            current = parent->parent;
        }
    }
    if (collected.empty())
        throwCritical<std::domain_error>("Property group \"" + group.toStdString() + "\" does not exist");
    std::vector<QString> names;
    for (auto it = propertyMetaInfos().cbegin(); it != propertyMetaInfos().cend(); ++it) {
        if (collected.count(it->m_Group) != 0)
            names.push_back(QString::fromUtf8(metaObject()->property(it.key()).name()));
    }
    for (const QString& name : names)
        addPropertyToSynchronizeForMultires(name);
}

void ParticleSolver::synchronizeMultiphaseProperties()
{
    if (m_synchronizing || !isInitialized())
        return;
    std::set<QString> adjusted;
    const QMetaObject* meta = metaObject();
    const auto copyTo = [&](ParticleSolver* peer, int index) {
        const PropertyMetaInfo* info = propertyMetaInfo(index);
        if (!info)
            return;
        const char* name = meta->property(index).name();
        const QVariant value = property(name);
        const QVariant theirs = peer->property(name);
        if (!theirs.isValid() || theirs == value)
            return;
        const SynchronizingMark mark(peer->m_synchronizing);
        peer->setProperty(name, value);
        adjusted.insert(info->merixpyName());
    };

    std::vector<ParticleSolver*> phases;
    m_particleSpacingInput.forEachConnectedObject([&phases](ParticleSolver* peer) { phases.push_back(peer); });
    for (ParticleSolver* peer : phases)
        for (const int index : m_multiphaseProperties)
            copyTo(peer, index);

    std::vector<ParticleSolver*> finer;
    m_fluidRefinementOutput.forEachConnectedObject([&finer](ParticleSolver* peer) { finer.push_back(peer); });
    for (ParticleSolver* peer : finer) {
        for (const auto& [index, callbacks] : m_multiresProperties) {
            copyTo(peer, index);
            for (const std::function<void()>& callback : callbacks)
                callback();
        }
    }

    if (!adjusted.empty()) {
        QStringList names;
        for (const QString& name : adjusted)
            names << name;
        qInfo().noquote() << "Properties (" + names.join(QStringLiteral(", "))
                + ") have been automatically adjusted because these options must be synchronized across all solvers.";
    }
}

// Refinement chains.

ParticleSolver* ParticleSolver::coarserSolver() const
{
    return firstPeer(m_fluidRefinementInput);
}

ParticleSolver* ParticleSolver::finerSolver() const
{
    return firstPeer(m_fluidRefinementOutput);
}

ParticleSolver* ParticleSolver::finestSolver()
{
    ParticleSolver* finest = this;
    forEachRefinedSolver([&finest](ParticleSolver* s) { finest = s; });
    return finest;
}

ParticleSolver* ParticleSolver::coarsestSolver()
{
    ParticleSolver* coarsest = this;
    forEachSimplifiedSolver([&coarsest](ParticleSolver* s) { coarsest = s; });
    return coarsest;
}

unsigned ParticleSolver::getRefinementLevel() const
{
    unsigned level = 0;
    forEachSimplifiedSolver([&level](ParticleSolver*) { ++level; });
    return level;
}

unsigned ParticleSolver::getSimplificationLevel() const
{
    unsigned level = 0;
    forEachRefinedSolver([&level](ParticleSolver*) { ++level; });
    return level;
}

void ParticleSolver::setSpacingByOtherSolver(ParticleSolver* other)
{
    if (ExecutableSettings::Instance()->inhibitFlag || !other)
        return;
    double spacing = 0.0;
    if (other == coarserSolver())
        spacing = 0.5 * other->spacing();
    else if (other == finerSolver())
        spacing = 2.0 * other->spacing();
    else
        return;
    setSpacing(spacing);
}

void ParticleSolver::setSpacing(double spacing)
{
    // Zero or negative spacings give zero particle volumes and an infinite inverse cell size in the collider.
    if (!(std::isfinite(spacing) && spacing > 0.0)) {
        qWarning("Spacing must be a positive number.");
        return;
    }
    if (spacing == m_spacing)
        return;
    m_spacing = spacing;
    spacingChangedCallback();
}

void ParticleSolver::spacingChangedCallback()
{
    if (hasInitializedScene()) {
        Q_EMIT spacingChanged(m_spacing);
        std::vector<ParticleSolver*> peers;
        m_particleSpacingInput.forEachConnectedObject([&peers](ParticleSolver* peer) { peers.push_back(peer); });
        for (ParticleSolver* peer : peers)
            peer->setSpacingByOtherSolver(this);
        setMaxTimestep(numericalTimestepLimit());
    }
    setPositionsConsistentWithCollider(false, true);
}

void ParticleSolver::installConnectionCallbacks()
{
    m_particleSpacingInput.registerAddCallback([this](ParticleSolver* peer) { setSpacingByOtherSolver(peer); });
    m_fluidRefinementInput.registerAddCallback([this](ParticleSolver*) { onFluidRefinementInputChanged(); });
    m_fluidRefinementInput.registerRemoveCallback([this](ParticleSolver*) { onFluidRefinementInputChanged(); });
    m_fluidRefinementOutput.registerAddCallback([this](ParticleSolver*) { onFluidRefinementOutputChanged(); });
    m_fluidRefinementOutput.registerRemoveCallback([this](ParticleSolver*) { onFluidRefinementOutputChanged(); });
}

void ParticleSolver::onFluidRefinementInputChanged()
{
    if (ParticleSolver* coarser = coarserSolver())
        setSpacingByOtherSolver(coarser);
    // At most three levels: the finest level takes no finer solver, and only the coarsest takes domains.
    m_fluidRefinementOutput.setNumAllowedConnections(getRefinementLevel() <= 1 ? 1 : 0);
    m_refinementDomainInput.setNumAllowedConnections(m_fluidRefinementInput.size() == 0 ? -1 : 0);
    updatePropertyVisibilityDueToMultiRes();
}

void ParticleSolver::onFluidRefinementOutputChanged()
{
    if (coarserSolver()) {
        m_fluidRefinementInput.setNumAllowedConnections(1);
    } else {
        m_fluidRefinementInput.setNumAllowedConnections(finestSolver()->getRefinementLevel() <= 1 ? 1 : 0);
    }
    setPropertyGroupEnabled(QStringLiteral("Adaptive Resampling"), m_fluidRefinementOutput.size() > 0);
    updatePropertyVisibilityDueToMultiRes();
}

// Initialisation and preparation.

bool ParticleSolver::initInstance(Constants::InitMode mode)
{
    if (!Physical::initInstance(mode))
        return false;
    if (!supportsRefinement()) {
        removeBuiltInSlot(&m_fluidRefinementInput);
        removeBuiltInSlot(&m_fluidRefinementOutput);
        removeBuiltInSlot(&m_refinementDomainInput);
    }
    setPositionsConsistentWithCollider(false, true);

    if (auto* liquids = dynamic_cast<SphLiquidManager*>(manager())) {
        for (ParticleSolver* other : liquids->particleSolvers()) {
            if (other == this)
                continue;
            linkSpacingSlots(&m_particleSpacingInput, &other->m_particleSpacingOutput);
            linkSpacingSlots(&other->m_particleSpacingInput, &m_particleSpacingOutput);
        }
        if (ParticleSolver* master = liquids->getMasterSolver())
            master->synchronizeMultiphaseProperties();
    }

    const QString name = objectName();
    if (MPI::World::Instance()->implementation().supportsDistributedComputation() && !m_mpiRemoteObject
        && !name.contains(QStringLiteral("_remote")) && !name.contains(QStringLiteral("_local")) && scene())
        createMpiCompanions();

    if (mode == Constants::InitMode::FromData) {
        m_deletedParticles->deserialize();
        try {
            m_particleHistory->loadFromFile();
        } catch (const IoFailure&) {
            // Reported by the history, which kept its rows; the scene opens without the lineage of the file.
        }
    }
    return true;
}

void ParticleSolver::createMpiCompanions()
{
    const QString name = objectName();
    auto* worker
        = dynamic_cast<ParticleSolver*>(sceneContext()->duplicateObject(this, name + QStringLiteral("_local")));
    if (!worker)
        throwCritical<std::runtime_error>("Could not create the worker object of " + name.toStdString() + ".");
    m_associatedMpiWorkerObject = worker;
    worker->setRenderMode(RenderMode::invisible);
    worker->m_particlesOutput.deleteAllConnections(false);
    worker->m_fluidRefinementInput.deleteAllConnections(false);
    worker->m_fluidRefinementOutput.deleteAllConnections(false);

    auto* remote
        = dynamic_cast<ParticleSolver*>(sceneContext()->duplicateObject(this, name + QStringLiteral("_remote")));
    if (!remote)
        throwCritical<std::runtime_error>("Could not create the remote solver of " + name.toStdString() + ".");
    worker->m_mpiRemoteObject = remote;
    remote->m_particlesOutput.deleteAllConnections(false);
    remote->m_fluidRefinementInput.deleteAllConnections(false);
    remote->m_fluidRefinementOutput.deleteAllConnections(false);
    worker->m_mpiSceneSolver = this;
    remote->setRenderMode(RenderMode::invisible);

    remote->m_isMpiRemoteObject = true;
    worker->m_objectMask = m_objectMask & ~2u;
    remote->m_objectMask = m_objectMask & ~2u;
    remote->m_storedNeighborsFilter = {};
    m_objectMask &= ~1u;
    m_storedNeighborsFilter = {};

    worker->m_synchronizer.setupMpiParticleObject(worker);

    // The sources emit into the worker object from now on.
    std::vector<ParticleEmitterSlot::Output*> sources;
    for (std::size_t k = 0; k < m_particleEmitterInput.size(); ++k) {
        auto* slot = dynamic_cast<ParticleEmitterSlot::Output*>(m_particleEmitterInput.getConnection(k));
        if (!slot)
            throwCritical<std::runtime_error>("Invalid connection slot type!");
        sources.push_back(slot);
    }
    m_particleEmitterInput.deleteAllConnections(false);
    for (ParticleEmitterSlot::Output* source : sources)
        ConnectionSlotInterface::connect(source, &worker->m_particleEmitterInput);

    // The scene solver keeps only what the frame data holds.
    for (const auto& column : m_particles.buffers()) {
        if (column->isEnabled() && (column->flags() & BufferSet::kFlagPersistent) == 0) {
            m_particles.setBufferEnabled(column.get(), false);
            column->resize(0, 0);
        }
    }
}

void ParticleSolver::prepareForSimulation()
{
    Physical::prepareForSimulation();
    if (!m_simulationBuffersAdded) {
        addSimulationBuffers();
        m_simulationBuffersAdded = true;
        m_particles.setKeepSwapBuffers(true);
    }
    recomputeNextParticleID();
    m_neighborsReady = false;

    // Worker objects form the same refinement chain as their scene solvers.
    if (isMpiWorkerObject() && m_fluidRefinementInput.size() == 0 && m_mpiSceneSolver
        && m_mpiSceneSolver->m_fluidRefinementInput.size() > 0) {
        ParticleSolver* coarser = m_mpiSceneSolver->coarserSolver();
        if (ParticleSolver* coarserWorker = coarser->m_associatedMpiWorkerObject)
            ConnectionSlotInterface::connect_throw(&coarserWorker->m_fluidRefinementOutput, &m_fluidRefinementInput);
    }
    if (ParticleSolver* coarser = coarserSolver())
        coarser->synchronizeMultiphaseProperties();

    if (!m_isMpiRemoteObject) {
        ParticleSolver* root = isMpiWorkerObject() && m_mpiSceneSolver ? m_mpiSceneSolver : this;
        root = root->findPhaseMaster();
        while (ParticleSolver* coarser = root->coarserSolver())
            root = coarser;
        m_phaseMaster = root;
        if (isMpiWorkerObject())
            m_mpiRemoteObject->m_phaseMaster = root;
    }
    updateStoredNeighborMask();

    if (scene()) {
        const double time = currentSceneState().m_time;
        if (m_deletedParticles->recordMissing())
            qWarning().noquote() << QStringLiteral(
                "%1: the records of particles deleted before %2 s are missing: "
                "\"deleted.mxstate\" could not be read. The run records its own deletions.")
                                        .arg(objectName())
                                        .arg(time);
        if (m_deletedParticles->getLastTimeStamp() > time)
            m_deletedParticles->cropBuffersAfter(time);
    }
}

Constants::ReturnType ParticleSolver::setBehavior(NodeState state)
{
    if (state != behavior() && isInitialized())
        setSortingConsistentWithCollider(false, true);
    return Physical::setBehavior(state);
}

void ParticleSolver::reset()
{
    resizeParticlesVector(0, true);
    m_nextParticleId = 0;
    m_numDeletedParticles = 0;
    m_reportedDeletedParticles = 0;
    m_reportedDeletionRecords = 0;
    m_deletedParticles->clear();
}

void ParticleSolver::onFinishSimulationCallback()
{
    m_deletedParticles->serialize();
    m_particleHistory->saveToFile();
}

} // namespace Merix::Core
