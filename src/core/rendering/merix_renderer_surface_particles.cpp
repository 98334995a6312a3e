// The renderer's preparation of the liquids it draws as implicit surfaces: every frame, particles deep inside
// a liquid are culled so that rays never look at them, each particle gets the weight it has in the signed
// distance field (and with the adaptive method its own kernel radius), particles near the surface may get a
// tangent frame for the surface noise, and the particle tree is annotated so that rays skip subtrees of culled
// particles and bound the reach of the particles below a node.

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer.h"
#include "core/objects/chain_walk.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/tracer_records.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_solver.h"
#include "core/solvers/surface_particle_kernels.h"
#include "core/spatial/particle_bvh.h"
#include "core/spatial/particle_bvh_queries.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/bvh/bvh.h"
#include "core/utility/color32.h"
#include "core/utility/error_reporting.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/sph_kernel.h"
#include "core/utility/precise_timer.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace Merix::Core::Renderer {

using Math::simd_float4;
using Math::vec3f;
using Math::vec3s;

namespace {

constexpr float kSurfaceGradientThreshold = 0.05f;
constexpr float kInvisibleInverseRadius = 9999999.0f;

using SurfaceSolverKernel = SurfaceParticles::SolverKernel;

/// The cubic spline's shape f(q), 0 from q = 1 on.
simd_float4 surfaceSplineShape(simd_float4 q)
{
    return Math::select(q < simd_float4(1.0f), Kernel::Smoothing::CubicSpline::shape(q), simd_float4());
}

/// One liquid of the group as the pair kernels of another member see it.
struct SurfaceGroupMember
{
    const BVHNode* root = nullptr;
    const vec3f* positions = nullptr;
    const Color32* colors = nullptr;
    const float* inverseKernelRadii = nullptr;
    SurfaceSolverKernel kernel;
    float spacing = 0.0f;
    /// float(s / s_G) and the volume correction of cross weights.
    float gradientRatio = 1.0f;
    float weightCorrection = 1.0f;
    /// The adaptive cross weight's radius ρ = smoothingRadiusFactor × max(s, s_G), as 1/ρ².
    float inverseCrossRadiusSquared = 0.0f;
    float searchRadius = 0.0f;
    float countRadiusSquared = 0.0f;
    /// The member's surface radius r_e (second pass).
    float surfaceRadius = 0.0f;
};

/// Everything one liquid's pass reads; built on the driver's thread, read-only in the chunk tasks.
struct SurfacePassSetup
{
    MerixRenderer::SdfMethod method = MerixRenderer::ZB_DensityCorrected;
    const MerixRenderer::FluidData* record = nullptr;
    ParticleBVH* tree = nullptr;
    const vec3f* positions = nullptr;
    const Color32* colors = nullptr;
    SurfaceSolverKernel kernel;
    double spacing = 0.0;
    float smoothingRadiusFactor = 2.5f;
    /// H_ZB = 1.6 × spacing, and its reciprocal.
    float zbRadius = 0.0f;
    float inverseZbRadius = 0.0f;
    /// R = smoothingRadiusFactor × spacing, as R and 1/R².
    float surfaceRadius = 0.0f;
    float inverseSurfaceRadiusSquared = 0.0f;
    float selfWeight = 0.0f;
    float searchRadius = 0.0f;
    float countRadiusSquared = 0.0f;
    float defaultSquaredRadius = 0.0f;
    double densityLow = 0.0;
    double densityHigh = 0.0;
    std::uint32_t minNeighbors = 0;
    std::vector<SurfaceGroupMember> group;
    /// The group as the adaptive density pass reads it.
    std::vector<SurfaceParticles::WeightedFluid> weightedGroup;
};

struct SurfaceThreadData
{
    std::vector<vec3f> gradientSum;
    std::vector<std::uint32_t> neighborCount;
    std::vector<float> weightedSpacingSum;
    std::vector<std::uint8_t> touchesInvisible;
    std::uint64_t numCulled = 0;
};

/// The surface-noise frame of a particle whose scaled gradient is v: the x and y axes turned by the shortest
/// rotation that takes z onto v's direction.
void surfaceNoiseFrame(const vec3f& v, float length, vec3f* tangent, vec3f* bitangent)
{
    vec3f n = v / length;
    const float ax = std::abs(n[0]);
    const float ay = std::abs(n[1]);
    const float az = std::abs(n[2]);
    if (az > ax && az > ay && n[2] < 0.0f)
        n = n * -1.0f;
    const float theta = std::acos(std::clamp(n[2], -1.0f, 1.0f));
    vec3f axis = vec3f::crossProduct(vec3f(0.0f, 0.0f, 1.0f), n);
    const float axisLength = axis.length();
    axis = axisLength <= 0.0001f ? vec3f(0.0f, 1.0f, 0.0f) : axis / axisLength;
    const float s = std::sin(0.5f * theta);
    vec3f u = axis * s;
    float w = std::cos(0.5f * theta);
    const float qLength = std::sqrt(u.squaredLength() + w * w);
    if (std::abs(qLength - 1.0f) > 1e-6f && qLength > 0.0f) {
        u = u / qLength;
        w = w / qLength;
    }
    const auto rotate = [&](const vec3f& p) {
        const vec3f t = vec3f::crossProduct(u, p) * 2.0f;
        vec3f r = p + t * w + vec3f::crossProduct(u, t);
        r.pseudoNormalize();
        return r;
    };
    *tangent = rotate(vec3f(1.0f, 0.0f, 0.0f));
    *bitangent = rotate(vec3f(0.0f, 1.0f, 0.0f));
}

/// The culling pass over one node chunk of a liquid.
class SurfaceChunkTask
{
public:
    SurfaceChunkTask(const SurfacePassSetup& setup, BVHNode* chunk, SurfaceThreadData& data)
        : m_setup(setup)
        , m_record(*setup.record)
        , m_chunk(chunk)
        , m_begin(chunk->m_begin)
        , m_data(data)
    { }

