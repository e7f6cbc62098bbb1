/*
 * Checks the allocator's size conventions, footprint and failure behaviour, then the circular
 * chunk chains and the atomic counter. Many tests open a MemoryBalance first and expect it to
 * return to zero once their blocks are freed. FailAfter scopes make allocations fail on purpose,
 * and chainOrder turns a chain into a list that can be compared.
 */
#include "memory/KlyMemoryManager.h"
#include "memory/KlyChunkPool.h"
#include "memory/KlyAtomic.h"
#include "KlyTestMemory.h"

#include <gtest/gtest.h>
#include <string.h>
#include <vector>

TEST(MemoryManager, ZeroSizesNeverReachTheAllocator)
{
    klytest::MemoryBalance balance;
    EXPECT_EQ(nullptr, KlyMemoryManager::allocMem(0));
    EXPECT_EQ(nullptr, KlyMemoryManager::callocMem(0, 8));
    EXPECT_EQ(nullptr, KlyMemoryManager::callocMem(8, 0));
    EXPECT_EQ(0, balance.leaked());
}

TEST(MemoryManager, TheZeroAsOneEntryPointsAnswerAZeroSizeWithABlock)
{
    klytest::MemoryBalance balance;
    struct Case
    {
        char const* what;
        void* block;
        unsigned bytes;
        bool zeroed;
    };
    // The blocks are made together and stay live until the loop that frees them, so comparing
    // their addresses below is meaningful.
    Case const cases[] = {
        {"malloc 0", kly_mem_malloc_zero_as_one(0), 1, false},
        {"calloc 0 x 8", kly_mem_calloc_zero_as_one(0, 8), 1, true},
        {"calloc 8 x 0", kly_mem_calloc_zero_as_one(8, 0), 1, true},
        {"malloc 24", kly_mem_malloc_zero_as_one(24), 24, false},
        {"calloc 3 x 8", kly_mem_calloc_zero_as_one(3, 8), 24, true},
    };
    for (Case const& c : cases)
    {
        ASSERT_NE(nullptr, c.block) << c.what;
        EXPECT_EQ(c.bytes, KlyMemoryManager::blockSize(c.block)) << c.what;
        for (unsigned k = 0; c.zeroed && k < c.bytes; ++k)
            ASSERT_EQ(0, static_cast<unsigned char*>(c.block)[k]) << c.what;
    }
    // Each zero-size request has a block of its own.
    EXPECT_NE(cases[0].block, cases[1].block);
    EXPECT_NE(cases[1].block, cases[2].block);
    for (Case const& c : cases)
        kly_mem_free(c.block);
    EXPECT_EQ(0, balance.leaked());
    // Out of memory is null, as before; so is a product that overflows.
    {
        klytest::FailAfter none(0);
        EXPECT_EQ(nullptr, kly_mem_malloc_zero_as_one(0));
        EXPECT_EQ(nullptr, kly_mem_calloc_zero_as_one(0, 4));
        // Two refusals show that the zero sizes did reach the allocator, each as a request for one
        // byte. The count is read inside the FailAfter scope.
        EXPECT_EQ(2u, kly_mem_test_refused());
    }
    // Half the bits of size_t: 2^32 where it has 64. The square would wrap to 0, so an unchecked
    // product would look like an empty request.
    size_t big = static_cast<size_t>(1) << (sizeof(size_t) * 4);
    EXPECT_EQ(nullptr, kly_mem_calloc_zero_as_one(big, big));
    EXPECT_EQ(0, balance.leaked());
}

