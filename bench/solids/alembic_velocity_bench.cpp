// The boundary-particle velocities of a deforming Alembic solid: 10^6 particles with surface records on a mesh of
// about 10^5 triangles, evaluated on the mesh at both ends of a step and moved by two transforms, beside a plain
// OpenMP loop over std::vector doing the same evaluation and matrix products. Threads as OMP_NUM_THREADS says; the
// pairs alternate so both see the same load.

#include "core/buffers/buffer_set.h"
#include "core/geometry/indexed_tri_mesh.h"
#include "core/solids/alembic_rigid.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/utility/math/matrix.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace Core = Merix::Core;
namespace Math = Merix::Math;

constexpr std::size_t kAlembicParticles = 1'000'000;
constexpr std::uint32_t kAlembicGrid = 224; // vertices per side: 2 × 223² ≈ 10^5 triangles
constexpr int kAlembicPairs = 5;

Core::IndexedTriMesh gridMesh(float bulge)
{
    Core::IndexedTriMesh mesh;
    mesh.resize(std::size_t(kAlembicGrid) * kAlembicGrid, 0);
    Math::vec3f* p = mesh.getPositions().data();
    for (std::uint32_t j = 0; j < kAlembicGrid; ++j)
        for (std::uint32_t i = 0; i < kAlembicGrid; ++i)
            p[j * kAlembicGrid + i] = Math::vec3f(
                static_cast<float>(i) * 0.01f, static_cast<float>(j) * 0.01f, bulge * static_cast<float>((i * j) % 17));
    for (std::uint32_t j = 0; j + 1 < kAlembicGrid; ++j)
        for (std::uint32_t i = 0; i + 1 < kAlembicGrid; ++i) {
            const std::uint32_t a = j * kAlembicGrid + i;
            mesh.getTriangles().emplace_back(a, a + 1, a + kAlembicGrid + 1);
            mesh.getTriangles().emplace_back(a, a + kAlembicGrid + 1, a + kAlembicGrid);
        }
    return mesh;
}

struct AlembicRecord
{
    Math::vec2d weights;
    std::uint32_t code;
};

/// Mostly triangle records, every 16th a vertex and every 16th an edge of the edge list.
AlembicRecord recordOf(std::size_t i, std::uint32_t triangles, std::uint32_t vertices, std::uint32_t edges)
{
    const auto k = static_cast<std::uint32_t>(i * 2654435761u);
    if (i % 16 == 1)
        return { Math::vec2d(0.0, 0.0), triangles + k % vertices };
    if (i % 16 == 2)
        return { Math::vec2d(0.3, 0.7), triangles + vertices + k % edges };
    return { Math::vec2d(0.2 + 0.5 * double(i % 3) / 3.0, 0.1 + 0.3 * double(i % 5) / 5.0), k % triangles };
}

std::vector<std::pair<unsigned, unsigned>> edgesOf(const Core::IndexedTriMesh& mesh)
{
    std::vector<std::pair<unsigned, unsigned>> edges;
    for (const Core::TriangleIndexed& t : mesh.getTriangles())
        edges.emplace_back(std::min(t.first, t.second), std::max(t.first, t.second));
    return edges;
}

Math::matrix44f placement(float angle, const Math::vec3f& offset)
{
    Math::matrix44f m;
    m(0, 0) = std::cos(angle);
    m(0, 1) = -std::sin(angle);
    m(1, 0) = std::sin(angle);
    m(1, 1) = std::cos(angle);
    for (int k = 0; k < 3; ++k)
        m(k, 3) = offset[k];
    return m;
}

struct AlembicBenchInput
{
    Core::IndexedTriMesh current = gridMesh(0.001f);
    Core::IndexedTriMesh next = gridMesh(0.0012f);
    Math::matrix44f m0 = placement(0.1f, Math::vec3f(0.5f, 0.0f, 1.0f));
    Math::matrix44f m1 = placement(0.11f, Math::vec3f(0.51f, 0.0f, 1.0f));
    std::vector<std::pair<unsigned, unsigned>> edges = edgesOf(current);
};

