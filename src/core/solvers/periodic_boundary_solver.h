#pragma once

#include "core/objects/connections.h"
#include "core/solvers/merix_solver.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Merix::Core {

class OBB;

/// The periodic boundary of one liquid: two periodic boundary planes are joined, so that liquid leaving through one
/// re-enters through the other and liquid near one plane has the liquid near the other as neighbours. Its particles
/// are ghosts: copies of the liquid's particles near either plane, carried to the other plane, which the collider
/// searches like any liquid's particles; the solver itself runs none of the liquid physics. Connected to two planes
/// ("PeriodicBoundaryDomain", "PeriodicBoundaryDomain_1") and one main liquid ("Particles"), it copies the liquid's
/// physics settings, rebuilds its ghosts right before the collider builds its tree, fills a ghost column whenever
/// the liquid's synchroniser is asked for that column, and moves liquid particles that crossed a plane after the
/// position integration. Everything but the parallel passes runs on the thread that drives the scene.
class PeriodicBoundarySolver : public MerixSolver, public ParticleSolver::RequestBufferListener
{
    Q_OBJECT

public:
    /// The source of one ghost.
    struct ObservedParticle
    {
        /// Index of the source particle in the liquid.
        std::uint64_t fluidIndex;
        /// 0 when the source lies in the first plane's cloning volume, 1 in the second's.
        std::uint8_t planeIndex;
    };

    static constexpr const char* kTeleportationStep = "Periodic Boundary Particle Teleportation";
    static constexpr const char* kOriginalIndexColumn = "Original index";

    explicit PeriodicBoundarySolver(PluginFactory* factory);
    /// Releases the ghost column's handle, then unlinks the liquid and the planes while the solver is still whole.
    ~PeriodicBoundarySolver() override;

    // Settings.
    /// The liquid's properties, with "coloring" reduced to None and the three position-based modes.
    void addProperties() override;
    /// The liquid's groups, with "Physics" disabled: its values follow the connected liquid.
    void addPropertyGroups() override;
    using MerixSolver::addPropertyGroups;
    /// Shows only the settings of "Appearance" and its sub-groups.
    void enableDisableProperties() override;

    // Connections and roles.
    /// Made by the user but never given default links (force fields and the like).
    bool denyDefaultConnections() const override { return true; }
    bool supportsRefinement() const override { return false; }
    /// Its ghosts are copies of the fluid's particles, numbered 2 × the fluid's ID + the plane (which wraps for IDs
    /// from 2^31 on): their frames are not a liquid's.
    bool refusesInvalidFrameParticles() const override { return false; }
    /// Requests reach the ghosts only through the liquid's synchroniser.
    bool needsParticleSynchronization() const override { return false; }
    /// The collider builds the ghosts' tree after the liquids' trees, so the sources are in their final order.
    bool deferBVHConstruction() const override { return true; }
    /// The connected liquid, or the solver itself.
    ParticleSolver* findPhaseMaster() override;
    /// The liquid's spacing for the connected liquid; the base rule for any other solver.
    void setSpacingByOtherSolver(ParticleSolver* other) override;
    /// Both planes and the liquid are connected.
    bool isReady() const { return m_firstPlane && m_secondPlane && m_fluidSolver; }
    /// Neither the MPI remote copy nor a solver that has a worker-local copy: the instance that listens and
    /// teleports. Outside a distributed run every solver is one.
    bool isWorkingInstance() const { return !m_isMpiRemoteObject && m_associatedMpiWorkerObject == nullptr; }
    /// 8 × the liquid's spacing, 0 without a liquid.
    double getRequiredPlaneYScale() const;
    /// Gives both planes the scale `scale` with y = 8 × the largest liquid spacing of all periodic boundary
    /// solvers sharing either plane; x and z are the given ones. Nothing before the solver is initialised.
    void updatePlanesScale(const Math::vec3d& scale);
    /// Copies every differing setting of the liquid's "Physics" group, then switches the position integration
    /// off again.
    void synchronizeSolverProperties();

