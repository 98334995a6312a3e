// The volume source's filling beside plain loops over the same particles. A 2 m box at spacing 0.01 holds a
// lattice of 200³ = 8·10^6 particles (its octree is built once). BM_UniformFill fills it with the uniform method and
// carries it into a turned, moved frame (VolumeFilling::fillVolume); BM_PlainLattice writes and transforms the same
// lattice in a serial triple loop into a std::vector. BM_TrimHalf trims the filled block to half its particles by
// jittered height (VolumeFilling::trimToMaxVolume: the jittered heights, their sort through the Sort settings, the
// gather of the kept half); BM_PlainTrimHalf sorts the same keys with std::sort on one thread and gathers the kept
// half. Argument: thread count (1 and every core).

#include "../buffers/bench_threads.h"

#include "core/buffers/buffer_set.h"
#include "core/objects/spatial.h"
#include "core/sources/volume_filling.h"
#include "core/utility/aabb.h"
#include "core/utility/math/matrix.h"
#include "core/utility/math/vec.h"
#include "core/utility/volumetric_csg/octree_hermite.h"
#include "core/volumes/volume_component.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numeric>
#include <vector>

namespace {

using namespace Merix::Core;
namespace Math = Merix::Math;
namespace Fill = Merix::Core::VolumeFilling;

constexpr double kSpacing = 0.01;

class BlockOwner : public Spatial, public DefaultVolumeComponentOwnerImpl
{
public:
    BlockOwner()
    {
        m_volumeComponent = new VolumeComponent(this, this);
        m_volumeComponent->setFillType(VolumeComponent::all);
        setScale(Math::vec3d(2.0, 2.0, 2.0));
    }
    VolumeComponent& component() { return *m_volumeComponent; }
    double getVolumeGridSpacing() const override { return kSpacing; }
    Spatial* getSpatial() override { return this; }
    VolumeComponent* getVolumeComponent() override { return m_volumeComponent; }
};

struct Block
{
    Block()
    {
        owner.setPosition(Math::vec3d(1.0, 2.0, 3.0));
        owner.setOrientationAsEulerAngles(Math::eulerd(10.0, 20.0, 30.0));
        octree = owner.component().generateVolume(&toLocal, &toWorld, &box);
        settings.method = Fill::kUniform;
        settings.spacing = kSpacing;
        settings.fillType = VolumeComponent::all;
        particles.addUniqueBuffer<Math::vec3f>("Position", true);
        // The local lattice, for the trims.
        Fill::fillUniform(*octree, particles);
        const Math::vec3f* p = particles.getTypedBuffer<Math::vec3f>("Position")->typedData();
        local.assign(p, p + particles.numItems());
        particles.clear();
    }

    BlockOwner owner;
    Math::matrix44d toLocal;
    Math::matrix44d toWorld;
    AABB box;
    std::shared_ptr<OctreeHermite> octree;
    Fill::VolumeFillSettings settings;
    BufferSet particles;
    std::vector<Math::vec3f> local;
};

Block& block()
{
    static Block made;
    return made;
}

void BM_UniformFill(benchmark::State& state)
{
    const Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    Block& b = block();
    for (auto _ : state) {
        b.particles.clear();
        Fill::fillVolume(b.box, b.octree, b.toLocal, b.toWorld, b.settings, b.particles);
        benchmark::DoNotOptimize(b.particles.getTypedBuffer<Math::vec3f>("Position")->typedData());
    }
    state.counters["particles"] = static_cast<double>(b.particles.numItems());
}

void BM_PlainLattice(benchmark::State& state)
{
    const Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    Block& b = block();
    Math::vec3f lowest = b.local.front();
    Math::vec3f highest = b.local.front();
    for (const Math::vec3f& p : b.local)
        for (int a = 0; a < 3; ++a) {
            lowest[a] = std::min(lowest[a], p[a]);
            highest[a] = std::max(highest[a], p[a]);
        }
    const float cell = b.octree->m_cellSize;
    const int side = static_cast<int>(std::lround((highest[0] - lowest[0]) / cell)) + 1;
    float m[16];
    for (int i = 0; i < 16; ++i)
        m[i] = static_cast<float>(b.toWorld[i]);
    std::size_t made = 0;
    for (auto _ : state) {
        // A fresh vector of the final size, as the source's set is emptied before every fill.
        std::vector<Math::vec3f> out;
        out.reserve(b.local.size());
        for (int x = 0; x < side; ++x)
            for (int y = 0; y < side; ++y)
                for (int z = 0; z < side; ++z) {
                    const float px = lowest[0] + cell * static_cast<float>(x);
                    const float py = lowest[1] + cell * static_cast<float>(y);
                    const float pz = lowest[2] + cell * static_cast<float>(z);
                    const float w = m[3] * px + m[7] * py + m[11] * pz + m[15];
                    out.emplace_back((m[0] * px + m[4] * py + m[8] * pz + m[12]) / w,
                        (m[1] * px + m[5] * py + m[9] * pz + m[13]) / w,
                        (m[2] * px + m[6] * py + m[10] * pz + m[14]) / w);
                }
        benchmark::DoNotOptimize(out.data());
        made = out.size();
    }
    state.counters["particles"] = static_cast<double>(made);
}

void BM_TrimHalf(benchmark::State& state)
{
    const Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    Block& b = block();
    const std::uint64_t keep = b.local.size() / 2;
    for (auto _ : state) {
        state.PauseTiming();
        b.particles.resize(b.local.size());
        std::copy(b.local.begin(), b.local.end(), b.particles.getTypedBuffer<Math::vec3f>("Position")->typedData());
        state.ResumeTiming();
        Fill::trimToMaxVolume(b.particles, keep, kSpacing, QStringLiteral("Block"));
        benchmark::DoNotOptimize(b.particles.getTypedBuffer<Math::vec3f>("Position")->typedData());
    }
    b.particles.clear();
}

void BM_PlainTrimHalf(benchmark::State& state)
{
    const Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    Block& b = block();
    const std::size_t keep = b.local.size() / 2;
    const std::vector<float> jitter = Fill::maxVolumeJitter(b.local.size(), kSpacing);
    std::vector<unsigned int> order(b.local.size());
    std::vector<Math::vec3f> kept(keep);
    for (auto _ : state) {
        std::iota(order.begin(), order.end(), 0u);
        std::sort(order.begin(), order.end(), Fill::JitteredHeightLess { b.local.data(), jitter.data() });
        for (std::size_t k = 0; k < keep; ++k)
            kept[k] = b.local[order[k]];
        benchmark::DoNotOptimize(kept.data());
    }
}

} // namespace

BENCHMARK(BM_UniformFill)->Apply(Merix::Bench::threadArgumentsWithMinimum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLattice)->Apply(Merix::Bench::threadArgumentsWithMinimum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrimHalf)->Apply(Merix::Bench::threadArgumentsWithMinimum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainTrimHalf)->Apply(Merix::Bench::threadArgumentsWithMinimum)->Unit(benchmark::kMillisecond);
