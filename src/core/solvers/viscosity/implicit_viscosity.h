#pragma once

// One liquid's share of the coupled implicit viscosity system. The step's velocity change Δv of every valid particle
// solves Δv = Δt·f(v + Δt·a + Δv), f the viscous acceleration (boundary samples and the particles of every coupled
// liquid, linear in the fluid velocities). It is solved by conjugate gradients for the correction δ on top of the
// previous step's change Δv₀: r₀ = Δt·f(v + Δt·a + Δv₀) − Δv₀ and (A·p)ᵢ = pᵢ − Δt·f_lin,i(p), f_lin the part of f
// linear in the fluid velocities. No matrix is formed; both are evaluated from the stored neighbour lists.

#include "core/buffers/buffer_set.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/rigid_particle_subsampling_loops.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/krylov/multiphase_cg_solver.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/sph_liquid_solver_neighbor_sums.h"
#include "core/solvers/viscosity/resolved_viscosity_model.h"
#include "core/solvers/viscosity/viscosity_solver.h"
#include "core/spatial/particle_neighbors.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/vec.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace ParallelUtils {
class AbstractQueue;
}

namespace Merix::Core {

class ViscositySolver::Implementation
{
public:
    using Solver = MultiphaseCgSolver<Math::vec3f, Implementation>;
    using Handle = BufferSet::TypedBufferRef<Math::vec3f>;

    /// "Flags" bits of particles that take no part in the viscosity solves.
    static constexpr std::uint8_t kExcludedFlags = 0x02 | 0x40;
    /// Object-mask bits of liquid providers (main and weakly compressible liquids, snow).
    static constexpr std::uint32_t kLiquidMask = 0x18;

    /// Adds the solver's work columns ("ImplicitViscosity_Cg…"), "Missing Δv viscosity" and the reordered
    /// "Previous Δv viscosity" to the liquid's particles; a failure releases what was added and passes on.
    Implementation(ViscositySolver* owner, SphLiquidSolver* liquid);
    /// Removes the two columns, then the solver with its work columns.
    virtual ~Implementation();
    Implementation(const Implementation&) = delete;
    Implementation& operator=(const Implementation&) = delete;

    static bool isParticleValid(const SphLiquidSolver* liquid, std::uint64_t i)
    {
        return (const_cast<SphLiquidSolver*>(liquid)->particleStates()[i] & kExcludedFlags) == 0;
    }

    /// The viscous acceleration that the boundary samples next to particle i exert on it, for the fluid velocity
    /// `fluidVelocity()` (four equal lanes) and the sample velocities mapped by `sampleTransform`. Cells with mask 0
    /// and solids used as virtual fluid particles are left out.
    template <class FluidVelocity, class SampleTransform>
    static Math::vec3f computeRigidAcceleration(const SphLiquidSolver* liquid, std::uint64_t i,
        const FluidVelocity& fluidVelocity, const SampleTransform& sampleTransform);

    /// Queues the reset of δ and Δv₀ of the liquid's invalid particles.
    std::unique_ptr<ParallelUtils::AbstractQueue> prepareBuffers(ParticleWorldState& state);
    /// Copies the iteration limits into every solver and fills r₀ and p₀ of the whole coupled set.
    static void prepareSystem(ParticleWorldState& state, const std::vector<Implementation*>& implementations);
    /// Queues "Acceleration" += (Δv₀ + δ)/Δt, the next start guess and the statistics of the solve.
    std::unique_ptr<ParallelUtils::AbstractQueue> finalize(ParticleWorldState& state);

    /// One implicit-viscosity update of the listed (non-empty) set: buffers, system, solve, finalisation.
    static void update(ParticleWorldState& state, const std::vector<Implementation*>& implementations);
    /// The iteration loop over the coupled set.
    static void solve(ParticleWorldState& state, const std::vector<Implementation*>& implementations);
    /// The solver of every implementation, in list order: the coupled set of the conjugate-gradient solve.
    static std::vector<Solver*> getSystemSolver(const std::vector<Implementation*>& implementations);

    /// The fluid term of particle i: a function object that, called with a neighbouring liquid S and i's list in
    /// S, adds S's share of the viscous acceleration to `sum`. The neighbours' velocities are
    /// combine(selector(S's implementation)[j]...) four lanes at once; `velocityI` is i's own. A liquid that takes
    /// no part in the update, or of another spacing without a pair kernel, adds nothing.
    template <class Combine, class... Selectors>
    auto computeFluidAcceleration(std::uint64_t i, const Math::vec3s& xI, const Math::vec3s& velocityI,
        Math::vec3f& sum, const Combine& combine, const Selectors&... selectors) const;

    /// The implementation of `liquid` when it takes part in the update running now, else null: a liquid whose
    /// implicit viscosity is off, or on without an implementation (its step was never built), does not couple.
    static const Implementation* coupled(const SphLiquidSolver& liquid);

    /// The implementations of one update, their columns bound and each coupled to the others while it lives (also
    /// when the update fails half-way). The products and residuals below are evaluated only inside one.
    class CoupledSet
    {
    public:
        explicit CoupledSet(const std::vector<Implementation*>& implementations);
        ~CoupledSet();
        CoupledSet(const CoupledSet&) = delete;
        CoupledSet& operator=(const CoupledSet&) = delete;

