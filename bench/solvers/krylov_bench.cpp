// The conjugate-gradient iteration of two coupled particle solvers, each holding half of a cubic lattice, whose rows
// are a graph Laplacian over the lattice neighbours within √3 spacings (up to 26, across the two solvers) plus the
// identity, preconditioned by the inverse diagonal; T = float and vec3f, 46³ (about 10^5) and 100³ (10^6) particles:
// (a) MultiphaseCgSolver::prepare and solverIteration, with the neighbour lists as applyA;
// (b) the same prepare and iteration as plain OpenMP loops over std::vectors with the same lists and precisions;
// (c) Eigen's ConjugateGradient with its diagonal preconditioner on the assembled row-major float matrix (for vec3f
//     three scalar solves of the same matrix, one per component); its solve also forms the start residual by a
//     product, which (a) and (b) do without (x₀ = 0).
// One repetition is the start and 10 iterations; each at one thread and at every core, min and median.

#include "core/buffers/buffer_set.h"
#include "core/solvers/krylov/multiphase_cg_solver.h"
#include "core/steps/particle_world_state.h"

#include "../buffers/bench_threads.h"
#include "solvers/test_particle_solver.h"

#include <benchmark/benchmark.h>

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCore>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Merix::Bench::DefaultThreads;
using Merix::Test::TestParticleSolver;

constexpr int kIterations = 10;
constexpr std::uint32_t kSecondSolver = 1u << 31;
constexpr std::uint32_t kIndexMask = kSecondSolver - 1;

/// The lattice split into two solvers: per solver its neighbour lists (the solver in the top bit of each entry, the
/// index within it in the others), the diagonal and its inverse.
struct KrylovLattice
{
    struct Half
    {
        std::size_t count = 0;
        std::vector<std::uint32_t> offsets;
        std::vector<std::uint32_t> neighbors;
        std::vector<float> diagonal;
        std::vector<float> inverseDiagonal;
    };

    explicit KrylovLattice(int side)
    {
        const std::size_t n = static_cast<std::size_t>(side) * side * side;
        half[0].count = n / 2;
        half[1].count = n - n / 2;
        for (Half& h : half)
            h.offsets.push_back(0);
        for (std::size_t g = 0; g < n; ++g) {
            Half& h = half[g < half[0].count ? 0 : 1];
            const int x = static_cast<int>(g % side);
            const int y = static_cast<int>(g / side % side);
            const int z = static_cast<int>(g / (static_cast<std::size_t>(side) * side));
            std::uint32_t degree = 0;
            for (int dz = -1; dz <= 1; ++dz)
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int nx = x + dx, ny = y + dy, nz = z + dz;
                        if ((dx == 0 && dy == 0 && dz == 0) || nx < 0 || ny < 0 || nz < 0 || nx >= side || ny >= side
                            || nz >= side)
                            continue;
                        const std::size_t other = (static_cast<std::size_t>(nz) * side + ny) * side + nx;
                        h.neighbors.push_back(other < half[0].count
                                ? static_cast<std::uint32_t>(other)
                                : static_cast<std::uint32_t>(other - half[0].count) | kSecondSolver);
                        ++degree;
                    }
            h.offsets.push_back(static_cast<std::uint32_t>(h.neighbors.size()));
            h.diagonal.push_back(static_cast<float>(degree) + 1.0f);
            h.inverseDiagonal.push_back(1.0f / h.diagonal.back());
        }
    }

    std::size_t count() const { return half[0].count + half[1].count; }

    /// The row of particle i of solver k applied to the vectors v0 and v1 of the two solvers. The neighbour's
    /// vector is selected, not indexed: an array of the two would be stored per particle and read back per
    /// neighbour, which stalls the loads.
    template <class T>
    T row(int k, std::size_t i, const T* v0, const T* v1) const
    {
        const Half& h = half[k];
        T sum = (k == 0 ? v0 : v1)[i] * h.diagonal[i];
        for (std::uint32_t e = h.offsets[i]; e < h.offsets[i + 1]; ++e) {
            const std::uint32_t code = h.neighbors[e];
            sum -= ((code & kSecondSolver) ? v1 : v0)[code & kIndexMask];
        }
        return sum;
    }

    Half half[2];
};

const KrylovLattice& krylovLattice(int side)
{
    static std::map<int, std::unique_ptr<KrylovLattice>> lattices;
    auto& lattice = lattices[side];
    if (!lattice)
        lattice = std::make_unique<KrylovLattice>(side);
    return *lattice;
}

bool krylovValid(std::uint8_t flags)
{
    return flags != 0x01 && (flags & 0x42) == 0;
}

template <class T>
T krylovOne()
{
    if constexpr (std::is_same_v<T, float>)
        return 1.0f;
    else
        return T::filled(1.0f);
}

// (a) The solver template.

template <class T>
struct KrylovBenchPhase
{
    using Solver = Core::MultiphaseCgSolver<T, KrylovBenchPhase>;

