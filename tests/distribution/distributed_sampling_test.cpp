// Runs under mpiexec at two and three ranks: a solid's sampling broadcast from the master at the end of a
// regeneration, and dynamically sampled cells generated once across the workers, with the refused requests and a
// failed generation that still let every worker finish the exchange.

#include "common/message_capture.h"
#include "core/solids/rigid_particle_subsampling.h"
#include "core/solids/uniform_rigid_sampling.h"
#include "core/spatial/collider_object.h"
#include "core/spatial/rigid_resampling_listener.h"
#include "core/workers/mpi_world.h"
#include "distribution/mpi_ranks.h"
#include "distribution/sampling_solid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

using namespace Merix::Core;
using Merix::Test::CellGenerationAborted;
using Merix::Test::hashBytes;
using Merix::Test::hashParticles;
using Merix::Test::numRanks;
using Merix::Test::ownRank;
using Merix::Test::SamplingCube;
using Merix::Test::SamplingScene;
using Merix::Test::world;

namespace {

/// The master's `value`, on every worker.
template <class T>
T fromMaster(T value)
{
    world().queueRunInMPIThread(
        [&value] { world().implementation().broadcastData(reinterpret_cast<unsigned char*>(&value), sizeof(T), 0); });
    world().waitForMessages("test: value of the master");
    return value;
}

/// Per cell index, how many workers generated the cell.
template <std::size_t N>
std::array<std::uint32_t, N> generationsPerCell(SamplingCube& solid)
{
    std::array<std::uint32_t, N> own {};
    for (const std::uint64_t cell : solid.generatedCells())
        if (cell < N)
            ++own[cell];
    std::array<std::uint32_t, N> total {};
    const auto future = world().queueReduceGlobally(own, total, [](auto a, const auto& b) {
        for (std::size_t i = 0; i < N; ++i)
            a[i] += b[i];
        return a;
    });
    world().waitForMessagesImpl(future, "test: generations");
    return total;
}

std::uint64_t hashRecords(const UniformRigidSampling& level)
{
    std::uint64_t hash = hashBytes(nullptr, 0);
    for (std::size_t i = 0; i < level.numSubsamplings(); ++i)
        hash = hashBytes(
            static_cast<const SamplingCellRecord*>(level.getSubsampling(i)), sizeof(SamplingCellRecord), hash);
    return hash;
}

class CountingListener : public RigidResamplingListener
{
public:
    void notifyResampling(SphRigid*) override { ++notified; }
    int notified = 0;
};

/// "Position" equals "objectSpacePosition" for a solid at the origin: the receiver post-processed the particles.
bool placedAtTheOrigin(RigidParticleSubsampling& cell)
{
    const BufferSet& set = cell.particleSet();
    const BufferSet::AbstractBuffer* world = set.findBuffer("Position");
    const BufferSet::AbstractBuffer* object = set.findBuffer("objectSpacePosition");
    return std::memcmp(world->data(), object->data(), set.numItems() * object->itemSize()) == 0;
}

class DistributedSampling : public testing::Test
{
protected:
    void SetUp() override { ASSERT_GE(numRanks(), 2u) << "run under mpiexec with at least two ranks"; }

    static bool master() { return ownRank() == 0; }

    /// Asks for `cells` of level 0 (the workers' lists may differ) and returns the error raised here, if any.
    static std::string generate(SamplingCube& solid, const std::vector<std::size_t>& cells)
    {
        std::vector<RigidParticleSubsampling*> list;
        for (const std::size_t i : cells)
            list.push_back(solid.getSubsampling(i));
        return generate(solid, list);
    }
    static std::string generate(SamplingCube& solid, std::vector<RigidParticleSubsampling*> list)
    {
        try {
            SphRigid::generateSamplingsViaMPI(solid.scene(), list.data(), list.data() + list.size());
        } catch (const std::exception& error) {
            return error.what();
        }
        return {};
    }
};

TEST_F(DistributedSampling, AWholeSamplingIsTheMastersOnEveryWorker)
{
    SamplingScene scene;
    SamplingCube& solid = scene.add(1.0f, false);
    CountingListener listener;
    solid.addResamplingListener(&listener);

    // Grows, shrinks, and ends empty on the workers, whatever they held before.
    const struct
    {
        float edge;
        bool expectParticles;
    } cases[] = { { 1.0f, true }, { 2.0f, true }, { 0.5f, true }, { 0.0f, false } };
    int regenerations = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edge);
        if (c.edge > 0.0f)
            solid.setEdge(c.edge);
        else
            solid.setTriMesh(IndexedTriMesh());
        solid.setDirtyParticleSampling(true);
        solid.regenerateParticles(false);
        ++regenerations;

