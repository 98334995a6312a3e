// The two per-sample passes of the mesh sensors over 10^6 samples in 1000 cells of a lazily sampled solid, each
// cell carrying a force record: the reset before every measurement (MapData::flushCurrent) beside std::fill of a
// std::vector<float> per cell in a plain OpenMP loop, and the colouring (colorizeRigidParticles, a quarter of the
// samples unmeasured) beside the same interpolateColor loop from std::vector<float> to std::vector<Color32>. The
// thread count is the OpenMP default: run once with OMP_NUM_THREADS=1 and once with the cores of a set. Both
// sides are compared equal before they are timed.

#include "core/keyframes/color_mapper.h"
#include "core/sensors/mesh_sensor_typed_base.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/units/unit.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

namespace {

using namespace Merix::Core;

constexpr std::size_t kCells = 1000;
constexpr std::size_t kSamplesPerCell = 1000;
constexpr float kUnmeasured = std::numeric_limits<float>::infinity();
const Color32 kSolidColor(100, 100, 100, 255);

/// A sample's measured value: every fourth unmeasured, the others spread over [0, 1].
float sampleValue(std::size_t cell, std::size_t i)
{
    const std::size_t k = cell * kSamplesPerCell + i;
    return k % 4 == 0 ? kUnmeasured : static_cast<float>(k % 1013) / 1012.0f;
}

/// A force sensor reduced to the colouring: its map data is set by hand.
class PassSensor : public MeshSensorTypedBase<ForceMapSamplingExtension>
{
public:
    PassSensor()
        : MeshSensorTypedBase(Units::Unit::dimensionless())
    { }

    void attach(SphRigid* rigid)
    {
        m_mapData = std::make_unique<MapData>(MapData { rigid, 0.0f, 1.0f });
        // Outside a scene the pending deferred update fails once and is then settled.
        try {
            prepareLazyAccess();
        } catch (const std::runtime_error&) { }
    }
    SphRigid* connectedRigid() const override { return m_mapData ? m_mapData->rigid : nullptr; }
    const BufferSet::TypedBufferRef<float>& visualizedData(ForceMapSamplingExtension* record) override
    {
        return record->m_currentForce;
    }
    void exportSampleDataToCSV(int, int, bool, const std::vector<std::string>&, ProgressInterface*) override { }
    std::unique_ptr<BufferSet> exportSampleDataToBufferSet(bool, const std::vector<std::string>&) override
    {
        return nullptr;
    }
    std::vector<std::string> namesOfMeasuredValues() const override { return {}; }
    QString getColorGradientLabel() const override { return QStringLiteral("Pressure"); }
};

/// The solid of kCells lazily sampled cells of kSamplesPerCell samples, each with a force record.
struct PassSolid
{
    PassSolid()
    {
        solid.setAllowLazySampling(true);
        solid.setColor(kSolidColor);
        UniformRigidSampling* level = solid.samplings().front().get();
        for (std::size_t c = 0; c < kCells; ++c) {
            RigidParticleSubsampling* cell
                = level->addSubsampling(std::make_unique<RigidParticleSubsampling>(&solid, level));
            cell->particleSet().resize(kSamplesPerCell);
            cell->addComponent(std::make_unique<ForceMapSamplingExtension>(cell));
            records.push_back(cell->findComponent<ForceMapSamplingExtension>());
        }
        level->refreshParticleChunks();
    }
    void fillValues()
    {
        for (std::size_t c = 0; c < kCells; ++c)
            for (std::size_t i = 0; i < kSamplesPerCell; ++i)
                records[c]->m_currentForce.data()[i] = sampleValue(c, i);
    }

