#include "core/workers/mpi_world.h"
#include "core/workers/worker_container.h"

#include "common/message_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Math::vec3f;
using Merix::Test::MessageCapture;

namespace {

using Bytes = std::string;

/// A backend of `workers` workers, distributed or not, rank 0.
class CountBackend : public MPI::WorldInterface
{
public:
    CountBackend(std::uint32_t workers, bool distributed)
        : m_workers(workers)
        , m_distributed(distributed)
    { }
    std::uint32_t numWorkers() const override { return m_workers; }
    bool supportsDistributedComputation() const override { return m_distributed; }

private:
    std::uint32_t m_workers;
    bool m_distributed;
};

class WorkerTree : public testing::Test
{
protected:
    void SetUp() override { world.setMPIImplementation(nullptr); }
    void TearDown() override { world.setMPIImplementation(nullptr); }

    /// A single process with `workers` worker records and a tree built over `box`.
    void build(std::uint32_t workers, const AABB& box)
    {
        world.workerContainer().setNumWorkers(workers);
        world.buildWorkerTree(nullptr, box);
    }
    Bytes stream() const
    {
        std::ostringstream out;
        world.writeWorkerTreeToStream(out);
        return out.str();
    }
    bool load(const Bytes& bytes)
    {
        std::istringstream in(bytes);
        return world.loadWorkerTreeFromStream(in);
    }
    /// Everything a load may change: the stream written now, the worker boxes and the structure box.
    std::string state() const
    {
        std::string s = stream();
        for (const MPI::WorkerNode& w : world.workerNodes())
            s.append(reinterpret_cast<const char*>(&w.m_ownershipAABB), sizeof(AABB));
        return s;
    }

    MPI::World& world = *MPI::World::Instance();
};

template <class T>
T at(const Bytes& bytes, std::size_t offset)
{
    T value {};
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

template <class T>
void put(Bytes& bytes, std::size_t offset, T value)
{
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

constexpr std::size_t kHeader = 60;
constexpr std::size_t kRecord = 40;
constexpr float kFace = std::numeric_limits<float>::infinity();

/// The same stream with the records of an older tree version: the mask narrowed to one byte (53) or dropped.
Bytes withTreeVersion(const Bytes& bytes, std::int32_t version)
{
    Bytes out = bytes.substr(0, kHeader);
    put(out, 56, version);
    for (std::size_t offset = kHeader; offset < bytes.size(); offset += kRecord) {
        out += bytes.substr(offset, 38);
        if (version == 53)
            out += bytes.substr(offset + 38, 1);
    }
    return out;
}

} // namespace

TEST_F(WorkerTree, TwoWorkersWriteRootAndLeavesInPreOrder)
{
    build(2, AABB(vec3f(0, 0, 0), vec3f(4, 2, 2)));
    world.setStructureAABB(AABB(vec3f(1, 1, 1), vec3f(2, 2, 2)));
    const Bytes bytes = stream();
    ASSERT_EQ(bytes.size(), 180u);
    EXPECT_EQ(at<std::int32_t>(bytes, 0), 52);
    EXPECT_EQ(at<std::uint32_t>(bytes, 4), 2u);
    EXPECT_EQ(at<float>(bytes, 8), 1.0f);
    EXPECT_EQ(at<float>(bytes, 20), 2.0f);
    EXPECT_EQ(at<float>(bytes, 32 + 12), 4.0f);
    EXPECT_EQ(at<std::int32_t>(bytes, 56), 54);

    struct Expected
    {
        std::uint32_t first, end;
        std::uint8_t inner;
        std::int32_t index;
        float minX, maxX;
    };
    const Expected expected[]
        = { { 0, 2, 1, 0, -kFace, kFace }, { 0, 1, 0, 1, -kFace, 2.0f }, { 1, 2, 0, 2, 2.0f, kFace } };
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t r = kHeader + i * kRecord;
        SCOPED_TRACE(i);
        EXPECT_EQ(at<float>(bytes, r), expected[i].minX);
        EXPECT_EQ(at<float>(bytes, r + 12), expected[i].maxX);
        EXPECT_EQ(at<float>(bytes, r + 4), -kFace);
        EXPECT_EQ(at<std::uint32_t>(bytes, r + 24), expected[i].first);
        EXPECT_EQ(at<std::uint32_t>(bytes, r + 28), expected[i].end);
        EXPECT_EQ(at<std::uint8_t>(bytes, r + 32), expected[i].inner);
        EXPECT_EQ(at<std::int32_t>(bytes, r + 34), expected[i].index);
        EXPECT_EQ(at<std::uint16_t>(bytes, r + 38), 0u);
    }
    EXPECT_EQ(at<std::uint8_t>(bytes, kHeader + 33), 0u) << "the root splits x, the longest axis";
}

TEST_F(WorkerTree, ThreeWorkersSplitTheLongestAxisTwice)
{
    build(3, AABB(vec3f(0, 0, 0), vec3f(10, 4, 4)));
    const Bytes bytes = stream();
    ASSERT_EQ(bytes.size(), 260u);
    const std::vector<std::int32_t> indices { 0, 1, 2, 3, 4 };
    for (std::size_t i = 0; i < indices.size(); ++i)
        EXPECT_EQ(at<std::int32_t>(bytes, kHeader + i * kRecord + 34), indices[i]);

    const auto& workers = world.workerNodes();
    ASSERT_EQ(workers.size(), 3u);
    const float splits[4] = { -kFace, 5.0f, 7.5f, kFace };
    for (std::size_t w = 0; w < 3; ++w) {
        SCOPED_TRACE(w);
        EXPECT_EQ(
            workers[w].m_ownershipAABB, AABB(vec3f(splits[w], -kFace, -kFace), vec3f(splits[w + 1], kFace, kFace)));
    }
}

TEST_F(WorkerTree, OneWorkerOwnsTheWholeCube)
{
    build(1, AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)));
    const Bytes bytes = stream();
    ASSERT_EQ(bytes.size(), kHeader + kRecord);
    EXPECT_EQ(at<std::uint32_t>(bytes, kHeader + 24), 0u);
    EXPECT_EQ(at<std::uint32_t>(bytes, kHeader + 28), 1u);
    EXPECT_EQ(at<std::uint8_t>(bytes, kHeader + 32), 0u);
    EXPECT_EQ(at<std::int32_t>(bytes, kHeader + 34), 0);
    EXPECT_EQ(world.workerNodes()[0].m_ownershipAABB, AABB(vec3f(-kFace, -kFace, -kFace), vec3f(kFace, kFace, kFace)));
}

