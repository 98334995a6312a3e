// The main liquid's pressure accelerations, the divergence-free offsets and the post-processing position shift.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/pressure_solver_component.h"
#include "core/spatial/collider.h"
#include "core/steps/particle_world_state.h"
#include "core/timing/scene_state.h"
#include "core/utility/error_reporting.h"
#include "core/workers/mpi_world.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace Merix::Core {

namespace MerixSolverPressure {

/// Below it a displacement has no direction to be limited along.
constexpr double kZeroLength = 2.220446049250313e-15;
/// Added to the scene time of the post-processing neighbour update, so that the collider never finds the time
/// unchanged and skips it.
constexpr double kPostprocessingTimeOffset = 99999999.0;

} // namespace MerixSolverPressure

namespace MSPressure = MerixSolverPressure;

std::unique_ptr<ParallelUtils::AbstractQueue> MerixSolver::applyAccelerationChangeDueToPressure(
    ParticleWorldState& state)
{
    if (!m_pressureComponent)
        throwCritical<std::runtime_error>(objectName().toStdString()
            + " does not have a pressure component but computeAccelerationDueToPressure was called!");
    auto queue = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    mapSimulationParticles(state, { "Acceleration" }, {}, queue, [this](std::size_t i) {
        const auto c = -static_cast<float>(1.0 / getParticleRestDensity(i));
        const Math::vec3f& gradient = m_pressureComponent->pressureGradient()[i];
        Math::vec3f& acceleration = m_accelerations[i];
        for (int k = 0; k < 3; ++k)
            acceleration[k] = acceleration[k] + c * gradient[k];
    });
    return queue;
}

std::unique_ptr<ParallelUtils::AbstractQueue> MerixSolver::updateVelocityPressureOffsets(ParticleWorldState& state)
{
    auto queue = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    mapSimulationParticles(state, { "VelocityPressureOffsets" }, {}, queue, [this](std::size_t i) {
        const auto c = -static_cast<float>(1.0 / getParticleRestDensity(i));
        const Math::vec3f& gradient = m_pressureComponent->pressureGradient()[i];
        const Math::vec3f& acceleration = m_accelerations[i];
        Math::vec3f& offset = m_velocityPressureOffsets[i];
        for (int k = 0; k < 3; ++k)
            offset[k] = acceleration[k] + c * gradient[k];
        m_pressureComponent->pressureCopy()[i] = m_pressures[i];
    });
    return queue;
}

std::unique_ptr<ParallelUtils::AbstractQueue> MerixSolver::applyPositionChangeDueToPressureRJ(ParticleWorldState& state)
{
    const double dt2 = state.m_timestep * state.m_timestep;
    auto queue = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    const bool limited = onCFLViolation() == AdaptTimestep;
    const bool halfForBoundary = noBoundaryGap();
    const double h = spacing();
    const double cflNumber = cflViolationNumber();
    m_zeroDisplacement.store(false, std::memory_order_relaxed);
    mapSimulationParticles(state, { "Position", "Pressure" }, {}, queue,
        [this, dt2, limited, halfForBoundary, h, cflNumber](std::size_t i) {
            const std::uint8_t flags = m_flags[i];
            if ((flags & (kFlagHeld | kFlagFixed)) != 0)
                return;
            const auto c = -static_cast<float>(1.0 / getParticleRestDensity(i));
            const Math::vec3f& gradient = m_pressureComponent->pressureGradient()[i];
            double d[3];
            for (int k = 0; k < 3; ++k)
                d[k] = static_cast<double>(c * gradient[k]) * dt2;
            if (limited) {
                const double length = halfForBoundary && (flags & kFlagHalfSpacing) != 0 ? 0.5 * h : h;
                const double limit = maxDeltaPositionCFLDeletion(length, cflNumber);
                const double squared = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                if (squared > limit * limit) {
                    const double norm = std::sqrt(squared);
                    if (norm < MSPressure::kZeroLength) {
                        // A displacement this short cannot be normalised; it is negligible, so the particle stays.
                        m_zeroDisplacement.store(true, std::memory_order_relaxed);
                        return;
                    }
                    for (double& component : d)
                        component = component / norm * limit;
                }
            }
            for (int k = 0; k < 3; ++k)
                m_positions[i][k] += static_cast<float>(d[k]);
            m_pressures[i] = m_pressureComponent->pressureCopy()[i];
        });
    queue->addMaster([this] {
        if (m_zeroDisplacement.exchange(false, std::memory_order_relaxed))
            logCritical("Normalizing a zero vector is undefined");
    });
    return queue;
}

void MerixSolver::prepareCorrectionComputation(const SceneState& sceneState, bool first)
{
    if (m_isMpiRemoteObject)
        return;
    if (first && m_collider) {
        Collider::ColliderUpdateFlags flags;
        flags.m_mpiPartitioning = MPI::World::Instance()->implementation().supportsDistributedComputation();
        flags.m_loadBalancing = true;
        flags.m_updateSimulationBoundaries = false;
        m_collider->updateNeighbors(sceneState.m_time + MSPressure::kPostprocessingTimeOffset, flags);
    }
    ensureHasPressureComponent();
    BufferSet::AbstractBuffer* copy = m_pressureComponent->pressureCopy().buffer();
    m_particles.setBufferEnabled(copy, true);
    m_pressures.buffer()->swapData(copy);
    const auto count = static_cast<std::int64_t>(getNumParticles());
    Math::vec3f* accelerations = m_accelerations.data();
    float* pressures = m_pressures.data();
#pragma omp parallel for schedule(guided, 1)
    for (std::int64_t i = 0; i < count; ++i) {
        accelerations[i] = Math::vec3f(0.0f, 0.0f, 0.0f);
        pressures[i] = 0.0f;
    }
}

void MerixSolver::restoreFramePressure()
{
    if (!m_pressureComponent)
        return;
    BufferSet::AbstractBuffer* copy = m_pressureComponent->pressureCopy().buffer();
    if (copy && copy->isEnabled())
        m_pressures.buffer()->swapData(copy);
}

} // namespace Merix::Core