    void run()
    {
        const std::uint32_t n = m_chunk->m_end - m_begin;
        const bool adaptive = m_setup.method == MerixRenderer::Density_Adaptive;
        for (std::uint32_t i = m_begin; i < m_chunk->m_end; ++i) {
            m_record.volumeScales[i] = 0.0f;
            if (adaptive)
                m_record.squaredInverseKernelRadii[i] = kInvisibleInverseRadius;
        }
        // Resized, not reallocated: the capacity follows the largest chunk this thread has seen.
        m_data.gradientSum.assign(n + 4, vec3f(0.0f, 0.0f, 0.0f));
        m_data.neighborCount.assign(n, 0u);
        m_data.weightedSpacingSum.assign(n, 0.0f);
        m_data.touchesInvisible.assign(n, 0u);

        ParticleBVHQueries::findSelfCollidingParticles_Simd(m_chunk, m_setup.positions, m_setup.searchRadius,
            [this](std::uint32_t i, std::uint32_t j, std::uint32_t lanes, simd_float4 d2, const vec3s& pi,
                const vec3s& pj) { selfPairs(i, j, lanes, d2, pi, pj); });

        if (adaptive) {
            const auto s = static_cast<float>(m_setup.spacing);
            for (std::uint32_t k = 0; k < n; ++k)
                m_data.weightedSpacingSum[k] = m_record.volumeScales[m_begin + k] * s;
        }

        for (const SurfaceGroupMember& member : m_setup.group) {
            ParticleBVHQueries::findCollidingParticles_Simd(m_chunk, m_setup.positions, member.root, member.positions,
                member.searchRadius,
                [this, &member](std::uint32_t i, std::uint32_t j, std::uint32_t lanes, simd_float4 d2, const vec3s& pi,
                    const vec3s& pj) { crossPairs(member, i, j, lanes, d2, pi, pj); });
        }

        finishParticles(n);
        annotateNodes();
    }

private:
    simd_float4 densityWeight(simd_float4 d2, simd_float4 r, float inverseRadiusSquared) const
    {
        if (m_setup.method == MerixRenderer::ZB_DensityCorrected)
            return surfaceSplineShape(r * simd_float4(m_setup.inverseZbRadius)) * simd_float4(Renderer::kOneOverPi);
        return SurfaceParticles::adaptiveWeight(d2, simd_float4(inverseRadiusSquared));
    }

