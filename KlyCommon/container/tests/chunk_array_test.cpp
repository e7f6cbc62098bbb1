/*
 * Checks the chunked array by running each operation beside a simple reference: a std::vector
 * holds the expected values, and an arithmetic model gives the expected depth and chunk count.
 * Helpers flatten both sides to bytes, so every element type compares the same way. Memory is
 * watched from outside: a balance object shows whether chunks were left behind, and a failure
 * object makes allocations run out at a chosen point. Chunk chains taken out of an array belong to
 * the test, which counts them and then frees them. The balance is read after the arrays it watches
 * have been destroyed or emptied.
 */
#include "container/KlyChunkArray.h"
#include "memory/KlyChunkPool.h"
#include "KlyTestMemory.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>
#include <algorithm>
#include <random>
#include <vector>

namespace {

// The 16-byte element. Three of them fit a single-chunk root (60 / 16) and four fit a leaf (64 /
// 16), so trees of this type get deep with few elements. It has no comparison operator, which is
// why contents are compared as bytes.
struct E16
{
    uint32_t w[4];
};

// Chosen by pointer width alone, because the pointer size decides how many elements stay in the
// root and how many children an index chunk has.
bool const Is32Bit = sizeof(void*) == 4;

// Number of chunks in a chain given by CollectChunks.
unsigned chainLength(void* chain)
{
    // An empty array gives a null chain, which must count as zero before Next is called.
    if (chain == nullptr)
        return 0;
    // The chain is circular: the walk starts at 1 for the given chunk and ends when Next comes
    // back to it. A chain that ended in null instead would never meet this condition.
    unsigned n = 1;
    for (void* c = KlyChunkPool::Next(chain); c != chain; c = KlyChunkPool::Next(c))
        ++n;
    return n;
}

// Reads the whole array through one Read call into raw bytes. For an empty array the buffer may be
// null and the count is 0; that Read must still report success.
template <typename T>
std::vector<unsigned char> contents(KlyChunkArray<T> const& a)
{
    std::vector<unsigned char> out(a.GetCount() * sizeof(T));
    EXPECT_TRUE(a.Read(0, reinterpret_cast<T*>(out.data()), a.GetCount()));
    return out;
}

// The vector's side of the comparison with contents. The copy is skipped for an empty vector,
// whose data pointer may be null and must not be passed to memcpy.
template <typename T>
std::vector<unsigned char> bytesOf(std::vector<T> const& v)
{
    std::vector<unsigned char> out(v.size() * sizeof(T));
    if (!v.empty())
        memcpy(out.data(), v.data(), out.size());
    return out;
}

} // namespace

// The chunk layout per element size: the 32-bit table keeps the tree pointer
// in bytes 4-7 and 16 children per index chunk; 64-bit targets move the
// pointer to bytes 8-15 (elements from 16) with 8 children per index chunk.
TEST(ChunkArrayLayout, ConstantsFollowThePointerWidth)
{
    struct Row
    {
        unsigned size, flat, treeRoot, leaf, leafShift;
    };
    // A flat root spends 4 of its 64 bytes on the header, so it holds 60 / size elements, rounded
    // down: 60 / 8 gives 7. A tree root also gives up the pointer, so it holds 56 / size elements
    // on 32-bit targets and 48 / size on 64-bit ones. For 4-byte elements that is 14 or 12,
    // against 15 in a flat root.
    std::vector<Row> expected;
    if (Is32Bit)
        expected = {{1, 60, 56, 64, 6}, {2, 30, 28, 32, 5}, {4, 15, 14, 16, 4}, {8, 7, 7, 8, 3}, {16, 3, 3, 4, 2}};
    else
        expected = {{1, 60, 48, 64, 6}, {2, 30, 24, 32, 5}, {4, 15, 12, 16, 4}, {8, 7, 6, 8, 3}, {16, 3, 3, 4, 2}};
    struct Got
    {
        unsigned size, flat, treeRoot, leaf, leafShift, treePtr, treeElem, children, indexShift;
    };
    // The tag argument only carries the element type; its value is not used. This lets one lambda
    // read the constants of five different array classes into rows of one type, which a loop can
    // then check.
    auto of = [](auto tag) {
        using A = KlyChunkArray<decltype(tag)>;
        return Got{A::ElementSize, A::FlatCapacity, A::TreeRootCapacity, A::LeafCapacity, A::LeafShift,
                   A::TreePointerOffset, A::TreeElementOffset, A::IndexChildren, A::IndexShift};
    };
    Got got[] = {of(uint8_t()), of(uint16_t()), of(uint32_t()), of(uint64_t()), of(E16())};
    for (unsigned i = 0; i < 5; ++i)
    {
        SCOPED_TRACE(expected[i].size);
        EXPECT_EQ(expected[i].size, got[i].size);
        EXPECT_EQ(expected[i].flat, got[i].flat);
        EXPECT_EQ(expected[i].treeRoot, got[i].treeRoot);
        EXPECT_EQ(expected[i].leaf, got[i].leaf);
        EXPECT_EQ(expected[i].leafShift, got[i].leafShift);
        EXPECT_EQ(Is32Bit ? 4u : 8u, got[i].treePtr);
        EXPECT_EQ(Is32Bit ? 8u : 16u, got[i].treeElem);
        EXPECT_EQ(Is32Bit ? 16u : 8u, got[i].children);
        EXPECT_EQ(Is32Bit ? 4u : 3u, got[i].indexShift);
    }
    // Typed element pointers only where no element can be misaligned.
    static_assert(std::is_same<KlyChunkArray<uint32_t>::ConstElementPtr, uint32_t const*>::value, "");
    // These are checked at compile time, so a changed pointer kind stops the build. The same
    // 4-byte alignment does not make E16 a uint32_t pointer, and 8-byte elements come out untyped.
    static_assert(std::is_same<KlyChunkArray<E16>::ConstElementPtr, uint32_t const*>::value == false, "");
    static_assert(std::is_same<KlyChunkArray<uint64_t>::ConstElementPtr, void const*>::value, "");
}

// A byte array grows from 60 to 61 elements: the tail of the root moves to
// the start of the new leaf and every value keeps its index; shrinking back
// to 60 returns to one chunk with the values intact.
TEST(ChunkArrayLayout, ByteArrayCrossesTheSingleChunkBoundaryBothWays)
{
    // Created before the inner scope and read after it, so the array's destructor has run by then
    // and anything still held counts as a leak.
    klytest::MemoryBalance balance;
    unsigned const treeRoot = Is32Bit ? 56 : 48;
    unsigned const elemOffset = Is32Bit ? 8 : 16;
    {
        KlyChunkArray<uint8_t> a;
        std::vector<uint8_t> v(60);
        // The values start at 1, so a zeroed byte can't pass for an element.
        for (unsigned i = 0; i < 60; ++i)
            v[i] = static_cast<uint8_t>(i + 1);
        ASSERT_TRUE(a.Append(v.data(), 60));
        unsigned char const* root = static_cast<unsigned char const*>(a.GetRoot());
        // The root's first three bytes are the count, lowest byte first, and the fourth is the
        // depth. With 60 elements they read 60, 0, 0 and 0, and the elements follow directly at
        // byte 4.
        EXPECT_EQ(60u, root[0] | (root[1] << 8) | (root[2] << 16));
        EXPECT_EQ(0, root[3]);
        EXPECT_EQ(0, memcmp(root + 4, v.data(), 60));

        v.push_back(61);
        ASSERT_TRUE(a.Append(v.back()));
        EXPECT_EQ(1u, a.GetDepth());
        EXPECT_EQ(contents(a), bytesOf(v));
        // The root is asked for again because the growth has changed the layout behind it, and the
        // old pointer is not relied on.
        root = static_cast<unsigned char const*>(a.GetRoot());
        EXPECT_EQ(61, root[0]);
        EXPECT_EQ(1, root[3]);
        void* leaf;
        // At depth 1 the root's pointer leads straight to the only leaf. It is copied out with
        // memcpy because the root is seen here as plain bytes. On 32-bit targets 56 elements stay
        // in the root and 5 are in the leaf; on 64-bit targets it is 48 and 13.
        memcpy(&leaf, root + (Is32Bit ? 4 : 8), sizeof leaf);
        EXPECT_EQ(0, memcmp(root + elemOffset, v.data(), treeRoot));
        EXPECT_EQ(0, memcmp(leaf, v.data() + treeRoot, 61 - treeRoot));

        ASSERT_TRUE(a.Resize(60));
        v.pop_back();
        EXPECT_EQ(0u, a.GetDepth());
        EXPECT_EQ(contents(a), bytesOf(v));
        // The collected chain is the caller's to free. Its length shows that the leaf was really
        // given back by the Resize and not just disconnected from the root.
        void* chain = a.CollectChunks();
        EXPECT_EQ(1u, chainLength(chain));
        KlyChunkPool::FreeLinked(chain);
    }
    EXPECT_EQ(0, balance.leaked());
}

