// Photon mapping on one thread and on every core. (a) The tracing operation: 10^6 photon rays of a directional
// light shining straight down onto a water block of 10^5 particles over a floor, beside a plain OpenMP loop over
// the same rays that calls the same scene query and material `tracePhoton` and writes into std::vectors.
// (b) Gathering: the map's kernel sum at 10^6 points where photons rest, beside a k-d tree library's radius search
// over the same photon positions with the same kernel. Both sides' results are compared before any timing.

#include "../spatial/tree_bench_support.h"
#include "core/objects/connection_slot_interface.h"
#include "core/parallel/omp_wrappers.h"
#include "core/persistence/scene_handler.h"
#include "core/rendering/camera.h"
#include "core/rendering/directional_light.h"
#include "core/rendering/light.h"
#include "core/rendering/merix_renderer.h"
#include "core/rendering/photon_map.h"
#include "core/rendering/random_engine.h"
#include "core/rendering/render_hierarchies.h"
#include "core/rendering/surface_material.h"
#include "core/rendering/tracer_records.h"
#include "core/rendering/volumetric_material.h"
#include "core/scene/scene.h"
#include "core/solids/sph_rigid.h"
#include "core/solvers/particle_solver.h"
#include "core/spatial/bvh_scene.h"
#include "core/utility/file_path.h"

#include <QtCore/QTemporaryDir>
#include <QtCore/QVariant>

#include <benchmark/benchmark.h>

#ifdef MERIX_BENCH_HAVE_NANOFLANN
#include "../spatial/kdtree_points.h"
#include <nanoflann.hpp>
#endif

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

namespace {

using namespace Merix::Core;
using Merix::Bench::ThreadScope;
using Merix::Core::Renderer::MerixRenderer;
using Merix::Core::Renderer::PhotonMap;
using Merix::Core::Renderer::RandomEngine;
using Merix::Core::Renderer::TracerHints;
using Merix::Core::Renderer::TracerIntersection;
using Merix::Math::vec3d;
using Merix::Math::vec3f;

constexpr std::size_t kRays = 1000000;
constexpr std::size_t kGatherPoints = 1000000;
constexpr int kBlockSide = 100; // 100 × 100 × 10 particles
constexpr int kBlockLayers = 10;

/// A floor, a liquid block above it with `material`, and a light shining straight down.
struct WaterScene
{
    explicit WaterScene(bool volumetric)
    {
        scene = handler.newDefaultInitializedScene(SceneBuilder(), FilePath(folder.path()));
        renderer = make<MerixRenderer>("Merix renderer", "Renderer");
        auto* camera = make<Camera>("Camera", "Camera");
        ConnectionSlotInterface::connect(&renderer->cameraSlot(), &camera->cameraOutputSlot());
        renderer->setProperty("imageWidth", 1);
        renderer->setProperty("imageHeight", 1);
        for (const auto& [uid, node] : scene->nodes())
            if (auto* other = dynamic_cast<Light*>(node))
                other->setBehavior(Node::NodeState::inactive);
        sun = make<DirectionalLight>("Directional light", "Sun");
        sun->setGlobalOrientation(Merix::Math::quatd(0.0, 1.0, 0.0, 0.0));
        auto* floor = make<SphRigid>("Cuboid", "Floor");
        floor->setProperty("scale", QVariant::fromValue(vec3d(6.0, 6.0, 0.1)));
        floor->setProperty("position", QVariant::fromValue(vec3d(0.0, 0.0, -0.05)));
        // Photons rest on surface materials; a solid without material absorbs them.
        auto* ground = make<SurfaceMaterial>("Surface material", "Ground");
        // New objects come connected to the scene's default material; the benchmark chooses its own.
        floor->materialInputSlot().deleteAllConnections(false);
        ConnectionSlotInterface::connect(&floor->materialInputSlot(), &ground->materialOutputSlot());

        liquid = make<ParticleSolver>("Merix Solver", "Water");
        const double spacing = liquid->spacing();
        BufferSet batch;
        BufferSet::TypedBufferRef<vec3f> positions;
        batch.addUniqueBuffer<vec3f>("Position", true, &positions, vec3f(0.0f, 0.0f, 0.0f));
        batch.resize(static_cast<std::size_t>(kBlockSide) * kBlockSide * kBlockLayers);
        std::size_t n = 0;
        for (int i = 0; i < kBlockSide; ++i)
            for (int j = 0; j < kBlockSide; ++j)
                for (int k = 0; k < kBlockLayers; ++k)
                    positions[n++] = vec3f(static_cast<float>((i - kBlockSide / 2) * spacing),
                        static_cast<float>((j - kBlockSide / 2) * spacing), static_cast<float>((k + 0.5) * spacing));
        liquid->addParticles(batch, false);
        Material* material = nullptr;
        if (volumetric) {
            material = make<VolumetricMaterial>("Volumetric material", "Clear");
        } else {
            material = make<SurfaceMaterial>("Surface material", "Scattering");
            material->setProperty("subsurfaceWeight", 0.5);
        }
        liquid->materialInputSlot().deleteAllConnections(false);
        ConnectionSlotInterface::connect(&liquid->materialInputSlot(), &material->materialOutputSlot());
        this->camera = camera;
    }
    ~WaterScene() { handler.deleteCurrentScene(); }

