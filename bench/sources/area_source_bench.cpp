// The area source's two per-particle passes beside plain loops doing the same arithmetic. BM_EmitLayer runs
// emitNow for one layer of a 1000 × 1000 rectangle (10^6 particles: the transform, ageing and velocity pass, which
// computes the rectangle's grid positions itself); BM_PlainEmitPass applies the same transform, ageing and velocity to
// a std::vector<vec3f> in one OpenMP loop. BM_ScriptedQueries asks particleShouldRemainScripted and pointVelocity for
// 10^6 world points, as the liquid does for its scripted particles; BM_PlainScriptedQueries does the same box test and
// velocity inline. The source is turned and moving, so that no term vanishes. BM_EmitSeedpointLayer emits the same
// layer through a seed-point area without solids (10^6 cached positions copied per layer) beside BM_EmitLayer;
// BM_UpdateSeedpointArea recomputes that area's cache (ray volumes, flood fill, sampling, spatial order). Argument:
// thread count (1 and every core).

#include "../buffers/bench_threads.h"

#include "core/persistence/scene_handler.h"
#include "core/scene/scene.h"
#include "core/sources/area_source.h"
#include "core/timing/scene_state.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"
#include "core/utility/math/matrix_utils.h"
#include "core/utility/math/quat.h"
#include "core/utility/math/vec.h"

#include <benchmark/benchmark.h>

#include <QtCore/QString>
#include <QtCore/QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using namespace Merix::Core;
namespace Math = Merix::Math;

constexpr std::size_t kPoints = 1'000'000;

/// A scene with two turned, moving 1 m × 1 m sources of spacing 1 mm emitting at 1 m/s: a rectangle and a
/// seed-point area without solids.
struct SourceScene
{
    SourceScene()
    {
        scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(folder.path()));
        source = make(QStringLiteral("Inflow"), AreaSource::Rectangle);
        seeded = make(QStringLiteral("Seeded"), AreaSource::Seedpoint);
        scene->sceneState().m_time = 0.0;
    }
    AreaSource* make(const QString& name, AreaSource::AreaType type)
    {
        auto* made = dynamic_cast<AreaSource*>(
            scene->createObject(QStringLiteral("Area source"), name, Constants::InitMode::New, 0));
        made->setAreaType(type);
        made->setSourceSpacing(0.001);
        made->setScale(Math::vec3d(1.0, 1.0, 1.0));
        made->setPosition(Math::vec3d(0.5, 2.0, -0.25));
        made->setOrientationAsEulerAngles(Math::eulerd(10.0, 20.0, 30.0));
        made->syncWithWorldTransform();
        made->sourceArea()->updateArea(nullptr);
        made->updateInternalInflowSpeed();
        return made;
    }
    ~SourceScene() { handler.deleteCurrentScene(); }

    QTemporaryDir folder;
    SceneHandler handler;
    Scene* scene = nullptr;
    AreaSource* source = nullptr;
    AreaSource* seeded = nullptr;
};

SourceScene& sourceScene()
{
    static SourceScene scene;
    return scene;
}

std::vector<Math::vec3f> worldPoints()
{
    std::vector<Math::vec3f> points(kPoints);
    for (std::size_t i = 0; i < kPoints; ++i)
        points[i] = Math::vec3f(0.5f + static_cast<float>(i % 1000) * 0.0012f - 0.6f,
            2.0f - static_cast<float>((i / 1000) % 10) * 0.001f,
            -0.25f + static_cast<float>(i / 1000) * 0.0012f - 0.6f);
    return points;
}

/// One layer of `source` per iteration.
void emitLayers(benchmark::State& state, AreaSource* source)
{
    const Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    SourceScene& s = sourceScene();
    for (auto _ : state) {
        source->resetLastEmissionTime();
        source->emitNow(s.scene->sceneState(), 0.001);
    }
}

void BM_EmitLayer(benchmark::State& state)
{
    emitLayers(state, sourceScene().source);
}

void BM_EmitSeedpointLayer(benchmark::State& state)
{
    emitLayers(state, sourceScene().seeded);
}

void BM_UpdateSeedpointArea(benchmark::State& state)
{
    const Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    SourceScene& s = sourceScene();
    bool nudged = false;
    for (auto _ : state) {
        // A change of scale far below the grid's resolution: the same layout, but a key that forces the work.
        nudged = !nudged;
        s.seeded->setScale(Math::vec3d(nudged ? 1.0000001 : 1.0, 1.0, 1.0));
        s.seeded->sourceArea()->prepareForSimulation();
        s.seeded->sourceArea()->updateArea(nullptr);
    }
}

