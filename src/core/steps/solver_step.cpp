#include "core/steps/solver_step.h"

#include <utility>

namespace Merix::Core {

SolverStep::SolverStep(std::string name)
    : m_name(std::move(name))
{ }

SolverStep::~SolverStep() = default;

void SolverStep::onSolverGraphFinishedBuilding(SolverGraph*) { }

void SolverStep::addDependency(const std::string& name, DependencyFlags flags)
{
    m_dependencies.try_emplace(name, flags);
}

void SolverStep::addAsDependencyToOther(const std::string& name, DependencyFlags flags)
{
    m_dependencies.try_emplace(name, flags | DependencyFlags::Reversed);
}

SolverStepLambda::SolverStepLambda(std::string name, Function function)
    : SolverStep(std::move(name))
    , m_function(std::move(function))
{ }

void SolverStepLambda::execute(ParticleWorldState& state)
{
    m_function(state);
}

void SolverGraphBuilder::setupSolverGraphBeforeTimestepComputation(SolverGraph&) { }

void SolverGraphBuilder::setupSolverGraphAfterTimestepComputation(SolverGraph&) { }

} // namespace Merix::Core
