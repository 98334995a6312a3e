#pragma once

#include "core/buffers/buffer_set.h"
#include "core/spatial/particle_bvh.h"
#include "core/utility/math/vec.h"

namespace Merix::Core {

/// Points with attribute columns that interpolate any per-point quantity at arbitrary positions: every point
/// gets a smoothing radius from the distance to its sixth nearest neighbour, and a lookup blends the points
/// whose spheres hold the query with the kernel (1 - d²/r²)³.
///
/// `buildBVH` sorts the set into the tree's spatial order, and that sort permutes only the columns added with
/// the flag argument true ("Position" is; "SmoothingRadius" is recomputed afterwards). Owners therefore add
/// every value column of their own with the flag true, so that it follows its points, and hand `lookup` the
/// column in the set's current order.
///
/// `buildBVH` and `resetBufferset` run on one thread while no lookup runs; lookups are const and may run on any
/// number of threads at once.
class AdaptivePointCloud
{
public:
    static constexpr std::uint32_t kNeighbourCount = 6;
    /// The squared distance at which a point is never found as a neighbour.
    static constexpr float kUnreachedDistance = 9999999.0f;
    /// Weight sums at or below this give the fallback.
    static constexpr float kMinWeight = 1e-6f;

    AdaptivePointCloud();
    ~AdaptivePointCloud();
    AdaptivePointCloud(const AdaptivePointCloud&) = delete;
    AdaptivePointCloud& operator=(const AdaptivePointCloud&) = delete;

    /// Deletes every column, then adds "Position" (vec3f, reordered) and "SmoothingRadius" (float). Columns of
    /// owners are gone afterwards.
    void resetBufferset();
    /// Takes over the columns of `other`, the set of another cloud (it holds "Position" and "SmoothingRadius"),
    /// and drops the tree: the points are those of `other` from now on, and lookups answer their fallback until
    /// the next buildBVH. `other` is left empty.
    void adoptBufferset(AdaptivePointCloud& other);

    /// Sorts the items into the tree's order, builds the tree with at most `leafSize` points per leaf and
    /// leaves "SmoothingRadius" holding 1 / r² of each point's radius r. A "Position" column of another
    /// element type is refused ("Buffer has wrong type!") with set and tree unchanged.
    void buildBVH(unsigned leafSize);

    /// The kernel-weighted average of `values` (one per item, in the set's current order) at `position`, faded
    /// towards `fallback` where the weight sum is below 0.5; `fallback` where no point reaches, on an empty
    /// cloud and while the set's item count differs from the tree's (resized or reset since the last build).
    template <class T>
    T lookup(const Math::vec3f& position, const T* values, const T& fallback) const;

    /// Three float columns read as the components of one vector, each in the set's current order.
    struct ComponentColumns
    {
        const float* x;
        const float* y;
        const float* z;
    };
    /// As lookup, for a vector stored as three float columns, in one walk of the tree.
    Math::vec3f lookup(const Math::vec3f& position, const ComponentColumns& values, const Math::vec3f& fallback) const;

    BufferSet m_bufferSet;
    ParticleBVH m_bvh;
    BufferSet::TypedBufferRef<Math::vec3f> m_positions;
    BufferSet::TypedBufferRef<float> m_smoothingRadii;
    double m_smoothingFactor = 2.0;

private:
    void computeRadii();
    template <class T, class Values>
    T lookupImpl(const Math::vec3f& position, const Values& values, const T& fallback) const;
};

extern template float AdaptivePointCloud::lookup<float>(const Math::vec3f&, const float*, const float&) const;
extern template Math::vec3f AdaptivePointCloud::lookup<Math::vec3f>(
    const Math::vec3f&, const Math::vec3f*, const Math::vec3f&) const;

} // namespace Merix::Core