void BM_PlainEmitPass(benchmark::State& state)
{
    const Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    SourceScene& s = sourceScene();
    std::vector<Math::vec3f> local(kPoints);
    for (std::size_t i = 0; i < kPoints; ++i)
        local[i] = Math::vec3f(
            static_cast<float>(i % 1000) * 0.001f - 0.4995f, 0.0f, static_cast<float>(i / 1000) * 0.001f - 0.4995f);
    std::vector<Math::vec3f> positions(kPoints);
    std::vector<Math::vec3f> velocities(kPoints);
    const Math::matrix44f world = Math::cast<float>(Math::MatrixUtils::worldTransform(
        s.source->storedGlobalPosition(), s.source->storedGlobalOrientation(), Math::vec3d(1.0, 1.0, 1.0)));
    const Math::quatd q = s.source->storedGlobalOrientation();
    const Math::quatf orientation(
        static_cast<float>(q.w()), static_cast<float>(q.x()), static_cast<float>(q.y()), static_cast<float>(q.z()));
    const Math::vec3f e = orientation.rotatedVector(Math::vec3f(0.0f, -1.0f, 0.0f));
    const Math::vec3f g(0.0f, -9.81f, 0.0f);
    const double age = 0.0005;
    const auto count = static_cast<std::int64_t>(kPoints);
    for (auto _ : state) {
        const Math::vec3f* in = local.data();
        Math::vec3f* p = positions.data();
        Math::vec3f* v = velocities.data();
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < count; ++i) {
            const Math::vec3f w = world * in[i];
            p[i] = Math::vec3f(w[0] + static_cast<float>(e[0] * age), w[1] + static_cast<float>(e[1] * age),
                w[2] + static_cast<float>(e[2] * age));
            const auto a = static_cast<float>(age);
            v[i] = Math::vec3f(e[0] + g[0] * a, e[1] + g[1] * a, e[2] + g[2] * a);
        }
        benchmark::DoNotOptimize(p);
        benchmark::ClobberMemory();
    }
}

void BM_ScriptedQueries(benchmark::State& state)
{
    const Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    SourceScene& s = sourceScene();
    const std::vector<Math::vec3f> points = worldPoints();
    std::vector<Math::vec3f> velocities(kPoints);
    std::vector<std::uint8_t> scripted(kPoints);
    const AreaSource* source = s.source;
    const auto count = static_cast<std::int64_t>(kPoints);
    for (auto _ : state) {
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < count; ++i) {
            const bool keep = source->particleShouldRemainScripted(points[i]);
            scripted[i] = keep ? 1 : 0;
            if (keep)
                velocities[i] = source->pointVelocity(points[i], velocities[i]);
        }
        benchmark::DoNotOptimize(velocities.data());
        benchmark::ClobberMemory();
    }
}

void BM_PlainScriptedQueries(benchmark::State& state)
{
    const Merix::Bench::DefaultThreads threads(static_cast<int>(state.range(0)));
    SourceScene& s = sourceScene();
    const std::vector<Math::vec3f> points = worldPoints();
    std::vector<Math::vec3f> velocities(kPoints);
    std::vector<std::uint8_t> scripted(kPoints);
    const Math::matrix44f toSource = Math::cast<float>(Math::MatrixUtils::worldTransform(
        s.source->storedGlobalPosition(), s.source->storedGlobalOrientation(), Math::vec3d(1.0, 1.0, 1.0))
                                                           .inverted());
    const Math::quatd q = s.source->storedGlobalOrientation();
    const Math::vec3d turned = q.rotatedVector(Math::vec3d(0.0, -1.0, 0.0));
    const Math::vec3f e(static_cast<float>(turned[0]), static_cast<float>(turned[1]), static_cast<float>(turned[2]));
    const float h = 0.5f + 0.001f;
    const float hy = 0.0021f;
    const auto count = static_cast<std::int64_t>(kPoints);
    for (auto _ : state) {
#pragma omp parallel for schedule(static)
        for (std::int64_t i = 0; i < count; ++i) {
            const Math::vec3f l = toSource * points[i];
            const bool keep = l[0] >= -h && l[0] <= h && l[1] >= -hy && l[1] <= hy && l[2] >= -h && l[2] <= h;
            scripted[i] = keep ? 1 : 0;
            if (keep)
                velocities[i] = e;
        }
        benchmark::DoNotOptimize(velocities.data());
        benchmark::ClobberMemory();
    }
}

BENCHMARK(BM_EmitLayer)->Apply(Merix::Bench::threadArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmitSeedpointLayer)->Apply(Merix::Bench::threadArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpdateSeedpointArea)->Apply(Merix::Bench::threadArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainEmitPass)->Apply(Merix::Bench::threadArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptedQueries)->Apply(Merix::Bench::threadArguments)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainScriptedQueries)->Apply(Merix::Bench::threadArguments)->Unit(benchmark::kMillisecond);

} // namespace
