// Marking particles for refinement next to much finer levels and at steep density gradients.

#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/solvers/fluid_resampling.h"
#include "core/solvers/fluid_resampling_detail.h"
#include "core/solvers/sph_solver.h"
#include "core/spatial/bvh_collider.h"
#include "core/steps/particle_world_state.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace Merix::Core {

namespace {

using Math::vec3f;

/// How one neighbour solver enters the sums of the examined solver, worked out once per queue.
struct NeighborTerms
{
    const ParticleColliderInterface* provider = nullptr;
    float inverseSupportRadius = 0.0f;
    float valueCoefficient = 0.0f;
    float gradientCoefficient = 0.0f;
    /// Density weight a (0 where the solver is not at least two levels finer) and gradient weight b.
    float densityWeight = 0.0f;
    float gradientWeight = 0.0f;
    bool passesMask = false;
};

/// The terms of neighbour solver `other` for `solver` at refinement level `level`; false when `solver` keeps no
/// kernel for it (the solver is then left out of the sums).
bool termsFor(const SphSolver* solver, const SphSolver* other, unsigned level, std::uint32_t masks, NeighborTerms& t)
{
    const auto& kernels = solver->cubicSplineKernels();
    const Kernel::CubicSplineKernel* kernel = &kernels.own();
    float a = 1.0f;
    float b = 1.0f;
    if (other->spacing() != solver->spacing()) {
        kernel = kernels.pairwise().get(other->uniqueID());
        if (!kernel)
            return false;
        a = static_cast<float>(
            other->particleVolume() / std::pow(kernel->spacing(), static_cast<double>(kernel->dimension())));
        b = static_cast<float>(solver->levelInterfaceGradientScale() * a);
    }
    t.provider = other;
    t.inverseSupportRadius = kernel->inverseSupportRadius();
    t.valueCoefficient = kernel->radiusAgnosticValueCoefficient();
    t.gradientCoefficient = kernel->radiusAgnosticGradientCoefficient();
    t.densityWeight = other->getRefinementLevel() >= level + 2 ? a : 0.0f;
    t.gradientWeight = b;
    t.passesMask = (other->objectMask() & masks) != 0;
    return true;
}

/// The SPH solvers the examined one may list as neighbours: its collider's fluids and its own chain.
std::vector<const SphSolver*> candidateNeighbors(SphSolver* solver)
{
    std::vector<const SphSolver*> out;
    const auto add = [&out](const ParticleSolver* s) {
        const auto* sph = dynamic_cast<const SphSolver*>(s);
        if (sph && std::find(out.begin(), out.end(), sph) == out.end())
            out.push_back(sph);
    };
    if (const auto* collider = dynamic_cast<const BVHCollider*>(solver->m_collider))
        for (const auto& object : collider->fluidObjects())
            add(dynamic_cast<const ParticleSolver*>(object->m_object));
    ParticleSolver* head = solver->coarsestSolver();
    add(head);
    head->forEachRefinedSolver(add);
    return out;
}

struct HeuristicsPass
{
    SphSolver* solver;
    std::vector<NeighborTerms> others;
    NeighborTerms self;
    bool ownNeighbors = false;
    double transitionThreshold = 0.0;
    bool gradientCheck = false;
    double gradientThreshold = 0.0;
    double spacing = 0.0;

    const NeighborTerms* find(const ParticleColliderInterface* provider) const
    {
        for (const NeighborTerms& t : others)
            if (t.provider == provider)
                return &t;
        return nullptr;
    }

    /// The sums over one neighbour list. A density weight of 0 adds nothing to ρ_f and an unchecked gradient is
    /// never read: those terms are left out, the others are formed exactly as written.
    template <bool Density, bool Gradient>
    static void accumulateTerms(
        const NeighborTerms& t, const vec3f& x, const vec3f* positions, const NeighborList& list, vec3f& g, float& rho)
    {
        for (std::size_t k = 0; k < list.size(); ++k) {
            const vec3f d = positions[list[k]] - x;
            const float r = d.length();
            const float q = r * t.inverseSupportRadius;
            if constexpr (Gradient) {
                if (r > 1e-6f)
                    g += d
                        * (t.gradientCoefficient * FluidResamplingDetail::cubicShapeDerivative(q) / r
                            * t.gradientWeight);
            }
            if constexpr (Density)
                rho += t.valueCoefficient * FluidResamplingDetail::cubicShape(q) * t.densityWeight;
        }
    }

