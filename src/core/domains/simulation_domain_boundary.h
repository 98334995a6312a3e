#pragma once

#include "core/objects/connections.h"
#include "core/objects/spatial.h"
#include "core/utility/dirty_flag.h"
#include "core/utility/math/vec.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace Merix::Core {

class ParticleSolver;
class StatisticRegisterItemBase;

/// Base of the domains and boundary planes of the simulation manager; the collider takes them as
/// simulation boundaries and asks them, a block of particles at a time, what happens to fluid particles.
class SimulationDomainBoundary : public Spatial
{
    Q_OBJECT
    Q_PROPERTY(ActionType actionToPerform READ actionToPerform WRITE setActionToPerform)
    Q_PROPERTY(
        Merix::Math::vec3d scriptedParticleVelocity READ scriptedParticleVelocity WRITE setScriptedParticleVelocity)
    Q_PROPERTY(
        double scriptedParticleVelocityX READ scriptedParticleVelocityX WRITE setScriptedParticleVelocityX STORED false)
    Q_PROPERTY(
        double scriptedParticleVelocityY READ scriptedParticleVelocityY WRITE setScriptedParticleVelocityY STORED false)
    Q_PROPERTY(
        double scriptedParticleVelocityZ READ scriptedParticleVelocityZ WRITE setScriptedParticleVelocityZ STORED false)

public:
    /// The configured action.
    enum ActionType : std::int32_t {
        deleteFluidParticles = 1,
        deleteRigidParticles = 2,
        deleteAll = 3,
        scriptFluidVelocity = 4,
        refine_level1 = 5,
        refine_level2 = 6,
    };
    Q_ENUM(ActionType)
    /// The verdict about one particle; lower values win ties of priority.
    enum ActionTypeReturnValue : std::int32_t { deleteParticles = 1, refine = 2, scriptVelocity = 3, ignore = 4 };
    Q_ENUM(ActionTypeReturnValue)

    explicit SimulationDomainBoundary(PluginFactory* factory = nullptr);
    ~SimulationDomainBoundary() override;

    /// "Deleted Volume" (cumulative and per step) and "Scripted Volume".
    void registerStatistics() override;
    /// "actionToPerform" and "scriptedParticleVelocity" after the placed object's own.
    void addProperties() override;
    /// "Condition" below "General", "Velocity Condition" below "Condition".
    void addPropertyGroups() override;
    using Spatial::addPropertyGroups;
    /// "Velocity Condition" is enabled only while the action scripts velocities.
    void enableDisableSubgroups();
    /// Outside a run the deleted total is read back from the recorded cumulative statistic at the state's time;
    /// during a run the total is the run's own.
    Constants::ReturnType loadFrameData(const SceneState& state) override;
    /// The deleted total returns to zero.
    void reset() override;
    /// "DeletionDomain" output towards solids, "RefinementDomain" output towards fluid solvers.
    DeletionDomainSlot::Output& deletionDomainOutputSlot() { return m_deletionDomainSlot; }
    FluidRefinementDomainSlot::Output& refinementDomainOutputSlot() { return m_refinementDomainSlot; }
    /// The volume this domain deleted since construction or reset, in cubic metres.
    double deletedVolume() const { return m_deletedVolume; }

    /// Raised by every write of the domain's own settings (also with an unchanged value) and by setBehavior:
    /// solids that clipped their sampling with the domain observe it.
    DirtyFlag& dirtyFlag() { return m_dirtyFlag; }
    /// The behaviour of the node, then the change flag.
    Constants::ReturnType setBehavior(NodeState state) override;

    ActionType actionToPerform() const { return m_actionToPerform; }
    /// Also switches the "Velocity Condition" group.
    void setActionToPerform(ActionType action);
    const Math::vec3d& scriptedParticleVelocity() const { return m_scriptedParticleVelocity; }
    void setScriptedParticleVelocity(const Math::vec3d& velocity)
    {
        m_scriptedParticleVelocity = velocity;
        m_dirtyFlag.setDirty();
    }
    double scriptedParticleVelocityX() const { return m_scriptedParticleVelocity[0]; }
    double scriptedParticleVelocityY() const { return m_scriptedParticleVelocity[1]; }
    double scriptedParticleVelocityZ() const { return m_scriptedParticleVelocity[2]; }
    void setScriptedParticleVelocityX(double x) { setScriptedParticleVelocityComponent(0, x); }
    void setScriptedParticleVelocityY(double y) { setScriptedParticleVelocityComponent(1, y); }
    void setScriptedParticleVelocityZ(double z) { setScriptedParticleVelocityComponent(2, z); }

