// Both dual-contouring extractors on the Hermite octree of the jittered particle block (10^5 and 10^6
// particles, spacing s, r = s/2, R = 5r, iso = r, cells of r, ZhouBridson, normals stored), on one thread and on
// every core, in two settings: uniform (maxError 0) and adaptive (maxError 0.2 r, 20 projection passes). The
// baseline in the same run is plain marching cubes over the same grid leaves' signs and crossings
// (marching_cubes_baseline.h), per leaf in parallel static blocks, its output joined in leaf order like the
// extractors'. Counters: triangles, vertices and, for the grid-leaf extractor, the low 32 bits of a hash of its
// whole output (equal for every thread count).

#include "bench_support.h"
#include "core/buffers/buffer_set.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/parallel/omp_wrappers.h"
#include "core/utility/volumetric_csg/grid_node.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/utility/volumetric_csg/particle_volume.h"
#include "marching_cubes_baseline.h"
#include "tree_bench_support.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

using Merix::Bench::threadArguments;
using Merix::Bench::ThreadScope;
using Merix::Core::BufferSet;
using Merix::Core::GridNode;
using Merix::Core::IndexedTriMesh;
using Merix::Core::OctreeHermite;
using Merix::Core::ParticleVolume;
using Merix::Core::TriangleIndexed;
using Merix::Math::vec3f;
namespace OMP = Merix::Core::OMP;

constexpr float kSpacing = 1.0f;
constexpr float kParticleRadius = 0.5f * kSpacing;
constexpr float kCellSize = kParticleRadius;

/// The sampled octree of n³ jittered particles, built once per count.
struct Sampled
{
    BufferSet set;
    std::shared_ptr<ParticleVolume> volume;
    std::shared_ptr<OctreeHermite> octree;
};

Sampled& sampled(long count)
{
    static std::map<long, std::unique_ptr<Sampled>> cache;
    auto& stored = cache[count];
    if (!stored) {
        stored = std::make_unique<Sampled>();
        const std::vector<vec3f> points = Merix::Bench::jitteredBlock(count, kSpacing);
        stored->set.addUniqueBuffer<vec3f>("Position", true);
        stored->set.resize(points.size());
        std::copy(points.begin(), points.end(), stored->set.getTypedBuffer<vec3f>("Position")->typedData());
        stored->volume = std::make_shared<ParticleVolume>(
            5.0f * kParticleRadius, kParticleRadius, kParticleRadius, stored->set, false);
        stored->volume->m_sdfMethod = ParticleVolume::kZhouBridson;
        stored->octree = OctreeHermite::sampleVolumeByCellSize(stored->volume, kCellSize, true, false, true);
        // The extractor simplifies first; do it once here so every run sees the same tree.
        stored->octree->simplify();
    }
    return *stored;
}

/// Setting 0: uniform; 1: adaptive with 20 projection passes.
void configure(OctreeHermite& octree, long setting)
{
    octree.m_maxVertexIterations = 20;
    if (setting == 0)
        octree.setSimplificationThreshold(0.0f, 0.2f);
    else
        octree.setSimplificationThreshold(0.2f * kParticleRadius, 0.2f);
}

std::uint64_t fnv1a(const void* data, std::size_t bytes, std::uint64_t hash)
{
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < bytes; ++i)
        hash = (hash ^ p[i]) * 1099511628211ull;
    return hash;
}

std::uint64_t meshHash(const IndexedTriMesh& mesh)
{
    std::uint64_t hash = 14695981039346656037ull;
    const std::size_t bytes = mesh.getNumVertices() * sizeof(vec3f);
    if (bytes > 0) {
        hash = fnv1a(mesh.getPositions().data(), bytes, hash);
        hash = fnv1a(mesh.getNormals().data(), bytes, hash);
    }
    return fnv1a(mesh.getTriangles().data(), mesh.getTriangles().size() * sizeof(TriangleIndexed), hash);
}

/// Args: particles, setting, threads.
template <bool Octree>
void BM_Extract(benchmark::State& state)
{
    Sampled& s = sampled(state.range(0));
    const ThreadScope threads(static_cast<int>(state.range(2)));
    IndexedTriMesh mesh;
    for (auto _ : state) {
        configure(*s.octree, state.range(1));
        if constexpr (Octree)
            s.octree->extractMesh_OctreeDC(vec3f(1, 1, 1), &mesh);
        else
            s.octree->extractMesh_GridNodeDC(vec3f(1, 1, 1), &mesh);
        benchmark::DoNotOptimize(mesh.getTriangles().data());
    }
    state.counters["triangles"] = static_cast<double>(mesh.getNumTriangles());
    state.counters["vertices"] = static_cast<double>(mesh.getNumVertices());
    if (!Octree)
        state.counters["hash32"] = static_cast<double>(meshHash(mesh) & 0xFFFFFFFFull);
}
BENCHMARK(BM_Extract<false>)->Name("BM_ExtractMesh_GridNodeDC")->Apply([](benchmark::internal::Benchmark* bm) {
    threadArguments(bm, { { 100000, 0 }, { 100000, 1 }, { 1000000, 0 }, { 1000000, 1 } });
});
BENCHMARK(BM_Extract<true>)->Name("BM_ExtractMesh_OctreeDC")->Apply([](benchmark::internal::Benchmark* bm) {
    threadArguments(bm, { { 100000, 0 }, { 100000, 1 }, { 1000000, 0 }, { 1000000, 1 } });
});

/// Args: particles, threads. Marching cubes over every grid leaf, one output list per leaf, joined in leaf
/// order into one vertex and one triangle vector.
void BM_MarchingCubesBaseline(benchmark::State& state)
{
    Sampled& s = sampled(state.range(0));
    const ThreadScope threads(static_cast<int>(state.range(1)));
    OctreeHermite& octree = *s.octree;
    octree.ensureHasGridNodesArray();
    const std::vector<GridNode*> leaves = octree.m_gridNodes;
    const long count = static_cast<long>(leaves.size());
    std::vector<Merix::Bench::MarchingCubesOutput> perLeaf(leaves.size());
    Merix::Bench::MarchingCubesOutput joined;
    for (auto _ : state) {
#pragma omp parallel
        {
            Merix::Bench::MarchingCubesScratch scratch;
            std::vector<std::uint16_t> edgeIndex;
            std::vector<vec3f> positions;
            const long t = OMP::get_thread_num(), team = OMP::get_num_threads();
            const long base = count / team, extra = count % team;
            const long begin = t * base + std::min(t, extra), end = begin + base + (t < extra ? 1 : 0);
            for (long i = begin; i < end; ++i) {
                perLeaf[i].vertices.clear();
                perLeaf[i].triangles.clear();
                const Merix::Bench::GridLeafAccessor leaf(*leaves[i], &octree, edgeIndex, positions);
                Merix::Bench::marchingCubes(leaf, scratch, perLeaf[i]);
            }
        }
        Merix::Bench::joinInBlockOrder(perLeaf, joined);
        benchmark::DoNotOptimize(joined.triangles.data());
    }
    state.counters["triangles"] = static_cast<double>(joined.triangles.size());
    state.counters["vertices"] = static_cast<double>(joined.vertices.size());
}
BENCHMARK(BM_MarchingCubesBaseline)->Apply([](benchmark::internal::Benchmark* bm) {
    threadArguments(bm, { { 100000 }, { 1000000 } });
});

} // namespace
