// The height sensor's preparation of the liquids it measures: the list of measured liquids with their trees
// in the collider, and the surface identification on those trees. A particle deep inside a liquid (enough
// neighbours, a vanishing density gradient) is culled, so the march's jumps never look at it; every particle
// gets a kernel radius that follows its neighbours' spacing and the weight it has in the smoothed field.

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/sensors/height_sensor.h"
#include "core/sensors/mesh_sensor_helper.h"
#include "core/solvers/sph_solver.h"
#include "core/solvers/surface_particle_kernels.h"
#include "core/spatial/bvh_collider.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/particle_bvh.h"
#include "core/spatial/particle_bvh_queries.h"
#include "core/statistics/statistic_register_item_base.h"
#include "core/utility/error_reporting.h"
#include "core/utility/precise_timer.h"

#include <QtCore/QDebug>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace Merix::Core {

using Math::simd_float4;
using Math::vec3f;
using ParticleBVHQueries::vec3f4;

namespace {

/// w(d, h) in double precision, rounded to single.
float smoothingWeight(double d, double h)
{
    const double inverse = 1.0 / h;
    const double a = 1.0 - d * d * (inverse * inverse);
    return static_cast<float>(a > 0.0 ? a * a * a : 0.0);
}

/// Another measured liquid (or the same) as a chunk's cross pairs see it.
struct SurfaceMember
{
    const BVHNode* root = nullptr;
    const vec3f* positions = nullptr;
    SurfaceParticles::SolverKernel kernel;
    float spacing = 0.0f;
    float inverseSmoothingRadiusSquared = 0.0f;
    /// φ: the volume ratio of the two liquids' particles (1 at equal spacing).
    float weightCorrection = 1.0f;
    /// s_F / s_G.
    float gradientRatio = 1.0f;
    float searchRadius = 0.0f;
    float countRadiusSquared = 0.0f;
};

/// What the surface pass of one liquid reads; built on the calling thread.
struct SurfaceSetup
{
    BVHNode* root = nullptr;
    const vec3f* positions = nullptr;
    float* volumeScales = nullptr;
    float* squaredRadii = nullptr;
    float* kernelRadii = nullptr;
    SurfaceParticles::SolverKernel kernel;
    double spacing = 0.0;
    float inverseSmoothingRadiusSquared = 0.0f;
    float selfWeight = 1.0f;
    double densityLow = 1.0;
    double densityHigh = 3.0;
    float countRadiusSquared = 0.0f;
    float searchRadius = 0.0f;
    float surfaceSquaredRadius = 0.0f;
    double smoothingRadiusFactor = 2.0;
    int minNeighbors = 20;
    std::vector<SurfaceMember> members;
};

struct SurfaceScratch
{
    std::vector<vec3f> gradientSum;
    std::vector<std::uint32_t> neighborCount;
    std::vector<float> weightedSpacingSum;
    std::uint64_t numCulled = 0;
};

class SurfaceChunk
{
public:
    SurfaceChunk(const SurfaceSetup& setup, BVHNode* chunk, SurfaceScratch& scratch)
        : m_setup(setup)
        , m_chunk(chunk)
        , m_begin(chunk->m_begin)
        , m_scratch(scratch)
    { }