namespace {

// Depth and chunk count for n elements of s bytes with pointers of ptr
// bytes, worked out from the tree's capacity: the smallest depth whose
// index levels reach all leaves, and the nodes on each level.
struct Levels
{
    unsigned depth, chunks;
};
// Works from capacities only, independent of the class's own rule, and takes the pointer size as a
// parameter so that any build can check the 32-bit numbers. Example with s = 1, n = 1081, ptr = 4:
// 1081 - 56 = 1025 elements lie outside the root and need 17 leaves. One index chunk reaches 16,
// so the depth is 3, and the chunks are 1 + 17 + 2 + 1 = 21.
Levels modelLevels(unsigned s, unsigned n, unsigned ptr)
{
    unsigned flat = 60 / s, treeRoot = (64 - 2 * ptr) / s, leaf = 64 / s, children = 64 / ptr;
    if (n == 0)
        return {0, 0};
    if (n <= flat)
        return {0, 1};
    // Rounds up to whole leaves. The subtraction cannot go below zero: n is above flat here, and
    // flat is at least treeRoot.
    unsigned long long leaves = (n - treeRoot + leaf - 1) / leaf;
    unsigned depth = 1;
    // Depth 1 reaches one leaf, and each further level multiplies the reach by the children per
    // index chunk. For 17 leaves and 16 children the reach goes 1, 16, 256, which adds two levels.
    for (unsigned long long reach = 1; reach < leaves; reach *= children)
        ++depth;
    unsigned long long chunks = 1;
    // per is the number of leaves below one node of the current level, starting with the leaves
    // themselves. Each level needs leaves / per nodes, rounded up, and the 1 that chunks starts
    // with is the root.
    unsigned long long per = 1;
    for (unsigned level = 0; level < depth; ++level, per *= children)
        chunks += (leaves + per - 1) / per;
    return {depth, static_cast<unsigned>(chunks)};
}

// Returns the class's own answer in the same type as the model's, so the two can be compared field
// by field.
template <typename T>
Levels classLevels(unsigned n)
{
    Levels l;
    KlyChunkArray<T>::ComputeLevels(n, l.depth, l.chunks);
    return l;
}

// Turns a size known at run time into an element type. Any size outside the list ends up as E16,
// so callers pass only 1, 2, 4, 8 or 16.
Levels classLevelsBySize(unsigned s, unsigned n)
{
    switch (s)
    {
    case 1: return classLevels<uint8_t>(n);
    case 2: return classLevels<uint16_t>(n);
    case 4: return classLevels<uint32_t>(n);
    case 8: return classLevels<uint64_t>(n);
    default: return classLevels<E16>(n);
    }
}

// Measures a tree that was really built, where classLevels only asks for the computed numbers. The
// depth is read while the tree is still in place, before its chunks are collected. For n = 0 the
// expected length is 0, which means a null chain.
template <typename T>
unsigned chunksAfterResize(unsigned n, unsigned& depth)
{
    KlyChunkArray<T> a;
    EXPECT_TRUE(a.Resize(n));
    depth = a.GetDepth();
    void* chain = a.CollectChunks();
    unsigned length = chainLength(chain);
    KlyChunkPool::FreeLinked(chain);
    return length;
}

unsigned chunksAfterResizeBySize(unsigned s, unsigned n, unsigned& depth)
{
    switch (s)
    {
    case 1: return chunksAfterResize<uint8_t>(n, depth);
    case 2: return chunksAfterResize<uint16_t>(n, depth);
    case 4: return chunksAfterResize<uint32_t>(n, depth);
    case 8: return chunksAfterResize<uint64_t>(n, depth);
    default: return chunksAfterResize<E16>(n, depth);
    }
}

} // namespace

TEST(ChunkArrayLevels, EdgeCasesOfTheLevelRule)
{
    // Values for 32-bit targets; 64-bit targets check the same counts
    // against the capacity model with 8-byte pointers.
    struct Row
    {
        unsigned size, count, depth32, chunks32;
    };
    // The counts sit on both sides of each change. For 1-byte elements with 4-byte pointers, 120 =
    // 56 + 64 still fits the root and one leaf, while 121 needs a second leaf and an index chunk
    // above both, which makes 4 chunks. The last two rows use the largest count the 24-bit field
    // can hold.
    Row const rows[] = {
        {1, 0, 0, 0},       {4, 15, 0, 1},       {4, 16, 1, 2},    {4, 14 + 16 + 1, 2, 4},
        {1, 60, 0, 1},      {1, 61, 1, 2},       {1, 120, 1, 2},   {1, 121, 2, 4},
        {1, 1080, 2, 18},   {1, 1081, 3, 21},    {16, 3, 0, 1},    {16, 4, 1, 2},
        {8, 7, 0, 1},       {8, 8, 1, 2},        {2, 32880, 4, 1099},
        {1, 0xFFFFFF, 6, 279622}, {16, 0xFFFFFF, 7, 4473925},
    };
    for (Row const& r : rows)
    {
        // Names the row in any failure message; without it, a failed comparison in the loop would
        // not tell which size and count it belongs to.
        SCOPED_TRACE(testing::Message() << "size " << r.size << " count " << r.count);
        // The model reproduces the 32-bit table on every build.
        Levels m32 = modelLevels(r.size, r.count, 4);
        EXPECT_EQ(r.depth32, m32.depth);
        EXPECT_EQ(r.chunks32, m32.chunks);
        // On 64-bit targets the wanted numbers come from the model, which has just been checked
        // against the table with 4-byte pointers.
        Levels want = Is32Bit ? Levels{r.depth32, r.chunks32} : modelLevels(r.size, r.count, 8);
        Levels got = classLevelsBySize(r.size, r.count);
        EXPECT_EQ(want.depth, got.depth);
        EXPECT_EQ(want.chunks, got.chunks);
        // Larger rows are compared by calculation only. Building the last one would take 4473925
        // chunks of 64 bytes on a 32-bit target, about 286 million bytes.
        if (r.count <= 40000)
        {
            // The tree built by Resize has exactly that many chunks.
            unsigned depth = 0;
            EXPECT_EQ(want.chunks, chunksAfterResizeBySize(r.size, r.count, depth));
            EXPECT_EQ(want.depth, depth);
        }
    }
}

