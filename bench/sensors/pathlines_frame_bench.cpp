// The per-frame recording of a pathline pass over a liquid of 10^6 particles: the ID-to-index table rebuilt from
// the loaded frame and one point written per followed particle (all particles of the box, about an eighth of the
// liquid), beside a plain OpenMP loop that scatters the same IDs into a table of the same size and copies the same
// positions (the memory traffic the recording cannot avoid). The thread count is the OpenMP default: run once with
// OMP_NUM_THREADS=1 and once with the cores of a set.

#include "core/buffers/buffer_set.h"
#include "core/objects/connection_slot_interface.h"
#include "core/persistence/scene_handler.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/sensors/pathlines.h"
#include "core/sensors/sensor_manager.h"
#include "core/solvers/sph_liquid_manager.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/storage/storage_item.h"
#include "core/timing/scene_state.h"
#include "core/utility/file_path.h"
#include "core/utility/math/vec.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

namespace {

using Merix::Math::vec3d;
using Merix::Math::vec3f;
using Merix::Math::vec4f;

constexpr std::size_t kParticles = 1000000;

/// Positions spread over the cube [-2, 2]³ and IDs shuffled, as a sorted liquid holds them.
void fill(Merix::Core::BufferSet& set)
{
    std::mt19937 random(17);
    std::uniform_real_distribution<float> coordinate(-2.0f, 2.0f);
    vec3f* positions = set.getTypedBuffer<vec3f>("Position")->typedData();
    unsigned int* ids = set.getTypedBuffer<unsigned int>("ID")->typedData();
    std::uint8_t* flags = set.getTypedBuffer<std::uint8_t>("Flags")->typedData();
    std::vector<unsigned int> order(kParticles);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), random);
    for (std::size_t i = 0; i < kParticles; ++i) {
        positions[i] = vec3f(coordinate(random), coordinate(random), coordinate(random));
        ids[i] = order[i];
        flags[i] = 0;
    }
}

void BM_PathlineFrameRecording(benchmark::State& state)
{
    const int threads = omp_get_max_threads();
    QTemporaryDir folder;
    Merix::Core::SceneHandler handler;
    Merix::Core::Scene* scene
        = handler.newDefaultInitializedScene(Merix::Core::SceneBuilder(), Merix::Core::FilePath(folder.path()));
    omp_set_num_threads(threads);
    auto* liquid = dynamic_cast<Merix::Core::SphLiquidSolver*>(
        handler.managerRoot()->simulationManager()->sphLiquidManager()->createObject(
            QStringLiteral("Merix Solver"), QStringLiteral("Water")));
    scene->addNodeToMap(liquid, 0);
    liquid->initialize(Merix::Core::Constants::InitMode::New);
    liquid->resizeParticlesVector(kParticles, false);
    fill(liquid->particleColumns());
    auto* lines = dynamic_cast<Merix::Core::Pathlines*>(handler.managerRoot()->sensorManager()->createObject(
        QStringLiteral("Pathlines"), QStringLiteral("Lines")));
    scene->addNodeToMap(lines, 0);
    lines->initialize(Merix::Core::Constants::InitMode::New);
    Merix::Core::ConnectionSlotInterface::connect_throw(&liquid->particlesOutputSlot(), &lines->particlesInputSlot());
    // The box [0, 2]³: an eighth of the particles, found in the saved frame 1.
    lines->setPosition(vec3d(1.0, 1.0, 1.0));
    lines->setScale(vec3d(1.0, 1.0, 1.0));
    const int frame = 1;
    Merix::Core::SceneState& sceneState = scene->sceneState();
    sceneState.m_time = sceneState.m_simulationFrameMapper.computeFrameTime(frame) + 1e-6;
    sceneState.m_timeValid = true;
    QDir().mkpath(QFileInfo(liquid->frameDataStorageItem()->absolutePath({ frame })).absolutePath());
    liquid->saveFrameData(sceneState);
    lines->setCaptureFrame(frame);
    lines->preparePostprocessing(frame, frame + 1);
    for (auto _ : state)
        lines->updatePostprocessing(frame);
    state.counters["threads"] = omp_get_max_threads();
    state.counters["lines"] = static_cast<double>(lines->lineData().buffers().size());
    lines->cancelPostprocessing();
    lines->particlesInputSlot().deleteAllConnections(false);
    scene->removeNodeFromMap(lines->uniqueID());
    scene->removeNodeFromMap(liquid->uniqueID());
    handler.deleteCurrentScene();
}
// The scene, its saved frame and the pass are set up once per run: a fixed iteration count keeps the runs few.
BENCHMARK(BM_PathlineFrameRecording)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

void BM_PlainIdScatterAndCopy(benchmark::State& state)
{
    Merix::Core::BufferSet set;
    set.addUniqueBuffer<vec3f>("Position", false);
    set.addUniqueBuffer<unsigned int>("ID", false);
    set.addUniqueBuffer<std::uint8_t>("Flags", false);
    set.resize(kParticles);
    fill(set);
    const vec3f* positions = set.getTypedBuffer<vec3f>("Position")->typedData();
    const unsigned int* ids = set.getTypedBuffer<unsigned int>("ID")->typedData();
    // The followed particles: those in [0, 2]³, one point each per frame.
    std::vector<unsigned int> followed;
    for (std::size_t i = 0; i < kParticles; ++i)
        if (positions[i][0] >= 0.0f && positions[i][1] >= 0.0f && positions[i][2] >= 0.0f)
            followed.push_back(ids[i]);
    std::vector<std::int32_t> table(kParticles);
    std::vector<vec4f> points(followed.size());
    const long n = static_cast<long>(kParticles);
    const long m = static_cast<long>(followed.size());
    for (auto _ : state) {
#pragma omp parallel
        {
#pragma omp for schedule(static)
            for (long i = 0; i < n; ++i)
                table[static_cast<std::size_t>(i)] = -1;
#pragma omp for schedule(static)
            for (long i = 0; i < n; ++i)
                table[ids[i]] = static_cast<std::int32_t>(i);
#pragma omp for schedule(static)
            for (long j = 0; j < m; ++j) {
                const vec3f& p = positions[table[followed[static_cast<std::size_t>(j)]]];
                points[static_cast<std::size_t>(j)] = vec4f(p[0], p[1], p[2], 0.0f);
            }
        }
        benchmark::DoNotOptimize(points.data());
    }
    state.counters["threads"] = omp_get_max_threads();
}
BENCHMARK(BM_PlainIdScatterAndCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);

} // namespace
