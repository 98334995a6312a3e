#include "core/solvers/pressure_solver_component.h"

#include "core/buffers/buffer_set.h"
#include "core/solvers/sph_solver.h"

#include <algorithm>
#include <typeindex>

namespace Merix::Core {

PressureSolverComponent::PressureSolverComponent(SphSolver* solver)
    : m_solver(solver)
{
    BufferSet& set = solver->particleColumns();
    set.addUniqueBuffer<float>("neg_density_error", true, &m_negDensityError, 0.0f);
    set.addUniqueBuffer<float>("inv_diag_A", false, &m_invDiagA, 0.0f);
    set.addUniqueBuffer<float>("own_part_pressure_laplacian", false, &m_ownPartPressureLaplacian, 0.0f);
    set.addDisabledUniqueBuffer<float>("previous_pressure_step", false, &m_previousPressureStep, 0.0f);
    set.addDisabledUniqueBuffer<float>("delta_density_error", false, &m_deltaDensityError, 0.0f);
    set.addUniqueBuffer<Math::vec3f>("pressure_gradient", false, &m_pressureGradient, Math::vec3f());
    set.addUniqueBuffer<Math::vec3f>("gradient_sum_boundary", false, &m_gradientSumBoundary, Math::vec3f());
    set.addUniqueBuffer<Math::vec3f>("boundary_hydrostatic_gradient", false, &m_boundaryHydrostatic, Math::vec3f());
    set.addUniqueBuffer<Math::vec3f>("boundary_acceleration", true, &m_boundaryAcceleration, Math::vec3f());
    set.addDisabledUniqueBuffer<float>("pressureCopy", false, &m_pressureCopy, 0.0f);
    set.addDisabledUniqueBuffer<float>("neg_density_error_copy", false, &m_negDensityErrorCopy, 0.0f);

    auto* twin = dynamic_cast<SphSolver*>(solver->mpiRemoteObject());
    if (twin && !twin->findComponent<PressureSolverComponent>())
        twin->addComponent(std::make_unique<PressureSolverComponent>(twin));
}

PressureSolverComponent::~PressureSolverComponent()
{
    if (!m_ownerDestroyed) {
        BufferSet& set = m_solver->particleColumns();
        const auto remove = [&set](auto& handle) {
            if (handle.buffer())
                set.releaseBuffer(handle.buffer());
        };
        remove(m_negDensityError);
        remove(m_invDiagA);
        remove(m_ownPartPressureLaplacian);
        remove(m_previousPressureStep);
        remove(m_deltaDensityError);
        remove(m_pressureGradient);
        remove(m_gradientSumBoundary);
        remove(m_boundaryHydrostatic);
        remove(m_boundaryAcceleration);
    }
    m_negDensityErrorCopy.bind(nullptr);
    m_pressureCopy.bind(nullptr);
    m_kernelCorrection.bind(nullptr);
    m_invDiagA.bind(nullptr);
    m_deltaDensityError.bind(nullptr);
    m_negDensityError.bind(nullptr);
    m_ownPartPressureLaplacian.bind(nullptr);
    m_previousPressureStep.bind(nullptr);
    m_gradientSumBoundary.bind(nullptr);
    m_boundaryHydrostatic.bind(nullptr);
    m_boundaryAcceleration.bind(nullptr);
    m_pressureGradient.bind(nullptr);
}

void PressureSolverComponent::mirrorBoundaryAccelerationsOnRemoteCopy()
{
    auto* twin = dynamic_cast<SphSolver*>(m_solver->mpiRemoteObject());
    PressureSolverComponent* remote = twin ? twin->findComponent<PressureSolverComponent>() : nullptr;
    if (!remote || remote == this)
        return;
    const Math::vec3f* brought = twin->m_accelerations.data();
    Math::vec3f* kept = remote->m_boundaryAcceleration.data();
    const std::size_t count = twin->getNumParticles();
    if (!brought || !kept || count == 0)
        return;
    std::copy_n(brought, count, kept);
}

void PressureSolverComponent::ensureHasKernelCorrectionBuffer()
{
    if (m_kernelCorrection.buffer() && m_kernelCorrection.buffer()->isEnabled())
        return;
    // It moves with its particle: the solids' pressure force reads it after the step's solve, when the collider may
    // have re-sorted the particles (as "boundary_acceleration").
    m_solver->particleColumns().addUniqueBuffer<Math::matrix33f>(
        "kernel_correction", true, &m_kernelCorrection, Math::matrix33f::identity());
}

bool PressureSolverComponent::adoptKernelCorrectionBuffer()
{
    if (m_kernelCorrection.buffer())
        return false;
    BufferSet& set = m_solver->particleColumns();
    BufferSet::AbstractBuffer* found = set.findBuffer("kernel_correction");
    if (!found || !found->isEnabled() || found->typeIndex() != std::type_index(typeid(Math::matrix33f)))
        return false;
    m_kernelCorrection.bind(set.getTypedBuffer<Math::matrix33f>("kernel_correction"));
    found->setFlags(found->flags() | BufferSet::kFlagReordered);
    return true;
}

void PressureSolverComponent::usesImprovedRjBuffer(bool used)
{
    BufferSet& set = m_solver->particleColumns();
    for (BufferSet::AbstractBuffer* column : { static_cast<BufferSet::AbstractBuffer*>(m_deltaDensityError.buffer()),
             static_cast<BufferSet::AbstractBuffer*>(m_previousPressureStep.buffer()) }) {
        if (!column || column->isEnabled() == used)
            continue;
        set.setBufferEnabled(column, used);
        // Disabling keeps a column's array; these two are large and unused until enabled again.
        if (!used)
            column->clear();
    }
}

double PressureSolverComponent::getRjOmegaScaleFactor() const
{
    int finer = 0;
    m_solver->forEachRefinedSolver([&finer](ParticleSolver*) { ++finer; });
    double scale = 1.0;
    for (int level = 0; level < finer; ++level)
        scale *= 0.25;
    return scale;
}

} // namespace Merix::Core
