// One iteration of the coupled implicit heat-conduction solve against the same conjugate-gradient iteration written
// plainly, at one thread and at six: a closed liquid of 10^6 particles (jittered cubic lattice, spacing 0.01, cubic
// spline, about 30 neighbours within the support) beside a closed solid volume of 2×10^5 particles (a 100 × 100 × 20
// slab on top of it, its own jittered lattice), hot against cold, lists stored per particle (own particles, and one
// external group of the other object near the interface), a step ten times the explicit limit;
// - ThermoSolver::solveImplicit with the iteration limits at 1: one MultiphaseCgSolver<float, ThermoSolver>
//   solverIteration over both solvers (the product through each kind's inline row),
// - beside the same iteration as plain OpenMP loops over one std::vector column per vector (liquid, then solid) and
//   CSR std::vector lists (per particle the own-kind neighbours, then the other kind's): the same float rows
//   (Σ F ΔT G per group times the effective conductivity, divided by ρ₀ c in double, x − dt·rate) and the same
//   double sums and float updates.
// Both start from the engine's assembled system; x, r and p after one iteration are compared before timing. Each
// benchmark iteration restores that start on both sides (untimed), then times ours and the reference in turn; the
// counter "ratio" is ours / reference, and each thread count runs five repetitions (median among the aggregates).

#include "core/parallel/omp_wrappers.h"
#include "core/solvers/krylov/multiphase_cg_solver.h"
#include "core/solvers/thermodynamics/sph_thermodynamic_models.h"
#include "core/solvers/thermodynamics/thermo_solver.h"
#include "core/solvers/thermodynamics/thermo_solver_fluid.h"
#include "core/solvers/thermodynamics/thermo_solver_solid_volume.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/math/sph_kernel.h"

#include "../buffers/bench_threads.h"
#include "jittered_lattice.h"
#include "solvers/solid_volume_support.h"
#include "solvers/sph_engine_support.h"
#include "solvers/stored_lists_liquid.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace ImplicitThermalBench {

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Core::ThermoSolver;
using Math::vec3f;
using Type = Core::ThermoEnums::ThermodynamicSystemType;

constexpr int kSide = 100;
constexpr int kSolidLayers = 20;
constexpr float kSpacing = 0.01f;

/// Stores a particle's lists as the collider would: its own neighbours, then one fluid group of `other`.
template <class Solver>
void storeLists(Solver& solver, std::size_t i, const std::vector<std::uint32_t>& own,
    const Core::ParticleColliderInterface* other, const std::vector<std::uint32_t>& external)
{
    Core::NeighborIndices& record = solver.ownNeighbors()[i];
    record.reserve(own.size());
    for (const std::uint32_t j : own)
        record.push_back(j);
    Core::ExternalNeighborInfo& info = solver.externalNeighbors()[i];
    if (!external.empty()) {
        info.openGroup(other, false);
        for (const std::uint32_t j : external)
            info.append(j);
    }
    record.finalizeNeighbors(&info);
}

class Liquid : public Merix::Test::StoredLists::TestLiquid
{
public:
    Liquid()
        : TestLiquid(kSpacing, 1)
    { }
    std::vector<Core::NeighborIndices>& ownNeighbors() { return m_ownNeighbors; }
    std::vector<Core::ExternalNeighborInfo>& externalNeighbors() { return m_externalNeighbors; }
    ThermoSolver& thermo() { return *thermoSolverFluid(); }
};

class Solid : public Merix::Test::StoredLists::WithStoredLists<Merix::Test::TestSolid>
{
public:
    Solid()
        : WithStoredLists(kSpacing)
    {
        setUniqueID(20);
    }
    void setUp(const std::vector<vec3f>& points, float t)
    {
        setThermodynamicSystemType(Type::Closed);
        fill(points.size(), 1.0f, t);
        for (std::size_t i = 0; i < points.size(); ++i) {
            m_positions[i] = points[i];
            m_objectSpacePositions[i] = points[i];
        }
        clearLists();
        setNumUnscriptedParticles(points.size());
    }
    std::vector<Core::NeighborIndices>& ownNeighbors() { return m_ownNeighbors; }
    std::vector<Core::ExternalNeighborInfo>& externalNeighbors() { return m_externalNeighbors; }
    ThermoSolver& thermoSolver() { return thermo(); }
};

