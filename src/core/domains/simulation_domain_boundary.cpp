#include "core/domains/simulation_domain_boundary.h"

#include "core/solvers/particle_solver.h"
#include "core/statistics/statistic_register_item.h"

namespace Merix::Core {

namespace {

struct Record
{
    int index = -1;
    int priority = 1;
    SimulationDomainBoundary::ActionTypeReturnValue result = SimulationDomainBoundary::ignore;

    bool loses(int p, SimulationDomainBoundary::ActionTypeReturnValue r) const
    {
        return p < priority || (p == priority && r < result);
    }
};

bool deletes(SimulationDomainBoundary::ActionType action)
{
    return action == SimulationDomainBoundary::deleteFluidParticles
        || action == SimulationDomainBoundary::deleteRigidParticles || action == SimulationDomainBoundary::deleteAll;
}

} // namespace

SimulationDomainBoundary::SimulationDomainBoundary(PluginFactory* factory)
    : m_deletionDomainSlot(this, this)
    , m_refinementDomainSlot(this, this)
{
    setFactory(factory);
    addBuiltInSlot(&m_deletionDomainSlot);
    addBuiltInSlot(&m_refinementDomainSlot);
}

SimulationDomainBoundary::~SimulationDomainBoundary() = default;

void SimulationDomainBoundary::registerStatistics()
{
    Spatial::registerStatistics();
    using Identifier = StatisticMetaInfo::Identifier;
    using Volume = units::volume::cubic_meters;
    m_deletedVolumeCumulativeStatistic
        = registerStatistic<Volume, float>(Identifier("Deleted Volume", StatisticType::Cumulative()), " ");
    m_deletedVolumeStatistic
        = registerStatistic<Volume, float>(Identifier("Deleted Volume", StatisticType::None()), " ");
    m_scriptedVolumeStatistic
        = registerStatistic<Volume, float>(Identifier("Scripted Volume", StatisticType::None()), " ");
}

bool SimulationDomainBoundary::toBeHandled(const Math::vec3f&, Math::vec3f&) const
{
    return false;
}

SimulationDomainBoundary::ActionTypeReturnValue SimulationDomainBoundary::handledByBoundaryDomain(
    const Math::vec3f& position, Math::vec3f& velocity) const
{
    if (!toBeHandled(position, velocity))
        return ignore;
    switch (m_actionToPerform) {
    case scriptFluidVelocity:
        velocity = Math::vec3f(static_cast<float>(m_scriptedParticleVelocity[0]),
            static_cast<float>(m_scriptedParticleVelocity[1]), static_cast<float>(m_scriptedParticleVelocity[2]));
        return scriptVelocity;
    case refine_level1:
    case refine_level2:
        return refine;
    default:
        return deleteParticles;
    }
}

int SimulationDomainBoundary::priority(ActionTypeReturnValue) const
{
    return 1;
}

void SimulationDomainBoundary::postProcessParticleHandling(
    ParticleSolver* fluid, unsigned long scripted, unsigned long deleted)
{
    const double volume = fluid->particleVolume();
    const double deletedVolume = static_cast<double>(deleted) * volume;
    const double scriptedVolume = static_cast<double>(scripted) * volume;
    m_deletedVolume += deletedVolume;
    // Before registration (a domain outside a scene) only the total is kept.
    if (!m_deletedVolumeCumulativeStatistic)
        return;
    m_deletedVolumeCumulativeStatistic->updateForAverageReduction();
    m_deletedVolumeCumulativeStatistic->logFloat(static_cast<float>(m_deletedVolume));
    m_deletedVolumeStatistic->updateForAverageReduction();
    m_deletedVolumeStatistic->logFloat(static_cast<float>(deletedVolume));
    m_scriptedVolumeStatistic->updateForAverageReduction();
    m_scriptedVolumeStatistic->logFloat(static_cast<float>(scriptedVolume));
}

std::pair<SimulationDomainBoundary::ActionTypeReturnValue, int> SimulationDomainBoundary::handledByBoundaryDomains(
    const std::vector<SimulationDomainBoundary*>& domains, const Math::vec3f& position, Math::vec3f& velocity)
{
    Record deletion;
    Record other;
    const Math::vec3f incoming = velocity;
    for (std::size_t i = 0; i < domains.size(); ++i) {
        Math::vec3f scratch = incoming;
        const ActionTypeReturnValue r = domains[i]->handledByBoundaryDomain(position, scratch);
        const int p = domains[i]->priority(r);
        const bool deleting = deletes(domains[i]->m_actionToPerform);
        Record& chosen = deleting ? deletion : other;
        if (!chosen.loses(p, r))
            continue;
        chosen = { static_cast<int>(i), p, r };
        if (!deleting)
            velocity = scratch;
    }
    if (deletion.result <= other.result)
        return { deletion.result, deletion.index };
    return { other.result, other.index };
}

bool SimulationDomainBoundary::isDeletedByDomains(
    const std::vector<SimulationDomainBoundary*>& domains, const Math::vec3f& position)
{
    if (domains.empty())
        return false;
    Record record;
    for (const SimulationDomainBoundary* domain : domains) {
        Math::vec3f scratch(0.0f, 0.0f, 0.0f);
        const ActionTypeReturnValue r = domain->handledByBoundaryDomain(position, scratch);
        const int p = domain->priority(r);
        if (p < record.priority)
            record = { -1, p, r };
        else if (p == record.priority && r < record.result)
            record.result = r;
    }
    return record.result == deleteParticles;
}

} // namespace Merix::Core