    template <class T>
    T* make(const char* type, const char* name)
    {
        return qobject_cast<T*>(
            scene->createObject(QString::fromLatin1(type), QString::fromLatin1(name), Constants::InitMode::New, 0));
    }

    QTemporaryDir folder;
    SceneHandler handler;
    Scene* scene = nullptr;
    MerixRenderer* renderer = nullptr;
    Camera* camera = nullptr;
    DirectionalLight* sun = nullptr;
    ParticleSolver* liquid = nullptr;
};

/// The water scene with its frame built and 10^6 photon rays of the light over the block's footprint.
struct TracingData
{
    TracingData()
        : water(true)
    {
        water.renderer->renderCurrentFrame(0, { water.camera }, nullptr, {});
        std::vector<const Light::ParticleTree*> trees;
        AABB box;
        float margin = 0.0f;
        for (const auto& record : water.renderer->fluidRecords()) {
            trees.push_back(record.particleTree);
            box.insertPoint(record.particleTree->root()->m_aabb.min());
            box.insertPoint(record.particleTree->root()->m_aabb.max());
            margin = std::max(margin, record.kernelRadius);
        }
        AABB sceneBox = water.renderer->triangleScene().getRootAABB();
        sceneBox.insertPoint(box.min());
        sceneBox.insertPoint(box.max());
        const float area = water.sun->computePhotonArea(margin, trees, box, sceneBox);
        water.sun->getPhotonRays(&rays, std::sqrt(area / static_cast<float>(kRays)));
        RandomEngine::prepareHaltonTables();
        std::printf("photon rays: %zu\n", rays.size());
    }

