#pragma once

// The snow's elastic solve as far as the step sequence needs it: the peer solver that owns a Krylov solver over the
// snow's particles and the "cauchy_accel" column, and the graph step that runs the peers of all listed snow solvers.
// The solve itself only creates missing peers, so a step moves the snow by its explicit accelerations alone.

#include "core/parallel/op_list.h"
#include "core/scene/composite_solver_steps.h"
#include "core/scene/particle_world_state.h"
#include "core/solvers/krylov/multiphase_bicgstab_solver.h"
#include "core/solvers/krylov/multiphase_cg_solver.h"
#include "core/solvers/snow/snow.h"

#include <memory>
#include <vector>

namespace Merix::Core {

/// A snow solver's elastic peer over `LinearSolver`: owns the solver named "snow" and the column "cauchy_accel",
/// whose handle the snow solver holds while the peer exists.
template <class LinearSolver>
class ElasticPeerSolver : public SnowLinearSolverData
{
public:
    explicit ElasticPeerSolver(SnowSolver* snow)
        : SnowLinearSolverData(snow)
    {
        snow->particleColumns().addUniqueBuffer<Math::vec3f>(
            "cauchy_accel", false, &m_solution, Math::vec3f(0.0f, 0.0f, 0.0f));
        snow->m_cauchyAccel = &m_solution;
        m_linearSolver = std::make_unique<LinearSolver>(snow, this, "snow", ParallelUtils::ScheduleHints::dynamic(64));
    }
    ~ElasticPeerSolver() override
    {
        m_linearSolver.reset();
        if (m_snowSolver->m_cauchyAccel == &m_solution)
            m_snowSolver->m_cauchyAccel = nullptr;
        if (m_solution.buffer())
            m_snowSolver->particleColumns().removeBuffer(m_solution.buffer());
    }

    /// The peer slot of this solver type in `snow`.
    static std::unique_ptr<SnowLinearSolverData>& slot(SnowSolver& snow);

    /// Creates the missing peers of the listed solvers.
    static void solve(ParticleWorldState&, const std::vector<SnowSolver*>& solvers, double)
    {
        for (SnowSolver* snow : solvers)
            if (!slot(*snow))
                slot(*snow) = std::make_unique<ElasticPeerSolver>(snow);
    }

    LinearSolver* linearSolver() const { return m_linearSolver.get(); }

private:
    std::unique_ptr<LinearSolver> m_linearSolver;
};

using SnowCgPeer = ElasticPeerSolver<MultiphaseCgSolver<Math::vec3f, SnowLinearSolverData>>;
using SnowBicgstabPeer = ElasticPeerSolver<MultiphaseBicgstabSolver<Math::vec3f, SnowLinearSolverData>>;

template <>
inline std::unique_ptr<SnowLinearSolverData>& SnowCgPeer::slot(SnowSolver& snow)
{
    return snow.m_cgPeer;
}
template <>
inline std::unique_ptr<SnowLinearSolverData>& SnowBicgstabPeer::slot(SnowSolver& snow)
{
    return snow.m_bicgstabPeer;
}

/// "SnowSolver: Solve Elastic Deformations": one elastic solve over all listed snow solvers.
template <class Peer>
class ElasticSnowSolverStep : public CompositeGenericStep<SnowSolver*>
{
public:
    using CompositeGenericStep::CompositeGenericStep;
    void execute(ParticleWorldState& state) override { Peer::solve(state, m_instances, state.m_timestep); }
};

} // namespace Merix::Core
