// The world-space update of a moved, turned solid of 10^6 boundary particles, as one cell cut into chunks and as
// 1000 cells of 1000, with the lists run merged, beside a plain OpenMP loop over std::vector<vec3f> with the same
// double-precision transform. Threads as OMP_NUM_THREADS says; the pairs alternate so both see the same load.

#include "core/buffers/buffer_set.h"
#include "core/parallel/merged_execution.h"
#include "core/parallel/op_list.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/utility/math/vec.h"

#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;

constexpr std::size_t kWorldSpaceParticles = 1'000'000;
constexpr int kWorldSpacePairs = 5;

Math::vec3f objectPoint(std::size_t i)
{
    return Math::vec3f(static_cast<float>(i % 1000) * 0.001f, static_cast<float>((i / 1000) % 1000) * 0.001f,
        static_cast<float>(i % 7) * 0.01f);
}

/// A solid whose level 0 holds `cells` cells of kWorldSpaceParticles / cells particles; one cell is cut into chunks.
std::unique_ptr<Core::SphRigid> makeSolid(std::size_t cells)
{
    auto solid = std::make_unique<Core::SphRigid>();
    solid->setAllowLazySampling(cells > 1);
    for (std::size_t c = 1; c < cells; ++c)
        solid->createSubsampling(0);
    const std::size_t perCell = kWorldSpaceParticles / cells;
    for (std::size_t c = 0; c < cells; ++c) {
        Core::RigidParticleSubsampling* cell = solid->getUniformSamplingForLevel(0)->getSubsampling(c);
        cell->particles()->resize(perCell);
        Math::vec3f* local = cell->particles()->getTypedBuffer<Math::vec3f>("objectSpacePosition")->typedData();
        for (std::size_t k = 0; k < perCell; ++k)
            local[k] = objectPoint(c * perCell + k);
    }
    solid->setPivot(Math::vec3d(0.1, 0.2, 0.3));
    solid->setOrientation(Math::eulerd(30.0, 45.0, 60.0));
    return solid;
}

void BM_SolidUpdate(benchmark::State& state)
{
    const std::unique_ptr<Core::SphRigid> solid = makeSolid(static_cast<std::size_t>(state.range(0)));
    // Moved once: a move outside a run updates at once, the loop times the update alone.
    solid->setPosition(Math::vec3d(0.5, -1.0, 2.0));
    solid->updateWorldTransform();
    for (auto _ : state) {
        std::vector<std::unique_ptr<ParallelUtils::AbstractQueue>> queues;
        solid->updateWorldSpaceParticles(queues);
        ParallelUtils::mergedExecution(queues);
        benchmark::DoNotOptimize(solid->getSubsampling(0)->positionRef().data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWorldSpaceParticles));
}

void BM_PlainLoop(benchmark::State& state)
{
    std::vector<Math::vec3f> in(kWorldSpaceParticles);
    std::vector<Math::vec3f> out(kWorldSpaceParticles);
    for (std::size_t i = 0; i < kWorldSpaceParticles; ++i)
        in[i] = objectPoint(i);
    const std::unique_ptr<Core::SphRigid> orientationOnly = makeSolid(1);
    orientationOnly->updateWorldTransform();
    const Math::quatd q = orientationOnly->storedGlobalOrientation();
    const Math::vec3d t(0.1, 0.2, 0.3);
    const Math::vec3d p(0.5, -1.0, 2.0);
    for (auto _ : state) {
        const Math::vec3f* src = in.data();
        Math::vec3f* dst = out.data();
        const long n = static_cast<long>(kWorldSpaceParticles);
#pragma omp parallel for schedule(static)
        for (long i = 0; i < n; ++i) {
            const Math::vec3d v(double(src[i][0]) + t[0], double(src[i][1]) + t[1], double(src[i][2]) + t[2]);
            const Math::vec3d r = q.rotatedVector(v);
            dst[i] = Math::vec3f(
                static_cast<float>(r[0] + p[0]), static_cast<float>(r[1] + p[1]), static_cast<float>(r[2] + p[2]));
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWorldSpaceParticles));
}

const bool kWorldSpaceRegistered = [] {
    for (int pair = 0; pair < kWorldSpacePairs; ++pair) {
        const std::string suffix = "/pair:" + std::to_string(pair);
        for (const int cells : { 1, 1000 }) {
            benchmark::RegisterBenchmark(
                ("BM_SolidUpdate/cells:" + std::to_string(cells) + suffix).c_str(), BM_SolidUpdate)
                ->Arg(cells)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("BM_PlainLoop" + suffix).c_str(), BM_PlainLoop)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        }
    }
    return true;
}();

} // namespace