TEST(ChunkArrayLevels, RuleMatchesTheCapacityModelOverAllCounts)
{
    unsigned const sizes[] = {1, 2, 4, 8, 16};
    for (unsigned s : sizes)
    {
        // Goes through the counts 0 to 5000 one by one, then in growing jumps: 15007, 45028 and so
        // on up to 10942651. The dense part crosses the lower level changes exactly, and the jumps
        // sample the deep trees.
        for (unsigned n = 0; n < 0xFFFFFF; n = n < 5000 ? n + 1 : n * 3 + 7)
        {
            Levels want = modelLevels(s, n, sizeof(void*));
            Levels got = classLevelsBySize(s, n);
            // Asserts instead of expects, so a wrong rule stops at its first count and doesn't
            // report thousands of them.
            ASSERT_EQ(want.depth, got.depth) << "size " << s << " count " << n;
            ASSERT_EQ(want.chunks, got.chunks) << "size " << s << " count " << n;
        }
    }
}

// Random Insert/Remove/Resize/Write/Move/Assign/InsertValue/Set against a
// std::vector, for every element size, with the contents compared after
// every step. Counts reach depth 4 so every level transition is crossed.
template <typename T>
class ChunkArrayDifferential : public testing::Test
{
};
// One type for each element size in the layout table, so the same random test runs on five
// different tree shapes.
typedef testing::Types<uint8_t, uint16_t, uint32_t, uint64_t, E16> ElementTypes;
TYPED_TEST_SUITE(ChunkArrayDifferential, ElementTypes);

TYPED_TEST(ChunkArrayDifferential, MatchesAVectorThroughRandomOperations)
{
    typedef TypeParam T;
    typedef KlyChunkArray<T> A;
    // Large enough for depth 4 but hardly more, which keeps the full comparison after each step
    // affordable. Depth 3 reaches children * children leaves, and this limit allows one more full
    // index chunk of them. For 4-byte elements on 64-bit targets it is 12 + 16 * 8 * 9 = 1164
    // elements, that is 72 leaves where depth 3 reaches 64.
    unsigned const limit = std::min<unsigned>(
        20000, A::TreeRootCapacity + A::LeafCapacity * A::IndexChildren * (A::IndexChildren + 1));
    // The fixed seed makes a failing step repeat on the next run; adding the element size gives
    // the types different sequences.
    std::mt19937 rng(1234u + sizeof(T));
    // Fills the element byte by byte and copies it into place, which works for integers and for
    // the struct alike.
    auto value = [&rng]() {
        T v;
        unsigned char b[sizeof(T)];
        for (unsigned char& c : b)
            c = static_cast<unsigned char>(rng());
        memcpy(&v, b, sizeof v);
        return v;
    };
    auto values = [&value](unsigned n) {
        std::vector<T> v(n);
        for (T& x : v)
            x = value();
        return v;
    };
    // Mostly short runs, now and then a long one.
    auto amount = [&rng, limit](unsigned most) {
        // About one call in four may take up to a third of the limit, the others 0 to 11 elements.
        // Zero is a wanted result, since empty inserts and removals have to succeed too. The cap
        // keeps a run inside the room or the elements that are left.
        unsigned n = rng() % 4 == 0 ? rng() % (limit / 3 + 1) : rng() % 12;
        return std::min(n, most);
    };

    klytest::MemoryBalance balance;
    {
        A a;
        std::vector<T> v;
        unsigned deepest = 0;
        for (int step = 0; step < 1500; ++step)
        {
            unsigned count = static_cast<unsigned>(v.size());
            // Values 0 and 1 both insert, so the array tends to grow between the large resizes; 8
            // goes to the default case.
            unsigned op = rng() % 9;
            SCOPED_TRACE(testing::Message() << "step " << step << " op " << op << " count " << count);
            switch (op)
            {
            case 0:
            case 1: {
                // The index may equal the count, in which case the insert is an append.
                unsigned index = rng() % (count + 1);
                std::vector<T> in = values(amount(limit - count));
                ASSERT_TRUE(a.Insert(index, in.data(), static_cast<unsigned>(in.size())));
                v.insert(v.begin() + index, in.begin(), in.end());
                break;
            }
            case 2: {
                // On an empty array there is no valid index, so removing even one element must be
                // refused.
                if (count == 0)
                {
                    ASSERT_FALSE(a.Remove(0, 1));
                    break;
                }
                unsigned index = rng() % count;
                unsigned n = amount(count - index);
                ASSERT_TRUE(a.Remove(index, n));
                v.erase(v.begin() + index, v.begin() + index + n);
                break;
            }
            case 3: {
                // One resize in eight goes to zero, so the array is often emptied and has to grow
                // again from no root at all.
                unsigned n = rng() % 8 == 0 ? 0 : rng() % (limit + 1);
                ASSERT_TRUE(a.Resize(n));
                v.resize(n);
                // New elements have no defined value until written.
                if (n > count)
                {
                    std::vector<T> in = values(n - count);
                    ASSERT_TRUE(a.Write(count, in.data(), n - count));
                    std::copy(in.begin(), in.end(), v.begin() + count);
                }
                break;
            }
            case 4: {
                if (count == 0)
                    break;
                unsigned index = rng() % count;
                // At least one element is written; as index is below count, one always fits.
                std::vector<T> in = values(std::max(1u, amount(count - index)));
                ASSERT_TRUE(a.Write(index, in.data(), static_cast<unsigned>(in.size())));
                std::copy(in.begin(), in.end(), v.begin() + index);
                break;
            }
            case 5: {
                if (count == 0)
                {
                    ASSERT_FALSE(a.Move(0, 0));
                    break;
                }
                // Move copies a run inside the array and leaves the count alone. With 10 elements,
                // Move(2, 5) copies elements 5 to 9 to places 2 to 6, and 7 to 9 keep their
                // values. Move(5, 2) copies elements 2 to 6 to places 5 to 9, and what would pass
                // the end is dropped. The vector is copied forwards or backwards so that an
                // overlap doesn't overwrite elements still to be read.
                unsigned destination = rng() % count, source = rng() % count;
                ASSERT_TRUE(a.Move(destination, source));
                if (destination < source)
                    for (unsigned i = 0; i < count - source; ++i)
                        v[destination + i] = v[source + i];
                else
                    for (unsigned i = count - destination; i-- > 0;)
                        v[destination + i] = v[source + i];
                break;
            }
            case 6: {
                std::vector<T> in = values(rng() % 2 ? amount(limit) : rng() % (limit + 1));
                A other;
                ASSERT_TRUE(other.Append(in.data(), static_cast<unsigned>(in.size())));
                // Assigning an empty array to an empty one reports false; each other combination
                // must succeed. The contents are right in both cases, so v takes the new values
                // regardless.
                bool shared = in.empty() && v.empty();
                ASSERT_EQ(!shared, a.Assign(other));
                v = in;
                break;
            }
            case 7: {
                unsigned index = rng() % (count + 1);
                T x = value();
                unsigned n = amount(limit - count);
                ASSERT_TRUE(a.InsertValue(index, x, n));
                v.insert(v.begin() + index, n, x);
                break;
            }
            default: {
                if (count == 0)
                    break;
                unsigned index = rng() % count;
                T x = value();
                ASSERT_TRUE(a.Set(index, x));
                v[index] = x;
                T back;
                ASSERT_TRUE(a.Get(index, back));
                ASSERT_EQ(0, memcmp(&back, &x, sizeof x));
                break;
            }
            }
            // Checked after each step, so a failure names the operation that caused it. The depth
            // is compared as well, because a tree that is too tall could still return the right
            // values.
            ASSERT_EQ(v.size(), a.GetCount());
            ASSERT_EQ(modelLevels(sizeof(T), a.GetCount(), sizeof(void*)).depth, a.GetDepth());
            ASSERT_TRUE(contents(a) == bytesOf(v));
            deepest = std::max(deepest, a.GetDepth());
        }
        // Guards the test itself: if the random sequence never got this deep, the changes between
        // the upper levels would go untested without any failure.
        EXPECT_EQ(4u, deepest);
    }
    EXPECT_EQ(0, balance.leaked());
}

