// Per-item lookups of the sampled structures against plain loops doing the same reads by hand, both as one
// OpenMP loop over 10^6 items on all threads: fractal noise gradients, colour mapping, sampled property
// tables and the salted Halton stream.

#include "core/keyframes/color_mapper.h"
#include "core/objects/quantity_based_mapping.h"
#include "core/utility/sampling/halton_sampler.h"
#include "core/utility/sampling/perlin_noise_map.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec2f;

namespace {

constexpr std::size_t kItems = 1000000;

std::vector<float> uniformValues(float low, float high)
{
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> distribution(low, high);
    std::vector<float> values(kItems);
    for (float& v : values)
        v = distribution(generator);
    return values;
}

/// Runs out[i] = item(i) for all items in one OpenMP loop per iteration; the item body inlines into the loop.
template <class T, class Item>
void runItems(benchmark::State& state, std::vector<T>& out, const Item& item)
{
    for (auto _ : state) {
#pragma omp parallel for schedule(static)
        for (std::size_t i = 0; i < kItems; ++i)
            out[i] = item(i);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}

const FractalPerlinNoise& noise()
{
    static const FractalPerlinNoise instance(0.01, 1.0, 0.75, 3, 512, 512);
    return instance;
}

std::vector<vec2f> noisePositions()
{
    const std::vector<float> xs = uniformValues(-2.5f, 2.5f);
    const std::vector<float> ys = uniformValues(-3.0f, 2.0f);
    std::vector<vec2f> positions(kItems);
    for (std::size_t i = 0; i < kItems; ++i)
        positions[i] = vec2f(xs[i], ys[(i * 7919) % kItems]);
    return positions;
}

/// The fractal gradient at every position: the sum over the octaves of octave(map, position).
template <class Octave>
void runNoise(benchmark::State& state, const Octave& octave)
{
    const auto& maps = noise().maps();
    const std::vector<vec2f> positions = noisePositions();
    std::vector<vec2f> out(kItems);
    runItems(state, out, [&](std::size_t i) {
        vec2f sum;
        for (const PerlinNoiseMap& map : maps) {
            const vec2f g = octave(map, positions[i]);
            sum[0] += g[0];
            sum[1] += g[1];
        }
        return sum;
    });
}

void BM_FractalNoiseGradient(benchmark::State& state)
{
    runNoise(state, [](const PerlinNoiseMap& map, const vec2f& p) { return map.gradientAt(p); });
}
BENCHMARK(BM_FractalNoiseGradient)->UseRealTime();

/// The same four gradients per octave, blended bilinearly: the memory traffic without the fade arithmetic.
void BM_BilinearGradientBaseline(benchmark::State& state)
{
    runNoise(state, [](const PerlinNoiseMap& map, const vec2f& p) {
        const float gx = (p[0] - map.origin()[0]) / map.cellSize();
        const float gy = (p[1] - map.origin()[1]) / map.cellSize();
        const float fx = std::floor(gx);
        const float fy = std::floor(gy);
        const auto nx = static_cast<std::int64_t>(map.nx());
        const auto ny = static_cast<std::int64_t>(map.ny());
        const std::int64_t x0 = std::llabs(static_cast<std::int64_t>(fx) % nx);
        const std::int64_t x1 = std::llabs((static_cast<std::int64_t>(fx) + 1) % nx);
        const std::int64_t y0 = std::llabs(static_cast<std::int64_t>(fy) % ny);
        const std::int64_t y1 = std::llabs((static_cast<std::int64_t>(fy) + 1) % ny);
        const vec2f* g = map.gradients().data();
        const float tx = gx - fx;
        const float ty = gy - fy;
        vec2f blend;
        for (int c = 0; c < 2; ++c) {
            const float low = g[x0 * ny + y0][c] * (1 - tx) + g[x1 * ny + y0][c] * tx;
            const float high = g[x0 * ny + y1][c] * (1 - tx) + g[x1 * ny + y1][c] * tx;
            blend[c] = low * (1 - ty) + high * ty;
        }
        return blend;
    });
}
BENCHMARK(BM_BilinearGradientBaseline)->UseRealTime();

void BM_InterpolateColor(benchmark::State& state)
{
    const ColorMapper mapper = ColorMapper::createDefault3ColorMapper(0.0, 1.0);
    const std::vector<float> values = uniformValues(-0.1f, 1.1f);
    std::vector<Color32> out(kItems);
    runItems(state, out, [&](std::size_t i) { return mapper.interpolateColor(values[i]); });
}
BENCHMARK(BM_InterpolateColor)->UseRealTime();

void BM_LowerBoundRgbBaseline(benchmark::State& state)
{
    const std::vector<double> keys { 0.0, 0.5, 1.0 };
    const std::vector<Color32> colors { Color32(0, 0, 255, 255), Color32(0, 255, 0, 255), Color32(255, 0, 0, 255) };
    const std::vector<float> values = uniformValues(-0.1f, 1.1f);
    std::vector<Color32> out(kItems);
    runItems(state, out, [&](std::size_t i) {
        const double x = values[i];
        const auto upper = std::lower_bound(keys.begin(), keys.end(), x);
        if (upper == keys.begin())
            return colors.front();
        if (upper == keys.end())
            return colors.back();
        const std::size_t q = std::size_t(upper - keys.begin());
        const float t = static_cast<float>((x - keys[q - 1]) / (keys[q] - keys[q - 1]));
        const Merix::Math::vec4f a = colors[q - 1].asRgbaF();
        const Merix::Math::vec4f b = colors[q].asRgbaF();
        return Color32(Merix::Math::vec4f(
            a[0] + t * (b[0] - a[0]), a[1] + t * (b[1] - a[1]), a[2] + t * (b[2] - a[2]), a[3] + t * (b[3] - a[3])));
    });
}
BENCHMARK(BM_LowerBoundRgbBaseline)->UseRealTime();

QuantityBasedMapping sampledTable()
{
    QuantityBasedMapping mapping;
    mapping.m_start = 20.0f;
    mapping.m_step = 0.06f;
    mapping.m_values.resize(1001);
    for (std::size_t i = 0; i < mapping.m_values.size(); ++i)
        mapping.m_values[i] = std::sin(0.01f * float(i));
    return mapping;
}

void BM_GetValueInterpolated(benchmark::State& state)
{
    const QuantityBasedMapping mapping = sampledTable();
    const std::vector<float> xs = uniformValues(10.0f, 90.0f);
    std::vector<float> out(kItems);
    runItems(state, out, [&](std::size_t i) { return mapping.getValueInterpolated(xs[i]); });
}
BENCHMARK(BM_GetValueInterpolated)->UseRealTime();

void BM_ClampAndBlendBaseline(benchmark::State& state)
{
    const QuantityBasedMapping mapping = sampledTable();
    const std::vector<float>& table = mapping.m_values;
    const float start = mapping.m_start;
    const float step = mapping.m_step;
    const float last = float(table.size() - 1);
    const std::vector<float> xs = uniformValues(10.0f, 90.0f);
    std::vector<float> out(kItems);
    runItems(state, out, [&](std::size_t i) {
        const float index = std::clamp(std::floor((xs[i] - start) / step), 0.0f, last);
        const auto k = static_cast<std::size_t>(index);
        const float v = table[k];
        return index < last ? v + (xs[i] - (index * step + start)) / step * (table[k + 1] - v) : v;
    });
}
BENCHMARK(BM_ClampAndBlendBaseline)->UseRealTime();

void BM_SamplePoint(benchmark::State& state)
{
    const SaltedHaltonSampler<2, float> sampler(4096);
    std::vector<vec2f> out(kItems);
    runItems(state, out, [&](std::size_t j) { return sampler.samplePoint(j); });
}
BENCHMARK(BM_SamplePoint)->UseRealTime();

void BM_TwoTableReadsBaseline(benchmark::State& state)
{
    const SaltedHaltonSampler<2, float> sampler(4096);
    const std::vector<double>& xs = sampler.sequence(0).values();
    const std::vector<double>& ys = sampler.sequence(1).values();
    const vec2f salt = sampler.salt(0);
    std::vector<vec2f> out(kItems);
    runItems(
        state, out, [&](std::size_t j) { return vec2f(float(xs[j & 4095]) + salt[0], float(ys[j & 4095]) + salt[1]); });
}
BENCHMARK(BM_TwoTableReadsBaseline)->UseRealTime();

} // namespace
