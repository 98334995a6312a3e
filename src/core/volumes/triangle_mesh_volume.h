#pragma once

#include "core/geometry/mesh_cache.h"
#include "core/spatial/bvh_scene.h"
#include "core/utility/aabb.h"
#include "core/utility/math/vec.h"
#include "core/utility/volumetric_csg/solid_volume.h"
#include "core/volumes/rle_volume.h"

#include <functional>
#include <memory>
#include <vector>

namespace Merix::Core {

/// A solid made of cached triangle meshes: one tree over all their triangles answers closest-point and
/// overlap queries; the derived volume decides inside and outside. The caches are held by shared reference.
template <class T>
class TriangleMeshVolumeBase : public SolidVolume
{
public:
    /// Computes every cache on all threads, keeps them in order and builds the tree over their triangles.
    explicit TriangleMeshVolumeBase(const std::vector<std::shared_ptr<MeshCache<T>>>& caches);
    ~TriangleMeshVolumeBase() override;

    /// Whether a triangle touches `box` grown by the internal surface border.
    bool intersectsSurface(const AABB& box) const override;
    AABB getAABB() const override { return m_Bounds; }
    /// The border becomes |surface offset| + 0.000001; call it after changing the offset.
    virtual void updateInternalSurfaceBorder();

    /// The ray-cast volumes of the current sampling run; the first three run along x, y and z.
    std::vector<std::unique_ptr<RLEVolume>> m_RayVolumes;
    /// Positive erodes the solid by that distance, negative dilates it (distance path of grid leaves).
    float m_SurfaceOffset = 0.0f;
    BVHScene<T> m_Scene;
    std::vector<std::shared_ptr<MeshCache<T>>> m_MeshCaches;
    AABB m_Bounds;
    /// The margin around the triangles within which the surface counts as present.
    float m_InternalSurfaceBorder = 0.000001f;
    /// Ray voting adds ten diagonal directions to the three axes.
    bool m_RobustScanConversion = false;
};

/// The solid volume of triangle meshes that the octree sampler, the sources and the rigid bodies use. Owners
/// set the public settings after construction and before sampling; `prepareSampling` then builds the ray
/// volumes (and for seed-point filling the filled volume) of one sampling run.
class TriangleMeshVolume : public TriangleMeshVolumeBase<TriangleSurfaceRobust>
{
public:
    enum class InsideTest : int {
        /// Parity votes over several ray directions.
        RayVoting = 0,
        /// Inside is what a flood fill from the seed points reaches.
        SeedPointFill = 1,
        /// Everything is outside; only a negative surface offset makes solid, a shell around the triangles.
        SurfaceOnly = 2,
    };

    explicit TriangleMeshVolume(const std::vector<std::shared_ptr<MeshCache<TriangleSurfaceRobust>>>& caches);
    ~TriangleMeshVolume() override;

    /// The closest surface point with its normal; the distance is negative where `getSign` is false.
    void getSample(const Math::vec3f& position, Sample& sample) const override;
    bool getSign(const Math::vec3f& position) const override;
    void prepareSampling(const Area& area, float cellSize) override;
    /// Corner signs from `getSign`; without a surface offset the edges come from the axis ray volumes' exact
    /// crossings, completed by closest-point samples; with an offset from a sampled signed-distance block.
    void fillGridNode(const Area& area, OctreeHermite* octree, GridNode* node) const override;
    /// The border becomes |surface offset| + extra margin + 0.000001.
    void updateInternalSurfaceBorder() override;

    float m_ExtraBorderMargin = 0.0f;
    /// Seed-point filling sets every cache's ray tolerance to the cell size times this factor.
    float m_RayToleranceFactor = 0.25f;
    InsideTest m_InsideTest = InsideTest::RayVoting;
    RLEVolume m_FilledVolume;
    std::vector<Math::vec3f> m_SeedPoints;
    std::function<bool(const Math::vec3f&)> m_SeedPointFilterFunc = [](const Math::vec3f&) { return true; };
    RLEVolume::FloodfillPathInfo m_PathInfo;
    bool m_UsePathInfo = false;
    /// The filled volume is culled to this box; flagged caches take its distance in the distance path. Empty
    /// by default, so seed-point filling leaves nothing inside until the owner sets it.
    AABB m_CullBox;
    /// Called with the volume the seed-point flood reached inside the cull box, before any octree cell is
    /// sampled: the owner refuses there a fill larger than it allows (the octree of a flooded box grows with it).
    std::function<void(double)> m_FloodedVolumeCheck;
};

extern template class TriangleMeshVolumeBase<TriangleSurfaceRobust>;

} // namespace Merix::Core
