// The wetting sensor's update (MeshSensor::update) on a plate of 10^5 samples under a liquid block of 10^6
// particles, the scene's BVH collider with its trees current, beside a plain OpenMP loop of radius searches of the
// k-d tree library from every sample over a tree of the liquid built outside the timing, marking the same "Current"
// and "Accumulated" flags. Before timing, the flags of the two sides are compared sample by sample.
//
// One run measures both sides interleaved, at one thread and at the OpenMP default (run it as
//   OMP_NUM_THREADS=6 OMP_WAIT_POLICY=passive OMP_PROC_BIND=close taskset -c 8-13 wetting_update_bench
// for six threads), and prints per thread count the median over 5 repetitions of each side and their ratio
// engine / reference. Each repetition is the mean of a few updates.

#include "core/objects/connection_slot_interface.h"
#include "core/objects/typed_connection_slot_impl.h"
#include "core/parallel/executable_settings.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/wait_policy.h"
#include "core/scene/collision_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/sensors/mesh_sensor.h"
#include "core/sensors/wet_map_sampling_extension.h"

#include "../spatial/kdtree_points.h"
#include "sensors/liquid_wall_support.h"
#include "spatial/rigid_collider_support.h"

#include <nanoflann.hpp>

#include <QtCore/QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace {

namespace Core = Merix::Core;
using Merix::Math::vec3f;

constexpr double kSpacing = 0.01;
constexpr int kPlateSide = 316; // about 10^5 samples
constexpr int kBlockSide = 100; // 10^6 particles
constexpr int kRepetitions = 5;
constexpr int kUpdatesPerRepetition = 3;

/// The plate's top face at z = 0, centred on the block, which stands half a spacing above it: its lowest layer
/// lies within the contact radius (1.25 spacing) of the samples under it, the next layer outside.
std::vector<vec3f> plateSamples()
{
    std::vector<vec3f> samples;
    samples.reserve(static_cast<std::size_t>(kPlateSide) * kPlateSide);
    const float offset = -0.5f * static_cast<float>(kPlateSide - kBlockSide) * static_cast<float>(kSpacing);
    for (int y = 0; y < kPlateSide; ++y)
        for (int x = 0; x < kPlateSide; ++x)
            samples.emplace_back(offset + static_cast<float>(x * kSpacing), offset + static_cast<float>(y * kSpacing),
                0.0f);
    return samples;
}

std::vector<vec3f> blockParticles()
{
    std::vector<vec3f> particles;
    particles.reserve(static_cast<std::size_t>(kBlockSide) * kBlockSide * kBlockSide);
    for (int z = 0; z < kBlockSide; ++z)
        for (int y = 0; y < kBlockSide; ++y)
            for (int x = 0; x < kBlockSide; ++x)
                particles.emplace_back(static_cast<float>((x + 0.25) * kSpacing),
                    static_cast<float>((y + 0.25) * kSpacing), static_cast<float>((z + 0.5) * kSpacing));
    return particles;
}

/// The scene of the measurement: its collider, the plate, the liquid and a wetting sensor on both.
struct WettingScene
{
    WettingScene()
        : plate(Merix::Test::makeSolid(kSpacing, 1))
        , liquid(kSpacing)
    {
        scene.setInitialized();
        Core::CollisionManager& collision = *scene.managerRoot()->simulationManager()->collisionManager();
        Core::Manager::PluginTable table;
        collision.addFactoriesToMaps(table,
            new Merix::Test::TestColliderFactory<Merix::Test::RigidCollider>(QStringLiteral("Bench collider")));
        collider = collision.createCollider(QStringLiteral("Bench collider"));
        samples = plateSamples();
        Merix::Test::fill(Merix::Test::firstCell(*plate), samples);
        const std::vector<vec3f> particles = blockParticles();
        liquid.place(particles, std::vector<float>(particles.size(), 0.0f));
        collider->subscribeObject(Core::Constants::ObjectType::ObjectParticleFluid, &liquid);
        collider->subscribeObject(Core::Constants::ObjectType::ObjectParticleRigid, plate.get());
        scene.addNodeToMap(&sensor, 0);
        Core::ConnectionSlotInterface::connect_throw(&liquid.particlesOutputSlot(), &sensor.particlesInputSlot());
        Core::ConnectionSlotInterface::connect_throw(&plate->triangleMeshOutputSlot(), &sensor.rigidSlot());
    }
    ~WettingScene()
    {
        sensor.rigidSlot().deleteAllConnections(false);
        sensor.particlesInputSlot().deleteAllConnections(false);
        scene.removeNodeFromMap(sensor.uniqueID());
    }
    void update() { sensor.update(&scene.sceneState(), 0.0); }
    Core::WetMapSamplingExtension& record() const
    {
        return *Merix::Test::firstCell(*plate)->findComponent<Core::WetMapSamplingExtension>();
    }