    SphRigid solid;
    std::vector<ForceMapSamplingExtension*> records;
};

PassSolid& passSolid()
{
    static PassSolid solid;
    return solid;
}

std::vector<std::vector<float>> baselineValues()
{
    std::vector<std::vector<float>> values(kCells, std::vector<float>(kSamplesPerCell));
    for (std::size_t c = 0; c < kCells; ++c)
        for (std::size_t i = 0; i < kSamplesPerCell; ++i)
            values[c][i] = sampleValue(c, i);
    return values;
}

void baselineFlush(std::vector<std::vector<float>>& cells)
{
    const long count = static_cast<long>(cells.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (long c = 0; c < count; ++c)
        std::fill(cells[c].begin(), cells[c].end(), kUnmeasured);
}

void baselineColorize(const std::vector<std::vector<float>>& values, std::vector<std::vector<Color32>>& colors,
    const ColorMapper& mapper, Color32 unmeasured)
{
    const long count = static_cast<long>(values.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (long c = 0; c < count; ++c) {
        const float* v = values[c].data();
        Color32* out = colors[c].data();
        const std::size_t n = values[c].size();
        for (std::size_t j = 0; j < n; ++j)
            out[j] = v[j] == kUnmeasured ? unmeasured : mapper.interpolateColor(v[j]);
    }
}

void BM_FlushCurrent(benchmark::State& state)
{
    PassSolid& solid = passSolid();
    if (solid.solid.getNumParticleChunks() != kCells + 1 || solid.solid.getNumParticles() != kCells * kSamplesPerCell) {
        state.SkipWithError("the solid does not hold 1000 cells of 1000 samples");
        return;
    }
    const MeshSensorTypedBase<ForceMapSamplingExtension>::MapData data { &solid.solid, 0.0f, 0.0f };
    solid.fillValues();
    data.flushCurrent();
    for (const ForceMapSamplingExtension* record : solid.records)
        if (!std::all_of(record->m_currentForce.data(), record->m_currentForce.data() + kSamplesPerCell,
                [](float v) { return v == kUnmeasured; })) {
            state.SkipWithError("flushCurrent left a sample measured");
            return;
        }
    for (auto _ : state) {
        data.flushCurrent();
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCells * kSamplesPerCell));
    state.counters["threads"] = omp_get_max_threads();
}

void BM_FlushBaseline(benchmark::State& state)
{
    std::vector<std::vector<float>> cells = baselineValues();
    for (auto _ : state) {
        baselineFlush(cells);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCells * kSamplesPerCell));
    state.counters["threads"] = omp_get_max_threads();
}

void BM_ColorizeRigidParticles(benchmark::State& state)
{
    PassSolid& solid = passSolid();
    solid.fillValues();
    PassSensor sensor;
    sensor.setAutomaticRange(false);
    sensor.attach(&solid.solid);
    sensor.colorizeRigidParticles(&solid.solid);

    // The baseline's colours must be the sensor's.
    const std::vector<std::vector<float>> values = baselineValues();
    std::vector<std::vector<Color32>> colors(kCells, std::vector<Color32>(kSamplesPerCell));
    baselineColorize(values, colors, sensor.getColorMapper(), kSolidColor);
    for (std::size_t c = 0; c < kCells; ++c) {
        const Color32* painted
            = solid.records[c]->subsampling()->particleSet().getTypedBuffer<Color32>("Color")->typedData();
        if (!std::equal(colors[c].begin(), colors[c].end(), painted)) {
            state.SkipWithError("the colouring differs from the baseline");
            return;
        }
    }
    for (auto _ : state) {
        sensor.colorizeRigidParticles(&solid.solid);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCells * kSamplesPerCell));
    state.counters["threads"] = omp_get_max_threads();
}

void BM_ColorizeBaseline(benchmark::State& state)
{
    const std::vector<std::vector<float>> values = baselineValues();
    std::vector<std::vector<Color32>> colors(kCells, std::vector<Color32>(kSamplesPerCell));
    const ColorMapper mapper = ColorMapper::createDefault3ColorMapper(0.0, 1.0);
    for (auto _ : state) {
        baselineColorize(values, colors, mapper, kSolidColor);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kCells * kSamplesPerCell));
    state.counters["threads"] = omp_get_max_threads();
}

} // namespace

BENCHMARK(BM_FlushCurrent)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FlushBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ColorizeRigidParticles)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ColorizeBaseline)->Unit(benchmark::kMicrosecond)->UseRealTime();