    WaterScene water;
    std::vector<Light::Photon> rays;
};

TracingData& tracingData()
{
    static TracingData data;
    return data;
}

/// The baseline: one engine per OpenMP thread, the same per-photon steps, plain vectors.
struct PlainPhotons
{
    std::vector<vec3f> positions;
    std::vector<vec3f> powers;
    std::vector<vec3f> directions;
};

void tracePlain(MerixRenderer& renderer, const std::vector<Light::Photon>& rays, PlainPhotons* out)
{
    const float lost = PhotonMap::kNoDeposit;
    out->positions.assign(rays.size(), vec3f(lost, lost, lost));
    out->powers.assign(rays.size(), vec3f(0.0f, 0.0f, 0.0f));
    out->directions.assign(rays.size(), vec3f(0.0f, 0.0f, 0.0f));
    const std::size_t domains = renderer.samplingDomains().size();
    const long n = static_cast<long>(rays.size());
#pragma omp parallel
    {
        RandomEngine engine(domains, static_cast<std::uint32_t>(OMP::get_thread_num()));
#pragma omp for schedule(dynamic, 1)
        for (long i = 0; i < n; ++i) {
            engine.redrawCounters();
            const Light::Photon& photon = rays[static_cast<std::size_t>(i)];
            TracerHints hints;
            hints.maxDistance = TracerIntersection::kNoHitDistance;
            const TracerIntersection hit = renderer.getIntersection(Ray(photon.position, photon.direction), hints);
            if (!hit.hasHit || !hit.material)
                continue;
            const vec3f first = photon.position + photon.direction * hit.hit.m_Distance;
            Material::PhotonFlags flags;
            const Material::PhotonDeposit d = hit.material->tracePhoton(&renderer, hit, &flags, &engine);
            if (!PhotonMap::holdsDeposit(d.position) || !flags.passedVolume || d.position == first)
                continue;
            out->positions[i] = d.position;
            const float length = d.direction.length();
            out->directions[i] = length > 0.0f ? d.direction / length : d.direction;
            out->powers[i] = Merix::Math::cwiseProduct(flags.power, photon.power);
        }
    }
}

/// Both sides on one thread give the same photons: the schedule then hands the rays out in order.
bool tracingAgrees()
{
    static const bool agrees = [] {
        TracingData& d = tracingData();
        const ThreadScope one(1);
        PhotonMap map;
        Renderer::tracePhotonRays(*d.water.renderer, map, Renderer::Caustics, d.rays);
        PlainPhotons plain;
        tracePlain(*d.water.renderer, d.rays, &plain);
        std::size_t stored = 0;
        std::size_t mismatches = 0;
        for (std::size_t i = 0; i < d.rays.size(); ++i) {
            const bool held = PhotonMap::holdsDeposit(map.m_positions[i]);
            stored += held ? 1 : 0;
            if (!(map.m_positions[i] == plain.positions[i])
                || (held && !(map.m_powers[i] == plain.powers[i] && map.m_directions[i] == plain.directions[i])))
                ++mismatches;
        }
        std::printf("tracing: %zu stored photons, %zu mismatches\n", stored, mismatches);
        return mismatches == 0;
    }();
    return agrees;
}

void BM_PhotonTracing(benchmark::State& state)
{
    if (!tracingAgrees()) {
        state.SkipWithError("the two sides' photons differ");
        return;
    }
    TracingData& d = tracingData();
    const ThreadScope threads(static_cast<int>(state.range(0)));
    PhotonMap map;
    for (auto _ : state) {
        Renderer::tracePhotonRays(*d.water.renderer, map, Renderer::Caustics, d.rays);
        benchmark::DoNotOptimize(map.m_positions.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.rays.size()));
}
BENCHMARK(BM_PhotonTracing)->Apply(Merix::Bench::oneAndAllThreadArguments)->Iterations(1);

void BM_PhotonTracingPlainLoop(benchmark::State& state)
{
    if (!tracingAgrees()) {
        state.SkipWithError("the two sides' photons differ");
        return;
    }
    TracingData& d = tracingData();
    const ThreadScope threads(static_cast<int>(state.range(0)));
    PlainPhotons plain;
    for (auto _ : state) {
        tracePlain(*d.water.renderer, d.rays, &plain);
        benchmark::DoNotOptimize(plain.positions.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * d.rays.size()));
}
BENCHMARK(BM_PhotonTracingPlainLoop)->Apply(Merix::Bench::oneAndAllThreadArguments)->Iterations(1);

/// A subsurface map of about 10^6 photons on the floor and the block, and 10^6 gathering points among them.
struct GatheringData
{
    GatheringData()
        : water(false)
    {
        // The map's spacing is the material's radius: about 10^6 photons over the footprint.
        Material* material = water.liquid->getMaterial();
        material->setProperty("subsurfaceRadius", 0.0022);
        water.renderer->renderCurrentFrame(0, { water.camera }, nullptr, {});
        const PhotonMap& map = water.renderer->photonMap(Renderer::Subsurface);
        std::printf("gathering: %u stored photons, support %g\n", map.numStoredPhotons(),
            map.m_kernel ? map.m_kernel->supportRadius() : 0.0);
        // Shading points where the photons rest: stored positions, moved within half the support.
        const auto half = static_cast<float>(0.5 * (map.m_kernel ? map.m_kernel->supportRadius() : 0.0));
        std::mt19937 generator(7);
        std::uniform_int_distribution<std::uint32_t> pick(0, std::max(1u, map.numStoredPhotons()) - 1);
        std::uniform_real_distribution<float> jitter(-half, half);
        points.resize(kGatherPoints);
        for (vec3f& p : points) {
            const std::uint32_t k = pick(generator);
            const vec3f base = map.numStoredPhotons() > 0 ? map.m_positions[k] : vec3f(0.0f, 0.0f, 0.0f);
            p = base + vec3f(jitter(generator), jitter(generator), 0.0f);
        }
    }

