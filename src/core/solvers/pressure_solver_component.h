#pragma once

#include "core/buffers/buffer_set.h"
#include "core/objects/component.h"
#include "core/particles/particle_provider.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace ParallelUtils {
class AbstractQueue;
}

namespace Merix::Core {

class ImplicitPressureSolverSettings;
class ParticleColliderInterface;
class ParticleWorldState;
class SphRigid;
class SphSolver;
struct PressureSolverIterationStatistic;

namespace Kernel {
template <class K>
class KernelSet;
}

class PressureSolverComponent;

/// The "Pressure" values of a component's solver: how the iterations read the pressures of every coupled solver.
struct SolverPressureAccessor
{
    float* operator()(const PressureSolverComponent* component) const;
};

/// What the pressure loops need of one neighbour solver, looked up once per phase instead of once per
/// neighbour list (pressure_update.cpp).
struct PressureNeighborEntry
{
    const ParticleColliderInterface* object = nullptr;
    const SphSolver* solver = nullptr;
    /// The neighbour's pressure component, or null: then the solver takes no part in the loops.
    const PressureSolverComponent* component = nullptr;
    std::uint32_t objectMask = 0;
    /// Whether the settings' neighbour filter admits the solver.
    bool passes = false;
    /// For a void solver (mask bit 0x200): −101325 · its voidForceFactor, in Pa.
    float voidPressure = 0.0f;
    /// Kernel and gradient scale of the owning solver's density family towards this solver (null when a needed
    /// pairwise kernel is missing: then the own kernel with scale 1).
    const void* kernel = nullptr;
    float gradientScale = 1.0f;
    bool missingPairwiseKernel = false;
};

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
    /// Takes as its "kernel_correction" a column of that name a frame's read added to the set (a frame that stores
    /// the corrections, read while this solver stores none); false when there is none.
    bool adoptKernelCorrectionBuffer();
    /// Whether particle `index` has neighbours of one of the free solids (setFreeSolids).
    bool nextToFreeSolid(std::size_t index) const;
    /// The solids whose samples are one layer over their surface with nothing behind it (the shapes and meshes
    /// the solids sample themselves, but a Box's backed walls): rjBuildPressureSystem lists the scene's active ones
    /// on the driving thread before each assembly (ImplicitPressureSolverSettings::correctNextToFreeSolids).
    void setFreeSolids(std::vector<const SphRigid*> solids) { m_freeSolids = std::move(solids); }
    /// The active free solids of the solver's scene (setFreeSolids).
    static std::vector<const SphRigid*> freeSolidsOf(const SphSolver& solver);
    /// Whether the solve of this step corrects the rows of the particles next to free solids: the setting is on,
    /// the gradients are not corrected everywhere and the scene has a free solid. Decided by the assembly on the
    /// driving thread, read by the loops.
    bool correctsNextToFreeSolids() const { return m_correctNextToFreeSolids; }
    /// Whether the last solve's rows wrote "kernel_correction" (corrected everywhere or next to free solids): only
    /// then do its items stand for this step's particles.
    bool correctedGradients() const { return m_correctedGradients; }
    /// After the set's particles came from elsewhere (a frame's read, a gather of the workers' particles): its
    /// "kernel_correction" items stand for them where they came with them (`held`: the frame stored them, the
    /// workers' last solve made them); else its solids feel the plain gradients until the next solve.
    void takeCorrections(bool held) { m_correctedGradients = held && m_kernelCorrection.data(); }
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

    /// The assembly of this solver's rows as an operation list for the caller to run (merged with the other
    /// solvers'). Refuses an empty source term before anything is queued (std::bad_function_call).
    std::unique_ptr<ParallelUtils::AbstractQueue> rjBuildPressureSystem(
        const ImplicitPressureSolverSettings& settings, ParticleWorldState& state);

    // The first half of every relaxed-Jacobi iteration (pressure_update.cpp): the pressure gradient from the current
    // pressures and the particle's own part of (A·p).
    /// One parallel map over the solver's particles, for the caller to run merged with the other solvers'.
    /// `coupled` lists the components of the solve, whose neighbour data is looked up once here.
    std::unique_ptr<ParallelUtils::AbstractQueue> rjSolvePressureLoopOne(ParticleWorldState& state,
        const SolverPressureAccessor& accessor, const ImplicitPressureSolverSettings& settings);
    void rjSolvePressureLoopOne_FluidParticle(
        std::size_t index, const SolverPressureAccessor& accessor, const ImplicitPressureSolverSettings& settings);
    void rjSolvePressureLoopOne_FluidParticle_kernelcorrected(
        std::size_t index, const SolverPressureAccessor& accessor, const ImplicitPressureSolverSettings& settings);
    /// The pressure force of void particles on the particle at `position`, with the cubic-spline kernel. A
    /// dimension other than 2 or 3 adds nothing and raises voidDimensionError() (reported after the pass).
    Math::vec3f computeVoidPressureGradient(
        const Math::vec3f& position, std::size_t index, const ImplicitPressureSolverSettings& settings);
    /// The neighbour sum of the second half: Σ f_ij (G_j · g_ij) over the particle's fluid neighbours, G_j their
    /// "pressure_gradient" (loop two of the iteration; the rest of the row is the solve's).
    float rjSolvePressureLoopTwoSum(std::size_t index, double particleRestDensity) const;

    /// Looks up, once per solve, what the loops need of this solver and of every solver of `coupled` (kernel,
    /// gradient scale, filter result, component); lists of other objects are looked up when met. The loops read
    /// the columns through the solvers, so exchanging "Pressure" storage keeps the table valid.
    void prepareNeighborTable(
        const std::vector<PressureSolverComponent*>& coupled, const ImplicitPressureSolverSettings& settings);