// A growth whose chunks cannot all be allocated leaves the array exactly
// as it was, whichever allocation fails.
TEST(ChunkArrayFailure, FailedGrowthChangesNothing)
{
    struct Row
    {
        unsigned from, to;
    };
    // Each pair needs more chunks than the array already has: the first chunk, the step from a
    // flat root to a tree, new leaves, a new level, and growth over several levels at once.
    Row const rows[] = {{0, 1}, {60, 61}, {61, 200}, {1080, 1081}, {100, 5000}, {5000, 40000}};
    for (Row const& r : rows)
    {
        SCOPED_TRACE(testing::Message() << r.from << " -> " << r.to);
        KlyChunkArray<uint8_t> a;
        std::vector<uint8_t> v(r.from);
        for (unsigned i = 0; i < r.from; ++i)
            v[i] = static_cast<uint8_t>(i * 7 + 3);
        ASSERT_TRUE(a.Append(v.data(), r.from));
        unsigned const depth = a.GetDepth();
        std::vector<uint8_t> more(r.to - r.from, 0x5A);
        // The number of chunks the growth has to add. From 60 to 61 it is 2 - 1 = 1; from 1080 to
        // 1081 on 32-bit targets it is 21 - 18 = 3, as a new level comes with the leaf.
        unsigned missing = classLevels<uint8_t>(r.to).chunks - classLevels<uint8_t>(r.from).chunks;
        // Tries 0 to 4 granted allocations one by one, then doubles. Each value stays below the
        // number needed, so no attempt may succeed.
        for (unsigned allowed = 0; allowed < missing; allowed = allowed < 4 ? allowed + 1 : allowed * 2)
        {
            // Started anew for each attempt, so it sees only what the three refused calls did.
            // Chunks granted before the refusal must have been given back.
            klytest::MemoryBalance balance;
            {
                klytest::FailAfter fail(allowed);
                EXPECT_FALSE(a.Resize(r.to));
                EXPECT_FALSE(a.Insert(r.from / 2, more.data(), r.to - r.from));
                EXPECT_FALSE(a.InsertValue(0, 1, r.to - r.from));
                // Shows that the calls failed because memory was refused and not because of an
                // argument check.
                EXPECT_GT(kly_mem_test_refused(), 0u);
            }
            EXPECT_EQ(0, balance.leaked());
            EXPECT_EQ(r.from, a.GetCount());
            EXPECT_EQ(depth, a.GetDepth());
            EXPECT_TRUE(contents(a) == v);
        }
        {
            // One allocation call per growth: the exact number of chunks
            // suffices.
            klytest::FailAfter fail(missing);
            EXPECT_TRUE(a.Insert(r.from / 2, more.data(), r.to - r.from));
        }
        v.insert(v.begin() + r.from / 2, more.begin(), more.end());
        EXPECT_TRUE(contents(a) == v);
    }
}

TEST(ChunkArrayFailure, FailedAssignKeepsTheTarget)
{
    KlyChunkArray<uint32_t> a, other;
    std::vector<uint32_t> v = {1, 2, 3};
    std::vector<uint32_t> big(500, 9);
    ASSERT_TRUE(a.Append(v.data(), 3));
    ASSERT_TRUE(other.Append(big.data(), 500));
    {
        // 500 elements need 31 leaves besides the root and index chunks, so three allocations
        // can't be enough and the copy stops part of the way.
        klytest::FailAfter fail(3);
        EXPECT_FALSE(a.Assign(other));
    }
    EXPECT_TRUE(contents(a) == bytesOf(v));
    EXPECT_TRUE(a.Assign(other));
    EXPECT_TRUE(contents(a) == bytesOf(big));
}

// A borrowed array reads someone else's tree: every change is refused, the
// chunks stay as they are and nothing is freed.
TEST(ChunkArrayBorrowed, RefusesEveryMutationAndNeverFrees)
{
    typedef KlyChunkArray<uint32_t> A;
    klytest::MemoryBalance balance;
    A owner;
    std::vector<uint32_t> v(300);
    for (unsigned i = 0; i < v.size(); ++i)
        v[i] = 1000 - i;
    ASSERT_TRUE(owner.Append(v.data(), 300));
    A source;
    ASSERT_TRUE(source.Append(v.data(), 10));
    std::vector<unsigned char> const before = contents(owner);
    // The tree is taken out of its array and held only by this pointer, so during the borrowing no
    // array owns it. It goes back to owner at the end to be freed.
    void* root = owner.YieldData();
    // What is held before any borrowing starts: the yielded tree and the source's chunks. The same
    // figure afterwards means that the borrower neither freed nor allocated anything.
    long long const held = balance.leaked();

    uint32_t x = 5;
    // Plain function pointers, so the lambdas capture nothing and make their own values. Each one
    // returns true if the change was accepted.
    struct Mutation
    {
        char const* name;
        bool (*run)(A&, A const&);
    };
    // The zero-count entries matter because Remove with count 0 succeeds on an array that owns its
    // tree: being borrowed has to be decided first. RemoveValue names 1000, which is the first
    // element, so its refusal can't come from a value that isn't there.
    Mutation const mutations[] = {
        {"Resize", [](A& a, A const&) { return a.Resize(5); }},
        {"Resize 0", [](A& a, A const&) { return a.Resize(0); }},
        {"Write", [](A& a, A const&) { uint32_t y = 1; return a.Write(0, &y, 1); }},
        {"Write 0", [](A& a, A const&) { uint32_t y = 1; return a.Write(0, &y, 0); }},
        {"Insert", [](A& a, A const&) { uint32_t y = 1; return a.Insert(3, &y, 1); }},
        {"InsertValue", [](A& a, A const&) { return a.InsertValue(0, 7u, 3); }},
        {"Append", [](A& a, A const&) { return a.Append(7u); }},
        {"Remove", [](A& a, A const&) { return a.Remove(0, 1); }},
        {"Remove 0", [](A& a, A const&) { return a.Remove(0, 0); }},
        {"Move", [](A& a, A const&) { return a.Move(0, 10); }},
        {"Set", [](A& a, A const&) { return a.Set(0, 1u); }},
        {"Assign", [](A& a, A const& s) { return a.Assign(s); }},
        {"RemoveValue", [](A& a, A const&) { return a.RemoveValue(1000u); }},
        {"Sort", [](A& a, A const&) {
             return a.Sort([](uint32_t const& p, uint32_t const& q) { return p < q ? -1 : p > q; });
         }},
        {"CollectChunks", [](A& a, A const&) { return a.CollectChunks() != nullptr; }},
    };
    {
        A borrower;
        borrower.OccupyData(root, true);
        EXPECT_TRUE(borrower.IsBorrowed());
        for (Mutation const& m : mutations)
        {
            SCOPED_TRACE(m.name);
            EXPECT_FALSE(m.run(borrower, source));
            EXPECT_EQ(root, borrower.GetRoot());
            EXPECT_TRUE(contents(borrower) == before);
        }
        // Free on a borrowed tree does nothing at all; even the root stays.
        borrower.Free();
        EXPECT_EQ(root, borrower.GetRoot());
        // Reading works as usual.
        EXPECT_TRUE(borrower.Get(299, x));
        // The element at 299 is 1000 - 299 = 701.
        EXPECT_EQ(701u, x);
        EXPECT_TRUE(borrower.Contains(999u));
        // Scrapping a borrowed array just forgets the root.
        void* chain = nullptr;
        borrower.ScrapData(chain);
        EXPECT_EQ(nullptr, chain);
        EXPECT_EQ(nullptr, borrower.GetRoot());
        EXPECT_FALSE(borrower.IsBorrowed());
        // Borrowed once more so that the destructor, too, meets a tree that isn't its own. The
        // balance after the scope shows that it left the tree alone.
        borrower.OccupyData(root, true);
    }
    EXPECT_EQ(held, balance.leaked());
    // Ownership goes back with the root, so the following Free really releases the chunks. Both
    // arrays are freed by hand because the balance is read before their destructors run.
    owner.OccupyData(root, false);
    EXPECT_TRUE(contents(owner) == before);
    owner.Free();
    source.Free();
    EXPECT_EQ(0, balance.leaked());
}

