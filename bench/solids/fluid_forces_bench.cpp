// The liquids' forces on a two-way coupled solid: ten plates of 100 x 100 boundary particles (10^5) inside a liquid
// block of 100^3 particles at the same spacing (reach two spacings), each plate between two liquid layers, at one
// thread and at every core. The rigid manager's sums over the collider's trees beside a plain OpenMP loop over the
// boundary particles that finds each one's liquid neighbours with the k-d tree library's radius searches in a prebuilt
// index and calls the same pair force. Before timing, the two must agree to 1e-4 relative.

#include "core/objects/plugin_factory.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/scene/collision_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/virtual_wall_layer.h"
#include "core/spatial/bvh_collider.h"
#include "core/steps/particle_world_state.h"

#include "../buffers/bench_threads.h"
#include "../spatial/kdtree_points.h"
#include "bench_plate_scene.h"

#include <benchmark/benchmark.h>

#ifdef MERIX_BENCH_HAVE_NANOFLANN
#include <nanoflann.hpp>
#endif

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
using Merix::Bench::threadArgumentsWithMinimum;
namespace Core = Merix::Core;
using Merix::Math::vec3d;
using Merix::Math::vec3f;

constexpr int kLiquidSide = 100; // 10^6 liquid particles
constexpr int kPlateSide = 100;
constexpr int kPlates = 10; // 10^5 boundary particles
constexpr double kSpacing = 0.01;

/// The plate's plug-in name and spacing.
struct ForcePlate
{
    static constexpr const char* kName = "Bench plate";
    static constexpr double kPlateSpacing = kSpacing;
};
using PlateFactory = Merix::Bench::PlateFactory<ForcePlate>;
using Merix::Bench::BenchCollider;
using Merix::Bench::BenchColliderFactory;

/// A resting liquid block under one pressure, outside the scene's lists.
class BlockLiquid : public Core::SphLiquidSolver
{
public:
    BlockLiquid()
    {
        m_objectMask = 0x0B;
        setUniqueID(500);
        setSpacing(kSpacing);
        setNoBoundaryGap(false);
        setMass();
        setCohesionModel(CohesionModel::None);
        const std::size_t n = static_cast<std::size_t>(kLiquidSide) * kLiquidSide * kLiquidSide;
        resizeParticlesVector(n, false);
        unsigned int* ids = particleColumns().getTypedBuffer<unsigned int>("ID")->typedData();
        std::size_t i = 0;
        const auto s = static_cast<float>(kSpacing);
        for (int z = 0; z < kLiquidSide; ++z)
            for (int y = 0; y < kLiquidSide; ++y)
                for (int x = 0; x < kLiquidSide; ++x, ++i) {
                    m_positions[i]
                        = vec3f(static_cast<float>(x) * s, static_cast<float>(y) * s, static_cast<float>(z) * s);
                    m_velocities[i] = vec3f(0.0f, 0.0f, 0.0f);
                    m_flags[i] = 0;
                    m_pressures[i] = 1000.0f + static_cast<float>(z);
                    ids[i] = static_cast<unsigned int>(i);
                }
        setSortingConsistentWithCollider(false, false);
    }
    void prepareStep()
    {
        preprocess();
        Core::ParticleWorldState state;
        if (std::unique_ptr<ParallelUtils::AbstractQueue> list = fillViscosityBuffer(state))
            list->execute();
    }
};

struct ForceScene
{
    ForceScene()
    {
        Core::SimulationManager& simulation = *scene.managerRoot()->simulationManager();
        rigids = simulation.rigidManager();
        Core::Manager::PluginTable table;
        simulation.collisionManager()->addFactoriesToMaps(table, new BenchColliderFactory);
        collider = static_cast<BenchCollider*>(
            simulation.collisionManager()->createCollider(QStringLiteral("Bench collider")));
        rigids->registerFactory<PlateFactory>(table);
        solid = static_cast<Core::SphRigid*>(rigids->createObject(QStringLiteral("Bench plate"), QString()));
        solid->setLinearVelocity(vec3d(0.0, 0.1, 0.0));
        cell = solid->getUniformSamplingForLevel(0)->getSubsampling(0);

        Core::BufferSet& set = *cell->particles();
        set.resize(static_cast<std::size_t>(kPlates) * kPlateSide * kPlateSide);
        vec3f* world = set.getTypedBuffer<vec3f>("Position")->typedData();
        vec3f* local = set.getTypedBuffer<vec3f>("objectSpacePosition")->typedData();
        unsigned int* ids = set.getTypedBuffer<unsigned int>("ID")->typedData();
        const auto s = static_cast<float>(kSpacing);
        std::size_t i = 0;
        for (int plate = 0; plate < kPlates; ++plate)
            for (int y = 0; y < kPlateSide; ++y)
                for (int x = 0; x < kPlateSide; ++x, ++i) {
                    world[i] = local[i] = vec3f(static_cast<float>(x) * s, static_cast<float>(y) * s,
                        (static_cast<float>(10 * plate) + 4.5f) * s);
                    ids[i] = static_cast<unsigned int>(i);
                }
        cell->setSortingConsistentWithCollider(false, false);

        collider->subscribeObject(Core::Constants::ObjectType::ObjectParticleFluid, &liquid);
        cell->updateQueryFlags();
        cell->attachRequiredBuffers();
        liquid.prepareStep();
        collider->updateActiveRigidSamplings(Core::Collider::kSimulationMask);
        collider->constructGrid(0.0, false);
    }