TEST(MemoryManager, ReallocFollowsTheSizeConventions)
{
    klytest::MemoryBalance balance;
    char* p = static_cast<char*>(KlyMemoryManager::reallocMem(nullptr, 10));
    ASSERT_NE(nullptr, p);
    // Nine letters and the terminator fill the 10 bytes.
    memcpy(p, "abcdefghi", 10);
    EXPECT_EQ(10u, KlyMemoryManager::blockSize(p));
    p = static_cast<char*>(KlyMemoryManager::reallocMem(p, 1000));
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("abcdefghi", p);
    EXPECT_EQ(1000u, KlyMemoryManager::blockSize(p));
    // Strictly more than 1000, because the footprint includes the header as well: 1016 bytes for
    // this block.
    EXPECT_GT(balance.leaked(), 1000);
    p = static_cast<char*>(KlyMemoryManager::reallocMem(p, 12));
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(12u, KlyMemoryManager::blockSize(p));
    EXPECT_EQ(0u, KlyMemoryManager::blockSize(nullptr));
    // Size 0 frees the block, which is why the balance is zero without a freeMem call.
    EXPECT_EQ(nullptr, KlyMemoryManager::reallocMem(p, 0));
    EXPECT_EQ(0, balance.leaked());
}

TEST(MemoryManager, FootprintCountsEveryLiveByteAndTheMaximumStays)
{
    klytest::MemoryBalance balance;
    void* a = KlyMemoryManager::allocMem(4096);
    ASSERT_NE(nullptr, a);
    unsigned long long peak = KlyMemoryManager::getSysMemSize();
    EXPECT_GE(balance.leaked(), 4096);
    KlyMemoryManager::freeMem(a);
    EXPECT_EQ(0, balance.leaked());
    // The maximum covers the whole process, and earlier work may have gone higher, so it is
    // compared as at least the peak.
    EXPECT_GE(KlyMemoryManager::getSysMemMaxSize(), peak);
    KlyMemoryManager::freeMem(nullptr);
}

TEST(MemoryManager, CallocZeroesAndRefusesOverflowingProducts)
{
    unsigned char* p = static_cast<unsigned char*>(KlyMemoryManager::callocMem(16, 16));
    ASSERT_NE(nullptr, p);
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(0, p[i]);
    KlyMemoryManager::freeMem(p);
    size_t big = static_cast<size_t>(1) << (sizeof(size_t) * 4);
    EXPECT_EQ(nullptr, kly_mem_calloc(big, big));
}

TEST(MemoryManager, FailedReallocKeepsTheOldBlock)
{
    char* p = static_cast<char*>(KlyMemoryManager::allocMem(8));
    ASSERT_NE(nullptr, p);
    memcpy(p, "keepme!", 8);
    {
        klytest::FailAfter fail(0);
        EXPECT_EQ(nullptr, KlyMemoryManager::reallocMem(p, 100000));
        EXPECT_EQ(nullptr, KlyMemoryManager::allocMem(1));
        // Growing from 8 bytes asks the hook just as the fresh allocation does, which makes two
        // refusals.
        EXPECT_EQ(2u, kly_mem_test_refused());
    }
    EXPECT_STREQ("keepme!", p);
    // The header takes a new size only after the heap has delivered, so a refused resize still
    // reports 8.
    EXPECT_EQ(8u, KlyMemoryManager::blockSize(p));
    KlyMemoryManager::freeMem(p);
}

TEST(MemoryManager, StrdupCopiesTheTerminator)
{
    EXPECT_EQ(nullptr, kly_mem_strdup(nullptr));
    // An empty string is a one-byte block, unlike the null given for a null text.
    char* e = kly_mem_strdup("");
    ASSERT_NE(nullptr, e);
    EXPECT_EQ('\0', e[0]);
    kly_mem_free(e);
    char* t = kly_mem_strdup("text");
    EXPECT_STREQ("text", t);
    kly_mem_free(t);
}

namespace {
// Lists a chain from its first chunk, the one after last, up to last itself. The guard stops after
// 100 steps if the links never lead back to last.
std::vector<void*> chainOrder(void* last)
{
    std::vector<void*> order;
    if (last == nullptr)
        return order;
    void* c = KlyChunkPool::Next(last);
    for (int guard = 0; guard < 100; ++guard)
    {
        order.push_back(c);
        if (c == last)
            break;
        c = KlyChunkPool::Next(c);
    }
    return order;
}
} // namespace

