#include "core/utility/memory_allocators.h"
#include "core/utility/object_pool.h"
#include "core/utility/small_vector.h"

#include "common/expect_critical.h"

#include <omp.h>

#include <array>
#include <cstdint>
#include <string>

using namespace Merix::Core;
using Merix::Test::expectCriticalThrow;

namespace {

using PooledBytes = SmallVector<unsigned char, uint16_t, GlobalPooledAllocator, 64>;

/// Points the pooled allocator at `pools` for the fixture's lifetime.
class PooledAllocatorTest : public testing::Test
{
protected:
    void usePools(int count, uint64_t blockSize)
    {
        m_Pools.resize(count);
        for (ObjectPool<unsigned char>& pool : m_Pools)
            pool.reset(blockSize);
        InlineSingleton<GlobalPooledAllocator>::Instance().setPool(&m_Pools);
    }

    void TearDown() override { InlineSingleton<GlobalPooledAllocator>::Instance().setPool(nullptr); }

    bool inCurrentBlock(int thread, const unsigned char* address)
    {
        const auto block = m_Pools[thread].currentBlock();
        return block != m_Pools[thread].blocks().end() && address >= block->data()
            && address < block->data() + block->capacity();
    }

    GlobalPooledAllocator::MemoryPools m_Pools;
};

} // namespace

TEST_F(PooledAllocatorTest, EachThreadAllocatesFromItsOwnPoolAndAbandonsOldStorage)
{
    constexpr int kThreads = 4;
    usePools(kThreads, 65536);

    std::array<int, kThreads> ran{};
    std::array<bool, kThreads> inOwnPool{};
    std::array<bool, kThreads> intact{};
#pragma omp parallel num_threads(kThreads)
    {
        const int thread = omp_get_thread_num();
        PooledBytes bytes;
        for (int i = 0; i < 100; ++i)
            bytes.push_back(static_cast<unsigned char>(thread * 10 + i));
        ran[thread] = 1;
        inOwnPool[thread] = bytes.capacity() == 128 && inCurrentBlock(thread, bytes.data());
        intact[thread] = bytes[0] == thread * 10 && bytes[99] == thread * 10 + 99;
    }
    for (int thread = 0; thread < kThreads; ++thread) {
        if (!ran[thread])
            continue; // the runtime may give fewer threads
        SCOPED_TRACE(testing::Message() << "thread " << thread);
        EXPECT_TRUE(inOwnPool[thread]);
        EXPECT_TRUE(intact[thread]);
        // The 64-byte storage left behind by growth stays used until the pools are reset.
        EXPECT_EQ(m_Pools[thread].currentBlock()->size(), 64u + 128u);
    }
}

TEST_F(PooledAllocatorTest, OutsideAParallelRegionThePoolOfThreadZeroServes)
{
    usePools(2, 65536);
    PooledBytes bytes;
    bytes.reserve(1000);
    EXPECT_EQ(bytes.capacity(), 1024);
    EXPECT_TRUE(inCurrentBlock(0, bytes.data()));
    EXPECT_TRUE(m_Pools[1].blocks().empty());

    bytes.resize(1000);
    const PooledBytes copy(bytes);
    EXPECT_EQ(copy.capacity(), 1024);
    EXPECT_TRUE(inCurrentBlock(0, copy.data()));
    EXPECT_EQ(m_Pools[0].currentBlock()->size(), 2048u);
}

TEST_F(PooledAllocatorTest, ListsCannotOutgrowTheBlockSize)
{
    usePools(1, 4096);
    PooledBytes bytes;
    bytes.push_back(1);
    expectCriticalThrow<std::runtime_error>([&] { bytes.reserve(4096); },
                                            "Requested number of objects exceeds pool capability");
    EXPECT_EQ(bytes.capacity(), 64);
    EXPECT_EQ(bytes.size(), 1);
    EXPECT_EQ(bytes[0], 1);
}

TEST_F(PooledAllocatorTest, AllocationWithoutAPoolForTheThreadFails)
{
    const std::string text = "GlobalPooledAllocator has no memory pool for the calling thread";
    PooledBytes bytes;
    expectCriticalThrow<std::runtime_error>([&] { bytes.push_back(1); }, text);

    usePools(0, 65536);
    expectCriticalThrow<std::runtime_error>([&] { bytes.push_back(1); }, text);
    EXPECT_EQ(bytes.data(), nullptr);
}

TEST_F(PooledAllocatorTest, WiderElementsGetAlignedStorageAfterOddByteRequests)
{
    // Byte lists leave the pool at any offset; a list of uint32 drawn after them must still start on a
    // 4-byte boundary, and a request that fits exactly keeps the block's use unchanged.
    usePools(1, 4096);
    using PooledIndices = SmallVector<uint32_t, uint16_t, GlobalPooledAllocator, 8>;
    for (const std::size_t odd : { 1u, 3u, 7u, 13u }) {
        GlobalPooledAllocator::allocate<unsigned char>(odd);
        PooledIndices indices;
        for (uint32_t i = 0; i < 20; ++i)
            indices.push_back(i * 7);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(indices.data()) % alignof(uint32_t), 0u) << "after " << odd;
        EXPECT_EQ(indices[19], 133u);
    }
    usePools(1, 4096);
    const uint32_t* first = GlobalPooledAllocator::allocate<uint32_t>(8);
    const uint32_t* second = GlobalPooledAllocator::allocate<uint32_t>(8);
    EXPECT_EQ(second, first + 8) << "aligned requests of 32 bytes are packed without padding";
    EXPECT_EQ(m_Pools[0].currentBlock()->size(), 64u);
}