    void selfPairs(
        std::uint32_t i, std::uint32_t j, std::uint32_t lanes, simd_float4 d2, const vec3s& pi, const vec3s& pj)
    {
        const simd_float4 valid = SurfaceParticles::laneWeights(lanes);
        const simd_float4 r = Math::sqrt(d2);
        const SurfaceParticles::PairBlock block(densityWeight(d2, r, m_setup.inverseSurfaceRadiusSquared) * valid,
            m_setup.kernel.gradientFactor(r) * valid, d2, pi, pj);
        float* scales = m_record.volumeScales;
        scales[i] += block.weightSum;
        const std::uint32_t ki = i - m_begin;
        m_data.gradientSum[ki] += block.gradientSum;
        const bool iInvisible = m_setup.colors[i].alpha() == 0;
        for (std::uint32_t k = 0; k < lanes; ++k) {
            const std::uint32_t jj = j + k;
            const std::uint32_t kj = jj - m_begin;
            scales[jj] += block.weight[k];
            m_data.gradientSum[kj] -= block.gradient(k);
            if (block.squaredDistance[k] < m_setup.countRadiusSquared) {
                ++m_data.neighborCount[kj];
                ++m_data.neighborCount[ki];
            }
            // Every handed-over lane counts, whatever its distance.
            if (iInvisible)
                m_data.touchesInvisible[kj] = 1;
            if (m_setup.colors[jj].alpha() == 0)
                m_data.touchesInvisible[ki] = 1;
        }
    }

    void crossPairs(const SurfaceGroupMember& member, std::uint32_t i, std::uint32_t j, std::uint32_t lanes,
        simd_float4 d2, const vec3s& pi, const vec3s& pj)
    {
        const simd_float4 valid = SurfaceParticles::laneWeights(lanes);
        const simd_float4 r = Math::sqrt(d2);
        const SurfaceParticles::PairBlock block(
            densityWeight(d2, r, member.inverseCrossRadiusSquared) * simd_float4(member.weightCorrection) * valid,
            member.kernel.gradientFactor(r) * simd_float4(member.gradientRatio) * valid, d2, pi, pj);
        const std::uint32_t ki = i - m_begin;
        m_record.volumeScales[i] += block.weightSum;
        m_data.weightedSpacingSum[ki] += block.weightSum * member.spacing;
        m_data.gradientSum[ki] += block.gradientSum;
        for (std::uint32_t k = 0; k < lanes; ++k) {
            if (block.squaredDistance[k] < member.countRadiusSquared)
                ++m_data.neighborCount[ki];
            if (member.colors[j + k].alpha() == 0)
                m_data.touchesInvisible[ki] = 1;
        }
    }

    void finishParticles(std::uint32_t n)
    {
        const MerixRenderer::FluidData& record = m_record;
        const bool adaptive = m_setup.method == MerixRenderer::Density_Adaptive;
        const double s = m_setup.spacing;
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint32_t i = m_begin + k;
            if (m_setup.colors[i].alpha() == 0) {
                record.volumeScales[i] = 0.0f;
                record.squaredRadii[i] = 0.0f;
                ++m_data.numCulled;
                continue;
            }
            record.squaredRadii[i] = m_setup.defaultSquaredRadius;
            const vec3f& g = m_data.gradientSum[k];
            const vec3f v(static_cast<float>(s * g[0]), static_cast<float>(s * g[1]), static_cast<float>(s * g[2]));
            const float v2 = v.squaredLength();
            if (m_data.touchesInvisible[k] == 0 && m_data.neighborCount[k] >= m_setup.minNeighbors
                && v2 < kSurfaceGradientThreshold) {
                record.squaredRadii[i] = 0.0f;
                ++m_data.numCulled;
            }
            if (record.tangentFrames) {
                record.noiseStrengths[i] = 0.0f;
                if (v2 > kSurfaceGradientThreshold) {
                    const float length = std::sqrt(v2);
                    record.noiseStrengths[i] = std::min(length, 1.0f);
                    surfaceNoiseFrame(v, length, &record.tangents[i], &record.bitangents[i]);
                }
            }
            const double d = static_cast<double>(record.volumeScales[i]) + m_setup.selfWeight;
            if (!adaptive) {
                record.volumeScales[i] = static_cast<float>(1.0 / d);
                continue;
            }
            double t = (d - m_setup.densityLow) / (m_setup.densityHigh - m_setup.densityLow);
            double beta;
            if (t >= 1.0) {
                t = 1.0;
                beta = 0.0;
            } else if (t > 0.0) {
                beta = 1.5 * (1.0 - t);
            } else {
                t = 0.0;
                beta = 1.5;
            }
            const double m
                = std::max((m_setup.selfWeight * s + static_cast<double>(m_data.weightedSpacingSum[k])) / d, s);
            record.squaredInverseKernelRadii[i]
                = static_cast<float>((t * static_cast<double>(m_setup.smoothingRadiusFactor) + beta) * m);
        }
    }