    const KrylovLattice* lattice = nullptr;
    int k = 0;
    /// The solver's inverse diagonal and flags, as an owner keeps its columns at hand.
    const float* inverseDiagonal = nullptr;
    const std::uint8_t* flags = nullptr;
    Core::BufferSet::TypedBufferRef<T> x;
    Solver* peers[2] = { nullptr, nullptr };
};

template <class T>
void BM_KrylovCgSolverIteration(benchmark::State& state)
{
    using Phase = KrylovBenchPhase<T>;
    using Solver = typename Phase::Solver;
    const KrylovLattice& lattice = krylovLattice(static_cast<int>(state.range(0)));
    DefaultThreads threads(static_cast<int>(state.range(1)));
    TestParticleSolver owners[2];
    Phase phases[2];
    std::unique_ptr<Solver> solvers[2];
    for (int k = 0; k < 2; ++k) {
        owners[k].particleColumns().addUniqueBuffer<T>("x", false, &phases[k].x, T());
        owners[k].resizeParticlesVector(lattice.half[k].count, false);
        owners[k].setNumUnscriptedParticles(lattice.half[k].count);
        phases[k].lattice = &lattice;
        phases[k].k = k;
        phases[k].inverseDiagonal = lattice.half[k].inverseDiagonal.data();
        phases[k].flags = owners[k].particleStates();
        solvers[k]
            = std::make_unique<Solver>(&owners[k], &phases[k], "bench", ParallelUtils::ScheduleHints::dynamic(64));
    }
    for (Phase& phase : phases)
        phase.peers[0] = solvers[0].get(), phase.peers[1] = solvers[1].get();
    const std::vector<Solver*> all { solvers[0].get(), solvers[1].get() };

    const auto initialResidual = [](Phase* d, std::size_t i) {
        d->x[i] = T();
        return krylovOne<T>();
    };
    const auto isValid = [](const Phase* d, std::size_t i) { return krylovValid(d->flags[i]); };
    const auto precondition = [](const Phase* d, std::size_t i, const T& r) { return r * d->inverseDiagonal[i]; };
    const auto applyA = [](Phase* d, std::size_t i, const auto& selector) {
        return d->lattice->row(d->k, i, selector(d->peers[0]).data(), selector(d->peers[1]).data());
    };
    const auto solution = [](Phase* d) -> Core::BufferSet::TypedBufferRef<T>& { return d->x; };
    const auto converged = [](const Phase*, const typename Solver::Error&) { return false; };
    Core::ParticleWorldState world;
    for (auto _ : state) {
        Solver::prepare(world, {}, all, initialResidual, isValid, precondition);
        for (int n = 0; n < kIterations; ++n)
            benchmark::DoNotOptimize(Solver::solverIteration(
                world, {}, all, applyA, solution, converged, isValid, Core::NoProductPreparation {}, precondition));
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kIterations * lattice.count()));
}

// (b) The plain loops.

template <class T>
void BM_KrylovPlainCgIteration(benchmark::State& state)
{
    using V = Core::Krylov::Value<T>;
    const KrylovLattice& lattice = krylovLattice(static_cast<int>(state.range(0)));
    const int threads = static_cast<int>(state.range(1));
    struct Vectors
    {
        std::vector<T> x, r, p, ap;
        std::vector<std::uint8_t> flags;
    };
    Vectors vectors[2];
    for (int k = 0; k < 2; ++k) {
        const std::size_t n = lattice.half[k].count;
        vectors[k] = { std::vector<T>(n), std::vector<T>(n), std::vector<T>(n), std::vector<T>(n),
            std::vector<std::uint8_t>(n, 0) };
    }
    const double weight = 1.0 / (static_cast<double>(V::kComponents) * static_cast<double>(lattice.count()));
    for (auto _ : state) {
#pragma omp parallel num_threads(threads)
        for (int k = 0; k < 2; ++k) {
            Vectors& v = vectors[k];
            const float* inverse = lattice.half[k].inverseDiagonal.data();
            const auto n = static_cast<std::ptrdiff_t>(lattice.half[k].count);
#pragma omp for schedule(dynamic, 64) nowait
            for (std::ptrdiff_t i = 0; i < n; ++i) {
                if (krylovValid(v.flags[i])) {
                    v.x[i] = T();
                    v.r[i] = krylovOne<T>();
                    v.p[i] = v.r[i] * inverse[i];
                } else {
                    v.p[i] = T();
                }
            }
        }
        for (int iteration = 0; iteration < kIterations; ++iteration) {
            double rr = 0.0, denom = 0.0;
            const T* p[2] = { vectors[0].p.data(), vectors[1].p.data() };
#pragma omp parallel num_threads(threads) reduction(+ : rr, denom)
            for (int k = 0; k < 2; ++k) {
                Vectors& v = vectors[k];
                const float* inverse = lattice.half[k].inverseDiagonal.data();
                const auto n = static_cast<std::ptrdiff_t>(lattice.half[k].count);
#pragma omp for schedule(dynamic, 64) nowait
                for (std::ptrdiff_t i = 0; i < n; ++i) {
                    if (!krylovValid(v.flags[i]))
                        continue;
                    const T product = lattice.row(k, static_cast<std::size_t>(i), p[0], p[1]);
                    v.ap[i] = product;
                    rr += V::dot(v.r[i], v.r[i] * inverse[i]);
                    denom += V::dot(product, v.p[i]);
                }
            }
            const double alpha = Core::Krylov::ratio(rr, denom);
            double rrNew = 0.0, avg0 = 0.0, avg1 = 0.0, max0 = 0.0, max1 = 0.0;
#pragma omp parallel num_threads(threads) reduction(+ : rrNew, avg0, avg1) reduction(max : max0, max1)
            for (int k = 0; k < 2; ++k) {
                Vectors& v = vectors[k];
                const float* inverse = lattice.half[k].inverseDiagonal.data();
                const auto n = static_cast<std::ptrdiff_t>(lattice.half[k].count);
                double& avg = k == 0 ? avg0 : avg1;
                double& maximum = k == 0 ? max0 : max1;
#pragma omp for schedule(static) nowait
                for (std::ptrdiff_t i = 0; i < n; ++i) {
                    if (!krylovValid(v.flags[i]))
                        continue;
                    v.x[i] = V::addScaled(v.x[i], alpha, v.p[i]);
                    const T residual = V::subScaled(v.r[i], alpha, v.ap[i]);
                    v.r[i] = residual;
                    rrNew += V::dot(residual, residual * inverse[i]);
                    V::forEachComponent(residual, [&](float c) {
                        const double magnitude = std::abs(static_cast<double>(c));
                        maximum = std::max(maximum, magnitude);
                        avg += weight * magnitude;
                    });
                }
            }
            const double beta = Core::Krylov::ratio(rrNew, rr);
#pragma omp parallel num_threads(threads)
            for (int k = 0; k < 2; ++k) {
                Vectors& v = vectors[k];
                const float* inverse = lattice.half[k].inverseDiagonal.data();
                const auto n = static_cast<std::ptrdiff_t>(lattice.half[k].count);
#pragma omp for schedule(static) nowait
                for (std::ptrdiff_t i = 0; i < n; ++i)
                    if (krylovValid(v.flags[i]))
                        v.p[i] = V::addScaled(v.r[i] * inverse[i], beta, v.p[i]);
            }
            benchmark::DoNotOptimize(avg0 + avg1 + max0 + max1);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kIterations * lattice.count()));
}

