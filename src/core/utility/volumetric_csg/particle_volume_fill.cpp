// The signed-distance fills of the particle volume and the choice between them by its method: one pass from the
// particles to the 17³ corners of a grid leaf, then the corner values and normals, converted into the leaf's
// signs and crossings.

#include "core/utility/math/math_utils.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/sph_kernel.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/particle_volume.h"
#include "core/utility/volumetric_csg/sdf_node.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace Merix::Core {

using Math::matrix;
using Math::simd_float4;
using Math::vec3f;
using Math::vec3i;
using Math::vec3s;

namespace {

using Matrix3 = matrix<3, 3, float>;
using Matrix3s = matrix<3, 3, simd_float4>;

constexpr int kCorners = ParticleVolume::kCornersPerAxis;
constexpr int kStrideX = 289;
constexpr int kStrideY = 17;
/// Packets of the four-lane fill: 9 × 9 columns of 2 × 2 corners, 17 deep, index 153 a + 17 b + z.
constexpr int kPacketsPerAxis = 9;
constexpr int kPacketStrideA = 153;
constexpr int kPacketStrideB = 17;
constexpr int kPacketCount = kPacketsPerAxis * kPacketsPerAxis * kCorners;
/// The single-precision value of 1 - 0.8, one unit in the last place below 0.2.
constexpr float kBlendWidth = 0.19999999f;

/// The weight sums at one corner (four corners in a packet): S0 = Σ w, S1 = Σ w x, G = Σ ∇w, H_a = Σ x_a ∇w.
template <class T>
struct Sums
{
    T s0;
    Math::vec<3, T> s1;
    Math::vec<3, T> g;
    Math::vec<3, T> h[3];

    /// Adds a particle at `x` with offset d = corner - x and u = 1 - |d|² / R² (0 where it adds nothing).
    void add(const Math::vec<3, T>& x, const Math::vec<3, T>& d, T u, T invRadiusSq)
    {
        const T w = u * u * u;
        const T k = u * u * T(-6.0f);
        Math::vec<3, T> grad;
        for (int i = 0; i < 3; ++i)
            grad[i] = d[i] * k * invRadiusSq;
        s0 += w;
        for (int i = 0; i < 3; ++i) {
            s1[i] += w * x[i];
            g[i] += grad[i];
        }
        for (int a = 0; a < 3; ++a)
            for (int i = 0; i < 3; ++i)
                h[a][i] += x[a] * grad[i];
    }

    /// M(r, c) = J(c, r), J(a, b) = (H_a[b] S0 - S1_a G_b) · inv: the transposed Jacobian of the mean.
    matrix<3, 3, T> transposedJacobian(T inv) const
    {
        matrix<3, 3, T> m;
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b)
                m(b, a) = (h[a][b] * s0 - s1[a] * g[b]) * inv;
        return m;
    }
};

struct ScalarCorner
{
    vec3f position;
    Sums<float> sums;
    float rho;
};

struct Packet
{
    vec3s position;
    Sums<simd_float4> sums;
};

struct ScalarScratch
{
    ScalarCorner corners[ParticleVolume::kCornerCount];
    SDFNode<4> block;
};

struct SimdScratch
{
    Packet packets[kPacketCount];
    SDFNode<4> block;
};

/// The working storage of the fills belongs to the thread: made on its first fill and reused for every leaf
/// after, so the sampling threads neither allocate per leaf nor hold half a megabyte on their stacks.
struct FillStorage
{
    std::vector<const vec3f*> particles;
    std::unique_ptr<ScalarScratch> scalar;
    std::unique_ptr<SimdScratch> simd;
};

FillStorage& threadStorage()
{
    thread_local FillStorage storage;
    if (storage.particles.capacity() == 0)
        storage.particles.reserve(ParticleVolume::kCornerCount);
    storage.particles.clear();
    return storage;
}

