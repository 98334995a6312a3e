// The main liquid's explicit accelerations: viscosity and cohesion, the force fields and, with the cohesion model
// CSS, the continuum-surface-stress tension from the colour gradients, with the largest acceleration and the
// viscosity time-step limit they allow.

#include "core/parallel/op_list.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/merix_solver_neighbor_blocks.h"
#include "core/steps/particle_world_state.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace Merix::Core {

namespace MerixExplicitForces {

using Math::simd_float4;
using Math::vec3f;
using Math::vec3s;
using Group = LiquidNeighborSums::Group;

/// Flags of particles the liquid computations leave out (besides exactly 0x01): scripted 0x02 and 0x40.
constexpr std::uint8_t kSkippedFlagBits = 0x42;

/// One thread's share of the explicit pass's two reductions.
struct ThreadData
{
    double maxAccelerationSquared = 0.0;
    double minViscosityTimeSquared = std::numeric_limits<double>::max();
};

/// The stress sum S = Σ T_j w_j and the gradient sum G = Σ w_j of particle i over its liquid neighbours, then
/// (S + T_i G) / ρ_i, with the kernels of one family.
template <class K>
vec3f surfaceTension(
    const MerixSolver& liquid, const Kernel::KernelSet<K>& kernels, std::size_t i, std::atomic<bool>& missing)
{
    const vec3f* ownGradients = MerixNeighborBlocks::colorGradientsOf(liquid);
    const vec3s xI = PressureLanes::broadcast(LiquidNeighborSums::positions(liquid)[i]);
    const simd_float4 sigma(static_cast<float>(liquid.surfaceTensionCoefficient()));
    vec3s stress;
    vec3s gradients;
    MerixNeighborBlocks::forEachLiquidBlock(
        liquid, i, true, [&](const SphLiquidSolver& other, const NeighborList& list) {
            float scale = 1.0f;
            const K* kernel = MerixNeighborBlocks::blockKernel(liquid, kernels, other, scale, missing);
            if (!kernel)
                return;
            const simd_float4 c(scale);
            const vec3f* x = LiquidNeighborSums::positions(other);
            // A liquid without colour gradients counts as n_j = 0: no tensor of its own, but it still enters G.
            const vec3f* n = &other == &liquid ? ownGradients : MerixNeighborBlocks::colorGradientsOf(other);
            if (!n) {
                LiquidNeighborSums::forEachGroup(list, [&](const Group& group) {
                    gradients += kernel->radiusAgnosticGradient(xI - LiquidNeighborSums::gatherFar(x, group)) * c;
                });
                return;
            }
            LiquidNeighborSums::forEachGroup(list, [&](const Group& group) {
                const vec3s w = kernel->radiusAgnosticGradient(xI - LiquidNeighborSums::gatherFar(x, group)) * c;
                const vec3s nJ = LiquidNeighborSums::gatherFar(n, group);
                const simd_float4 squared = nJ.squaredLength();
                const simd_float4 length = Math::sqrt(squared);
                // A select, so that a zero gradient never divides into the tensor.
                const simd_float4 phi = Math::select(length > simd_float4(), sigma / length, simd_float4());
                // T_j w = φ (|n|² w − n (n·w)).
                stress += (w * squared - nJ * PressureLanes::laneDot(nJ, w)) * phi;
                gradients += w;
            });
        });
    const vec3f sumS = LiquidNeighborSums::laneSum(stress);
    const vec3f sumG = LiquidNeighborSums::laneSum(gradients);
    const vec3f nI = ownGradients ? ownGradients[i] : vec3f(0.0f, 0.0f, 0.0f);
    const float length = nI.length();
    const float phiI
        = length >= 1e-6f ? static_cast<float>(liquid.surfaceTensionCoefficient() / static_cast<double>(length)) : 0.0f;
    const vec3f tensorG = (sumG * nI.squaredLength() - nI * nI.dot(sumG)) * phiI;
    const double restDensity = liquid.getParticleRestDensity(i);
    vec3f acceleration;
    for (int k = 0; k < 3; ++k)
        acceleration[k] = static_cast<float>(static_cast<double>(sumS[k] + tensorG[k]) / restDensity);
    return acceleration;
}

} // namespace MerixExplicitForces

