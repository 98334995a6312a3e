// Under mpiexec -n 2. The halo exchange of one column, "Position" of 2 * 10^6 particles per worker with 2 % on the
// border, queued and awaited through the particle object, beside the same bytes packed by a plain loop, swapped by
// MPI_Sendrecv and scattered; and the gather of three float columns of 10^6 items per worker onto rank 0 beside
// MPI_Gatherv. Every rank runs the same fixed iteration counts, so the collective calls stay matched; rank 0
// reports.

#include "core/buffers/buffer_set.h"
#include "core/parallel/op_list.h"
#include "core/parallel/wait_policy.h"
#include "core/workers/halo/particle_object.h"
#include "core/workers/mpi_world.h"
#include "core/workers/worker_node.h"
#include "mpi/open_mpi_world.h"

#include <benchmark/benchmark.h>
#include <mpi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Merix::Core::BufferSet;
namespace MPI = Merix::Core::MPI;
using Merix::Math::vec3f;

/// The hosts' Open MPI backend with a longer timeout: the benchmark's transfers are large.
Merix::OpenMpi::OpenMpiWorld::Options backendOptions()
{
    Merix::OpenMpi::OpenMpiWorld::Options options;
    options.timeout = 120.0;
    return options;
}

constexpr std::size_t kHaloParticles = 2000000;
/// Every 50th particle lies on the border: 2 %.
constexpr std::size_t kBorderStride = 50;
constexpr std::size_t kGatherItems = 1000000;
constexpr std::size_t kChunkBytes = 8388608;

std::uint32_t benchRank()
{
    return MPI::World::Instance()->ownNodeRank();
}

std::uint32_t peerRank()
{
    return benchRank() == 0 ? 1 : 0;
}

/// One worker's particles, its halo set and the particle object that exchanges with the other worker.
struct HaloScene
{
    HaloScene()
    {
        own.addUniqueBuffer<vec3f>("Position", false);
        own.resize(kHaloParticles);
        vec3f* positions = own.getTypedBuffer<vec3f>("Position")->typedData();
        const auto base = static_cast<float>(benchRank()) * 1000.0f;
        for (std::size_t i = 0; i < kHaloParticles; ++i)
            positions[i] = vec3f(base + static_cast<float>(i), 0.5f, -0.25f);
        const std::size_t border = kHaloParticles / kBorderStride;
        remote.addUniqueBuffer<vec3f>("Position", false);
        remote.resize(border);
        object = std::make_unique<MPI::ParticleObject>("Halo", &own, &remote);
        std::vector<MPI::WorkerNode>& workers = MPI::World::Instance()->workerNodes();
        object->setMPINeighbors({ &workers[peerRank()] });
        MPI::ParticleNeighborNode& node = object->m_neighbors.front();
        for (std::size_t k = 0; k < border; ++k) {
            node.m_sendIndices.push_back(static_cast<std::uint32_t>(k * kBorderStride));
            node.m_receiveIndices.push_back(static_cast<std::uint32_t>(border - 1 - k));
        }
        packed.resize(border);
        arrived.resize(border);
    }
    vec3f* remotePositions() { return remote.getTypedBuffer<vec3f>("Position")->typedData(); }

