// The collider's domain pass against a plain loop: updateSimulationBoundaries on 10^6 fluid particles with one
// box deletion domain holding 10 % of them, beside a plain OpenMP loop doing the same box test and state-byte
// write. The state bytes are restored outside the timed part before each iteration, so every iteration deletes
// the same particles. Each at one thread and at every core.

#include "core/domains/simulation_domain_boundary.h"
#include "core/parallel/omp_wrappers.h"
#include "core/spatial/bvh_collider.h"
#include "core/utility/aabb.h"

#include "../buffers/bench_threads.h"
#include "solvers/test_particle_solver.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
using Merix::Test::TestParticleSolver;
namespace Core = Merix::Core;
namespace Math = Merix::Math;

constexpr int kSide = 100;
constexpr std::size_t kParticles = static_cast<std::size_t>(kSide) * kSide * kSide;
/// The slab x < 0.095 of the unit lattice: the first ten of a hundred layers.
const Core::AABB kDeletionBox(Math::vec3f(-1.0f, -1.0f, -1.0f), Math::vec3f(0.095f, 2.0f, 2.0f));

bool inside(const Core::AABB& box, const Math::vec3f& p)
{
    return p[0] >= box.min()[0] && p[0] <= box.max()[0] && p[1] >= box.min()[1] && p[1] <= box.max()[1]
        && p[2] >= box.min()[2] && p[2] <= box.max()[2];
}

/// A deletion domain over a box.
class BoxDeletionDomain : public Core::SimulationDomainBoundary
{
public:
    explicit BoxDeletionDomain(const Core::AABB& box)
        : m_box(box)
    {
        setActionToPerform(deleteFluidParticles);
    }

    bool toBeHandled(const Math::vec3f& position, Math::vec3f&) const override { return inside(m_box, position); }
    void toBeHandledBlock(
        const Math::vec3f* positions, const Math::vec3f*, std::size_t count, std::uint8_t* handled) const override
    {
        for (std::size_t j = 0; j < count; ++j)
            handled[j] = inside(m_box, positions[j]) ? 1 : 0;
    }

private:
    Core::AABB m_box;
};

constexpr auto arguments = Merix::Bench::threadArgumentsWithMinimum;

/// The lattice of spacing 0.01 over the unit cube, every particle alive.
void fillLattice(std::vector<Math::vec3f>& positions)
{
    positions.resize(kParticles);
    std::size_t i = 0;
    for (int x = 0; x < kSide; ++x)
        for (int y = 0; y < kSide; ++y)
            for (int z = 0; z < kSide; ++z)
                positions[i++] = Math::vec3f(
                    0.01f * static_cast<float>(x), 0.01f * static_cast<float>(y), 0.01f * static_cast<float>(z));
}

void BM_PlainOmpBoxDeletion(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    std::vector<Math::vec3f> positions;
    fillLattice(positions);
    std::vector<std::uint8_t> states(kParticles, 0);
    const Math::vec3f* pos = positions.data();
    std::uint8_t* flags = states.data();
    const auto n = static_cast<std::ptrdiff_t>(kParticles);
    std::uint64_t deleted = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::memset(flags, 0, kParticles);
        deleted = 0;
        state.ResumeTiming();
#pragma omp parallel for schedule(static) num_threads(threads) reduction(+ : deleted)
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            std::uint8_t s = flags[i];
            if (s == 1)
                continue;
            if (inside(kDeletionBox, pos[i])) {
                s = 1;
                ++deleted;
            } else {
                if ((s & 0x42) != 0)
                    s |= 0x04;
                s &= 0x14;
            }
            flags[i] = s;
        }
        benchmark::ClobberMemory();
    }
    if (deleted != kParticles / 10)
        state.SkipWithError("wrong deletion count");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kParticles));
}
BENCHMARK(BM_PlainOmpBoxDeletion)->Apply(arguments)->Unit(benchmark::kMillisecond);

void BM_ColliderSimulationBoundaries(benchmark::State& state)
{
    DefaultThreads threads(static_cast<int>(state.range(0)));
    TestParticleSolver fluid;
    fluid.resizeParticlesVector(kParticles, false);
    std::vector<Math::vec3f> positions;
    fillLattice(positions);
    for (std::size_t i = 0; i < kParticles; ++i)
        fluid.position(i) = positions[i];
    BoxDeletionDomain domain(kDeletionBox);
    Core::BVHCollider collider(QStringLiteral("BVHCollider"));
    collider.subscribeObject(Core::Constants::ObjectType::ObjectParticleFluid, &fluid);
    collider.subscribeObject(Core::Constants::ObjectType::ObjectSimulationBoundary, &domain);
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t i = 0; i < kParticles; ++i)
            fluid.flag(i) = 0;
        state.ResumeTiming();
        collider.updateSimulationBoundaries();
        benchmark::ClobberMemory();
    }
    std::size_t deleted = 0;
    for (std::size_t i = 0; i < kParticles; ++i)
        deleted += fluid.flag(i) == 1 ? 1 : 0;
    if (deleted != kParticles / 10)
        state.SkipWithError("wrong deletion count");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kParticles));
}
BENCHMARK(BM_ColliderSimulationBoundaries)->Apply(arguments)->Unit(benchmark::kMillisecond);

} // namespace