// (c) Eigen.

template <class T>
void BM_KrylovEigenConjugateGradient(benchmark::State& state)
{
    constexpr int kComponents = Core::Krylov::Value<T>::kComponents;
    const KrylovLattice& lattice = krylovLattice(static_cast<int>(state.range(0)));
    const int threads = static_cast<int>(state.range(1));
    const auto n = static_cast<Eigen::Index>(lattice.count());
    using Matrix = Eigen::SparseMatrix<float, Eigen::RowMajor>;
    std::vector<Eigen::Triplet<float>> entries;
    Eigen::Index row = 0;
    for (int k = 0; k < 2; ++k) {
        const KrylovLattice::Half& h = lattice.half[k];
        for (std::size_t i = 0; i < h.count; ++i, ++row) {
            entries.emplace_back(row, row, h.diagonal[i]);
            for (std::uint32_t e = h.offsets[i]; e < h.offsets[i + 1]; ++e) {
                const std::uint32_t code = h.neighbors[e];
                const auto column = static_cast<Eigen::Index>(
                    (code & kIndexMask) + ((code & kSecondSolver) ? lattice.half[0].count : 0));
                entries.emplace_back(row, column, -1.0f);
            }
        }
    }
    Matrix a(n, n);
    a.setFromTriplets(entries.begin(), entries.end());
    entries = {};
    Eigen::ConjugateGradient<Matrix, Eigen::Lower | Eigen::Upper, Eigen::DiagonalPreconditioner<float>> cg;
    cg.setMaxIterations(kIterations);
    cg.setTolerance(0.0f);
    cg.compute(a);
    const Eigen::MatrixXf b = Eigen::MatrixXf::Ones(n, kComponents);
    Eigen::MatrixXf x(n, kComponents);
    Eigen::setNbThreads(threads);
    for (auto _ : state) {
        x = cg.solve(b);
        benchmark::DoNotOptimize(x.data());
        benchmark::ClobberMemory();
    }
    Eigen::setNbThreads(0);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kIterations * lattice.count()));
}

BENCHMARK_TEMPLATE(BM_KrylovCgSolverIteration, float)
    ->Apply(Merix::Bench::sideAndThreadArguments)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_KrylovPlainCgIteration, float)
    ->Apply(Merix::Bench::sideAndThreadArguments)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_KrylovEigenConjugateGradient, float)
    ->Apply(Merix::Bench::sideAndThreadArguments)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_KrylovCgSolverIteration, Math::vec3f)
    ->Apply(Merix::Bench::sideAndThreadArguments)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_KrylovPlainCgIteration, Math::vec3f)
    ->Apply(Merix::Bench::sideAndThreadArguments)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_KrylovEigenConjugateGradient, Math::vec3f)
    ->Apply(Merix::Bench::sideAndThreadArguments)
    ->Unit(benchmark::kMillisecond);

} // namespace
