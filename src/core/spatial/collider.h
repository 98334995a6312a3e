#pragma once

#include "core/objects/node.h"
#include "core/parallel/sort.h"
#include "core/spatial/particle_collider_interface.h"
#include "core/spatial/rigid_resampling_listener.h"
#include "core/utility/aabb.h"
#include "core/utility/constants.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace Merix::Core {

class ParticleSolver;
class RigidParticleSubsampling;
class SimulationDomainBoundary;
class Spatial;
class SphRigid;
class StatisticRegisterItemBase;

/// The scene's neighbour search over liquids, solids and simulation boundaries. Objects subscribe by kind;
/// the collider runs the per-step sequence (world transforms, active boundary cells, domain boundaries, tree
/// construction, collision query) and leaves the trees and the neighbour lists to its subclass.
class Collider : public Node, public RigidResamplingListener
{
    Q_OBJECT
    // The first two act on the process-wide sorting singleton: they have no storage in the collider.
    Q_PROPERTY(Merix::Core::Sort::SortingMethod sortingMethod READ sortingMethod WRITE setSortingMethod)
    Q_PROPERTY(bool validateSorting READ validateSorting WRITE setValidateSorting)
    Q_PROPERTY(int rigidNeighborsPreAllocSize MEMBER m_rigidNeighborsPreAllocSize)
    Q_PROPERTY(bool optimizedDensityUpdate MEMBER m_optimizedDensityUpdate)

public:
    /// How much of a collider step runs.
    struct ColliderUpdateFlags
    {
        /// Hand fluid particles to their MPI workers first; forces a rebuild.
        bool m_mpiPartitioning = false;
        /// Passed to the MPI partitioning.
        bool m_loadBalancing = false;
        /// Apply the domain boundaries in this step.
        bool m_updateSimulationBoundaries = false;
    };

    /// The mask of a simulation step and of a post-processing update.
    static constexpr std::uint32_t kSimulationMask = 0xFFFFFFFFu;
    static constexpr std::uint32_t kPostprocessingMask = 2u;
    /// Where the steps counter stops.
    static constexpr std::int32_t kMaxStepsSinceSimplification = 2147483647;

    /// Sets the sorting singleton to FullyParallelSort without validation; the collider is not listed among
    /// the scene's objects for scripts.
    explicit Collider(const QString& name = QString());
    /// Takes the statistics it registered off its scene, so that a replacing collider can register them.
    ~Collider() override;

    /// Keeps the first scene, and registers the statistics on it; later calls change nothing.
    void setScene(Scene* scene) override;

    /// Resets the step state: the next step rebuilds its lists and trees and runs a collision query.
    void reset();
    /// What a run's start does to the collider, keeping the steps counter (which a run's start reads from the
    /// statistics): a run rebuilds at every frame it saves, so that a run that goes on from a stored frame meets
    /// the trees and the particle order the run that wrote it met.
    void restartAtSavedFrame();
    /// What a run from the first frame does besides reset: the lazily sampled solids' cells as before any step chose
    /// them, so that every such run starts as the first one did. Nothing without lazy sampling.
    virtual void restartLazySampling() { }

    // Settings, statistics and memory.
    static Sort::SortingMethod sortingMethod();
    static void setSortingMethod(Sort::SortingMethod method);
    static bool validateSorting();
    static void setValidateSorting(bool validate);
    std::int32_t rigidNeighborsPreAllocSize() const { return m_rigidNeighborsPreAllocSize; }
    bool optimizedDensityUpdate() const { return m_optimizedDensityUpdate; }
    void addProperties() override;
    bool exposedToPython() const override { return false; }
    /// "Collider: Memory", "Collider: MPI Partitioning" and the hidden steps counter, on the scene; nothing
    /// without a scene.
    void registerStatistics() override;
    /// Restores the steps counter from the bits of `owner`'s statistic prefix + "m_NumStepsSinceLastSimplification"
    /// at `time` (0 when nothing was recorded).
    void loadStatistics(float time, const std::string& prefix, Object* owner);
    /// Adds "id pairs": the capacity of the process-wide reorder list.
    Utility::MemoryConsumption memoryConsumption() const override;
    StatisticRegisterItemBase* mpiPartitioningTimingStatistic() const { return m_mpiPartitioningTimingStatistic; }
    StatisticRegisterItemBase* numStepsSinceLastSimplificationStatistic() const
    {
        return m_numStepsSinceLastSimplificationStatistic;
    }
    /// Logs the steps counter with its 32 bits as the bits of the float value, as loadStatistics reads it.
    void logNumStepsSinceLastSimplification();
    /// Where solid boundary densities are updated; everywhere until the subclass narrows it.
    const AABB& fluidBoundingBox() const { return m_fluidBoundingBox; }

