#include "core/domains/simulation_domain_boundary.h"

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

void SimulationDomainBoundary::postProcessParticleHandling(ParticleSolver*, unsigned long, unsigned long) { }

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