    private:
        const std::vector<Implementation*>& m_implementations;
    };

    /// Raw views of the liquid's columns, bound at the start of every update (no column moves during one).
    struct Columns
    {
        const Math::vec3f* positions = nullptr;
        const Math::vec3f* velocities = nullptr;
        Math::vec3f* accelerations = nullptr;
        const std::uint8_t* flags = nullptr;
        Math::vec3f* missingChange = nullptr;
        Math::vec3f* previousChange = nullptr;
        const SphLiquidSolver::ViscosityValueSource* shear = nullptr;
        const SphLiquidSolver::ViscosityValueSource* bulk = nullptr;
        std::uint32_t objectMask = 0;
    };

    ViscositySolver* owner() const { return m_owner; }
    SphLiquidSolver* liquid() const { return m_liquid; }
    Solver* solver() const { return m_solver.get(); }
    const Handle& missingChange() const { return m_missingChange; }
    const Handle& previousChange() const { return m_previousChange; }
    const Columns& columns() const { return m_columns; }

    /// r₀ at valid particle i (δᵢ set to 0 first).
    Math::vec3f initialResidual(std::size_t i, double dt, Math::simd_float4 dtLanes);
    /// (A·p)ᵢ for the search directions of the coupled set.
    Math::vec3f product(std::size_t i, double dt) const;

private:
    void bindColumns();
    /// The fluid terms of particle i over its own liquid (when it has a liquid bit) and the other liquids in its
    /// external record: each(S, list).
    template <class Each>
    void forEachFluidNeighborSet(std::size_t i, const Each& each) const;