    void run()
    {
        const std::uint32_t n = m_chunk->m_end - m_begin;
        for (std::uint32_t i = m_begin; i < m_chunk->m_end; ++i)
            m_setup.volumeScales[i] = 0.0f;
        // Four spare gradient entries take the filler lanes of the last block.
        m_scratch.gradientSum.assign(n + 4, vec3f(0.0f, 0.0f, 0.0f));
        m_scratch.neighborCount.assign(n, 0u);
        m_scratch.weightedSpacingSum.assign(n, 0.0f);

        ParticleBVHQueries::findSelfCollidingParticles_Simd(m_chunk, m_setup.positions, m_setup.searchRadius,
            [this](std::uint32_t i, std::uint32_t j, std::uint32_t lanes, simd_float4 d2, const vec3f4& pi,
                const vec3f4& pj) { selfPairs(i, j, lanes, d2, pi, pj); });
        for (std::uint32_t k = 0; k < n; ++k)
            m_scratch.weightedSpacingSum[k]
                = static_cast<float>(static_cast<double>(m_setup.volumeScales[m_begin + k]) * m_setup.spacing);
        for (const SurfaceMember& member : m_setup.members)
            ParticleBVHQueries::findCollidingParticles_Simd(m_chunk, m_setup.positions, member.root, member.positions,
                member.searchRadius,
                [this, &member](std::uint32_t i, std::uint32_t j, std::uint32_t lanes, simd_float4 d2, const vec3f4& pi,
                    const vec3f4& pj) { crossPairs(member, i, j, lanes, d2, pi, pj); });
        finishParticles(n);
        SurfaceParticles::annotateChunkNodes(m_chunk, m_setup.squaredRadii, m_setup.kernelRadii, 0.0f);
    }

private:
    void selfPairs(
        std::uint32_t i, std::uint32_t j, std::uint32_t lanes, simd_float4 d2, const vec3f4& pi, const vec3f4& pj)
    {
        const simd_float4 valid = SurfaceParticles::laneWeights(lanes);
        const SurfaceParticles::PairBlock block(
            SurfaceParticles::adaptiveWeight(d2, simd_float4(m_setup.inverseSmoothingRadiusSquared)) * valid,
            m_setup.kernel.gradientFactor(Math::sqrt(d2)) * valid, d2, pi, pj);
        m_setup.volumeScales[i] += block.weightSum;
        const std::uint32_t ki = i - m_begin;
        m_scratch.gradientSum[ki] += block.gradientSum;
        for (std::uint32_t k = 0; k < lanes; ++k) {
            const std::uint32_t kj = j + k - m_begin;
            m_setup.volumeScales[j + k] += block.weight[k];
            m_scratch.gradientSum[kj] -= block.gradient(k);
            if (block.squaredDistance[k] < m_setup.countRadiusSquared) {
                ++m_scratch.neighborCount[kj];
                ++m_scratch.neighborCount[ki];
            }
        }
    }

    void crossPairs(const SurfaceMember& member, std::uint32_t i, std::uint32_t, std::uint32_t lanes, simd_float4 d2,
        const vec3f4& pi, const vec3f4& pj)
    {
        const simd_float4 valid = SurfaceParticles::laneWeights(lanes);
        const SurfaceParticles::PairBlock block(
            SurfaceParticles::adaptiveWeight(d2, simd_float4(member.inverseSmoothingRadiusSquared))
                * simd_float4(member.weightCorrection) * valid,
            member.kernel.gradientFactor(Math::sqrt(d2)) * simd_float4(member.gradientRatio) * valid, d2, pi, pj);
        const std::uint32_t ki = i - m_begin;
        m_setup.volumeScales[i] += block.weightSum;
        m_scratch.weightedSpacingSum[ki] += block.weightSum * member.spacing;
        m_scratch.gradientSum[ki] += block.gradientSum;
        for (std::uint32_t k = 0; k < lanes; ++k)
            if (block.squaredDistance[k] < member.countRadiusSquared)
                ++m_scratch.neighborCount[ki];
    }

    void finishParticles(std::uint32_t n)
    {
        const double s = m_setup.spacing;
        for (std::uint32_t k = 0; k < n; ++k) {
            const std::uint32_t i = m_begin + k;
            m_setup.squaredRadii[i] = m_setup.surfaceSquaredRadius;
            const vec3f& g = m_scratch.gradientSum[k];
            const vec3f v(static_cast<float>(s * g[0]), static_cast<float>(s * g[1]), static_cast<float>(s * g[2]));
            if (static_cast<std::int64_t>(m_scratch.neighborCount[k]) >= m_setup.minNeighbors
                && v.squaredLength() < 0.05f) {
                m_setup.squaredRadii[i] = 0.0f;
                ++m_scratch.numCulled;
            }
            const float sum = m_setup.selfWeight + m_setup.volumeScales[i];
            const double t
                = (static_cast<double>(sum) - m_setup.densityLow) / (m_setup.densityHigh - m_setup.densityLow);
            double factor;
            if (t >= 1.0 || std::isnan(t))
                factor = m_setup.smoothingRadiusFactor;
            else if (t > 0.0)
                factor = 1.5 * (1.0 - t) + m_setup.smoothingRadiusFactor * t;
            else
                factor = 1.5;
            const double mean = (static_cast<double>(m_scratch.weightedSpacingSum[k]) + m_setup.selfWeight * s)
                / static_cast<double>(sum);
            m_setup.kernelRadii[i] = static_cast<float>(mean > s ? factor * mean : factor * s);
        }
    }

