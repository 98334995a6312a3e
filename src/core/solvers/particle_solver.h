#pragma once

#include "core/buffers/buffer_group.h"
#include "core/buffers/buffer_set.h"
#include "core/objects/connections.h"
#include "core/objects/opacity_interface.h"
#include "core/objects/physical.h"
#include "core/parallel/background_worker.h"
#include "core/parallel/op_list.h"
#include "core/particles/particle_receiver.h"
#include "core/solver_components/spacing_source_interface.h"
#include "core/solvers/particle_provider_query_impl.h"
#include "core/statistics/statistic_type.h"
#include "core/steps/neighbor_data_dependency.h"
#include "core/steps/particle_synchronizer.h"
#include "core/storage/storage_item.h"
#include "core/utility/color32.h"
#include "core/utility/math/vec.h"

#include <QtCore/QString>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace Merix::Core {

class DeletedParticlesSerializer;
class ProgressInterface;
class ParticleHistory;
class ParticleWorldState;
class CompositeDeferredSolverStep;
class SolverGraph;
class SphRigid;
class StatisticRegisterItemBase;
namespace MPI {
class ParticleObject;
}

/// Base of every particle solver: owns the particles as typed columns of a buffer set with solver-unique IDs,
/// offers them to the collider (masks, radii, neighbour lists), takes particles from sources, runs per-particle
/// work as parallel loops that stay correct when neighbours live on other MPI workers, and takes part in the
/// scene's connections through eight slots. Structural operations run on the thread that drives the scene.
class ParticleSolver : public Physical,
                       public ParticleProviderQueryImpl,
                       public ParticleReceiver,
                       public OpacityInterface,
                       public SpacingSourceInterface
{
    Q_OBJECT
    Q_PROPERTY(bool rangeExclusively READ renderOnlyInRange WRITE setRenderOnlyInRange)
    Q_PROPERTY(double opacity READ opacity WRITE setOpacity)
    Q_PROPERTY(double spacing READ spacing WRITE setSpacing NOTIFY spacingChanged)
    Q_PROPERTY(SolverDimension solverDimension READ solverDimension WRITE setSolverDimension)
    Q_PROPERTY(bool renderInactiveParticles READ renderInactiveParticles WRITE setRenderInactiveParticles)
    Q_PROPERTY(ParticleColoring coloring READ coloring WRITE setColoring)
    Q_PROPERTY(double maxTimestep READ maxTimestep WRITE setMaxTimestep)
    Q_PROPERTY(double CFL READ cfl WRITE setCfl)
    Q_PROPERTY(CFLViolationHandling onCFLViolation READ onCFLViolation WRITE setOnCFLViolation)
    Q_PROPERTY(double cflViolationNumber READ cflViolationNumber WRITE setCflViolationNumber)
    Q_PROPERTY(int neighborAllocSize READ neighborAllocSize WRITE setNeighborAllocSize)
    Q_PROPERTY(bool useCompression READ useCompression WRITE setUseCompression)
    Q_PROPERTY(double allowedCompressionError READ allowedCompressionError WRITE setAllowedCompressionError)
    Q_PROPERTY(bool writebackCompression READ writebackCompression WRITE setWritebackCompression)
    Q_PROPERTY(int stepsBetweenSimplifications READ stepsBetweenSimplifications WRITE setStepsBetweenSimplifications)
    Q_PROPERTY(double mergeMaxVelDeviation READ mergeMaxVelDeviation WRITE setMergeMaxVelDeviation)
    Q_PROPERTY(double mergeMaxRelativeVelDeviation READ mergeMaxRelativeVelDeviation WRITE
            setMergeMaxRelativeVelDeviation)
    Q_PROPERTY(double minParticleDiameterForMerging READ minParticleDiameterForMerging WRITE
            setMinParticleDiameterForMerging)
    Q_PROPERTY(double maxParticleDiameterForMerging READ maxParticleDiameterForMerging WRITE
            setMaxParticleDiameterForMerging)
    Q_PROPERTY(double refineToTransitionLevelThreshold READ refineToTransitionLevelThreshold WRITE
            setRefineToTransitionLevelThreshold)
    Q_PROPERTY(bool enableAutoRefinement READ enableAutoRefinement WRITE setEnableAutoRefinement)
    Q_PROPERTY(double refineDensityThreshold READ refineDensityThreshold WRITE setRefineDensityThreshold)
    Q_PROPERTY(double refineDensityGradientThreshold READ refineDensityGradientThreshold WRITE
            setRefineDensityGradientThreshold)
    Q_PROPERTY(bool enableDeterministicMode READ enableDeterministicMode WRITE setEnableDeterministicMode)
    Q_PROPERTY(bool automaticRange READ automaticRange WRITE setAutomaticRange)
    Q_PROPERTY(double minColoringRange READ minColoringRange WRITE setMinColoringRange)
    Q_PROPERTY(double midColoringRange READ midColoringRange WRITE setMidColoringRange)
    Q_PROPERTY(double maxColoringRange READ maxColoringRange WRITE setMaxColoringRange)
    Q_PROPERTY(Color32 minRangeColor READ minRangeColor WRITE setMinRangeColor)
    Q_PROPERTY(Color32 midRangeColor READ midRangeColor WRITE setMidRangeColor)
    Q_PROPERTY(Color32 maxRangeColor READ maxRangeColor WRITE setMaxRangeColor)
    Q_PROPERTY(double coloringExponent READ coloringExponent WRITE setColoringExponent)
    Q_PROPERTY(bool serializeID READ serializeID WRITE setSerializeID)
    Q_PROPERTY(bool serializeVelocity READ serializeVelocity WRITE setSerializeVelocity)
    Q_PROPERTY(int maximumParticleVBOSize MEMBER m_maximumParticleVBOSize)

public:
    enum ParticleColoring : std::int32_t {
        None = 0,
        VelocityBased = 1,
        xVelocityBased = 2,
        yVelocityBased = 3,
        zVelocityBased = 4,
        PressureBased = 5,
        DensityBased = 6,
        MemoryLocationBased = 7,
        RigidNeighborhoodBased = 8,
        xPositionBased = 9,
        yPositionBased = 10,
        zPositionBased = 11,
        ParticleTypeBased = 12,
        SurfaceParticles = 13,
        SurfaceArea = 14,
        DivergenceBased = 15,
        VorticityBased = 16,
        TemperatureBased = 17,
        YPlusBased = 18,
        CSSGradientBased = 19,
        xCSSGradientBased = 20,
        yCSSGradientBased = 21,
        zCSSGradientBased = 22,
    };
    Q_ENUM(ParticleColoring)
    enum CFLViolationHandling : std::int32_t { Ignore = 0, DeleteParticles = 1, AdaptTimestep = 2 };
    Q_ENUM(CFLViolationHandling)
    enum SolverDimension : std::int32_t { OneDimensional = 1, TwoDimensional = 2, ThreeDimensional = 3 };
    Q_ENUM(SolverDimension)

    /// Values of the "Flags" column.
    static constexpr std::uint8_t kFlagDeleted = 1;
    static constexpr std::uint8_t kFlagScripted = 2;
    /// Bit: the particle is still held by the source that emitted it.
    static constexpr std::uint8_t kFlagHeldBySource = 8;

    /// Told when a synchroniser exchanges a buffer, so that boundary-condition solvers fetch theirs too.
    class RequestBufferListener
    {
    public:
        virtual ~RequestBufferListener() = default;
        virtual void onRequestBuffer(const std::string& bufferName, ParticleSynchronizer::Range range) = 0;
        /// The solver whose synchroniser the request is passed on to.
        virtual ParticleSolver* listenerSolver() const = 0;
    };

    /// Starts and completes the exchange of single named columns with the other workers for one solver, and passes
    /// every request on to its listeners. `setupMpiParticleObject` makes the MPI particle objects when the world runs
    /// distributed; in a single process there is no synchronised solver and requests only reach the listeners.
    class SolverParticleSynchronizer : public ParticleSynchronizer
    {
    public:
        SolverParticleSynchronizer();
        ~SolverParticleSynchronizer() override;

        void queueSyncNeighborParticles(const std::string& bufferName, Range range) override;
        void waitForNeighborParticles(const std::string& bufferName) override;
        /// Appends (no duplicate test); `removeListener` drops every occurrence, keeping the others' order.
        void addListener(RequestBufferListener* listener) { m_listeners.push_back(listener); }
        void removeListener(RequestBufferListener* listener);
        const std::vector<RequestBufferListener*>& listeners() const { return m_listeners; }
        ParticleSolver* synchronizedSolver() const { return m_synchronizedSolver; }
        /// With distributed computation: makes `worker` the solver whose columns this synchroniser exchanges and
        /// gives it two new particle objects (default and big), both from the worker's particles to its remote
        /// solver's. Without it nothing happens.
        void setupMpiParticleObject(ParticleSolver* worker);
        /// Visits, for each listener, its solver and the solvers synchronised with it, then the remote solver.
        void forEachSynchronizedSolver(const std::function<void(ParticleSolver*)>& fn);
        bool useBigObject() const { return m_useBigObject; }
        void setUseBigObject(bool use) { m_useBigObject = use; }

    private:
        friend class ParticleSolver;

        std::vector<RequestBufferListener*> m_listeners;
        ParticleSolver* m_synchronizedSolver = nullptr;
        std::unique_ptr<MPI::ParticleObject> m_defaultParticleObject;
        std::unique_ptr<MPI::ParticleObject> m_bigParticleObject;
        std::unordered_map<std::string, BackgroundWorker::Future> m_pendingExchanges;
        bool m_useBigObject = false;
    };

    explicit ParticleSolver(PluginFactory* factory = nullptr);
    ~ParticleSolver() override;

    // Statistics and memory.
    void registerStatistics() override;
    Utility::MemoryConsumption memoryConsumption() const override;
    /// An average whose weight is this worker's share of the solver's particles (0 without particles).
    StatisticType::Average particleBasedAverageStatistic() const;

    // Virtual operations of the solver, in table order.
    double opacity() const override { return m_opacity; }
    virtual void setOpacity(double opacity) { m_opacity = opacity; }
    virtual bool supportsRefinement() const { return true; }
    const BufferSet* particlesConst() const override { return &m_particles; }
    virtual void preprocess() { }
    /// Item `index` of "ID", without a range test.
    unsigned int getParticleId(unsigned int index) const override { return m_ids[index]; }
    /// The index whose ID is `id`, or -1 (a parallel scan).
    int findParticleIndexById(unsigned int id) const override;
    /// Half the spacing.
    double particleRadius() const override { return 0.5 * m_spacing; }
    bool thermodynamicsActive() const override { return false; }
    /// Permutes every enabled reordered column by the records (item j takes the item at record j's index).
    virtual void reorderParticles(const uint2& order);
    /// Appends the batch; on a distributed run only the particles inside this worker's box, with IDs agreed over
    /// all workers. Returns (first ID reserved, next particle ID).
    std::pair<unsigned int, unsigned int> addParticles(const BufferSet& particles, bool startScripted) override;
    virtual bool alignRefinedParticlesByVelocity() const { return false; }
    float neighborQueryRadius() const override { return static_cast<float>(supportRadius()); }
    /// Not on a remote solver nor on a scene solver that has a worker object; otherwise unless inactive.
    bool storeSelfNeighbors() const override;
    bool storeExternalNeighbors() const override { return storeSelfNeighbors(); }
    virtual double supportRadius() const = 0;
    virtual bool needsParticleSynchronization() const;
    virtual ParticleSynchronizer* getParticleSynchronizer() { return &m_synchronizer; }
    virtual MPI::ParticleObject* getMpiDefaultParticleObject() { return m_synchronizer.m_defaultParticleObject.get(); }
    virtual MPI::ParticleObject* getMpiBigParticleObject();
    virtual void updateMpiQueryRadii() = 0;
    bool requiresCollider() const override { return behavior() != NodeState::inactive; }
    bool allowsParticleEmission() const override { return behavior() == NodeState::active; }
    virtual double computeRequiredTimestep(double timestep) = 0;
    /// Called after every change of the particle count: the set no longer matches the collider, the colours are
    /// outdated and "Simulated Particles" logs the count.
    virtual void onNumParticlesChanged(bool requestColliderUpdate);
    virtual void dimensionChangedCallback() = 0;
    /// 0.1 × spacing.
    virtual double numericalTimestepLimit() const { return 0.1 * m_spacing; }
    /// Per-particle completion hook of derived solvers for a freshly appended particle; nothing here.
    virtual void setCustomDataInAddedParticle(std::size_t) { }
    /// The hook for the appended particles [begin, stop): the per-particle hook in index order. A solver whose
    /// hook is a plain store overrides this as well, so completing a batch makes no call per particle.
    virtual void setCustomDataInAddedParticleRange(std::size_t begin, std::size_t stop)
    {
        for (std::size_t i = begin; i < stop; ++i)
            setCustomDataInAddedParticle(i);
    }
    /// Any-of 0x38, all-of 1.
    virtual void updateStoredNeighborMask() { m_storedNeighborsFilter = { 0x38, 1 }; }
    virtual bool thermallyInteracting(const ParticleSolver* other) const = 0;
    virtual bool thermallyInteracting(const SphRigid* rigid) const = 0;
    virtual void setPositionShiftProgressInterface(ProgressInterface* progress) { m_positionShiftProgress = progress; }
    virtual ProgressInterface* positionShiftProgressInterface() const { return m_positionShiftProgress; }
    /// Adds "Acceleration" (CSV-exported, not reordered).
    virtual void addSimulationBuffers();

    // MPI trio.
    /// True on the worker object, the companion that has a remote solver.
    bool isMpiWorkerObject() const override { return m_mpiRemoteObject != nullptr; }
    ParticleSolver* getAssociatedMpiWorkerObject() override { return m_associatedMpiWorkerObject; }
    ParticleSolver* mpiRemoteObject() const { return m_mpiRemoteObject; }
    ParticleSolver* mpiSceneSolver() const { return m_mpiSceneSolver; }
    /// Links this scene solver with its worker object and that worker with its remote solver (which gets its mark).
    void linkMpiCompanions(ParticleSolver* worker, ParticleSolver* remote);

    // Adding, resizing and identifying particles.
    /// Appends every particle of the batch, without MPI filtering; an empty batch changes nothing.
    std::pair<unsigned int, unsigned int> addParticles_withoutmpiFiltering(
        const BufferSet& particles, bool startScripted, bool requestColliderUpdate);
    /// Completes [first, end): hook, dimension fit, IDs from the next particle ID, scripted marks.
    void setCustomDataInAddedParticles(int first, int end, bool startScripted);
    /// The same for the part [begin, stop) of a batch that starts at `first`, on the calling thread only, with IDs
    /// counted from `firstId`: for passes that complete the particles they have just written.
    void setCustomDataInAddedRange(
        std::size_t first, std::size_t begin, std::size_t stop, unsigned int firstId, bool startScripted);
    /// One above the highest ID of a particle not marked deleted (agreed over the workers on a worker object).
    void recomputeNextParticleID();
    /// Resizes the particle set; an allocation failure is reported with the object name and passed on.
    void resizeParticlesVector(std::size_t count, bool requestColliderUpdate);
    /// Whether a connected, not inactive source still holds the particle; then `velocity` takes the source's.
    bool particleShouldRemainScripted(unsigned int index, Math::vec3f& velocity) const;
    unsigned int nextParticleId() const { return m_nextParticleId; }
    void setNextParticleId(unsigned int id) { m_nextParticleId = id; }

    // Parallel loops over the simulation particles.
    static BufferGroup fluidDataGroup(const std::string& bufferName) { return BufferGroup("Fluids", bufferName); }
    static NeighborDataDependency fluidNeighborDependency(
        const std::string& bufferName, ParticleSynchronizer::Range range)
    {
        return NeighborDataDependency { fluidDataGroup(bufferName), range };
    }
    /// Appends `function(i, localData)` for every particle to `queue`: one map and a barrier when the neighbour data
    /// is available, else the exchange request, an interior pass, the wait and a pass over the border particles.
    /// Written buffers are settled first and marked modified afterwards ("Position" also clears the collider
    /// consistency).
    template <class Queue, class F>
    void mapSimulationParticlesWithLocalData(ParticleWorldState& state, const std::vector<std::string>& writtenBuffers,
        const std::vector<NeighborDataDependency>& dependencies, const std::unique_ptr<Queue>& queue, const F& function,
        const ParallelUtils::ScheduleHints& hints = {});
    /// As mapSimulationParticlesWithLocalData with `function(i)`.
    template <class Queue, class F>
    void mapSimulationParticles(ParticleWorldState& state, const std::vector<std::string>& writtenBuffers,
        const std::vector<NeighborDataDependency>& dependencies, const std::unique_ptr<Queue>& queue, const F& function,
        const ParallelUtils::ScheduleHints& hints = {});
    /// True while the coupled liquids of the scene do not all share one particle spacing; set by the liquid
    /// manager only.
    bool mixedSpacing() const { return m_mixedSpacing; }
    void setMixedSpacing(bool mixed) { m_mixedSpacing = mixed; }
    /// Completes every exchange still in flight of the solver's persistent columns.
    void waitForPersistentMpiData(ParticleWorldState& state);
    /// `fn` on this solver, then on every solver its synchroniser visits.
    void forSelfAndBoundaryConditionSolvers(const std::function<void(ParticleSolver*)>& fn);
    /// On a worker object: the ascending indices of the particles with neighbours on other workers; elsewhere the
    /// list is left as it is.
    void updateBorderParticleIndices();
    /// Collective over all workers, on the MPI thread: the (particle count, unscripted count) pair summed over
    /// the workers.
    void reduceGlobalNumParticles_ThisThread();
    /// On a worker object the reduced unscripted count; elsewhere the smaller of the particle count and the
    /// unscripted count.
    std::uint64_t getGlobalNumUnscriptedParticles() const;
    std::uint64_t getGlobalNumParticles() const { return m_globalNumParticles; }
    /// Kept up to date during each step by the concrete solvers.
    void setNumUnscriptedParticles(std::uint64_t count) { m_numUnscriptedParticles = count; }
    std::uint64_t numUnscriptedParticles() const { return m_numUnscriptedParticles; }
    /// Bit Remote of the particle's own neighbour record.
    bool particleHasRemoteNeighbors(std::size_t index) const
    {
        return index < m_ownNeighbors.size() && (m_ownNeighbors[index].m_flags & NeighborIndices::Remote) != 0;
    }

    // Settings and their properties (particle_solver_properties.cpp).
    void addProperties() override;
    void addPropertyGroups() override;
    using Physical::addPropertyGroups;
    void enableDisableProperties() override;

    double spacing() const { return m_spacing; }
    double sourceSpacing() const override { return spacing(); }
    /// A value equal to the current one changes nothing; a spacing ParticleInterface::spacingRefusal refuses is
    /// refused with its warning and the spacing stays.
    virtual void setSpacing(double spacing);
    /// A stored "spacing" that is no number or that setSpacing refuses.
    QString refusalOfStoredValue(const QString& property, const QString& text, const QVariant& value) const override;
    /// Emits and propagates the spacing once the scene is initialised; always marks the positions moved.
    virtual void spacingChangedCallback();
    double maxTimestep() const { return m_maxTimestep; }
    /// Stores the value; warns in an initialised scene when it exceeds numericalTimestepLimit().
    void setMaxTimestep(double timestep);
    double cfl() const { return m_cfl; }
    void setCfl(double cfl) { m_cfl = cfl; }
    SolverDimension solverDimension() const { return m_solverDimension; }
    void setSolverDimension(SolverDimension dimension);
    CFLViolationHandling onCFLViolation() const { return m_onCFLViolation; }
    void setOnCFLViolation(CFLViolationHandling handling) { m_onCFLViolation = handling; }
    double cflViolationNumber() const { return m_cflViolationNumber; }
    void setCflViolationNumber(double number) { m_cflViolationNumber = number; }
    std::int32_t neighborAllocSize() const { return m_neighborAllocSize; }
    void setNeighborAllocSize(std::int32_t size) { m_neighborAllocSize = size; }
    bool useCompression() const { return m_useCompression; }
    void setUseCompression(bool use) { m_useCompression = use; }
    double allowedCompressionError() const { return m_allowedCompressionError; }
    void setAllowedCompressionError(double error) { m_allowedCompressionError = error; }
    bool writebackCompression() const { return m_writebackCompression; }
    void setWritebackCompression(bool writeback) { m_writebackCompression = writeback; }
    /// Whether a frame gives back the run's own state when it is loaded: frames stored uncompressed or without
    /// loss ("max compression error" 0). Only then can a run from a frame be the run through, so only then do
    /// frames carry what serves that alone.
    bool framesRestoreExactly() const;
    std::int32_t stepsBetweenSimplifications() const { return m_stepsBetweenSimplifications; }
    void setStepsBetweenSimplifications(std::int32_t steps);
    double mergeMaxVelDeviation() const { return m_mergeMaxVelDeviation; }
    void setMergeMaxVelDeviation(double value);
    double mergeMaxRelativeVelDeviation() const { return m_mergeMaxRelativeVelDeviation; }
    void setMergeMaxRelativeVelDeviation(double value);
    double minParticleDiameterForMerging() const { return m_minParticleDiameterForMerging; }
    void setMinParticleDiameterForMerging(double value);
    double maxParticleDiameterForMerging() const { return m_maxParticleDiameterForMerging; }
    void setMaxParticleDiameterForMerging(double value);
    double refineToTransitionLevelThreshold() const { return m_refineToTransitionLevelThreshold; }
    void setRefineToTransitionLevelThreshold(double value);
    bool enableAutoRefinement() const { return m_enableAutoRefinement; }
    void setEnableAutoRefinement(bool enable);
    double refineDensityThreshold() const { return m_refineDensityThreshold; }
    void setRefineDensityThreshold(double value);
    double refineDensityGradientThreshold() const { return m_refineDensityGradientThreshold; }
    void setRefineDensityGradientThreshold(double value);
    bool enableDeterministicMode() const { return m_deterministicMode != 0.0; }
    void setEnableDeterministicMode(bool enable) { m_deterministicMode = enable ? 1.0 : 0.0; }
    /// 1.0 or 0.0, as the pressure and position-correction steps read it.
    double deterministicModeFactor() const { return m_deterministicMode; }
    /// Flag 2 (written with the frame data) of the "ID" / "Velocity" column.
    bool serializeID() const { return columnIsPersistent("ID"); }
    void setSerializeID(bool serialize) { setColumnPersistent("ID", serialize); }
    bool serializeVelocity() const { return columnIsPersistent("Velocity"); }
    void setSerializeVelocity(bool serialize) { setColumnPersistent("Velocity", serialize); }
    std::int32_t maximumParticleVBOSize() const { return m_maximumParticleVBOSize; }

    // Dimension, bounds and time-step limits (particle_solver_dimension.cpp).
    unsigned dimensionExponent() const { return static_cast<unsigned>(m_solverDimension); }
    unsigned sourceDimensionExponent() const override { return dimensionExponent(); }
    /// spacing^dimension.
    double particleVolume() const override;
    /// (x, y, 0) in 2D, (0, y, 0) in 1D, unchanged otherwise.
    Math::vec3f clampVectorToUsedDimension(const Math::vec3f& v) const;
    /// The per-step projection of "Position", "Velocity" and "Acceleration"; null in 3D.
    std::unique_ptr<ParallelUtils::AbstractQueue> clampToUsedDimension(ParticleWorldState& state);
    /// The shared step "Clamp To Dimension" with this solver's instance added; null (and nothing added) in 3D.
    CompositeDeferredSolverStep* createClampToUsedDimensionStep(SolverGraph& graph);
    /// The box of the particle positions; false without particles (the box then stays inverted).
    bool updateAABB() override;
    /// 0.999 x CFL x length: the largest displacement per step the time-step choice allows.
    double maxDeltaPositionCFLTimestep(double length) const { return 0.999 * m_cfl * length; }
    /// 1.001 x cflNumber x length: the displacement beyond which a particle violates the CFL condition.
    static double maxDeltaPositionCFLDeletion(double length, double cflNumber) { return 1.001 * cflNumber * length; }
    /// Raises the maximum velocity of this solver and of its worker objects along their link.
    void synchronizeMaximumVelocity(double velocity);
    double maxVelocity() const { return m_maxVelocity; }
    /// The largest acceleration magnitude of the particles, as the statistics and force passes last found it.
    double maxAcceleration() const { return m_maxAcceleration; }
    void setMaxAcceleration(double acceleration) { m_maxAcceleration = acceleration; }
    /// Sum of the uniform accelerations of the connected active force fields.
    Math::vec3d totalExternalAcceleration() const;

    // Multiphase and multi-resolution coupling (particle_solver_coupling.cpp).
    void addPropertyToSynchronizeForMultiphase(const QString& name);
    void deletePropertyToSynchronizeForMultiphase(const QString& name);
    void addPropertyToSynchronizeForMultires(const QString& name, const std::function<void()>& callback = {});
    void deletePropertyToSynchronizeForMultires(const QString& name);
    void preventPropertyToSynchronizeForMultires(const QString& name);
    void addPropertyGroupToSynchronizeForMultires(const QString& group);
    /// Copies the synchronised settings to the direct phase peers and the direct finer solver.
    void synchronizeMultiphaseProperties();
    /// Takes half a coarser neighbour's spacing or twice a finer neighbour's; other solvers change nothing.
    virtual void setSpacingByOtherSolver(ParticleSolver* other);
    /// The solver one step coarser / finer in the refinement chain, or null.
    ParticleSolver* coarserSolver() const;
    ParticleSolver* finerSolver() const;
    /// Visit the coarser / finer solvers in chain order. The connect protocol does not refuse loops, so a scene
    /// file or a host can close a chain into a ring: the walk ends when it returns to this solver or to a solver
    /// it already passed (a second pointer moving at half speed meets the first inside any ring).
    template <class F>
    void forEachSimplifiedSolver(F&& function) const
    {
        walkChain(&ParticleSolver::coarserSolver, std::forward<F>(function));
    }
    template <class F>
    void forEachRefinedSolver(F&& function) const
    {
        walkChain(&ParticleSolver::finerSolver, std::forward<F>(function));
    }
    /// The last solver of the finer / coarser chain, or this one.
    ParticleSolver* finestSolver();
    ParticleSolver* coarsestSolver();

private:
    template <class F>
    void walkChain(ParticleSolver* (ParticleSolver::*next)() const, F&& function) const
    {
        const ParticleSolver* slow = this;
        bool moveSlow = false;
        for (ParticleSolver* s = (this->*next)(); s && s != this && s != slow; s = (s->*next)()) {
            function(s);
            if ((moveSlow = !moveSlow))
                slow = (slow->*next)();
        }
    }

public:
    unsigned getRefinementLevel() const;
    unsigned getSimplificationLevel() const;
    /// Refreshes the host's editor after a change of the multi-resolution links.
    void updatePropertyVisibilityDueToMultiRes();
    virtual ParticleSolver* findPhaseMaster() { return this; }
    void notifyRefinement() { m_refinementNotice = true; }
    void notifyCoarsening() { m_refinementNotice = true; }
    /// Reads and clears the refinement notice.
    bool takeRefinementNotice() { return std::exchange(m_refinementNotice, false); }
    const std::vector<int>& multiphaseProperties() const { return m_multiphaseProperties; }
    const std::map<int, std::vector<std::function<void()>>>& multiresProperties() const { return m_multiresProperties; }

    // Initialisation and preparation (particle_solver.cpp).
    bool initInstance(Constants::InitMode mode) override;
    void prepareForSimulation() override;
    Constants::ReturnType setBehavior(NodeState state) override;
    /// Empties the particle set; the next ID and the deleted counter start at 0 again.
    void reset() override;
    void onFinishSimulationCallback() override;

    // Frame data (particle_solver_frame_data.cpp).
    /// The first bytes of a per-frame state file, and those of older files whose IDs carry the particle flags.
    static constexpr std::uint32_t kFrameFileSignature = 0xF001F004u;
    static constexpr std::uint32_t kLegacyFrameFileSignature = 0xF001F003u;
    /// Writes the frame file of the current object frame (signature and the persistent columns), replacing the
    /// old one only once written whole; nothing on a worker object, a remote solver, a distributed scene solver
    /// off worker 0, or with `cacheData` off. A file that cannot be made or written is a critical message and
    /// IoFailure (a std::ios_base::failure) "Writing solver data to disk failed for file location: <path> (<reason>)".
    Constants::ReturnType saveFrameData(const SceneState& state) override;
    /// Reads the current object frame on worker 0 (a frame without valid data leaves no particles) and, on a
    /// distributed run, broadcasts it and hands the worker object the particles of this worker's domain.
    Constants::ReturnType loadFrameData(const SceneState& state) override;
    /// Reads one frame file into the particles: ReturnSuccess, ReturnFail for a file of another signature (set
    /// unchanged), ReturnCannotOpenFile for no file (a warning inside the cached range) or a damaged one (critical).
    Constants::ReturnType openFrameFileV3(int frame);
    /// Why the stored file of `frame` (an object frame) cannot be opened, in the words of its loading ("<name>:
    /// Cannot load <path>: <the system's reason>"); empty when it opens.
    QString unopenableFrameFile(int frame) const;
    /// Whether a frame read by openFrameFileV3 must hold particles the solver can have (particleFrameFault: one
    /// particle per ID, finite positions and velocities), or is refused as damaged. Liquids say so; other solvers
    /// take the IDs and values their frames hold.
    virtual bool refusesInvalidFrameParticles() const { return false; }
    /// Every enabled column's compression error becomes allowedCompressionError × spacing.
    virtual void setBufferCompressionError(BufferSet& set);
    /// No particles, no deleted-particle records; IDs and the deleted counter start at 0 again.
    void cleanInMemoryData(bool clearStatistics) override;
    /// Whether the column is saved with the frame data; a missing one is false when `quiet`, else "Buffer <name>
    /// does not exist!" (critical message and std::invalid_argument).
    bool isParticleDataTypeLoaded(const std::string& bufferName, bool quiet) const;
    /// Appends, in set order, the enabled persistent columns and an enabled "Density".
    void getExportableBufferIds(std::vector<std::string>* names) const;
    /// Writes the particles to a CSV file at `path` (separator ";", a header line, NaN for missing values): the
    /// columns holding flags 2 and 8, and "Density" for the particles the solver holds: stored with the frames,
    /// or computed afresh for them (recomputeDensity); a solver that can do neither leaves the column out with a
    /// warning, so that no density of another frame is written. A missing or non-float "Density" is a critical
    /// message and std::invalid_argument; a file that cannot be written a critical message and IoFailure.
    virtual void writeParticlesToCSV(const QString& path);
    /// Computes "Density" for the particles the solver holds now, as a step does, without deleting or moving
    /// any; false when this solver cannot (the base class never can).
    virtual bool recomputeDensity();
    /// The enabled columns that the frame loaded last did not fill (a frame holds the persistent columns; the others
    /// are a step's working data, such as "Density" and "Acceleration"), in set order: they hold their default items
    /// from the load on, never those of the frame or step before, until a run prepares the solver, which empties
    /// the list. Empty after a run and before any load.
    const std::vector<std::string>& columnsNotInLoadedFrame() const { return m_columnsNotInLoadedFrame; }
    /// Frame files are written in ascending "ID" order and read by matching "ID"; off unless a solver needs it.
    bool orderFrameDataById() const { return m_orderFrameDataById; }
    void setOrderFrameDataById(bool ordered) { m_orderFrameDataById = ordered; }

    // Colouring (particle_solver_coloring.cpp) and its settings.
    void colorizeParticles() override;
    void colorizeNone();
    void colorizeVelocityBased(int component);
    void colorizePressureBased();
    void colorizeMemoryLocationBased();
    void colorizeRigidNeighborhoodBased();
    void colorizePositionBased(int component);
    void colorizeParticleTypeBased();
    void colorizeSurfaceArea();
    void colorizeHiddenParticles();
    virtual void colorizeDivergenceBased();
    virtual void colorizeVorticityBased();
    virtual void colorizeTemperatureBased();
    virtual void colorizeDensityBased();
    virtual void colorizeCSSGradientBased(std::optional<int> component);
    virtual void colorizeYPlusBased();
    virtual void colorizeSurfaceParticles();

    void addColoringProperties();
    void updateColorRangePropertyVisibility();
    void updateColorPropertyVisibility();
    ParticleColoring coloring() const { return m_coloring; }
    void setColoring(ParticleColoring mode);
    virtual void updateColorGradientUnit();
    Constants::ReturnType setColor(const Color32& color) override;
    bool renderOnlyInRange() const { return m_renderOnlyInRange; }
    void setRenderOnlyInRange(bool only);
    bool renderInactiveParticles() const { return m_renderInactiveParticles; }
    void setRenderInactiveParticles(bool render);
    virtual void onColoringChanged();
    bool showColorGradient() const override;
    bool isVisible() const override;
    virtual bool densityBasedTransparency() const { return false; }
    bool automaticRange() const { return m_setColorMapperRange; }
    void setAutomaticRange(bool automatic);
    double minColoringRange() const { return m_colorMapper.m_keys[0].m_value; }
    void setMinColoringRange(double value) { setKeyValue(0, value); }
    double midColoringRange() const { return m_colorMapper.m_keys[1].m_value; }
    void setMidColoringRange(double value) { setKeyValue(1, value); }
    double maxColoringRange() const { return m_colorMapper.m_keys[2].m_value; }
    void setMaxColoringRange(double value) { setKeyValue(2, value); }
    Color32 minRangeColor() const { return m_colorMapper.m_keys[0].m_color; }
    void setMinRangeColor(const Color32& color) { setKeyColor(0, color); }
    Color32 midRangeColor() const { return m_colorMapper.m_keys[1].m_color; }
    void setMidRangeColor(const Color32& color) { setKeyColor(1, color); }
    Color32 maxRangeColor() const { return m_colorMapper.m_keys[2].m_color; }
    void setMaxRangeColor(const Color32& color) { setKeyColor(2, color); }
    double coloringExponent() const { return m_colorMapper.m_exponent; }
    void setColoringExponent(double exponent);
    void setMinMaxVelocity(double minimum, double maximum)
    {
        m_minVelocity = minimum;
        m_maxVelocity = maximum;
    }
    void setMinMaxPressure(double minimum, double maximum)
    {
        m_minPressure = minimum;
        m_maxPressure = maximum;
    }

    DeletedParticlesSerializer* getDeletedParticlesSerializer() const { return m_deletedParticles.get(); }
    /// Particles deleted by the solver so far; the collider adds those it removes for invalid positions.
    std::uint64_t numDeletedParticles() const { return m_numDeletedParticles; }
    void addDeletedParticles(std::uint64_t count) { m_numDeletedParticles += count; }
    /// Logs one warning when particles were deleted since the last report (the saved frame's), naming how many
    /// and why: a script running the scene sees it in its output. Once per frame, nothing when none were.
    void reportDeletedParticles(const SceneState& state);
    /// Collective on every worker of a distributed run, for a scene solver with a worker object, before its frame
    /// is saved: sums the workers' deletions (the count and the new records by criterion), which the report of
    /// worker 0 then tells of instead of its own worker's.
    void sumDeletedParticlesOverWorkers();
    /// The neighbour lists match the particle order; a tree rebuild clears it, the collision query sets it.
    bool neighborsReady() const { return m_neighborsReady; }
    void setNeighborsReady(bool ready) { m_neighborsReady = ready; }
    ParticleHistory* getParticleHistory() const { return m_particleHistory.get(); }
    Storage::StorageItem<Storage::ModelFramePathValues>* frameDataStorageItem() const { return m_frameDataItem; }
    Storage::StorageItem<Storage::ViewFramePathValues>* csvStorageItem() const { return m_csvItem; }
    /// The eight statistic items in registration order; null before registerStatistics.
    const std::vector<StatisticRegisterItemBase*>& statisticItems() const { return m_statisticItems; }

    ParticleEmitterSlot::Input& particleEmitterInputSlot() { return m_particleEmitterInput; }
    ParticlePostProcessorSlot::Output& particlesOutputSlot() { return m_particlesOutput; }
    ParticleSpacingSlot::Output& particleSpacingOutputSlot() { return m_particleSpacingOutput; }
    ParticleSpacingSlot::Input& particleSpacingInputSlot() { return m_particleSpacingInput; }
    FluidRefinementSlot::Input& fluidRefinementInputSlot() { return m_fluidRefinementInput; }
    FluidRefinementSlot::Output& fluidRefinementOutputSlot() { return m_fluidRefinementOutput; }
    FluidRefinementDomainSlot::Input& refinementDomainInputSlot() { return m_refinementDomainInput; }
    ParticleDeletionSlot::Output& deletedParticlesOutputSlot() { return m_deletedParticlesOutput; }

    /// Ascending indices of the particles with neighbours on other workers (rebuilt after each neighbour search).
    std::vector<std::uint32_t> m_borderParticleIndices;
    /// The particle columns and the per-particle state bytes ("Flags"), for the collider's domain pass.
    BufferSet& particleColumns() { return m_particles; }
    std::uint8_t* particleStates() { return m_flags.data(); }
    /// The solver's position in its collider's fluid list, written by the collider.
    std::uint32_t m_colliderIndex = 0;
    /// The coarsest solver of the solver's fluid-refinement chain; the solver itself until the chain is known.
    ParticleSolver* m_phaseMaster = this;
    /// Set when particles arrived or the scene advanced since the frame data was last saved.
    bool m_frameDataDirty = false;
    /// Set by a one-time source that emitted into the solver; cleared when results are gathered.
    bool m_oneTimeEmission = false;
    /// Consulted by the frame writer before each column: returns once the column's items before the given index
    /// are in place, with their number. Empty: every column is complete. The result gathering replaces it while
    /// columns are still arriving.
    BufferSet::StreamAvailability m_columnAvailability;

    // Fluid refinement.
    /// Whether the solver refines and simplifies continuously; none does here.
    virtual bool supportsContinuousRefinement() const { return false; }
    virtual std::int32_t getActualStepsBetweenSimplifications() const { return m_stepsBetweenSimplifications; }
    /// Stores the steps without synchronising the chain (for drivers and tests).
    void setActualStepsBetweenSimplifications(std::int32_t steps) { m_stepsBetweenSimplifications = steps; }

Q_SIGNALS:
    void spacingChanged(double spacing);
    void radiusChangedSignal(double radius);

protected:
    /// Exchanges a 4-byte value with every other worker (rank-ordered pairs) and keeps the maximum.
    static std::uint32_t maximumOverWorkers(std::uint32_t value, const std::string& context);
    template <class T>
    void storeAndSynchronize(T& member, T value);
    bool columnIsPersistent(const char* name) const;
    void setColumnPersistent(const char* name, bool persistent);
    void setKeyValue(std::size_t key, double value);
    void setKeyColor(std::size_t key, const Color32& color);
    /// The slot callbacks of the spacing and refinement links (set up by the constructor).
    void installConnectionCallbacks();
    /// Creates the worker object "<name>_local" and the remote solver "<name>_remote" of a distributed run.
    void createMpiCompanions();
    void onFluidRefinementInputChanged();
    void onFluidRefinementOutputChanged();
    /// The solver's index of a property name; "Did not find property <name>." otherwise.
    int propertyIndexOrThrow(const QString& name) const;
    /// Frame data helpers (particle_solver_frame_data.cpp): the flags older frames kept in the IDs, the deleted
    /// count that the statistics history recorded at a time, and the spread of a loaded frame over the workers.
    void convertLegacyFrameIds();
    /// Resets the enabled columns the frame just read did not fill to their defaults and lists them
    /// (columnsNotInLoadedFrame).
    void resetColumnsNotInFrame();
    std::uint64_t deletedParticlesAt(double time) const;
    void spreadLoadedFrame();
    void filterLoadedFrameByDomain(ParticleSolver& worker);

    double m_opacity = 1.0;

    ParticleEmitterSlot::Input m_particleEmitterInput;
    ParticleDeletionSlot::Output m_deletedParticlesOutput;
    ParticlePostProcessorSlot::Output m_particlesOutput;
    ParticleSpacingSlot::Output m_particleSpacingOutput;
    ParticleSpacingSlot::Input m_particleSpacingInput;
    FluidRefinementSlot::Input m_fluidRefinementInput;
    FluidRefinementSlot::Output m_fluidRefinementOutput;
    FluidRefinementDomainSlot::Input m_refinementDomainInput;

    BufferSet m_particles;
    BufferSet::TypedBufferRef<unsigned int> m_ids;
    BufferSet::TypedBufferRef<std::uint8_t> m_flags;
    BufferSet::TypedBufferRef<Math::vec3f> m_velocities;
    BufferSet::TypedBufferRef<Math::vec3f> m_accelerations;
    BufferSet::TypedBufferRef<Color32> m_colors;
    bool m_simulationBuffersAdded = false;
    bool m_orderFrameDataById = false;
    std::vector<std::string> m_columnsNotInLoadedFrame;

    Storage::StorageItem<Storage::ModelFramePathValues>* m_frameDataItem = nullptr;
    Storage::StorageItem<Storage::ViewFramePathValues>* m_csvItem = nullptr;

    double m_spacing = 0.02;
    unsigned int m_nextParticleId = 0;
    double m_maxVelocity = 0.0;
    double m_maxAcceleration = 0.0;
    double m_minVelocity = 0.0;
    double m_minPressure = 0.0;
    double m_maxPressure = 0.0;
    double m_maxTimestep = 0.0;
    double m_cfl = 1.0;
    SolverDimension m_solverDimension = ThreeDimensional;
    bool m_useCompression = true;
    double m_allowedCompressionError = 0.02;
    CFLViolationHandling m_onCFLViolation = DeleteParticles;
    double m_cflViolationNumber = 1.0;
    bool m_writebackCompression = false;
    std::int32_t m_stepsBetweenSimplifications = 200;
    double m_mergeMaxVelDeviation = 5.0;
    double m_mergeMaxRelativeVelDeviation = 20.0;
    double m_minParticleDiameterForMerging = 30.0;
    double m_maxParticleDiameterForMerging = 90.0;
    double m_refineToTransitionLevelThreshold = 0.04;
    bool m_enableAutoRefinement = false;
    double m_refineDensityThreshold = 0.7;
    double m_refineDensityGradientThreshold = 0.4;
    double m_deterministicMode = 0.0;
    bool m_renderOnlyInRange = false;
    bool m_renderInactiveParticles = true;
    std::int32_t m_maximumParticleVBOSize = 67108864;
    std::vector<int> m_multiphaseProperties;
    std::map<int, std::vector<std::function<void()>>> m_multiresProperties;
    std::set<int> m_multiresExclusions;
    /// Set while another solver's synchronisation writes one of this solver's properties.
    bool m_synchronizing = false;
    bool m_refinementNotice = false;
    ParticleSolver* m_mpiRemoteObject = nullptr;
    ParticleSolver* m_associatedMpiWorkerObject = nullptr;
    ParticleSolver* m_mpiSceneSolver = nullptr;
    /// Particles deleted by the solver so far.
    std::uint64_t m_numDeletedParticles = 0;
    /// The deleted count and deletion records the run's output has already told of.
    std::uint64_t m_reportedDeletedParticles = 0;
    std::size_t m_reportedDeletionRecords = 0;
    /// The deletions of all workers (sumDeletedParticlesOverWorkers): the count so far, and by criterion those of
    /// the records not reported yet. `m_summedDeletionRecords` is where this worker's own new records start.
    struct WorkerDeletions
    {
        std::uint64_t m_total = 0;
        std::array<std::uint64_t, 3> m_byCriterion {};
    };
    std::optional<WorkerDeletions> m_workerDeletions;
    std::size_t m_summedDeletionRecords = 0;
    std::unique_ptr<DeletedParticlesSerializer> m_deletedParticles;
    std::unique_ptr<ParticleHistory> m_particleHistory;
    SolverParticleSynchronizer m_synchronizer;
    /// Particles of this solver over all workers, filled by the count reduction.
    std::uint64_t m_globalNumParticles = 0;
    std::uint64_t m_globalNumUnscriptedParticles = 0;
    std::uint64_t m_numUnscriptedParticles = 0;
    bool m_neighborsReady = false;
    bool m_mixedSpacing = false;
    ProgressInterface* m_positionShiftProgress = nullptr;
    ParticleColoring m_coloring = VelocityBased;
    std::vector<StatisticRegisterItemBase*> m_statisticItems;
};

} // namespace Merix::Core

#define MERIX_PARTICLE_SOLVER_PARTS
#include "core/solvers/particle_solver_impl.h"
