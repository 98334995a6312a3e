// The periodic boundary's ghost rebuild followed by the teleportation, at one thread and at every core, over a
// liquid of 10^6 particles of which 10 % lie near one of two rotated planes, beside plain OpenMP loops over
// std::vector columns with the same inclusive box tests and 4×4 double maps: per-thread record lists appended in
// thread order, the ghost columns written from them, then the teleportation pass. Each iteration starts from the
// same liquid positions and velocities (restored outside the timing); the results are compared before timing.

#include "core/domains/periodic_boundary_plane.h"
#include "core/objects/connection_slot_interface.h"
#include "core/parallel/omp_wrappers.h"
#include "core/parallel/op_list.h"
#include "core/scene/scene.h"
#include "core/solvers/periodic_boundary_solver.h"
#include "core/solvers/periodic_plane_mapping.h"
#include "core/steps/particle_world_state.h"
#include "core/utility/math/quat.h"

#include "../buffers/bench_threads.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

using Merix::Bench::DefaultThreads;
namespace Core = Merix::Core;
namespace Math = Merix::Math;
namespace PB = Core::PeriodicBoundary;
using Math::vec3d;
using Math::vec3f;

constexpr std::size_t kParticles = 1000000;
constexpr double kSpacing = 0.01;

struct PeriodicLiquid
{
    PeriodicLiquid()
    {
        scene.setInitialized();
        fluid = dynamic_cast<Core::MerixSolver*>(scene.createObject(
            QStringLiteral("Merix Solver"), QStringLiteral("Liquid"), Core::Constants::InitMode::New, 0));
        fluid->setSpacing(kSpacing);
        periodic = dynamic_cast<Core::PeriodicBoundarySolver*>(scene.createObject(
            QStringLiteral("Periodic boundary solver"), QStringLiteral("Periodic"), Core::Constants::InitMode::New, 0));
        for (Core::PeriodicBoundaryPlane** plane : { &first, &second }) {
            *plane = dynamic_cast<Core::PeriodicBoundaryPlane*>(scene.createObject(
                QStringLiteral("Periodic boundary plane"), QString(), Core::Constants::InitMode::New, 0));
            (*plane)->setScale(vec3d(2.0, 1.0, 2.0));
        }
        // Two planes facing away from each other along a tilted axis, one of them also turned about its normal.
        const Math::quatd tilt = Math::quatd(std::cos(0.2), std::sin(0.2), 0.0, 0.0);
        const double h = std::sqrt(0.5);
        first->setGlobalOrientation(tilt * Math::quatd(h, 0.0, 0.0, -h));
        second->setGlobalOrientation(
            tilt * Math::quatd(h, 0.0, 0.0, h) * Math::quatd(std::cos(0.3), 0.0, std::sin(0.3), 0.0));
        first->setPosition(vec3d(0.0, 0.0, 0.0));
        second->setPosition(vec3d(1.0, 0.0, 0.0));
        using Core::ConnectionSlotInterface;
        ConnectionSlotInterface::connect_throw(&first->periodicBoundaryDomainOutputSlot(), &periodic->firstPlaneSlot());
        ConnectionSlotInterface::connect_throw(
            &second->periodicBoundaryDomainOutputSlot(), &periodic->secondPlaneSlot());
        ConnectionSlotInterface::connect_throw(&fluid->particlesOutputSlot(), &periodic->particlesSlot());
        periodic->prepareForSimulation();

        // 5 % within the cloning box of each plane (four spacings to each side), the rest between the planes.
        std::mt19937 random(7);
        std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
        positions.resize(kParticles);
        velocities.resize(kParticles);
        const float reach = static_cast<float>(4.0 * kSpacing);
        const Core::OBB boxes[] = { first->cloningVolume(), second->cloningVolume() };
        for (std::size_t i = 0; i < kParticles; ++i) {
            const std::size_t kind = i % 20;
            if (kind < 2) {
                const Core::OBB& box = boxes[kind];
                positions[i] = box.center() + box.axis(0) * unit(random) + box.axis(1) * (reach * unit(random))
                    + box.axis(2) * unit(random);
            } else {
                positions[i] = vec3f(0.5f + 0.4f * unit(random), 0.8f * unit(random), 0.8f * unit(random));
            }
            velocities[i] = vec3f(unit(random), unit(random), unit(random));
        }
        Core::BufferSet& set = fluid->particleColumns();
        set.resize(kParticles);
        auto* ids = set.getTypedBuffer<unsigned int>("ID")->typedData();
        for (std::size_t i = 0; i < kParticles; ++i)
            ids[i] = static_cast<unsigned int>(i);
        restore();
    }

