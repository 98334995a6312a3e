#include "core/solvers/krylov/krylov_support.h"

#include "core/parallel/thread_information.h"
#include "core/utility/error_reporting.h"

#include <stdexcept>

namespace Merix::Core::Krylov {

bool holdsOnlyNeighborVectors(const ParticleSolver& owner)
{
    return MPI::World::Instance()->implementation().supportsDistributedComputation() && !owner.isMpiWorkerObject();
}

int simulationThreads(const ParticleSolver& owner)
{
    const SceneContext* scene = owner.sceneContext();
    return scene ? scene->threadInformation().simThreads() : OMP::get_max_threads();
}

std::vector<NeighborDataDependency> withHaloOf(
    const std::vector<NeighborDataDependency>& dependencies, const std::string& name)
{
    std::vector<NeighborDataDependency> all = dependencies;
    all.push_back(ParticleSolver::fluidNeighborDependency(name, 1));
    return all;
}

void throwMissingWorkColumns(const ParticleSolver& owner, const char* method)
{
    throwCritical<std::logic_error>(std::string("The ") + method + " solver of " + owner.objectName().toStdString()
        + " has no residual columns: in a distributed run only MPI worker objects take part in a solve.");
}

} // namespace Merix::Core::Krylov