ScalarScratch& scalarScratch(FillStorage& storage)
{
    if (!storage.scalar)
        storage.scalar = std::make_unique<ScalarScratch>();
    return *storage.scalar;
}

SimdScratch& simdScratch(FillStorage& storage)
{
    if (!storage.simd)
        storage.simd = std::make_unique<SimdScratch>();
    return *storage.simd;
}

/// The particles that can reach the leaf's corners: those within 1.01 R of its closed box.
void collectParticles(const ParticleVolume& volume, const Area& area, std::vector<const vec3f*>* out)
{
    const vec3f reach = vec3f::filled(1.01f * volume.m_smoothingRadius);
    const vec3f hi = area.m_worldMin + vec3f::filled(area.m_worldSize);
    volume.getParticlesInAABB(AABB(area.m_worldMin - reach, hi + reach), out);
}

/// n_r = d_r - Σ_c M(r, c) d_c: the unnormalised gradient of |g - mean|.
template <class T>
Math::vec<3, T> gradientOfDistance(const Math::vec<3, T>& d, const matrix<3, 3, T>& m)
{
    Math::vec<3, T> n;
    for (int r = 0; r < 3; ++r)
        n[r] = d[r] - (m(r, 0) * d[0] + m(r, 1) * d[1] + m(r, 2) * d[2]);
    return n;
}

template <class T>
T cubicScale(T g)
{
    return g * g * g - g * (T(3.0f) * g) + T(3.0f) * g;
}

template <class T>
T length(const Math::vec<3, T>& v)
{
    using std::sqrt;
    return sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
}

/// Corner positions and the sums of the scalar fills; with `withDensity` also the kernel sums.
void accumulateScalar(const ParticleVolume& volume, const Area& area, const OctreeHermite& octree,
    const std::vector<const vec3f*>& particles, ScalarScratch& s, bool withDensity)
{
    int i = 0;
    for (int x = 0; x < kCorners; ++x) {
        for (int y = 0; y < kCorners; ++y) {
            for (int z = 0; z < kCorners; ++z, ++i) {
                ScalarCorner& c = s.corners[i];
                c.position = octree.getRealPos(area.m_min + vec3i(x, y, z));
                c.sums = Sums<float>();
                c.rho = 0.0f;
            }
        }
    }

    const float invCellSize = 1.0f / octree.m_cellSize;
    const float radiusSq = volume.m_smoothingRadiusSq;
    const float invRadiusSq = volume.m_invSmoothingRadiusSq;
    const float supportSq = volume.m_kernelSupportSq;
    const ParticleVolume::CubicSplineKernel& kernel = *volume.m_kernel;
    for (const vec3f* particle : particles) {
        const vec3f x = *particle;
        vec3i lo, hi;
        volume.getMinAndMaxCell(x - area.m_worldMin, invCellSize, lo, hi);
        for (int cx = lo[0]; cx <= hi[0]; ++cx) {
            for (int cy = lo[1]; cy <= hi[1]; ++cy) {
                for (int cz = lo[2]; cz <= hi[2]; ++cz) {
                    ScalarCorner& c = s.corners[kStrideX * cx + kStrideY * cy + cz];
                    const vec3f d = c.position - x;
                    const float q = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                    if (q < radiusSq)
                        c.sums.add(x, d, 1.0f - q * invRadiusSq, invRadiusSq);
                    if (withDensity && q < supportSq)
                        c.rho += kernel.value(std::sqrt(q));
                }
            }
        }
    }
}