// The runs of NextBlock cover the array exactly once, in order, each inside
// one chunk and each ending at its chunk's end or at the array's end.
TEST(ChunkArrayIteration, NextBlockRunsCoverTheArrayExactly)
{
    // 30 elements of 2 bytes fill a flat root. On 32-bit targets 60 fill a root of 28 and a leaf
    // of 32, so 61 starts a second leaf, and 1081 lies well inside a deeper tree.
    unsigned const counts[] = {0, 1, 29, 30, 31, 60, 61, 1080, 1081, 17000};
    for (unsigned count : counts)
    {
        SCOPED_TRACE(count);
        KlyChunkArray<uint16_t> a;
        std::vector<uint16_t> v(count);
        for (unsigned i = 0; i < count; ++i)
            v[i] = static_cast<uint16_t>(i * 31 + 1);
        ASSERT_TRUE(a.Append(v.data(), count));
        std::vector<uint16_t> seen;
        unsigned position = 0;
        bool more = true;
        // NextBlock delivers the last run and returns false in the same call. The run therefore
        // has to be used before the result is tested; a loop that stopped on false first would
        // lose the last chunk.
        while (more)
        {
            unsigned start = position;
            uint16_t const* p = nullptr;
            unsigned length = 0;
            more = a.NextBlock(position, p, length);
            if (count == 0)
            {
                EXPECT_EQ(nullptr, p);
                EXPECT_EQ(0u, length);
                break;
            }
            // Asserted because a run of length zero that claims more to come would keep the loop
            // going for ever.
            ASSERT_GT(length, 0u);
            seen.insert(seen.end(), p, p + length);
            void const *first, *last, *next;
            unsigned slot, held;
            ASSERT_TRUE(a.Locate(start, first, slot, held));
            EXPECT_EQ(a.At(start), p);
            // The first and last element of the run must lie in the same chunk. The slot found
            // here is used again below: if more follows, it has to be the chunk's last one, held -
            // 1.
            ASSERT_TRUE(a.Locate(start + length - 1, last, slot, held));
            EXPECT_EQ(first, last);
            if (more)
            {
                EXPECT_EQ(start + length, position);
                EXPECT_EQ(held - 1, slot);
                ASSERT_TRUE(a.Locate(position, next, slot, held));
                EXPECT_NE(first, next);
            }
            else
            {
                EXPECT_EQ(count, start + length);
            }
        }
        EXPECT_EQ(KlyChunkArray<uint16_t>::EndPosition, position);
        EXPECT_EQ(v, seen);
        // Both outputs start with values that are not empty, so the checks show that a call at the
        // end position clears them and doesn't just leave them alone.
        uint16_t const* p = v.data();
        unsigned length = 7;
        EXPECT_FALSE(a.NextBlock(position, p, length));
        EXPECT_EQ(nullptr, p);
        EXPECT_EQ(0u, length);
    }
}

TEST(ChunkArrayIteration, LocateNamesTheChunkAndItsCapacity)
{
    typedef KlyChunkArray<uint8_t> A;
    A a;
    // Fills the root and one leaf and puts a single element into a second leaf, so the first and
    // last slots of chunks can both be looked up.
    ASSERT_TRUE(a.Resize(A::TreeRootCapacity + A::LeafCapacity + 1));
    void const* chunk;
    unsigned slot, held;
    ASSERT_TRUE(a.Locate(A::TreeRootCapacity - 1, chunk, slot, held));
    EXPECT_EQ(a.GetRoot(), chunk);
    EXPECT_EQ(A::TreeRootCapacity - 1, slot);
    EXPECT_EQ(A::TreeRootCapacity, held);
    ASSERT_TRUE(a.Locate(A::TreeRootCapacity + A::LeafCapacity, chunk, slot, held));
    EXPECT_NE(a.GetRoot(), chunk);
    EXPECT_EQ(0u, slot);
    // held is the capacity of the chunk, not the number of elements in use: this leaf contains one
    // element and still reports a full leaf.
    EXPECT_EQ(A::LeafCapacity, held);
    EXPECT_FALSE(a.Locate(a.GetCount(), chunk, slot, held));
    ASSERT_TRUE(a.Resize(2));
    // With two elements the array is one chunk again, and the same root now reports the flat
    // capacity, because it no longer keeps a tree pointer.
    ASSERT_TRUE(a.Locate(1, chunk, slot, held));
    EXPECT_EQ(a.GetRoot(), chunk);
    EXPECT_EQ(A::FlatCapacity, held);
    EXPECT_EQ(nullptr, a.At(2));
}

// The count field has 24 bits: no operation may take the count past
// 2^24 - 1, and asking for more allocates nothing.
TEST(ChunkArrayLimits, CountNeverPassesTheCountField)
{
    typedef KlyChunkArray<uint8_t> A;
    klytest::MemoryBalance balance;
    {
        A a;
        {
            // With each allocation refused, a refused count of zero proves that the size was
            // rejected before memory was even asked for.
            klytest::FailAfter fail(0);
            EXPECT_FALSE(a.Resize(A::MaxCount + 1));
            EXPECT_FALSE(a.Resize(0xFFFFFFFFu));
            uint8_t b = 1;
            EXPECT_FALSE(a.InsertValue(0, b, A::MaxCount + 1));
            EXPECT_EQ(0u, kly_mem_test_refused());
        }
        EXPECT_EQ(0, balance.leaked());
        uint8_t small[3] = {1, 2, 3};
        ASSERT_TRUE(a.Append(small, 3));
        // Added in 32 bits, 3 + 0xFFFFFFFF wraps around to 2, which would look like a small count.
        // The next call ends at MaxCount + 1, just one too many.
        EXPECT_FALSE(a.InsertValue(1, 9, 0xFFFFFFFFu));
        EXPECT_FALSE(a.InsertValue(1, 9, A::MaxCount - 2));
        EXPECT_EQ(3u, a.GetCount());

        ASSERT_TRUE(a.Resize(A::MaxCount));
        EXPECT_EQ(A::MaxCount, a.GetCount());
        EXPECT_EQ(modelLevels(1, A::MaxCount, sizeof(void*)).depth, a.GetDepth());
        // Marks the last element and a middle one, so later checks can tell whether the refused
        // calls moved anything in the full array.
        ASSERT_TRUE(a.Set(A::MaxCount - 1, 0xEE));
        ASSERT_TRUE(a.Set(A::MaxCount / 2, 0xDD));
        EXPECT_FALSE(a.Append(small, 1));
        // The last Set cached the last leaf, which still has room: a single
        // value must be refused as well.
        ASSERT_TRUE(a.Set(A::MaxCount - 1, 0xEE));
        EXPECT_FALSE(a.Append(small[0]));
        EXPECT_FALSE(a.Insert(0, small, 1));
        EXPECT_FALSE(a.InsertValue(5, 1, 1));
        EXPECT_FALSE(a.Resize(A::MaxCount + 1));
        EXPECT_EQ(A::MaxCount, a.GetCount());
        uint8_t x = 0;
        EXPECT_TRUE(a.Get(A::MaxCount - 1, x));
        EXPECT_EQ(0xEE, x);
        EXPECT_TRUE(a.Get(0, x));
        EXPECT_EQ(1, x);
        // Removing one element makes room for exactly one.
        ASSERT_TRUE(a.Remove(0, 1));
        EXPECT_TRUE(a.Append(small + 2, 1));
        EXPECT_FALSE(a.Append(small + 2, 1));
        EXPECT_TRUE(a.Get(A::MaxCount / 2 - 1, x));
        EXPECT_EQ(0xDD, x);
        EXPECT_TRUE(a.Resize(0));
    }
    EXPECT_EQ(0, balance.leaked());
}

