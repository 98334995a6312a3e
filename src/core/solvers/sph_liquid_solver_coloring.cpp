// The liquid's colourings by quantities only an SPH liquid has: density (freshly summed), velocity divergence,
// vorticity, temperature and y+. Colouring runs on demand on the viewer's thread, never inside a solver step.

#include "core/buffers/buffer_set.h"
#include "core/parallel/op_list.h"
#include "core/parallel/parallel_utils.h"
#include "core/solvers/density_update.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/sph_liquid_solver_neighbor_sums.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/viscosity/y_plus_component.h"
#include "core/spatial/collider.h"
#include "core/steps/particle_world_state.h"
#include "core/timing/scene_state.h"

#include <cmath>
#include <tuple>
#include <vector>

namespace Merix::Core {

namespace {

using Math::simd_float4;
using Math::vec3s;

/// Neither MPI re-partitioning nor the simulation boundaries: the display looks at the particles as they are.
Collider::ColliderUpdateFlags displayUpdateFlags()
{
    Collider::ColliderUpdateFlags flags;
    flags.m_mpiPartitioning = false;
    flags.m_loadBalancing = true;
    flags.m_updateSimulationBoundaries = false;
    return flags;
}

/// Σ w (v_j − v_i)·∇W_ij.
struct DivergenceTerm
{
    simd_float4 sum;
    void operator()(simd_float4 w, const vec3s& dv, const vec3s& gradient)
    {
        sum += w * PressureLanes::laneDot(dv, gradient);
    }
};

/// Σ w (v_j − v_i) × ∇W_ij.
struct VorticityTerm
{
    vec3s sum;
    void operator()(simd_float4 w, const vec3s& dv, const vec3s& g)
    {
        sum += vec3s(dv[1] * g[2] - dv[2] * g[1], dv[2] * g[0] - dv[0] * g[2], dv[0] * g[1] - dv[1] * g[0]) * w;
    }
};

} // namespace

void SphLiquidSolver::updateNeighborsForDisplay()
{
    if (!m_collider || !scene())
        return;
    updateAllPairwiseKernels();
    m_collider->updateNeighbors(currentSceneState().m_time, displayUpdateFlags());
}

template <class F>
void SphLiquidSolver::colorizeGenericStored(const QString& label, const F& value)
{
    updateNeighborsForDisplay();
    const std::size_t count = getNumParticles();
    std::vector<float> values(count, 0.0f);
    float* stored = values.data();
    auto [minimum, maximum] = ParallelUtils::getMinMax(count, [stored, &value](std::size_t i) {
        const float v = value(i);
        stored[i] = v;
        return v;
    });
    if (!m_setColorMapperRange) {
        minimum = static_cast<float>(m_colorMapper.m_keys.front().m_value);
        maximum = static_cast<float>(m_colorMapper.m_keys.back().m_value);
    }
    colorizeParticleArray(
        label, minimum, maximum, [&values](unsigned int i) { return i < values.size() ? values[i] : 0.0f; });
}

void SphLiquidSolver::colorizeDivergenceBased()
{
    colorizeGenericStored(QStringLiteral("Divergence"), [this](std::size_t i) {
        if (i >= getNumParticles())
            return 0.0f;
        DivergenceTerm term;
        LiquidNeighborSums::displaySum(*this, i, term);
        return LiquidNeighborSums::laneSum(term.sum);
    });
}

void SphLiquidSolver::colorizeVorticityBased()
{
    colorizeGenericStored(QStringLiteral("Vorticity"), [this](std::size_t i) {
        if (i >= getNumParticles())
            return 0.0f;
        VorticityTerm term;
        LiquidNeighborSums::displaySum(*this, i, term);
        return LiquidNeighborSums::laneSum(term.sum).length();
    });
}

void SphLiquidSolver::colorizeYPlusBased()
{
    ensureHasYPlusComponent();
    const auto* component = findComponent<YPlusComponent>();
    if (!component->isYPlusEnabled()) {
        colorizeNone();
        return;
    }
    const auto value = [component](std::size_t i) { return component->yPlus(i); };
    float minimum = static_cast<float>(m_colorMapper.m_keys.front().m_value);
    float maximum = static_cast<float>(m_colorMapper.m_keys.back().m_value);
    if (m_setColorMapperRange)
        std::tie(minimum, maximum) = ParallelUtils::getMinMax(getNumParticles(), value);
    colorizeParticleArray(QStringLiteral("y+"), minimum, maximum, [value](unsigned int i) { return value(i); });
}

void SphLiquidSolver::colorizeTemperatureBased()
{
    const ThermoSolverFluid* thermo = thermoSolverFluid();
    const BufferSet::AbstractBuffer* column = thermo->temperatures().buffer();
    if (column && column->isEnabled()) {
        thermo->colorizeTemperatureBased();
        return;
    }
    const auto temperature = static_cast<float>(thermo->temperature());
    colorizeParticleArray(
        QStringLiteral("Temperature"), temperature, temperature, [temperature](unsigned int) { return temperature; });
}

bool SphLiquidSolver::recomputeDensity()
{
    if (!m_collider || !scene())
        return false;
    const BufferSet::AbstractBuffer* column = m_densities.buffer();
    if (!column || !column->isEnabled())
        return false;
    // The objects of a step, solids included, as the step's density sees them: a post-processing update leaves
    // out the solids a fresh process has not sampled yet.
    m_collider->updateColliderGrid(Collider::kSimulationMask, currentSceneState().m_time, displayUpdateFlags());
    computeDensityForDisplay(false);
    return true;
}

void SphLiquidSolver::colorizeDensityBased()
{
    if (m_collider && scene())
        m_collider->updateColliderGrid(2, currentSceneState().m_time, displayUpdateFlags());
    computeDensityForDisplay(true);

    computeStatistics();
    const float* densities = m_densities.data();
    colorizeParticleArray(QStringLiteral("Density"), static_cast<float>(m_minDensity), static_cast<float>(m_maxDensity),
        [densities](unsigned int i) { return densities[i]; });
}

void SphLiquidSolver::computeDensityForDisplay(bool thin)
{
    // The per-step density step without stuck deletion, over the rigid levels this liquid stores neighbours of;
    // with `thin` it thins a freshly filled closed domain the liquid asked for, as a step would. The closed-domain
    // factor recorded for this time is applied; the display never moves it.
    ParticleWorldState ownState;
    ParticleWorldState& state = scene() ? sceneContext()->particleWorldState() : ownState;
    const ParticleProvider::FilterMask stored = getStoredNeighborsFilterMask();
    SphDensityUpdate step("densityCompute");
    step.m_closedDomainStatisticName = "Closed Domain Density Factor";
    step.m_closedDomainFactorsInitialized = true;
    step.m_allowParticleDeletion = false;
    step.m_removeParticlesToAchieveRestDensity = thin;
    step.m_secondaryFilterMask = { stored.anyOf & 0x1c0u, stored.allOf };
    step.addInstance(this);
    step.execute(state);
}

} // namespace Merix::Core
