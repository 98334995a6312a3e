#include "core/utility/object_pool.h"

#include "common/expect_critical.h"

#include <iterator>
#include <string>
#include <vector>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;

namespace {

const std::string kPoolError = "Requested number of objects exceeds pool capability";

struct Node
{
    int id;
    double weight;
};

std::vector<uint64_t> blockSizes(const ObjectPool<Node>& pool)
{
    std::vector<uint64_t> sizes;
    for (const auto& block : pool.blocks())
        sizes.push_back(block.size());
    return sizes;
}

std::vector<Node*> fill(ObjectPool<Node>& pool, int count)
{
    std::vector<Node*> nodes;
    for (int i = 0; i < count; ++i)
        nodes.push_back(pool.newObject(Node{i, 0.5 * i}));
    return nodes;
}

} // namespace

TEST(ObjectPool, FillsOneBlockThenAppendsAnotherWithoutMovingObjects)
{
    ObjectPool<Node> pool;
    EXPECT_EQ(pool.blockSize(), 4096u);
    EXPECT_TRUE(pool.blocks().empty());
    EXPECT_EQ(pool.currentBlock(), pool.blocks().end());

    std::vector<Node*> nodes = fill(pool, 4096);
    ASSERT_EQ(pool.blocks().size(), 1u);
    EXPECT_EQ(pool.blocks().front().capacity(), 4096u);
    EXPECT_EQ(nodes[4095], nodes[0] + 4095) << "one block holds the objects contiguously";

    nodes.push_back(pool.newObject(Node{4096, 2048.0}));
    ASSERT_EQ(pool.blocks().size(), 2u);
    EXPECT_EQ(blockSizes(pool), (std::vector<uint64_t>{4096, 1}));
    EXPECT_EQ(nodes[4096], pool.blocks().back().data());

    int wrong = 0;
    for (int i = 0; i < 4097; ++i)
        wrong += nodes[i]->id != i || nodes[i]->weight != 0.5 * i;
    EXPECT_EQ(wrong, 0);
}