// Argument checks of the range operations on an array of 10 elements.
TEST(ChunkArrayRanges, IndexAndCountChecks)
{
    typedef KlyChunkArray<uint32_t> A;
    struct Row
    {
        char const* name;
        bool (*run)(A&);
        bool ok;
        unsigned countAfter;
    };
    // Static, so that the lambdas can use it without capturing and still convert to function
    // pointers.
    static uint32_t buf[16];
    // A count of zero is accepted even with an index past the end, while Get, Set and both
    // positions of Move need an index below the count. In the huge read, 1 + 0xFFFFFFFF wraps to 0
    // in 32 bits and must still be refused.
    Row const rows[] = {
        {"insert at count appends", [](A& a) { return a.Insert(10, buf, 2); }, true, 12},
        {"insert past count", [](A& a) { return a.Insert(11, buf, 1); }, false, 10},
        {"insert nothing past count", [](A& a) { return a.Insert(11, buf, 0); }, true, 10},
        {"insert without buffer", [](A& a) { return a.Insert(0, nullptr, 1); }, false, 10},
        {"remove nothing", [](A& a) { return a.Remove(10, 0); }, true, 10},
        {"remove at count", [](A& a) { return a.Remove(10, 1); }, false, 10},
        {"remove past end", [](A& a) { return a.Remove(5, 6); }, false, 10},
        {"remove tail", [](A& a) { return a.Remove(5, 5); }, true, 5},
        {"remove all", [](A& a) { return a.Remove(0, 10); }, true, 0},
        {"read nothing", [](A& a) { return a.Read(10, buf, 0); }, true, 10},
        {"read past end", [](A& a) { return a.Read(9, buf, 2); }, false, 10},
        {"read all", [](A& a) { return a.Read(0, buf, 10); }, true, 10},
        {"read huge", [](A& a) { return a.Read(1, buf, 0xFFFFFFFFu); }, false, 10},
        {"write past end", [](A& a) { return a.Write(8, buf, 3); }, false, 10},
        {"get at count", [](A& a) { return a.Get(10, buf[0]); }, false, 10},
        {"set at count", [](A& a) { return a.Set(10, buf[0]); }, false, 10},
        {"move from count", [](A& a) { return a.Move(0, 10); }, false, 10},
        {"move to count", [](A& a) { return a.Move(10, 0); }, false, 10},
    };
    for (Row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        A a;
        for (uint32_t i = 0; i < 10; ++i)
            ASSERT_TRUE(a.Append(i));
        std::vector<unsigned char> before = contents(a);
        EXPECT_EQ(r.ok, r.run(a));
        EXPECT_EQ(r.countAfter, a.GetCount());
        // Whenever ten elements remain, the row was refused, did nothing or only read, so the
        // contents have to be unchanged as well.
        if (r.countAfter == 10)
        {
            EXPECT_TRUE(contents(a) == before);
        }
    }
    // With no elements, removing nothing succeeds and removing one fails. Assigning the empty
    // array to itself is refused like any empty-to-empty assignment.
    A empty;
    EXPECT_FALSE(empty.Remove(0, 1));
    EXPECT_TRUE(empty.Remove(0, 0));
    EXPECT_FALSE(empty.Assign(empty));
    EXPECT_EQ(nullptr, empty.At(0));
}

// The operations on 32-bit entries: presence test, erase of one value
// keeping the order, and quick sort with a caller's comparison.
TEST(ChunkArrayEntries, SortFindAndEraseAgainstTheStandardLibrary)
{
    std::mt19937 rng(77);
    unsigned const counts[] = {0, 1, 2, 3, 8, 9, 15, 16, 100, 1000, 5000};
    // The comparison returns a negative value, zero or a positive value, like strcmp, and not the
    // bool that std::sort expects.
    auto ascending = [](uint32_t const& a, uint32_t const& b) { return a < b ? -1 : a > b ? 1 : 0; };
    auto descending = [](uint32_t const& a, uint32_t const& b) { return a > b ? -1 : a < b ? 1 : 0; };
    for (unsigned count : counts)
    {
        // Values below 3 give long runs of equal elements, and values below a million are mostly
        // different; partitioning behaves differently on the two.
        for (unsigned spread : {3u, 1000000u})
        {
            SCOPED_TRACE(testing::Message() << count << " values below " << spread);
            KlyChunkArray<uint32_t> a;
            std::vector<uint32_t> v(count);
            for (uint32_t& x : v)
                x = rng() % spread;
            ASSERT_TRUE(a.Append(v.data(), count));
            ASSERT_TRUE(a.Sort(ascending));
            std::sort(v.begin(), v.end());
            EXPECT_TRUE(contents(a) == bytesOf(v));
            ASSERT_TRUE(a.Sort(descending));
            // Reversing the ascending result is enough for the descending order, since equal
            // integers can't be told apart.
            std::reverse(v.begin(), v.end());
            EXPECT_TRUE(contents(a) == bytesOf(v));
            // Already sorted input is the classic bad case.
            ASSERT_TRUE(a.Sort(descending));
            EXPECT_TRUE(contents(a) == bytesOf(v));
        }
    }

    KlyChunkArray<uint32_t> a;
    std::vector<uint32_t> v;
    // Each value from 0 to 49 occurs four times, so it shows that RemoveValue takes out one
    // occurrence and not all of them.
    for (uint32_t i = 0; i < 200; ++i)
        v.push_back(i % 50);
    ASSERT_TRUE(a.Append(v.data(), 200));
    EXPECT_TRUE(a.Contains(49));
    EXPECT_FALSE(a.Contains(50));
    // The first 7 goes, the order of the rest stays.
    ASSERT_TRUE(a.RemoveValue(7));
    v.erase(std::find(v.begin(), v.end(), 7u));
    EXPECT_TRUE(contents(a) == bytesOf(v));
    EXPECT_FALSE(a.RemoveValue(50));
    EXPECT_EQ(199u, a.GetCount());
}

