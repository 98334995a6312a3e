#pragma once

#include "core/objects/connections.h"
#include "core/objects/spatial.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace Merix::Core {

class ParticleSolver;
class StatisticRegisterItemBase;

/// Base of the domains and boundary planes of the simulation manager; the collider takes them as
/// simulation boundaries and asks them, particle by particle, what happens to fluid particles.
class SimulationDomainBoundary : public Spatial
{
    Q_OBJECT
    Q_PROPERTY(ActionType actionToPerform READ actionToPerform WRITE setActionToPerform)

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
    /// "DeletionDomain" output towards solids, "RefinementDomain" output towards fluid solvers.
    DeletionDomainSlot::Output& deletionDomainOutputSlot() { return m_deletionDomainSlot; }
    FluidRefinementDomainSlot::Output& refinementDomainOutputSlot() { return m_refinementDomainSlot; }
    /// The volume this domain deleted since construction or reset, in cubic metres.
    double deletedVolume() const { return m_deletedVolume; }

    ActionType actionToPerform() const { return m_actionToPerform; }
    void setActionToPerform(ActionType action) { m_actionToPerform = action; }
    const Math::vec3d& scriptedParticleVelocity() const { return m_scriptedParticleVelocity; }
    void setScriptedParticleVelocity(const Math::vec3d& velocity) { m_scriptedParticleVelocity = velocity; }

    bool handlesFluids() const { return m_actionToPerform != deleteRigidParticles; }
    bool handlesRigids() const { return (m_actionToPerform & 2) != 0; }

    /// Readies the domain for position queries; the collider calls it once per handled fluid and step.
    virtual void prepareDomainQueries() { }
    /// Whether the domain acts on a particle at `position` moving with `velocity`; none in the base.
    virtual bool toBeHandled(const Math::vec3f& position, Math::vec3f& velocity) const;
    /// The domain's verdict: `ignore` when not handled, else by the configured action (a scripted velocity
    /// is written into `velocity`).
    virtual ActionTypeReturnValue handledByBoundaryDomain(const Math::vec3f& position, Math::vec3f& velocity) const;
    /// Lower wins; 1 in the base.
    virtual int priority(ActionTypeReturnValue result) const;
    /// The domain's bookkeeping of the particles of `fluid` it scripted and deleted in a step: the counts become
    /// volumes (times the fluid's particle volume) and go into the volume statistics, zeros included.
    virtual void postProcessParticleHandling(ParticleSolver* fluid, unsigned long scripted, unsigned long deleted);

    /// The verdict of `domains` about one particle and the index of the deciding domain (-1 when none
    /// decided): deleting domains and the others keep separate records, and the deletion wins ties.
    static std::pair<ActionTypeReturnValue, int> handledByBoundaryDomains(
        const std::vector<SimulationDomainBoundary*>& domains, const Math::vec3f& position, Math::vec3f& velocity);
    /// Whether `domains` delete a particle at `position`; a lower-priority veto of any kind keeps it.
    static bool isDeletedByDomains(const std::vector<SimulationDomainBoundary*>& domains, const Math::vec3f& position);

protected:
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