TEST(ObjectPool, NewObjectsHandsOutContiguousRunsWithinOneBlock)
{
    struct Case
    {
        const char* name;
        std::vector<uint64_t> requests;
        std::vector<uint64_t> expectedBlockSizes;
    };
    const Case cases[] = {
        {"almost a block", {4095}, {4095}},
        {"two that do not share a block", {3000, 3000}, {3000, 3000}},
        {"second fits the rest", {3000, 1096}, {4096}},
        {"one more than the rest", {3000, 1097}, {3000, 1097}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ObjectPool<unsigned char> pool(4096);
        std::vector<unsigned char*> runs;
        for (uint64_t n : c.requests)
            runs.push_back(pool.newObjects(n));
        std::vector<uint64_t> sizes;
        for (const auto& block : pool.blocks())
            sizes.push_back(block.size());
        EXPECT_EQ(sizes, c.expectedBlockSizes);
        EXPECT_EQ(runs[0], pool.blocks().front().data());
        if (c.expectedBlockSizes.size() == 1 && runs.size() == 2) {
            EXPECT_EQ(runs[1], runs[0] + c.requests[0]);
        }
    }
}

TEST(ObjectPool, RequestsOfAWholeBlockAreRefused)
{
    ObjectPool<unsigned char> pool(4096);
    expectCriticalThrow<std::runtime_error>([&] { pool.newObjects(4096); }, kPoolError);
    expectCriticalThrow<std::runtime_error>([&] { pool.newObjects(100000); }, kPoolError);
    EXPECT_TRUE(pool.blocks().empty()) << "a refused request leaves the pool unchanged";
    EXPECT_EQ(pool.currentBlock(), pool.blocks().end());

    // A pool whose blocks hold nothing cannot take even one object.
    ObjectPool<int> empty(0);
    expectCriticalThrow<std::runtime_error>([&] { empty.newObject(1); }, kPoolError);
    EXPECT_TRUE(empty.blocks().empty());
}

TEST(ObjectPool, ResetWithTheSameBlockSizeReusesEveryBlock)
{
    ObjectPool<Node> pool;
    const std::vector<Node*> before = fill(pool, 4097);
    const Node* secondBlock = pool.blocks().back().data();

    pool.reset(4096);
    EXPECT_EQ(blockSizes(pool), (std::vector<uint64_t>{0, 0}));
    EXPECT_EQ(pool.currentBlock(), pool.blocks().begin());

    // Value-initialised objects are zero-filled even in reused memory.
    Node* reused = pool.newObject();
    EXPECT_EQ(reused, before[0]);
    EXPECT_EQ(reused->id, 0);
    EXPECT_EQ(reused->weight, 0.0);

    const std::vector<Node*> after = fill(pool, 4096);
    EXPECT_EQ(pool.blocks().size(), 2u) << "no block is allocated while old ones have room";
    EXPECT_EQ(after.back(), secondBlock);
    EXPECT_EQ(blockSizes(pool), (std::vector<uint64_t>{4096, 1}));
}

TEST(ObjectPool, ResetWithAnotherBlockSizeFreesEveryBlock)
{
    ObjectPool<Node> pool;
    fill(pool, 5000);
    pool.reset(65536);
    EXPECT_TRUE(pool.blocks().empty());
    EXPECT_EQ(pool.blockSize(), 65536u);
    EXPECT_EQ(pool.currentBlock(), pool.blocks().end());

    pool.newObject();
    ASSERT_EQ(pool.blocks().size(), 1u);
    EXPECT_EQ(pool.blocks().front().capacity(), 65536u);

    ObjectPool<Node> unused;
    unused.reset(4096);
    EXPECT_EQ(unused.currentBlock(), unused.blocks().end()) << "an empty list has no first block";
}

TEST(ObjectPool, MovingKeepsTheCurrentBlockAndEveryAddress)
{
    struct Case
    {
        const char* name;
        int filled;
        bool resetAfterwards;
        int expectedCurrentIndex;
    };
    const Case cases[] = {
        {"current is the second block", 4097, false, 1},
        {"current is the first block after a reset", 4097, true, 0},
        {"no current block", 0, false, -1},
    };
    for (const Case& c : cases) {
        for (bool assign : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (assign ? ", move assignment" : ", move construction"));
            ObjectPool<Node> source;
            const std::vector<Node*> nodes = fill(source, c.filled);
            if (c.resetAfterwards)
                source.reset(4096);
            const std::size_t blockCount = source.blocks().size();

            ObjectPool<Node> target(128);
            if (assign) {
                fill(target, 300);
                target = std::move(source);
            }
            ObjectPool<Node> constructed(std::move(assign ? target : source));
            ObjectPool<Node>& moved = constructed;

            EXPECT_TRUE(source.blocks().empty());
            EXPECT_EQ(source.currentBlock(), source.blocks().end());
            EXPECT_EQ(moved.blockSize(), 4096u);
            EXPECT_EQ(moved.blocks().size(), blockCount);
            if (c.expectedCurrentIndex < 0) {
                EXPECT_EQ(moved.currentBlock(), moved.blocks().end());
                continue;
            }
            EXPECT_EQ(std::distance(moved.blocks().begin(), moved.currentBlock()), c.expectedCurrentIndex);
            if (!c.resetAfterwards) {
                EXPECT_EQ(nodes[4096]->id, 4096);
                EXPECT_EQ(moved.newObject(), nodes[4096] + 1) << "allocation continues in the same block";
            } else {
                EXPECT_EQ(moved.newObject(), nodes[0]);
            }
            EXPECT_EQ(moved.blocks().size(), blockCount);
        }
    }
}

TEST(ObjectPool, BlocksAddedFromOutsideGetTheBlockSizeWhenTheyBecomeCurrent)
{
    // The neighbour search hands spare blocks between pools and may append empty ones.
    ObjectPool<unsigned char> pool(64);
    pool.newObjects(60);
    pool.blocks().emplace_back();
    EXPECT_EQ(pool.blocks().back().capacity(), 0u);

    ObjectPool<unsigned char> donor(64);
    donor.newObjects(10);
    donor.newObjects(60);
    donor.reset(64);
    auto spare = std::next(donor.blocks().begin());
    unsigned char* spareStorage = spare->data();
    pool.blocks().splice(pool.blocks().end(), donor.blocks(), spare);

    unsigned char* second = pool.newObjects(10);
    auto appended = std::next(pool.blocks().begin());
    EXPECT_EQ(appended->capacity(), 64u);
    EXPECT_EQ(second, appended->data());

    pool.newObjects(60);
    EXPECT_EQ(pool.blocks().back().data(), spareStorage) << "a spliced block keeps its storage";
    EXPECT_EQ(pool.blocks().size(), 3u);
}

TEST(ObjectPool, ObjectsThatOwnMemoryAreDestroyedByResetAndDestruction)
{
    // The leak checker reports the strings' heap buffers if the pool skips their destructors.
    ObjectPool<std::string> pool(4);
    for (int i = 0; i < 6; ++i)
        pool.newObject("a text too long for the small-string buffer, number " + std::to_string(i));
    EXPECT_EQ(*pool.blocks().back().data(), "a text too long for the small-string buffer, number 4");
    pool.reset(4);
    std::string* reused = pool.newObject(3, 'x');
    EXPECT_EQ(*reused, "xxx");
    pool.newObject("another text too long for the small-string buffer");
}
