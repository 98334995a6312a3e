// Octree volume generation of the volume component beside the same solid-volume samplings done by hand. A 2 m box
// at spacing 0.02 (7 levels, 128 cells a side) holds a sphere of radius 0.6 (32 × 64 segments), turned and
// off-centre. BM_GenerateInside runs VolumeComponent::generateVolume with fill type inside (box sampling, one solid
// sampling, aligned intersection); BM_PlainInside samples the same two volumes over the same cube and intersects
// them. BM_GenerateSeedpoint floods the box outside the sphere from one seed point; BM_PlainSeedpoint builds and
// samples the same flood-fill volume directly. The ratios show what the component adds (boxes, level count,
// transforms, solid selection, the scene-time scope). Argument: thread count (1 and every core).

#include "../buffers/bench_threads.h"

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_cache.h"
#include "core/geometry/mesh_generator.h"
#include "core/objects/spatial.h"
#include "core/solids/sph_rigid.h"
#include "core/sources/seed_point.h"
#include "core/utility/aabb.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/volumes/triangle_mesh_volume.h"
#include "core/volumes/volume_component.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

using namespace Merix::Core;
namespace Math = Merix::Math;
using Cache = MeshCache<TriangleSurfaceRobust>;

constexpr double kSpacing = 0.02;

/// A 2 m box that keeps its volume as an octree.
class BoxOwner : public Spatial, public DefaultVolumeComponentOwnerImpl
{
public:
    BoxOwner()
    {
        m_volumeComponent = new VolumeComponent(this, this);
        setScale(Math::vec3d(2.0, 2.0, 2.0));
    }
    VolumeComponent& component() { return *m_volumeComponent; }
    double getVolumeGridSpacing() const override { return kSpacing; }
    Spatial* getSpatial() override { return this; }
    VolumeComponent* getVolumeComponent() override { return m_volumeComponent; }
};

struct SphereInBox
{
    SphereInBox()
    {
        IndexedTriMesh mesh;
        MeshGenerator::addSphereToMesh(
            &mesh, 0.6f, 32, 64, Math::vec3f(0.0f, 0.0f, 0.0f), 0.0f, 3.14159265f, true, true);
        mesh.recomputeNormals();
        sphere.setTriMesh(mesh);
        sphere.setPosition(Math::vec3d(0.13, -0.07, 0.05));
        sphere.setOrientationAsEulerAngles(Math::eulerd(10.0, 20.0, 30.0));
        ConnectionSlotInterface::connect_throw(
            &sphere.triangleMeshOutputSlot(), &owner.component().triangleMeshInputSlot());
        seed.setPosition(Math::vec3d(0.9, 0.9, 0.9));
        ConnectionSlotInterface::connect_throw(&seed.seedPointOutputSlot(), &owner.component().seedPointInputSlot());
        // The boxes of a generation, for the plain runs.
        owner.component().setFillType(VolumeComponent::all);
        owner.component().generateVolume(&toLocal, nullptr, &samplingBox);
        const auto octree = owner.component().generateVolume(nullptr, nullptr, nullptr);
        octreeBox = AABB(octree->m_rootArea.m_worldMin, octree->m_rootArea.worldMax());
        levels = octree->m_rootArea.m_level;
        MeshGenerator::addCuboidToMesh(&boxMesh, samplingBox);
        boxMesh.recomputeNormals();
        const AABB objectBox(Math::vec3f(-1.0f, -1.0f, -1.0f), Math::vec3f(1.0f, 1.0f, 1.0f));
        MeshGenerator::addCuboidToMesh(&objectMesh, objectBox);
        objectMesh.recomputeNormals();
    }

    std::shared_ptr<Cache> cache(const IndexedTriMesh& mesh, const Math::matrix44d& transform) const
    {
        auto made = std::make_shared<Cache>();
        made->m_Mesh = &mesh;
        made->m_Transform = transform;
        return made;
    }

    BoxOwner owner;
    SphRigid sphere;
    SeedPoint seed { nullptr };
    Math::matrix44d toLocal;
    AABB samplingBox;
    AABB octreeBox;
    int levels = 0;
    IndexedTriMesh boxMesh;
    IndexedTriMesh objectMesh;
};