    /// The solver's "Pressure" values.
    float* solverPressures() const;
    /// Exchanges the storage of the solver's "Pressure" and of "own_part_pressure_laplacian", where an iteration
    /// wrote the new pressures: no copy of the pressure field.
    void swapInNewPressures();
    /// After the assembly, on a distributed run's worker: the remote copy of the neighbours' particles takes as
    /// its "boundary_acceleration" the "Acceleration" the halo brought for the assembly, the one each particle's
    /// own worker kept in its column, so that the other side's particles give the solids' samples near the split
    /// the pressure each worker's own particles give them. No message of its own.
    void mirrorBoundaryAccelerationsOnRemoteCopy();

    /// Set by the void gradient when the solver's dimension has no normalisation; cleared by the solve.
    bool voidDimensionError() const { return m_voidDimensionError.load(std::memory_order_relaxed); }
    void clearVoidDimensionError() { m_voidDimensionError.store(false, std::memory_order_relaxed); }

    /// Set by the assembly when a neighbour solver of another spacing had no pairwise kernel (the own kernel with
    /// scale 1 was used instead); the solve reports it once and clears it.
    bool missingPairwiseKernel() const { return m_missingPairwiseKernel.load(std::memory_order_relaxed); }
    void clearMissingPairwiseKernel() { m_missingPairwiseKernel.store(false, std::memory_order_relaxed); }

    // The work columns. The 3×3 "kernel_correction" items hold L_iᵀ in this column-major type, so that the
    // stored floats read as L_i row by row and every corrected vector is the plain product item · v.
    const BufferSet::TypedBufferRef<Math::vec3f>& pressureGradient() const { return m_pressureGradient; }
    const BufferSet::TypedBufferRef<Math::vec3f>& gradientSumBoundary() const { return m_gradientSumBoundary; }
    /// The non-pressure acceleration each particle's boundary term extrapolated the samples' pressure along in the
    /// last assembly (zero for a particle no assembly has seen since a frame was loaded).
    const BufferSet::TypedBufferRef<Math::vec3f>& boundaryAcceleration() const { return m_boundaryAcceleration; }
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
    template <bool Corrected>
    void loopOne(std::size_t index, const ImplicitPressureSolverSettings& settings);
    /// The neighbour loops over the lane type L (simd_float4, or simd_float8 for two groups of four side by side);
    /// the wide entries are the eight-lane forms compiled for AVX2 (lane_width.h), both giving the same bits.
    template <bool Corrected, class L, class K>
    void loopOneWith(
        const Kernel::KernelSet<K>& kernels, std::size_t index, const ImplicitPressureSolverSettings& settings);
    template <bool Corrected, class K>
    void loopOneWide(
        const Kernel::KernelSet<K>& kernels, std::size_t index, const ImplicitPressureSolverSettings& settings);
    template <class L, class K>
    float loopTwoWith(const Kernel::KernelSet<K>& kernels, std::size_t index, double particleRestDensity) const;
    template <class K>
    float loopTwoWide(const Kernel::KernelSet<K>& kernels, std::size_t index, double particleRestDensity) const;
    /// Calls `f(entry, list)` for the own list when `own`, then for each fluid group of the particle's external
    /// record whose entry `accept`s.
    template <class Accept, class F>
    void forEachNeighborList(std::size_t index, bool own, Accept&& accept, F&& f) const;
    /// The table entry of a neighbour group's object, or one looked up now for an object outside the table.
    PressureNeighborEntry neighborEntry(const ParticleColliderInterface* object) const;

    SphSolver* m_solver;
    BufferSet::TypedBufferRef<Math::vec3f> m_pressureGradient;
    BufferSet::TypedBufferRef<Math::vec3f> m_gradientSumBoundary;
    /// rho0 sum_b psi_b (a_i . (x_b - x_i)) grad W_ib: the pressure gradient that the boundary's samples add beyond
    /// the particle's own pressure, since the pressure grows along the particle's non-pressure acceleration.
    BufferSet::TypedBufferRef<Math::vec3f> m_boundaryHydrostatic;
    /// The a_i of m_boundaryHydrostatic, kept so that a solid's samples feel the reaction of each pair's term. It
    /// moves with its particle, as the forces on the samples are summed after the step's solve.
    BufferSet::TypedBufferRef<Math::vec3f> m_boundaryAcceleration;
    BufferSet::TypedBufferRef<float> m_previousPressureStep;
    BufferSet::TypedBufferRef<float> m_ownPartPressureLaplacian;
    BufferSet::TypedBufferRef<float> m_negDensityError;
    BufferSet::TypedBufferRef<float> m_deltaDensityError;
    BufferSet::TypedBufferRef<float> m_invDiagA;
    BufferSet::TypedBufferRef<Math::matrix33f> m_kernelCorrection;
    BufferSet::TypedBufferRef<float> m_pressureCopy;
    BufferSet::TypedBufferRef<float> m_negDensityErrorCopy;
    std::atomic<bool> m_missingPairwiseKernel { false };
    std::atomic<bool> m_voidDimensionError { false };
    /// Written by prepareNeighborTable on the driving thread, read by the loops.
    std::vector<PressureNeighborEntry> m_neighborTable;
    ParticleProvider::FilterMask m_neighborFilter;
    bool m_ownListPasses = false;
    bool m_correctNextToFreeSolids = false;
    std::vector<const SphRigid*> m_freeSolids;
    bool m_correctedGradients = false;
    bool m_ownIsVoid = false;
};

} // namespace Merix::Core