// Trees change hands by root pointer; ScrapData links many arrays into one
// caller chain that one FreeLinked frees.
TEST(ChunkArrayHandOver, YieldOccupyAndScrap)
{
    typedef KlyChunkArray<uint64_t> A;
    klytest::MemoryBalance balance;
    {
        A a, b, c;
        std::vector<uint64_t> v(100);
        for (unsigned i = 0; i < 100; ++i)
            v[i] = 0x0102030405060708ull * i;
        ASSERT_TRUE(a.Append(v.data(), 100));
        ASSERT_TRUE(c.Append(v.data(), 3));
        b.OccupyData(a.YieldData(), false);
        EXPECT_EQ(0u, a.GetCount());
        EXPECT_EQ(nullptr, a.GetRoot());
        EXPECT_TRUE(contents(b) == bytesOf(v));
        // Occupying frees the array's own chunks first.
        long long withC = balance.leaked();
        void* root = b.YieldData();
        c.OccupyData(root, false);
        EXPECT_LT(balance.leaked(), withC);
        EXPECT_TRUE(contents(c) == bytesOf(v));

        ASSERT_TRUE(a.Append(v.data(), 50));
        ASSERT_TRUE(b.Append(v.data(), 1));
        // The chain must contain exactly the chunks of the three trees: 100 elements in c, 50 in a
        // and 1 in b.
        unsigned expected = classLevels<uint64_t>(100).chunks + classLevels<uint64_t>(50).chunks +
                            classLevels<uint64_t>(1).chunks;
        // The chain starts as null, and each ScrapData adds its chunks to whatever is there, so
        // the order of the arrays doesn't matter.
        void* chain = nullptr;
        c.ScrapData(chain);
        a.ScrapData(chain);
        b.ScrapData(chain);
        EXPECT_EQ(expected, chainLength(chain));
        EXPECT_EQ(nullptr, a.GetRoot());
        EXPECT_EQ(0u, c.GetCount());
        KlyChunkPool::FreeLinked(chain);
    }
    EXPECT_EQ(0, balance.leaked());
}

// Element access keeps the leaf of its last access. Each case walks the
// cached path (accesses inside one leaf) and the descent (another leaf, the
// root, a leaf that shrinking freed, a tree handed over), checking every
// value against a plain vector. Run under ASan, a stale leaf would also be a
// use after free.
TEST(ChunkArrayCachedLeaf, AccessesStayCorrectWhenTheTreeChanges)
{
    klytest::MemoryBalance balance;
    {
        KlyChunkArray<uint32_t> a;
        std::vector<uint32_t> ref;
        // Compares the array with ref in several access patterns. A failed assertion in here
        // leaves only the lambda, so the test goes on with its next step; the step name in the
        // messages tells where it happened.
        auto check = [&](char const* step) {
            ASSERT_EQ(ref.size(), a.GetCount()) << step;
            for (unsigned i = 0; i < ref.size(); ++i)
            {
                uint32_t x = 0;
                ASSERT_TRUE(a.Get(i, x)) << step << " at " << i;
                ASSERT_EQ(ref[i], x) << step << " at " << i;
            }
            // Backwards and in strides: every access may change leaves.
            for (unsigned i = static_cast<unsigned>(ref.size()); i-- > 0;)
            {
                uint32_t const* p = a.At(i);
                ASSERT_NE(nullptr, p) << step;
                ASSERT_EQ(ref[i], *p) << step << " at " << i;
            }
            // Alternating between two far leaves: each access leaves the
            // cached leaf's parent, the next comes back to it.
            unsigned n = static_cast<unsigned>(ref.size());
            for (unsigned i = 0; i < n / 2; i += 5)
            {
                for (unsigned j : {i, n - 1 - i})
                {
                    uint32_t y = 0;
                    ASSERT_TRUE(a.Get(j, y)) << step;
                    ASSERT_EQ(ref[j], y) << step << " at " << j;
                }
            }
            // The index just past the end must be refused even when it falls into the leaf that
            // was read last.
            uint32_t x = 0;
            EXPECT_FALSE(a.Get(static_cast<unsigned>(ref.size()), x)) << step;
        };
        // Grows the array and ref together, one element at a time, so that each append goes
        // through the single-value path.
        auto append = [&](unsigned n, uint32_t seed) {
            for (unsigned i = 0; i < n; ++i)
            {
                uint32_t v = seed + i * 7u;
                ASSERT_TRUE(a.Append(v));
                ref.push_back(v);
            }
        };

        append(3000, 1);
        check("appended");
        // Shrinking inside the cached leaf: the element cut off is outside.
        uint32_t cut = 0;
        ASSERT_TRUE(a.Get(2999, cut));
        // Elements 2998 and 2999 are still physically in the cached leaf, so only a comparison
        // with the current count can refuse them.
        ASSERT_TRUE(a.Resize(2998));
        EXPECT_FALSE(a.Get(2998, cut));
        EXPECT_FALSE(a.Get(2999, cut));
        ASSERT_TRUE(a.Resize(3000)); // the same chunks: the values are back
        check("shrunk and grown inside the last leaf");
        // Reading the last leaf caches it; removing its elements frees it;
        // appending must not write into the freed leaf.
        typedef KlyChunkArray<uint32_t> A;
        // Index of the first element in the last leaf. For 3000 elements on 32-bit targets: 14 +
        // (3000 - 14 - 1) / 16 * 16 = 14 + 2976 = 2990, so the leaf holds 10 elements. Removing
        // from there to the end empties exactly this leaf.
        unsigned lastLeafFirst = A::TreeRootCapacity + (3000 - A::TreeRootCapacity - 1) / A::LeafCapacity * A::LeafCapacity;
        uint32_t x = 0;
        ASSERT_TRUE(a.Get(2999, x));
        ASSERT_TRUE(a.Remove(lastLeafFirst, 3000 - lastLeafFirst));
        ref.resize(lastLeafFirst);
        append(40, 5000);
        check("after shrinking below the cached leaf");
        // Down to the root alone and up again.
        ASSERT_TRUE(a.Get(2000, x));
        ASSERT_TRUE(a.Resize(10));
        ref.resize(10);
        check("back in the root");
        append(500, 9000);
        check("grown again");
        // Writes through the cache, inserts that move elements across leaves.
        for (unsigned i = 0; i < ref.size(); i += 3)
        {
            ASSERT_TRUE(a.Set(i, i ^ 0x55u));
            ref[i] = i ^ 0x55u;
        }
        uint32_t mid[5] = {11, 12, 13, 14, 15};
        // Each element from 100 on moves up by five places, so values pass from one leaf into the
        // next throughout the rest of the tree.
        ASSERT_TRUE(a.Insert(100, mid, 5));
        ref.insert(ref.begin() + 100, mid, mid + 5);
        check("set and inserted");

        // The tree handed to another array, and a new tree adopted.
        ASSERT_TRUE(a.Get(400, x));
        KlyChunkArray<uint32_t> b;
        b.OccupyData(a.YieldData(), false);
        EXPECT_EQ(0u, a.GetCount());
        // The leaf with element 400 still exists, now as part of b. An access that trusted the old
        // cached leaf would find a value here.
        EXPECT_FALSE(a.Get(400, x));
        ASSERT_TRUE(b.Get(400, x));
        EXPECT_EQ(ref[400], x);
        // check always compares with ref, so the expected values of the tree now in b are kept
        // aside while a is filled with something else.
        std::vector<uint32_t> bref = ref;
        ref.clear();
        append(200, 77);
        check("a refilled after yielding");
        void* chain = nullptr;
        a.ScrapData(chain);
        // The chunks are freed before a is checked, so an access through an old leaf would touch
        // freed memory.
        KlyChunkPool::FreeLinked(chain);
        ref.clear();
        check("a scrapped");
        ref = bref;
        a.OccupyData(b.YieldData(), false);
        check("b's tree back in a");
    }
    EXPECT_EQ(0, balance.leaked());
}