        EXPECT_EQ(solid.m_wholeGenerations.load(), master() ? regenerations : 0);
        EXPECT_FALSE(solid.isParticleSamplingDirty());
        EXPECT_EQ(listener.notified, regenerations);
        RigidParticleSubsampling& cell = *solid.singularSubsampling(false);
        EXPECT_EQ(cell.getNumParticles() > 0, c.expectParticles);
        EXPECT_EQ(solid.samplingTimestamp(), fromMaster(solid.samplingTimestamp()));
        EXPECT_EQ(hashParticles(cell), fromMaster(hashParticles(cell)));
        EXPECT_TRUE(placedAtTheOrigin(cell));
    }
    solid.removeResamplingListener(&listener);
}

TEST_F(DistributedSampling, DynamicCellsArriveAsTheMastersRecordsAndEmpty)
{
    SamplingScene scene;
    SamplingCube& solid = scene.add(8.0f, true);
    ASSERT_TRUE(solid.usesLazySampling());
    std::vector<std::size_t> counts;
    // Eight cells, then one: the workers' lists grow and shrink.
    for (const float edge : { 8.0f, 3.0f }) {
        SCOPED_TRACE(edge);
        solid.setEdge(edge);
        solid.setDirtyParticleSampling(true);
        solid.regenerateParticles(false);
        const UniformRigidSampling& level = *solid.samplings().front();
        counts.push_back(level.numSubsamplings());
        EXPECT_EQ(level.numSubsamplings(), fromMaster(level.numSubsamplings()));
        EXPECT_EQ(hashRecords(level), fromMaster(hashRecords(level)));
        EXPECT_FALSE(solid.isParticleSamplingDirty());
        if (!master()) {
            EXPECT_TRUE(level.activeSubsamplings().empty());
            for (std::size_t i = 0; i < level.numSubsamplings(); ++i) {
                EXPECT_FALSE(level.getSubsampling(i)->isGenerated());
                EXPECT_EQ(level.getSubsampling(i)->getNumParticles(), 0u);
            }
        }
    }
    EXPECT_EQ(counts, (std::vector<std::size_t> { 8, 1 }));
    EXPECT_TRUE(solid.generatedCells().empty()) << "no cell is sampled by the regeneration itself";
}

TEST_F(DistributedSampling, EachCellIsGeneratedOnceAndEveryRequesterHoldsTheSameParticles)
{
    SamplingScene scene;
    SamplingCube& solid = scene.add(8.0f, true);
    solid.setDirtyParticleSampling(true);
    solid.regenerateParticles(false);
    ASSERT_EQ(solid.samplings().front()->numSubsamplings(), 8u);

    // Cell 0: the master and the workers; 1: workers 1 and 2; 2: worker 1; 3: worker 2 (with three ranks).
    // The second round asks again for cells generated in the first; nobody generates them again.
    const std::vector<std::vector<std::size_t>> firstRound = { { 0 }, { 0, 1, 2 }, { 0, 1, 3 } };
    const std::vector<std::vector<std::size_t>> secondRound = { { 2 }, {}, { 0, 2 } };
    const std::uint32_t me = ownRank();
    std::set<std::size_t> requested;
    for (const auto* round : { &firstRound, &secondRound })
        if (me < round->size()) {
            EXPECT_EQ(generate(solid, (*round)[me]), "");
            requested.insert((*round)[me].begin(), (*round)[me].end());
        }

    const std::array<std::uint32_t, 8> generations = generationsPerCell<8>(solid);
    const std::uint32_t used = numRanks() > 2 ? 4 : 3;
    for (std::uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(generations[i], i < used ? 1u : 0u) << "cell " << i;
    const std::map<std::uint32_t, std::vector<std::uint64_t>> generatedBy
        = { { 0, { 0 } }, { 1, { 1, 2 } }, { 2, { 3 } } };
    std::vector<std::uint64_t> mine = solid.generatedCells();
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine, generatedBy.at(me));

    if (master()) {
        const std::int32_t expectedRank[] = { 0, 1, 1, 2 };
        for (std::uint32_t i = 0; i < used; ++i)
            EXPECT_EQ(solid.getSubsampling(i)->colliderObject()->m_samplingGeneratorRank, expectedRank[i]);
        // The master holds every cell a worker generated.
        for (std::uint32_t i = 0; i < used; ++i)
            requested.insert(i);
    }
    for (std::size_t i = 0; i < used; ++i) {
        RigidParticleSubsampling& cell = *solid.getSubsampling(i);
        const std::uint64_t hash = fromMaster(hashParticles(cell));
        if (!requested.count(i))
            continue;
        SCOPED_TRACE(i);
        EXPECT_TRUE(cell.isGenerated());
        EXPECT_GT(cell.getNumParticles(), 0u);
        EXPECT_EQ(hashParticles(cell), hash);
        EXPECT_TRUE(placedAtTheOrigin(cell));
    }

    // A regeneration makes the cells new: cell 0 is generated again, once.
    solid.setDirtyParticleSampling(true);
    solid.regenerateParticles(false);
    EXPECT_EQ(generate(solid, std::vector<std::size_t> { 0 }), "");
    EXPECT_EQ(generationsPerCell<8>(solid)[0], 2u);
    EXPECT_GT(solid.getSubsampling(0)->getNumParticles(), 0u);
}