SphereInBox& sphereInBox()
{
    static SphereInBox scene;
    return scene;
}

void BM_GenerateInside(benchmark::State& state)
{
    const Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    SphereInBox& s = sphereInBox();
    s.owner.component().setFillType(VolumeComponent::inside);
    for (auto _ : state)
        benchmark::DoNotOptimize(s.owner.component().generateVolume(nullptr, nullptr, nullptr));
}

void BM_PlainInside(benchmark::State& state)
{
    const Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    SphereInBox& s = sphereInBox();
    const Math::matrix44d sphereToLocal = s.toLocal * s.sphere.transform();
    for (auto _ : state) {
        auto box = std::make_shared<TriangleMeshVolume>(std::vector { s.cache(s.boxMesh, Math::matrix44d()) });
        auto octree = OctreeHermite::sampleVolume(box, s.octreeBox, s.levels, 0, true, false, false);
        auto solid
            = std::make_shared<TriangleMeshVolume>(std::vector { s.cache(s.sphere.particleMesh(), sphereToLocal) });
        // No border by default: the epsilon border of 0 leaves the surface offset at 0.
        solid->m_ExtraBorderMargin = 0.5f * octree->m_cellSize;
        solid->updateInternalSurfaceBorder();
        auto sampled = OctreeHermite::sampleVolume(solid, s.octreeBox, s.levels, 0, true, false, false);
        OctreeHermite accumulator(octree->m_rootArea);
        accumulator.mergeAlignedOctree(sampled.get());
        octree->intersectAlignedOctree(&accumulator);
        benchmark::DoNotOptimize(octree);
    }
}

void BM_GenerateSeedpoint(benchmark::State& state)
{
    const Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    SphereInBox& s = sphereInBox();
    s.owner.component().setFillType(VolumeComponent::seedpoint);
    for (auto _ : state)
        benchmark::DoNotOptimize(s.owner.component().generateVolume(nullptr, nullptr, nullptr));
}

void BM_PlainSeedpoint(benchmark::State& state)
{
    const Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    SphereInBox& s = sphereInBox();
    const Math::matrix44d sphereToLocal = s.toLocal * s.sphere.transform();
    // The sampling box of seed-point filling is wider by its larger epsilon.
    const float epsilon = static_cast<float>(0.01 * kSpacing + 1e-6);
    const AABB cull(s.samplingBox.min() - Math::vec3f::filled(epsilon - 1e-6f),
        s.samplingBox.max() + Math::vec3f::filled(epsilon - 1e-6f));
    for (auto _ : state) {
        auto object = s.cache(s.objectMesh, Math::matrix44d());
        object->m_ExcludeFromClosestSearch = true;
        auto volume = std::make_shared<TriangleMeshVolume>(
            std::vector { object, s.cache(s.sphere.particleMesh(), sphereToLocal) });
        volume->m_SurfaceOffset = 0.0f;
        volume->updateInternalSurfaceBorder();
        volume->m_RayToleranceFactor = 0.1f;
        volume->m_InsideTest = TriangleMeshVolume::InsideTest::SeedPointFill;
        volume->m_SeedPoints = { Math::vec3f(0.9f, 0.9f, 0.9f) };
        volume->m_CullBox = cull;
        volume->m_SeedPointFilterFunc = [cull](const Math::vec3f& p) { return cull.isInside(p); };
        benchmark::DoNotOptimize(OctreeHermite::sampleVolume(volume, s.octreeBox, s.levels, 0, true, false, false));
    }
}

} // namespace

BENCHMARK(BM_GenerateInside)->Apply(Merix::Bench::threadArgumentsWithMinimum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainInside)->Apply(Merix::Bench::threadArgumentsWithMinimum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GenerateSeedpoint)->Apply(Merix::Bench::threadArgumentsWithMinimum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSeedpoint)->Apply(Merix::Bench::threadArgumentsWithMinimum)->Unit(benchmark::kMillisecond);
