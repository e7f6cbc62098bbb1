/*
 * Exercises GrowArray through its public calls: appending, inserting, removing, running out of
 * memory and asking for too much. Tracked elements expose lost or doubly destroyed objects, while
 * the memory balance exposes blocks not given back.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "KlyTestMemory.h"
#include "memory/KlyGrowArray.h"

using kly::memory::GrowArray;

namespace {

// Counts live objects, so the tests see that every element is destroyed once.
struct Tracked
{
    static int live;
    int value;
    explicit Tracked(int v = 0) : value(v) { ++live; }
    // Copies and moves both count up, because a moved-from object is still destroyed later.
    // Assignment starts no new object and leaves the count alone.
    Tracked(Tracked const& o) : value(o.value) { ++live; }
    Tracked(Tracked&& o) : value(o.value) { ++live; }
    Tracked& operator=(Tracked const&) = default;
    Tracked& operator=(Tracked&&) = default;
    ~Tracked() { --live; }
};
int Tracked::live = 0;

TEST(GrowArray, GrowsKeepingOrderAndFreesEverything)
{
    klytest::MemoryBalance balance;
    {
        GrowArray<Tracked> a;
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(a.tryAppend(Tracked(i)));
        EXPECT_EQ(100u, a.size());
        EXPECT_GE(a.capacity(), 100u);
        for (int i = 0; i < 100; ++i)
            ASSERT_EQ(i, a[i].value);
        // The temporaries passed to tryAppend are gone by now, so exactly the stored elements
        // remain.
        EXPECT_EQ(100, Tracked::live);
    }
    EXPECT_EQ(0, Tracked::live);
    EXPECT_EQ(0, balance.leaked());
}

TEST(GrowArray, InsertAndRemoveKeepTheOrder)
{
    GrowArray<int> a;
    for (int v : {1, 2, 4})
        ASSERT_TRUE(a.tryAppend(v));
    // 1, 2, 4 becomes 1, 2, 3, 4, then gains 0 in front. Index 5 equals the size and appends;
    // index 7 lies beyond size 6 and is refused.
    ASSERT_TRUE(a.tryInsert(2, 3));
    ASSERT_TRUE(a.tryInsert(0, 0));
    ASSERT_TRUE(a.tryInsert(5, 5));
    EXPECT_FALSE(a.tryInsert(7, 9));
    ASSERT_EQ(6u, a.size());
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(i, a[i]);
    ASSERT_TRUE(a.removeAt(0));
    // Removes the 5 from 1 to 5, after which index 4 is past the end.
    ASSERT_TRUE(a.removeAt(4));
    EXPECT_FALSE(a.removeAt(4));
    ASSERT_EQ(4u, a.size());
    EXPECT_EQ(1, a[0]);
    EXPECT_EQ(4, a[3]);
    // Inserting an element of the array itself while it grows.
    GrowArray<int> b;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(b.tryAppend(i));
    // A full array forces the insert to grow while its argument still refers to an element in the
    // old storage.
    ASSERT_EQ(b.size(), b.capacity());
    ASSERT_TRUE(b.tryInsert(0, b[3]));
    EXPECT_EQ(3, b[0]);
}

TEST(GrowArray, AllocationFailureLeavesTheArrayUnchanged)
{
    GrowArray<Tracked> a;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(a.tryAppend(Tracked(i)));
    ASSERT_EQ(4u, a.capacity());
    {
        klytest::FailAfter none(0);
        EXPECT_FALSE(a.tryAppend(Tracked(9)));
        EXPECT_FALSE(a.tryInsert(0, Tracked(9)));
        EXPECT_FALSE(a.tryReserve(64));
    }
    ASSERT_EQ(4u, a.size());
    EXPECT_EQ(4u, a.capacity());
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(i, a[i].value);
    EXPECT_TRUE(a.tryAppend(Tracked(4)));
}

TEST(GrowArray, CapacityOverflowIsRefused)
{
    struct Big
    {
        unsigned char bytes[4096];
    };
    unsigned bytes = 0;
    EXPECT_TRUE(GrowArray<Big>::byteSize(1000, bytes));
    EXPECT_EQ(4096000u, bytes);
    // UINT32_MAX / 4096 + 1 is 1048576 elements, or 4294967296 bytes, one more than an unsigned
    // can hold.
    EXPECT_FALSE(GrowArray<Big>::byteSize(UINT32_MAX / 4096 + 1, bytes));
    EXPECT_FALSE(GrowArray<Big>::byteSize(SIZE_MAX, bytes));
    GrowArray<Big> a;
    EXPECT_FALSE(a.tryReserve(SIZE_MAX / 2));
    EXPECT_EQ(0u, a.capacity());
}

} // namespace
