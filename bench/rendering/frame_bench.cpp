// Camera rays per second of the renderer's frame step on a 1280 × 720 frame of a mesh scene: a closed noisy
// sphere of about 10^5 triangles resting on a plane, one directional light casting shadows, the default surface
// material on both solids. BM_FramePass times the frame step's camera loop (8 × 8 tiles on all threads, an
// engine per thread, dither and anti-aliasing control): the span from its first tile to its end, read through
// the progress checks the loop makes per tile and once after it. BM_FrameWhole times the whole frame step with
// the scene build and the PNG written. BM_PlainLoop is the reference: one OpenMP loop with schedule(dynamic)
// over the same pixels, no tiles, calling the same Camera::computeRay, getIntersection and
// sampleIntersectionColor into a std::vector<Color32>; with anti-aliasing it runs the same sub-pixel recursion
// (frame_sampling.h) around those calls. Arguments: anti-aliasing (0, 1) and thread count (1 and every core).
// Before any timing the frame's image and the plain loop's pixels are compared.

#include "../spatial/noisy_sphere.h"
#include "../spatial/tree_bench_support.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/objects/connection_slot_interface.h"
#include "core/objects/material.h"
#include "core/parallel/omp_wrappers.h"
#include "core/persistence/scene_handler.h"
#include "core/rendering/camera.h"
#include "core/rendering/directional_light.h"
#include "core/rendering/frame_sampling.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/random_engine.h"
#include "core/rendering/tracer_records.h"
#include "core/scene/scene.h"
#include "core/solids/sph_file_rigid.h"
#include "core/solids/sph_rigid.h"
#include "core/utility/color32.h"
#include "core/utility/constants.h"
#include "core/utility/file_path.h"
#include "core/utility/image.h"
#include "core/utility/progress_interface.h"

#include <benchmark/benchmark.h>

#include <QtCore/QString>
#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using namespace Merix::Core;
using Merix::Bench::ThreadScope;
using Merix::Core::Renderer::MerixRenderer;
using Merix::Core::Renderer::RandomEngine;
using Merix::Math::vec2f;
using Merix::Math::vec3d;
using Merix::Math::vec4f;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kSphereSubdivisions = 71; // 20 · 71² ≈ 1.0·10^5 triangles
constexpr int kFrame = 0;

/// Never stops the frame; remembers the first and the last time the frame step asked. The pixel pass asks at
/// the start of every tile and once after its last tile, and nothing else in the frame step asks.
class PassClock : public ProgressInterface
{
public:
    bool getAbortRequested() override
    {
        const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::int64_t first = m_first.load(std::memory_order_relaxed);
        while (now < first && !m_first.compare_exchange_weak(first, now, std::memory_order_relaxed)) { }
        std::int64_t last = m_last.load(std::memory_order_relaxed);
        while (now > last && !m_last.compare_exchange_weak(last, now, std::memory_order_relaxed)) { }
        return false;
    }
    void setProgressRange(int, int) override { }
    void setProgress(int) override { }
    void incrementProgress(int) override { }
    void setProgressText(const QString&) override { }
    int getProgress() const override { return 0; }
    std::pair<int, int> getProgressRange() const override { return { 0, 0 }; }

    void reset()
    {
        m_first = INT64_MAX;
        m_last = INT64_MIN;
    }
    double seconds() const
    {
        using Tick = std::chrono::steady_clock::duration;
        return std::chrono::duration<double>(Tick(m_last.load() - m_first.load())).count();
    }

private:
    std::atomic<std::int64_t> m_first { INT64_MAX };
    std::atomic<std::int64_t> m_last { INT64_MIN };
};

struct FrameScene
{
    FrameScene()
    {
        scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(folder.path()));
        renderer = make<MerixRenderer>("Merix renderer", "Renderer");
        camera = make<Camera>("Camera", "Camera");
        ConnectionSlotInterface::connect(&renderer->cameraSlot(), &camera->cameraOutputSlot());
        renderer->setProperty("imageWidth", kWidth);
        renderer->setProperty("imageHeight", kHeight);
        renderer->setProperty("showTime", false);
        renderer->setProperty("showLegends", false);