/// The CG vectors of the plain iteration, liquid first, then solid.
struct PlainVectors
{
    std::vector<float> x, r, p, ap;
};

struct Scene
{
    Scene()
    {
        const std::size_t liquidCount = static_cast<std::size_t>(kSide) * kSide * kSide;
        std::vector<vec3f> water(liquidCount);
        Merix::Bench::fillJitteredLattice(water.data(), kSide, kSpacing);
        // The slab: a jittered lattice of 100 × 100 × 20 on top of the liquid, one spacing above its top layer.
        std::vector<vec3f> block(static_cast<std::size_t>(kSide) * kSide * kSolidLayers);
        {
            std::vector<vec3f> cube(liquidCount);
            Merix::Bench::fillJitteredLattice(cube.data(), kSide, kSpacing, 11);
            for (std::size_t i = 0; i < block.size(); ++i)
                block[i] = cube[i] + vec3f(0.0f, 0.0f, static_cast<float>(kSide) * kSpacing);
        }
        liquidCount_ = liquidCount;
        count = liquidCount + block.size();

        liquid.place(water);
        liquid.setThermodynamicSystemType(Type::Closed);
        float* tl = liquid.thermo().temperatures().data();
        for (std::size_t i = 0; i < liquidCount; ++i)
            tl[i] = 20.0f + 10.0f * std::sin(water[i][0] * 40.0f) * std::cos(water[i][1] * 30.0f) + 30.0f * water[i][2];
        liquid.setNumUnscriptedParticles(liquidCount);
        solid.setUp(block, 90.0f);

        // Neighbours by a grid of support-sized cells over both objects.
        positions = water;
        positions.insert(positions.end(), block.begin(), block.end());
        const float support = static_cast<float>(liquid.cubicSplineKernels().own().supportRadius());
        const int nx = static_cast<int>(std::ceil(1.05f * kSide * kSpacing / support)) + 1;
        const int nz = static_cast<int>(std::ceil(1.05f * (kSide + kSolidLayers) * kSpacing / support)) + 1;
        const auto cellOf = [&](const vec3f& p, int axis) {
            return std::clamp(
                static_cast<int>(std::floor((p[axis] + 0.5f * kSpacing) / support)), 0, (axis == 2 ? nz : nx) - 1);
        };
        const auto cellIndex = [&](int x, int y, int z) { return static_cast<std::size_t>((z * nx + y) * nx + x); };
        std::vector<std::uint32_t> cellStart(static_cast<std::size_t>(nx) * nx * nz + 1, 0);
        for (const vec3f& p : positions)
            ++cellStart[cellIndex(cellOf(p, 0), cellOf(p, 1), cellOf(p, 2)) + 1];
        for (std::size_t c = 1; c < cellStart.size(); ++c)
            cellStart[c] += cellStart[c - 1];
        std::vector<std::uint32_t> fillAt(cellStart.begin(), cellStart.end() - 1);
        std::vector<std::uint32_t> sorted(count);
        for (std::size_t i = 0; i < count; ++i) {
            const vec3f& p = positions[i];
            sorted[fillAt[cellIndex(cellOf(p, 0), cellOf(p, 1), cellOf(p, 2))]++] = static_cast<std::uint32_t>(i);
        }

        offsets.assign(1, 0);
        splits.reserve(count);
        std::vector<std::uint32_t> own;
        std::vector<std::uint32_t> other;
        std::size_t entries = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const vec3f& p = positions[i];
            const bool isLiquid = i < liquidCount;
            own.clear();
            other.clear();
            const int cx = cellOf(p, 0), cy = cellOf(p, 1), cz = cellOf(p, 2);
            for (int z = std::max(cz - 1, 0); z <= std::min(cz + 1, nz - 1); ++z)
                for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, nx - 1); ++y)
                    for (int x = std::max(cx - 1, 0); x <= std::min(cx + 1, nx - 1); ++x) {
                        const std::size_t c = cellIndex(x, y, z);
                        for (std::uint32_t k = cellStart[c]; k < cellStart[c + 1]; ++k) {
                            const std::uint32_t j = sorted[k];
                            if (j == i || (positions[j] - p).length() >= support)
                                continue;
                            ((j < liquidCount) == isLiquid ? own : other).push_back(j);
                        }
                    }
            std::sort(own.begin(), own.end());
            std::sort(other.begin(), other.end());
            indices.insert(indices.end(), own.begin(), own.end());
            splits.push_back(static_cast<std::uint32_t>(indices.size()));
            indices.insert(indices.end(), other.begin(), other.end());
            offsets.push_back(static_cast<std::uint32_t>(indices.size()));
            entries += own.size() + other.size();
            // The engine's lists count within each object.
            const std::uint32_t base = isLiquid ? 0u : static_cast<std::uint32_t>(liquidCount);
            const std::uint32_t otherBase = isLiquid ? static_cast<std::uint32_t>(liquidCount) : 0u;
            for (std::uint32_t& j : own)
                j -= base;
            for (std::uint32_t& j : other)
                j -= otherBase;
            if (isLiquid)
                storeLists(liquid, i, own, &solid, other);
            else
                storeLists(solid, i - liquidCount, own, &liquid, other);
        }
        averageNeighbors = static_cast<double>(entries) / static_cast<double>(count);

        // The system, assembled once by the engine: x = 0, r = p = b.
        for (ThermoSolver* s : solvers()) {
            s->setMinIterations(1);
            s->setMaxIterations(1);
            s->prepareUpdate();
            s->preprocess();
        }
        const double alpha = std::max(liquid.thermo().thermalDiffusivity(), solid.thermoSolver().thermalDiffusivity());
        timestep = 10.0 * static_cast<double>(kSpacing) * kSpacing / (8.0 * alpha);
        state.m_timestep = timestep;
        for (ThermoSolver* s : solvers())
            s->computeTemperatureChangePreprocess();
        if (!ThermoSolver::prepareSystem(state, solvers())) {
            std::fprintf(stderr, "implicit_thermal_bench: the system could not be assembled\n");
            std::abort();
        }
        saveStart();

        // The plain loop's constants, from the engine's solvers and model.
        const auto& liquidThermo = static_cast<const Core::ThermoSolverFluid&>(liquid.thermo());
        const auto& solidThermo = static_cast<const Core::ThermoSolverSolidVolume&>(solid.thermoSolver());
        const Core::Kernel::CubicSplineKernel& liquidKernel = liquidThermo.fluidInteractionKernel();
        const Core::Kernel::CubicSplineKernel& solidKernel = solid.cubicSplineKernels().own();
        if (liquidKernel.radiusAgnosticGradientCoefficient() != solidKernel.radiusAgnosticGradientCoefficient()
            || liquidKernel.inverseSupportRadius() != solidKernel.inverseSupportRadius()) {
            std::fprintf(stderr, "implicit_thermal_bench: the two objects' kernels differ\n");
            std::abort();
        }
        coefficient = liquidKernel.radiusAgnosticGradientCoefficient();
        inverseRadius = liquidKernel.inverseSupportRadius();
        const double kL = liquidThermo.thermalConductivity();
        const double kS = solidThermo.thermalConductivity();
        conductivity[0][0] = liquidThermo.getThermoModelImpl().effectiveConductivity(kL, kL, false);
        conductivity[0][1] = liquidThermo.getThermoModelImpl().effectiveConductivity(kL, kS, false);
        conductivity[1][1] = solidThermo.getThermoModelImpl().effectiveConductivity(kS, kS, false);
        conductivity[1][0] = solidThermo.getThermoModelImpl().effectiveConductivity(kS, kL, false);
        heat[0] = liquid.restDensity() * liquidThermo.heatCapacity();
        heat[1] = solid.restDensity() * solidThermo.heatCapacity();
        scales.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            const bool isLiquid = i < liquidCount;
            const ThermoSolver& thermo = isLiquid ? liquid.thermo() : solid.thermoSolver();
            const float* g = thermo.particleVolumeScaleFactors().data();
            scales[i] = g ? g[isLiquid ? i : i - liquidCount] : 1.0f;
        }
        for (std::vector<float>* v : { &plain.x, &plain.r, &plain.p, &plain.ap })
            v->assign(count, 0.0f);
    }

    std::vector<ThermoSolver*> solvers() { return { &liquid.thermo(), &solid.thermoSolver() }; }

    /// The engine's x, r and p of liquid and solid, liquid first.
    void gather(std::vector<float>& x, std::vector<float>& r, std::vector<float>& p)
    {
        x.resize(count);
        r.resize(count);
        p.resize(count);
        std::size_t at = 0;
        for (ThermoSolver* s : solvers()) {
            const std::size_t n = s->particleSolver()->getNumParticles();
            const ThermoSolver::ImplicitSolver& cg = *s->implicitSolver();
            std::copy_n(s->temperatureChanges().data(), n, x.begin() + static_cast<std::ptrdiff_t>(at));
            std::copy_n(cg.m_residual.data(), n, r.begin() + static_cast<std::ptrdiff_t>(at));
            std::copy_n(cg.m_basisVector.data(), n, p.begin() + static_cast<std::ptrdiff_t>(at));
            at += n;
        }
    }

    void saveStart() { gather(startX, startR, startP); }

    /// Both sides back at the assembled system.
    void restore()
    {
        std::size_t at = 0;
        for (ThermoSolver* s : solvers()) {
            const std::size_t n = s->particleSolver()->getNumParticles();
            const ThermoSolver::ImplicitSolver& cg = *s->implicitSolver();
            const auto from = static_cast<std::ptrdiff_t>(at);
            std::copy_n(startX.begin() + from, n, s->temperatureChanges().data());
            std::copy_n(startR.begin() + from, n, cg.m_residual.data());
            std::copy_n(startP.begin() + from, n, cg.m_basisVector.data());
            at += n;
        }
        plain.x = startX;
        plain.r = startR;
        plain.p = startP;
    }

    void engineIteration() { ThermoSolver::solveImplicit(state, solvers()); }

    /// One group's Σ F ΔT G at particle i over the combined entries [begin, end).
    float groupSum(std::size_t i, std::uint32_t begin, std::uint32_t end, const float* p) const
    {
        const vec3f xi = positions[i];
        const float vi = p[i];
        const float gi = scales[i];
        float sum = 0.0f;
        for (std::uint32_t e = begin; e < end; ++e) {
            const std::uint32_t j = indices[e];
            const vec3f d = xi - positions[j];
            const float r = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
            const float q = r * inverseRadius;
            if (!(r > 1e-6f) || !(q < 1.0f))
                continue;
            const float f = coefficient * Core::Kernel::Smoothing::CubicSpline::shapeDerivative(q) / r;
            sum += f * (vi - p[j]) * ((gi + scales[j]) * 0.5f);
        }
        return sum;
    }

    /// Row i of (I − dt·L₀) applied to p.
    float row(std::size_t i, const float* p) const
    {
        const int kind = i < liquidCount_ ? 0 : 1;
        const float own = groupSum(i, offsets[i], splits[i], p) * conductivity[kind][kind];
        const float other = groupSum(i, splits[i], offsets[i + 1], p) * conductivity[kind][1 - kind];
        const auto rate = static_cast<float>(static_cast<double>(own + other) / heat[kind]);
        return static_cast<float>(static_cast<double>(p[i]) - static_cast<double>(rate) * timestep);
    }

    static double ratio(double numerator, double denominator)
    {
        return std::abs(denominator) < Core::Krylov::kBreakdown ? 0.0 : numerator / denominator;
    }

    /// The plain CG iteration: Ap with r·r and p·Ap, then x and r with r·r and the error, then p.
    void plainIteration(int threads)
    {
        float* x = plain.x.data();
        float* r = plain.r.data();
        float* p = plain.p.data();
        float* ap = plain.ap.data();
        const auto n = static_cast<std::ptrdiff_t>(count);
        const double weight = 1.0 / static_cast<double>(count);
        double rr = 0.0;
        double denom = 0.0;
#pragma omp parallel for schedule(dynamic, 64) num_threads(threads) reduction(+ : rr, denom)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            const float product = row(static_cast<std::size_t>(i), p);
            ap[i] = product;
            rr += r[i] * r[i];
            denom += product * p[i];
        }
        const double alpha = ratio(rr, denom);
        double rrNew = 0.0;
        double average = 0.0;
        double largest = 0.0;