/// The scalar fills' second half: value iso·f - dist and the corrected normal at every corner with enough
/// weight, -R and the zero normal elsewhere.
template <class Scale>
void finishScalar(const ParticleVolume& volume, const ScalarScratch& s, SDFNode<4>& block, const Scale& scale)
{
    std::fill(std::begin(block.m_values), std::end(block.m_values), -volume.m_smoothingRadius);
    std::fill(std::begin(block.m_normals), std::end(block.m_normals), vec3f());
    for (int i = 0; i < ParticleVolume::kCornerCount; ++i) {
        const ScalarCorner& c = s.corners[i];
        const float s0 = c.sums.s0;
        if (!(s0 >= ParticleVolume::kMinWeight))
            continue;
        vec3f d;
        for (int k = 0; k < 3; ++k)
            d[k] = c.position[k] - c.sums.s1[k] / s0;
        const float dist = length(d);
        const Matrix3 m = c.sums.transposedJacobian(1.0f / (s0 * s0));
        const float f = scale(c, m);
        block.m_values[i] = volume.m_isoRadius * f - dist;
        ParticleVolume::computeCorrectedZhouBridsonNormal(d, m, f, c.sums.g, block.m_normals[i]);
    }
}

} // namespace

float getIsoSurfaceScale(const Matrix3& m, float tLow, float tHigh)
{
    float lambda = 0.0f;
    vec3f v;
    // The iteration multiplies by its matrix: with M = Jᵀ that is J v.
    Math::MatrixUtils::computeMaxEigenValue(m.transposed(), lambda, v);
    if (lambda < tLow)
        return 1.0f;
    return cubicScale((tHigh - lambda) / (tHigh - tLow));
}

simd_float4 getIsoSurfaceScale_Simd(const Matrix3s& m, simd_float4 tLow, simd_float4 tHigh, float adaptive)
{
    simd_float4 lambda;
    vec3s v;
    if (adaptive == 0.0f)
        Math::MatrixUtils::computeMaxEigenValue(m.transposed(), lambda, v);
    else
        Math::MatrixUtils::computeMaxEigenValue_Adaptive(m.transposed(), lambda, v);
    return select(lambda < tLow, simd_float4(1.0f), cubicScale((tHigh - lambda) / (tHigh - tLow)));
}

void ParticleVolume::computeCorrectedZhouBridsonNormal(
    const vec3f& d, const Matrix3& m, float f, const vec3f& g, vec3f& n)
{
    n = gradientOfDistance(d, m);
    const float len = length(n);
    if (len > 0.0f) {
        for (int k = 0; k < 3; ++k)
            n[k] = n[k] / len;
    }
    if (!(f < 1.0f))
        return;
    float t = (f - 0.8f) / kBlendWidth;
    t = !(t < 1.0f) ? 1.0f : std::max(t, 0.0f);
    const float lenG = length(g);
    for (int k = 0; k < 3; ++k) {
        const float u = lenG > 0.0f ? -g[k] / lenG : -g[k];
        n[k] = (1.0f - t) * u + t * n[k];
    }
}

void computeCorrectedZhouBridsonNormal_Simd(const vec3s& d, const Matrix3s& m, simd_float4 f, const vec3s& g, vec3s& n)
{
    const simd_float4 zero(0.0f);
    n = gradientOfDistance(d, m);
    const simd_float4 len = length(n);
    const simd_float4 positive = len > zero;
    for (int k = 0; k < 3; ++k)
        n[k] = select(positive, n[k] / len, zero);
    const simd_float4 t = Math::MathUtils::clampToZeroOne((f - simd_float4(0.8f)) / simd_float4(kBlendWidth));
    const simd_float4 lenG = length(g);
    const simd_float4 positiveG = lenG > zero;
    for (int k = 0; k < 3; ++k) {
        const simd_float4 u = select(positiveG, -g[k] / lenG, -g[k]);
        n[k] = (simd_float4(1.0f) - t) * u + t * n[k];
    }
}

float getIsoSurfaceScaleDensityBased(float rho, float rhoLow, float rhoHigh)
{
    const float c = std::min(rhoHigh, std::max(rhoLow, rho));
    const float range = rhoHigh - rhoLow;
    const float a = c - rhoHigh;
    const float s = 1.0f - (a * a) / (range * range);
    return s * s;
}

