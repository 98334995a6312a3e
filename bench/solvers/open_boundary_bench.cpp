// The open-boundary generation pass against a plain loop, at one thread and at every core: a liquid of 10^6
// particles of which 5 % lie in the observation slab of a 100 × 100-segment plane. The plain pass does the same
// gather, heap selection, offset resolution and mirroring over std::vector columns and std::priority_queue heaps,
// single-threaded where the solver's pass is, with `#pragma omp parallel for` over the grid rows elsewhere.

#include "core/solvers/boundary_solver.h"
#include "core/utility/math/generic_plane.h"

#include "../buffers/bench_threads.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <queue>
#include <random>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;
using Math::vec3f;

constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;
constexpr std::size_t kParticles = 1000000;
constexpr double kSpacing = 0.01;

/// The boundary solver (spacing 0.01, factor 1: 100 × 100 segments over the unit square at the origin, liquid
/// side +y) and the liquid, with plain copies of the liquid's columns.
struct Fixture
{
    Fixture()
        : boundary(nullptr)
        , liquid(nullptr)
    {
        boundary.setSpacing(kSpacing);
        Core::BoundarySolver::Properties settings;
        settings.spacingFactor = 1.0;
        boundary.setProperties(settings);
        boundary.setScale(Math::vec3d(1.0, 1.0, 1.0));
        liquid.setSpacing(kSpacing);
        liquid.resizeParticlesVector(kParticles, false);

        // Depths uniform over 0.6 from the slab's outer face: the 0.03 deep slab holds 5 %; none is deleted.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> lateral(-0.5f, 0.5f);
        std::uniform_real_distribution<float> depth(-0.005f, 0.595f);
        std::uniform_real_distribution<float> speed(-1.0f, 1.0f);
        vec3f* x = liquid.positionRef().data();
        vec3f* v = liquid.particleColumns().getTypedBuffer<vec3f>("Velocity")->typedData();
        std::uint32_t* id = liquid.particleColumns().getTypedBuffer<std::uint32_t>("ID")->typedData();
        for (std::size_t i = 0; i < kParticles; ++i) {
            x[i] = vec3f(lateral(random), depth(random), lateral(random));
            v[i] = vec3f(speed(random), speed(random), speed(random));
            id[i] = static_cast<std::uint32_t>(i);
        }
        positions.assign(x, x + kParticles);
        velocities.assign(v, v + kParticles);
        ids.assign(id, id + kParticles);
        flags.assign(kParticles, 0);
    }

    Core::BoundarySolver boundary;
    Core::MerixSolver liquid;
    std::vector<vec3f> positions;
    std::vector<vec3f> velocities;
    std::vector<std::uint32_t> ids;
    std::vector<std::uint8_t> flags;
};

Fixture& fixture()
{
    static Fixture instance;
    return instance;
}

/// The plain pass: the same arithmetic as the solver's, written out over std containers.
struct PlainPass
{
    struct Segment
    {
        float minDepth = 0.0f;
        float offset = 0.0f;
        float freeOffset = 0.0f;
        std::priority_queue<vec3f, std::vector<vec3f>, Math::PlaneDistanceComparator> heap;
        std::vector<vec3f> selected;
    };

    explicit PlainPass(Core::BoundarySolver& solver)
        : plane(*solver.plane())
        , inverse(solver.transform().inverted())
        , observation(*solver.observationVolume())
        , deletion(*solver.deletionVolume())
        , h(solver.spacing())
        , thickness(solver.effectiveThickness())
        , factor(solver.properties().spacingFactor)
        , collision(solver.properties().collisionFactor * solver.spacing())
        , nx(solver.segmentsSize().first)
        , nz(solver.segmentsSize().second)
        , queue(solver.queueSize())
        , grid(nx * nz)
    { }

