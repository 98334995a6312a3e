#pragma once

#include "core/utility/host_build_check.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace Merix::Core {

class ParticleWorldState;
class SolverGraph;

/// How a declared dependency between two solver steps is read. Bit 2 has no name: it is stored with the
/// declaration and never read.
enum class DependencyFlags : std::uint32_t {
    None = 0, ///< the declaring step runs after the named one, which must exist
    Optional = 1, ///< a missing named step is ignored instead of being an error
    Reversed = 4, ///< the named step runs after the declaring one
};

constexpr DependencyFlags operator|(DependencyFlags a, DependencyFlags b)
{
    return static_cast<DependencyFlags>(static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b));
}

constexpr bool hasFlag(DependencyFlags flags, DependencyFlags flag)
{
    return (static_cast<std::uint32_t>(flags) & static_cast<std::uint32_t>(flag)) != 0;
}

/// One named unit of work of a simulation step. Solvers add steps to a solver graph and declare by name
/// which steps must run before or after theirs; the graph orders, runs and times them. The creator sets the
/// priority class and the timing flags right after construction.
class SolverStep
{
public:
    explicit SolverStep(std::string name);
    SolverStep(const SolverStep&) = delete;
    SolverStep& operator=(const SolverStep&) = delete;
    virtual ~SolverStep();

    /// Called once after the graph has been ordered; steps override it to look up other steps of the
    /// finished graph and attach work to them.
    virtual void onSolverGraphFinishedBuilding(SolverGraph* graph);
    virtual void execute(ParticleWorldState& state) = 0;

    /// This step runs after the step `name`. Only recorded: names resolve when the graph is ordered. A
    /// second declaration naming the same step is ignored, whatever its flags.
    void addDependency(const std::string& name, DependencyFlags flags = DependencyFlags::None);
    /// The step `name` runs after this one (recorded here with `Reversed` added), so a step can place
    /// itself before another solver's step without that solver knowing it.
    void addAsDependencyToOther(const std::string& name, DependencyFlags flags = DependencyFlags::None);

    const std::string& name() const { return m_name; }
    const std::unordered_map<std::string, DependencyFlags>& dependencies() const { return m_dependencies; }

    /// Ordering class: a step of priority 1 is placed only when no step of priority 0 is ready.
    std::uint8_t priority() const { return m_priority; }
    void setPriority(std::uint8_t priority) { m_priority = priority; }
    /// Whether the graph measures the step's execution time.
    bool timed() const { return m_timed; }
    void setTimed(bool timed) { m_timed = timed; }
    /// Whether the measured time, less the time spent waiting for MPI messages, counts as this worker's load.
    bool countForLoadBalancing() const { return m_countForLoadBalancing; }
    void setCountForLoadBalancing(bool count) { m_countForLoadBalancing = count; }
    /// Milliseconds of the last execution; 0 before it and for untimed steps.
    double lastExecutionTime() const { return m_lastExecutionTime; }

private:
    friend class SolverGraph;

    std::unordered_map<std::string, DependencyFlags> m_dependencies;
    std::uint8_t m_priority = 0;
    const std::string m_name;
    bool m_timed = true;
    bool m_countForLoadBalancing = true;
    double m_lastExecutionTime = 0.0;
};

/// A step whose work is one callable.
class SolverStepLambda : public SolverStep
{
public:
    using Function = std::function<void(ParticleWorldState&)>;

    SolverStepLambda(std::string name, Function function);
    /// Calls the callable; an empty one raises std::bad_function_call.
    void execute(ParticleWorldState& state) override;

private:
    Function m_function;
};

/// Implemented by the objects that contribute steps to the two solver graphs of a time step: the one built
/// before the time step size is known and the one built after.
class SolverGraphBuilder
{
public:
    virtual void setupSolverGraphBeforeTimestepComputation(SolverGraph& graph);
    virtual void setupSolverGraphAfterTimestepComputation(SolverGraph& graph);

protected:
    // Builders are never owned through this interface.
    ~SolverGraphBuilder() = default;
};

} // namespace Merix::Core