float getIsoSurfaceScaleDensityBasedDerivative(float rho, float rhoLow, float rhoHigh)
{
    const float a = rho - rhoHigh;
    const float range = rhoHigh - rhoLow;
    const float d = range * range;
    const float s = 1.0f - (a * a) / d;
    return (2.0f * s) * -2.0f * (a / d);
}

void ParticleVolume::fillZBDensity(const Area& area, OctreeHermite* octree, GridNode* node) const
{
    FillStorage& storage = threadStorage();
    SDFNode<4>& block = scalarScratch(storage).block;
    computeZBDensity(area, *octree, &block);
    block.convertToGridNode(node);
}

void ParticleVolume::fillSolenthaler(const Area& area, OctreeHermite* octree, GridNode* node) const
{
    FillStorage& storage = threadStorage();
    SDFNode<4>& block = scalarScratch(storage).block;
    computeSolenthaler(area, *octree, &block);
    block.convertToGridNode(node);
}

void ParticleVolume::fillSolenthaler_Simd(const Area& area, OctreeHermite* octree, GridNode* node) const
{
    FillStorage& storage = threadStorage();
    SDFNode<4>& block = simdScratch(storage).block;
    computeSolenthaler_Simd(area, *octree, &block);
    block.convertToGridNode(node);
}

void ParticleVolume::computeZBDensity(const Area& area, const OctreeHermite& octree, SDFNode<4>* block) const
{
    FillStorage& storage = threadStorage();
    collectParticles(*this, area, &storage.particles);
    ScalarScratch& s = scalarScratch(storage);
    const bool densityCorrected = m_sdfMethod == kZhouBridsonDensityCorrected;
    accumulateScalar(*this, area, octree, storage.particles, s, densityCorrected);
    const float densityRange = m_densityHigh - m_densityLow;
    finishScalar(*this, s, *block, [&](const ScalarCorner& c, const Matrix3&) {
        if (!densityCorrected)
            return 1.0f;
        const float t = (c.rho - m_densityLow) / densityRange;
        if (!(t < 1.0f))
            return 1.0f;
        return t > 0.0f ? t : 0.0f;
    });
}

void ParticleVolume::computeSolenthaler(const Area& area, const OctreeHermite& octree, SDFNode<4>* block) const
{
    FillStorage& storage = threadStorage();
    collectParticles(*this, area, &storage.particles);
    ScalarScratch& s = scalarScratch(storage);
    accumulateScalar(*this, area, octree, storage.particles, s, false);
    finishScalar(*this, s, *block, [this](const ScalarCorner&, const Matrix3& m) {
        bool negligible = true;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                negligible = negligible && std::abs(m(r, c)) < 1e-6f;
        return negligible ? 1.0f : getIsoSurfaceScale(m, m_tLow, m_tHigh);
    });
}