    bool handlesFluids() const { return m_actionToPerform != deleteRigidParticles; }
    bool handlesRigids() const { return (m_actionToPerform & 2) != 0; }

    /// Readies the domain for position queries; the collider calls it once per handled fluid and step.
    virtual void prepareDomainQueries() { }
    /// Whether the domain acts on a particle at `position` moving with `velocity`; none in the base.
    virtual bool toBeHandled(const Math::vec3f& position, Math::vec3f& velocity) const;
    /// The domain's verdict: `ignore` when not handled, else by the configured action (a scripted velocity
    /// is written into `velocity`).
    virtual ActionTypeReturnValue handledByBoundaryDomain(const Math::vec3f& position, Math::vec3f& velocity) const;
    /// Lower wins; 1 in the base. Depends on the result alone while a particle pass runs.
    virtual int priority(ActionTypeReturnValue result) const;
    /// `handledByBoundaryDomain` and the priority of its verdict in one call, so that the per-particle arbitration
    /// makes one call per domain. The base asks the two; a class that overrides either overrides this too.
    virtual ActionTypeReturnValue handledByBoundaryDomainWithPriority(
        const Math::vec3f& position, Math::vec3f& velocity, int& priority) const;

    /// The block form of `toBeHandled` for `count` particles: `handled[j]` becomes 1 when the domain acts on the
    /// particle at `positions[j]` moving with `velocities[j]`, else 0. The base asks `toBeHandled` particle by
    /// particle; a shape overrides it with a loop that makes no virtual call.
    virtual void toBeHandledBlock(
        const Math::vec3f* positions, const Math::vec3f* velocities, std::size_t count, std::uint8_t* handled) const;
    /// The block form of `handledByBoundaryDomain` for `count` particles: `results[j]` becomes the verdict about
    /// particle j and, where it is `scriptVelocity`, `scriptedVelocities[j]` the velocity it scripts (other entries
    /// are left alone). The base tests the block through `toBeHandledBlock` and applies the configured action; a
    /// class that overrides `handledByBoundaryDomain` overrides this too.
    virtual void handledByBoundaryDomainBlock(const Math::vec3f* positions, const Math::vec3f* velocities,
        std::size_t count, std::uint8_t* results, Math::vec3f* scriptedVelocities) const;
    /// The domain's bookkeeping of the particles of `fluid` it scripted and deleted in a step: the counts become
    /// volumes (times the fluid's particle volume) and go into the volume statistics, zeros included. The base is
    /// recordHandledVolumes with the fluid's particle volume, defined with the collider that hands the particles
    /// over (collision/collider.cpp), which reads the solvers.
    virtual void postProcessParticleHandling(ParticleSolver* fluid, unsigned long scripted, unsigned long deleted);

    /// The verdict of `domains` about one particle and the index of the deciding domain (-1 when none
    /// decided): deleting domains and the others keep separate records, and the deletion wins ties.
    static std::pair<ActionTypeReturnValue, int> handledByBoundaryDomains(
        const std::vector<SimulationDomainBoundary*>& domains, const Math::vec3f& position, Math::vec3f& velocity);
    /// The particles of one block of the arbitration.
    static constexpr std::size_t kBlockSize = 256;
    /// What the block arbitration reads of `domains`, resolved once per particle pass (`priority` must not change
    /// while the pass runs). A verdict r of priority p becomes the rank 8 * (place of p among the pass's
    /// priorities) + r, so one comparison of ranks orders by priority and then by result.
    class BlockArbitration
    {
    public:
        explicit BlockArbitration(const std::vector<SimulationDomainBoundary*>& domains);

        /// The verdicts about one block of particles, with the working space of the arbitration; one per thread.
        struct Block
        {
            /// Per particle: the verdict, the index of the deciding domain and, where the verdict is
            /// `scriptVelocity`, the velocity it scripts.
            std::array<std::uint8_t, kBlockSize> results;
            std::array<std::int32_t, kBlockSize> winners;
            std::array<Math::vec3f, kBlockSize> scriptedVelocities;
            std::array<std::int32_t, kBlockSize> deletionRank;
            std::array<std::int32_t, kBlockSize> otherRank;
            std::array<std::int32_t, kBlockSize> deletionIndex;
            std::array<std::int32_t, kBlockSize> otherIndex;
            std::array<std::uint8_t, kBlockSize> verdicts;
            std::array<Math::vec3f, kBlockSize> verdictVelocities;
        };