    /// The plain way: pack by a loop, swap with MPI_Sendrecv, scatter by a loop.
    void exchangeByLoop()
    {
        const MPI::ParticleNeighborNode& node = object->m_neighbors.front();
        const vec3f* positions = own.getTypedBuffer<vec3f>("Position")->typedData();
        const std::size_t n = node.m_sendIndices.size();
        for (std::size_t k = 0; k < n; ++k)
            packed[k] = positions[node.m_sendIndices[k]];
        const int bytes = static_cast<int>(n * sizeof(vec3f));
        MPI_Sendrecv(packed.data(), bytes, MPI_BYTE, static_cast<int>(peerRank()), 2, arrived.data(), bytes, MPI_BYTE,
            static_cast<int>(peerRank()), 2, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        vec3f* target = remotePositions();
        for (std::size_t k = 0; k < n; ++k)
            target[node.m_receiveIndices[k]] = arrived[k];
    }
    /// The same loops with the exchange's own message order (the lower rank sends first), on the calling thread.
    void exchangeByLoopInRankOrder()
    {
        const MPI::ParticleNeighborNode& node = object->m_neighbors.front();
        const vec3f* positions = own.getTypedBuffer<vec3f>("Position")->typedData();
        const std::size_t n = node.m_sendIndices.size();
        for (std::size_t k = 0; k < n; ++k)
            packed[k] = positions[node.m_sendIndices[k]];
        const int bytes = static_cast<int>(n * sizeof(vec3f));
        const int peer = static_cast<int>(peerRank());
        if (benchRank() < peerRank()) {
            MPI_Send(packed.data(), bytes, MPI_BYTE, peer, 3, MPI_COMM_WORLD);
            MPI_Recv(arrived.data(), bytes, MPI_BYTE, peer, 3, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        } else {
            MPI_Recv(arrived.data(), bytes, MPI_BYTE, peer, 3, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            MPI_Send(packed.data(), bytes, MPI_BYTE, peer, 3, MPI_COMM_WORLD);
        }
        vec3f* target = remotePositions();
        for (std::size_t k = 0; k < n; ++k)
            target[node.m_receiveIndices[k]] = arrived[k];
    }
    void exchangeByWorld()
    {
        MPI::World::Instance()->waitForMessages(object->queueSyncNeighborParticles("Position"), "Waiting for Position");
    }

    BufferSet own;
    BufferSet remote;
    std::unique_ptr<MPI::ParticleObject> object;
    std::vector<vec3f> packed;
    std::vector<vec3f> arrived;
};

HaloScene& haloScene()
{
    static HaloScene scene;
    return scene;
}

/// Stops the run on every rank when the two ways disagree: a figure of a wrong exchange means nothing.
void requireEqual(bool equal, const char* what)
{
    int local = equal ? 1 : 0;
    int all = 0;
    MPI_Allreduce(&local, &all, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    if (all == 0) {
        std::fprintf(stderr, "%s: the two ways give different results\n", what);
        MPI_Abort(MPI_COMM_WORLD, 2);
    }
}

void checkHaloResults()
{
    HaloScene& scene = haloScene();
    scene.exchangeByLoop();
    const std::vector<vec3f> byLoop(scene.remotePositions(), scene.remotePositions() + scene.remote.numItems());
    std::fill(scene.remotePositions(), scene.remotePositions() + scene.remote.numItems(), vec3f(0, 0, 0));
    scene.exchangeByWorld();
    const std::vector<vec3f> byWorld(scene.remotePositions(), scene.remotePositions() + scene.remote.numItems());
    requireEqual(byLoop == byWorld, "halo exchange");
}

void BM_HaloExchangeByParticleObject(benchmark::State& state)
{
    HaloScene& scene = haloScene();
    for (auto _ : state)
        scene.exchangeByWorld();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * scene.packed.size() * sizeof(vec3f)));
}

void BM_HaloExchangeByPlainLoopAndSendrecv(benchmark::State& state)
{
    HaloScene& scene = haloScene();
    for (auto _ : state)
        scene.exchangeByLoop();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * scene.packed.size() * sizeof(vec3f)));
}

void BM_HaloExchangeByPlainLoopInRankOrder(benchmark::State& state)
{
    HaloScene& scene = haloScene();
    for (auto _ : state)
        scene.exchangeByLoopInRankOrder();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * scene.packed.size() * sizeof(vec3f)));
}

/// The plain loops' message swap in the exchange's order, run as one job on the MPI thread: what the thread costs
/// the transfer itself.
void BM_RankOrderSwapOnTheMpiThread(benchmark::State& state)
{
    HaloScene& scene = haloScene();
    MPI::World& world = *MPI::World::Instance();
    for (auto _ : state)
        world.waitForMessages(world.queueRunInMPIThread([&scene] { scene.exchangeByLoopInRankOrder(); }), "Swap");
}

/// The particle object's packing and scattering alone, as its exchange job does them, without a message.
void BM_PackAndScatterByColumn(benchmark::State& state)
{
    HaloScene& scene = haloScene();
    MPI::ParticleNeighborNode& node = scene.object->m_neighbors.front();
    BufferSet::AbstractBuffer* source = scene.own.findBuffer("Position");
    BufferSet::AbstractBuffer* target = scene.remote.findBuffer("Position");
    std::vector<unsigned char> bytes(node.m_sendIndices.size() * sizeof(vec3f));
    for (auto _ : state) {
        {
            ParallelUtils::OpList<> list(1);
            source->filterByIndices(
                node.m_sendIndices.data(), node.m_sendIndices.size(), reinterpret_cast<char*>(bytes.data()), &list);
            list.execute();
        }
        {
            ParallelUtils::OpList<> list(1);
            target->scatterItems(node.m_receiveIndices.data(), node.m_receiveIndices.size(),
                reinterpret_cast<char*>(bytes.data()), &list);
            list.execute();
        }
        benchmark::DoNotOptimize(bytes.data());
    }
}

