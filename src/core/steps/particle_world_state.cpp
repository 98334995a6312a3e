#include "core/steps/particle_world_state.h"

#include "core/parallel/op_list.h"
#include "core/utility/error_reporting.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QtDebug>

#include <stdexcept>

namespace Merix::Core {

namespace {

bool verboseLogging()
{
    return MPI::World::Instance()->implementation().verboseLogging();
}

const std::string kIdBuffer = "ID";
const std::string kPositionBuffer = "Position";
constexpr ParticleSynchronizer::Range kColliderRange = 2;

} // namespace

const std::vector<ParticleSynchronizer*>* ParticleWorldState::synchronizers(const std::string& groupName) const
{
    const auto found = m_groupSynchronizers.find(groupName);
    return found == m_groupSynchronizers.end() || found->second.empty() ? nullptr : &found->second;
}

bool ParticleWorldState::isGroupEmpty(const std::string& groupName) const
{
    return synchronizers(groupName) == nullptr;
}

void ParticleWorldState::addParticleSynchronizerToGroup(
    const std::string& groupName, ParticleSynchronizer* synchronizer)
{
    m_groupSynchronizers[groupName].push_back(synchronizer);
}

void ParticleWorldState::removeGroup(const std::string& groupName)
{
    std::erase_if(m_groupStates, [&groupName](const auto& entry) { return entry.first.m_groupName == groupName; });
    m_groupSynchronizers.erase(groupName);
}

void ParticleWorldState::clear()
{
    m_groupStates.clear();
    m_groupSynchronizers.clear();
}

ParticleWorldState::NeighborDataState ParticleWorldState::getNeighborDataState(
    const NeighborDataDependency& dependency) const
{
    if (isGroupEmpty(dependency.m_bufferGroup.m_groupName))
        return NeighborDataState::Available;
    const auto found = m_groupStates.find(dependency.m_bufferGroup);
    if (found != m_groupStates.end() && found->second.range >= dependency.m_range)
        return found->second.requestPending ? NeighborDataState::Requested : NeighborDataState::Available;
    return NeighborDataState::Unavailable;
}

void ParticleWorldState::requestNeighborData(
    const NeighborDataDependency& dependency, ParallelUtils::AbstractQueue* queue)
{
    if (getNeighborDataState(dependency) != NeighborDataState::Unavailable)
        return;
    const BufferGroup& group = dependency.m_bufferGroup;
    const ParticleSynchronizer::Range range = dependency.m_range;
    if (verboseLogging())
        qInfo("%s", ("Requesting " + group.text() + " in range " + std::to_string(range)).c_str());
    // The queued body works on a copy of the list: the group may be re-registered before the queue runs.
    auto start = [list = *synchronizers(group.m_groupName), bufferName = group.m_bufferName, range] {
        for (ParticleSynchronizer* synchronizer : list)
            synchronizer->queueSyncNeighborParticles(bufferName, range);
    };
    if (queue)
        queue->addMaster(start, ParallelUtils::BarrierAfter);
    else
        start();
    m_groupStates[group] = GroupState { range, true };
}

void ParticleWorldState::waitForNeighborData(const BufferGroup& group, ParallelUtils::AbstractQueue* queue)
{
    if (verboseLogging())
        qInfo("%s", ("Waiting for " + group.text()).c_str());
    const std::vector<ParticleSynchronizer*>* registered = synchronizers(group.m_groupName);
    if (!registered)
        return;
    if (!m_groupStates[group].requestPending)
        return;
    // The record is looked up again when the wait has run: the tables may have changed since it was queued.
    auto wait = [this, list = *registered, group] {
        for (ParticleSynchronizer* synchronizer : list)
            synchronizer->waitForNeighborParticles(group.m_bufferName);
        const auto found = m_groupStates.find(group);
        if (found != m_groupStates.end())
            found->second.requestPending = false;
    };
    if (queue)
        queue->addMaster(wait, ParallelUtils::BarrierAfter);
    else
        wait();
}

void ParticleWorldState::markAsModified(const BufferGroup& group)
{
    if (isGroupEmpty(group.m_groupName))
        return;
    if (verboseLogging())
        qInfo("%s", ("Marking " + group.text() + " as modified.").c_str());
    GroupState& state = m_groupStates[group];
    state.range = 0;
    if (state.requestPending)
        throwCritical<std::runtime_error>(
            "markAsModified called on " + group.text() + " while synchronization is in prorgess!");
}

void ParticleWorldState::markAsSynchronized(const NeighborDataDependency& dependency)
{
    if (!isGroupEmpty(dependency.m_bufferGroup.m_groupName))
        m_groupStates[dependency.m_bufferGroup] = GroupState { dependency.m_range, false };
}

void ParticleWorldState::resetAfterColliderUpdate()
{
    m_groupStates.clear();
    for (const auto& [groupName, list] : m_groupSynchronizers) {
        markAsSynchronized(NeighborDataDependency { BufferGroup(groupName, kIdBuffer), kColliderRange });
        markAsSynchronized(NeighborDataDependency { BufferGroup(groupName, kPositionBuffer), kColliderRange });
    }
}

void ParticleWorldState::accumulateLoadBalancingMetric(double milliseconds)
{
    MPI::World::Instance()->ownWorkerNode().m_loadBalancingMetric += milliseconds;
}

const ParticleWorldState::GroupState* ParticleWorldState::groupState(const BufferGroup& group) const
{
    const auto found = m_groupStates.find(group);
    return found == m_groupStates.end() ? nullptr : &found->second;
}

} // namespace Merix::Core