#pragma omp parallel for schedule(static) num_threads(threads) reduction(+ : rrNew, average) reduction(max : largest)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            x[i] = static_cast<float>(static_cast<double>(x[i]) + alpha * static_cast<double>(p[i]));
            const auto residual = static_cast<float>(static_cast<double>(r[i]) - alpha * static_cast<double>(ap[i]));
            r[i] = residual;
            rrNew += residual * residual;
            const double magnitude = std::abs(static_cast<double>(residual));
            average += weight * magnitude;
            largest = std::max(largest, magnitude);
        }
        const double beta = ratio(rrNew, rr);
#pragma omp parallel for schedule(static) num_threads(threads)
        for (std::ptrdiff_t i = 0; i < n; ++i)
            p[i] = static_cast<float>(static_cast<double>(r[i]) + beta * static_cast<double>(p[i]));
        averageError = average;
        maximumError = largest;
    }

    Merix::Test::NeighborPoolScope pools;
    Liquid liquid;
    Solid solid;
    Core::ParticleWorldState state;
    double timestep = 0.0;
    std::size_t count = 0;
    std::size_t liquidCount_ = 0;
    double averageNeighbors = 0.0;
    std::vector<vec3f> positions;
    std::vector<float> scales;
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint32_t> splits;
    std::vector<std::uint32_t> indices;
    float coefficient = 0.0f;
    float inverseRadius = 0.0f;
    float conductivity[2][2] = {};
    double heat[2] = {};
    std::vector<float> startX, startR, startP;
    PlainVectors plain;
    double averageError = 0.0;
    double maximumError = 0.0;
};

