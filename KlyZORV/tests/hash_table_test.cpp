/*
 * Tests the lookup structures and small helpers: the plain and the linked hash table, the shader
 * and program key functions, byte count text and Blob. The tables link nodes that the caller owns,
 * so the Items stay in place while they are stored, and destroy gives back the table's own memory.
 * An insert answers the new node, the node already stored under an equal key, or null when growth
 * fails; the caller compares pointers to tell these apart. The linked table adds an insertion
 * order that has to survive growth, removal and failure.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "ZorvTestAllocator.h"
#include "container/KlyString.h"
#include "zorv/HashTable.h"
#include "zorv/Tables.h"

namespace {

struct Item
{
    // Has to stay the first member, because order() casts an entry pointer straight back to its
    // Item.
    zorv::LinkedHashEntry entry;
    uint32_t value;
    int tag;
};

int compareValues(void const* a, void const* b)
{
    uint32_t x = *static_cast<uint32_t const*>(a), y = *static_cast<uint32_t const*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

// The value is its own hash, so a test can choose by its numbers which keys collide.
uint32_t hashValue(void const* key)
{
    return *static_cast<uint32_t const*>(key);
}

void prepare(Item& item, uint32_t value, int tag)
{
    item.entry = zorv::LinkedHashEntry();
    item.value = value;
    item.tag = tag;
    // The key points into the Item itself, so the Item may neither move nor change its value while
    // a table holds it.
    item.entry.node.key = &item.value;
}

std::vector<int> order(zorv::LinkedHashTable const& t)
{
    std::vector<int> r;
    for (zorv::LinkedHashEntry* e = t.first(); e != nullptr; e = t.next(e))
        r.push_back(reinterpret_cast<Item*>(e)->tag);
    return r;
}

} // namespace

TEST(HashTable, RehashesAtTheFourteenthInsert)
{
    zorvtest::GuardedAllocator alloc;
    zorv::HashTable table;
    ASSERT_TRUE(table.init(alloc, &compareValues, &hashValue));
    EXPECT_TRUE(table.isValid());
    EXPECT_TRUE(table.isEmpty());
    std::vector<Item> items(20);
    for (uint32_t i = 0; i < 13; ++i)
    {
        prepare(items[i], i * 16, i); // all in bucket 0 of 16
        ASSERT_EQ(table.insert(alloc, &items[i].entry.node), &items[i].entry.node);
    }
    EXPECT_EQ(table.bucketCount(), 16u);
    // 13 * 16 = 208 is 16 modulo 32, so growth splits the single chain: even multiples of 16 stay
    // in bucket 0 and odd ones go to bucket 16.
    prepare(items[13], 13 * 16, 13);
    ASSERT_EQ(table.insert(alloc, &items[13].entry.node), &items[13].entry.node);
    EXPECT_EQ(table.bucketCount(), 32u);
    EXPECT_EQ(table.count(), 14u);
    EXPECT_EQ(alloc.sites().back(), "HashTable.cpp:122");
    for (uint32_t i = 0; i < 14; ++i)
        EXPECT_EQ(table.find(&items[i].value), &items[i].entry.node) << i;
    // Chains keep their order after the re-link: key 0 before key 32.
    uint32_t key = 0;
    EXPECT_EQ(table.find(&key), &items[0].entry.node);
    table.destroy(alloc);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
}

TEST(HashTable, EqualKeysAndRemoval)
{
    zorvtest::GuardedAllocator alloc;
    zorv::HashTable table;
    ASSERT_TRUE(table.init(alloc, &compareValues, &hashValue));
    Item a, b, c;
    prepare(a, 5, 1);
    prepare(b, 5, 2);
    prepare(c, 21, 3); // same bucket as 5
    EXPECT_EQ(table.insert(alloc, &a.entry.node), &a.entry.node);
    // The stored node comes back and b is not linked, so the count stays at 1.
    EXPECT_EQ(table.insert(alloc, &b.entry.node), &a.entry.node);
    EXPECT_EQ(table.count(), 1u);
    EXPECT_EQ(table.insert(alloc, &c.entry.node), &c.entry.node);
    uint32_t k = 5;
    EXPECT_EQ(table.remove(&k), &a.entry.node);
    EXPECT_EQ(table.remove(&k), nullptr);
    // c shared a chain with the removed node and must still be reachable after the unlinking.
    EXPECT_EQ(table.find(&c.value), &c.entry.node);
    EXPECT_EQ(table.count(), 1u);
    table.destroy(alloc);
    EXPECT_FALSE(table.isValid());
    EXPECT_EQ(table.find(&k), nullptr);
}

TEST(HashTable, FailedGrowthInsertsNothing)
{
    zorvtest::GuardedAllocator alloc;
    zorv::HashTable table;
    ASSERT_TRUE(table.init(alloc, &compareValues, &hashValue));
    std::vector<Item> items(14);
    for (uint32_t i = 0; i < 13; ++i)
    {
        prepare(items[i], i, i);
        ASSERT_NE(table.insert(alloc, &items[i].entry.node), nullptr);
    }
    prepare(items[13], 13, 13);
    alloc.failAfter(0);
    EXPECT_EQ(table.insert(alloc, &items[13].entry.node), nullptr);
    alloc.failAfter(-1);
    // A failed growth leaves count, buckets and contents as they were, so the same insert could be
    // tried again.
    EXPECT_EQ(table.count(), 13u);
    EXPECT_EQ(table.bucketCount(), 16u);
    EXPECT_EQ(table.find(&items[13].value), nullptr);
    table.destroy(alloc);
    zorv::HashTable other;
    alloc.failAfter(0);
    EXPECT_FALSE(other.init(alloc, &compareValues, &hashValue));
    EXPECT_FALSE(other.isValid());
}

TEST(LinkedHashTable, OrderAcrossRehashEqualKeysAndReinsert)
{
    zorvtest::GuardedAllocator alloc;
    zorv::LinkedHashTable table;
    ASSERT_TRUE(table.init(alloc, &compareValues, &hashValue));
    std::vector<Item> items(40);
    std::vector<int> want;
    for (uint32_t i = 0; i < 40; ++i)
    {
        // Keys fall from 1000 in steps of 7, so an order kept by ascending key would not pass, and
        // 40 entries cross a growth on the way.
        prepare(items[i], 1000 - i * 7, i);
        ASSERT_EQ(table.insert(alloc, &items[i].entry), &items[i].entry);
        want.push_back(i);
    }
    EXPECT_EQ(order(table), want);
    // An equal key gives the stored entry; the new one joins no list, so it
    // can be freed at once.
    Item dup;
    prepare(dup, items[3].value, 99);
    EXPECT_EQ(table.insert(alloc, &dup.entry), &items[3].entry);
    EXPECT_EQ(order(table), want);
    // Removing through another entry with the same key removes the stored one.
    EXPECT_EQ(table.remove(&dup.entry), &items[3].entry);
    EXPECT_EQ(table.remove(&dup.entry), nullptr);
    want.erase(want.begin() + 3);
    EXPECT_EQ(order(table), want);
    // Re-inserted, it moves to the end.
    EXPECT_EQ(table.insert(alloc, &items[3].entry), &items[3].entry);
    want.push_back(3);
    EXPECT_EQ(order(table), want);
    // First and last removed.
    table.remove(&items[0].entry);
    table.remove(&items[3].entry);
    want.erase(want.begin());
    want.pop_back();
    EXPECT_EQ(order(table), want);
    table.destroy(alloc);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
}

TEST(LinkedHashTable, FailedGrowthKeepsOrder)
{
    zorvtest::GuardedAllocator alloc;
    zorv::LinkedHashTable table;
    ASSERT_TRUE(table.init(alloc, &compareValues, &hashValue));
    std::vector<Item> items(14);
    std::vector<int> want;
    for (uint32_t i = 0; i < 13; ++i)
    {
        prepare(items[i], i, i);
        ASSERT_NE(table.insert(alloc, &items[i].entry), nullptr);
        want.push_back(i);
    }
    // Allocated on its own so that it can be freed before the list is walked; an entry left linked
    // would then be read after its release.
    Item* extra = new Item();
    prepare(*extra, 13, 13);
    alloc.failAfter(0);
    EXPECT_EQ(table.insert(alloc, &extra->entry), nullptr);
    alloc.failAfter(-1);
    delete extra; // the caller may free it at once
    EXPECT_EQ(order(table), want);
    table.destroy(alloc);
}

TEST(ShaderKeys, CompareAndHash)
{
    zorv::ShaderKey a = {1, "void main(){}", nullptr};
    zorv::ShaderKey b = {1, "void main(){}", "#define X\n"};
    zorv::ShaderKey c = {2, "a", nullptr};
    // The first field is compared before the text and as a signed number: -1 sorts before 1
    // although "z" sorts after "void main(){}". In the same way a sorts before c.
    zorv::ShaderKey neg = {0xFFFFFFFFu, "z", nullptr}; // -1 as a signed type
    EXPECT_EQ(zorv::compareShaderKeys(&a, &a), 0);
    EXPECT_GT(zorv::compareShaderKeys(&a, &b), 0); // missing preamble after a present one
    EXPECT_LT(zorv::compareShaderKeys(&b, &a), 0);
    EXPECT_LT(zorv::compareShaderKeys(&a, &c), 0);
    EXPECT_LT(zorv::compareShaderKeys(&neg, &a), 0);
    zorv::ShaderKey a2 = {1, "void main(){}", nullptr};
    EXPECT_EQ(zorv::hashShaderKey(&a), zorv::hashShaderKey(&a2));
    // FNV-1a over 01 00 00 00 'a'.
    zorv::ShaderKey one = {1, "a", nullptr};
    uint32_t h = 0x811c9dc5u;
    for (int byte : {1, 0, 0, 0, int('a')})
        h = (h ^ byte) * 16777619u;
    // The null third field adds no byte to the hash.
    EXPECT_EQ(zorv::hashShaderKey(&one), h);
}

TEST(ProgramKeys, BothPointersCount)
{
    zorv::ShaderRecord s[3];
    zorv::ProgramKey p1 = {&s[0], &s[1]};
    // Shares its first pointer with p1, so the second one alone has to tell the two keys apart.
    zorv::ProgramKey p2 = {&s[0], &s[2]};
    zorv::ProgramKey p1b = {&s[0], &s[1]};
    EXPECT_NE(zorv::compareProgramKeys(&p1, &p2), 0);
    // Swapping the arguments has to flip the result exactly, or the order would depend on the
    // direction of the comparison.
    EXPECT_EQ(zorv::compareProgramKeys(&p1, &p2), -zorv::compareProgramKeys(&p2, &p1));
    EXPECT_EQ(zorv::compareProgramKeys(&p1, &p1b), 0);
    EXPECT_EQ(zorv::hashProgramKey(&p1), zorv::hashProgramKey(&p1b));
}

TEST(ByteCountText, Rows)
{
    struct Row
    {
        uint32_t count;
        char const* text;
    };
    // The unit is chosen from the count before rounding: 1048575 is still below 1 mb, and its
    // 1023.999 kb print as 1024.00. The largest count stays in mb and rounds up to 4096.00.
    Row rows[] = {{0, "0 bytes"},         {1023, "1023 bytes"},        {1024, "1.00 kb"},
                  {1536, "1.50 kb"},      {1048575, "1024.00 kb"},     {1048576, "1.00 mb"},
                  {0xFFFFFFFFu, "4096.00 mb"}};
    for (auto const& r : rows)
    {
        kly::container::String s("x=");
        ASSERT_TRUE(zorv::appendByteCount(s, r.count));
        EXPECT_EQ(std::string(s.getUTF8()), std::string("x=") + r.text) << r.count;
    }
}

TEST(Blob, ReserveGrowsOnlyWhenNeeded)
{
    zorvtest::GuardedAllocator alloc;
    zorv::Blob blob;
    blob.init(alloc);
    EXPECT_TRUE(blob.reserve(100));
    EXPECT_EQ(alloc.sites().back(), "Blob.cpp:35");
    EXPECT_EQ(blob.capacity(), 100u);
    // False also means that the room was already enough, so the answer alone does not tell a
    // failure from a fit; the capacity does.
    EXPECT_FALSE(blob.reserve(50));
    EXPECT_FALSE(blob.reserve(100));
    memset(blob.data(), 7, 100);
    alloc.failAfter(0);
    EXPECT_FALSE(blob.reserve(200));
    alloc.failAfter(-1);
    EXPECT_EQ(blob.capacity(), 100u);
    // The old block has to survive a failed growth with its contents.
    EXPECT_EQ(static_cast<unsigned char*>(blob.data())[99], 7);
    EXPECT_TRUE(blob.reserve(200));
    EXPECT_EQ(alloc.sizeOf(blob.data()), 200u);
    // Takes no allocator, as the blob was given its own by init.
    blob.release();
    EXPECT_EQ(blob.data(), nullptr);
    EXPECT_EQ(alloc.liveBlocks(), 0u);
}
