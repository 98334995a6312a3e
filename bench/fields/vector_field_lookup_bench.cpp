// Vector lookups of the two sample storages at 10^6 random points among 10^5 jittered samples, at one thread and at
// every core: the gridless storage and the grid storage, each beside a plain OpenMP loop that calls the structure's
// own lookup (the point cloud's kernel lookup, the blocked grid's trilinear lookup) directly. Both sides of each
// pair give the same results (checked before timing).

#include "core/fields/vector_field_gridless.h"
#include "core/fields/vector_field_storage.h"
#include "core/parallel/op_list.h"

#include "../buffers/bench_threads.h"

#include <benchmark/benchmark.h>

#include <omp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace VectorFieldLookupBench {

namespace {

namespace Core = Merix::Core;
using Merix::Math::vec3f;

constexpr int kSide = 46; // 46^3 = 97336 samples
constexpr std::size_t kQueries = 1000000;

struct Storages
{
    Storages()
    {
        std::mt19937 random(29);
        std::uniform_real_distribution<float> jitter(-0.3f, 0.3f);
        std::uniform_real_distribution<float> value(-2.0f, 2.0f);
        std::vector<Core::AbstractVectorFieldStorage::Sample> samples;
        const float h = 1.0f / kSide;
        for (int x = 0; x < kSide; ++x)
            for (int y = 0; y < kSide; ++y)
                for (int z = 0; z < kSide; ++z)
                    samples.emplace_back(
                        vec3f((float(x) + 0.5f + jitter(random)) * h, (float(y) + 0.5f + jitter(random)) * h,
                            (float(z) + 0.5f + jitter(random)) * h),
                        vec3f(value(random), value(random), value(random)));
        for (Core::AbstractVectorFieldStorage* storage : { &gridless, &grid }) {
            storage->mutableSamples() = samples;
            storage->setDefaultValue(vec3f(0.0f, 0.0f, -1.0f));
        }
        gridImplementation = new Core::VectorFieldGrid(&grid);
        grid.setVectorField(gridImplementation);
        grid.setCellSize(0.02);
        grid.setCellLimit(100000000);
        gridless.constructFromFilteredSamples(vec3f(0.0f, 0.0f, 0.0f));
        grid.constructFromFilteredSamples(vec3f(0.0f, 0.0f, 0.0f));
        gridlessImplementation = dynamic_cast<const Core::VectorFieldGridless*>(gridless.vectorField());

        std::uniform_real_distribution<float> place(-0.05f, 1.05f);
        for (std::size_t i = 0; i < kQueries; ++i)
            queries.emplace_back(place(random), place(random), place(random));
        out.resize(kQueries);
        reference.resize(kQueries);
    }

    Core::AbstractVectorFieldStorage gridless;
    Core::AbstractVectorFieldStorage grid;
    const Core::VectorFieldGridless* gridlessImplementation = nullptr;
    Core::VectorFieldGrid* gridImplementation = nullptr;
    std::vector<vec3f> queries;
    std::vector<vec3f> out;
    std::vector<vec3f> reference;
};

Storages& storages()
{
    static Storages instance;
    return instance;
}

void check(const std::vector<vec3f>& a, const std::vector<vec3f>& b, const char* what)
{
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) {
            std::fprintf(stderr, "%s: point %zu differs\n", what, i);
            std::abort();
        }
}

/// The storage's lookup over every query, on an operation list of `threads`.
void storageLoop(
    const Core::AbstractVectorFieldStorage& storage, const std::vector<vec3f>& queries, vec3f* out, int threads)
{
    const vec3f* q = queries.data();
    ParallelUtils::OpList<> list(threads);
    list.map(queries.size(), [&storage, q, out](std::size_t i) { out[i] = storage.lookupVector(q[i]); });
    list.execute();
}

void plainGridlessLoop(const Storages& s, vec3f* out, int threads)
{
    const Core::AdaptivePointCloud& cloud = s.gridlessImplementation->pointCloud();
    const vec3f* values = cloud.m_bufferSet.getTypedBuffer<vec3f>("Velocity")->typedData();
    const vec3f fallback = s.gridless.defaultValue();
    const auto n = static_cast<std::int64_t>(s.queries.size());
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = cloud.lookup(s.queries[static_cast<std::size_t>(i)], values, fallback);
}

void plainGridLoop(const Storages& s, vec3f* out, int threads)
{
    const Core::BlockedGrid<vec3f, 3>& grid = *s.gridImplementation;
    const auto n = static_cast<std::int64_t>(s.queries.size());
#pragma omp parallel for schedule(static) num_threads(threads)
    for (std::int64_t i = 0; i < n; ++i)
        out[i] = grid.lookup_trilinear(s.queries[static_cast<std::size_t>(i)]);
}

void BM_PlainOmpPointCloudLookup(benchmark::State& state)
{
    Storages& s = storages();
    const int threads = static_cast<int>(state.range(0));
    plainGridlessLoop(s, s.reference.data(), threads);
    storageLoop(s.gridless, s.queries, s.out.data(), threads);
    check(s.out, s.reference, "gridless");
    for (auto _ : state)
        plainGridlessLoop(s, s.reference.data(), threads);
}

void BM_GridlessStorageLookup(benchmark::State& state)
{
    Storages& s = storages();
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state)
        storageLoop(s.gridless, s.queries, s.out.data(), threads);
}

void BM_PlainOmpBlockedGridLookup(benchmark::State& state)
{
    Storages& s = storages();
    const int threads = static_cast<int>(state.range(0));
    plainGridLoop(s, s.reference.data(), threads);
    storageLoop(s.grid, s.queries, s.out.data(), threads);
    check(s.out, s.reference, "grid");
    for (auto _ : state)
        plainGridLoop(s, s.reference.data(), threads);
}

void BM_GridStorageLookup(benchmark::State& state)
{
    Storages& s = storages();
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state)
        storageLoop(s.grid, s.queries, s.out.data(), threads);
}

void arguments(benchmark::internal::Benchmark* benchmark)
{
    Merix::Bench::threadArgumentsWithMinimum(benchmark);
}

} // namespace

BENCHMARK(BM_PlainOmpPointCloudLookup)->Apply(arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridlessStorageLookup)->Apply(arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainOmpBlockedGridLookup)->Apply(arguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GridStorageLookup)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace VectorFieldLookupBench