    ViscositySolver* m_owner;
    SphLiquidSolver* m_liquid;
    std::unique_ptr<Solver> m_solver;
    Handle m_missingChange;
    Handle m_previousChange;
    Columns m_columns;
    /// Set while the update that holds this implementation runs.
    bool m_inUpdate = false;
};

// Inline templates.

namespace ImplicitViscosityDetail {

inline Math::vec3s broadcast(const Math::vec3f& v)
{
    return Math::vec3s(Math::simd_float4(v[0]), Math::simd_float4(v[1]), Math::simd_float4(v[2]));
}

/// target += float(float(double(sum)·weight) / divisor), per component.
inline void addWeighted(Math::vec3f& target, const Math::vec3f& sum, double weight, double divisor)
{
    for (int c = 0; c < 3; ++c)
        target[c] += static_cast<float>(
            static_cast<double>(static_cast<float>(static_cast<double>(sum[c]) * weight)) / divisor);
}

/// The lanes of a group from a per-particle column, the far value in unused lanes.
inline Math::vec3s gather(const Math::vec3f* data, const LiquidNeighborSums::Group& group)
{
    return LiquidNeighborSums::gatherFar(data, group);
}

/// The viscosity of a group's lanes, 0 in unused ones (also for a uniform value).
inline Math::simd_float4 gatherViscosity(
    const SphLiquidSolver::ViscosityValueSource& source, const LiquidNeighborSums::Group& group)
{
    return Math::select(group.valid, LiquidNeighborSums::gatherViscosity(source, group), Math::simd_float4());
}

} // namespace ImplicitViscosityDetail

template <class FluidVelocity, class SampleTransform>
Math::vec3f ViscositySolver::Implementation::computeRigidAcceleration(const SphLiquidSolver* liquid, std::uint64_t i,
    const FluidVelocity& fluidVelocity, const SampleTransform& sampleTransform)
{
    using Math::simd_float4;
    using Math::vec3s;
    Math::vec3f result(0.0f, 0.0f, 0.0f);
    if (i >= liquid->m_ownNeighbors.size() || i >= liquid->m_externalNeighbors.size()
        || (liquid->m_ownNeighbors[i].m_flags & NeighborIndices::ExternalRigid) == 0)
        return result;
    const ExternalNeighborInfo& info = liquid->m_externalNeighbors[i];
    const std::uint16_t begin = std::min(info.m_firstRigidGroup, info.m_size);
    if (begin >= info.m_size)
        return result;
    const ViscosityComputer& model = *liquid->getViscosityModelImpl(SphLiquidSolver::OtherUse);
    const ResolvedViscosity::ModelClass modelClass = ResolvedViscosity::classOf(model);
    const ApparentDynamicFriction<float> mu = liquid->apparentDynamicFrictionCoefficient(i);
    const auto correction = static_cast<float>(liquid->samplingCorrection());
    const double restDensity = liquid->getParticleRestDensity(i);
    const BufferSet& columns = *liquid->particlesConst();
    const Math::vec3f xi = columns.getTypedBuffer<Math::vec3f>("Position")->typedData()[i];
    const vec3s xI = ImplicitViscosityDetail::broadcast(xi);
    const vec3s w = fluidVelocity();
    info.forEachGroup(
        begin, info.m_size, [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
            const auto* cell = static_cast<const RigidParticleSubsampling*>(object);
            const SphRigid* solid = cell->baseRigid();
            if (cell->objectMask() == 0 || !solid || solid->useAsVirtualFluidParticles())
                return;
            const NeighborList list { info.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, count };
            ResolvedViscosity::withModel(model, modelClass, [&](const auto& resolved) {
                using Resolved = std::decay_t<decltype(resolved)>;
                if constexpr (Resolved::kActive) {
                    const ApparentDynamicFriction<float> pair = resolved.friction(solid, { mu.shear, mu.bulk });
                    const ApparentDynamicFriction<simd_float4> phi { simd_float4(pair.shear * correction),
                        simd_float4(pair.bulk * correction) };
                    vec3s sum;
                    auto body = [&](const vec3s& xB, const vec3s& vB, simd_float4 volume) {
                        const vec3s xIB = xI - xB;
                        const simd_float4 r = Math::sqrt(xIB.squaredLength());
                        sum += resolved.boundary(phi, w - sampleTransform(vB), xIB, r) * volume;
                    };
                    liquid->processRigidNeighborsVectorized(cell, list, body);
                    ImplicitViscosityDetail::addWeighted(result, LiquidNeighborSums::laneSum(sum), 1.0, restDensity);
                }
            });
        });
    return result;
}

template <class Each>
void ViscositySolver::Implementation::forEachFluidNeighborSet(std::size_t i, const Each& each) const
{
    const SphLiquidSolver& liquid = *m_liquid;
    if (i >= liquid.m_ownNeighbors.size())
        return;
    if ((m_columns.objectMask & kLiquidMask) != 0) {
        const NeighborIndices& record = liquid.m_ownNeighbors[i];
        each(liquid, NeighborList { record.m_indices, record.m_size });
    }
    LiquidNeighborSums::forEachExternalFluidGroup(
        liquid, i, [&](const ParticleColliderInterface* object, const NeighborList& list) {
            if ((object->objectMask() & kLiquidMask) == 0)
                return;
            // Providers with a liquid bit are liquids or snow.
            if (const auto* other = dynamic_cast<const SphLiquidSolver*>(object))
                each(*other, list);
        });
}

template <class Combine, class... Selectors>
auto ViscositySolver::Implementation::computeFluidAcceleration(std::uint64_t i, const Math::vec3s& xI,
    const Math::vec3s& velocityI, Math::vec3f& sum, const Combine& combine, const Selectors&... selectors) const
{
    // Flattened: left to the inliner, this large term calls the lane gathers out of line, four per group in r₀ and
    // two in A·p.
    return [this, i, &xI, &velocityI, &sum, &combine, &selectors...] [[gnu::flatten]] (
               const SphLiquidSolver& other, const NeighborList& list) {
        using Math::simd_float4;
        using Math::vec3s;
        const Implementation* neighbor = &other == m_liquid ? this : coupled(other);
        if (!neighbor)
            return;
        const SphLiquidSolver& liquid = *m_liquid;
        const Kernel::CubicSplineKernel* kernel = &liquid.cubicSplineKernels().own();
        double weight = 1.0;
        const SphLiquidSolver* modelLiquid = &other;
        if (&other != &liquid && other.spacing() != liquid.spacing()) {
            kernel = liquid.cubicSplineKernels().pairwise().get(other.uniqueID());
            // The pair kernels are built for every partner; one that came after the last rebuild has none yet.
            if (!kernel)
                return;
            weight = static_cast<double>(static_cast<float>(
                other.particleVolume() / std::pow(kernel->spacing(), static_cast<double>(kernel->dimension()))));
            modelLiquid = liquid.spacing() > other.spacing() ? &liquid : &other;
        }
        const ViscosityComputer& model = *modelLiquid->getViscosityModelImpl(SphLiquidSolver::OtherUse);
        const Columns& own = m_columns;
        const Columns& theirs = neighbor->m_columns;
        const ApparentDynamicViscosity<simd_float4> muI { simd_float4((*own.shear)[i]), simd_float4((*own.bulk)[i]) };
        ResolvedViscosity::withModel(model, [&](const auto& resolved) {
            using Resolved = std::decay_t<decltype(resolved)>;
            if constexpr (Resolved::kActive) {
                vec3s lanes;
                LiquidNeighborSums::forEachGroup(list, [&](const LiquidNeighborSums::Group& group) {
                    const vec3s xIJ = xI - ImplicitViscosityDetail::gather(theirs.positions, group);
                    const simd_float4 r = Math::sqrt(xIJ.squaredLength());
                    const ApparentDynamicViscosity<simd_float4> muJ { ImplicitViscosityDetail::gatherViscosity(
                                                                          *theirs.shear, group),
                        ImplicitViscosityDetail::gatherViscosity(*theirs.bulk, group) };
                    const vec3s vJ = combine(ImplicitViscosityDetail::gather(selectors(*neighbor), group)...);
                    lanes += resolved.fluid(*kernel, muI, muJ, velocityI - vJ, xIJ, r);
                });
                ImplicitViscosityDetail::addWeighted(
                    sum, LiquidNeighborSums::laneSum(lanes), weight, m_liquid->getParticleRestDensity(i));
            }
        });
    };
}

} // namespace Merix::Core
