// The porosity sensor's overlap sum and the volume sensor's count (box, cylinder) over 10^6 particles in chunks of
// 1024, measured through the sensors' updates, each beside a plain OpenMP loop over a std::vector<vec3f> with the
// same test and the same double sums. The thread count is the OpenMP default: run once with OMP_NUM_THREADS=1 and
// once with the cores of a set.

#include "core/buffers/buffer_set.h"
#include "core/objects/connections.h"
#include "core/particles/particle_array.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/sensors/porosity_overlap.h"
#include "core/sensors/porosity_sensor.h"
#include "core/sensors/sensor_manager.h"
#include "core/sensors/volume_measurement.h"
#include "core/sensors/volume_sensor.h"
#include "core/utility/math/vec.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstddef>
#include <memory>
#include <random>
#include <vector>

namespace {

using Merix::Math::vec3d;
using Merix::Math::vec3f;

constexpr std::size_t kParticles = 1000000;
constexpr float kRadius = 0.005f;

/// Positions spread evenly over a cube a fifth larger than the measuring box (edge 2, centred on the origin).
std::vector<vec3f> scatteredPositions()
{
    std::mt19937 random(17);
    std::uniform_real_distribution<float> coordinate(-1.2f, 1.2f);
    std::vector<vec3f> positions(kParticles);
    for (vec3f& p : positions)
        p = vec3f(coordinate(random), coordinate(random), coordinate(random));
    return positions;
}

/// A placed particle set over its own buffer set, offered on a "Particles" output.
class Cloud : public Merix::Core::Spatial, public Merix::Core::ParticleArray
{
public:
    explicit Cloud(const std::vector<vec3f>& positions)
        : m_output(this, this)
    {
        addBuiltInSlot(&m_output);
        auto* column = m_set.addUniqueBuffer<vec3f>("Position", false, &m_positions, vec3f(0.0f, 0.0f, 0.0f));
        m_set.resize(positions.size());
        std::copy(positions.begin(), positions.end(), column->typedData());
    }
    ~Cloud() override { m_output.deleteAllConnections(true); }