        auto* material = make<Material>("Surface material", "Material");
        auto* solid = make<SphFileRigid>("Mesh", "Sphere");
        const std::unique_ptr<IndexedTriMesh> mesh = Merix::Bench::makeNoisySphere(kSphereSubdivisions);
        triangleCount = mesh->getNumTriangles();
        solid->setTriMesh(*mesh);
        solid->setProperty("spacing", 0.02);
        solid->setProperty("position", QVariant::fromValue(vec3d(0.0, 1.0, 0.0)));
        auto* plane = make<SphRigid>("Plane", "Floor");
        plane->setProperty("spacing", 0.02);
        plane->setProperty("scale", QVariant::fromValue(vec3d(6.0, 1.0, 6.0)));
        // The scene gives new solids its default material; both take the benchmark's own instead.
        for (SphRigid* rigid : { static_cast<SphRigid*>(solid), plane }) {
            rigid->materialInputSlot().deleteAllConnections(false);
            ConnectionSlotInterface::connect(&rigid->materialInputSlot(), &material->materialOutputSlot());
        }

        auto* light = make<DirectionalLight>("Directional light", "Sun");
        light->setDirection(vec3d(0.6, 1.0, 0.8));
        light->setCastShadow(true);

        camera->setOrthographic(false);
        camera->setProperty("position", QVariant::fromValue(vec3d(0.0, 2.2, 4.5)));
        camera->setGlobalLookAt(vec3d(0.0, 0.8, 0.0), vec3d(0.0, 1.0, 0.0));
    }
    ~FrameScene() { handler.deleteCurrentScene(); }

    template <class T>
    T* make(const char* type, const char* name)
    {
        auto* object = qobject_cast<T*>(
            scene->createObject(QString::fromLatin1(type), QString::fromLatin1(name), Constants::InitMode::New, 0));
        if (!object) {
            std::fprintf(stderr, "could not create a %s\n", type);
            std::abort();
        }
        return object;
    }

    void setAntialiasing(bool on) { renderer->setProperty("antialiasing", on); }
    /// One whole frame step; the pixel pass's span lands in `clock`.
    void renderFrame(PassClock* clock)
    {
        clock->reset();
        renderer->renderCurrentFrame(kFrame, { camera }, clock, {});
    }

    QTemporaryDir folder;
    SceneHandler handler;
    Scene* scene = nullptr;
    MerixRenderer* renderer = nullptr;
    Camera* camera = nullptr;
    std::size_t triangleCount = 0;
};

FrameScene& frameScene()
{
    static FrameScene s;
    return s;
}

/// The reference: every pixel of the frame in one dynamic OpenMP loop, a random engine per thread. Returns the
/// camera rays traced.
std::size_t plainLoop(FrameScene& s, bool antialiasing, std::vector<Color32>& pixels)
{
    MerixRenderer& renderer = *s.renderer;
    MerixRenderer::CameraData data;
    renderer.prepareCamera(*s.camera, kWidth, kHeight, &data);
    const Renderer::AntialiasingSettings settings { antialiasing, renderer.property("maxSubPixelLevel").toInt(),
        renderer.property("maxSubPixelDeviation").toDouble() };
    const std::size_t domains = renderer.samplingDomains().size();
    const float pw = 2.0f / kWidth;
    const float ph = 2.0f / kHeight;
    pixels.resize(static_cast<std::size_t>(kWidth) * kHeight);
    std::size_t rays = 0;
#pragma omp parallel reduction(+ : rays)
    {
        RandomEngine engine(domains, static_cast<std::uint32_t>(omp_get_thread_num()));
        auto sample = [&](const vec2f& uv) {
            ++rays;
            const Ray ray = Camera::computeRay(data.rayMatrix, uv[0], uv[1]);
            Renderer::TracerHints hints;
            hints.maxDistance = data.farClip;
            const Renderer::TracerIntersection hit = renderer.getIntersection(ray, hints);
            const Renderer::ShadedColor shaded = renderer.sampleIntersectionColor(hit.material, hit, &engine);
            const auto& t = shaded.transmittance;
            return vec4f(shaded.color[0], shaded.color[1], shaded.color[2], 1.0f - std::min({ t[0], t[1], t[2] }));
        };
#pragma omp for schedule(dynamic)
        for (int p = 0; p < kWidth * kHeight; ++p) {
            const vec2f uv = Renderer::framePixelCentre(p % kWidth, p / kWidth, kWidth, kHeight);
            pixels[static_cast<std::size_t>(p)] = Color32(antialiasedColor(settings, uv, pw, ph, 0, sample));
        }
    }
    return rays;
}