TEST(ChunkPool, AllocLinkedGivesACircularChainInAllocationOrder)
{
    klytest::MemoryBalance balance;
    EXPECT_EQ(nullptr, KlyChunkPool::AllocLinked(0, 64));
    void* chain = KlyChunkPool::AllocLinked(3, 8);
    ASSERT_NE(nullptr, chain);
    std::vector<void*> order = chainOrder(chain);
    ASSERT_EQ(3u, order.size());
    // The returned pointer is the last chunk made, and its link closes the ring to the first.
    EXPECT_EQ(chain, order[2]);
    EXPECT_EQ(order[0], KlyChunkPool::Next(chain));
    KlyChunkPool::FreeLinked(chain);
    EXPECT_EQ(0, balance.leaked());
}

TEST(ChunkPool, AllocLinkedFailureKeepsNothing)
{
    klytest::MemoryBalance balance;
    {
        // Two chunks succeed and the third is refused, so AllocLinked has a partial chain to give
        // up before it returns null.
        klytest::FailAfter fail(2);
        EXPECT_EQ(nullptr, KlyChunkPool::AllocLinked(3, 64));
    }
    EXPECT_EQ(0, balance.leaked());
}

TEST(ChunkPool, UnlinkLinkAndLinkChains)
{
    klytest::MemoryBalance balance;
    void* two = KlyChunkPool::AllocLinked(2, 64);
    std::vector<void*> before = chainOrder(two);
    // Unlink takes out the chunk after the given one, here the first. The remaining chunk then
    // links to itself, and a further Unlink has nothing to take and gives null.
    void* first = KlyChunkPool::Unlink(two);
    EXPECT_EQ(before[0], first);
    EXPECT_EQ(two, KlyChunkPool::Next(two));
    EXPECT_EQ(nullptr, KlyChunkPool::Unlink(two));
    EXPECT_EQ(nullptr, KlyChunkPool::Unlink(nullptr));

    // a = (a1, a2), b = (b1): LinkChains gives b1, a1, a2 with a2 last.
    void* a = KlyChunkPool::Link(first, nullptr);
    // The linked chunk becomes the new last, so the chain reads first, then two, and two is the
    // handle.
    a = KlyChunkPool::Link(two, a);
    std::vector<void*> av = chainOrder(a);
    void* b = KlyChunkPool::AllocLinked(1, 64);
    void* joined = KlyChunkPool::LinkChains(a, b);
    std::vector<void*> order = chainOrder(joined);
    ASSERT_EQ(3u, order.size());
    EXPECT_EQ(b, order[0]);
    EXPECT_EQ(av[0], order[1]);
    EXPECT_EQ(av[1], order[2]);
    EXPECT_EQ(a, joined);
    EXPECT_EQ(b, KlyChunkPool::LinkChains(nullptr, b) == b ? b : nullptr);
    EXPECT_EQ(joined, KlyChunkPool::Link(nullptr, joined));
    // The joined chain now holds the three chunks of both allocations, so one call must bring the
    // balance back to zero.
    KlyChunkPool::FreeLinked(joined);
    EXPECT_EQ(0, balance.leaked());
}

TEST(ChunkPool, FreeLinkedTakesASingleChunkWithAZeroLink)
{
    klytest::MemoryBalance balance;
    void* c = KlyMemoryManager::allocMem(64);
    // A block from allocMem carries the same header as a pool chunk. Its null link ends the walk
    // at once, leaving just the block itself to free.
    KlyChunkPool::SetNext(c, nullptr);
    KlyChunkPool::FreeLinked(c);
    KlyChunkPool::FreeLinked(nullptr);
    EXPECT_EQ(0, balance.leaked());
}

TEST(AtomicCounter, DecrementTellsWhetherReferencesRemain)
{
    KlyAtomicCounter c;
    EXPECT_EQ(0, c.get());
    c.increment();
    c.increment();
    // From 2 to 1 a reference remains and the answer is true; from 1 to 0 none does and it is
    // false.
    EXPECT_TRUE(c.decrement());
    EXPECT_FALSE(c.decrement());
    EXPECT_EQ(0, c.get());
}
