// The void solver: its settings and groups, its solver-graph steps, the coverage pass over its stored neighbour
// lists and the colouring by coverage.

#include "core/solvers/sph_void_solver.h"

#include "core/objects/floating_point_range.h"
#include "core/objects/quantity_info.h"
#include "core/parallel/op_list.h"
#include "core/parallel/parallel_utils.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/cohesion/position_correction_step.h"
#include "core/solvers/particle_solver_impl.h"
#include "core/solvers/pressure_lanes.h"
#include "core/spatial/particle_neighbors.h"
#include "core/steps/composite_solver_steps.h"
#include "core/steps/particle_world_state.h"
#include "core/steps/solver_graph.h"
#include "core/units/unit.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/sph_kernel.h"

#include <algorithm>
#include <cmath>
#include <emmintrin.h>
#include <limits>

namespace Merix::Core {

namespace VoidCoverage {

using Math::simd_float4;
using Math::vec3s;
using SplineKernel = Kernel::CubicSplineKernel;

/// The four running lane sums of one particle, kept across all its lists.
struct Lanes
{
    simd_float4 sum;

    /// Adds factor · W(|x_j − x_i|) for the entries of `list`, four at a time; the lanes of a last group of fewer
    /// than four sit at the far sentinel with weight 0.
    /// `wide` reads each position as four floats, which needs spare items behind the column's last one (particle
    /// solvers keep them); other columns are read item by item.
    template <bool wide, class Weight>
    void add(const NeighborList& list, const Math::vec3f* x, const vec3s& xi, const SplineKernel& kernel,
        const Weight& weight)
    {
        const std::size_t count = list.size();
        // A lane mask (all bits set), which `select` consumes bitwise.
        const simd_float4 all(_mm_castsi128_ps(_mm_set1_epi32(-1)));
        std::size_t k = 0;
        for (; k + 4 <= count; k += 4) {
            const std::uint32_t j[4] = { list[k], list[k + 1], list[k + 2], list[k + 3] };
            const vec3s d = gather<wide>(x, j) - xi;
            sum = sum + kernel.radiusAgnosticValue(Math::sqrt(d.squaredLength())) * weight(j, all);
        }
        if (k == count)
            return;
        // A lane loop here would become a call to memcpy: the lanes are written out.
        const std::size_t rest = count - k;
        const float far = Kernel::kSentinelCoordinate;
        const Math::vec3f none(far, far, far);
        const std::uint32_t first = list[k];
        const std::uint32_t j[4] = { first, rest > 1 ? list[k + 1] : first, rest > 2 ? list[k + 2] : first, first };
        const Math::vec3f& a = x[j[0]];
        const Math::vec3f& b = rest > 1 ? x[j[1]] : none;
        const Math::vec3f& c = rest > 2 ? x[j[2]] : none;
        const vec3s xj(
            simd_float4(a[0], b[0], c[0], far), simd_float4(a[1], b[1], c[1], far), simd_float4(a[2], b[2], c[2], far));
        const simd_float4 valid = simd_float4(0.0f, 1.0f, 2.0f, 3.0f) < simd_float4(static_cast<float>(rest));
        const vec3s d = xj - xi;
        sum = sum + kernel.radiusAgnosticValue(Math::sqrt(d.squaredLength())) * weight(j, valid);
    }

    template <bool wide>
    static vec3s gather(const Math::vec3f* x, const std::uint32_t (&j)[4])
    {
        if constexpr (wide)
            return PressureLanes::gatherVec(x, j);
        const Math::vec3f &a = x[j[0]], &b = x[j[1]], &c = x[j[2]], &e = x[j[3]];
        return vec3s(simd_float4(a[0], b[0], c[0], e[0]), simd_float4(a[1], b[1], c[1], e[1]),
            simd_float4(a[2], b[2], c[2], e[2]));
    }