    virtual bool init(Constants::InitMode mode) = 0;
    virtual void update(double time) = 0;
    virtual bool doPreprocess() = 0;
    virtual bool doPostprocess() = 0;
    /// Constants::ObjectType flags of the kinds the collider takes.
    virtual int inputObjectTypes() const = 0;
    /// Forgets what the collider keeps of `object` (a fluid or a boundary-particle cell that goes).
    virtual bool removeEntries(ParticleColliderInterface* object) = 0;
    /// A fluid solver, a solid or a domain boundary by `type`; false for other kinds, null objects and
    /// objects of another class. Domains are not checked for duplicates.
    bool subscribeObject(Constants::ObjectType type, Spatial* object);
    /// True whenever the object is of the kind's class, subscribed or not; every copy of a domain goes.
    bool unsubscribeObject(Constants::ObjectType type, Spatial* object);
    /// Subscribes this collider's fluids and domain boundaries to `other`; solids are not copied.
    virtual void copyColliderValues(Collider* other);

    virtual void addFluidToCollider(ParticleSolver* solver);
    virtual void addRigidToCollider(SphRigid* rigid);
    virtual void removeFluidFromCollider(ParticleSolver* solver);
    /// Also sets the update flags for a solid that was never subscribed.
    virtual void removeRigidFromCollider(SphRigid* rigid);
    /// Solids call it when their boundary particles were resampled.
    void notifyResampling(SphRigid* rigid) override;
    /// The cell's clearance over four times its bounding radius; smaller is more relevant.
    double getSamplingRelevanceMetric(const RigidParticleSubsampling& cell) const override;
    virtual void onUpdatedActiveRigidSamplings() { }

    void resetFluidColliderStatus(ParticleSolver* solver);
    static void resetRigidColliderStatus(ParticleColliderInterface* cell)
    {
        cell->m_neighborsOutdated = false;
        cell->m_neighborsCached = false;
        cell->m_isActive = false;
        cell->m_positionsConsistent = false;
        cell->m_sortingConsistent = false;
        cell->m_mpiRedistributionRequested = false;
    }
    /// The solver's position among the fluids; 0 also when it is not subscribed.
    std::uint32_t solverNumber(const ParticleSolver* solver) const;

    void resetFluidRelatedFlags() { m_fluidThermalInteraction = false; }
    void setFluidRelatedFlags(const ParticleSolver& solver);
    virtual void resetRigidRelatedFlags();
    /// Notes a wetting film ("filmMax" non-zero, NaN included) and heat exchange of the cell's solid; flags are
    /// only ever set here.
    virtual void setRigidRelatedFlags(RigidParticleSubsampling& cell);
    bool rigidFilmActive() const { return m_rigidFilmActive; }
    bool rigidThermalInteraction() const { return m_rigidThermalInteraction; }

    /// Empties the own and external neighbour lists of every particle of `object`, keeping the vectors' lengths.
    static void clearCachedNeighbors(ParticleColliderInterface* object);

    // The step.
    /// The collider step and, when it rebuilt or the time is new, the collision query.
    void updateNeighbors(double time, const ColliderUpdateFlags& flags);
    /// The collider step; true when the trees were constructed.
    bool updateColliderGrid(std::uint32_t mask, double time, const ColliderUpdateFlags& flags);
    /// The collider step of a simulation step: on several workers (`distributed`) the partitioning first, which
    /// balances the load unless `loadBalancing` is false.
    bool updateGridForSimulation(double time, bool distributed, bool loadBalancing = true);
    bool updateGridForPostprocessing(double time);
    void updateObjectsWorldTransform();
    bool allEntitiesSynchronized(std::uint32_t mask) const;
    void updateActiveRigidSamplings(std::uint32_t mask);
    /// Hands fluid particles to the MPI workers owning their positions; nothing until runs are distributed.
    void updateMpiPartitioning(bool loadBalancing);
    /// Applies the domain boundaries to the fluid particles, refines the fluids that need it, counts steps towards
    /// the next simplification and marks the solids' boundary particles their moving domains delete (bit 31).
    void updateSimulationBoundaries();

    /// Moves the entries for which `lazy` answers true to the front by the two-index partition (the order
    /// inside each group is not kept) and returns their number.
    template <class T, class Pred>
    static std::size_t partitionLazyFirst(std::vector<T>& entries, Pred lazy);

