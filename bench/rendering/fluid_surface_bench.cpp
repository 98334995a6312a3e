// The renderer's smooth liquid surface on a dam-break block of 10^6 particles, on one thread and on every core:
// (a) the surface-particle pass beside the same kernel sums (density-corrected weights, gradient, neighbour count,
// culling decision and volume scale) over the k-d tree library's radius-search neighbours in a plain OpenMP loop;
// (b) camera rays of a 1280 × 720 frame through the implicit surface beside a plain march written here: the same
// rays and step, the same density-corrected field summed over a uniform grid of cell size Rs, rays clipped to the
// liquid's box. Both sides are compared before any timing.

#include "core/buffers/buffer_set.h"
#include "core/buffers/typed_buffer.h"
#include "core/objects/connection_slot_interface.h"
#include "core/parallel/omp_wrappers.h"
#include "core/persistence/scene_handler.h"
#include "core/rendering/camera.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/tracer_records.h"
#include "core/scene/scene.h"
#include "core/solvers/particle_solver.h"
#include "core/solvers/sph_solver.h"
#include "core/utility/file_path.h"
#include "core/utility/math/sph_kernel.h"
#include "core/utility/ray.h"

#include "../spatial/kdtree_points.h"
#include "../spatial/tree_bench_support.h"

#include <QtCore/QTemporaryDir>

#include <benchmark/benchmark.h>

#ifdef MERIX_BENCH_HAVE_NANOFLANN
#include <nanoflann.hpp>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

using Merix::Bench::ThreadScope;
using Merix::Core::BufferSet;
using Merix::Core::ParticleSolver;
using Merix::Core::Ray;
using Merix::Core::Renderer::MerixRenderer;
using Merix::Core::Renderer::TracerHints;
using Merix::Core::Renderer::TracerIntersection;
using Merix::Math::vec3f;

constexpr int kSide = 100; // 100³ particles
constexpr float kSpacing = 0.01f;
constexpr int kWidth = 1280;
constexpr int kHeight = 720;

/// The block in a scene with a renderer and a camera; one frame built so that the particle tree and the render
/// columns exist.
struct Block
{
    Block()
    {
        scene = handler.newDefaultInitializedScene(Merix::Core::SceneBuilder(), Merix::Core::FilePath(folder.path()));
        renderer = qobject_cast<MerixRenderer*>(scene->createObject(
            QStringLiteral("Merix renderer"), QStringLiteral("Renderer"), Merix::Core::Constants::InitMode::New, 0));
        camera = qobject_cast<Merix::Core::Camera*>(scene->createObject(
            QStringLiteral("Camera"), QStringLiteral("Camera"), Merix::Core::Constants::InitMode::New, 0));
        Merix::Core::ConnectionSlotInterface::connect(&renderer->cameraSlot(), &camera->cameraOutputSlot());
        renderer->setProperty("imageWidth", 1);
        renderer->setProperty("imageHeight", 1);
        liquid = qobject_cast<ParticleSolver*>(scene->createObject(
            QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Merix::Core::Constants::InitMode::New, 0));
        liquid->setProperty("spacing", static_cast<double>(kSpacing));
        BufferSet batch;
        BufferSet::TypedBufferRef<vec3f> position;
        batch.addUniqueBuffer<vec3f>("Position", true, &position, vec3f(0.0f, 0.0f, 0.0f));
        batch.resize(static_cast<std::size_t>(kSide) * kSide * kSide);
        std::size_t n = 0;
        for (int i = 0; i < kSide; ++i)
            for (int j = 0; j < kSide; ++j)
                for (int k = 0; k < kSide; ++k)
                    position[n++] = vec3f(i * kSpacing, j * kSpacing, k * kSpacing);
        liquid->addParticles(batch, false);
        renderer->renderCurrentFrame(0, { camera }, nullptr, {});
    }
    ~Block() { handler.deleteCurrentScene(); }