    void accumulate(const NeighborTerms& t, const vec3f& x, const vec3f* positions, const NeighborList& list, vec3f& g,
        float& rho) const
    {
        if (t.densityWeight != 0.0f) {
            if (gradientCheck)
                accumulateTerms<true, true>(t, x, positions, list, g, rho);
            else
                accumulateTerms<true, false>(t, x, positions, list, g, rho);
        } else if (gradientCheck) {
            accumulateTerms<false, true>(t, x, positions, list, g, rho);
        }
    }

    /// Particles [begin, end); the columns are looked up once per block, when the queue runs.
    void operator()(std::size_t begin, std::size_t end) const
    {
        std::uint8_t* const flags = solver->particleStates();
        const vec3f* const positions = solver->positionRef().data();
        const NeighborIndices* const ownLists = solver->m_ownNeighbors.data();
        const ExternalNeighborInfo* const externalLists = solver->m_externalNeighbors.data();
        end = std::min(end, solver->m_ownNeighbors.size());
        for (std::size_t i = begin; i < end; ++i) {
            const std::uint8_t f = flags[i];
            if (f == FluidResampling::kFlagDeleted
                || (f & (FluidResampling::kFlagScripted | FluidResampling::kFlagScriptedOther)) != 0)
                continue;
            const vec3f x = positions[i];
            vec3f g(0.0f, 0.0f, 0.0f);
            float rho = 0.0f;
            const NeighborIndices own = ownLists[i];
            if (ownNeighbors)
                accumulate(self, x, positions, NeighborList { own.m_indices, own.m_size }, g, rho);
            if ((own.m_flags & NeighborIndices::ExternalFluid) != 0) {
                const ExternalNeighborInfo& external = externalLists[i];
                external.forEachGroup(0, std::min(external.m_firstRigidGroup, external.m_size),
                    [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                        const NeighborTerms* t = find(object);
                        if (!t || !t->passesMask)
                            return;
                        const NeighborList list { external.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes,
                            count };
                        accumulate(*t, x, object->positionRef().data(), list, g, rho);
                    });
            }
            const bool transition = static_cast<double>(rho) > transitionThreshold;
            const bool gradient = gradientCheck
                && static_cast<double>(static_cast<float>(static_cast<double>(g.length()) * spacing))
                    > gradientThreshold;
            if (transition || gradient)
                flags[i] = static_cast<std::uint8_t>(f | FluidResampling::kFlagRefine);
        }
    }
};

} // namespace

std::unique_ptr<ParallelUtils::AbstractQueue> FluidResampling::refineParticlesDueToHeuristics(
    ParticleWorldState& state, SphSolver* solver, std::uint32_t masks, const RefineHeuristicsSettings& settings)
{
    const unsigned level = solver->getRefinementLevel();
    auto list = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    HeuristicsPass pass { solver, {}, {}, false, settings.transitionThreshold, settings.gradientCheckEnabled,
        settings.gradientThreshold, solver->spacing() };
    termsFor(solver, solver, level, masks, pass.self);
    pass.ownNeighbors = pass.self.passesMask;
    for (const SphSolver* other : candidateNeighbors(solver)) {
        NeighborTerms terms;
        if (other != solver && termsFor(solver, other, level, masks, terms))
            pass.others.push_back(terms);
    }
    state.waitForNeighborData(ParticleSolver::fluidDataGroup("Flags"), nullptr);
    if (const std::size_t count = solver->getNumParticles(); count > 0)
        list->mapWithoutLocalData(
            count, ParallelUtils::blockBody(std::move(pass)), ParallelUtils::ScheduleHints::dynamic(64));
    state.markAsModified(ParticleSolver::fluidDataGroup("Flags"));
    return list;
}

} // namespace Merix::Core
