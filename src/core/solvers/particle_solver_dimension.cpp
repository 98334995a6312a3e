// One- and two-dimensional runs, the particle box and the time-step limits of a particle solver.

#include "core/solvers/particle_solver.h"

#include "core/field_interfaces/force_field.h"
#include "core/parallel/omp_wrappers.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/solver_graph.h"
#include "core/utility/error_reporting.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <stdexcept>

namespace Merix::Core {

namespace {

/// The projection onto the used subspace, one loop body per dimension.
template <ParticleSolver::SolverDimension D>
Math::vec3f project(const Math::vec3f& v)
{
    if constexpr (D == ParticleSolver::TwoDimensional)
        return Math::vec3f(v[0], v[1], 0.0f);
    else if constexpr (D == ParticleSolver::OneDimensional)
        return Math::vec3f(0.0f, v[1], 0.0f);
    else
        return v;
}

} // namespace

void ParticleSolver::setSolverDimension(SolverDimension dimension)
{
    m_solverDimension = dimension;
    dimensionChangedCallback();
    if (hasInitializedScene())
        synchronizeMultiphaseProperties();
}

double ParticleSolver::particleVolume() const
{
    switch (m_solverDimension) {
    case ThreeDimensional:
        return m_spacing * m_spacing * m_spacing;
    case TwoDimensional:
        return m_spacing * m_spacing;
    default:
        return m_spacing;
    }
}

Math::vec3f ParticleSolver::clampVectorToUsedDimension(const Math::vec3f& v) const
{
    switch (m_solverDimension) {
    case TwoDimensional:
        return project<TwoDimensional>(v);
    case OneDimensional:
        return project<OneDimensional>(v);
    default:
        return v;
    }
}

std::unique_ptr<ParallelUtils::AbstractQueue> ParticleSolver::clampToUsedDimension(ParticleWorldState& state)
{
    if (m_solverDimension == ThreeDimensional)
        return nullptr;
    auto queue = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    const std::vector<std::string> written { m_positions.buffer()->name(), m_velocities.buffer()->name(),
        "Acceleration" };
    Math::vec3f* const positions = m_positions.data();
    Math::vec3f* const velocities = m_velocities.data();
    // The acceleration column exists once the solver was prepared for a run.
    Math::vec3f* const accelerations = m_accelerations.buffer() ? m_accelerations.data() : nullptr;
    const auto loop = [&](auto clamp) {
        mapSimulationParticles(state, written, {}, queue, [=](std::size_t i) {
            positions[i] = clamp(positions[i]);
            velocities[i] = clamp(velocities[i]);
            if (accelerations)
                accelerations[i] = clamp(accelerations[i]);
        });
    };
    if (m_solverDimension == TwoDimensional)
        loop([](const Math::vec3f& v) { return project<TwoDimensional>(v); });
    else
        loop([](const Math::vec3f& v) { return project<OneDimensional>(v); });
    return queue;
}

CompositeDeferredSolverStep* ParticleSolver::createClampToUsedDimensionStep(SolverGraph& graph)
{
    if (m_solverDimension == ThreeDimensional)
        return nullptr;
    auto* step = graph.getOrCreateSolverStep<CompositeDeferredSolverStep>("Clamp To Dimension");
    step->addInstance([this](ParticleWorldState& state) { return clampToUsedDimension(state); });
    return step;
}

bool ParticleSolver::updateAABB()
{
    // 9999 marks the box of a solver without particles (min above max), not a float limit.
    Math::vec3f lower(9999.0f, 9999.0f, 9999.0f);
    Math::vec3f upper(-9999.0f, -9999.0f, -9999.0f);
    setAABB(AABB(lower, upper));
    const auto* column = m_particles.getTypedBuffer<Math::vec3f>("Position");
    const std::size_t count = getNumParticles();
    const Math::vec3f* positions = static_cast<const Math::vec3f*>(column->data());
    for (std::size_t i = 0; i < count; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            lower[axis] = std::min(lower[axis], positions[i][axis]);
            upper[axis] = std::max(upper[axis], positions[i][axis]);
        }
    }
    setAABB(AABB(lower, upper));
    return count > 0;
}

void ParticleSolver::setMaxTimestep(double timestep)
{
    const double limit = numericalTimestepLimit();
    if (hasInitializedScene() && limit < timestep) {
        qWarning() << "The chosen maximum time step of " << timestep << " might be too high for this resolution."
                   << "To guarantee convergence and better performance please set it to " << limit << "or lower.";
    }
    m_maxTimestep = timestep;
}

void ParticleSolver::synchronizeMaximumVelocity(double velocity)
{
    for (ParticleSolver* solver = this; solver; solver = solver->m_associatedMpiWorkerObject)
        solver->m_maxVelocity = std::max(solver->m_maxVelocity, velocity);
}

Math::vec3d ParticleSolver::totalExternalAcceleration() const
{
    Math::vec3d sum(0.0, 0.0, 0.0);
    forceFieldInputSlot().forEachConnectedObject([&sum](ForceField* field) {
        if (field->behavior() == NodeState::active)
            sum = sum + field->acceleration();
    });
    return sum;
}

} // namespace Merix::Core
