// The evaporation step's first pass against a plain loop, at one thread and at six: 10^6 particles of a liquid at
// its free surface inside one air box, each losing area × factor of its mass;
// - EvaporationSolver::integrateEvaporation (no collider: the surface detection is skipped, the liquid's columns
//   hold the flags and areas), whose work is the first pass over the particles,
// - beside the same box test, factor and mass update (the mass and its remainder below the last place) as a plain
//   OpenMP loop over std::vector columns.
// Both sides produce the same masses (checked before timing); each iteration times ours and the reference in turn,
// and the counter "ratio" is ours / reference.

#include "core/objects/connection_slot_interface.h"
#include "core/parallel/omp_wrappers.h"
#include "core/solvers/sph_liquid_solver.h"
#include "core/solvers/thermodynamics/air.h"
#include "core/solvers/thermodynamics/evaporation_solver.h"
#include "core/utility/obb.h"

#include "solvers/sph_engine_support.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace EvaporationBench {

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Math::vec3f;

constexpr std::size_t kCount = 1000000;
constexpr float kArea = 1e-6f;

class SurfaceLiquid : public Core::SphLiquidSolver
{
public:
    SurfaceLiquid()
    {
        m_objectMask = 0x0B;
        setSpacing(0.001);
        setMass();
        setCohesionModel(CohesionModel::None);
    }
    void place(std::size_t count)
    {
        addSimulationBuffers();
        resizeParticlesVector(count, false);
        const auto side = static_cast<std::size_t>(std::cbrt(static_cast<double>(count))) + 1;
        for (std::size_t i = 0; i < count; ++i) {
            m_positions[i] = vec3f(static_cast<float>(i % side), static_cast<float>((i / side) % side),
                                 static_cast<float>(i / (side * side)))
                * 0.001f;
            m_flags[i] = i % 97 == 0 ? 2 : 0;
        }
    }
};

struct Block
{
    Block()
    {
        Core::ConnectionSlotInterface::connect_throw(&air.airOutputSlot(), &liquid.airInputSlot());
        // The box holds three quarters of the particles.
        air.setBoxes({ Core::OBB(Core::AABB(vec3f(-1.0f, -1.0f, -1.0f), vec3f(1.0f, 1.0f, 0.075f))) });
        liquid.place(kCount);
        Core::BufferSet& set = liquid.particleColumns();
        liquid.setPerformEvaporation(true);
        liquid.evaporationSolver()->prepareForSimulation();
        set.setBufferEnabled(set.findBuffer("isOnSurface"), true);
        bool* surface = set.getTypedBuffer<bool>("isOnSurface")->typedData();
        float* areas = set.getTypedBuffer<float>("surfaceArea")->typedData();
        for (std::size_t i = 0; i < kCount; ++i) {
            surface[i] = i % 3 != 0;
            areas[i] = surface[i] ? kArea : 0.0f;
        }
        const std::uint8_t* flags = liquid.particleStates();
        const vec3f* x = liquid.positionRef().data();
        onSurface.assign(surface, surface + kCount);
        areaColumn.assign(areas, areas + kCount);
        flagColumn.assign(flags, flags + kCount);
        positions.assign(x, x + kCount);
        masses.assign(kCount, static_cast<float>(liquid.mass()));
        remainders.assign(kCount, 0.0f);
        box = air.boxes().front();
    }
    float* engineMasses()
    {
        return liquid.particleColumns().getTypedBuffer<float>("evaporation_mass")->typedData();
    }
    float* engineRemainders()
    {
        return liquid.particleColumns().getTypedBuffer<float>("evaporation_mass_remainder")->typedData();
    }
    /// The reference: the same arithmetic over plain columns; returns the evaporated mass.
    double reference(double factor)
    {
        const auto n = static_cast<std::int64_t>(kCount);
        double total = 0.0;
#pragma omp parallel for schedule(guided, 1) reduction(+ : total)
        for (std::int64_t i = 0; i < n; ++i) {
            const std::uint8_t f = flagColumn[i];
            if (!onSurface[i] || f == 1 || (f & 0x42) != 0 || !box.contains(positions[i]))
                continue;
            const double m = static_cast<double>(areaColumn[i]) * factor;
            // The mass shows the loss rounded to single precision, the remainder what the rounding left out.
            const double left = static_cast<double>(masses[i]) - static_cast<double>(remainders[i]) - m;
            masses[i] = static_cast<float>(left);
            remainders[i] = masses[i] < 0.0f ? 0.0f : static_cast<float>(static_cast<double>(masses[i]) - left);
            total += m;
        }
        return total;
    }

    Merix::Test::NeighborPoolScope pools;
    Core::Air air { nullptr };
    SurfaceLiquid liquid;
    std::vector<char> onSurface;
    std::vector<float> areaColumn;
    std::vector<std::uint8_t> flagColumn;
    std::vector<vec3f> positions;
    std::vector<float> masses;
    std::vector<float> remainders;
    Core::OBB box;
};

Block& block()
{
    static Block instance;
    return instance;
}

void firstPass(benchmark::State& state)
{
    Core::OMP::set_num_threads(static_cast<int>(state.range(0)));
    Block& b = block();
    Core::EvaporationSolver& evaporation = *b.liquid.evaporationSolver();
    constexpr double kStep = 1e-3;
    evaporation.preprocessEvaporationFactors(kStep);
    const double factor = evaporation.evaporationFactor(0, 25.0);
    // Equal results first.
    evaporation.integrateEvaporation(kStep);
    b.reference(factor);
    const float* ours = b.engineMasses();
    const float* ourRemainders = b.engineRemainders();
    for (std::size_t i = 0; i < kCount; ++i)
        if (ours[i] != b.masses[i] || ourRemainders[i] != b.remainders[i]) {
            std::fprintf(stderr, "particle %zu: %.9g and %.9g, the reference %.9g and %.9g\n", i, ours[i],
                ourRemainders[i], b.masses[i], b.remainders[i]);
            std::exit(1);
        }
    double oursSeconds = 0.0;
    double referenceSeconds = 0.0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        evaporation.integrateEvaporation(kStep);
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(b.reference(factor));
        const auto t2 = std::chrono::steady_clock::now();
        oursSeconds += std::chrono::duration<double>(t1 - t0).count();
        referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["ours_ms"] = 1e3 * oursSeconds / static_cast<double>(state.iterations());
    state.counters["reference_ms"] = 1e3 * referenceSeconds / static_cast<double>(state.iterations());
    state.counters["ratio"] = oursSeconds / referenceSeconds;
}

BENCHMARK(firstPass)->Arg(1)->Arg(6)->Repetitions(5)->DisplayAggregatesOnly(true)->UseRealTime()->Unit(
    benchmark::kMillisecond);

} // namespace

} // namespace EvaporationBench