    void annotateNodes()
    {
        const bool adaptive = m_setup.method == MerixRenderer::Density_Adaptive;
        SurfaceParticles::annotateChunkNodes(m_chunk, m_record.squaredRadii,
            adaptive ? m_record.squaredInverseKernelRadii : nullptr, m_setup.surfaceRadius * m_setup.surfaceRadius);
    }

    const SurfacePassSetup& m_setup;
    const MerixRenderer::FluidData& m_record;
    BVHNode* m_chunk;
    std::uint32_t m_begin;
    SurfaceThreadData& m_data;
};

/// The adaptive density over one node chunk: every particle's kernel-weighted neighbour sum with the
/// neighbours' own kernel radii; invisible particles weigh nothing.
void adaptiveDensityChunk(const SurfacePassSetup& setup, BVHNode* chunk)
{
    const MerixRenderer::FluidData& record = *setup.record;
    const SurfaceParticles::WeightedFluid own { nullptr, setup.positions, record.squaredInverseKernelRadii,
        record.volumeScales, setup.surfaceRadius };
    const Color32* colors = setup.colors;
    SurfaceParticles::volumeScaleChunk(chunk, own, record.volumeScales, setup.weightedGroup,
        [colors](std::uint32_t i) { return colors[i].alpha() != 0; });
}

/// The "Position" and "Color" columns of a liquid, refused on the calling thread when missing or of another
/// element type, so that the parallel passes never meet a bad column.
std::pair<const vec3f*, const Color32*> surfaceColumnsOf(ParticleSolver* solver)
{
    BufferSet& particles = solver->particleColumns();
    const auto* positions = particles.getTypedBuffer<vec3f>("Position");
    const auto* colors = particles.getTypedBuffer<Color32>("Color");
    // A disabled column has no items to read.
    if (!positions->isEnabled())
        throwCritical<std::invalid_argument>("Buffer Position does not exist!");
    if (!colors->isEnabled())
        throwCritical<std::invalid_argument>("Buffer Color does not exist!");
    return { positions->typedData(), colors->typedData() };
}

void logSurfaceStatistic(StatisticRegisterItemBase* statistic, float value)
{
    if (!statistic)
        return;
    statistic->updateForAverageReduction();
    statistic->logFloat(value);
}

} // namespace

ParticleSolver* MerixRenderer::refinementParent(ParticleSolver* solver)
{
    ParticleSolver* parent = nullptr;
    solver->fluidRefinementInputSlot().forEachConnectedObject([&](ParticleSolver* linked) {
        if (!parent)
            parent = linked;
    });
    return parent;
}

MerixRenderer::FluidGroup* MerixRenderer::findFluidGroup(ParticleSolver* solver)
{
    ParticleSolver* end = followChain(solver, refinementParent, "fluid refinement");
    for (const auto& group : m_fluidGroups)
        for (const FluidData* record : *group)
            if (record->solver == end)
                return group.get();
    throwCritical<std::runtime_error>("Could not find fluid group for " + solver->objectName().toStdString());
}