TEST_F(WorkerTree, ATreeFarFromTheOriginTilesAllOfSpace)
{
    // A scene 20 km out: the split lies beyond where outer faces at 10 km left both boxes empty.
    build(2, AABB(vec3f(19999, 0, 0), vec3f(20001, 1, 1)));
    const auto& workers = world.workerNodes();
    struct Case
    {
        vec3f position;
        std::uint32_t owner;
    };
    for (const Case& c : { Case { vec3f(19999.5f, 0.5f, 0.5f), 0 }, Case { vec3f(20000.5f, 0.5f, 0.5f), 1 },
             Case { vec3f(-3e38f, 3e38f, -3e38f), 0 }, Case { vec3f(3e38f, -3e38f, 3e38f), 1 } }) {
        SCOPED_TRACE(c.position[0]);
        for (std::uint32_t w = 0; w < 2; ++w)
            EXPECT_EQ(MPI::ownsPosition(workers[w].m_ownershipAABB, c.position.data()), w == c.owner) << w;
    }
}

TEST_F(WorkerTree, ABoxTallerInYAndZSplitsY)
{
    build(2, AABB(vec3f(0, 0, 0), vec3f(1, 3, 3)));
    EXPECT_EQ(world.workerNodes()[0].m_ownershipAABB.max()[1], 1.5f);
    EXPECT_EQ(world.workerNodes()[1].m_ownershipAABB.min()[1], 1.5f);
}

TEST_F(WorkerTree, StreamsOfEveryTreeVersionReadBackToTheSameTree)
{
    build(5, AABB(vec3f(0, 0, 0), vec3f(8, 3, 2)));
    world.setStructureAABB(AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)));
    Bytes written = stream();
    // Masks below 256 travel through every version alike.
    put<std::uint16_t>(written, kHeader + 3 * kRecord + 38, 200);
    const std::vector<AABB> boxes = [&] {
        std::vector<AABB> b;
        for (const auto& w : world.workerNodes())
            b.push_back(w.m_ownershipAABB);
        return b;
    }();

    for (const std::int32_t version : { 54, 53, 52 }) {
        SCOPED_TRACE(version);
        build(5, AABB(vec3f(-3, -3, -3), vec3f(1, 1, 1)));
        ASSERT_TRUE(load(version == 54 ? written : withTreeVersion(written, version)));
        Bytes again = stream();
        if (version == 52)
            put<std::uint16_t>(again, kHeader + 3 * kRecord + 38, 200);
        EXPECT_EQ(again, written);
        for (std::size_t w = 0; w < boxes.size(); ++w)
            EXPECT_EQ(world.workerNodes()[w].m_ownershipAABB, boxes[w]);
    }
}

TEST_F(WorkerTree, ASingleProcessAdoptsTheStreamsWorkerCount)
{
    build(3, AABB(vec3f(0, 0, 0), vec3f(10, 4, 4)));
    const Bytes three = stream();
    build(1, AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)));
    ASSERT_TRUE(load(three));
    ASSERT_EQ(world.workerNodes().size(), 3u);
    EXPECT_EQ(world.workerNodes()[2].m_ownershipAABB.min()[0], 7.5f);
    EXPECT_EQ(world.workerContainer().m_nodePerformance.size(), 5u);
}

