#include "core/steps/solver_graph.h"

#include "core/objects/object.h"
#include "core/statistics/statistic_register_item.h"
#include "core/statistics/statistic_user.h"
#include "core/steps/particle_world_state.h"
#include "core/units/unit_types.h"
#include "core/utility/error_reporting.h"
#include "core/workers/mpi_world.h"

#include <QtCore/QtDebug>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace Merix::Core {

namespace {

using TimingItem = StatisticRegisterItem<units::time::milliseconds, float>;

bool allPlaced(const SolverGraph::SolverStepWrapper& wrapper)
{
    return std::all_of(
        wrapper.dependencies.begin(), wrapper.dependencies.end(), [](const SolverGraph::SolverStepWrapper* dependency) {
            return dependency->position != SolverGraph::SolverStepWrapper::kNotPlaced;
        });
}

bool isTiming(const StatisticRegisterItemBase& item)
{
    const StatisticMetaInfo::MsgTypes timing = StatisticMetaInfo::MsgTiming | StatisticMetaInfo::MsgGranularTiming;
    return !item.metaInfos().empty() && (item.metaInfos().front()->m_msgTypes & timing);
}

} // namespace

SolverGraph::SolverGraph() = default;

SolverGraph::~SolverGraph() = default;

void SolverGraph::throwWrongType(const std::string& name)
{
    throwCritical<std::runtime_error>(
        "A solver step with the name " + name + " already exists, but has the wrong type!");
}

void SolverGraph::addSolverStep(const std::shared_ptr<SolverStep>& step)
{
    if (!step)
        throwCritical<std::invalid_argument>("A solver graph cannot hold a null solver step");
    if (m_steps.contains(step->name()))
        throwCritical<std::runtime_error>("Solver step " + step->name() + " already exists!");
    auto wrapper = std::make_unique<SolverStepWrapper>();
    wrapper->step = step;
    m_steps.emplace(step->name(), std::move(wrapper));
}

SolverStep* SolverGraph::findSolverStep(const std::string& name) const
{
    const auto found = m_steps.find(name);
    return found == m_steps.end() ? nullptr : found->second->step.get();
}

// An order made before the removal keeps working: the wrapper leaves it and every resolved edge, and the
// later steps move up one place.
void SolverGraph::removeSolverStep(const std::string& name)
{
    const auto found = m_steps.find(name);
    if (found == m_steps.end())
        return;
    SolverStepWrapper* removed = found->second.get();
    std::erase(m_orderedSteps, removed);
    for (std::size_t i = 0; i < m_orderedSteps.size(); ++i)
        m_orderedSteps[i]->position = i;
    for (const auto& [stepName, wrapper] : m_steps)
        std::erase(wrapper->dependencies, removed);
    m_steps.erase(found);
}

void SolverGraph::generateOrderedSolverSteps()
{
    m_orderedSteps.clear();
    for (const auto& [name, wrapper] : m_steps) {
        wrapper->dependencies.clear();
        wrapper->position = SolverStepWrapper::kNotPlaced;
    }
    for (const auto& [name, wrapper] : m_steps) {
        for (const auto& [dependencyName, flags] : wrapper->step->dependencies()) {
            const auto found = m_steps.find(dependencyName);
            if (found == m_steps.end()) {
                if (hasFlag(flags, DependencyFlags::Optional))
                    continue;
                throwCritical<std::runtime_error>(
                    name + " depends on " + dependencyName + ", but a solver step with this name does not exist!");
            }
            if (hasFlag(flags, DependencyFlags::Reversed))
                found->second->dependencies.push_back(wrapper.get());
            else
                wrapper->dependencies.push_back(found->second.get());
        }
    }

    std::vector<SolverStepWrapper*> work;
    work.reserve(m_steps.size());
    for (const auto& [name, wrapper] : m_steps)
        work.push_back(wrapper.get());
    // Stable: among equal priorities the name order decides, so runs are reproducible.
    std::stable_sort(work.begin(), work.end(), [](const SolverStepWrapper* a, const SolverStepWrapper* b) {
        return a->step->priority() < b->step->priority();
    });

    m_orderedSteps.reserve(work.size());
    while (m_orderedSteps.size() < work.size()) {
        const auto next = std::find_if(work.begin(), work.end(), [](const SolverStepWrapper* wrapper) {
            return wrapper->position == SolverStepWrapper::kNotPlaced && allPlaced(*wrapper);
        });
        if (next == work.end())
            throwCritical<std::runtime_error>("Detected circular dependency of solver steps!");
        (*next)->position = m_orderedSteps.size();
        m_orderedSteps.push_back(*next);
    }

    // By index: a callback may remove steps, which shortens the order.
    for (std::size_t i = 0; i < m_orderedSteps.size(); ++i) {
        // The wrapper may go while its step's callback runs; the local share keeps the step alive.
        const std::shared_ptr<SolverStep> step = m_orderedSteps[i]->step;
        step->onSolverGraphFinishedBuilding(this);
    }
}

void SolverGraph::execute(ParticleWorldState& state, bool verbose)
{
    MPI::World& world = *MPI::World::Instance();
    for (SolverStepWrapper* wrapper : m_orderedSteps) {
        SolverStep& step = *wrapper->step;
        if (verbose)
            qInfo() << "Executing solver step: " << QString::fromStdString(step.name());
        if (!step.m_timed) {
            step.m_lastExecutionTime = 0.0;
            step.execute(state);
            continue;
        }
        const double waitedBefore = world.accumulatedMessageWaitTime();
        const auto start = std::chrono::system_clock::now();
        step.execute(state);
        const auto end = std::chrono::system_clock::now();
        const double waited = world.accumulatedMessageWaitTime() - waitedBefore;
        step.m_lastExecutionTime
            = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count()) / 1e6;
        if (step.m_countForLoadBalancing)
            state.accumulateLoadBalancingMetric(std::max(0.0, step.m_lastExecutionTime - waited));
    }
}

void SolverGraph::writeStepTimingsToStatisticsObject(Object* object)
{
    if (!object)
        throwCritical<std::invalid_argument>("Solver step timings need an object to be written to");
    for (const auto& [name, wrapper] : m_steps) {
        const double milliseconds = wrapper->step->m_lastExecutionTime;
        if (!(milliseconds > 0.0))
            continue;
        const StatisticMetaInfo::Identifier identifier(name, StatisticType::None());
        StatisticRegisterItemBase* existing = object->getBaseByIdentifier(identifier);
        auto* item = dynamic_cast<TimingItem*>(existing);
        if (item && !isTiming(*item))
            item = nullptr;
        if (existing && !item) {
            // Registering again would fail on the name and abort the step over a statistic.
            qWarning("%s",
                ("The time of solver step " + name + " is not logged: a statistic of another kind has this name.")
                    .c_str());
            continue;
        }
        if (!item)
            item = object->registerTiming<units::time::milliseconds, float>(identifier, " ");
        item->setGranularImpl(true);
        item->updateForAverageReduction();
        item->logFloat(static_cast<float>(milliseconds));
    }
}

} // namespace Merix::Core
