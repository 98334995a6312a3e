// The colouring pass of a solid of 10^6 boundary particles by wetting film (one cell cut into chunks: the extrema
// pass, then the colours through the mapper), beside the same work written plainly: an OpenMP minimum and maximum
// reduction and an OpenMP loop writing the mapper's colours, over std::vector<float>. Threads as OMP_NUM_THREADS
// says; the pairs alternate so both see the same load.

#include "core/buffers/buffer_set.h"
#include "core/keyframes/color_mapper.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/utility/color32.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace Core = Merix::Core;

constexpr std::size_t kColoredParticles = 1'000'000;
constexpr int kColoringPairs = 5;

float volumeScaleOf(std::size_t i)
{
    return 0.25f + 0.25f * static_cast<float>(i % 7);
}

float filmOf(std::size_t i)
{
    return 1e-6f * static_cast<float>(i % 1000);
}

/// The film shown relative to a particle's capacity, as the solid's film mode shows it.
float shownFilm(float film, float volumeScale)
{
    const float capacity = 0.7f * volumeScale;
    return capacity < 1.0f ? film / capacity : film;
}

void BM_SolidFilmColoring(benchmark::State& state)
{
    Core::SphRigid solid;
    solid.setAllowLazySampling(false);
    solid.setShowParticles(true);
    solid.setFilmMax(0.5);
    solid.setColoring(Core::ParticleRigid::WettingFilmBased);
    Core::BufferSet& set = *solid.singularSubsampling(true)->particles();
    set.resize(kColoredParticles);
    set.setBufferEnabled(set.findBuffer("FilmMasses"), true);
    float* scales = set.getTypedBuffer<float>("VolumeScaleFactor")->typedData();
    float* films = set.getTypedBuffer<float>("FilmMasses")->typedData();
    for (std::size_t i = 0; i < kColoredParticles; ++i) {
        scales[i] = volumeScaleOf(i);
        films[i] = filmOf(i);
    }
    for (auto _ : state) {
        solid.colorizeParticles();
        benchmark::DoNotOptimize(set.getTypedBuffer<Core::Color32>("Color")->typedData());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kColoredParticles));
}

void BM_PlainFilmColoring(benchmark::State& state)
{
    std::vector<float> scales(kColoredParticles);
    std::vector<float> films(kColoredParticles);
    std::vector<Core::Color32> colors(kColoredParticles);
    for (std::size_t i = 0; i < kColoredParticles; ++i) {
        scales[i] = volumeScaleOf(i);
        films[i] = filmOf(i);
    }
    Core::ColorMapper mapper = Core::ColorMapper::createDefault3ColorMapper(0.0, 1.0);
    const long n = static_cast<long>(kColoredParticles);
    for (auto _ : state) {
        const float* s = scales.data();
        const float* f = films.data();
        float minimum = std::numeric_limits<float>::max();
        float maximum = -std::numeric_limits<float>::max();
#pragma omp parallel for schedule(static) reduction(min : minimum) reduction(max : maximum)
        for (long i = 0; i < n; ++i) {
            const float value = shownFilm(f[i], s[i]);
            if (std::abs(value) <= std::numeric_limits<float>::max()) {
                minimum = std::min(minimum, value);
                maximum = std::max(maximum, value);
            }
        }
        mapper.setRange(minimum, maximum);
        Core::Color32* out = colors.data();
#pragma omp parallel for schedule(static)
        for (long i = 0; i < n; ++i)
            out[i] = mapper.interpolateColor(shownFilm(f[i], s[i]));
        benchmark::DoNotOptimize(colors.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kColoredParticles));
}

const bool kColoringRegistered = [] {
    for (int pair = 0; pair < kColoringPairs; ++pair) {
        const std::string suffix = "/pair:" + std::to_string(pair);
        benchmark::RegisterBenchmark(("BM_SolidFilmColoring" + suffix).c_str(), BM_SolidFilmColoring)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_PlainFilmColoring" + suffix).c_str(), BM_PlainFilmColoring)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();

} // namespace
