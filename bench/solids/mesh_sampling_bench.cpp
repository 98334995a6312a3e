// Mesh surface sampling of a solid (triangle rows, then edge and vertex candidates thinned on the particle grid)
// of the two meshes of the whole-level benchmark beside it: the closed unit cube at spacing 0.005 and the sphere of
// about 500,000 triangles at spacing 0.0025. Compare its particles/s with BM_PoissonDiskReference and its time with
// BM_VoxelSampling of the same arguments, run in the same invocation. Argument 1 runs on one thread, 0 on all of
// OMP_NUM_THREADS.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/geometry/mesh_generator.h"
#include "core/parallel/omp_wrappers.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/utility/aabb.h"

#include <benchmark/benchmark.h>

namespace {

namespace Core = Merix::Core;
using Merix::Math::vec3f;

class ThinnedSolid final : public Core::SphRigid
{
public:
    bool createMeshForGeometry() override { return true; }
};

Core::IndexedTriMesh benchMesh(int shape)
{
    Core::IndexedTriMesh mesh;
    if (shape == 0)
        Core::MeshGenerator::addCuboidToMesh(&mesh, Core::AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)));
    else
        Core::MeshGenerator::addSphereToMesh(&mesh, 0.5f, 500, 500, vec3f(0, 0, 0), 0.0f, 3.14159265f, true, true);
    return mesh;
}

void BM_MeshThinnedSampling(benchmark::State& state)
{
    const int shape = static_cast<int>(state.range(0));
    static const Core::IndexedTriMesh meshes[2] = { benchMesh(0), benchMesh(1) };
    const int previous = Core::OMP::get_max_threads();
    const int threads = state.range(1) == 1 ? 1 : previous;
    Core::OMP::set_num_threads(threads);
    ThinnedSolid solid;
    solid.setAllowLazySampling(false);
    solid.setParticleSamplingMethod(Core::SphRigid::Mesh_Thinned);
    solid.setSpacing(shape == 0 ? 0.005 : 0.0025);
    solid.setTriMesh(meshes[shape]);
    std::size_t particles = 0;
    for (auto _ : state) {
        solid.sampleTriangles();
        solid.sampleVerticesAndEdges();
        particles = solid.singularSubsampling(false)->getNumParticles();
        benchmark::DoNotOptimize(solid.singularSubsampling(false)->objectSpacePositions());
    }
    Core::OMP::set_num_threads(previous);
    state.counters["particles"] = static_cast<double>(particles);
    state.counters["particles/s"] = benchmark::Counter(
        static_cast<double>(particles) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["threads"] = threads;
}

} // namespace

// Shape 0 cube, 1 sphere; second argument 1 one thread, 0 all threads.
BENCHMARK(BM_MeshThinnedSampling)->Args({ 0, 1 })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MeshThinnedSampling)->Args({ 0, 0 })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MeshThinnedSampling)->Args({ 1, 1 })->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MeshThinnedSampling)->Args({ 1, 0 })->Unit(benchmark::kMillisecond)->UseRealTime();
