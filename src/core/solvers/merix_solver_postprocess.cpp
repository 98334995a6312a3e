// The main liquid's post-processing: the position shift of saved frames for the variant with a position shift.

#include "core/parallel/op_list.h"
#include "core/solvers/density_update.h"
#include "core/solvers/implicit_pressure_solver.h"
#include "core/solvers/merix_solver.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"

#include <exception>
#include <memory>
#include <vector>

namespace Merix::Core {

double MerixSolver::postProcess(
    const SceneState& state, const std::vector<SphLiquidSolver*>& liquids, double value) const
{
    // Only main liquids take part; other liquids of the list are skipped in every step.
    std::vector<MerixSolver*> mains;
    for (SphLiquidSolver* liquid : liquids)
        if (auto* main = dynamic_cast<MerixSolver*>(liquid))
            mains.push_back(main);
    if (mains.empty())
        return value;
    bool required = false;
    for (MerixSolver* liquid : mains)
        required = liquid->requiresPostprocessing() || required;
    if (!required)
        return value;

    std::vector<MerixSolver*> eligible;
    for (std::size_t k = 0; k < mains.size(); ++k) {
        mains[k]->prepareCorrectionComputation(state, k == 0);
        if (!mains[k]->m_isMpiRemoteObject)
            eligible.push_back(mains[k]);
    }
    for (MerixSolver* liquid : mains)
        liquid->updateBorderParticleIndices();

    // A prepared liquid that is not shifted gets the frame's pressure back, for the sensors, meshing and rendering.
    const auto restoreAll = [&eligible] {
        for (MerixSolver* liquid : eligible)
            liquid->restoreFramePressure();
    };
    if (!usesPositionShiftSolver()) {
        restoreAll();
        return value;
    }

    SceneContext* owner = const_cast<MerixSolver*>(this)->sceneContext();
    ParticleWorldState local;
    ParticleWorldState& world = owner ? owner->particleWorldState() : local;
    try {
        SphDensityUpdate densities("MerixPostprocessPositionShiftDensityUpdate");
        for (MerixSolver* liquid : eligible)
            densities.addInstance(liquid);
        densities.execute(world);

        ImplicitPressureSolver solve("MerixPostprocessSolver");
        for (MerixSolver* liquid : eligible)
            solve.addSolver(liquid, liquid->getPressureSolverSettings(true));
        solve.execute(world);

        CompositeDeferredSolverStep shift("MerixPostprocessPositionShiftIntegrate");
        for (MerixSolver* liquid : eligible)
            shift.addInstance(
                [liquid](ParticleWorldState& s) { return liquid->applyPositionChangeDueToPressureRJ(s); });
        shift.execute(world);
    } catch (...) {
        restoreAll();
        throw;
    }

    for (MerixSolver* liquid : eligible) {
        // The queue runs when it is released.
        if (std::unique_ptr<ParallelUtils::AbstractQueue> clamp = liquid->clampToUsedDimension(world))
            clamp->execute();
        if (liquid->m_updateNeighborAfterCorrection)
            liquid->setPositionsConsistentWithCollider(false, true);
    }
    return value;
}

} // namespace Merix::Core