void MerixRenderer::identifySurfaceParticles()
{
    const auto start = std::chrono::system_clock::now();
    std::uint64_t culled = 0;
    const SdfMethod method = m_effectiveSdfMethod;
    const bool adaptive = method == Density_Adaptive;

    const auto makeSetup = [&](FluidData& record) {
        SurfacePassSetup setup;
        ParticleSolver* solver = record.solver;
        const double s = solver->spacing();
        setup.method = method;
        setup.record = &record;
        setup.tree = record.particleTree;
        setup.kernel = SurfaceParticles::solverKernelOf(solver);
        setup.spacing = s;
        setup.smoothingRadiusFactor = static_cast<float>(m_smoothingRadiusFactor);
        setup.zbRadius = record.kernelRadius;
        setup.inverseZbRadius = 1.0f / record.kernelRadius;
        setup.surfaceRadius = record.surfaceRadius;
        setup.inverseSurfaceRadiusSquared = record.inverseSurfaceRadiusSquared;
        setup.selfWeight = adaptive ? 1.0f : Renderer::kOneOverPi;
        setup.searchRadius
            = std::max(setup.kernel.supportRadius, adaptive ? record.surfaceRadius : record.kernelRadius);
        setup.countRadiusSquared = setup.kernel.supportRadius * setup.kernel.supportRadius;
        setup.defaultSquaredRadius = record.kernelRadius * record.kernelRadius;
        const double lowRoot = m_smoothingRadiusFactor * s / (2.0 * s);
        setup.densityLow = lowRoot * lowRoot * lowRoot;
        setup.densityHigh = 3.0 * setup.densityLow;
        setup.minNeighbors = static_cast<std::uint32_t>(std::max(m_minNeighborCountForCulling, 0));
        std::tie(setup.positions, setup.colors) = surfaceColumnsOf(solver);

        // Every member's columns are taken here, before any parallel work reads them.
        FluidGroup* group = findFluidGroup(solver);
        setup.group.reserve(group->size());
        for (const FluidData* other : *group) {
            if (!other->particleTree)
                continue;
            SurfaceGroupMember member;
            ParticleSolver* g = other->solver;
            const double sg = g->spacing();
            std::tie(member.positions, member.colors) = surfaceColumnsOf(g);
            member.root = other->particleTree->root();
            member.inverseKernelRadii = other->squaredInverseKernelRadii;
            member.kernel = SurfaceParticles::solverKernelOf(g);
            member.spacing = static_cast<float>(sg);
            member.gradientRatio = static_cast<float>(s / sg);
            if (s != sg) {
                const SurfaceSolverKernel& coarse = s > sg ? setup.kernel : member.kernel;
                member.weightCorrection = static_cast<float>(
                    g->particleVolume() / std::pow(coarse.smoothingLength, static_cast<double>(coarse.dimension)));
            }
            const auto rho = static_cast<float>(std::max(s, sg) * m_smoothingRadiusFactor);
            member.inverseCrossRadiusSquared = 1.0f / (rho * rho);
            member.searchRadius = std::max(member.kernel.supportRadius, rho);
            member.countRadiusSquared = member.kernel.supportRadius * member.kernel.supportRadius;
            member.surfaceRadius = other->surfaceRadius;
            setup.group.push_back(member);
            setup.weightedGroup.push_back(
                { member.root, member.positions, member.inverseKernelRadii, nullptr, member.surfaceRadius });
        }
        return setup;
    };

    for (FluidData& record : m_fluidRecords) {
        if (useSingleParticleRenderingForFluid(record.solver) || !record.particleTree)
            continue;
        if (auto* sph = dynamic_cast<SphSolver*>(record.solver))
            sph->updatePairwiseKernels();
        const SurfacePassSetup setup = makeSetup(record);
        ParticleBVH& tree = *record.particleTree;
        const std::vector<BVHNode*>& chunks = tree.nodeChunks();

        const auto create = [](int) { return SurfaceThreadData(); };
        ParallelUtils::OpList<unsigned char, decltype(create)> list(OMP::get_max_threads(), create);
        list.mapWithLocalData(
            chunks.size(),
            [&setup, &chunks](
                std::size_t c, SurfaceThreadData& data) { SurfaceChunkTask(setup, chunks[c], data).run(); },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.addFold([&culled](SurfaceThreadData& data) { culled += data.numCulled; }, ParallelUtils::FoldUnordered);
        list.execute();

        // The nodes above the chunks, on this thread once every chunk is done.
        SurfaceParticles::annotateNodesAboveChunks(tree);
    }

    // The adaptive density needs the final kernel radii of every member, so it starts after all culling passes.
    if (adaptive) {
        for (FluidData& record : m_fluidRecords) {
            if (useSingleParticleRenderingForFluid(record.solver) || !record.particleTree)
                continue;
            const SurfacePassSetup setup = makeSetup(record);
            const std::vector<BVHNode*>& chunks = record.particleTree->nodeChunks();
            ParallelUtils::OpList<> list(OMP::get_max_threads());
            list.map(
                chunks.size(), [&setup, &chunks](std::size_t c) { adaptiveDensityChunk(setup, chunks[c]); },
                ParallelUtils::ScheduleHints::dynamic(1));
            list.execute();
        }
    }

    logSurfaceStatistic(m_culledParticlesStatistic, static_cast<float>(culled));
    logSurfaceStatistic(m_surfaceParticlesStatistic, static_cast<float>(PreciseTimer::getTimeSince(start)));
    if (consoleDebug())
        qInfo().noquote() << "Culled non-surface particles" << culled;
}

} // namespace Merix::Core::Renderer