    static bool inside(const Core::OBB& box, const vec3f& p)
    {
        const vec3f& c = box.center();
        const float e[3] = { p[0] - c[0], p[1] - c[1], p[2] - c[2] };
        const Math::matrix33f& a = box.orientation();
        const vec3f& half = box.halfExtents();
        for (int k = 0; k < 3; ++k)
            if (!(std::abs(a(0, k) * e[0] + a(1, k) * e[1] + a(2, k) * e[2]) <= half[k]))
                return false;
        return true;
    }
    double depth(const Math::vec3d& x) const
    {
        const Math::vec3d& n = plane.m_normal;
        return plane.m_distance - (n[0] * x[0] + n[1] * x[1] + n[2] * x[2]);
    }
    static std::size_t cell(double u, std::size_t n)
    {
        const double c = static_cast<double>(n) * (u + 0.5);
        if (!(c > 0.0))
            return 0;
        return c >= static_cast<double>(n - 1) ? n - 1 : static_cast<std::size_t>(c);
    }
    Segment& segmentOf(const Math::vec3d& x, double s)
    {
        const Math::vec3d& n = plane.m_normal;
        const double q[3] = { x[0] + n[0] * s, x[1] + n[1] * s, x[2] + n[2] * s };
        double r[4];
        for (int k = 0; k < 4; ++k)
            r[k] = inverse(k, 0) * q[0] + inverse(k, 1) * q[1] + inverse(k, 2) * q[2] + inverse(k, 3);
        const double w = 1.0 / r[3];
        return grid[cell(r[0] * w, nx) * nz + cell(r[2] * w, nz)];
    }
    Math::vec3d mirror(const Math::vec3d& x, double offset) const
    {
        const double f = 2.0 * (depth(x) + offset);
        const Math::vec3d& n = plane.m_normal;
        return Math::vec3d(x[0] + n[0] * f, x[1] + n[1] * f, x[2] + n[2] * f);
    }

    void run(int threads, std::vector<std::uint8_t>& liquidFlags, const std::vector<vec3f>& x,
        const std::vector<vec3f>& v, const std::vector<std::uint32_t>& id)
    {
        const Math::PlaneDistanceComparator order(&plane);
        const auto rows = static_cast<std::ptrdiff_t>(nx);
#pragma omp parallel for num_threads(threads)
        for (std::ptrdiff_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < nz; ++j) {
                Segment& s = grid[static_cast<std::size_t>(i) * nz + j];
                s.minDepth = std::numeric_limits<float>::infinity();
                s.offset = 0.0f;
                s.freeOffset = 0.0f;
                s.heap = decltype(s.heap)(order);
                s.selected.clear();
            }

        std::size_t total = 0;
        for (std::size_t k = 0; k < x.size(); ++k) {
            if (liquidFlags[k] == 1)
                continue;
            if (inside(observation, x[k])) {
                ++total;
                const Math::vec3d p = Math::cast<double>(x[k]);
                const double s = depth(p);
                Segment& g = segmentOf(p, s);
                g.minDepth = std::min(g.minDepth, static_cast<float>(s));
                g.offset = std::max(g.offset, static_cast<float>(std::max(0.0, 0.5 * h - s)));
                g.heap.push(x[k]);
            } else if (inside(deletion, x[k])) {
                liquidFlags[k] = 1;
            }
        }

#pragma omp parallel for num_threads(threads)
        for (std::ptrdiff_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < nz; ++j) {
                Segment& s = grid[static_cast<std::size_t>(i) * nz + j];
                for (std::size_t k = 0; k < queue && !s.heap.empty(); ++k) {
                    s.selected.push_back(s.heap.top());
                    s.heap.pop();
                }
            }

        if (outPositions.size() < total) {
            outPositions.resize(total);
            outVelocities.resize(total);
            outIds.resize(total);
        }

        const vec3f nf = Math::cast<float>(plane.m_normal);
        const double d2 = collision * collision;
        const auto d2f = static_cast<float>(d2);
#pragma omp parallel for num_threads(threads)
        for (std::ptrdiff_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < nz; ++j) {
                Segment& s = grid[static_cast<std::size_t>(i) * nz + j];
                s.freeOffset = s.offset;
                for (std::ptrdiff_t a = i - 1; a <= i + 1; ++a)
                    for (std::ptrdiff_t b = static_cast<std::ptrdiff_t>(j) - 1; b <= static_cast<std::ptrdiff_t>(j) + 1;
                         ++b) {
                        if ((a == i && b == static_cast<std::ptrdiff_t>(j)) || a < 0 || b < 0 || a >= rows
                            || b >= static_cast<std::ptrdiff_t>(nz))
                            continue;
                        const Segment& o = grid[static_cast<std::size_t>(a) * nz + static_cast<std::size_t>(b)];
                        for (const vec3f& p : s.selected) {
                            const Math::vec3d image = mirror(Math::cast<double>(p), s.offset);
                            for (const vec3f& q : o.selected) {
                                const Math::vec3d m(image[0] - q[0], image[1] - q[1], image[2] - q[2]);
                                if (!(m[0] * m[0] + m[1] * m[1] + m[2] * m[2] < d2))
                                    continue;
                                const vec3f mf = Math::cast<float>(m);
                                const float qa = nf.dot(nf);
                                const float qb = 2.0f * nf.dot(mf);
                                const float qc = mf.dot(mf) - d2f;
                                const float disc = qb * qb - 4.0f * qa * qc;
                                if (disc < 0.0f)
                                    continue;
                                const float root = std::sqrt(disc);
                                const float r1 = (-qb - root) / (2.0f * qa);
                                const float r2 = (root - qb) / (2.0f * qa);
                                if (std::max(r1, r2) < 0.0f)
                                    continue;
                                const float t = std::min(r1, r2) >= 0.0f ? std::min(r1, r2) : std::max(r1, r2);
                                s.freeOffset = static_cast<float>(std::max(
                                    static_cast<double>(s.freeOffset), static_cast<double>(s.offset) + 0.5 * t));
                            }
                        }
                    }
            }

        std::size_t k = 0;
        const double base = 0.5 * (factor - 1.0) * h;
        for (std::size_t i = 0; i < x.size(); ++i) {
            if (liquidFlags[i] == 1 || !inside(observation, x[i]))
                continue;
            const Math::vec3d p = Math::cast<double>(x[i]);
            const double s = depth(p);
            const Segment& g = segmentOf(p, s);
            double u = g.freeOffset;
            if (!(std::abs(static_cast<float>(s) - g.minDepth) < 1e-6f))
                u *= (thickness - s) / (thickness - static_cast<double>(g.minDepth));
            outPositions[k] = Math::cast<float>(mirror(p, base + u));
            outVelocities[k] = v[i];
            outIds[k] = id[i];
            ++k;
        }
        emitted = k;
    }