void ParticleVolume::computeSolenthaler_Simd(const Area& area, const OctreeHermite& octree, SDFNode<4>* out) const
{
    FillStorage& storage = threadStorage();
    collectParticles(*this, area, &storage.particles);
    SimdScratch& s = simdScratch(storage);

    // Lane l holds the corner (2a + (l >> 1), 2b + (l & 1), z); lanes at x or y = 17 lie outside the leaf and are
    // computed but never written.
    for (int a = 0; a < kPacketsPerAxis; ++a) {
        for (int b = 0; b < kPacketsPerAxis; ++b) {
            for (int z = 0; z < kCorners; ++z) {
                Packet& p = s.packets[kPacketStrideA * a + kPacketStrideB * b + z];
                vec3f lanes[4];
                for (int l = 0; l < 4; ++l)
                    lanes[l] = octree.getRealPos(area.m_min + vec3i(2 * a + (l >> 1), 2 * b + (l & 1), z));
                for (int k = 0; k < 3; ++k)
                    p.position[k] = simd_float4(lanes[0][k], lanes[1][k], lanes[2][k], lanes[3][k]);
                p.sums = Sums<simd_float4>();
            }
        }
    }

    const float invCellSize = 1.0f / octree.m_cellSize;
    const simd_float4 radiusSq(m_smoothingRadiusSq);
    const simd_float4 invRadiusSq(m_invSmoothingRadiusSq);
    const simd_float4 zero(0.0f), one(1.0f);
    for (const vec3f* particle : storage.particles) {
        const vec3f xs = *particle;
        const vec3s x { simd_float4(xs[0]), simd_float4(xs[1]), simd_float4(xs[2]) };
        vec3i lo, hi;
        getMinAndMaxCell(xs - area.m_worldMin, invCellSize, lo, hi);
        for (int a = lo[0] >> 1; a <= hi[0] >> 1; ++a) {
            for (int b = lo[1] >> 1; b <= hi[1] >> 1; ++b) {
                for (int z = lo[2]; z <= hi[2]; ++z) {
                    Packet& p = s.packets[kPacketStrideA * a + kPacketStrideB * b + z];
                    vec3s d;
                    for (int k = 0; k < 3; ++k)
                        d[k] = p.position[k] - x[k];
                    const simd_float4 q = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
                    const simd_float4 inside = q < radiusSq;
                    if (!anyLane(inside))
                        continue;
                    p.sums.add(x, d, select(inside, one - q * invRadiusSq, zero), invRadiusSq);
                }
            }
        }
    }

    SDFNode<4>& block = *out;
    std::fill(std::begin(block.m_values), std::end(block.m_values), -m_smoothingRadius);
    std::fill(std::begin(block.m_normals), std::end(block.m_normals), vec3f());
    const simd_float4 minWeight(kMinWeight);
    const simd_float4 tLow(m_tLow), tHigh(m_tHigh), iso(m_isoRadius), radius(m_smoothingRadius);
    for (int a = 0; a < kPacketsPerAxis; ++a) {
        for (int b = 0; b < kPacketsPerAxis; ++b) {
            // Packets with corners on the leaf's x or y faces iterate a fixed count, so that a corner's
            // eigenvalue does not depend on the other lanes: both leaves sharing the corner compute it alike.
            const bool onFace = a == 0 || a == kPacketsPerAxis - 1 || b == 0 || b == kPacketsPerAxis - 1;
            for (int z = 0; z < kCorners; ++z) {
                const Packet& p = s.packets[kPacketStrideA * a + kPacketStrideB * b + z];
                const simd_float4 s0 = p.sums.s0;
                const simd_float4 valid = s0 >= minWeight;
                if (!anyLane(valid))
                    continue;
                vec3s d;
                for (int k = 0; k < 3; ++k)
                    d[k] = p.position[k] - p.sums.s1[k] / s0;
                const simd_float4 dist = select(valid, length(d), radius);
                const Matrix3s m = p.sums.transposedJacobian(select(valid, one / (s0 * s0), zero));
                const simd_float4 f = getIsoSurfaceScale_Simd(m, tLow, tHigh, onFace ? 0.0f : 1.0f);
                vec3s n;
                computeCorrectedZhouBridsonNormal_Simd(d, m, f, p.sums.g, n);
                const simd_float4 value = iso * f - dist;
                for (int l = 0; l < 4; ++l) {
                    const int x = 2 * a + (l >> 1);
                    const int y = 2 * b + (l & 1);
                    if (x >= kCorners || y >= kCorners)
                        continue;
                    const int i = kStrideX * x + kStrideY * y + z;
                    block.m_values[i] = value.lane(l);
                    block.m_normals[i] = vec3f(n[0].lane(l), n[1].lane(l), n[2].lane(l));
                }
            }
        }
    }
}

void ParticleVolume::fillGridNode(const Area& area, OctreeHermite* octree, GridNode* node) const
{
    if (m_sdfMethod == kSolenthaler)
        fillSolenthaler_Simd(area, octree, node);
    else
        fillZBDensity(area, octree, node);
}

} // namespace Merix::Core