    float total() const { return PressureLanes::laneSum(sum); }
};

} // namespace VoidCoverage

SphVoidSolver::SphVoidSolver(PluginFactory* factory)
    : StaticSphSolver(factory)
{
    m_objectMask |= kVoidObjectMask;
}

SphVoidSolver::~SphVoidSolver() = default;

// Settings.

void SphVoidSolver::addProperties()
{
    SphSolver::addProperties();
    PropertyMetaInfo* info = addProperty(QStringLiteral("voidForceFactor"), QStringLiteral("void force factor"),
        QStringLiteral("Void Handling"),
        QStringLiteral("Sets a multiplier for the force that will pull particles towards voids."), false);
    info->m_QuantityInfo = Properties::QuantityInfo(Units::Unit::dimensionless(),
        Properties::FloatingPointRange<double>::fromType(Properties::RangeType::NonNegative));
    // The thresholds' group is spelt as registered by earlier versions, apart from the top-level group.
    info = addProperty(QStringLiteral("fluidDensityThresholdMin"), QStringLiteral("fluid density threshold min"),
        QStringLiteral("Void handling"),
        QStringLiteral("Sets interpolated fluid sph density that is interpreted as empty void space."), false);
    info->m_Visibility = Visibility::Advanced;
    info = addProperty(QStringLiteral("fluidDensityThresholdMax"), QStringLiteral("fluid density threshold max"),
        QStringLiteral("Void handling"),
        QStringLiteral("Sets interpolated fluid sph density that is interpreted as fully filled space."), false);
    info->m_Visibility = Visibility::Advanced;
    enableDisableProperties();
}

void SphVoidSolver::addPropertyGroups()
{
    addTopLevelGroup(QStringLiteral("Void Handling"), true);
    SphSolver::addPropertyGroups();
    for (const char* group : { "Boundary Handling", "Deletion Criteria", "Density Computation" })
        setPropertyGroupEnabled(QString::fromLatin1(group), false);
}

void SphVoidSolver::enableDisableProperties()
{
    SphSolver::enableDisableProperties();
    for (const char* name :
        { "enableDeterministicMode", "restDensity", "levelInterfaceGradientScale", "serializeVelocity" })
        setShowInPropertyAndKeyframeEditor(name, false);
}

// Steps.

void SphVoidSolver::setupSolverGraphBeforeTimestepComputation(SolverGraph& graph)
{
    CompositeSynchronizedSolverStep* preprocess = createPreprocessStep(graph);
    auto* coverage = graph.getOrCreateSolverStep<ComputeVoidCoverageStep>(kCoverageStepName, this);
    coverage->addDependency(preprocess->name());
    coverage->addInstance([this](ParticleWorldState& state) { return computeVoidCoverage(state); });
}

void ComputeVoidCoverageStep::onSolverGraphFinishedBuilding(SolverGraph* graph)
{
    SolverStep::onSolverGraphFinishedBuilding(graph);
    if (!graph || !m_voidSolver)
        return;
    auto* correction = dynamic_cast<PositionCorrectionStep*>(graph->findSolverStep(PositionCorrectionStep::kName));
    if (!correction)
        return;
    SphVoidSolver* solver = m_voidSolver;
    correction->extraQueueFactories.push_back(
        [solver](ParticleWorldState& state) { return solver->computeVoidCoverage(state); });
}

// Coverage.

float SphVoidSolver::coverageFromSum(float sum, float thresholdMin, float thresholdMax)
{
    const float o = (sum - thresholdMin) / (thresholdMax - thresholdMin);
    if (o >= 1.0f || std::isnan(o))
        return 0.0f;
    if (o <= 0.0f)
        return 1.0f;
    return 1.0f - o;
}

float SphVoidSolver::computeCoverage(std::size_t i) const
{
    using namespace VoidCoverage;
    const Math::vec3f xi = m_positions[i];
    const vec3s xI = PressureLanes::broadcast(xi);
    const CubicSplineKernelSet& kernels = cubicSplineKernels();
    Lanes lanes;
    const auto unit = [](const std::uint32_t(&)[4], simd_float4 valid) {
        return Math::select(valid, simd_float4(1.0f), simd_float4());
    };
    const NeighborIndices own = i < m_ownNeighbors.size() ? m_ownNeighbors[i] : kEmptyNeighborIndices;
    // Void particles carry no liquid bit, so they never cover each other; kept for a mask that does.
    if ((m_objectMask & kLiquidObjectMask) != 0)
        lanes.add<true>(NeighborList { own.m_indices, own.m_size }, m_positions.data(), xI, kernels.own(), unit);

    if ((own.m_flags & (NeighborIndices::ExternalFluid | NeighborIndices::ExternalRigid)) != 0
        && i < m_externalNeighbors.size()) {
        const ExternalNeighborInfo& external = m_externalNeighbors[i];
        const std::uint16_t rigidBegin = std::min(external.m_firstRigidGroup, external.m_size);
        const auto list = [&external](std::uint16_t offset, std::uint16_t count) {
            return NeighborList { external.m_bytes + offset + ExternalNeighborInfo::kHeaderBytes, count };
        };
        if ((own.m_flags & NeighborIndices::ExternalFluid) != 0) {
            external.forEachGroup(
                0, rigidBegin, [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                    if ((object->objectMask() & kLiquidObjectMask) == 0)
                        return;
                    const auto* liquid = dynamic_cast<const SphSolver*>(object);
                    if (!liquid)
                        return;
                    const SplineKernel* kernel = &kernels.own();
                    float d = 1.0f;
                    if (liquid->spacing() != spacing()) {
                        kernel = kernels.pairwise().get(liquid->uniqueID());
                        // No kernel for that pair: its particles cannot be weighed, so the list is left out.
                        if (!kernel)
                            return;
                        d = static_cast<float>(liquid->particleVolume()
                            / std::pow(kernel->spacing(), static_cast<double>(kernel->dimension())));
                    }
                    const simd_float4 factor(d);
                    lanes.add<true>(list(offset, count), liquid->positionRef().data(), xI, *kernel,
                        [factor](const std::uint32_t(&)[4], simd_float4 valid) {
                            return Math::select(valid, factor, simd_float4());
                        });
                });
        }
        if ((own.m_flags & NeighborIndices::ExternalRigid) != 0) {
            const double rigidReference = noBoundaryGap() ? 0.5 * spacing() : spacing();
            external.forEachGroup(rigidBegin, external.m_size,
                [&](const ParticleColliderInterface* object, std::uint16_t offset, std::uint16_t count) {
                    // Only cells of the base type exist: the mask is read without a virtual call.
                    const auto* cell = static_cast<const RigidParticleSubsampling*>(object);
                    if (cell->RigidParticleSubsampling::objectMask() == 0)
                        return;
                    const double t = cell->sampling() ? cell->sampling()->getSpacing() : rigidReference;
                    float g = 1.0f;
                    if (t != rigidReference) {
                        const auto tf = static_cast<float>(t);
                        const auto sf = static_cast<float>(rigidReference);
                        g = (tf * tf) / (sf * sf);
                    }
                    const float* scales = cell->volumeScales();
                    const simd_float4 area(g);
                    lanes.add<false>(list(offset, count), cell->positionRef().data(), xI, kernels.boundary(),
                        [scales, area](const std::uint32_t(&j)[4], simd_float4 valid) {
                            return Math::select(valid, PressureLanes::gatherFloat(scales, j) * area, simd_float4());
                        });
                });
        }
    }
    return coverageFromSum(
        lanes.total(), static_cast<float>(m_fluidDensityThresholdMin), static_cast<float>(m_fluidDensityThresholdMax));
}

std::unique_ptr<ParallelUtils::AbstractQueue> SphVoidSolver::computeVoidCoverage(ParticleWorldState& state)
{
    auto queue = std::make_unique<ParallelUtils::OpList<>>(OMP::get_max_threads());
    mapSimulationParticles(
        state, { "Density" }, {}, queue, [this](std::size_t i) { m_densities[i] = computeCoverage(i); });
    return queue;
}

void SphVoidSolver::colorizeDensityBased()
{
    const float* coverage = m_densities.data();
    const auto [minimum, maximum]
        = ParallelUtils::getMinMax(getNumParticles(), [coverage](std::size_t i) { return coverage[i]; });
    colorizeParticleArray(
        QStringLiteral("Density"), minimum, maximum, [coverage](unsigned int i) { return coverage[i]; });
}

} // namespace Merix::Core