    Math::Planed plane;
    Math::matrix44d inverse;
    Core::OBB observation;
    Core::OBB deletion;
    double h;
    double thickness;
    double factor;
    double collision;
    std::size_t nx;
    std::size_t nz;
    std::size_t queue;
    std::vector<Segment> grid;
    std::vector<vec3f> outPositions;
    std::vector<vec3f> outVelocities;
    std::vector<std::uint32_t> outIds;
    std::size_t emitted = 0;
};

/// Both passes give the same boundary particles, or the benchmark stops.
void checkEqualResults()
{
    static bool checked = false;
    if (checked)
        return;
    checked = true;
    Fixture& f = fixture();
    f.boundary.generateBoundaryParticlesFromFluidParticles({ &f.liquid });
    PlainPass plain(f.boundary);
    plain.run(1, f.flags, f.positions, f.velocities, f.ids);
    const std::size_t n = f.boundary.getNumParticles();
    const vec3f* x = f.boundary.positionRef().data();
    const vec3f* v = f.boundary.particleColumns().getTypedBuffer<vec3f>("Velocity")->typedData();
    const std::uint32_t* id = f.boundary.particleColumns().getTypedBuffer<std::uint32_t>("ID")->typedData();
    bool equal = n == plain.emitted;
    for (std::size_t i = 0; equal && i < n; ++i)
        equal = x[i] == plain.outPositions[i] && v[i] == plain.outVelocities[i] && id[i] == plain.outIds[i];
    if (!equal) {
        std::fprintf(stderr, "open boundary: the passes disagree (%zu and %zu particles)\n", n, plain.emitted);
        std::abort();
    }
}

void BM_OpenBoundaryPass(benchmark::State& state)
{
    checkEqualResults();
    const int threads = static_cast<int>(state.range(0));
    Merix::Bench::DefaultThreads scope(threads);
    Fixture& f = fixture();
    const std::vector<Core::SphLiquidSolver*> liquids { &f.liquid };
    for (auto _ : state)
        f.boundary.generateBoundaryParticlesFromFluidParticles(liquids);
    state.counters["boundary"] = static_cast<double>(f.boundary.getNumParticles());
}
BENCHMARK(BM_OpenBoundaryPass)->Apply(arguments);

void BM_PlainOpenBoundaryPass(benchmark::State& state)
{
    checkEqualResults();
    const int threads = static_cast<int>(state.range(0));
    Fixture& f = fixture();
    PlainPass plain(f.boundary);
    for (auto _ : state)
        plain.run(threads, f.flags, f.positions, f.velocities, f.ids);
    state.counters["boundary"] = static_cast<double>(plain.emitted);
}
BENCHMARK(BM_PlainOpenBoundaryPass)->Apply(arguments);

} // namespace