    const std::vector<ParticleSolver*>& fluids() const { return m_fluids; }
    const std::vector<SphRigid*>& rigids() const { return m_rigids; }
    const std::vector<SphRigid*>& activeRigids() const { return m_activeRigids; }
    const std::vector<RigidParticleSubsampling*>& activeRigidSamplings() const { return m_activeRigidSamplings; }
    const std::vector<SimulationDomainBoundary*>& simulationBoundaries() const { return m_domainBoundaries; }
    std::size_t numLazyActiveRigidSamplings() const { return m_numLazyActiveRigidSamplings; }

    /// A particle object asks for the next grid update to run (its positions or order changed).
    void requestUpdate() { m_updateRequired = true; }
    bool updateRequired() const { return m_updateRequired; }
    std::uint32_t lastUpdateMask() const { return m_lastUpdateMask; }
    double lastCollisionQueryTime() const { return m_lastCollisionQueryTime; }
    bool activeRigidSamplingsOutdated() const { return m_activeRigidSamplingsOutdated; }
    /// What notifyResampling raises, for solids that are not subscribed by type: the active samplings are
    /// rebuilt and the cached solid data is refreshed at the next update.
    void markRigidSamplingsOutdated()
    {
        m_updateRequired = true;
        m_activeRigidSamplingsOutdated = true;
    }
    std::int32_t numStepsSinceLastSimplification() const { return m_numStepsSinceLastSimplification; }
    void setNumStepsSinceLastSimplification(std::int32_t steps) { m_numStepsSinceLastSimplification = steps; }
    bool simplificationDue() const { return m_simplificationDue; }
    void clearSimplificationDue() { m_simplificationDue = false; }
    bool fluidThermalInteraction() const { return m_fluidThermalInteraction; }

protected:
    /// Registers `items` to be taken off the scene again when the collider goes.
    void keepSceneStatistics(std::initializer_list<StatisticRegisterItemBase*> items);

    virtual void resetSpecificContent() = 0;
    /// Builds or refits the trees.
    virtual bool constructGrid(double time, bool mpiPartitioning) = 0;
    /// Fills the neighbour lists.
    virtual void collisionQuery(double time) = 0;

    std::vector<ParticleSolver*> m_fluids;
    std::vector<SphRigid*> m_rigids;
    std::vector<SphRigid*> m_activeRigids;
    std::vector<RigidParticleSubsampling*> m_activeRigidSamplings;
    bool m_activeRigidSamplingsOutdated = true;
    std::vector<SimulationDomainBoundary*> m_domainBoundaries;
    std::size_t m_numLazyActiveRigidSamplings = 0;
    bool m_activeRigidSamplingsChanged = true;
    bool m_updateRequired = false;
    /// No operation reads it.
    std::int32_t m_rigidNeighborsPreAllocSize = 16;
    double m_lastCollisionQueryTime = -1.0;
    bool m_rigidFilmActive = false;
    bool m_rigidThermalInteraction = false;
    bool m_fluidThermalInteraction = false;
    AABB m_fluidBoundingBox { Math::vec3f(-9999999.0f, -9999999.0f, -9999999.0f),
        Math::vec3f(9999999.0f, 9999999.0f, 9999999.0f) };
    bool m_optimizedDensityUpdate = true;
    std::uint32_t m_lastUpdateMask = 0;
    /// Saturates at kMaxStepsSinceSimplification.
    std::int32_t m_numStepsSinceLastSimplification = 0;
    bool m_simplificationDue = false;
    /// Owned by the scene's statistics.
    StatisticRegisterItemBase* m_mpiPartitioningTimingStatistic = nullptr;
    StatisticRegisterItemBase* m_numStepsSinceLastSimplificationStatistic = nullptr;

private:
    /// Part of updateSimulationBoundaries: the domain pass over one fluid. Returns the particles marked for
    /// refinement.
    std::size_t applyDomainsToFluid(ParticleSolver* fluid, bool distributed);
    /// Part of updateSimulationBoundaries: bit 31 of the boundary particles of the active solids.
    void applyDomainsToSolids();
    /// Every item this collider registered on its scene, the memory statistic included.
    std::vector<const StatisticRegisterItemBase*> m_sceneStatistics;
    /// Scratch of the solids' domain pass: per chunk, whether a mark changed; its capacity is kept.
    std::vector<std::uint8_t> m_chunkMarksChanged;
};

template <class T, class Pred>
std::size_t Collider::partitionLazyFirst(std::vector<T>& entries, Pred lazy)
{
    std::size_t front = 0;
    std::size_t back = entries.size();
    while (front < back) {
        if (lazy(entries[front])) {
            ++front;
            continue;
        }
        while (back > front + 1 && !lazy(entries[back - 1]))
            --back;
        if (back <= front + 1)
            break;
        std::swap(entries[front], entries[back - 1]);
        --back;
        ++front;
    }
    return front;
}

} // namespace Merix::Core