// A borrowed array reads through its own cache; the owner's reads do not
// disturb it.
TEST(ChunkArrayCachedLeaf, BorrowedReaderAndOwnerReadIndependently)
{
    KlyChunkArray<uint16_t> owner;
    for (unsigned i = 0; i < 700; ++i)
        ASSERT_TRUE(owner.Append(static_cast<uint16_t>(i * 3)));
    KlyChunkArray<uint16_t> reader;
    // The const is cast away only because OccupyData takes a plain pointer; as a borrower the
    // reader refuses changes. The owner must outlive this use and must not change the tree
    // meanwhile.
    reader.OccupyData(const_cast<void*>(owner.GetRoot()), true);
    for (unsigned i = 0; i < 700; ++i)
    {
        // The reader moves up while the owner moves down, so the two are mostly in different
        // leaves, and a shared cache would be pulled back and forth.
        uint16_t a = 0, b = 0;
        ASSERT_TRUE(reader.Get(i, a));
        ASSERT_TRUE(owner.Get(699 - i, b));
        ASSERT_EQ(i * 3, a);
        ASSERT_EQ((699 - i) * 3, b);
    }
    EXPECT_FALSE(reader.Append(1));
    EXPECT_EQ(700u, owner.GetCount());
    // Drops the borrowed root before the arrays are destroyed.
    reader.OccupyData(nullptr, false);
}

namespace {

// Grows one array by single-element Append (which adds a new last leaf
// below the cached parent itself) and one by Insert at the end (the general
// growth), interleaving reads that move the cached leaf, and compares every
// element, the depth, the chunk chain and the footprint.
template <typename T>
void compareAppendWithInsert(unsigned count, unsigned readEvery)
{
    SCOPED_TRACE(testing::Message() << sizeof(T) << "-byte elements, " << count << " appended, read every "
                                    << readEvery);
    klytest::MemoryBalance balance;
    {
        KlyChunkArray<T> fast, general;
        // Started when both arrays are still empty, so it measures what fast alone takes up.
        klytest::MemoryBalance fastBytes;
        for (unsigned i = 0; i < count; ++i)
        {
            T v;
            memset(&v, 0, sizeof v);
            // The multiplier is odd, so different indices give different 32-bit seeds. Smaller
            // elements take only some bytes of the seed; 16-byte ones keep zeros after the first
            // four. The second loop uses the same formula and so appends the same values.
            uint32_t seed = i * 2654435761u + 1;
            memcpy(&v, &seed, sizeof v < sizeof seed ? sizeof v : sizeof seed);
            ASSERT_TRUE(fast.Append(v));
            // The test for zero comes first because readEvery = 0 means no reads, and the
            // remainder would divide by it.
            if (readEvery != 0 && i % readEvery == 0)
            {
                // An early element: the cached leaf (and parent) moves away
                // from the end, so the next appends find the last leaf anew.
                T x;
                ASSERT_TRUE(fast.Get(i / 3, x));
            }
        }
        // Must be taken before general grows, as its chunks would be counted here too.
        long long const fastFootprint = fastBytes.leaked();
        klytest::MemoryBalance generalBytes;
        for (unsigned i = 0; i < count; ++i)
        {
            T v;
            memset(&v, 0, sizeof v);
            uint32_t seed = i * 2654435761u + 1;
            memcpy(&v, &seed, sizeof v < sizeof seed ? sizeof v : sizeof seed);
            ASSERT_TRUE(general.Insert(general.GetCount(), &v, 1));
        }
        // Equal footprints show that the quick append takes no spare chunks; equal values alone
        // would not reveal that.
        EXPECT_EQ(generalBytes.leaked(), fastFootprint);
        EXPECT_EQ(general.GetCount(), fast.GetCount());
        EXPECT_EQ(general.GetDepth(), fast.GetDepth());
        EXPECT_TRUE(contents(fast) == contents(general));
        for (unsigned i = 0; i < count; ++i)
        {
            T a, b;
            ASSERT_TRUE(fast.Get(i, a));
            ASSERT_TRUE(general.Get(i, b));
            ASSERT_EQ(0, memcmp(&a, &b, sizeof a)) << "at " << i;
        }
        T x;
        EXPECT_FALSE(fast.Get(count, x));
        // Only fast is taken apart here. The chain length is compared with the computed count, so
        // a chunk left out of the tree would show up.
        void* chain = fast.CollectChunks();
        unsigned depth = 0, chunks = 0;
        KlyChunkArray<T>::ComputeLevels(count, depth, chunks);
        EXPECT_EQ(chunks, chainLength(chain));
        KlyChunkPool::FreeLinked(chain);
    }
    EXPECT_EQ(0, balance.leaked());
}

} // namespace

TEST(ChunkArrayAppendLeaf, SameTreeAsTheGeneralGrowth)
{
    struct Row
    {
        unsigned count, readEvery;
    };
    // Counts around the root, the first leaves, a full parent, a new level
    // and a deep tree; reads that keep or move the cached leaf.
    Row const rows[] = {{1, 0}, {60, 0}, {61, 0}, {200, 0}, {1100, 0}, {1100, 7}, {9000, 0}, {9000, 97}, {70000, 0}};
    for (Row const& r : rows)
    {
        compareAppendWithInsert<uint8_t>(r.count, r.readEvery);
        compareAppendWithInsert<uint32_t>(r.count, r.readEvery);
        // About a quarter of the count, because a leaf holds just 4 of these elements and the tree
        // gets deep much sooner.
        compareAppendWithInsert<E16>(r.count / 4 + 1, r.readEvery);
    }
}

// Each append that needs a new leaf fails when its one allocation is
// refused: the array keeps its count, elements and chunks, and the next
// append, allowed to allocate, goes on where it stopped.
TEST(ChunkArrayAppendLeaf, RefusedLeafChangesNothing)
{
    typedef KlyChunkArray<uint32_t> A;
    klytest::MemoryBalance balance;
    {
        A a;
        std::vector<uint32_t> ref;
        unsigned refusedAtLeaf = 0;
        for (uint32_t i = 0; i < 3000; ++i)
        {
            // True when the next append finds the last leaf full. On 32-bit targets this happens
            // at i = 30, 46, 62 and so on, as (30 - 14) % 16 is 0. The comparison with the flat
            // capacity comes first: below it there are no leaves, and the unsigned subtraction
            // could wrap.
            bool leafBoundary = i > A::FlatCapacity && (i - A::TreeRootCapacity) % A::LeafCapacity == 0;
            if (leafBoundary)
            {
                // Covers the refused append alone, so that nothing may stay allocated from the
                // attempt, including index chunks for a new level.
                klytest::MemoryBalance failed;
                unsigned depth = a.GetDepth();
                {
                    klytest::FailAfter fail(0);
                    EXPECT_FALSE(a.Append(i)) << "at " << i;
                }
                ++refusedAtLeaf;
                EXPECT_EQ(0, failed.leaked()) << "at " << i;
                ASSERT_EQ(i, a.GetCount());
                EXPECT_EQ(depth, a.GetDepth());
                uint32_t x = 0;
                EXPECT_FALSE(a.Get(i, x));
                if (i > 0)
                {
                    ASSERT_TRUE(a.Get(i - 1, x));
                    EXPECT_EQ(ref[i - 1], x);
                }
            }
            // Repeats the refused value at a leaf boundary. It has to land at index i, which shows
            // that the failure left no half-made state behind.
            ASSERT_TRUE(a.Append(i)) << "at " << i;
            ref.push_back(i);
        }
        // Makes sure the refusals really took place: 186 boundaries lie between the first leaf and
        // element 3000.
        EXPECT_GT(refusedAtLeaf, 100u);
        EXPECT_TRUE(contents(a) == bytesOf(ref));
        unsigned depth = 0, chunks = 0;
        A::ComputeLevels(3000, depth, chunks);
        // After all the refusals the tree must have the same depth and number of chunks as one
        // grown without any.
        EXPECT_EQ(depth, a.GetDepth());
        void* chain = a.CollectChunks();
        EXPECT_EQ(chunks, chainLength(chain));
        KlyChunkPool::FreeLinked(chain);
    }
    EXPECT_EQ(0, balance.leaked());
}