    const MerixRenderer::FluidData& record() const { return renderer->fluidRecords().front(); }
    const vec3f* positions() const { return liquid->particleColumns().getTypedBuffer<vec3f>("Position")->typedData(); }
    std::size_t count() const { return liquid->getNumParticles(); }

    QTemporaryDir folder;
    Merix::Core::SceneHandler handler;
    Merix::Core::Scene* scene = nullptr;
    MerixRenderer* renderer = nullptr;
    Merix::Core::Camera* camera = nullptr;
    ParticleSolver* liquid = nullptr;
};

Block& block()
{
    static Block instance;
    return instance;
}

/// The pass on `threads` threads over node chunks cut for that many threads, as the collider cuts them.
void runIdentification(int threads)
{
    Block& b = block();
    ThreadScope scope(threads);
    auto& tree = *b.record().particleTree;
    if (tree.m_nodeChunkSize >= 0)
        tree.m_nodeChunkSize = -2;
    tree.setupNodeChunkCache(10.0f, 0);
    b.renderer->identifySurfaceParticles();
}

void BM_IdentifySurfaceParticles(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    block();
    for (auto _ : state)
        runIdentification(threads);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block().count()));
}
BENCHMARK(BM_IdentifySurfaceParticles)->Apply(Merix::Bench::oneAndAllThreadArguments);

#ifdef MERIX_BENCH_HAVE_NANOFLANN
using KDTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Merix::Bench::KDTreePoints>,
    Merix::Bench::KDTreePoints, 3, std::uint32_t>;

struct KDReference
{
    KDReference()
        : cloud { block().positions(), block().count() }
        , index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10))
        , scales(block().count())
        , culled(block().count())
    {
        index.buildIndex();
    }
    Merix::Bench::KDTreePoints cloud;
    KDTree index;
    std::vector<float> scales;
    std::vector<std::uint8_t> culled;
};

KDReference& kdReference()
{
    static KDReference instance;
    return instance;
}

/// The density-corrected weights, the gradient sum and the neighbour count of every particle over its radius
/// search, then the culling decision and the volume scale.
void runKDReference(int threads)
{
    Block& b = block();
    KDReference& r = kdReference();
    auto* sph = dynamic_cast<Merix::Core::SphSolver*>(b.liquid);
    const Merix::Core::Kernel::CubicSplineKernel& kernel = sph->cubicSplineKernels().own();
    const float inverseSupport = kernel.inverseSupportRadius();
    const float gradientNormalisation = kernel.radiusAgnosticGradientCoefficient();
    const auto support = static_cast<float>(sph->supportRadius());
    const float zb = 1.6f * kSpacing;
    const float search = std::max(support, zb);
    const float count2 = support * support;
    const int minNeighbors = b.renderer->property("minNeighborCountForCulling").toInt();
    const vec3f* x = b.positions();
    const auto n = static_cast<long>(b.count());
#pragma omp parallel num_threads(threads)
    {
        std::vector<std::pair<std::uint32_t, float>> matches;
        nanoflann::SearchParams params;
        params.sorted = false;
#pragma omp for schedule(dynamic, 256)
        for (long i = 0; i < n; ++i) {
            const float query[3] = { x[i][0], x[i][1], x[i][2] };
            r.index.radiusSearch(query, search * search, matches, params);
            float weight = 0.0f;
            vec3f gradient(0.0f, 0.0f, 0.0f);
            int neighbors = 0;
            for (const auto& [j, d2] : matches) {
                if (j == static_cast<std::uint32_t>(i))
                    continue;
                const float d = std::sqrt(d2);
                const float q = d / zb;
                weight += q < 1.0f ? Merix::Core::Kernel::Smoothing::CubicSpline::shape(q) * 0.31830987f : 0.0f;
                const float qs = d * inverseSupport;
                if (d > 1e-6f && qs < 1.0f)
                    gradient = gradient
                        + (x[i] - x[j])
                            * (gradientNormalisation * Merix::Core::Kernel::Smoothing::CubicSpline::shapeDerivative(qs)
                                / d);
                neighbors += d2 < count2 ? 1 : 0;
            }
            const vec3f v = gradient * kSpacing;
            r.culled[i] = neighbors >= minNeighbors && v.squaredLength() < 0.05f ? 1 : 0;
            r.scales[i] = 1.0f / (weight + 0.31830987f);
        }
    }
}

