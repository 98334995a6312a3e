#pragma once

// What the renderer's surface pass and the height sensor's surface identification share on a liquid's particle
// tree: the four-lane kernel sums and SPH gradient terms of the pair callbacks, the float columns they write,
// the node words (flag bit 0: no surface particle below; node value: the largest squared kernel radius below),
// the volume pass with per-particle kernel radii, the smoothed field over those radii, and the removal of the
// columns once no pass holds them any more. Each caller keeps its own culling rule.

#include "core/spatial/particle_bvh.h"
#include "core/spatial/particle_bvh_queries.h"
#include "core/utility/bvh/bvh.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/vec.h"

#include <cstdint>
#include <vector>

namespace Merix::Core {

class BufferSet;
class ParticleSolver;

namespace SurfaceParticles {

/// The column of the squared sphere radii the particle tree's ray test reads (0: culled).
inline constexpr const char* kSquaredRadiusColumn = "squaredParticleRadiusBuffer";
/// The column of the particles' weights in the smoothed field.
inline constexpr const char* kVolumeScaleColumn = "rendererVolumeScale";
/// The column of the per-particle kernel radii (r, then 1/r² once the nodes are annotated).
inline constexpr const char* kInverseKernelRadiusColumn = "squaredInverseKernelRadius";

/// Sum of the four lanes, pairwise.
float horizontalSum(Math::simd_float4 v);

/// 1 in the first `lanes` lanes, 0 in the others (the filler lanes of a pair block).
inline Math::simd_float4 laneWeights(std::uint32_t lanes)
{
    return Math::simd_float4(
        lanes > 0 ? 1.0f : 0.0f, lanes > 1 ? 1.0f : 0.0f, lanes > 2 ? 1.0f : 0.0f, lanes > 3 ? 1.0f : 0.0f);
}

/// max(0, 1 − d²·k)³ per lane: the smoothing weight of radius 1/√k.
inline Math::simd_float4 adaptiveWeight(Math::simd_float4 d2, Math::simd_float4 k)
{
    const Math::simd_float4 a = Math::max(Math::simd_float4(1.0f) - d2 * k, Math::simd_float4());
    return a * a * a;
}

/// One block of up to four pairs (i; j … j + 3) of a pair query: the lanes' weights w and gradient terms
/// γ·(x_i − x_j), summed for particle i and stored per lane for the other side, with the squared distances.
struct PairBlock
{
    PairBlock(Math::simd_float4 w, Math::simd_float4 gamma, Math::simd_float4 d2, const ParticleBVHQueries::vec3f4& pi,
        const ParticleBVHQueries::vec3f4& pj)
    {
        const Math::simd_float4 tx = (pi[0] - pj[0]) * gamma;
        const Math::simd_float4 ty = (pi[1] - pj[1]) * gamma;
        const Math::simd_float4 tz = (pi[2] - pj[2]) * gamma;
        weightSum = horizontalSum(w);
        gradientSum = Math::vec3f(horizontalSum(tx), horizontalSum(ty), horizontalSum(tz));
        _mm_store_ps(weight, w.m_Value);
        _mm_store_ps(gradientX, tx.m_Value);
        _mm_store_ps(gradientY, ty.m_Value);
        _mm_store_ps(gradientZ, tz.m_Value);
        _mm_store_ps(squaredDistance, d2.m_Value);
    }

    Math::vec3f gradient(std::uint32_t lane) const
    {
        return Math::vec3f(gradientX[lane], gradientY[lane], gradientZ[lane]);
    }

    alignas(16) float weight[4];
    alignas(16) float gradientX[4];
    alignas(16) float gradientY[4];
    alignas(16) float gradientZ[4];
    alignas(16) float squaredDistance[4];
    float weightSum = 0.0f;
    Math::vec3f gradientSum;
};

/// What the pair terms need of one liquid's SPH kernel: its support radius R and the cubic spline's gradient
/// factor c·f′(r/R)/r (zero at r ≤ 1e-6 and from R on).
struct SolverKernel
{
    float supportRadius = 0.0f;
    float inverseSupportRadius = 0.0f;
    float gradientNormalisation = 0.0f;
    /// The spacing and dimension the kernel was built for.
    double smoothingLength = 1.0;
    std::int64_t dimension = 3;

