// The film step of a solid: a plate of 1000 x 1000 boundary particles (10^6) with film, 10^5 liquid particles of an
// evaporating main liquid one spacing above a tenth of it, one air object around all, at one thread and at every
// core. The solid's integrateFilm beside its parts written plainly: the collider's neighbour-less pass over the
// same query object counting the pairs within reach, then OpenMP loops over std::vector<float> doing the
// evaporation and the sum.

#include "core/objects/connection_slot_interface.h"
#include "core/objects/plugin_factory.h"
#include "core/parallel/omp_wrappers.h"
#include "core/scene/collision_manager.h"
#include "core/scene/manager_root.h"
#include "core/scene/scene.h"
#include "core/scene/simulation_manager.h"
#include "core/solids/rigid_manager.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/sph_rigid.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/solvers/merix_solver.h"
#include "core/solvers/sph_engine.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/solvers/thermodynamics/evaporation_solver.h"
#include "core/spatial/bvh_collider.h"
#include "core/utility/obb.h"

#include "../buffers/bench_threads.h"
#include "bench_plate_scene.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
using Merix::Bench::threadArgumentsWithMinimum;
namespace Core = Merix::Core;
using Merix::Math::vec3f;

constexpr int kPlateSide = 1000; // 10^6 boundary particles
constexpr int kLiquidRows = 100; // 10^5 liquid particles over a tenth of the plate
constexpr double kSpacing = 0.01;
constexpr double kStep = 0.001;

/// The plate's plug-in name and spacing.
struct FilmPlate
{
    static constexpr const char* kName = "Film plate";
    static constexpr double kPlateSpacing = kSpacing;
};
using PlateFactory = Merix::Bench::PlateFactory<FilmPlate>;
using Merix::Bench::BenchCollider;
using Merix::Bench::BenchColliderFactory;

/// The resting liquid strip, outside the scene's lists.
class StripLiquid : public Core::MerixSolver
{
public:
    StripLiquid()
        : MerixSolver(nullptr)
    {
        setUniqueID(500);
        setSpacing(kSpacing);
        setNoBoundaryGap(false);
        resizeParticlesVector(static_cast<std::size_t>(kLiquidRows) * kPlateSide, false);
        unsigned int* ids = particleColumns().getTypedBuffer<unsigned int>("ID")->typedData();
        const auto s = static_cast<float>(kSpacing);
        std::size_t i = 0;
        for (int y = 0; y < kLiquidRows; ++y)
            for (int x = 0; x < kPlateSide; ++x, ++i) {
                m_positions[i] = vec3f(static_cast<float>(x) * s, static_cast<float>(y) * s, s);
                m_flags[i] = 0;
                ids[i] = static_cast<unsigned int>(i);
            }
        setSortingConsistentWithCollider(false, false);
    }
};

using CountVisitor = Core::SPHEngine::NeighborlessQuery::ParticleVisitor<unsigned char, int>;
using CountNeighborVisitor = Core::SPHEngine::NeighborlessQuery::NeighborVisitor<unsigned char, int>;

struct FilmScene
{
    FilmScene()
    {
        Core::SimulationManager& simulation = *scene.managerRoot()->simulationManager();
        Core::Manager::PluginTable table;
        simulation.collisionManager()->addFactoriesToMaps(table, new BenchColliderFactory);
        collider = static_cast<BenchCollider*>(
            simulation.collisionManager()->createCollider(QStringLiteral("Bench collider")));
        simulation.rigidManager()->registerFactory<PlateFactory>(table);
        solid = static_cast<Core::SphRigid*>(
            simulation.rigidManager()->createObject(QStringLiteral("Film plate"), QString()));
        // The film step finds the collider through the solid's scene.
        scene.addNodeToMap(solid, 0);
        Core::ConnectionSlotInterface::connect_throw(&air.airOutputSlot(), &liquid.airInputSlot());
        liquid.setPerformEvaporation(true);
        liquid.evaporationSolver()->prepareForSimulation();
        Core::ConnectionSlotInterface::connect_throw(
            &liquid.particleSpacingOutputSlot(), &solid->particleSpacingInputSlot());
        const auto side = static_cast<float>(kSpacing * kPlateSide);
        air.setBoxes({ Core::OBB(Core::AABB(vec3f(-1.0f, -1.0f, -1.0f), vec3f(side + 1.0f, side + 1.0f, 1.0f))) });

        cell = solid->getUniformSamplingForLevel(0)->getSubsampling(0);
        Core::BufferSet& set = *cell->particles();
        set.resize(static_cast<std::size_t>(kPlateSide) * kPlateSide);
        vec3f* world = set.getTypedBuffer<vec3f>("Position")->typedData();
        vec3f* local = set.getTypedBuffer<vec3f>("objectSpacePosition")->typedData();
        unsigned int* ids = set.getTypedBuffer<unsigned int>("ID")->typedData();
        const auto s = static_cast<float>(kSpacing);
        std::size_t i = 0;
        for (int y = 0; y < kPlateSide; ++y)
            for (int x = 0; x < kPlateSide; ++x, ++i) {
                world[i] = local[i] = vec3f(static_cast<float>(x) * s, static_cast<float>(y) * s, 0.0f);
                ids[i] = static_cast<unsigned int>(i);
            }
        cell->setSortingConsistentWithCollider(false, false);
        solid->setDirtyParticleSampling(false);
        solid->setFilmMax(1.0);
        solid->updateMassBuffers();
        collider->subscribeObject(Core::Constants::ObjectType::ObjectParticleFluid, &liquid);
        collider->updateActiveRigidSamplings(Core::Collider::kSimulationMask);
        collider->constructGrid(0.0, false);
        // Large films against a small loss per step keep the work of every iteration the same.
        std::fill(cell->filmMasses(), cell->filmMasses() + cell->getNumParticles(), 1.0f);
        float* kernelSums = cell->kernelSums();
        for (std::size_t p = 0; p < cell->getNumParticles(); ++p)
            kernelSums[p] = std::max(kernelSums[p], 1.0f);
    }