    WaterScene water;
    std::vector<vec3f> points;
};

GatheringData& gatheringData()
{
    static GatheringData data;
    return data;
}

const PhotonMap& gatheringMap()
{
    return gatheringData().water.renderer->photonMap(Renderer::Subsurface);
}

template <class Gather>
void runGathering(benchmark::State& state, std::vector<vec3f>& out, const Gather& gather)
{
    const std::vector<vec3f>& points = gatheringData().points;
    const long n = static_cast<long>(points.size());
    for (auto _ : state) {
#pragma omp parallel for schedule(static)
        for (long i = 0; i < n; ++i)
            out[static_cast<std::size_t>(i)] = gather(points[static_cast<std::size_t>(i)]);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}

vec3f gatherOurs(const PhotonMap& map, const vec3f& p)
{
    vec3f sum(0.0f, 0.0f, 0.0f);
    map.forEachPhoton(p, [&sum](const vec3f& power, const vec3f&) { sum += power; });
    return sum;
}

void BM_PhotonGathering(benchmark::State& state)
{
    gatheringData();
    const ThreadScope threads(static_cast<int>(state.range(0)));
    const PhotonMap& map = gatheringMap();
    std::vector<vec3f> out(kGatherPoints);
    runGathering(state, out, [&map](const vec3f& p) { return gatherOurs(map, p); });
}
BENCHMARK(BM_PhotonGathering)->Apply(Merix::Bench::oneAndAllThreadArguments);

#ifdef MERIX_BENCH_HAVE_NANOFLANN
using PhotonPoints = Merix::Bench::KDTreePoints;
using PhotonTree
    = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PhotonPoints>, PhotonPoints, 3>;

/// The library's result-set interface, summing the kernel-weighted power of every photon found.
struct PhotonKernelSum
{
    float radius2;
    const PhotonMap::GatheringKernel* kernel;
    const vec3f* powers;
    vec3f sum { 0.0f, 0.0f, 0.0f };
    std::size_t found = 0;

    void init() { }
    std::size_t size() const { return found; }
    bool full() const { return true; }
    float worstDist() const { return radius2; }
    bool addPoint(float d2, std::size_t i)
    {
        if (d2 < radius2) {
            sum += powers[i] * kernel->radiusAgnosticValue(std::sqrt(d2));
            ++found;
        }
        return true;
    }
};

void BM_PhotonGatheringKDTree(benchmark::State& state)
{
    gatheringData();
    const PhotonMap& map = gatheringMap();
    const ThreadScope threads(static_cast<int>(state.range(0)));
    const PhotonPoints points { map.m_positions.data(), map.numStoredPhotons() };
    PhotonTree index(3, points, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    index.buildIndex();
    const auto radius = static_cast<float>(map.m_kernel->supportRadius());
    const float radius2 = radius * radius;
    const vec3f* powers = map.m_powers.data();
    const PhotonMap::GatheringKernel* kernel = map.m_kernel.get();
    const auto gatherTree = [&](const vec3f& p) {
        PhotonKernelSum result { radius2, kernel, powers };
        const float point[3] = { p[0], p[1], p[2] };
        index.radiusSearchCustomCallback(point, result, nanoflann::SearchParams(32, 0.0f, false));
        return result.sum;
    };
    // Equal sums, up to the order of the additions.
    double difference = 0.0;
    const std::vector<vec3f>& queries = gatheringData().points;
    for (std::size_t i = 0; i < queries.size(); i += 97) {
        const vec3f a = gatherOurs(map, queries[i]);
        const vec3f b = gatherTree(queries[i]);
        for (int k = 0; k < 3; ++k)
            difference = std::max(
                difference, std::abs(static_cast<double>(a[k] - b[k])) / std::max(1.0, std::abs(double(a[k]))));
    }
    state.counters["relativeDifference"] = difference;
    if (difference > 1e-4) {
        state.SkipWithError("the two sides' sums differ");
        return;
    }
    std::vector<vec3f> out(kGatherPoints);
    runGathering(state, out, gatherTree);
}
BENCHMARK(BM_PhotonGatheringKDTree)->Apply(Merix::Bench::oneAndAllThreadArguments);
#endif

} // namespace