bool identificationAgrees()
{
    static const bool agrees = [] {
        runIdentification(Merix::Core::OMP::get_num_procs());
        runKDReference(Merix::Core::OMP::get_num_procs());
        const Block& b = block();
        const KDReference& r = kdReference();
        std::size_t differentCulling = 0;
        float worst = 0.0f;
        for (std::size_t i = 0; i < b.count(); ++i) {
            differentCulling += (b.record().squaredRadii[i] == 0.0f) != (r.culled[i] != 0) ? 1 : 0;
            worst = std::max(worst, std::abs(b.record().volumeScales[i] - r.scales[i]) / r.scales[i]);
        }
        std::fprintf(stderr, "identification: %zu of %zu culling decisions differ, largest volume-scale deviation %g\n",
            differentCulling, b.count(), static_cast<double>(worst));
        return differentCulling * 10000 <= b.count() && worst < 1e-4f;
    }();
    return agrees;
}

void BM_KDTreeSurfaceSums(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    kdReference();
    if (!identificationAgrees()) {
        state.SkipWithError("the reference disagrees with the surface-particle pass");
        return;
    }
    for (auto _ : state)
        runKDReference(threads);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(block().count()));
}
BENCHMARK(BM_KDTreeSurfaceSums)->Apply(Merix::Bench::oneAndAllThreadArguments);
#endif

// ---------------------------------------------------------------------------------------------------------------
// Camera rays

/// The primary rays of a perspective camera looking at the block's centre from above one corner.
const std::vector<Ray>& cameraRays()
{
    static const std::vector<Ray> rays = [] {
        std::vector<Ray> result;
        result.reserve(static_cast<std::size_t>(kWidth) * kHeight);
        const vec3f eye(2.4f, 1.7f, 2.8f);
        const vec3f target(0.5f, 0.5f, 0.5f);
        vec3f forward = target - eye;
        forward = forward / forward.length();
        vec3f right = vec3f::crossProduct(forward, vec3f(0.0f, 1.0f, 0.0f));
        right = right / right.length();
        const vec3f up = vec3f::crossProduct(right, forward);
        const float tanHalf = std::tan(0.5f * 45.0f * 3.14159265f / 180.0f);
        const float aspect = static_cast<float>(kWidth) / kHeight;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const float u = (2.0f * (x + 0.5f) / kWidth - 1.0f) * tanHalf * aspect;
                const float v = (1.0f - 2.0f * (y + 0.5f) / kHeight) * tanHalf;
                vec3f d = forward + right * u + up * v;
                result.emplace_back(eye, d / d.length());
            }
        return result;
    }();
    return rays;
}

TracerHints benchCameraHints()
{
    TracerHints hints;
    hints.maxDistance = TracerIntersection::kNoHitDistance;
    return hints;
}

std::vector<float>& oursHits()
{
    static std::vector<float> hits(cameraRays().size(), -1.0f);
    return hits;
}

void runOurRays(int threads)
{
    const Block& b = block();
    const std::vector<Ray>& rays = cameraRays();
    std::vector<float>& hits = oursHits();
    const TracerHints hints = benchCameraHints();
    const auto n = static_cast<long>(rays.size());
#pragma omp parallel for num_threads(threads) schedule(dynamic, 64)
    for (long i = 0; i < n; ++i) {
        TracerIntersection hit(rays[i], hints, false);
        b.renderer->findFluidIntersection(rays[i], &hit, hints);
        hits[i] = hit.hasHit ? hit.hit.m_Distance : -1.0f;
    }
}

