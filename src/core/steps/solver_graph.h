#pragma once

#include "core/steps/solver_step.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Merix::Core {

class Object;

/// The work of one simulation step as named, dependency-ordered solver steps. Builders add steps and
/// declare dependencies by name; generateOrderedSolverSteps resolves the names and orders the steps; execute
/// runs them one after another over the particle world state, timing each; the timings are then written
/// as statistics. A graph lives for one build-order-execute cycle on the simulation thread. Every failure
/// is a critical message and a std::runtime_error with the same text; the graph keeps the state it reached.
class SolverGraph
{
public:
    struct SolverStepWrapper
    {
        static constexpr std::uint64_t kNotPlaced = std::numeric_limits<std::uint64_t>::max();

        std::shared_ptr<SolverStep> step;
        /// The steps that must be placed before this one (the resolved declarations).
        std::vector<SolverStepWrapper*> dependencies;
        /// Index in the execution order; kNotPlaced before ordering.
        std::uint64_t position = kNotPlaced;
    };

    SolverGraph();
    SolverGraph(const SolverGraph&) = delete;
    SolverGraph& operator=(const SolverGraph&) = delete;
    ~SolverGraph();

    /// Adds the step under its name; a name already in the graph fails with "Solver step <name> already
    /// exists!" and the graph keeps the first step.
    void addSolverStep(const std::shared_ptr<SolverStep>& step);
    SolverStep* findSolverStep(const std::string& name) const;
    /// Removes the step and releases the graph's share of it, also from an execution order already made;
    /// declarations of other steps naming it stay. Nothing happens for an absent name.
    void removeSolverStep(const std::string& name);
    /// The step `name` when it is a T; otherwise, when the name is free, a new T made from the name and
    /// `arguments` and added. A step of that name of another type fails with "A solver step with the name
    /// <name> already exists, but has the wrong type!".
    template <class T, class... Arguments>
    T* getOrCreateSolverStep(const std::string& name, Arguments&&... arguments);

    /// Resolves every declaration and orders the steps: repeatedly the first step, in a list sorted by
    /// priority (name order among equal priorities), whose dependencies are all placed. Then calls
    /// onSolverGraphFinishedBuilding on every step in execution order; steps added from there are neither
    /// ordered nor executed.
    void generateOrderedSolverSteps();
    /// Runs the ordered steps; timed ones record their wall-clock milliseconds, and their computing time
    /// (the time not spent waiting for MPI messages) counts into this worker's load. An exception from a
    /// step ends the run. `verbose` logs each step's name before it runs.
    void execute(ParticleWorldState& state, bool verbose);
    /// Logs the last execution time of every step that took time, as a granular millisecond timing of
    /// `object` under the step's name. A name that a statistic of another kind holds is skipped with a warning.
    void writeStepTimingsToStatisticsObject(Object* object);

    const std::map<std::string, std::unique_ptr<SolverStepWrapper>>& steps() const { return m_steps; }
    /// The execution order; empty before ordering.
    const std::vector<SolverStepWrapper*>& orderedSteps() const { return m_orderedSteps; }

private:
    [[noreturn]] static void throwWrongType(const std::string& name);

    std::map<std::string, std::unique_ptr<SolverStepWrapper>> m_steps;
    std::vector<SolverStepWrapper*> m_orderedSteps;
};

template <class T, class... Arguments>
T* SolverGraph::getOrCreateSolverStep(const std::string& name, Arguments&&... arguments)
{
    if (SolverStep* existing = findSolverStep(name)) {
        if (T* typed = dynamic_cast<T*>(existing))
            return typed;
        throwWrongType(name);
    }
    auto step = std::make_shared<T>(name, std::forward<Arguments>(arguments)...);
    addSolverStep(step);
    return step.get();
}

} // namespace Merix::Core