    Core::Scene scene;
    BenchCollider* collider = nullptr;
    Core::SphRigid* solid = nullptr;
    Core::RigidParticleSubsampling* cell = nullptr;
    StripLiquid liquid;
    Core::Air air { nullptr };
};

FilmScene& filmScene()
{
    static FilmScene* instance = new FilmScene; // left to the process: the scene outlives the benchmarks
    return *instance;
}

void BM_IntegrateFilm(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    FilmScene& f = filmScene();
    for (auto _ : state) {
        f.solid->integrateFilm(kStep);
        benchmark::DoNotOptimize(f.cell->filmMasses());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(f.cell->getNumParticles()));
}

/// The same work written plainly: the pairs within reach counted by the collider's pass, then the evaporation and
/// the sum over plain vectors.
void BM_FilmPartsPlain(benchmark::State& state)
{
    const DefaultThreads threads(static_cast<int>(state.range(0)));
    FilmScene& f = filmScene();
    const std::size_t n = f.cell->getNumParticles();
    std::vector<float> film(f.cell->filmMasses(), f.cell->filmMasses() + n);
    std::vector<float> kernelSums(f.cell->kernelSums(), f.cell->kernelSums() + n);
    std::vector<vec3f> positions(f.cell->positionRef().data(), f.cell->positionRef().data() + n);
    // The wet flags of one film step stand for the ones the plain form would write.
    f.solid->integrateFilm(kStep);
    std::vector<std::uint8_t> wet(f.cell->hasFluidNeighbors(), f.cell->hasFluidNeighbors() + n);
    Core::EvaporationSolver& evaporation = *f.liquid.evaporationSolver();
    const double area = 0.785 * kSpacing * kSpacing;
    const Core::BVHNode* node = f.collider->findNodeForRigid(f.solid);
    if (!node) {
        state.SkipWithError("the collider holds no node for the plate");
        return;
    }
    for (auto _ : state) {
        evaporation.preprocessEvaporationFactors(kStep);
        std::atomic<std::uint64_t> pairs { 0 };
        {
            Core::SPHEngine::QueryObject query;
            query.initialize(f.collider, node, 0xFFFFFFFFu);
            auto queue = Core::SPHEngine::createQueue([](int) { return 0; }, Core::OMP::get_max_threads());
            Core::SPHEngine::NeighborlessQuery::queueProcessParticles<unsigned char>(
                *queue, query, [&pairs](const CountVisitor& v) {
                    std::uint64_t mine = 0;
                    v.forNeighbors({ 0x08u, 0x01u }, [&mine](const CountNeighborVisitor& nv) {
                        nv.processSphNeighborsSingle(
                            [&mine](const unsigned char&, std::uint32_t, std::uint32_t) { ++mine; });
                    });
                    pairs.fetch_add(mine, std::memory_order_relaxed);
                });
            queue->execute();
        }
        const auto count = static_cast<long>(n);
        const double factor = evaporation.evaporationFactor(0, 25.0);
#pragma omp parallel for schedule(static)
        for (long p = 0; p < count; ++p) {
            if (wet[p] != 0 || !f.air.isInside(positions[p]) || film[p] == 0.0f)
                continue;
            film[p] = static_cast<float>(
                std::max(static_cast<double>(film[p]) - factor * area / static_cast<double>(kernelSums[p]), 0.0));
        }
        float total = 0.0f;
#pragma omp parallel for schedule(static) reduction(+ : total)
        for (long p = 0; p < count; ++p)
            total += film[p];
        benchmark::DoNotOptimize(total);
        benchmark::DoNotOptimize(pairs.load());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void arguments(benchmark::internal::Benchmark* benchmark)
{
    threadArgumentsWithMinimum(benchmark);
    benchmark->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_IntegrateFilm)->Apply(arguments);
BENCHMARK(BM_FilmPartsPlain)->Apply(arguments);

} // namespace
