// Vector arithmetic over a packed array against the same loop on raw floats: the value type must
// cost nothing over the plain loop.

#include "core/utility/math/vec.h"

#include <benchmark/benchmark.h>

#include <vector>

using Merix::Math::vec3f;

namespace {

void BM_Vec3fAxpy(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<vec3f> x(n, vec3f(1, 2, 3));
    std::vector<vec3f> y(n, vec3f(0.5f, 0.25f, 0.125f));
    const float a = 0.001f;
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i)
            y[i] += a * x[i];
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * sizeof(vec3f) * 3));
}
BENCHMARK(BM_Vec3fAxpy)->Arg(1 << 16)->Arg(1 << 20);

void BM_RawFloatAxpy(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0)) * 3;
    std::vector<float> x(n, 1.0f);
    std::vector<float> y(n, 0.5f);
    const float a = 0.001f;
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i)
            y[i] += a * x[i];
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n * sizeof(float) * 3));
}
BENCHMARK(BM_RawFloatAxpy)->Arg(1 << 16)->Arg(1 << 20);

void BM_Vec3fNormalize(benchmark::State& state)
{
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<vec3f> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = vec3f(1.0f + float(i % 7), 2.0f, 3.0f - float(i % 5));
    for (auto _ : state) {
        std::vector<vec3f> work = v;
        for (vec3f& item : work)
            item.normalize();
        benchmark::DoNotOptimize(work.data());
    }
}
BENCHMARK(BM_Vec3fNormalize)->Arg(1 << 16);

} // namespace