    Math::simd_float4 gradientFactor(Math::simd_float4 r) const;
};

/// The liquid's own cubic spline; particle solvers without SPH kernels get the cubic spline at their spacing.
SolverKernel solverKernelOf(ParticleSolver* solver);

/// The float column `name` of the set, added (all 0) when missing or disabled; its data. A column of that name
/// with another element type is refused by the buffer set ("Trying to create a TempTypedBufferRef for a buffer
/// with a mismatching type!", std::invalid_argument).
float* floatColumn(BufferSet& particles, const char* name);

/// The node value (largest squared kernel radius below), kept in the node's user word.
void storeNodeBound(BVHNode* node, float value);
float nodeBound(const BVHNode* node);

/// Annotates the subtree of a node chunk in post-order: a leaf gets flag word 1 when none of its particles has a
/// positive squared radius, else 0; with `kernelRadii` (the particles' radii r) its node value is the largest r²
/// and each positive r is replaced by 1/r², else its value is `fixedBound`; an inner node combines its children.
void annotateChunkNodes(BVHNode* chunk, const float* squaredRadii, float* kernelRadii, float fixedBound);

/// The nodes above the tree's node chunks, once every chunk is annotated: a node of at least the chunk size that
/// is a leaf gets flag word 0, an inner one combines its children.
void annotateNodesAboveChunks(ParticleBVH& tree);

/// One liquid of a volume pass or a smoothed field, as the others see it.
struct WeightedFluid
{
    const BVHNode* root = nullptr;
    const Math::vec3f* positions = nullptr;
    /// 1/r² per particle, after annotateChunkNodes.
    const float* inverseKernelRadii = nullptr;
    const float* volumeScales = nullptr;
    /// Only neighbours closer than this count in the volume pass.
    float radius = 0.0f;
};

/// The volume pass over one node chunk of `own`: every particle i gets the sum of w(d, r_j) over its neighbours
/// j within their fluid's radius (own pairs both ways, with w(d, r_i) for the other side), and then
/// 1 / (1 + sum), or 0 where `keep(i)` is false. Writes only the chunk's particles of `scales`.
template <class Keep>
void volumeScaleChunk(BVHNode* chunk, const WeightedFluid& own, float* scales, const std::vector<WeightedFluid>& others,
    const Keep& keep);

/// Adds Σ_j v_j·max(0, 1 − |x − x_j|²/r_j²)³ over the particles of `fluid` to `density` at four points; a node is
/// entered when one point lies nearer than its node value.
void accumulateWeightedDensity(
    const WeightedFluid& fluid, const ParticleBVHQueries::vec3f4& points, Math::simd_float4& density);

/// `holder` measures or draws with the surface columns of `particles`; they stay until every holder let go.
void holdColumns(const BufferSet& particles, const void* holder);
void releaseColumns(const BufferSet& particles, const void* holder);
/// Some holder other than `holder` still uses the columns of `particles`.
bool heldByOthers(const BufferSet& particles, const void* holder);

/// A holder's note of the columns it holds: whose they are (the liquid node) and where.
struct HeldColumns
{
    const void* owner = nullptr;
    const BufferSet* columns = nullptr;
};
/// Holds the columns of `columns` for `holder` unless `held` already names them.
void holdColumnsOnce(std::vector<HeldColumns>& held, const void* owner, const BufferSet& columns, const void* holder);
/// Lets go of the columns `held` names for `owner`; `owner` is only compared, so it may be going away.
void releaseColumnsOf(std::vector<HeldColumns>& held, const void* owner, const void* holder);

} // namespace SurfaceParticles

} // namespace Merix::Core

#include "core/solvers/surface_particle_kernels_impl.h"