/// Camera rays of a frame with and without anti-aliasing, counted by the reference loop.
std::size_t g_frameRays[2] = { 0, 0 };

/// The frame step's image equals the reference's pixels up to the background dither (one level) and a few
/// pixels whose sub-pixel refinement the dither tipped; more than 0.1 % of pixels further apart stops the run.
void compareFrames()
{
    static const bool compared = [] {
        FrameScene& s = frameScene();
        for (const bool antialiasing : { false, true }) {
            s.setAntialiasing(antialiasing);
            PassClock clock;
            s.renderFrame(&clock);
            const Image image(s.renderer->imagePath(*s.camera, kFrame).toUtf8());
            std::vector<Color32> pixels;
            g_frameRays[antialiasing] = plainLoop(s, antialiasing, pixels);
            if (image.m_Pixels.size() != pixels.size()) {
                std::fprintf(
                    stderr, "the frame has %zu pixels, the reference %zu\n", image.m_Pixels.size(), pixels.size());
                std::abort();
            }
            std::size_t apart = 0;
            std::size_t background = 0;
            const Color32 corner = pixels.front();
            for (std::size_t i = 0; i < pixels.size(); ++i) {
                const Color32& a = image.m_Pixels[i];
                const Color32& b = pixels[i];
                const int d = std::max({ std::abs(a.red() - b.red()), std::abs(a.green() - b.green()),
                    std::abs(a.blue() - b.blue()), std::abs(a.alpha() - b.alpha()) });
                apart += d > 1 ? 1 : 0;
                background += std::abs(b.red() - corner.red()) <= 2 && std::abs(b.blue() - corner.blue()) <= 2;
            }
            std::fprintf(stderr,
                "anti-aliasing %s: %zu triangles, %zu sampling domains, %zu camera rays, %zu of %zu pixels near the "
                "background colour, %zu pixels more than one level apart\n",
                antialiasing ? "on" : "off", s.triangleCount, s.renderer->samplingDomains().size(),
                g_frameRays[antialiasing], background, pixels.size(), apart);
            if (apart * 1000 > pixels.size()) {
                std::fprintf(stderr, "the frame and the reference disagree\n");
                std::abort();
            }
        }
        return true;
    }();
    (void)compared;
}

void countRays(benchmark::State& state, bool antialiasing)
{
    state.counters["rays/s"] = benchmark::Counter(
        static_cast<double>(g_frameRays[antialiasing]), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["rays"] = static_cast<double>(g_frameRays[antialiasing]);
}

void BM_FramePass(benchmark::State& state)
{
    compareFrames();
    const bool antialiasing = state.range(0) != 0;
    ThreadScope threads(static_cast<int>(state.range(1)));
    FrameScene& s = frameScene();
    s.setAntialiasing(antialiasing);
    PassClock clock;
    for (auto _ : state) {
        s.renderFrame(&clock);
        state.SetIterationTime(clock.seconds());
    }
    countRays(state, antialiasing);
}

void BM_FrameWhole(benchmark::State& state)
{
    compareFrames();
    const bool antialiasing = state.range(0) != 0;
    ThreadScope threads(static_cast<int>(state.range(1)));
    FrameScene& s = frameScene();
    s.setAntialiasing(antialiasing);
    PassClock clock;
    for (auto _ : state)
        s.renderFrame(&clock);
    countRays(state, antialiasing);
}

void BM_PlainLoop(benchmark::State& state)
{
    compareFrames();
    const bool antialiasing = state.range(0) != 0;
    ThreadScope threads(static_cast<int>(state.range(1)));
    FrameScene& s = frameScene();
    std::vector<Color32> pixels;
    for (auto _ : state) {
        plainLoop(s, antialiasing, pixels);
        benchmark::DoNotOptimize(pixels.data());
    }
    countRays(state, antialiasing);
}

void frameArguments(benchmark::internal::Benchmark* benchmark)
{
    for (const int antialiasing : { 0, 1 }) {
        benchmark->Args({ antialiasing, 1 });
        if (OMP::get_num_procs() > 1)
            benchmark->Args({ antialiasing, OMP::get_num_procs() });
    }
    benchmark->ArgNames({ "aa", "threads" });
    benchmark->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FramePass)->Apply(frameArguments)->UseManualTime();
BENCHMARK(BM_FrameWhole)->Apply(frameArguments)->UseRealTime();
BENCHMARK(BM_PlainLoop)->Apply(frameArguments)->UseRealTime();

} // namespace
