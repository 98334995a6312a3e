// The periodic boundary solver: its links to the two planes and the liquid, the plane sizes, the settings it
// takes from the liquid, its preparation and its solver-graph steps. The ghosts and the teleportation are in
// periodic_boundary_solver_ghosts.cpp.

#include "core/solvers/periodic_boundary_solver.h"

#include "core/domains/periodic_boundary_plane.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/solver_graph.h"
#include "core/utility/error_reporting.h"
#include "core/workers/halo/particle_object.h"

#include <QtCore/QMetaProperty>
#include <QtCore/QSet>

#include <algorithm>
#include <exception>
#include <string>

namespace Merix::Core {

// Named, not anonymous: unity batches put several sources into one translation unit.
namespace PeriodicBoundarySolverConstants {

constexpr const char* kIntegratePositions = "Solvers: Integrate Positions";
/// Optional (bit 0) with bit 1, which nothing reads.
constexpr auto kTeleportationDependency = static_cast<DependencyFlags>(3);
constexpr double kPlaneThicknessInSpacings = 8.0;

} // namespace PeriodicBoundarySolverConstants

namespace PBSC = PeriodicBoundarySolverConstants;

PeriodicBoundarySolver::PeriodicBoundarySolver(PluginFactory* factory)
    : MerixSolver(factory)
    , m_firstPlaneSlot(this, this)
    , m_secondPlaneSlot(this, this)
    , m_particlesSlot(this, this)
{
    m_particlesSlot.setNumAllowedConnections(1);
    m_particlesSlot.registerCompatibilityTest(ParticlePostProcessorSlot::Input::TestTypeLamda<MerixSolver> {});

    // The ghosts take no particles from sources, no open boundaries, forces or air, and delete nothing.
    removeBuiltInSlot(&particleEmitterInputSlot());
    removeBuiltInSlot(&boundaryDomainInputSlot());
    removeBuiltInSlot(&forceFieldInputSlot());
    removeBuiltInSlot(&airInputSlot());
    removeBuiltInSlot(&deletedParticlesOutputSlot());

    addBuiltInSlot(&m_firstPlaneSlot);
    addBuiltInSlot(&m_secondPlaneSlot);
    addBuiltInSlot(&m_particlesSlot);
    installPeriodicCallbacks();
    connect(
        this, &ParticleSolver::spacingChanged, this, [this](double) { updatePlanesScale(m_planeScale); },
        Qt::DirectConnection);

    setColoring(None);
    setColor(Color32(255, 0, 200, 255));
    // A member property without notification; the ghosts are never integrated.
    setProperty("applyPositionIntegration", false);
}

PeriodicBoundarySolver::~PeriodicBoundarySolver()
{
    m_originalIndex = BufferSet::TypedBufferRef<unsigned int>();
    m_observedParticles = {};
    m_threadRecords = {};
    // Nothing may leave a destructor; the slots' own destructors unlink what a failure left.
    for (ConnectionSlotInterface* slot : { static_cast<ConnectionSlotInterface*>(&m_particlesSlot),
             static_cast<ConnectionSlotInterface*>(&m_secondPlaneSlot),
             static_cast<ConnectionSlotInterface*>(&m_firstPlaneSlot) }) {
        try {
            slot->deleteAllConnections(true);
        } catch (const std::exception& error) {
            logCritical(
                "Failed to remove all connections of slot " + slot->getTypeName().toStdString() + ": " + error.what());
        }
    }
}

// Connections.

void PeriodicBoundarySolver::installPeriodicCallbacks()
{
    m_firstPlaneSlot.registerAddCallback([this](PeriodicBoundaryPlane* plane) { onPlaneConnected(plane, true); });
    m_firstPlaneSlot.registerRemoveCallback([this](PeriodicBoundaryPlane* plane) { onPlaneRemoved(plane, true); });
    m_secondPlaneSlot.registerAddCallback([this](PeriodicBoundaryPlane* plane) { onPlaneConnected(plane, false); });
    m_secondPlaneSlot.registerRemoveCallback([this](PeriodicBoundaryPlane* plane) { onPlaneRemoved(plane, false); });

    m_particlesSlot.registerAddCallback([this](ParticleProvider* provider) {
        m_fluidSolver = dynamic_cast<MerixSolver*>(provider);
        if (m_fluidSolver && isWorkingInstance())
            if (auto* synchronizer
                = dynamic_cast<SolverParticleSynchronizer*>(m_fluidSolver->getParticleSynchronizer()))
                synchronizer->addListener(this);
        updatePlanesScale(m_planeScale);
    });
    m_particlesSlot.registerCleanupCallback([this](ParticleProvider*, bool ownSideDestroyed, bool otherSideDestroyed) {
        if (!otherSideDestroyed && isWorkingInstance() && m_fluidSolver)
            if (auto* synchronizer
                = dynamic_cast<SolverParticleSynchronizer*>(m_fluidSolver->getParticleSynchronizer()))
                synchronizer->removeListener(this);
        if (!ownSideDestroyed)
            m_fluidSolver = nullptr;
    });
}

void PeriodicBoundarySolver::onPlaneConnected(PeriodicBoundaryPlane* plane, bool first)
{
    (first ? m_firstPlane : m_secondPlane) = plane;
    PeriodicBoundaryDomainSlot::Input& otherSlot = first ? m_secondPlaneSlot : m_firstPlaneSlot;
    PeriodicBoundaryPlane* other = first ? m_secondPlane : m_firstPlane;
    updatePlanesScale(otherSlot.size() > 0 && other ? other->scale() : plane->scale());
    (first ? m_firstPlaneScaleConnection : m_secondPlaneScaleConnection)
        = connect(plane, &Spatial::scaleChanged, this, &PeriodicBoundarySolver::updatePlanesScale);
}

void PeriodicBoundarySolver::onPlaneRemoved(PeriodicBoundaryPlane*, bool first)
{
    disconnect(first ? m_firstPlaneScaleConnection : m_secondPlaneScaleConnection);
    (first ? m_firstPlane : m_secondPlane) = nullptr;
}

ParticleSolver* PeriodicBoundarySolver::findPhaseMaster()
{
    if (m_particlesSlot.size() == 0)
        return this;
    return dynamic_cast<ParticleSolver*>(m_particlesSlot.getConnection(0)->getNode());
}

void PeriodicBoundarySolver::setSpacingByOtherSolver(ParticleSolver* other)
{
    if (other && other == m_fluidSolver)
        setSpacing(other->spacing());
    else
        MerixSolver::setSpacingByOtherSolver(other);
}

// Plane sizes.

double PeriodicBoundarySolver::getRequiredPlaneYScale() const
{
    return m_fluidSolver ? PBSC::kPlaneThicknessInSpacings * m_fluidSolver->spacing() : 0.0;
}

void PeriodicBoundarySolver::updatePlanesScale(const Math::vec3d& scale)
{
    m_planeScale = scale;
    if (!isInitialized())
        return;
    double required = 0.0;
    bool anyPlane = false;
    for (PeriodicBoundaryPlane* plane : { m_firstPlane, m_secondPlane }) {
        if (!plane)
            continue;
        anyPlane = true;
        plane->periodicBoundaryDomainOutputSlot().forEachConnectedObject([&required](PeriodicBoundarySolver* solver) {
            required = std::max(required, solver->getRequiredPlaneYScale());
        });
    }
    if (!anyPlane) {
        m_planeScale[1] = 0.0;
        return;
    }
    m_planeScale[1] = required;
    // A plane announces a changed scale; the call that causes in return finds nothing left to change.
    if (m_firstPlane)
        m_firstPlane->setScale(m_planeScale);
    if (m_secondPlane)
        m_secondPlane->setScale(m_planeScale);
}

// Settings.

void PeriodicBoundarySolver::addProperties()
{
    MerixSolver::addProperties();
    forPropertyIfExisting("coloring", [](PropertyMetaInfo* info) {
        info->m_EnumInfo.disableAll()
            ->enable(None)
            ->enable(xPositionBased)
            ->enable(yPositionBased)
            ->enable(zPositionBased);
    });
    enableDisableProperties();
}

void PeriodicBoundarySolver::addPropertyGroups()
{
    MerixSolver::addPropertyGroups();
    setPropertyGroupEnabled(QStringLiteral("Physics"), false);
}

void PeriodicBoundarySolver::enableDisableProperties()
{
    QSet<QString> appearance;
    forAllPropertiesInGroup(
        "Appearance", [&appearance](const QMetaProperty& p) { appearance.insert(QString::fromLatin1(p.name())); },
        true);
    forAllProperties([this, &appearance](const QMetaProperty& p) {
        PropertyMetaInfo* info = propertyMetaInfo(p);
        if (!info)
            return;
        const bool shown = appearance.contains(QString::fromLatin1(p.name()));
        info->m_ShowInPropertyEditor = shown;
        info->m_Keyable = shown && info->keyable();
    });
}

void PeriodicBoundarySolver::synchronizeSolverProperties()
{
    if (m_fluidSolver) {
        const QMetaObject* own = metaObject();
        MerixSolver* fluid = m_fluidSolver;
        fluid->forAllPropertiesInGroup(
            "Physics",
            [this, own, fluid](const QMetaProperty& p) {
                // A liquid of a derived class may carry settings this solver does not have.
                const int index = own->indexOfProperty(p.name());
                if (index < 0)
                    return;
                const QMetaProperty mine = own->property(index);
                const QVariant theirs = p.read(fluid);
                if (mine.read(this) != theirs)
                    mine.write(this, theirs);
            },
            true);
    }
    setProperty("applyPositionIntegration", false);
}

// Preparation and steps.

void PeriodicBoundarySolver::preprocess()
{
    SphLiquidSolver::preprocess();
    if (isReady())
        synchronizeSolverProperties();
}

void PeriodicBoundarySolver::prepareForSimulation()
{
    MerixSolver::prepareForSimulation();
    if (!isReady())
        return;
    if (isMpiWorkerObject()) {
        if (ParticleSolver* fluidWorker = m_fluidSolver->getAssociatedMpiWorkerObject()) {
            m_particlesSlot.deleteAllConnections(false);
            ConnectionSlotInterface::connect_throw(&fluidWorker->particlesOutputSlot(), &m_particlesSlot);
            // Teleported particles jump across the domain: every worker is a neighbour.
            for (MPI::ParticleObject* object :
                { fluidWorker->getMpiDefaultParticleObject(), fluidWorker->getMpiBigParticleObject() })
                if (object)
                    static_cast<MPI::SynchronizationDomain*>(object)->setEnableRadiusBasedMpiNeighbors(false);
        }
        if (!isReady())
            return;
    }
    setSpacing(m_fluidSolver->spacing());
    synchronizeSolverProperties();
}

void PeriodicBoundarySolver::setupSolverGraphBeforeTimestepComputation(SolverGraph& graph)
{
    createPreprocessStep(graph);
}

void PeriodicBoundarySolver::setupSolverGraphAfterTimestepComputation(SolverGraph& graph)
{
    auto* step = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>(kTeleportationStep);
    step->addDependency(PBSC::kIntegratePositions, PBSC::kTeleportationDependency);
    // After every ordinary step whose dependencies are met: as late as the integration allows.
    step->setPriority(1);
    step->addInstance([this](ParticleWorldState& state) { return teleportParticles(state); });
}

void PeriodicBoundarySolver::addSimulationBuffers()
{
    MerixSolver::addSimulationBuffers();
    for (const auto& column : m_particles.buffers())
        if (column->isEnabled() && column->name() != "ID" && column->name() != "Position")
            column->setFlags(column->flags() & ~BufferSet::kFlagParticleInfo);
    if (m_isMpiRemoteObject)
        return;
    const BufferSet::AbstractBuffer* existing = m_particles.findBuffer(kOriginalIndexColumn);
    if (!existing || !existing->isEnabled())
        m_particles.addUniqueBuffer<unsigned int>(kOriginalIndexColumn, false, &m_originalIndex, 0u);
}

} // namespace Merix::Core