/// The same packing and scattering as one job on the MPI thread, where the exchange runs them.
void BM_PackAndScatterByColumnOnTheMpiThread(benchmark::State& state)
{
    HaloScene& scene = haloScene();
    MPI::ParticleNeighborNode& node = scene.object->m_neighbors.front();
    BufferSet::AbstractBuffer* source = scene.own.findBuffer("Position");
    BufferSet::AbstractBuffer* target = scene.remote.findBuffer("Position");
    std::vector<unsigned char> bytes(node.m_sendIndices.size() * sizeof(vec3f));
    MPI::World& world = *MPI::World::Instance();
    for (auto _ : state) {
        world.waitForMessages(world.queueRunInMPIThread([&] {
            {
                ParallelUtils::OpList<> list(1);
                source->filterByIndices(
                    node.m_sendIndices.data(), node.m_sendIndices.size(), reinterpret_cast<char*>(bytes.data()), &list);
                list.execute();
            }
            {
                ParallelUtils::OpList<> list(1);
                target->scatterItems(node.m_receiveIndices.data(), node.m_receiveIndices.size(),
                    reinterpret_cast<char*>(bytes.data()), &list);
                list.execute();
            }
        }),
            "Pack and scatter");
        benchmark::DoNotOptimize(bytes.data());
    }
}

/// The plain loops' packing and scattering alone.
void BM_PackAndScatterByLoop(benchmark::State& state)
{
    HaloScene& scene = haloScene();
    const MPI::ParticleNeighborNode& node = scene.object->m_neighbors.front();
    const vec3f* positions = scene.own.getTypedBuffer<vec3f>("Position")->typedData();
    vec3f* target = scene.remotePositions();
    for (auto _ : state) {
        const std::size_t n = node.m_sendIndices.size();
        for (std::size_t k = 0; k < n; ++k)
            scene.packed[k] = positions[node.m_sendIndices[k]];
        for (std::size_t k = 0; k < n; ++k)
            target[node.m_receiveIndices[k]] = scene.packed[k];
        benchmark::DoNotOptimize(target);
    }
}

/// What handing one job to the MPI thread and waiting for it costs, without a message.
void BM_EmptyJobRoundTrip(benchmark::State& state)
{
    MPI::World& world = *MPI::World::Instance();
    for (auto _ : state)
        world.waitForMessages(world.queueRunInMPIThread([] {}), "Empty job");
}

const char* const kGatherColumns[] = { "Density", "Pressure", "Temperature" };

struct GatherScene
{
    GatherScene()
    {
        for (const char* name : kGatherColumns) {
            local.addUniqueBuffer<float>(name, false)->setFlags(BufferSet::kFlagPersistent);
            out.addUniqueBuffer<float>(name, false)->setFlags(BufferSet::kFlagPersistent);
        }
        local.resize(kGatherItems);
        int c = 0;
        for (const char* name : kGatherColumns) {
            float* values = local.getTypedBuffer<float>(name)->typedData();
            for (std::size_t i = 0; i < kGatherItems; ++i)
                values[i] = static_cast<float>(benchRank() * 7 + c) + 1e-3f * static_cast<float>(i % 1000);
            ++c;
        }
        int size = 1;
        MPI_Comm_size(MPI_COMM_WORLD, &size);
        counts.assign(static_cast<std::size_t>(size), static_cast<int>(kGatherItems));
        displacements.resize(counts.size());
        for (std::size_t r = 0; r < counts.size(); ++r)
            displacements[r] = static_cast<int>(r * kGatherItems);
        for (auto& column : byGatherv)
            column.resize(benchRank() == 0 ? counts.size() * kGatherItems : 0);
    }
    void gatherByWorld()
    {
        MPI::World::Instance()->gatherBufferSet(local, 0, benchRank() == 0 ? &out : nullptr, nullptr, {}, kChunkBytes);
    }
    void gatherByGatherv()
    {
        for (std::size_t c = 0; c < 3; ++c) {
            const float* values = local.getTypedBuffer<float>(kGatherColumns[c])->typedData();
            MPI_Gatherv(values, static_cast<int>(kGatherItems), MPI_FLOAT, byGatherv[c].data(), counts.data(),
                displacements.data(), MPI_FLOAT, 0, MPI_COMM_WORLD);
        }
    }

