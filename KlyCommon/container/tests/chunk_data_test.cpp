/*
 * Checks KlyChunkData, a byte container whose tree can be owned or borrowed, against plain
 * std::vector copies of the same bytes. Patterned input goes in through FromBuffer, AppendBuffer,
 * FromArray or a yielded root, and comes back through ToBuffer, NextChunk or ToArray for
 * comparison. Changes report their outcome through the resulting count, so a refused or failed
 * change shows up as the old count. Where a MemoryBalance is declared, it stands before the
 * containers and is read once they have given up their memory, which exposes leaked chunks.
 */
#include "container/KlyChunkData.h"
#include "memory/KlyChunkPool.h"
#include "KlyTestMemory.h"

#include <gtest/gtest.h>

#include <string.h>
#include <vector>

namespace {

// Fills byte i with i * 13 + seed, cut to eight bits, so pattern(3, 1) is 1, 14, 27. As 13 is odd,
// the values repeat only after 256 bytes, which makes a swapped or skipped 16-byte piece visible.
std::vector<unsigned char> pattern(unsigned n, unsigned seed)
{
    std::vector<unsigned char> v(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = static_cast<unsigned char>(i * 13 + seed);
    return v;
}

std::vector<unsigned char> bytesOf(KlyChunkData const& d)
{
    // The spare byte gives the vector storage even for an empty container, so ToBuffer gets a real
    // pointer with size 0. It is dropped again before the result is compared.
    std::vector<unsigned char> out(d.GetSize() + 1, 0xCC);
    EXPECT_EQ(d.GetSize(), d.ToBuffer(out.data(), d.GetSize()));
    out.pop_back();
    return out;
}

// 15, 16 and 17 lie around the 16-byte pieces that NextChunk hands out. 1081 is 67 * 16 + 9 and
// 5000 is 312 * 16 + 8, so both end in a partly filled piece.
unsigned const Sizes[] = {0, 1, 15, 16, 17, 60, 61, 1081, 5000};

} // namespace

TEST(ChunkData, BufferRoundTripsAndTooSmallBuffers)
{
    klytest::MemoryBalance balance;
    for (unsigned n : Sizes)
    {
        SCOPED_TRACE(n);
        KlyChunkData d;
        std::vector<unsigned char> in = pattern(n, 1);
        EXPECT_EQ(n, d.FromBuffer(in.data(), n));
        EXPECT_EQ(n, d.GetSize());
        EXPECT_EQ(n == 0, d.IsEmpty());
        EXPECT_EQ(in, bytesOf(d));
        if (n > 0)
        {
            // One byte too small: 0 and nothing copied.
            std::vector<unsigned char> out(n, 0xCC);
            EXPECT_EQ(0u, d.ToBuffer(out.data(), n - 1));
            EXPECT_EQ(std::vector<unsigned char>(n, 0xCC), out);
        }
        std::vector<unsigned char> tail = pattern(70, 9);
        // AppendBuffer answers the new total, not the number of bytes added. Starting from sizes
        // such as 1 or 17, the tail begins in the middle of a piece, so the old bytes and the new
        // ones must join without a gap.
        EXPECT_EQ(n + 70, d.AppendBuffer(tail.data(), 70));
        in.insert(in.end(), tail.begin(), tail.end());
        EXPECT_EQ(in, bytesOf(d));
        // Replacing shrinks as well as grows.
        EXPECT_EQ(3u, d.FromBuffer("abc", 3));
        EXPECT_EQ(0, memcmp(bytesOf(d).data(), "abc", 3));
        // Null with length 0 is a valid way to empty the container, in contrast to null with a
        // nonzero length, which the next test expects to be refused.
        EXPECT_EQ(0u, d.FromBuffer(nullptr, 0));
        EXPECT_TRUE(d.IsEmpty());
    }
    EXPECT_EQ(0, balance.leaked());
}

TEST(ChunkData, FailedGrowthKeepsTheBytesAndAnswersTheOldCount)
{
    KlyChunkData d;
    std::vector<unsigned char> in = pattern(20, 4), big = pattern(3000, 5);
    ASSERT_EQ(20u, d.FromBuffer(in.data(), 20));
    {
        // Five allocations succeed before the refusals start, so growth to 3000 bytes stops
        // halfway. The old tree must survive that, and the answer 20 instead of 3000 or 3020 is
        // how a caller learns of the failure.
        klytest::FailAfter fail(5);
        EXPECT_EQ(20u, d.FromBuffer(big.data(), 3000));
        EXPECT_EQ(20u, d.AppendBuffer(big.data(), 3000));
    }
    EXPECT_EQ(in, bytesOf(d));
    EXPECT_EQ(20u, d.AppendBuffer(nullptr, 5));
}

// A borrowed tree is only read: changes are refused (FromBuffer answers the
// current count), Clear and the destructor free nothing.
TEST(ChunkData, BorrowedDataRefusesChangesAndIsNotFreed)
{
    klytest::MemoryBalance balance;
    KlyChunkData owner;
    std::vector<unsigned char> in = pattern(100, 2);
    ASSERT_EQ(100u, owner.FromBuffer(in.data(), 100));
    // YieldData hands the root to the caller and leaves the owner without it. The tree must then
    // be adopted by exactly one object, or it would leak or be freed twice.
    void* root = owner.YieldData();
    // Taken while nothing but the yielded tree is allocated, so it is the baseline for the
    // borrowing scope: a view that freed a chunk would lower the balance, a leak would raise it.
    // The vector is still alive when 0 is expected at the end, so its memory is not counted.
    long long const held = balance.leaked();
    {
        KlyChunkData view(nullptr, root, true);
        EXPECT_EQ(100u, view.FromBuffer("xy", 2));
        EXPECT_EQ(100u, view.FromBuffer(nullptr, 0));
        EXPECT_EQ(100u, view.AppendBuffer("xy", 2));
        KlyChunkData other;
        other.FromBuffer("z", 1);
        // Assignment has no result to report a refusal, so the later comparison of the view's
        // bytes covers it together with Clear.
        view = other;
        EXPECT_FALSE(view.FromArray(other));
        view.Clear();
        EXPECT_EQ(in, bytesOf(view));
        // Reading into another array works.
        KlyChunkArray<unsigned char> copy;
        EXPECT_TRUE(view.ToArray(copy));
        EXPECT_EQ(100u, copy.GetCount());
        // A borrowed destination is refused.
        KlyChunkData second(nullptr, root, true);
        EXPECT_FALSE(other.ToArray(second));
        EXPECT_EQ(100u, second.GetSize());
    }
    EXPECT_EQ(held, balance.leaked());
    {
        // Adopting an owned tree frees it with the object.
        KlyChunkData adopter(nullptr, root, false);
        EXPECT_EQ(in, bytesOf(adopter));
    }
    EXPECT_EQ(0, balance.leaked());
}

TEST(ChunkData, NextChunkGivesPiecesOfSixteen)
{
    for (unsigned n : Sizes)
    {
        SCOPED_TRACE(n);
        KlyChunkData d;
        std::vector<unsigned char> in = pattern(n, 3);
        ASSERT_EQ(n, d.FromBuffer(in.data(), n));
        KlyChunkData::iterator_t it;
        EXPECT_EQ(n > 0, d.InitIteration(it));
        std::vector<unsigned char> seen;
        unsigned char const* data = nullptr;
        unsigned length = 0;
        unsigned pieces = 0;
        bool more = n > 0;
        // NextChunk answers whether another piece follows, not whether this call delivered one.
        // The last piece therefore comes with false, and a loop that used data only on true would
        // lose it. For 17 bytes the calls give 16 bytes with true, then 1 byte with false.
        while (more)
        {
            more = d.NextChunk(it, data, length);
            ++pieces;
            unsigned left = n - static_cast<unsigned>(seen.size());
            EXPECT_EQ(left < 16 ? left : 16u, length);
            EXPECT_EQ(more, left > 16);
            seen.insert(seen.end(), data, data + length);
        }
        // Rounds up to whole pieces: 0 bytes give 0, 17 give 2 and 5000 give 313.
        EXPECT_EQ((n + 15) / 16, pieces);
        EXPECT_EQ(in, seen);
        // Past the end the outputs are reset to null and 0 instead of keeping the last piece. For
        // n = 0 this also covers an iterator whose InitIteration answered false.
        EXPECT_FALSE(d.NextChunk(it, data, length));
        EXPECT_EQ(nullptr, data);
        EXPECT_EQ(0u, length);
    }
}

TEST(ChunkData, EqualityCopiesAndAssignment)
{
    klytest::MemoryBalance balance;
    {
        std::vector<unsigned char> a = pattern(1081, 7);
        std::vector<unsigned char> b = a;
        // Flips one bit in the very last byte, so a comparison that stops before the final, partly
        // filled piece would call the two equal.
        b[1080] ^= 1;
        struct Row
        {
            std::vector<unsigned char> left, right;
            bool equal;
        };
        // The fourth row is a prefix one byte shorter, and the fifth sets a single zero byte
        // against nothing. In both, the count has to decide.
        Row const rows[] = {
            {{}, {}, true},
            {a, a, true},
            {a, b, false},
            {a, std::vector<unsigned char>(a.begin(), a.end() - 1), false},
            {{0}, {}, false},
            {pattern(61, 1), pattern(61, 1), true},
        };
        for (Row const& r : rows)
        {
            KlyChunkData x, y;
            x.FromBuffer(r.left.data(), static_cast<unsigned>(r.left.size()));
            y.FromBuffer(r.right.data(), static_cast<unsigned>(r.right.size()));
            EXPECT_EQ(r.equal, x == y);
            EXPECT_EQ(r.equal, y == x);
            if (r.equal)
            {
                EXPECT_EQ(x.Hash(), y.Hash());
            }
        }

        KlyChunkData original;
        original.FromBuffer(a.data(), 1081);
        KlyChunkData copy(original);
        EXPECT_TRUE(copy == original);
        // Different roots show that the copy has a tree of its own. The assigned object holds
        // "old" beforehand, so its earlier tree must be released, which the final balance
        // confirms.
        EXPECT_NE(copy.GetRoot(), original.GetRoot());
        KlyChunkData assigned;
        assigned.FromBuffer("old", 3);
        assigned = original;
        original.FromBuffer("changed", 7);
        EXPECT_EQ(a, bytesOf(copy));
        EXPECT_EQ(a, bytesOf(assigned));
        // Self-assignment must not release the tree before reading from it.
        KlyChunkData& self = assigned;
        assigned = self;
        EXPECT_EQ(a, bytesOf(assigned));
        // A borrowed view of the same tree compares equal.
        KlyChunkData view(nullptr, const_cast<void*>(copy.GetRoot()), true);
        EXPECT_TRUE(view == copy);
        // Hashes see the count and every byte.
        KlyChunkData one, two;
        one.FromBuffer("a", 1);
        two.FromBuffer("a\0", 2);
        EXPECT_NE(one.Hash(), two.Hash());
        two.FromBuffer("b", 1);
        EXPECT_NE(one.Hash(), two.Hash());
    }
    EXPECT_EQ(0, balance.leaked());
}

TEST(ChunkData, ArraysInAndOut)
{
    klytest::MemoryBalance balance;
    {
        std::vector<unsigned char> in = pattern(200, 8);
        KlyChunkArray<unsigned char> array;
        ASSERT_TRUE(array.Append(in.data(), 200));
        KlyChunkData d;
        EXPECT_TRUE(d.FromArray(array));
        EXPECT_EQ(in, bytesOf(d));
        KlyChunkArray<unsigned char> out;
        EXPECT_TRUE(d.ToArray(out));
        std::vector<unsigned char> back(200);
        ASSERT_TRUE(out.Read(0, back.data(), 200));
        EXPECT_EQ(in, back);
        // From an empty array: empty.
        KlyChunkArray<unsigned char> none;
        // An empty source counts as success and replaces the 200 bytes already held.
        EXPECT_TRUE(d.FromArray(none));
        EXPECT_TRUE(d.IsEmpty());
    }
    EXPECT_EQ(0, balance.leaked());
}

// Many containers are torn down into one chain that one FreeLinked frees.
TEST(ChunkData, ScrapDataLinksIntoTheCallersChain)
{
    klytest::MemoryBalance balance;
    void* chain = KlyChunkPool::AllocLinked(2, 64);
    ASSERT_NE(nullptr, chain);
    {
        KlyChunkData small, large, empty;
        small.FromBuffer("abc", 3);
        std::vector<unsigned char> in = pattern(1081, 6);
        large.FromBuffer(in.data(), 1081);
        KlyChunkArray<unsigned char> array;
        ASSERT_TRUE(array.Append(in.data(), 100));
        small.ScrapData(chain);
        large.ScrapData(chain);
        empty.ScrapData(chain);
        array.ScrapData(chain);
        EXPECT_TRUE(small.IsEmpty());
        EXPECT_TRUE(large.IsEmpty());
        EXPECT_EQ(0u, array.GetCount());
        // Starts at 2 for the blocks from AllocLinked. ComputeLevels then gives the chunk count
        // for 3, 1081 and 100 elements, while the empty container adds nothing.
        unsigned expected = 2, depth = 0, chunks = 0;
        for (unsigned n : {3u, 1081u, 100u})
        {
            KlyChunkArray<unsigned char>::ComputeLevels(n, depth, chunks);
            expected += chunks;
        }
        // The chain is a ring, so the walk ends on returning to its start, and the count begins at
        // 1 for that first block.
        unsigned length = 1;
        for (void* c = KlyChunkPool::Next(chain); c != chain; c = KlyChunkPool::Next(c))
            ++length;
        EXPECT_EQ(expected, length);
    }
    // The containers are already destroyed here. Their destructors must leave the scrapped chunks
    // alone, because this call frees them.
    KlyChunkPool::FreeLinked(chain);
    EXPECT_EQ(0, balance.leaked());
}