/// The plain march: the same field summed over a dense grid of cell size Rs (particle indices sorted by cell).
struct PlainMarch
{
    PlainMarch()
    {
        const Block& b = block();
        const MerixRenderer::FluidData& record = b.record();
        rs = record.surfaceRadius;
        r1 = record.kernelRadius;
        rhoLow = record.halfIsoThreshold;
        rhoHigh = record.isoThreshold;
        halfWidth = static_cast<float>(0.5 * b.renderer->property("isoSurfaceScale").toDouble() * kSpacing);
        step = static_cast<float>(MerixRenderer::fluidMarchStep(
            b.renderer->property("zStepFactor").toDouble(), vec3f(1.0f, 1.0f, 1.0f), kSpacing));
        const vec3f* x = b.positions();
        const std::size_t n = b.count();
        lo = x[0];
        hi = x[0];
        for (std::size_t i = 0; i < n; ++i)
            for (int a = 0; a < 3; ++a) {
                lo[a] = std::min(lo[a], x[i][a]);
                hi[a] = std::max(hi[a], x[i][a]);
            }
        for (int a = 0; a < 3; ++a)
            dims[a] = static_cast<int>((hi[a] - lo[a]) / rs) + 1;
        std::vector<std::uint32_t> cellOf(n);
        starts.assign(static_cast<std::size_t>(dims[0]) * dims[1] * dims[2] + 1, 0);
        for (std::size_t i = 0; i < n; ++i) {
            cellOf[i] = cellIndex(x[i]);
            ++starts[cellOf[i] + 1];
        }
        for (std::size_t c = 1; c < starts.size(); ++c)
            starts[c] += starts[c - 1];
        std::vector<std::uint32_t> fill(starts.begin(), starts.end() - 1);
        points.resize(n);
        scales.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t at = fill[cellOf[i]]++;
            points[at] = x[i];
            scales[at] = record.volumeScales[i];
        }
        hits.assign(cameraRays().size(), -1.0f);
    }

    std::uint32_t cellIndex(const vec3f& p) const
    {
        int c[3];
        for (int a = 0; a < 3; ++a)
            c[a] = std::clamp(static_cast<int>((p[a] - lo[a]) / rs), 0, dims[a] - 1);
        return static_cast<std::uint32_t>((c[0] * dims[1] + c[1]) * dims[2] + c[2]);
    }

    float field(const vec3f& p) const
    {
        int c[3];
        for (int a = 0; a < 3; ++a)
            c[a] = static_cast<int>(std::floor((p[a] - lo[a]) / rs));
        const float rs2 = rs * rs;
        const float inverseRs2 = 1.0f / rs2;
        const float inverseR12 = 1.0f / (r1 * r1);
        float w = 0.0f;
        float rho = 0.0f;
        vec3f mean(0.0f, 0.0f, 0.0f);
        for (int i = c[0] - 1; i <= c[0] + 1; ++i) {
            if (i < 0 || i >= dims[0])
                continue;
            for (int j = c[1] - 1; j <= c[1] + 1; ++j) {
                if (j < 0 || j >= dims[1])
                    continue;
                for (int k = c[2] - 1; k <= c[2] + 1; ++k) {
                    if (k < 0 || k >= dims[2])
                        continue;
                    const std::size_t cell = (static_cast<std::size_t>(i) * dims[1] + j) * dims[2] + k;
                    for (std::uint32_t q = starts[cell]; q < starts[cell + 1]; ++q) {
                        const float d2 = (p - points[q]).squaredLength();
                        if (!(d2 < rs2))
                            continue;
                        const float s = scales[q];
                        if (s > 0.000001f) {
                            const float a = 1.0f - d2 * inverseRs2;
                            const float e = a * a * a;
                            w += e;
                            mean = mean + points[q] * e;
                        }
                        const float b = std::max(0.0f, 1.0f - d2 * inverseR12);
                        rho += s * b * b * b;
                    }
                }
            }
        }
        if (!(rho > 0.0f))
            return -r1;
        const float c01 = std::clamp((rho - rhoLow) / (rhoHigh - rhoLow), 0.0f, 1.0f);
        const vec3f centre = w > 0.0f ? mean / w : p;
        return c01 * halfWidth - (p - centre).length();
    }

    /// The first crossing along the ray inside the liquid's box grown by Rs, or −1.
    float march(const Ray& ray) const
    {
        float t0 = 0.0f;
        float t1 = 9999999.0f;
        for (int a = 0; a < 3; ++a) {
            const float inverse = ray.inverseDirection()[a];
            float near = (lo[a] - rs - ray.origin()[a]) * inverse;
            float far = (hi[a] + rs - ray.origin()[a]) * inverse;
            if (near > far)
                std::swap(near, far);
            t0 = std::max(t0, near);
            t1 = std::min(t1, far);
        }
        if (!(t0 <= t1))
            return -1.0f;
        float previousT = t0;
        float previous = field(ray.posAt(t0));
        for (float t = t0 + step; t <= t1 + step; t += step) {
            const float d = field(ray.posAt(t));
            if ((previous > 0.0f) != (d > 0.0f)) {
                const float f = -previous / (d - previous);
                return (1.0f - f) * previousT + f * t;
            }
            previous = d;
            previousT = t;
        }
        return -1.0f;
    }

    float rs = 0.0f;
    float r1 = 0.0f;
    float rhoLow = 0.0f;
    float rhoHigh = 0.0f;
    float halfWidth = 0.0f;
    float step = 0.0f;
    vec3f lo;
    vec3f hi;
    int dims[3] = { 1, 1, 1 };
    std::vector<std::uint32_t> starts;
    std::vector<vec3f> points;
    std::vector<float> scales;
    std::vector<float> hits;
};