    PeriodicBoundaryPlane* firstPlane() const { return m_firstPlane; }
    PeriodicBoundaryPlane* secondPlane() const { return m_secondPlane; }
    MerixSolver* fluidSolver() const { return m_fluidSolver; }
    const Math::vec3d& planeScale() const { return m_planeScale; }
    PeriodicBoundaryDomainSlot::Input& firstPlaneSlot() { return m_firstPlaneSlot; }
    PeriodicBoundaryDomainSlot::Input& secondPlaneSlot() { return m_secondPlaneSlot; }
    ParticlePostProcessorSlot::Input& particlesSlot() { return m_particlesSlot; }
    const std::vector<ObservedParticle>& observedParticles() const { return m_observedParticles; }

    // Per-step work.
    /// The liquid layer's preparation, then, when ready, the settings of the liquid.
    void preprocess() override;
    /// The liquid's preparation; when ready, a worker-local copy re-connects to the liquid's worker-local copy,
    /// then spacing and settings are taken from the liquid.
    void prepareForSimulation() override;
    /// Adds the solver to "Preprocess" only.
    void setupSolverGraphBeforeTimestepComputation(SolverGraph& graph) override;
    /// Adds the teleportation to the shared step "Periodic Boundary Particle Teleportation", which runs after
    /// "Solvers: Integrate Positions" where that step exists.
    void setupSolverGraphAfterTimestepComputation(SolverGraph& graph) override;
    /// The liquid's columns, listed in the particle information only as "ID" and "Position", plus "Original index"
    /// (not on the remote copy).
    void addSimulationBuffers() override;

    // Ghosts (periodic_boundary_solver_ghosts.cpp).
    /// Rebuilds the ghosts right before the collider builds their tree.
    void onPrepareBuildOwnBVH() override;
    /// Rebuilds the ghosts while the solver is active and ready.
    void generateBoundaryParticles();
    /// One ghost for every liquid particle (not deleted) in either plane's cloning volume, carried to the other
    /// plane: "Original index", "ID" 2 × ID + plane, "Position" and "Flags". Nothing without "Original index".
    void generateBoundaryParticlesFromFluidParticles();
    /// Fills the ghosts' column `bufferName` from their sources, vectors and 3×3 matrices rotated into the ghosts'
    /// frame; "Position" is never filled. Runs its pass before it returns.
    void onRequestBuffer(const std::string& bufferName, ParticleSynchronizer::Range range) override;
    ParticleSolver* listenerSolver() const override { return const_cast<PeriodicBoundarySolver*>(this); }

    // Teleportation (periodic_boundary_solver_ghosts.cpp).
    /// The pass that moves liquid particles inside a teleportation volume to the other plane, velocity turned with
    /// them; null unless ready and the working instance.
    std::unique_ptr<ParallelUtils::AbstractQueue> teleportParticles(ParticleWorldState& state);

Q_SIGNALS:
    /// Emitted after every ghost rebuild.
    void particlesChanged();

private:
    /// The connect and removal callbacks of the plane slot `first` (true) or the second one.
    void onPlaneConnected(PeriodicBoundaryPlane* plane, bool first);
    void onPlaneRemoved(PeriodicBoundaryPlane* plane, bool first);
    void installPeriodicCallbacks();
    /// Queues the rotation of a ghost column of element type T (3-vectors, 3×3 matrices); nothing for other types.
    template <class T>
    void tryTransformBuffer(BufferSet::AbstractBuffer* column, ParallelUtils::AbstractQueue* queue);

    PeriodicBoundaryDomainSlot::Input m_firstPlaneSlot;
    PeriodicBoundaryDomainSlot::Input m_secondPlaneSlot;
    ParticlePostProcessorSlot::Input m_particlesSlot;
    PeriodicBoundaryPlane* m_firstPlane = nullptr;
    PeriodicBoundaryPlane* m_secondPlane = nullptr;
    MerixSolver* m_fluidSolver = nullptr;
    /// The planes' scale announcements, one per plane slot (one plane may sit in both).
    QMetaObject::Connection m_firstPlaneScaleConnection;
    QMetaObject::Connection m_secondPlaneScaleConnection;
    Math::vec3d m_planeScale = Math::vec3d(0.0, 0.0, 0.0);
    std::vector<ObservedParticle> m_observedParticles;
    /// The liquid's particle count at the last rebuild: a fill never reads past it.
    std::size_t m_observedFluidCount = 0;
    /// Per-thread record lists of the rebuild, kept so that their storage is reused.
    std::vector<std::vector<ObservedParticle>> m_threadRecords;
    BufferSet::TypedBufferRef<unsigned int> m_originalIndex;
};

} // namespace Merix::Core
