// The named solver steps that all liquids share: the first liquid that asks for a name creates the step, every
// further one joins it as an instance, in the order asked.

#include "core/parallel/op_list.h"
#include "core/solvers/cohesion/cohesion_quality_update.h"
#include "core/solvers/density_update.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/viscosity/implicit_viscosity_solver_step.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/solver_graph.h"

namespace Merix::Core {

SphDensityUpdate* SphLiquidSolver::createDensityStep(SolverGraph& graph)
{
    auto* step = graph.getOrCreateSolverStep<SphDensityUpdate>("Solvers: Compute Densities");
    step->addInstance(this);
    return step;
}

CompositeDeferredSolverStep* SphLiquidSolver::createIntegrateVelocitiesStep(SolverGraph& graph)
{
    auto* step = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>("Solvers: Integrate Velocities");
    step->addInstance([this](ParticleWorldState& state) { return integrateVelocities(state); });
    return step;
}

CompositeDeferredSolverStep* SphLiquidSolver::createIntegratePositionsStep(SolverGraph& graph)
{
    auto* step = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>("Solvers: Integrate Positions");
    step->addInstance([this](ParticleWorldState& state) { return integratePositions(state); });
    return step;
}

CompositeDeferredSolverStep* SphLiquidSolver::createFillViscosityBufferStep(SolverGraph& graph)
{
    auto* step = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>("Solvers: Fill Viscosity Buffer");
    step->addInstance([this](ParticleWorldState& state) {
        // The synchronised solvers only need the immediate part of the fill; their lists are dropped unrun.
        if (auto* synchronizer = dynamic_cast<SolverParticleSynchronizer*>(getParticleSynchronizer()))
            synchronizer->forEachSynchronizedSolver([&state](ParticleSolver* solver) {
                if (auto* liquid = dynamic_cast<SphLiquidSolver*>(solver))
                    liquid->fillViscosityBuffer(state);
            });
        return fillViscosityBuffer(state);
    });
    return step;
}

CohesionQualityUpdate* SphLiquidSolver::createQualityCohesionStep(SolverGraph& graph)
{
    if (m_cohesionModel != CohesionModel::PotentialForce || m_cohesionPerformanceMode != PerformanceMode::Quality)
        return nullptr;
    auto* step = graph.getOrCreateSolverStep<CohesionQualityUpdate>("Solvers: Compute Quality Cohesions");
    step->addInstance(this);
    return step;
}

ImplicitViscositySolverStep* SphLiquidSolver::createImplicitViscosityStep(SolverGraph& graph)
{
    if (!m_implicitViscosity->enabled())
        return nullptr;
    auto* step = graph.getOrCreateSolverStep<ImplicitViscositySolverStep>("Solvers: Update Implicit Viscosity");
    step->addInstance(m_implicitViscosity.get());
    forSelfAndBoundaryConditionSolvers([](ParticleSolver* solver) {
        // Only liquids are kept in step with a liquid; anything else has no implicit viscosity to prepare.
        if (auto* liquid = dynamic_cast<SphLiquidSolver*>(solver))
            liquid->implicitViscositySolver()->prepareUpdate();
    });
    return step;
}

void SphLiquidSolver::createScrambleNeighborListStep(SolverGraph& graph)
{
    if (m_scrambleSeed == 0)
        return;
    auto* step = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>("Fluids scramble neighbor lists");
    step->setTimed(false);
    step->addInstance([this](ParticleWorldState&) { return scrambleNeighborLists(); });
    step->addDependency("Preprocess", DependencyFlags::Optional);
    step->addAsDependencyToOther("Solvers: Compute Densities", DependencyFlags::Optional);
}

} // namespace Merix::Core
