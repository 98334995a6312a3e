#pragma once

#include "core/spatial/bvh_point_cloud.h"
#include "core/utility/aabb.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/simd_float4.h"
#include "core/utility/math/vec.h"
#include "core/utility/volumetric_csg/solid_volume.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Merix::Core {

class BufferSet;
template <int Level>
class SDFNode;

namespace Kernel {
namespace Smoothing {
struct CubicSpline;
}
template <class T, class S>
class Kernel;
} // namespace Kernel

/// The signed-distance volume of a particle set: positive inside the liquid, negative outside, the surface a
/// sphere of radius `m_isoRadius` × f around the local weighted mean of the particles. A point-cloud tree over
/// the particle positions answers the octree's subdivision test and collects the particles of a grid leaf,
/// whose 17³ corners the fills compute in one pass from the particles to the corners.
///
/// The volume reads the positions in place: the particle set must outlive it, unchanged and unmoved. After
/// construction every operation is const and may run on many threads at once (each fill writes only its node).
class ParticleVolume : public SolidVolume
{
public:
    using CubicSplineKernel = Kernel::Kernel<float, Kernel::Smoothing::CubicSpline>;

    /// Values of `m_sdfMethod`: which fill `fillGridNode` runs and how it scales the iso radius. Any other
    /// value fills like kZhouBridson.
    enum SdfMethod : std::int32_t {
        kZhouBridson = 0,
        kSolenthaler = 1,
        kZhouBridsonDensityCorrected = 2,
    };

    /// Lattice corners per axis of a grid leaf, and of the whole block.
    static constexpr int kCornersPerAxis = 17;
    static constexpr int kCornerCount = kCornersPerAxis * kCornersPerAxis * kCornersPerAxis;
    /// Corners with a weight sum below this keep the outside value -R.
    static constexpr float kMinWeight = 1e-5f;

    /// Builds the tree over the accepted positions of `particles` ("Position", vec3f): positions with a NaN
    /// component or equal to (9999999, 9999999, 9999999) are left out. A missing or mistyped column fails with
    /// the buffer set's critical message and std::invalid_argument before any tree exists.
    /// `experimentalSurfaceQuery` is kept and read by nothing.
    ParticleVolume(float smoothingRadius, float isoRadius, float particleRadius, const BufferSet& particles,
        bool experimentalSurfaceQuery);
    ~ParticleVolume() override;

    /// True when an accepted position lies in `box` grown by 2.01 × iso radius on every side (closed).
    bool intersectsSurface(const AABB& box) const override;
    /// The box of the accepted positions grown by 2R; inverted (9999 - 2R, -9999 + 2R) for none.
    AABB getAABB() const override;
    /// Always false: every cell without particles nearby is outside.
    bool getSign(const Math::vec3f& position) const override;
    /// `fillSolenthaler_Simd` for method 1, `fillZBDensity` for every other method.
    void fillGridNode(const Area& area, OctreeHermite* octree, GridNode* node) const override;

    /// Appends every accepted position inside the closed box to `out`, in the tree's leaf order; `out` is not
    /// cleared.
    void getParticlesInAABB(const AABB& box, std::vector<const Math::vec3f*>* out) const;
    /// Per axis the range of lattice indices (0 to 16) within R of a particle at `local` (relative to the leaf's
    /// minimum corner) on a lattice of spacing 1 / `invCellSize`; empty when min > max.
    void getMinAndMaxCell(
        const Math::vec3f& local, float invCellSize, Math::vec3i& minCell, Math::vec3i& maxCell) const;

    /// Zhou–Bridson fill; with method 2 the iso radius is scaled by the kernel sum (density) at each corner.
    void fillZBDensity(const Area& area, OctreeHermite* octree, GridNode* node) const;
    /// Solenthaler fill, one corner at a time; the octree uses the four-lane form.
    void fillSolenthaler(const Area& area, OctreeHermite* octree, GridNode* node) const;
    /// Solenthaler fill on packets of four corners (2 × 2 in x and y at one z).
    void fillSolenthaler_Simd(const Area& area, OctreeHermite* octree, GridNode* node) const;

    /// The corner values and normals of the three fills before their conversion into a leaf, written into
    /// `block` (tests compare them; the fills use a block of the calling thread).
    void computeZBDensity(const Area& area, const OctreeHermite& octree, SDFNode<4>* block) const;
    void computeSolenthaler(const Area& area, const OctreeHermite& octree, SDFNode<4>* block) const;
    void computeSolenthaler_Simd(const Area& area, const OctreeHermite& octree, SDFNode<4>* block) const;

    /// The corrected normal at offset `d` from the weighted mean: the normalised (I - M) d, blended towards
    /// -G / |G| where the iso scale f is below 1 (fully at f <= 0.8). M is the transposed Jacobian of the mean.
    static void computeCorrectedZhouBridsonNormal(
        const Math::vec3f& d, const Math::matrix<3, 3, float>& m, float f, const Math::vec3f& g, Math::vec3f& n);

    std::unique_ptr<BVHPointCloud> m_bvh;
    float m_smoothingRadius;
    float m_smoothingRadiusSq;
    float m_invSmoothingRadiusSq;
    float m_isoRadius;
    float m_tLow = 0.6f;
    float m_tHigh = 2.4f;
    AABB m_aabb;
    float m_densityLow;
    float m_densityHigh;
    std::int32_t m_sdfMethod = kZhouBridsonDensityCorrected;
    std::unique_ptr<CubicSplineKernel> m_kernel;
    /// The kernel's support radius 2h, squared: the reach of the density sum.
    float m_kernelSupportSq;
    bool m_experimentalSurfaceQuery;
};

/// The Solenthaler iso scale from the largest eigenvalue λ of the Jacobian (M transposed): 1 below `tLow`,
/// else g³ - 3g² + 3g with g = (tHigh - λ) / (tHigh - tLow), unclamped (0 at tHigh, negative beyond).
float getIsoSurfaceScale(const Math::matrix<3, 3, float>& m, float tLow, float tHigh);
/// The same per lane; λ from 20 power iterations when `adaptive` is 0, else with the all-lane early stop.
Math::simd_float4 getIsoSurfaceScale_Simd(
    const Math::matrix<3, 3, Math::simd_float4>& m, Math::simd_float4 tLow, Math::simd_float4 tHigh, float adaptive);
/// `computeCorrectedZhouBridsonNormal` per lane; lanes with a zero or NaN (I - M) d start from the zero vector,
/// and the blend weight is clamped to [0, 1] in every lane.
void computeCorrectedZhouBridsonNormal_Simd(const Math::vec3s& d, const Math::matrix<3, 3, Math::simd_float4>& m,
    Math::simd_float4 f, const Math::vec3s& g, Math::vec3s& n);
/// A smooth density scale: s² with s = 1 - (c - rhoHigh)² / (rhoHigh - rhoLow)², c = rho clamped to the range.
float getIsoSurfaceScaleDensityBased(float rho, float rhoLow, float rhoHigh);
/// d(s²)/d rho of the unclamped s.
float getIsoSurfaceScaleDensityBasedDerivative(float rho, float rhoLow, float rhoHigh);

} // namespace Merix::Core