    void restore()
    {
        Core::BufferSet& set = fluid->particleColumns();
        std::copy(positions.begin(), positions.end(), set.getTypedBuffer<vec3f>("Position")->typedData());
        std::copy(velocities.begin(), velocities.end(), set.getTypedBuffer<vec3f>("Velocity")->typedData());
    }

    void runSolver()
    {
        periodic->generateBoundaryParticles();
        Core::ParticleWorldState state;
        periodic->teleportParticles(state)->execute();
    }

    Core::Scene scene;
    Core::MerixSolver* fluid = nullptr;
    Core::PeriodicBoundarySolver* periodic = nullptr;
    Core::PeriodicBoundaryPlane* first = nullptr;
    Core::PeriodicBoundaryPlane* second = nullptr;
    std::vector<vec3f> positions;
    std::vector<vec3f> velocities;
};

/// The same work over std::vector columns.
struct PlainPeriodic
{
    struct Record
    {
        std::uint64_t fluidIndex;
        std::uint8_t planeIndex;
    };

    void run(PeriodicLiquid& liquid, int threads)
    {
        const std::size_t n = positions.size();
        const Core::OBB c1 = liquid.first->cloningVolume();
        const Core::OBB c2 = liquid.second->cloningVolume();
        const PB::Transformer map(liquid.first, liquid.second);
        perThread.resize(static_cast<std::size_t>(threads));
#pragma omp parallel num_threads(threads)
        {
            std::vector<Record>& mine = perThread[static_cast<std::size_t>(Core::OMP::get_thread_num())];
            mine.clear();
#pragma omp for schedule(static)
            for (std::size_t i = 0; i < n; ++i) {
                if (flags[i] == 1)
                    continue;
                if (PB::isInside(c1, positions[i]))
                    mine.push_back({ i, 0 });
                if (PB::isInside(c2, positions[i]))
                    mine.push_back({ i, 1 });
            }
        }
        records.clear();
        for (const std::vector<Record>& list : perThread)
            records.insert(records.end(), list.begin(), list.end());
        const std::size_t m = records.size();
        ghostPositions.resize(m);
        ghostIds.resize(m);
        ghostFlags.resize(m);
        ghostOriginal.resize(m);
#pragma omp parallel for schedule(static) num_threads(threads)
        for (std::size_t j = 0; j < m; ++j) {
            const Record r = records[j];
            ghostOriginal[j] = static_cast<unsigned int>(r.fluidIndex);
            ghostIds[j] = 2u * ids[r.fluidIndex] + r.planeIndex;
            ghostPositions[j] = PB::apply(
                r.planeIndex == 0 ? map.m_positionFirstToSecond : map.m_positionSecondToFirst, positions[r.fluidIndex]);
            ghostFlags[j] = flags[r.fluidIndex];
        }

        const Core::OBB t1 = liquid.first->teleportationVolume();
        const Core::OBB t2 = liquid.second->teleportationVolume();
#pragma omp parallel for schedule(static) num_threads(threads)
        for (std::size_t i = 0; i < n; ++i) {
            if (flags[i] == 1)
                continue;
            vec3f p = positions[i];
            if (PB::isInside(t1, p)) {
                p = PB::apply(map.m_positionFirstToSecond, p);
                positions[i] = p;
                velocities[i] = PB::apply(map.m_velocityFirstToSecond, velocities[i]);
            }
            if (PB::isInside(t2, p)) {
                positions[i] = PB::apply(map.m_positionSecondToFirst, p);
                velocities[i] = PB::apply(map.m_velocitySecondToFirst, velocities[i]);
            }
        }
    }