    const SurfaceSetup& m_setup;
    BVHNode* m_chunk;
    std::uint32_t m_begin;
    SurfaceScratch& m_scratch;
};

/// The liquid's "Position" data, refused on the calling thread when it is missing or of another type.
const vec3f* positionsOf(SphSolver* solver)
{
    return solver->particleColumns().positions().data();
}

} // namespace

void HeightSensor::buildScene()
{
    FluidDataList().swap(m_fluidData);
    if (!m_collider)
        return;

    std::vector<SphSolver*> measured;
    for (ParticleSolver* fluid : m_collider->fluids()) {
        if (!fluid)
            continue;
        if (fluid->behavior() == NodeState::inactive) {
            qWarning().noquote() << "Height will not be measured for inactive fluid!";
            continue;
        }
        bool connected = false;
        particlesInputSlot().forEachConnectedObject([&](ParticleProvider* provider) {
            connected = connected || provider == static_cast<ParticleProvider*>(fluid);
        });
        auto* sph = dynamic_cast<SphSolver*>(fluid);
        if (connected && sph)
            measured.push_back(sph);
    }

    Collider::ColliderUpdateFlags flags;
    const SceneState* state = MeshSensorHelper::sceneState(*this);
    m_collider->updateColliderGrid(Collider::kPostprocessingMask, state ? state->m_time : 0.0, flags);

    for (SphSolver* solver : measured) {
        FluidData entry;
        entry.solver = solver;
        for (const auto& object : m_collider->fluidObjects())
            if (object->m_object == static_cast<ParticleColliderInterface*>(solver))
                entry.tree = &object->m_bvh;
        if (!entry.tree)
            continue;
        const double s = solver->spacing();
        entry.surfaceParticleRadius = static_cast<float>(1.6 * s);
        entry.smoothingRadius = static_cast<float>(m_smoothingRadiusFactor * s);
        const float inverseSurface = 1.0f / entry.surfaceParticleRadius;
        entry.squaredInverseSurfaceParticleRadius = inverseSurface * inverseSurface;
        const float inverseSmoothing = 1.0f / entry.smoothingRadius;
        entry.squaredInverseSmoothingRadius = inverseSmoothing * inverseSmoothing;
        entry.isoLevel = smoothingWeight(solver->particleRadius(), 1.5 * s) / smoothingWeight(0.0, 1.5 * s);
        m_fluidData.push_back(entry);
    }

    for (FluidData& entry : m_fluidData) {
        BufferSet& particles = entry.solver->particleColumns();
        entry.squaredParticleRadius = SurfaceParticles::floatColumn(particles, SurfaceParticles::kSquaredRadiusColumn);
        entry.volumeScale = SurfaceParticles::floatColumn(particles, SurfaceParticles::kVolumeScaleColumn);
        entry.squaredInverseKernelRadius
            = SurfaceParticles::floatColumn(particles, SurfaceParticles::kInverseKernelRadiusColumn);
        entry.tree->m_container.m_squaredRadii = entry.squaredParticleRadius;
        // Keyed by the liquid as the "Particles" input names it, so that its removal lets go.
        SurfaceParticles::holdColumnsOnce(
            m_heldColumns, static_cast<const ParticleProvider*>(entry.solver), particles, this);
    }

    identifySurfaceParticles();
}