    Core::Scene scene;
    Core::RigidManager* rigids = nullptr;
    BenchCollider* collider = nullptr;
    Core::SphRigid* solid = nullptr;
    Core::RigidParticleSubsampling* cell = nullptr;
    BlockLiquid liquid;
};

ForceScene& forceScene()
{
    static ForceScene* instance = new ForceScene; // left to the process: the scene outlives the benchmarks
    return *instance;
}

void BM_FluidForcesOnRigids(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    ForceScene& s = forceScene();
    for (auto _ : state) {
        s.rigids->computeFluidForcesActingOnRigids();
        benchmark::DoNotOptimize(s.cell->forces());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(s.cell->getNumParticles()));
}

#ifdef MERIX_BENCH_HAVE_NANOFLANN
using PointCloud = Merix::Bench::KDTreePoints;
using KDTree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, PointCloud>, PointCloud, 3,
    std::uint32_t>;

/// Every boundary particle's force from the liquid particles strictly within reach.
void kdTreeForces(const KDTree& index, ForceScene& s, float reach, float areaRatio, vec3f* forces)
{
    const vec3f* points = s.cell->particlesConst()->getTypedBuffer<vec3f>("Position")->typedData();
    const long n = static_cast<long>(s.cell->getNumParticles());
    const Merix::Core::VirtualWallLayer layer = Merix::Core::VirtualWallLayer::of(
        *s.cell, static_cast<float>(s.liquid.rigidSpacing()), s.liquid.dimensionExponent());
#pragma omp parallel
    {
        std::vector<std::pair<std::uint32_t, float>> matches;
        nanoflann::SearchParams params;
        params.sorted = false;
#pragma omp for schedule(dynamic, 512)
        for (long i = 0; i < n; ++i) {
            const vec3d u = s.solid->pointVelocity(vec3d(points[i][0], points[i][1], points[i][2]));
            const vec3f velocity(static_cast<float>(u[0]), static_cast<float>(u[1]), static_cast<float>(u[2]));
            const float query[3] = { points[i][0], points[i][1], points[i][2] };
            index.radiusSearch(query, reach * reach, matches, params);
            vec3f sum(0.0f, 0.0f, 0.0f);
            for (const auto& match : matches) {
                vec3f p(0.0f, 0.0f, 0.0f);
                vec3f f(0.0f, 0.0f, 0.0f);
                vec3f a(0.0f, 0.0f, 0.0f);
                s.liquid.computeRigidForce(
                    s.cell, static_cast<unsigned int>(i), velocity, match.first, areaRatio, layer, p, f, a);
                sum = ((p + f) + a) + sum;
            }
            forces[i] = sum;
        }
    }
}

void BM_KDTreeFluidForcesBaseline(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    ForceScene& s = forceScene();
    const vec3f* liquidPoints = s.liquid.particleColumns().getTypedBuffer<vec3f>("Position")->typedData();
    const PointCloud cloud { liquidPoints, s.liquid.getNumParticles() };
    KDTree index(3, cloud, nanoflann::KDTreeSingleIndexAdaptorParams(10));
    index.buildIndex();
    const std::size_t n = s.cell->getNumParticles();
    std::vector<vec3f> forces(n);
    const float reach = std::max(s.cell->neighborQueryRadius(), s.liquid.neighborQueryRadius());
    kdTreeForces(index, s, reach, 1.0f, forces.data());
    s.rigids->computeFluidForcesActingOnRigids();
    double largest = 0.0;
    for (std::size_t i = 0; i < n; ++i)
        largest = std::max(largest, static_cast<double>(forces[i].length()));
    for (std::size_t i = 0; i < n; ++i)
        if ((forces[i] - s.cell->forces()[i]).length() > 1e-4 * largest) {
            state.SkipWithError("the two sides computed different forces");
            return;
        }
    for (auto _ : state) {
        kdTreeForces(index, s, reach, 1.0f, forces.data());
        benchmark::DoNotOptimize(forces.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
#endif

void arguments(benchmark::internal::Benchmark* benchmark)
{
    threadArgumentsWithMinimum(benchmark);
    benchmark->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_FluidForcesOnRigids)->Apply(arguments);
#ifdef MERIX_BENCH_HAVE_NANOFLANN
BENCHMARK(BM_KDTreeFluidForcesBaseline)->Apply(arguments);
#endif

} // namespace