Scene& scene()
{
    static Scene instance;
    return instance;
}

/// max |a − b| over max |b|.
double relativeDifference(const std::vector<float>& a, const std::vector<float>& b)
{
    double worst = 0.0;
    double scale = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        worst = std::max(worst, std::abs(static_cast<double>(a[i]) - static_cast<double>(b[i])));
        scale = std::max(scale, std::abs(static_cast<double>(b[i])));
    }
    return scale > 0.0 ? worst / scale : (worst > 0.0 ? 1.0 : 0.0);
}

void checkEqualResults()
{
    static const bool equal = [] {
        Scene& f = scene();
        f.restore();
        {
            const Merix::Bench::DefaultThreads one(1);
            f.engineIteration();
        }
        f.plainIteration(1);
        std::vector<float> x, r, p;
        f.gather(x, r, p);
        const double dx = relativeDifference(x, f.plain.x);
        const double dr = relativeDifference(r, f.plain.r);
        const double dp = relativeDifference(p, f.plain.p);
        double average = 0.0;
        double largest = 0.0;
        for (ThermoSolver* s : f.solvers()) {
            average += s->implicitSolver()->m_error.avgResidual;
            largest = std::max(largest, s->implicitSolver()->m_error.maxResidual);
        }
        std::fprintf(stderr,
            "implicit_thermal_bench: %zu particles (%zu liquid), %.1f neighbours, dt %.3g s; one iteration: relative "
            "|dx| %.3g, |dr| %.3g, |dp| %.3g, error avg %.6g vs %.6g, max %.6g vs %.6g\n",
            f.count, f.liquidCount_, f.averageNeighbors, f.timestep, dx, dr, dp, average, f.averageError, largest,
            f.maximumError);
        return dx <= 1e-5 && dr <= 1e-4 && dp <= 1e-4 && std::abs(average - f.averageError) <= 1e-4 * f.averageError
            && std::abs(largest - f.maximumError) <= 1e-4 * f.maximumError && f.averageError > 0.0;
    }();
    if (!equal) {
        std::fprintf(stderr, "implicit_thermal_bench: the iterations differ\n");
        std::abort();
    }
}

void BM_ImplicitThermalIteration(benchmark::State& state)
{
    checkEqualResults();
    const auto threads = static_cast<int>(state.range(0));
    const Merix::Bench::DefaultThreads scope(threads);
    Scene& f = scene();
    double oursSeconds = 0.0;
    double referenceSeconds = 0.0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        f.restore();
        const auto t0 = Clock::now();
        f.engineIteration();
        const auto t1 = Clock::now();
        f.plainIteration(threads);
        const auto t2 = Clock::now();
        benchmark::ClobberMemory();
        const double ours = std::chrono::duration<double>(t1 - t0).count();
        oursSeconds += ours;
        referenceSeconds += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(ours);
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = 1e3 * oursSeconds / n;
    state.counters["reference_ms"] = 1e3 * referenceSeconds / n;
    state.counters["ratio"] = oursSeconds / referenceSeconds;
    state.counters["neighbors"] = f.averageNeighbors;
}

BENCHMARK(BM_ImplicitThermalIteration)
    ->Arg(1)
    ->Arg(6)
    ->ArgName("threads")
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

} // namespace

} // namespace ImplicitThermalBench
