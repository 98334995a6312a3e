#pragma once

#include "core/buffers/buffer_set.h"
#include "core/objects/component.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

#include <atomic>
#include <cstdint>

namespace Merix::Core {

class ImplicitPressureSolverSettings;
class SphSolver;

namespace Kernel {
template <class K>
class KernelSet;
}

/// The per-solver part of the coupled implicit pressure solve, attached to one SPH solver as a component: the
/// work columns of the pressure system in the solver's particle set, and the per-particle assembly of the
/// system's rows (pressure_system_assembly.cpp).
class PressureSolverComponent : public Component
{
public:
    /// Adds the work columns to the solver's particle set and gives the solver's MPI remote twin a component of
    /// its own when it has none. A column the set refuses fails here; the handles bound so far are released.
    explicit PressureSolverComponent(SphSolver* solver);
    /// Removes the seven columns only the solve uses, unless the solver itself is going away;
    /// "kernel_correction", "pressureCopy" and "neg_density_error_copy" stay.
    ~PressureSolverComponent() override;
    PressureSolverComponent(const PressureSolverComponent&) = delete;
    PressureSolverComponent& operator=(const PressureSolverComponent&) = delete;

    SphSolver* solver() const { return m_solver; }

    /// Adds "kernel_correction" (3×3 matrices, identity items) unless it exists and is enabled.
    void ensureHasKernelCorrectionBuffer();
    /// Enables or disables (and frees) "delta_density_error" and "previous_pressure_step"; columns already in
    /// the wanted state are left alone.
    void usesImprovedRjBuffer(bool used);
    /// 1 / 4^n for the n finer solvers below this one in its refinement chain.
    double getRjOmegaScaleFactor() const;

    // The row of particle `index` (pressure_system_assembly.cpp). Called concurrently for distinct particles of
    // this solver; neither allocates, locks nor logs.
    /// With plain kernel gradients.
    void rjBuildPressureSystem_FluidParticle(
        std::uint64_t index, const ImplicitPressureSolverSettings& settings, double dt, double invDt);
    /// With first-order corrected gradients; writes the particle's "kernel_correction" item (the column must exist).
    void rjBuildPressureSystem_FluidParticle_kernelcorrected(
        std::uint64_t index, const ImplicitPressureSolverSettings& settings, double dt, double invDt);
    /// Stores the boundary gradient sum, the inverse diagonal, the source term and the starting pressure from the
    /// neighbour sums of either assembly.
    void rjBuildPressureSystemFinalizeFluidParticle(std::uint64_t index, double particleRestDensity, float D, float c,
        Math::vec3f& F, Math::vec3f& B, std::uint64_t nFluid, std::uint64_t nBoundary, double dt, double invDt,
        const ImplicitPressureSolverSettings& settings);

    /// Set by the assembly when a neighbour solver of another spacing had no pairwise kernel (the own kernel with
    /// scale 1 was used instead); the solve reports it once and clears it.
    bool missingPairwiseKernel() const { return m_missingPairwiseKernel.load(std::memory_order_relaxed); }
    void clearMissingPairwiseKernel() { m_missingPairwiseKernel.store(false, std::memory_order_relaxed); }

    // The work columns. The 3×3 "kernel_correction" items hold L_iᵀ in this column-major type, so that the
    // stored floats read as L_i row by row and every corrected vector is the plain product item · v.
    const BufferSet::TypedBufferRef<Math::vec3f>& pressureGradient() const { return m_pressureGradient; }
    const BufferSet::TypedBufferRef<Math::vec3f>& gradientSumBoundary() const { return m_gradientSumBoundary; }
    const BufferSet::TypedBufferRef<float>& previousPressureStep() const { return m_previousPressureStep; }
    const BufferSet::TypedBufferRef<float>& ownPartPressureLaplacian() const { return m_ownPartPressureLaplacian; }
    const BufferSet::TypedBufferRef<float>& negDensityError() const { return m_negDensityError; }
    const BufferSet::TypedBufferRef<float>& deltaDensityError() const { return m_deltaDensityError; }
    const BufferSet::TypedBufferRef<float>& invDiagA() const { return m_invDiagA; }
    const BufferSet::TypedBufferRef<Math::matrix33f>& kernelCorrection() const { return m_kernelCorrection; }
    const BufferSet::TypedBufferRef<float>& pressureCopy() const { return m_pressureCopy; }
    const BufferSet::TypedBufferRef<float>& negDensityErrorCopy() const { return m_negDensityErrorCopy; }

private:
    /// Chooses the kernel family outside the neighbour loops; an unknown family adds nothing.
    template <bool Corrected>
    void assembleRow(std::uint64_t index, const ImplicitPressureSolverSettings& settings, double dt, double invDt);
    template <bool Corrected, class K>
    void assembleRowWith(const Kernel::KernelSet<K>& kernels, std::uint64_t index,
        const ImplicitPressureSolverSettings& settings, double dt, double invDt);
    void flagMissingPairwiseKernel() { m_missingPairwiseKernel.store(true, std::memory_order_relaxed); }

    SphSolver* m_solver;
    BufferSet::TypedBufferRef<Math::vec3f> m_pressureGradient;
    BufferSet::TypedBufferRef<Math::vec3f> m_gradientSumBoundary;
    BufferSet::TypedBufferRef<float> m_previousPressureStep;
    BufferSet::TypedBufferRef<float> m_ownPartPressureLaplacian;
    BufferSet::TypedBufferRef<float> m_negDensityError;
    BufferSet::TypedBufferRef<float> m_deltaDensityError;
    BufferSet::TypedBufferRef<float> m_invDiagA;
    BufferSet::TypedBufferRef<Math::matrix33f> m_kernelCorrection;
    BufferSet::TypedBufferRef<float> m_pressureCopy;
    BufferSet::TypedBufferRef<float> m_negDensityErrorCopy;
    std::atomic<bool> m_missingPairwiseKernel { false };
};

} // namespace Merix::Core
