// The base volume of a mesh-file solid over the sphere of the sampling benchmarks (2 x 500 x 499 triangles)
// beside a plain OpenMP reduction of the same triple products. Threads as OMP_NUM_THREADS says; the pair
// alternates so both see the same load.

#include "core/geometry/indexed_tri_mesh.h"
#include "core/solids/sph_file_rigid.h"
#include "core/utility/math/vec.h"
#include "sampling_bench_meshes.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;

constexpr int kVolumePairs = 5;

void BM_FileRigidBaseVolume(benchmark::State& state)
{
    Core::SphFileRigid solid;
    solid.setTriMesh(Merix::Bench::samplingBenchMesh(1));
    for (auto _ : state) {
        solid.calculateBaseVolume();
        benchmark::DoNotOptimize(solid.baseVolume());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(solid.triangleMesh().getNumTriangles()));
}

void BM_PlainVolumeReduction(benchmark::State& state)
{
    const Core::IndexedTriMesh& mesh = Merix::Bench::samplingBenchMesh(1);
    const Math::vec3f* positions = mesh.getPositions().data();
    const Core::TriangleIndexed* triangles = mesh.getTriangles().data();
    const auto count = static_cast<std::ptrdiff_t>(mesh.getNumTriangles());
    for (auto _ : state) {
        double total = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : total)
        for (std::ptrdiff_t i = 0; i < count; ++i) {
            const Core::TriangleIndexed& t = triangles[i];
            total += static_cast<double>(
                positions[t.first].dot(Math::vec3f::crossProduct(positions[t.second], positions[t.third])));
        }
        benchmark::DoNotOptimize(total / 6.0);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}

const bool kVolumeRegistered = [] {
    for (int pair = 0; pair < kVolumePairs; ++pair) {
        const std::string suffix = "/pair:" + std::to_string(pair);
        benchmark::RegisterBenchmark(("BM_FileRigidBaseVolume" + suffix).c_str(), BM_FileRigidBaseVolume)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_PlainVolumeReduction" + suffix).c_str(), BM_PlainVolumeReduction)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();

} // namespace
