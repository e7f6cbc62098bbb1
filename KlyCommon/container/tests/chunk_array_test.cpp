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

struct E16
{
    uint32_t w[4];
};

bool const Is32Bit = sizeof(void*) == 4;

// Number of chunks in a chain given by CollectChunks.
unsigned chainLength(void* chain)
{
    if (chain == nullptr)
        return 0;
    unsigned n = 1;
    for (void* c = KlyChunkPool::Next(chain); c != chain; c = KlyChunkPool::Next(c))
        ++n;
    return n;
}

template <typename T>
std::vector<unsigned char> contents(KlyChunkArray<T> const& a)
{
    std::vector<unsigned char> out(a.GetCount() * sizeof(T));
    EXPECT_TRUE(a.Read(0, reinterpret_cast<T*>(out.data()), a.GetCount()));
    return out;
}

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
    std::vector<Row> expected;
    if (Is32Bit)
        expected = {{1, 60, 56, 64, 6}, {2, 30, 28, 32, 5}, {4, 15, 14, 16, 4}, {8, 7, 7, 8, 3}, {16, 3, 3, 4, 2}};
    else
        expected = {{1, 60, 48, 64, 6}, {2, 30, 24, 32, 5}, {4, 15, 12, 16, 4}, {8, 7, 6, 8, 3}, {16, 3, 3, 4, 2}};
    struct Got
    {
        unsigned size, flat, treeRoot, leaf, leafShift, treePtr, treeElem, children, indexShift;
    };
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
    static_assert(std::is_same<KlyChunkArray<E16>::ConstElementPtr, uint32_t const*>::value == false, "");
    static_assert(std::is_same<KlyChunkArray<uint64_t>::ConstElementPtr, void const*>::value, "");
}

// A byte array grows from 60 to 61 elements: the tail of the root moves to
// the start of the new leaf and every value keeps its index; shrinking back
// to 60 returns to one chunk with the values intact.
TEST(ChunkArrayLayout, ByteArrayCrossesTheSingleChunkBoundaryBothWays)
{
    klytest::MemoryBalance balance;
    unsigned const treeRoot = Is32Bit ? 56 : 48;
    unsigned const elemOffset = Is32Bit ? 8 : 16;
    {
        KlyChunkArray<uint8_t> a;
        std::vector<uint8_t> v(60);
        for (unsigned i = 0; i < 60; ++i)
            v[i] = static_cast<uint8_t>(i + 1);
        ASSERT_TRUE(a.Append(v.data(), 60));
        unsigned char const* root = static_cast<unsigned char const*>(a.GetRoot());
        EXPECT_EQ(60u, root[0] | (root[1] << 8) | (root[2] << 16));
        EXPECT_EQ(0, root[3]);
        EXPECT_EQ(0, memcmp(root + 4, v.data(), 60));

        v.push_back(61);
        ASSERT_TRUE(a.Append(v.back()));
        EXPECT_EQ(1u, a.GetDepth());
        EXPECT_EQ(contents(a), bytesOf(v));
        root = static_cast<unsigned char const*>(a.GetRoot());
        EXPECT_EQ(61, root[0]);
        EXPECT_EQ(1, root[3]);
        void* leaf;
        memcpy(&leaf, root + (Is32Bit ? 4 : 8), sizeof leaf);
        EXPECT_EQ(0, memcmp(root + elemOffset, v.data(), treeRoot));
        EXPECT_EQ(0, memcmp(leaf, v.data() + treeRoot, 61 - treeRoot));

        ASSERT_TRUE(a.Resize(60));
        v.pop_back();
        EXPECT_EQ(0u, a.GetDepth());
        EXPECT_EQ(contents(a), bytesOf(v));
        void* chain = a.CollectChunks();
        EXPECT_EQ(1u, chainLength(chain));
        KlyChunkPool::FreeLinked(chain);
    }
    EXPECT_EQ(0, balance.leaked());
}