PlainMarch& plainMarch()
{
    static PlainMarch instance;
    return instance;
}

void runPlainRays(int threads)
{
    PlainMarch& m = plainMarch();
    const std::vector<Ray>& rays = cameraRays();
    const auto n = static_cast<long>(rays.size());
#pragma omp parallel for num_threads(threads) schedule(dynamic, 64)
    for (long i = 0; i < n; ++i)
        m.hits[i] = m.march(rays[i]);
}

bool raysAgree()
{
    static const bool agrees = [] {
        // The same field as the plain march: the density-corrected weights of one identification pass.
        runIdentification(Merix::Core::OMP::get_num_procs());
        runOurRays(Merix::Core::OMP::get_num_procs());
        runPlainRays(Merix::Core::OMP::get_num_procs());
        const std::vector<float>& ours = oursHits();
        const PlainMarch& m = plainMarch();
        std::size_t hitBoth = 0;
        std::size_t differ = 0;
        std::size_t far = 0;
        for (std::size_t i = 0; i < ours.size(); ++i) {
            const bool a = ours[i] >= 0.0f;
            const bool b = m.hits[i] >= 0.0f;
            if (a != b) {
                ++differ;
            } else if (a) {
                ++hitBoth;
                far += std::abs(ours[i] - m.hits[i]) > 2.0f * m.step ? 1 : 0;
            }
        }
        std::fprintf(stderr, "rays: %zu hit on both sides, %zu differ in hitting, %zu hits more than two steps apart\n",
            hitBoth, differ, far);
        return hitBoth > ours.size() / 10 && differ * 200 <= ours.size() && far * 200 <= hitBoth;
    }();
    return agrees;
}

void BM_FluidSurfaceRays(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    if (!raysAgree()) {
        state.SkipWithError("the plain march disagrees with the renderer's");
        return;
    }
    for (auto _ : state)
        runOurRays(threads);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cameraRays().size()));
}
BENCHMARK(BM_FluidSurfaceRays)->Apply(Merix::Bench::oneAndAllThreadArguments);

void BM_PlainGridMarchRays(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    if (!raysAgree()) {
        state.SkipWithError("the plain march disagrees with the renderer's");
        return;
    }
    for (auto _ : state)
        runPlainRays(threads);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(cameraRays().size()));
}
BENCHMARK(BM_PlainGridMarchRays)->Apply(Merix::Bench::oneAndAllThreadArguments);

} // namespace
