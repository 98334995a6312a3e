#include "core/parallel/per_thread_pool.h"

#include "core/parallel/omp_wrappers.h"
#include "core/utility/inline_singleton.h"
#include "parallel/sort_test_support.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Merix::Core;
using Merix::Test::MaxThreadsGuard;

namespace {

struct TreeNode
{
    int left = -1;
    int right = -1;
};

std::vector<uint64_t> blockFills(const ObjectPool<unsigned char>& pool)
{
    std::vector<uint64_t> fills;
    for (const auto& block : pool.blocks())
        fills.push_back(block.size());
    return fills;
}

} // namespace

TEST(PerThreadMemoryPool, ResetFollowsTheThreadCountAndReusesBlocks)
{
    MaxThreadsGuard guard;
    PerThreadMemoryPool pools;
    OMP::set_num_threads(16);
    pools.reset();
    ASSERT_EQ(pools.size(), 16);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(pools[i].blockSize(), PerThreadMemoryPool::kBlockSize) << i;
        EXPECT_TRUE(pools[i].blocks().empty()) << i;
    }

    std::vector<unsigned char*> first;
    for (int i = 0; i < 16; ++i) {
        first.push_back(pools[i].newObjects(40000));
        pools[i].newObjects(40000); // a second block
    }

    // The maximum drops from 16 to 8: pools 8 to 15 go, pools 0 to 7 keep their blocks, all empty.
    OMP::set_num_threads(8);
    pools.reset();
    ASSERT_EQ(pools.size(), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(blockFills(pools[i]), (std::vector<uint64_t> { 0, 0 })) << i;
        EXPECT_EQ(pools[i].currentBlock(), pools[i].blocks().begin()) << i;
        EXPECT_EQ(pools[i].newObjects(100), first[static_cast<std::size_t>(i)]) << "memory handed out again";
    }
}

TEST(PerThreadMemoryPool, APoolOfAnotherBlockSizeLosesItsBlocks)
{
    MaxThreadsGuard guard;
    OMP::set_num_threads(2);
    PerThreadMemoryPool pools;
    pools.resize(1);
    EXPECT_EQ(pools[0].blockSize(), 4096u) << "a new pool starts with the default block size";
    pools[0].newObjects(100);
    pools.reset();
    ASSERT_EQ(pools.size(), 2);
    EXPECT_TRUE(pools[0].blocks().empty());
    EXPECT_EQ(pools[0].blockSize(), 65536u);
    EXPECT_EQ(pools[1].blockSize(), 65536u);
}

TEST(PerThreadMemoryPool, FeedsThePooledAllocatorOfEachThread)
{
    MaxThreadsGuard guard;
    OMP::set_num_threads(4);
    PerThreadMemoryPool pools;
    pools.reset();
    GlobalPooledAllocator& allocator = InlineSingleton<GlobalPooledAllocator>::Instance();
    allocator.setPool(&pools);

    std::vector<unsigned char*> taken(4, nullptr);
    std::vector<int> teamSizes(4, 0);
#pragma omp parallel num_threads(4)
    {
        const int thread = OMP::get_thread_num();
        taken[static_cast<std::size_t>(thread)] = GlobalPooledAllocator::allocate<unsigned char>(64);
        teamSizes[static_cast<std::size_t>(thread)] = OMP::get_num_threads();
    }
    allocator.setPool(nullptr);

    for (std::size_t thread = 0; thread < 4; ++thread) {
        if (teamSizes[0] <= static_cast<int>(thread))
            continue;
        ASSERT_EQ(pools[thread].blocks().size(), 1u) << thread;
        EXPECT_EQ(taken[thread], pools[thread].blocks().front().data()) << "thread " << thread << " used its own pool";
    }
}

TEST(PerThreadPool, ClearAndSetBucketSizeFreesEveryBlock)
{
    PerThreadPool<TreeNode> pools;
    pools.resize(5);
    for (int i = 0; i < 5; ++i) {
        for (int k = 0; k < 5000; ++k)
            pools[i].newObject();
        ASSERT_EQ(pools[i].blocks().size(), 2u);
    }
    pools.clearAndSetBucketSize(4096);
    ASSERT_EQ(pools.size(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(pools[i].blocks().empty()) << "even at an unchanged bucket size";
        EXPECT_EQ(pools[i].currentBlock(), pools[i].blocks().end());
        EXPECT_EQ(pools[i].blockSize(), 4096u);
    }
    pools.clearAndSetBucketSize(128);
    EXPECT_EQ(pools[4].blockSize(), 128u);
    EXPECT_EQ(pools[0].newObject()->left, -1);
}

TEST(GlobalReorderIds, IsOneProcessWideVectorOfIdPairs)
{
    GlobalReorderIds& ids = InlineSingleton<GlobalReorderIds>::Instance();
    EXPECT_EQ(&ids, &InlineSingleton<GlobalReorderIds>::Instance());
    ids.resize(3);
    ids[2] = IdPair64 { 7, 2 };
    EXPECT_EQ(InlineSingleton<GlobalReorderIds>::Instance()[2].id, 7u);
    ids.clear();
}