    Core::Scene scene;
    Core::Collider* collider = nullptr;
    std::unique_ptr<Core::SphRigid> plate;
    Merix::Test::PlacedLiquid liquid;
    Core::MeshSensor sensor { nullptr };
    std::vector<vec3f> samples;
};

using KDTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Merix::Bench::KDTreePoints>,
    Merix::Bench::KDTreePoints, 3>;

/// The reference: the samples' flags from radius searches over a prebuilt tree of the liquid.
struct Reference
{
    Reference(const std::vector<vec3f>& plate, const vec3f* liquid, std::size_t count)
        : samples(plate)
        , points { liquid, count }
        , tree(3, points, nanoflann::KDTreeSingleIndexAdaptorParams(10))
        , current(plate.size(), 0)
        , accumulated(plate.size(), 0)
    {
        tree.buildIndex();
    }
    void update()
    {
        const auto radius = static_cast<float>(1.25 * kSpacing);
        const float radius2 = radius * radius;
        const long count = static_cast<long>(samples.size());
        std::memset(current.data(), 0, current.size());
#pragma omp parallel
        {
            std::vector<std::pair<std::uint32_t, float>> matches;
            nanoflann::SearchParams params(32, 0.0f, false);
#pragma omp for schedule(dynamic, 256)
            for (long i = 0; i < count; ++i) {
                const float query[3] = { samples[i][0], samples[i][1], samples[i][2] };
                if (tree.radiusSearch(query, radius2, matches, params) > 0) {
                    current[i] = 1;
                    accumulated[i] = 1;
                }
            }
        }
    }

    const std::vector<vec3f>& samples;
    Merix::Bench::KDTreePoints points;
    KDTree tree;
    std::vector<char> current;
    std::vector<char> accumulated;
};

template <class F>
double secondsPerCall(const F& call)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kUpdatesPerRepetition; ++i)
        call();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / kUpdatesPerRepetition;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// The engine's flags beside the reference's; the number of samples that differ.
std::size_t differences(const WettingScene& setup, const Reference& reference)
{
    const Core::WetMapSamplingExtension& record = setup.record();
    std::size_t count = 0;
    for (std::size_t i = 0; i < setup.samples.size(); ++i)
        if (record.m_current.data()[i] != (reference.current[i] != 0)
            || record.m_accumulated.data()[i] != (reference.accumulated[i] != 0))
            ++count;
    return count;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    QCoreApplication application(argc, argv);
    Core::ExecutableSettings::Instance()->init(true);
    const int defaultThreads = Core::OMP::get_max_threads();

    WettingScene setup;
    // The first update builds the collider's trees; later ones find them current.
    setup.update();
    // The collider has sorted both sides' particles into its trees' order: the reference reads them as they are.
    const auto* positions = setup.liquid.particlesConst()->getTypedBuffer<vec3f>("Position");
    const auto* samplePositions
        = Merix::Test::firstCell(*setup.plate)->particlesConst()->getTypedBuffer<vec3f>("Position");
    setup.samples.assign(samplePositions->typedData(), samplePositions->typedData() + samplePositions->size());
    Reference reference(setup.samples, positions->typedData(), setup.liquid.getNumParticles());
    reference.update();
    const std::size_t wet = static_cast<std::size_t>(std::count(reference.current.begin(), reference.current.end(), 1));
    const std::size_t differing = differences(setup, reference);
    const bool* engineCurrent = setup.record().m_current.data();
    const auto engineWet = static_cast<std::size_t>(std::count(engineCurrent, engineCurrent + setup.samples.size(), true));
    std::printf("plate %zu samples, liquid %zu particles, %zu samples wet (engine %zu); samples whose flags "
                "differ: %zu\n",
        setup.samples.size(), setup.liquid.getNumParticles(), wet, engineWet, differing);
    if (differing != 0 || wet == 0) {
        std::printf("the engine's flags are not the reference's: no timing\n");
        return 1;
    }

    std::vector<int> threadCounts { 1 };
    if (defaultThreads > 1)
        threadCounts.push_back(defaultThreads);
    for (const int threads : threadCounts) {
        Core::OMP::set_num_threads(threads);
        std::vector<double> engine;
        std::vector<double> plain;
        for (int r = 0; r < kRepetitions; ++r) {
            engine.push_back(secondsPerCall([&setup] { setup.update(); }));
            plain.push_back(secondsPerCall([&reference] { reference.update(); }));
        }
        std::printf("threads %d: engine", threads);
        for (const double t : engine)
            std::printf(" %.2f", 1e3 * t);
        std::printf(" ms, reference");
        for (const double t : plain)
            std::printf(" %.2f", 1e3 * t);
        const double ratio = median(engine) / median(plain);
        std::printf(" ms; medians %.2f / %.2f ms, engine / reference %.2f\n", 1e3 * median(engine),
            1e3 * median(plain), ratio);
    }
    Core::OMP::set_num_threads(defaultThreads);
    return 0;
}