    void restore(const PeriodicLiquid& liquid)
    {
        positions = liquid.positions;
        velocities = liquid.velocities;
    }

    std::vector<vec3f> positions;
    std::vector<vec3f> velocities;
    std::vector<unsigned int> ids;
    std::vector<std::uint8_t> flags;
    std::vector<std::vector<Record>> perThread;
    std::vector<Record> records;
    std::vector<vec3f> ghostPositions;
    std::vector<unsigned int> ghostIds;
    std::vector<std::uint8_t> ghostFlags;
    std::vector<unsigned int> ghostOriginal;
};

PeriodicLiquid& liquid()
{
    static PeriodicLiquid instance;
    return instance;
}

PlainPeriodic& plain()
{
    static PlainPeriodic instance = [] {
        PlainPeriodic p;
        p.ids.resize(kParticles);
        for (std::size_t i = 0; i < kParticles; ++i)
            p.ids[i] = static_cast<unsigned int>(i);
        p.flags.assign(kParticles, 0);
        return p;
    }();
    return instance;
}

/// Both forms once from the same liquid, compared item by item; a difference ends the run.
void checkEqualResults()
{
    static bool checked = false;
    if (checked)
        return;
    checked = true;
    PeriodicLiquid& l = liquid();
    PlainPeriodic& p = plain();
    l.restore();
    l.runSolver();
    p.restore(l);
    p.run(l, Core::OMP::get_max_threads());
    Core::BufferSet& ghosts = l.periodic->particleColumns();
    Core::BufferSet& fluid = l.fluid->particleColumns();
    bool equal = ghosts.numItems() == p.ghostPositions.size();
    for (std::size_t j = 0; equal && j < p.ghostPositions.size(); ++j)
        equal = ghosts.getTypedBuffer<vec3f>("Position")->typedData()[j] == p.ghostPositions[j]
            && ghosts.getTypedBuffer<unsigned int>("ID")->typedData()[j] == p.ghostIds[j]
            && ghosts.getTypedBuffer<unsigned int>("Original index")->typedData()[j] == p.ghostOriginal[j];
    for (std::size_t i = 0; equal && i < kParticles; ++i)
        equal = fluid.getTypedBuffer<vec3f>("Position")->typedData()[i] == p.positions[i]
            && fluid.getTypedBuffer<vec3f>("Velocity")->typedData()[i] == p.velocities[i];
    if (!equal) {
        std::fprintf(stderr, "periodic boundary: the solver and the plain loops disagree\n");
        std::abort();
    }
    std::fprintf(stderr, "periodic boundary: %zu ghosts, results equal\n", p.ghostPositions.size());
}

void BM_PeriodicGhostsAndTeleportation(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    checkEqualResults();
    DefaultThreads scope(threads);
    PeriodicLiquid& l = liquid();
    for (auto _ : state) {
        state.PauseTiming();
        l.restore();
        state.ResumeTiming();
        l.runSolver();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kParticles));
}

void BM_PlainOmpGhostsAndTeleportation(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    checkEqualResults();
    PeriodicLiquid& l = liquid();
    PlainPeriodic& p = plain();
    for (auto _ : state) {
        state.PauseTiming();
        p.restore(l);
        state.ResumeTiming();
        p.run(l, threads);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kParticles));
}

BENCHMARK(BM_PlainOmpGhostsAndTeleportation)->Apply(Merix::Bench::threadArgumentsWithMinimum);
BENCHMARK(BM_PeriodicGhostsAndTeleportation)->Apply(Merix::Bench::threadArgumentsWithMinimum);

} // namespace