        /// `handledByBoundaryDomains` for `count` (at most kBlockSize) particles at once, one block call per
        /// domain, into `block`. Returns whether any verdict is other than `ignore`.
        bool handle(const Math::vec3f* positions, const Math::vec3f* velocities, std::size_t count, Block& block) const;

    private:
        struct Query
        {
            const SimulationDomainBoundary* domain = nullptr;
            bool deleting = false;
            /// Whether an `ignore` of this domain never replaces a record.
            bool ignoreKeepsRecords = false;
            std::array<std::int32_t, 5> rank {};
        };
        std::vector<Query> m_queries;
        std::int32_t m_initialRank = 0;
        /// With a single domain its verdict decides alone: the final verdict and winner per verdict (the low three
        /// bits), and whether its scripted velocities are handed on.
        std::array<std::uint8_t, 8> m_singleResult {};
        std::array<std::int32_t, 8> m_singleWinner {};
        bool m_singleHandsOnVelocities = false;
        /// Whether the single domain's verdicts 1 to 4 are final as they stand, each action's winner being 0.
        bool m_singleKeepsVerdicts = false;
    };
    /// Whether `domains` delete a particle at `position`; a lower-priority veto of any kind keeps it.
    static bool isDeletedByDomains(const std::vector<SimulationDomainBoundary*>& domains, const Math::vec3f& position);

protected:
    /// The bookkeeping of postProcessParticleHandling for particles of `particleVolume` cubic metres each.
    void recordHandledVolumes(double particleVolume, unsigned long scripted, unsigned long deleted);
    /// The verdict of the configured action about a handled particle.
    ActionTypeReturnValue handledVerdict() const
    {
        if (m_actionToPerform == scriptFluidVelocity)
            return scriptVelocity;
        if (m_actionToPerform == refine_level1 || m_actionToPerform == refine_level2)
            return refine;
        return deleteParticles;
    }
    /// The scripted velocity as the particles store it.
    Math::vec3f scriptedParticleVelocityF() const
    {
        return Math::vec3f(static_cast<float>(m_scriptedParticleVelocity[0]),
            static_cast<float>(m_scriptedParticleVelocity[1]), static_cast<float>(m_scriptedParticleVelocity[2]));
    }
    /// The configured action applied to a handled particle: its verdict, with the scripted velocity written into
    /// `velocity` where it scripts one.
    ActionTypeReturnValue applyAction(Math::vec3f& velocity) const
    {
        const ActionTypeReturnValue verdict = handledVerdict();
        if (verdict == scriptVelocity)
            velocity = scriptedParticleVelocityF();
        return verdict;
    }
    /// The block verdicts of a shape whose test `handled(j)` tells whether particle j is handled: the configured
    /// action's verdict or `ignore`, and the scripted velocity where one is scripted, in one pass.
    template <class Test>
    [[gnu::always_inline]] void writeBlockVerdicts(
        std::size_t count, std::uint8_t* results, Math::vec3f* scriptedVelocities, const Test& handled) const
    {
        const ActionTypeReturnValue verdict = handledVerdict();
        const auto handledValue = static_cast<std::uint8_t>(verdict);
        const auto ignoreValue = static_cast<std::uint8_t>(ignore);
        if (verdict == scriptVelocity) {
            const Math::vec3f scripted = scriptedParticleVelocityF();
            for (std::size_t j = 0; j < count; ++j) {
                const bool h = handled(j);
                results[j] = h ? handledValue : ignoreValue;
                if (h)
                    scriptedVelocities[j] = scripted;
            }
            return;
        }
        for (std::size_t j = 0; j < count; ++j)
            results[j] = handled(j) ? handledValue : ignoreValue;
    }

    void setScriptedParticleVelocityComponent(int axis, double value)
    {
        m_scriptedParticleVelocity[axis] = value;
        m_dirtyFlag.setDirty();
    }

    /// Declared first, so that it is destroyed last: its destructor raises the observers of solids that
    /// recorded the domain.
    DirtyFlag m_dirtyFlag;
    DeletionDomainSlot::Output m_deletionDomainSlot;
    FluidRefinementDomainSlot::Output m_refinementDomainSlot;
    ActionType m_actionToPerform = deleteAll;
    Math::vec3d m_scriptedParticleVelocity { 0.0, 0.0, 0.0 };
    double m_deletedVolume = 0.0;
    StatisticRegisterItemBase* m_deletedVolumeCumulativeStatistic = nullptr;
    StatisticRegisterItemBase* m_deletedVolumeStatistic = nullptr;
    StatisticRegisterItemBase* m_scriptedVolumeStatistic = nullptr;
};

} // namespace Merix::Core