namespace MEF = MerixExplicitForces;

Math::vec3f MerixSolver::computeSurfaceTension_FluidParticle(unsigned long i) const
{
    Math::vec3f acceleration(0.0f, 0.0f, 0.0f);
    // A kernel family outside the enumeration contributes nothing.
    withDensityKernels(
        [&](const auto& kernels) { acceleration = MEF::surfaceTension(*this, kernels, i, m_missingPairwiseKernel); });
    return acceleration;
}

std::unique_ptr<ParallelUtils::AbstractQueue> MerixSolver::computeExplicitAccelerationsFluid(ParticleWorldState& state)
{
    // A liquid that was never prepared has no "Acceleration" column to write.
    if (!m_simulationBuffersAdded)
        addSimulationBuffers();
    prepareForceFieldsForParticleAccelerationAccess();
    m_maxAcceleration = 0.0;
    m_viscosityTimestepLimit = maxTimestep();
    const bool css = cohesionModel() == CohesionModel::CSS;
    std::vector<NeighborDataDependency> dependencies { fluidNeighborDependency("Velocity", 1),
        fluidNeighborDependency("shear viscosity", 1), fluidNeighborDependency("bullk viscosity", 1) };
    if (css) {
        // The surface tension reads the column; the model may have become CSS after the columns were prepared.
        updateHasColorGradientBuffer();
        dependencies.push_back(fluidNeighborDependency("color gradient", 1));
    }

    const auto create = [](int) { return MEF::ThreadData {}; };
    auto queue
        = std::make_unique<ParallelUtils::OpList<unsigned char, decltype(create)>>(OMP::get_max_threads(), create);
    // The fields read only each particle's own columns and the neighbours' positions, current since the
    // neighbour search, so their pass can run ahead of the exchanges.
    const Math::vec3f* fieldAccelerations = appendForceFieldAccelerations(*queue);
    mapSimulationParticlesWithLocalData(
        state, { "Acceleration" }, dependencies, queue,
        [this, css, fieldAccelerations](std::size_t i, MEF::ThreadData& data) {
            const std::uint8_t flags = m_flags[i];
            if (flags == kFlagDeleted || (flags & MEF::kSkippedFlagBits) != 0) {
                m_accelerations[i] = Math::vec3f(0.0f, 0.0f, 0.0f);
                return;
            }
            const Math::vec3f surface = css ? computeSurfaceTension_FluidParticle(i) : Math::vec3f(0.0f, 0.0f, 0.0f);
            const ViscousCohesiveAcceleration viscous = viscosityAndCohesionAcceleration(static_cast<unsigned>(i));
            const Math::vec3f a = (viscous.acceleration + fieldAccelerations[i]) + surface;
            m_accelerations[i] = a;
            data.maxAccelerationSquared = std::max(data.maxAccelerationSquared, static_cast<double>(a.squaredLength()));
            data.minViscosityTimeSquared = std::min(data.minViscosityTimeSquared, viscous.timestepMeasure);
        },
        ParallelUtils::ScheduleHints::dynamic(64));
    queue->addFold(
        [this](MEF::ThreadData& data) {
            m_maxAcceleration = std::max(m_maxAcceleration, std::sqrt(data.maxAccelerationSquared));
            m_viscosityTimestepLimit
                = std::min(m_viscosityTimestepLimit, 0.5 * std::sqrt(data.minViscosityTimeSquared));
        },
        ParallelUtils::FoldUnordered);
    // Only liquids of different spacings can lack a pairwise kernel; otherwise the report and its barrier go.
    if (css && mixedSpacing())
        queue->addMaster([this] { reportMissingPairwiseKernel("surface tension"); });
    if (consoleDebug()) {
        queue->addMaster([this] {
            qInfo() << "m_MaxAccel from explicit forces is " << m_maxAcceleration << "minimum ts for viscosity "
                    << m_viscosityTimestepLimit;
        });
    }
    return queue;
}

} // namespace Merix::Core