TEST_F(WorkerTree, RefusesWrongVersionsAndADistributedCountMismatch)
{
    build(3, AABB(vec3f(0, 0, 0), vec3f(10, 4, 4)));
    const Bytes three = stream();

    Bytes streamVersion = three;
    put<std::int32_t>(streamVersion, 0, 51);
    {
        MessageCapture capture;
        const std::string before = state();
        EXPECT_FALSE(load(streamVersion));
        EXPECT_TRUE(
            capture.contains(QtCriticalMsg, "Failed to load mpi domain data because file version 51 does not match!"));
        EXPECT_EQ(state(), before);
    }
    put<std::int32_t>(streamVersion, 0, 53);
    EXPECT_FALSE(load(streamVersion));

    Bytes treeVersion = three;
    put<std::int32_t>(treeVersion, 56, 55);
    {
        MessageCapture capture;
        EXPECT_FALSE(load(treeVersion));
        EXPECT_TRUE(capture.contains(QtCriticalMsg, "Failed to load binary tree because file version does not match!"));
    }

    world.setMPIImplementation(std::make_unique<CountBackend>(4, true));
    world.buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(1, 1, 1)));
    {
        MessageCapture capture;
        EXPECT_FALSE(load(three));
        EXPECT_TRUE(capture.contains(
            QtWarningMsg, "Unable to load mpi domains from disk because number of workers does not match."));
        EXPECT_EQ(world.workerNodes().size(), 4u);
        EXPECT_EQ(world.workerContainer().m_domainAABB, AABB(vec3f(0, 0, 0), vec3f(10, 4, 4)))
            << "the boxes are replaced before the count is compared";
    }
}

// Damage: every truncation and every single flipped byte either loads a sound tree or is refused with nothing
// changed; a worker count that the remaining bytes cannot hold is refused before anything is sized by it.
TEST_F(WorkerTree, DamagedStreamsAreRefusedWithNothingChanged)
{
    build(4, AABB(vec3f(0, 0, 0), vec3f(10, 4, 4)));
    const Bytes good = stream();
    build(4, AABB(vec3f(-2, -2, -2), vec3f(3, 3, 3)));
    const std::string before = state();

    for (std::size_t length = 0; length < good.size(); ++length) {
        MessageCapture capture;
        ASSERT_FALSE(load(good.substr(0, length))) << length;
        ASSERT_EQ(state(), before) << length;
        ASSERT_TRUE(capture.contains(QtCriticalMsg, "Failed to load mpi domain data because the stream is damaged."))
            << length;
    }

    Bytes huge = good;
    put<std::uint32_t>(huge, 4, 0x7FFFFFFFu);
    EXPECT_FALSE(load(huge));
    put<std::uint32_t>(huge, 4, 0u);
    EXPECT_FALSE(load(huge));
    EXPECT_EQ(state(), before);

    for (std::size_t offset = kHeader; offset < good.size(); ++offset) {
        for (const unsigned char flip : { 0x01, 0x80, 0xFF }) {
            Bytes damaged = good;
            damaged[offset] = static_cast<char>(damaged[offset] ^ flip);
            MessageCapture capture;
            if (!load(damaged)) {
                ASSERT_EQ(state(), before) << offset;
                continue;
            }
            // A flip in a box or a mask still describes a tree: four workers, pre-order indices, boxes set.
            ASSERT_EQ(world.workerNodes().size(), 4u);
            const Bytes reread = stream();
            for (std::size_t i = 0; i < 7; ++i)
                ASSERT_EQ(at<std::int32_t>(reread, kHeader + i * kRecord + 34), static_cast<std::int32_t>(i));
            build(4, AABB(vec3f(-2, -2, -2), vec3f(3, 3, 3)));
        }
    }
}

TEST_F(WorkerTree, LoadBalancingKeepsTheBoxesAndClearsTheLoads)
{
    build(2, AABB(vec3f(0, 0, 0), vec3f(4, 2, 2)));
    world.ownWorkerNode().m_numFluidParticles = 12.0;
    world.ownWorkerNode().m_loadBalancingMetric = 3.0;
    EXPECT_FALSE(world.performLoadBalancing(nullptr));
    EXPECT_EQ(world.ownWorkerNode().m_numFluidParticles, 0.0);
    EXPECT_EQ(world.ownWorkerNode().m_loadBalancingMetric, 0.0);
    for (const auto& w : world.workerNodes())
        EXPECT_EQ(w.m_previousOwnershipAABB, w.m_ownershipAABB);

    world.setLoadBalancingHook([](MPI::World& w) {
        w.buildWorkerTree(nullptr, AABB(vec3f(0, 0, 0), vec3f(8, 2, 2)));
        return true;
    });
    EXPECT_TRUE(world.performLoadBalancing(nullptr));
    world.setLoadBalancingHook({});
    EXPECT_EQ(world.workerNodes()[0].m_previousOwnershipAABB.max()[0], 2.0f);
    EXPECT_EQ(world.workerNodes()[0].m_ownershipAABB.max()[0], 4.0f);
}