TEST_F(DistributedSampling, ARefusedRequestIsRaisedOnTheMasterAfterEveryWorkerFinished)
{
    SamplingScene scene;
    SamplingCube& solid = scene.add(8.0f, true);
    // Entered after the shared solid, on the workers only: its ID is unknown to the master.
    SamplingCube* unknown = master() ? nullptr : &scene.add(1.0f, true);
    solid.setDirtyParticleSampling(true);
    solid.regenerateParticles(false);
    UniformRigidSampling& level = *solid.samplings().front();
    const std::size_t numCells = level.numSubsamplings();
    ASSERT_EQ(numCells, 8u);

    const AABB region(Merix::Math::vec3f(0, 0, 0), Merix::Math::vec3f(1, 1, 1));
    UniformRigidSampling unknownLevel(master() ? &solid : unknown, 0);
    UniformRigidSampling missingLevel(&solid, 1);
    const struct
    {
        const char* message;
        UniformRigidSampling* level;
        std::uint64_t index;
        std::size_t goodCell;
    } cases[] = {
        { "Could not find rigid object id send via MPI!", &unknownLevel, 0, 4 },
        { "Sampling level out of range!", &missingLevel, 0, 5 },
        { "Sampling id out of range!", &level, numCells, 6 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        RigidParticleSubsampling bad(c.level, c.index, region, 1.0f);
        Merix::Test::MessageCapture capture;
        // The workers ask for the bad cell and then a good one; the master asks for nothing.
        std::vector<RigidParticleSubsampling*> list;
        if (!master())
            list = { &bad, solid.getSubsampling(c.goodCell) };
        const std::string error = generate(solid, list);
        if (master()) {
            EXPECT_EQ(error, c.message);
            EXPECT_EQ(capture.texts(QtCriticalMsg), std::vector<QString> { QString::fromUtf8(c.message) });
        } else {
            EXPECT_EQ(error, "");
            EXPECT_EQ(bad.getNumParticles(), 0u);
        }
        RigidParticleSubsampling& good = *solid.getSubsampling(c.goodCell);
        EXPECT_GT(good.getNumParticles(), 0u);
        EXPECT_EQ(hashParticles(good), fromMaster(hashParticles(good)));
    }
}

TEST_F(DistributedSampling, AFailedGenerationStillSendsItsCellAndIsRaisedAfterwards)
{
    SamplingScene scene;
    SamplingCube& solid = scene.add(8.0f, true);
    solid.setDirtyParticleSampling(true);
    solid.regenerateParticles(false);
    ASSERT_EQ(solid.samplings().front()->numSubsamplings(), 8u);
    if (ownRank() == 1)
        solid.m_failingCell = 1;

    // Worker 1 generates cell 1 and fails; it still receives cell 0 from the master, and the master and worker 2
    // receive cell 1 as it was left.
    const std::vector<std::vector<std::size_t>> lists = { { 0 }, { 0, 1 }, { 1 } };
    const std::uint32_t me = ownRank();
    const std::vector<std::size_t> mine = me < lists.size() ? lists[me] : std::vector<std::size_t> {};
    bool aborted = false;
    std::vector<RigidParticleSubsampling*> cells;
    for (const std::size_t i : mine)
        cells.push_back(solid.getSubsampling(i));
    try {
        SphRigid::generateSamplingsViaMPI(solid.scene(), cells.data(), cells.data() + cells.size());
    } catch (const CellGenerationAborted& failure) {
        aborted = true;
        EXPECT_EQ(failure.cellIndex, 1u);
    }
    EXPECT_EQ(aborted, me == 1);

    RigidParticleSubsampling& first = *solid.getSubsampling(0);
    const std::uint64_t firstHash = fromMaster(hashParticles(first));
    if (me <= 1) {
        EXPECT_GT(first.getNumParticles(), 0u);
        EXPECT_EQ(hashParticles(first), firstHash);
    }
    RigidParticleSubsampling& failed = *solid.getSubsampling(1);
    if (me != 1) {
        EXPECT_TRUE(failed.isGenerated());
        EXPECT_EQ(failed.getNumParticles(), 0u);
    }
    if (master()) {
        EXPECT_EQ(failed.colliderObject()->m_samplingGeneratorRank, 1);
    }
}

} // namespace