    double particleRadius() const override { return kRadius; }
    const Merix::Core::BufferSet* particlesConst() const override { return &m_set; }
    Merix::Core::ParticlePostProcessorSlot::Output& output() { return m_output; }

private:
    Merix::Core::BufferSet m_set;
    Merix::Core::ParticlePostProcessorSlot::Output m_output;
};

/// Updates one sensor of the plug-in type, scaled to the box (2, 2, 2) and set up by `setup`, over the scattered
/// particles.
template <class T, class Setup>
void runSensorUpdates(benchmark::State& state, const QString& plugin, const Setup& setup)
{
    // A scene applies its own thread setting; the benchmark keeps the process's OpenMP default.
    const int threads = omp_get_max_threads();
    Merix::Core::Scene scene;
    omp_set_num_threads(threads);
    scene.setInitialized();
    Merix::Core::SensorManager& sensors = *scene.managerRoot()->sensorManager();
    auto* sensor = dynamic_cast<T*>(sensors.createObject(plugin, QStringLiteral("Sensor")));
    scene.addNodeToMap(sensor, 0);
    sensor->initialize(Merix::Core::Constants::InitMode::New);
    sensor->setScale(vec3d(2.0, 2.0, 2.0));
    setup(*sensor);
    Cloud cloud(scatteredPositions());
    Merix::Core::ConnectionSlotInterface::connect_throw(&cloud.output(), &sensor->particlesInputSlot());
    for (auto _ : state)
        sensor->update(nullptr, 0.0);
    state.counters["threads"] = omp_get_max_threads();
    sensor->particlesInputSlot().deleteAllConnections(false);
    scene.removeNodeFromMap(sensor->uniqueID());
}

void BM_PorositySensorUpdate(benchmark::State& state)
{
    runSensorUpdates<Merix::Core::PorositySensor>(state, QStringLiteral("Porosity sensor"), [](auto&) {});
}
BENCHMARK(BM_PorositySensorUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainOverlapLoop(benchmark::State& state)
{
    const std::vector<vec3f> positions = scatteredPositions();
    Merix::Core::PorosityBox box;
    box.axes[0] = vec3f(1.0f, 0.0f, 0.0f);
    box.axes[1] = vec3f(0.0f, 1.0f, 0.0f);
    box.axes[2] = vec3f(0.0f, 0.0f, 1.0f);
    box.center = vec3f(0.0f, 0.0f, 0.0f);
    box.halfExtents[0] = box.halfExtents[1] = box.halfExtents[2] = 1.0f;
    const long n = static_cast<long>(positions.size());
    for (auto _ : state) {
        double nonVoid = 0.0;
        double scaled = 0.0;
#pragma omp parallel for schedule(static) reduction(+ : nonVoid, scaled)
        for (long j = 0; j < n; ++j) {
            const float v = Merix::Core::porosityOverlapVolume(box, positions[static_cast<std::size_t>(j)], kRadius);
            nonVoid += v;
            scaled += v;
        }
        benchmark::DoNotOptimize(nonVoid);
        benchmark::DoNotOptimize(scaled);
    }
    state.counters["threads"] = omp_get_max_threads();
}
BENCHMARK(BM_PlainOverlapLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The volume sensor's region as the sensor builds it from scale (2, 2, 2) at the origin.
Merix::Core::VolumeRegion unitRegion()
{
    Merix::Core::VolumeRegion region;
    region.box.axes[0] = vec3f(1.0f, 0.0f, 0.0f);
    region.box.axes[1] = vec3f(0.0f, 1.0f, 0.0f);
    region.box.axes[2] = vec3f(0.0f, 0.0f, 1.0f);
    region.box.center = vec3f(0.0f, 0.0f, 0.0f);
    region.box.halfExtents[0] = region.box.halfExtents[1] = region.box.halfExtents[2] = 1.0f;
    region.bottom = vec3f(0.0f, -1.0f, 0.0f);
    region.top = vec3f(0.0f, 1.0f, 0.0f);
    region.radius = 1.0f;
    region.radiusSquared = 1.0f;
    return region;
}

/// Argument 0: box, 1: cylinder.
void BM_VolumeSensorCount(benchmark::State& state)
{
    using Shape = Merix::Core::ShapePropertyInterface::Shape;
    const Shape shape = state.range(0) == 0 ? Shape::Box : Shape::Cylinder;
    runSensorUpdates<Merix::Core::VolumeSensor>(
        state, QStringLiteral("Volume sensor"), [shape](Merix::Core::VolumeSensor& sensor) {
            sensor.setSubParticlePrecision(false);
            sensor.setShape(shape);
        });
}
BENCHMARK(BM_VolumeSensorCount)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainCountLoop(benchmark::State& state)
{
    const std::vector<vec3f> positions = scatteredPositions();
    const Merix::Core::VolumeRegion region = unitRegion();
    const bool cylinder = state.range(0) != 0;
    const long n = static_cast<long>(positions.size());
    for (auto _ : state) {
        double count = 0.0;
        if (cylinder) {
#pragma omp parallel for schedule(static) reduction(+ : count)
            for (long j = 0; j < n; ++j)
                count
                    += Merix::Core::volumeCylinderContains(region, positions[static_cast<std::size_t>(j)]) ? 1.0 : 0.0;
        } else {
#pragma omp parallel for schedule(static) reduction(+ : count)
            for (long j = 0; j < n; ++j)
                count += Merix::Core::volumeBoxContains(region.box, positions[static_cast<std::size_t>(j)]) ? 1.0 : 0.0;
        }
        benchmark::DoNotOptimize(count);
    }
    state.counters["threads"] = omp_get_max_threads();
}
BENCHMARK(BM_PlainCountLoop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