void HeightSensor::identifySurfaceParticles()
{
    const auto start = std::chrono::system_clock::now();
    std::uint64_t culled = 0;

    // Every buffer and chunk list is checked here, before any parallel work could meet a bad one.
    std::vector<const vec3f*> positions;
    positions.reserve(m_fluidData.size());
    for (const FluidData& entry : m_fluidData) {
        positions.push_back(positionsOf(entry.solver));
        static_cast<void>(entry.tree->nodeChunks());
    }

    const auto makeSetup = [&](std::size_t f) {
        const FluidData& entry = m_fluidData[f];
        SphSolver* solver = entry.solver;
        SurfaceSetup setup;
        const double s = solver->spacing();
        setup.root = entry.tree->root();
        setup.positions = positions[f];
        setup.volumeScales = entry.volumeScale;
        setup.squaredRadii = entry.squaredParticleRadius;
        setup.kernelRadii = entry.squaredInverseKernelRadius;
        setup.kernel = SurfaceParticles::solverKernelOf(solver);
        setup.spacing = s;
        setup.inverseSmoothingRadiusSquared = entry.squaredInverseSmoothingRadius;
        setup.selfWeight = smoothingWeight(0.0, entry.smoothingRadius);
        const double h = entry.smoothingRadius;
        const auto k = static_cast<float>(2.0 * s);
        const double ratio = h / k;
        setup.densityLow = ratio * ratio * ratio * static_cast<double>(smoothingWeight(0.0, k));
        setup.densityHigh = 3.0 * setup.densityLow;
        setup.countRadiusSquared = static_cast<float>(
            static_cast<double>(setup.kernel.supportRadius) * static_cast<double>(setup.kernel.supportRadius));
        setup.searchRadius = std::max(setup.kernel.supportRadius, entry.smoothingRadius);
        setup.surfaceSquaredRadius = entry.surfaceParticleRadius * entry.surfaceParticleRadius;
        setup.smoothingRadiusFactor = m_smoothingRadiusFactor;
        setup.minNeighbors = m_minNeighborCountForCulling;
        for (std::size_t g = 0; g < m_fluidData.size(); ++g) {
            const FluidData& other = m_fluidData[g];
            SurfaceMember member;
            const double sg = other.solver->spacing();
            member.root = other.tree->root();
            member.positions = positions[g];
            member.kernel = SurfaceParticles::solverKernelOf(other.solver);
            member.spacing = static_cast<float>(sg);
            const auto hg = static_cast<float>(sg * m_smoothingRadiusFactor);
            const float inverse = 1.0f / hg;
            member.inverseSmoothingRadiusSquared = inverse * inverse;
            if (s != sg) {
                const SurfaceParticles::SolverKernel& coarse = s > sg ? setup.kernel : member.kernel;
                member.weightCorrection = static_cast<float>(other.solver->particleVolume()
                    / std::pow(coarse.smoothingLength, static_cast<double>(coarse.dimension)));
            }
            member.gradientRatio = static_cast<float>(s / sg);
            member.searchRadius = std::max(member.kernel.supportRadius, hg);
            member.countRadiusSquared = member.kernel.supportRadius * member.kernel.supportRadius;
            setup.members.push_back(member);
        }
        return setup;
    };

    for (std::size_t f = 0; f < m_fluidData.size(); ++f) {
        const FluidData& entry = m_fluidData[f];
        entry.solver->updatePairwiseKernels();
        const SurfaceSetup setup = makeSetup(f);
        const std::vector<BVHNode*>& chunks = entry.tree->nodeChunks();
        const auto create = [](int) { return SurfaceScratch(); };
        ParallelUtils::OpList<unsigned char, decltype(create)> list(OMP::get_max_threads(), create);
        list.mapWithLocalData(
            chunks.size(),
            [&setup, &chunks](
                std::size_t c, SurfaceScratch& scratch) { SurfaceChunk(setup, chunks[c], scratch).run(); },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.addFold([&culled](SurfaceScratch& scratch) { culled += scratch.numCulled; }, ParallelUtils::FoldUnordered);
        list.execute();
        SurfaceParticles::annotateNodesAboveChunks(*entry.tree);
    }

    // The volume pass reads every liquid's final kernel radii, so it starts after every surface pass.
    std::vector<SurfaceParticles::WeightedFluid> weighted;
    weighted.reserve(m_fluidData.size());
    for (std::size_t g = 0; g < m_fluidData.size(); ++g) {
        const FluidData& entry = m_fluidData[g];
        weighted.push_back({ entry.tree->root(), positions[g], entry.squaredInverseKernelRadius, entry.volumeScale,
            entry.smoothingRadius });
    }
    for (std::size_t f = 0; f < m_fluidData.size(); ++f) {
        const FluidData& entry = m_fluidData[f];
        const std::vector<BVHNode*>& chunks = entry.tree->nodeChunks();
        const SurfaceParticles::WeightedFluid& own = weighted[f];
        ParallelUtils::OpList<> list(OMP::get_max_threads());
        list.map(
            chunks.size(),
            [&](std::size_t c) {
                SurfaceParticles::volumeScaleChunk(
                    chunks[c], own, entry.volumeScale, weighted, [](std::uint32_t) { return true; });
            },
            ParallelUtils::ScheduleHints::dynamic(1));
        list.execute();
    }

    for (auto [item, value] : { std::pair { m_culledStatistic, static_cast<float>(culled) },
             std::pair { m_identifyTiming, static_cast<float>(PreciseTimer::getTimeSince(start)) } }) {
        if (!item)
            continue;
        item->updateForAverageReduction();
        item->logFloat(value);
    }
    if (consoleDebug())
        qInfo().noquote() << "Culled non-surface particles" << culled;
}

} // namespace Merix::Core