void BM_AlembicVelocities(benchmark::State& state)
{
    const AlembicBenchInput input;
    auto solid = std::make_unique<Core::AlembicRigid>();
    solid->setAllowLazySampling(false);
    solid->setTriMesh(input.current);
    solid->particleCreationCallbackEdgeList(input.edges);
    Core::RigidParticleSubsampling* cell = solid->singularSubsampling(true);
    cell->particleSet().resize(kAlembicParticles);
    auto* records = cell->findComponent<Core::AlembicRigidBodySamplingExtension>();
    const auto t = static_cast<std::uint32_t>(input.current.getNumTriangles());
    const auto v = static_cast<std::uint32_t>(input.current.getNumVertices());
    for (std::size_t i = 0; i < kAlembicParticles; ++i) {
        const AlembicRecord r = recordOf(i, t, v, static_cast<std::uint32_t>(input.edges.size()));
        records->barycentric()[i] = r.weights;
        records->codes()[i] = r.code;
    }
    solid->setDirtyParticleSampling(false);
    for (auto _ : state) {
        solid->updateParticleVelocities(input.current, input.next, input.m0, input.m1, 0.01);
        benchmark::DoNotOptimize(cell->boundaryVelocities());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kAlembicParticles));
}

Math::vec3f evaluate(const AlembicRecord& r, const Math::vec3f* p, const Core::TriangleIndexed* tris, std::uint32_t t,
    std::uint32_t v, const std::pair<unsigned, unsigned>* edges)
{
    const auto term = [](double w, const Math::vec3f& x) {
        return Math::vec3f(static_cast<float>(w * double(x[0])), static_cast<float>(w * double(x[1])),
            static_cast<float>(w * double(x[2])));
    };
    if (r.code < t) {
        const Core::TriangleIndexed& tri = tris[r.code];
        return term(r.weights[0], p[tri.first]) + term(r.weights[1], p[tri.second])
            + term(1.0 - r.weights[0] - r.weights[1], p[tri.third]);
    }
    if (r.code - t < v)
        return p[r.code - t];
    const std::pair<unsigned, unsigned>& e = edges[r.code - t - v];
    return term(r.weights[1], p[e.first]) + term(r.weights[0], p[e.second]);
}

Math::vec3f applied(const Math::matrix44f& m, const Math::vec3f& p)
{
    float r[4];
    for (int i = 0; i < 4; ++i)
        r[i] = m(i, 0) * p[0] + m(i, 1) * p[1] + m(i, 2) * p[2] + m(i, 3);
    return { r[0] / r[3], r[1] / r[3], r[2] / r[3] };
}

void BM_AlembicPlainLoop(benchmark::State& state)
{
    const AlembicBenchInput input;
    const auto t = static_cast<std::uint32_t>(input.current.getNumTriangles());
    const auto v = static_cast<std::uint32_t>(input.current.getNumVertices());
    std::vector<AlembicRecord> records(kAlembicParticles);
    for (std::size_t i = 0; i < kAlembicParticles; ++i)
        records[i] = recordOf(i, t, v, static_cast<std::uint32_t>(input.edges.size()));
    std::vector<Math::vec3f> velocities(kAlembicParticles);
    const Math::vec3f* a = input.current.getPositions().data();
    const Math::vec3f* b = input.next.getPositions().data();
    const Core::TriangleIndexed* tris = input.current.getTriangles().data();
    const std::pair<unsigned, unsigned>* edges = input.edges.data();
    const double inverse = 1.0 / 0.01;
    for (auto _ : state) {
        const long n = static_cast<long>(kAlembicParticles);
#pragma omp parallel for schedule(static)
        for (long i = 0; i < n; ++i) {
            const Math::vec3f d = applied(input.m1, evaluate(records[i], b, tris, t, v, edges))
                - applied(input.m0, evaluate(records[i], a, tris, t, v, edges));
            velocities[i] = Math::vec3f(static_cast<float>(double(d[0]) * inverse),
                static_cast<float>(double(d[1]) * inverse), static_cast<float>(double(d[2]) * inverse));
        }
        benchmark::DoNotOptimize(velocities.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kAlembicParticles));
}

const bool kAlembicRegistered = [] {
    for (int pair = 0; pair < kAlembicPairs; ++pair) {
        const std::string suffix = "/pair:" + std::to_string(pair);
        benchmark::RegisterBenchmark(("BM_AlembicVelocities" + suffix).c_str(), BM_AlembicVelocities)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("BM_AlembicPlainLoop" + suffix).c_str(), BM_AlembicPlainLoop)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
    }
    return true;
}();

} // namespace