    BufferSet local;
    BufferSet out;
    std::vector<int> counts;
    std::vector<int> displacements;
    std::vector<float> byGatherv[3];
};

GatherScene& gatherScene()
{
    static GatherScene scene;
    return scene;
}

void checkGatherResults()
{
    GatherScene& scene = gatherScene();
    scene.gatherByWorld();
    scene.gatherByGatherv();
    bool equal = true;
    if (benchRank() == 0) {
        for (std::size_t c = 0; c < 3; ++c) {
            const float* gathered = scene.out.getTypedBuffer<float>(kGatherColumns[c])->typedData();
            equal = equal && scene.out.numItems() == scene.byGatherv[c].size()
                && std::memcmp(gathered, scene.byGatherv[c].data(), scene.byGatherv[c].size() * sizeof(float)) == 0;
        }
    }
    requireEqual(equal, "gather");
}

void BM_GatherBufferSet(benchmark::State& state)
{
    GatherScene& scene = gatherScene();
    for (auto _ : state)
        scene.gatherByWorld();
}

void BM_GatherByMpiGatherv(benchmark::State& state)
{
    GatherScene& scene = gatherScene();
    for (auto _ : state)
        scene.gatherByGatherv();
}

// Fixed counts: every rank must make the same calls. Ours and the baseline alternate, repetition by repetition.
BENCHMARK(BM_HaloExchangeByParticleObject)->Iterations(40)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HaloExchangeByPlainLoopAndSendrecv)->Iterations(40)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RankOrderSwapOnTheMpiThread)->Iterations(40)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackAndScatterByColumn)->Iterations(40)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackAndScatterByColumnOnTheMpiThread)->Iterations(40)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PackAndScatterByLoop)->Iterations(40)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmptyJobRoundTrip)->Iterations(200)->Repetitions(5)->Unit(benchmark::kMicrosecond);
// The plain loops in the exchange's message order: what the order costs, apart from the MPI thread.
BENCHMARK(BM_HaloExchangeByPlainLoopInRankOrder)->Iterations(40)->Repetitions(5)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GatherBufferSet)->Iterations(10)->Repetitions(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GatherByMpiGatherv)->Iterations(10)->Repetitions(5)->Unit(benchmark::kMillisecond);

/// The other ranks take part silently.
class SilentReporter : public benchmark::BenchmarkReporter
{
public:
    bool ReportContext(const Context&) override { return true; }
    void ReportRuns(const std::vector<Run>&) override { }
};

} // namespace

int main(int argc, char** argv)
{
    // Before anything else: the OpenMP run time reads its wait setting when the program starts.
    Merix::Core::OMP::startWithEngineWaitSetting(argv);
    int provided = MPI_THREAD_SINGLE;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_SERIALIZED, &provided);
    int size = 1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    if (provided < MPI_THREAD_SERIALIZED || size != 2) {
        std::fprintf(stderr, "Run under mpiexec -n 2 with MPI_THREAD_SERIALIZED.\n");
        MPI_Finalize();
        return 1;
    }
    MPI::World& world = *MPI::World::Instance();
    // MERIX_HALO_BLOCKING=1 gives the host only blocking transfers, for comparing the two ways in one session.
    const char* blocking = std::getenv("MERIX_HALO_BLOCKING");
    if (blocking && std::string(blocking) == "1")
        world.setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiWorld>(backendOptions()));
    else
        world.setMPIImplementation(std::make_unique<Merix::OpenMpi::OpenMpiPairWorld>(backendOptions()));
    checkHaloResults();
    checkGatherResults();
    benchmark::Initialize(&argc, argv);
    if (world.ownNodeRank() == 0) {
        benchmark::RunSpecifiedBenchmarks();
    } else {
        SilentReporter silent;
        benchmark::RunSpecifiedBenchmarks(&silent);
    }
    benchmark::Shutdown();
    // The MPI thread's jobs use the backend: the single worker takes its place before MPI goes.
    world.setMPIImplementation(nullptr);
    MPI_Finalize();
    return 0;
}
