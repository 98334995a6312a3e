// The pairwise kernels of an SPH solver, built from the other SPH solvers of its manager: members of the solver
// defined with the manager whose objects they walk.

#include "core/solvers/sph_solver.h"

#include "core/objects/manager.h"

#include <memory>

namespace Merix::Core {

void SphSolver::updateAllPairwiseKernels()
{
    if (!manager())
        return;
    for (const std::unique_ptr<Node>& object : manager()->objects())
        if (auto* solver = dynamic_cast<SphSolver*>(object.get()))
            solver->updatePairwiseKernels();
}

void SphSolver::updatePairwiseKernels()
{
    if (!manager())
        return;
    m_cubicSplineKernels.clearPairwise();
    m_wendlandC6Kernels.clearPairwise();
    m_wendlandC6_24Kernels.clearPairwise();
    const bool hasWorker = getAssociatedMpiWorkerObject() != nullptr;
    for (const std::unique_ptr<Node>& object : manager()->objects()) {
        auto* other = dynamic_cast<SphSolver*>(object.get());
        if (!other || other == this)
            continue;
        // A scene solver of a distributed run couples through its worker object, never with local solvers.
        if ((other->getAssociatedMpiWorkerObject() != nullptr) != hasWorker)
            continue;
        addPairwiseKernel(other, pairSpacing(spacing(), other->spacing()));
    }
}

} // namespace Merix::Core
