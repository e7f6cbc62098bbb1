/*
 * Checks KlyMap, a hash map built as a tree of 64-bucket tables, with all entries also linked into
 * one list for iteration. A bucket holds a chain or a child table; a crowded chain splits into a
 * child, and a child with few entries folds back into its parent. KlyMapTestAccess reads the
 * private tables and verifies the structure, while small key sets trace splits, folds and
 * iteration order by hand. The closing tests run long random sequences against std::unordered_map
 * and OrderModel, a second implementation of the same ordering rules. Allocation limits and
 * balances cover failure paths and leaks.
 */
#include "container/KlyMap.h"
#include "container/KlyHash.h"
#include "KlyTestMemory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Reads the map's tables and lists for the structural checks below.
struct KlyMapTestAccess
{
    template <class M>
    static unsigned tableCount(M const& m)
    {
        unsigned n = 0;
        for (typename M::Table const* t = m.m_root; t != nullptr; t = t->next)
            ++n;
        return n;
    }

    // Keys of the chain of one root bucket, front to back.
    template <class M, class K>
    static std::vector<K> rootChain(M const& m, unsigned bucket)
    {
        std::vector<K> keys;
        // Without a root, or when the bucket word is tagged as something other than a chain, there
        // is no chain to list and the result is empty.
        if (m.m_root == nullptr || (m.m_root->buckets[bucket] & M::TagMask) != M::ChainTag)
            return keys;
        for (typename M::Entry const* e = M::chainOf(m.m_root->buckets[bucket]); e != nullptr;
             e = e->m_chainNext)
            keys.push_back(e->m_key);
        return keys;
    }

    // Checks every invariant the map keeps; returns the first broken one.
    template <class M>
    static std::string check(M const& m, KlyMapOrder order)
    {
        typedef typename M::Table Table;
        typedef typename M::Entry Entry;
        std::ostringstream err;
        // A map without tables must be entirely empty: no last table, count 0, and the list head
        // linked to itself.
        if (m.m_root == nullptr)
        {
            if (m.m_last != nullptr || m.m_count != 0 || m.m_list.next != &m.m_list)
                return "no root but a last table, a count or entries";
            return "";
        }
        // Tables in creation order.
        std::vector<Table const*> tables;
        if (m.m_root->prev != nullptr)
            return "root has a previous table";
        for (Table const* t = m.m_root; t != nullptr; t = t->next)
        {
            if (t->next != nullptr && t->next->prev != t)
                return "table order links disagree";
            tables.push_back(t);
        }
        if (tables.back() != m.m_last)
            return "last table is not the end of the table order";

        // The tree: every table reached once, at the right depth, every entry
        // on the bucket path of its hash.
        std::set<Table const*> reached;
        std::set<Entry const*> entries;
        // Keeps the chained entries of each table under the table's index in creation order, so
        // that the run check at the end can ask which table an entry belongs to.
        std::vector<std::set<Entry const*>> entriesOf(tables.size());
        // Walks the tree depth first. The path holds the bucket numbers from the root down to the
        // current bucket; each bucket pushes its number and pops it again, so a child sees just
        // its ancestors. A false result ends the whole check, with the reason in err.
        std::function<bool(Table const*, unsigned, std::vector<unsigned>&)> visit =
            [&](Table const* t, unsigned shift, std::vector<unsigned>& path) -> bool {
            if (!reached.insert(t).second)
            {
                err << "table reached twice";
                return false;
            }
            // Each level uses six bits of a 32-bit hash, so the shifts are 0, 6, 12, 18, 24 and
            // 30. The last level has just two bits left, and a deeper table would have none.
            if (shift > 30)
            {
                err << "table below shift 30";
                return false;
            }
            size_t ti = std::find(tables.begin(), tables.end(), t) - tables.begin();
            if (ti == tables.size())
            {
                err << "table in the tree but not in the table order";
                return false;
            }
            unsigned entryCount = 0, childCount = 0;
            for (unsigned b = 0; b < M::BucketCount; ++b)
            {
                // A bucket word is 0 when empty; otherwise its tag bits tell whether the rest
                // leads to a chain or to a child table.
                uintptr_t w = t->buckets[b];
                path.push_back(b);
                if ((w & M::TagMask) == M::TableTag)
                {
                    ++childCount;
                    if (!visit(M::tableOf(w), shift + M::BucketBits, path))
                        return false;
                }
                else if (w != 0)
                {
                    if ((w & M::TagMask) != M::ChainTag)
                    {
                        err << "bucket word with a bad tag";
                        return false;
                    }
                    for (Entry const* e = M::chainOf(w); e != nullptr; e = e->m_chainNext)
                    {
                        ++entryCount;
                        // Compares all levels and not just the current one, since lookup follows
                        // the hash from the root. For hash 389 = 6 * 64 + 5, the path must be
                        // bucket 5 and then bucket 6.
                        for (unsigned d = 0; d < path.size(); ++d)
                        {
                            if (M::bucketIndex(e->m_hash, d * M::BucketBits) != path[d])
                            {
                                err << "entry off the bucket path of its hash";
                                return false;
                            }
                        }
                        if (!entries.insert(e).second)
                        {
                            err << "entry in two chains";
                            return false;
                        }
                        entriesOf[ti].insert(e);
                    }
                }
                path.pop_back();
            }
            // The stored counts cover a table's own chains and direct children. Entries further
            // down belong to the child tables' counts.
            if (entryCount != t->entryCount || childCount != t->childCount)
            {
                err << "table counts disagree with its buckets";
                return false;
            }
            return true;
        };
        std::vector<unsigned> path;
        if (!visit(m.m_root, 0, path))
            return err.str();
        // The walk has already shown that each table in the tree is in the table order. Equal
        // sizes prove the reverse.
        if (reached.size() != tables.size())
            return "table in the table order but not in the tree";
        if (entries.size() != m.m_count)
            return "entry count disagrees with the chains";

        // The list: circular, holding exactly the chained entries.
        std::vector<Entry const*> list;
        for (typename M::Link const* l = m.m_list.next; l != &m.m_list; l = l->next)
        {
            if (l->next->prev != l)
                return "list links disagree";
            // Stops the walk if damaged links form a ring that does not lead back to the list
            // head.
            if (list.size() > m.m_count)
                return "list longer than the count";
            list.push_back(M::entryOf(l));
        }
        // Together the two conditions exclude duplicates: the list has as many elements as there
        // are entries, and as a set it equals the chained ones.
        if (list.size() != m.m_count ||
            std::set<Entry const*>(list.begin(), list.end()) != entries)
            return "list and chains hold different entries";

        if (order == KlyMapOrder::Tables)
        {
            // Runs per table, in creation order.
            size_t at = 0;
            for (size_t ti = 0; ti < tables.size(); ++ti)
            {
                Table const* t = tables[ti];
                // A table without entries of its own takes no place in the list and must have null
                // run ends. It still exists in the table order, which later decides where a new
                // run goes.
                if (t->entryCount == 0)
                {
                    if (t->first != nullptr || t->last != nullptr)
                        return "empty table with a run";
                    continue;
                }
                // The index stays inside the list because the entry counts, already matched with
                // the chains, add up to the list's length.
                if (t->first != list[at])
                    return "run does not start where the previous one ended";
                for (unsigned i = 0; i < t->entryCount; ++i, ++at)
                {
                    if (entriesOf[ti].count(list[at]) == 0)
                        return "run holds an entry of another table";
                }
                if (t->last != list[at - 1])
                    return "table's last entry is not the end of its run";
            }
        }
        return "";
    }
};

namespace {

template <class M>
std::vector<uint32_t> keysInOrder(M const& m)
{
    std::vector<uint32_t> keys;
    for (auto const& e : m)
        keys.push_back(e.key());
    return keys;
}

// Integer keys whose hash is the key with only the given bits kept, so that
// tests can make keys collide as much as they need.
template <uint32_t Mask>
struct MaskedTraits
{
    static uint32_t hash(uint32_t const& k) { return k & Mask; }
    static bool equal(uint32_t const& a, uint32_t const& b) { return a == b; }
};

// Every key hashes alike.
struct ConstantTraits
{
    static uint32_t hash(uint32_t const&) { return 0x9E3779B9u; }
    static bool equal(uint32_t const& a, uint32_t const& b) { return a == b; }
};

// Two bits of the key per six-bit level: keys crowd few buckets at every
// depth, so tables split and fold all the time; keys 4096 apart collide fully.
uint32_t spreadHash(uint32_t k)
{
    // Takes two key bits for each level. Key 5 is 01 01 in pairs, so it gives 1 in level 0 and 1
    // in level 1, hash 1 + 64 = 65. Six levels use up twelve key bits, so higher ones have no
    // effect.
    uint32_t h = 0;
    for (unsigned level = 0; level < 6; ++level)
        h |= ((k >> (2 * level)) & 3u) << (6 * level);
    return h;
}

struct SpreadTraits
{
    static uint32_t hash(uint32_t const& k) { return spreadHash(k); }
    static bool equal(uint32_t const& a, uint32_t const& b) { return a == b; }
};

TEST(KlyMap, SeventhKeyInOneBucketSplitsItAndTheChildFoldsBackAtTwo)
{
    typedef KlyMap<uint32_t, int> Map;
    Map m;
    // 5, 69, ..., 389 agree in their low six bits; 1 and 2 lie elsewhere.
    std::vector<uint32_t> bucket5 = {5, 69, 133, 197, 261, 325};
    ASSERT_TRUE(m.insert(1, 0));
    for (uint32_t k : bucket5)
        ASSERT_TRUE(m.insert(k, 0));
    // Inserted last and into another bucket, so that 2 stands behind the keys of bucket 5 at first
    // and ahead of them once they move to the child's run.
    ASSERT_TRUE(m.insert(2, 0));
    EXPECT_EQ(1u, KlyMapTestAccess::tableCount(m));
    EXPECT_EQ((std::vector<uint32_t>{1, 5, 69, 133, 197, 261, 325, 2}), keysInOrder(m));

    ASSERT_TRUE(m.insert(389, 0));
    EXPECT_EQ(2u, KlyMapTestAccess::tableCount(m));
    EXPECT_EQ("", KlyMapTestAccess::check(m, KlyMapOrder::Tables));
    // The root keeps 1 and 2; the six moved entries follow in chain order
    // (most recent first), then the seventh.
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 325, 261, 197, 133, 69, 5, 389}), keysInOrder(m));
    for (uint32_t k : {1u, 2u, 5u, 69u, 133u, 197u, 261u, 325u, 389u})
        EXPECT_NE(nullptr, m.find(k)) << k;

    // These four leave 325, 133 and 69 in the child. A table folds when fewer than three entries
    // remain, so the next erase triggers it.
    for (uint32_t k : {389u, 5u, 261u, 197u})
        ASSERT_TRUE(m.erase(k));
    EXPECT_EQ(2u, KlyMapTestAccess::tableCount(m)) << "three entries keep the child";
    ASSERT_TRUE(m.erase(133));
    EXPECT_EQ(1u, KlyMapTestAccess::tableCount(m));
    EXPECT_EQ("", KlyMapTestAccess::check(m, KlyMapOrder::Tables));
    EXPECT_EQ((std::vector<uint32_t>{325, 69}), (KlyMapTestAccess::rootChain<Map, uint32_t>(m, 5)));
    // The folded entries join the end of the root's run, behind 1 and 2, in the order they had in
    // the child's run.
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 325, 69}), keysInOrder(m));
    EXPECT_EQ(4u, m.count());
}

TEST(KlyMap, RunOfAnEmptyTableGoesBetweenTheRunsAroundIt)
{
    KlyMap<uint32_t, int> m;
    // a[i] = 1 | i << 12: root bucket 1, then bucket 0 at shift 6, then
    // bucket i at shift 12; eight of them leave the root and the shift-6
    // table without entries of their own.
    std::vector<uint32_t> a;
    for (uint32_t i = 0; i < 8; ++i)
        a.push_back(1u | i << 12);
    // The seventh key moves a[5] ... a[0] one by one to the front of a single bucket in the
    // shift-6 table, which turns them into a[0] ... a[5], and then puts a[6] in front. The eighth
    // finds that chain full again and splits it into the shift-12 table.
    for (uint32_t k : a)
        ASSERT_TRUE(m.insert(k, 0));
    EXPECT_EQ(3u, KlyMapTestAccess::tableCount(m));
    // Each move reverses a chain: the second split finds a[6] in front of
    // a[0] ... a[5].
    std::vector<uint32_t> chainOrder = {a[6], a[0], a[1], a[2], a[3], a[4], a[5], a[7]};
    EXPECT_EQ(chainOrder, keysInOrder(m));

    // Into the empty shift-6 table: ahead of the run of the later table.
    uint32_t lone = 1u | 5u << 6;
    // The key 321 leads to root bucket 1 and then to bucket 5 of the shift-6 table. That table was
    // created before the shift-12 one, so its run comes first although the key is the newest.
    ASSERT_TRUE(m.insert(lone, 0));
    std::vector<uint32_t> expected = {lone};
    expected.insert(expected.end(), chainOrder.begin(), chainOrder.end());
    EXPECT_EQ(expected, keysInOrder(m));
    EXPECT_EQ("", KlyMapTestAccess::check(m, KlyMapOrder::Tables));
    // The shift-6 table is empty again but stays, because a table that has a child is not folded.
    ASSERT_TRUE(m.erase(lone));

    // A later table with entries of its own (root bucket 2 split).
    std::vector<uint32_t> b;
    for (uint32_t i = 0; i < 7; ++i)
        b.push_back(2u | i << 6);
    for (uint32_t k : b)
        ASSERT_TRUE(m.insert(k, 0));
    EXPECT_EQ(4u, KlyMapTestAccess::tableCount(m));

    // The shift-12 table folds into the empty shift-6 table: its two entries
    // go ahead of the later table's run, not to the end of the list.
    for (unsigned i = 0; i < 6; ++i)
        ASSERT_TRUE(m.erase(a[i]));
    // Just one fold per erase: the shift-6 table now has two entries and no child, yet it remains
    // beside the root and the table of the b keys.
    EXPECT_EQ(3u, KlyMapTestAccess::tableCount(m));
    EXPECT_EQ((std::vector<uint32_t>{a[6], a[7], b[5], b[4], b[3], b[2], b[1], b[0], b[6]}),
              keysInOrder(m));
    EXPECT_EQ("", KlyMapTestAccess::check(m, KlyMapOrder::Tables));
}

TEST(KlyMap, InsertionOrderSurvivesSplitAndFold)
{
    KlyMap<uint32_t, int, KlyMapKeyTraits<uint32_t>, KlyMapOrder::Insertion> m;
    std::vector<uint32_t> keys = {1, 5, 69, 133, 197, 261, 325, 2, 389};
    for (uint32_t k : keys)
        ASSERT_TRUE(m.insert(k, 0));
    // In this mode the tables split and fold as before, but moving an entry between them must
    // leave the list alone.
    EXPECT_EQ(2u, KlyMapTestAccess::tableCount(m));
    EXPECT_EQ(keys, keysInOrder(m));
    ASSERT_TRUE(m.insert(69, 7)) << "assignment keeps the place";
    EXPECT_EQ(keys, keysInOrder(m));
    // The same erasures as in the table order test fold the child. The survivors 1, 69, 325 and 2
    // keep the order of their insertion, where the other mode gave 1, 2, 325, 69.
    for (uint32_t k : {389u, 5u, 261u, 197u, 133u})
        ASSERT_TRUE(m.erase(k));
    EXPECT_EQ(1u, KlyMapTestAccess::tableCount(m));
    EXPECT_EQ("", KlyMapTestAccess::check(m, KlyMapOrder::Insertion));
    EXPECT_EQ((std::vector<uint32_t>{1, 69, 325, 2}), keysInOrder(m));
    EXPECT_EQ(7, *m.find(69));
}

TEST(KlyMap, FoldedMapHoldsNoMoreThanAFreshMapOfTheSameEntries)
{
    long long fresh;
    {
        klytest::MemoryBalance balance;
        KlyMap<uint32_t, int> m;
        ASSERT_TRUE(m.insert(325, 0));
        ASSERT_TRUE(m.insert(69, 0));
        // Read while the map is alive, so it is the size of one root and two entries, the measure
        // for the folded map below.
        fresh = balance.leaked();
    }
    klytest::MemoryBalance balance;
    {
        KlyMap<uint32_t, int> m;
        for (uint32_t k : {5u, 69u, 133u, 197u, 261u, 325u, 389u})
            ASSERT_TRUE(m.insert(k, 0));
        for (uint32_t k : {389u, 5u, 261u, 197u, 133u})
            ASSERT_TRUE(m.erase(k));
        // Equality shows that the fold gave the child table back and did not merely unlink it.
        EXPECT_EQ(fresh, balance.leaked());
        // Clearing also releases the root, so the balance drops to 0 while the map object still
        // exists, and the next insertion has to build a new root.
        m.clear();
        EXPECT_EQ(0, balance.leaked());
        EXPECT_EQ(0u, m.count());
        EXPECT_TRUE(m.begin() == m.end());
        ASSERT_TRUE(m.insert(3, 3)) << "a cleared map is usable again";
    }
    EXPECT_EQ(0, balance.leaked());
}

TEST(KlyMap, FindNeverAllocatesAndEraseOfAnAbsentKeyChangesNothing)
{
    klytest::MemoryBalance balance;
    KlyMap<uint32_t, int> m;
    {
        klytest::FailAfter noAllocation(0);
        EXPECT_EQ(nullptr, m.find(7));
        EXPECT_FALSE(m.erase(7));
        // A null result alone could hide an attempted allocation that was refused. The count of
        // refusals shows that none was attempted.
        EXPECT_EQ(0u, kly_mem_test_refused());
    }
    EXPECT_EQ(0, balance.leaked());
    EXPECT_EQ(0u, KlyMapTestAccess::tableCount(m));

    for (uint32_t k : {1u, 5u, 69u, 133u})
        ASSERT_TRUE(m.insert(k, static_cast<int>(k)));
    long long held = balance.leaked();
    std::vector<uint32_t> before = keysInOrder(m);
    {
        klytest::FailAfter noAllocation(0);
        ASSERT_NE(nullptr, m.find(69));
        EXPECT_EQ(69, *m.find(69));
        // 197 shares its low six bits with 5, 69 and 133, so the whole chain is compared before
        // the search gives up. Key 2 leads to a bucket without entries.
        EXPECT_EQ(nullptr, m.find(197)) << "same bucket, absent";
        EXPECT_EQ(nullptr, m.find(2));
        EXPECT_FALSE(m.erase(197));
        EXPECT_FALSE(m.erase(2));
        EXPECT_EQ(0u, kly_mem_test_refused());
    }
    EXPECT_EQ(held, balance.leaked());
    EXPECT_EQ(before, keysInOrder(m));
    EXPECT_EQ(4u, m.count());
}

TEST(KlyMap, EraseInsideAChainKeepsTheOtherEntries)
{
    // Chain of bucket 5, front to back: 261, 197, 133, 69, 5.
    struct Case
    {
        uint32_t erased;
        char const* where;
    };
    Case const cases[] = {{261, "head"}, {133, "middle"}, {69, "before the tail"}, {5, "tail"}};
    for (Case const& c : cases)
    {
        KlyMap<uint32_t, int> m;
        std::vector<uint32_t> keys = {5, 69, 133, 197, 261};
        // New entries go to the front of the chain, so the ascending keys end up in descending
        // order. Five stay below the split limit, which keeps them in one chain.
        for (uint32_t k : keys)
            ASSERT_TRUE(m.insert(k, static_cast<int>(k)));
        ASSERT_TRUE(m.erase(c.erased)) << c.where;
        EXPECT_EQ("", KlyMapTestAccess::check(m, KlyMapOrder::Tables)) << c.where;
        for (uint32_t k : keys)
        {
            int const* v = m.find(k);
            if (k == c.erased)
                EXPECT_EQ(nullptr, v) << c.where;
            else
                EXPECT_TRUE(v != nullptr && *v == static_cast<int>(k)) << c.where << " " << k;
        }
        EXPECT_EQ(4u, m.count());
        EXPECT_FALSE(m.erase(c.erased)) << c.where;
    }
}

TEST(KlyMap, FullyCollidingHashesChainAtTheDeepestTable)
{
    klytest::MemoryBalance balance;
    {
        KlyMap<uint32_t, int, ConstantTraits> m;
        // A split cannot separate equal hashes, so the whole chain lands in one bucket of the
        // child and the next key splits again. Keys 7 to 11 add one table each; from then on the
        // table at shift 30 takes the rest in one long chain.
        for (uint32_t k = 0; k < 100; ++k)
            ASSERT_TRUE(m.insert(k, static_cast<int>(k) * 3));
        EXPECT_EQ(100u, m.count());
        // Shifts 0, 6, ..., 30: at most six tables whatever the number of keys.
        EXPECT_EQ(6u, KlyMapTestAccess::tableCount(m));
        EXPECT_EQ("", KlyMapTestAccess::check(m, KlyMapOrder::Tables));
        for (uint32_t k = 0; k < 100; ++k)
        {
            ASSERT_NE(nullptr, m.find(k));
            EXPECT_EQ(static_cast<int>(k) * 3, *m.find(k));
        }
        EXPECT_EQ(nullptr, m.find(100));
        std::vector<uint32_t> order = keysInOrder(m);
        ASSERT_EQ(100u, order.size());
        // The set drops repeats, so 100 distinct keys among 100 listed ones means that none is
        // visited twice.
        EXPECT_EQ(std::set<uint32_t>(order.begin(), order.end()).size(), 100u);

        for (uint32_t k = 0; k < 100; k += 2)
            ASSERT_TRUE(m.erase(k));
        EXPECT_EQ("", KlyMapTestAccess::check(m, KlyMapOrder::Tables));
        for (uint32_t k = 0; k < 100; ++k)
            EXPECT_EQ(k % 2 == 1, m.find(k) != nullptr) << k;
        for (uint32_t k = 1; k < 100; k += 2)
            ASSERT_TRUE(m.erase(k));
        EXPECT_EQ(0u, m.count());
        EXPECT_EQ("", KlyMapTestAccess::check(m, KlyMapOrder::Tables));
        // Just an upper bound: an erase folds at most one table, so a map emptied key by key may
        // keep some tables without entries.
        EXPECT_LE(KlyMapTestAccess::tableCount(m), 6u);
    }
    EXPECT_EQ(0, balance.leaked());
}

TEST(KlyMap, TextKeysCompareByBytesAndNullIsNotEmpty)
{
    EXPECT_EQ(0u, KlyMapTextKeyTraits::hash(nullptr));
    EXPECT_EQ(5381u, KlyMapTextKeyTraits::hash(""));

    KlyMap<char const*, int> m;
    // A null pointer and an empty text are two separate keys with separate hashes, 0 and 5381, and
    // the first must not be read as a string.
    ASSERT_TRUE(m.insert(nullptr, 1));
    ASSERT_TRUE(m.insert("", 2));
    EXPECT_EQ(2u, m.count());
    ASSERT_NE(nullptr, m.find(nullptr));
    EXPECT_EQ(1, *m.find(nullptr));
    std::string empty;
    // The address differs from that of the inserted literal, so the lookup succeeds through the
    // bytes alone.
    ASSERT_NE(nullptr, m.find(empty.c_str()));
    EXPECT_EQ(2, *m.find(empty.c_str()));

    // "b!" and "aB" have the same hash and different bytes.
    ASSERT_EQ(kly_hashCString("b!"), kly_hashCString("aB"));
    // The collision comes from the multiplier 33: 98 * 33 + 33 and 97 * 33 + 66 are both 3267.
    // With the hashes equal, the bytes must keep the two keys apart.
    ASSERT_TRUE(m.insert("b!", 3));
    EXPECT_EQ(nullptr, m.find("aB"));
    ASSERT_TRUE(m.insert("aB", 4));
    std::string copy = "b!";  // other storage, same bytes
    ASSERT_NE(nullptr, m.find(copy.c_str()));
    EXPECT_EQ(3, *m.find(copy.c_str()));
    EXPECT_EQ(4, *m.find("aB"));
    EXPECT_TRUE(m.erase(copy.c_str()));
    EXPECT_EQ(nullptr, m.find("b!"));
    EXPECT_EQ(4, *m.find("aB"));
    EXPECT_TRUE(m.erase(nullptr));
    EXPECT_NE(nullptr, m.find(""));
}

// A type object: its hash covers name and structure, deepEqual only the
// structure (as for typedefs of one structure).
class FakeType
{
public:
    // A forcedHash of 0 means none: the hash is then computed from name and structure. Other
    // values replace it, so tests can make unlike types collide.
    FakeType(std::string name, std::string structure, unsigned forcedHash = 0)
        : m_name(std::move(name)), m_structure(std::move(structure)), m_forcedHash(forcedHash)
    {
    }
    unsigned hash() const
    {
        if (m_forcedHash != 0)
            return m_forcedHash;
        std::string all = m_name + ":" + m_structure;
        return kly_hashCString(all.c_str());
    }
    bool deepEqual(FakeType const* other) const { return m_structure == other->m_structure; }

private:
    std::string m_name;
    std::string m_structure;
    unsigned m_forcedHash;
};

TEST(KlyMap, TypeKeysCompareTheirHashBeforeTheirStructure)
{
    KlyMap<FakeType const*, int, KlyMapTypeKeyTraits<FakeType>> m;
    FakeType speed("Speed", "int32");
    FakeType rpm("Rpm", "int32");          // same structure, other name
    FakeType speedAgain("Speed", "int32");  // other object, same type
    FakeType clash("A", "int32", 77);
    FakeType clashOther("B", "string", 77);  // same hash, other structure

    ASSERT_TRUE(m.insert(&speed, 1));
    // Here deepEqual alone would answer true, since both structures are "int32". The key is absent
    // because the hashes, which include the name, differ.
    EXPECT_EQ(nullptr, m.find(&rpm));
    ASSERT_TRUE(m.insert(&rpm, 2));
    EXPECT_EQ(2u, m.count());
    ASSERT_NE(nullptr, m.find(&speedAgain));
    EXPECT_EQ(1, *m.find(&speedAgain));

    ASSERT_TRUE(m.insert(&clash, 3));
    // The opposite case: both hashes are 77, so the structures have to decide.
    EXPECT_EQ(nullptr, m.find(&clashOther));
    ASSERT_TRUE(m.insert(&clashOther, 4));
    EXPECT_EQ(3, *m.find(&clash));
    EXPECT_EQ(4, *m.find(&clashOther));
    // A null type key can be looked up without being dereferenced and is not found.
    EXPECT_EQ(nullptr, m.find(nullptr));
    EXPECT_EQ(4u, m.count());
}

TEST(KlyMap, CompoundAndPointerKeysCompareEveryPart)
{
    // Same hash, different keys, in each key kind.
    {
        // The hash is the second number alone, so {1, 9} and {2, 9} collide and the first number
        // must be compared to tell them apart.
        EXPECT_EQ(9u, KlyMapGroupEventKeyTraits::hash({1, 9}));
        KlyMap<KlyMapGroupEventKey, int> m;
        ASSERT_TRUE(m.insert({1, 9}, 1));
        ASSERT_TRUE(m.insert({2, 9}, 2));
        EXPECT_EQ(1, *m.find({1, 9}));
        EXPECT_EQ(2, *m.find({2, 9}));
        EXPECT_EQ(nullptr, m.find({9, 1}));
    }
    {
        typedef KlyMapWordKey<2> Key2;
        EXPECT_EQ(0x12u ^ 0x3400u, KlyMapWordKeyTraits<2>::hash(Key2{{0x12, 0x3400}}));
        KlyMap<Key2, int> m;
        // The words are combined with XOR: 3 ^ 5, 5 ^ 3 and 6 ^ 0 all give 6, so the three keys
        // share a hash, and order matters in the comparison alone.
        ASSERT_TRUE(m.insert(Key2{{3, 5}}, 1));
        ASSERT_TRUE(m.insert(Key2{{5, 3}}, 2));
        ASSERT_TRUE(m.insert(Key2{{6, 0}}, 3));
        EXPECT_EQ(3u, m.count());
        EXPECT_EQ(1, *m.find(Key2{{3, 5}}));
        EXPECT_EQ(2, *m.find(Key2{{5, 3}}));
        EXPECT_EQ(3, *m.find(Key2{{6, 0}}));
    }
    {
        typedef KlyMapWordKey<3> Key3;
        EXPECT_EQ(1u ^ 2u ^ 4u, KlyMapWordKeyTraits<3>::hash(Key3{{1, 2, 4}}));
        KlyMap<Key3, int> m;
        // Any order of 1, 2 and 4 gives 7, so these permutations collide on purpose.
        ASSERT_TRUE(m.insert(Key3{{1, 2, 4}}, 1));
        ASSERT_TRUE(m.insert(Key3{{4, 2, 1}}, 2));
        ASSERT_TRUE(m.insert(Key3{{1, 4, 2}}, 3));
        EXPECT_EQ(1, *m.find(Key3{{1, 2, 4}}));
        EXPECT_EQ(2, *m.find(Key3{{4, 2, 1}}));
        EXPECT_EQ(3, *m.find(Key3{{1, 4, 2}}));
        EXPECT_EQ(nullptr, m.find(Key3{{2, 1, 4}}));
    }
    {
        // The alignment matters: the hash drops the three low address bits, so block and block + 1
        // are sure to share one, while block + 8 has the next value.
        alignas(8) static char block[16];
        EXPECT_EQ(KlyMapPointerKeyTraits<char>::hash(block),
                  KlyMapPointerKeyTraits<char>::hash(block + 1));
        EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block + 8) >> 3),
                  KlyMapPointerKeyTraits<char>::hash(block + 8));
        KlyMap<char*, int, KlyMapPointerKeyTraits<char>> m;
        ASSERT_TRUE(m.insert(block, 1));
        ASSERT_TRUE(m.insert(block + 1, 2));
        EXPECT_EQ(1, *m.find(block));
        EXPECT_EQ(2, *m.find(block + 1));
        EXPECT_EQ(nullptr, m.find(block + 2));
    }
    {
        KlyMap<uint8_t, int> m;
        ASSERT_TRUE(m.insert(uint8_t(200), 1));
        EXPECT_EQ(200u, KlyMapKeyTraits<uint8_t>::hash(200));
        EXPECT_EQ(1, *m.find(200));
        EXPECT_EQ(nullptr, m.find(0));
    }
}

struct Plain
{
    int a;
    double b;
    void* p;
};

TEST(KlyMap, FindOrInsertGivesTheExistingOrAZeroedValue)
{
    KlyMap<uint32_t, Plain> m;
    // Leave a freed entry block full of bytes for the next entry to reuse.
    Plain dirty;
    // Fills the padding as well as the members, so a value placed in a reused block without being
    // zeroed would show 0xAB bytes in the checks below.
    memset(&dirty, 0xAB, sizeof dirty);
    ASSERT_TRUE(m.insert(1, dirty));
    ASSERT_TRUE(m.erase(1));

    bool created = false;
    Plain* v = m.findOrInsert(2, &created);
    ASSERT_NE(nullptr, v);
    EXPECT_TRUE(created);
    EXPECT_EQ(0, v->a);
    EXPECT_EQ(0.0, v->b);
    EXPECT_EQ(nullptr, v->p);
    v->a = 5;
    // The second call must also reset created, which is still true from the first. It returns the
    // same address, so the value written in between is kept.
    Plain* again = m.findOrInsert(2, &created);
    EXPECT_FALSE(created);
    EXPECT_EQ(v, again);
    EXPECT_EQ(5, again->a);
    EXPECT_EQ(1u, m.count());
    EXPECT_EQ(v, m.find(2));
}

// Counts live values so that tests see every construction destroyed.
struct Tracked
{
    static int live;
    int v;
    Tracked() : v(0) { ++live; }
    explicit Tracked(int x) : v(x) { ++live; }
    Tracked(Tracked const& o) : v(o.v) { ++live; }
    // Leaves the live count alone, because assignment neither creates nor ends an object. That
    // lets a test tell an overwritten value from a replaced one.
    Tracked& operator=(Tracked const& o)
    {
        v = o.v;
        return *this;
    }
    ~Tracked() { --live; }
};
int Tracked::live = 0;

TEST(KlyMap, ValuesAreDestroyedOnEraseClearAndDestruction)
{
    // The counter is static and shared by several tests, so each starts it from 0.
    Tracked::live = 0;
    klytest::MemoryBalance balance;
    {
        KlyMap<uint32_t, Tracked> m;
        // Multiples of 64 all lead to root bucket 0, so the chain splits along the way. The
        // temporary dies at the end of each statement, which leaves just the 50 stored values
        // counted.
        for (uint32_t k = 0; k < 50; ++k)
            ASSERT_TRUE(m.insert(k * 64, Tracked(static_cast<int>(k))));  // splits too
        EXPECT_EQ(50, Tracked::live);
        // 64 is the key stored for k = 1, so this replaces a value and adds none.
        ASSERT_TRUE(m.insert(64, Tracked(100)));  // assignment
        EXPECT_EQ(50, Tracked::live);
        EXPECT_EQ(100, m.find(64)->v);
        ASSERT_NE(nullptr, m.findOrInsert(9999));
        EXPECT_EQ(51, Tracked::live);
        for (uint32_t k = 0; k < 10; ++k)
            ASSERT_TRUE(m.erase(k * 64));
        EXPECT_EQ(41, Tracked::live);
        m.clear();
        EXPECT_EQ(0, Tracked::live);
        EXPECT_EQ(0, balance.leaked());
        for (uint32_t k = 0; k < 20; ++k)
            ASSERT_NE(nullptr, m.findOrInsert(k));
        EXPECT_EQ(20, Tracked::live);
    }
    EXPECT_EQ(0, Tracked::live);
    EXPECT_EQ(0, balance.leaked());
}

TEST(KlyMap, FailedEntryAllocationLeavesTheMapUnchanged)
{
    Tracked::live = 0;
    klytest::MemoryBalance balance;
    KlyMap<uint32_t, Tracked> m;
    // Empty map: no entry (first allocation) or no root (second).
    for (long allowed : {0L, 1L})
    {
        // With 1 allowed, the insertion gets its entry but no root table. It must then destroy the
        // value and free the entry again, which the balance and live counts below confirm.
        klytest::FailAfter fail(allowed);
        EXPECT_FALSE(m.insert(1, Tracked(1))) << allowed;
        EXPECT_EQ(nullptr, m.findOrInsert(1)) << allowed;
    }
    EXPECT_EQ(0, balance.leaked());
    EXPECT_EQ(0u, m.count());
    EXPECT_EQ(0, Tracked::live);

    // Six of these keys fill bucket 5 up to the limit, so the next one for that bucket would need
    // a split. Key 1 lies elsewhere.
    for (uint32_t k : {1u, 5u, 69u, 133u, 197u, 261u, 325u})
        ASSERT_TRUE(m.insert(k, Tracked(static_cast<int>(k))));
    long long held = balance.leaked();
    std::vector<uint32_t> before = keysInOrder(m);
    {
        klytest::FailAfter fail(0);
        EXPECT_FALSE(m.insert(389, Tracked(0))) << "would split bucket 5";
        EXPECT_EQ(nullptr, m.findOrInsert(2));
        // Assigning to an existing key works without memory, so it succeeds under the same limit
        // that stops the two calls above.
        EXPECT_TRUE(m.insert(69, Tracked(70))) << "assignment needs no memory";
    }
    EXPECT_EQ(held, balance.leaked());
    EXPECT_EQ(before, keysInOrder(m));
    EXPECT_EQ(1u, KlyMapTestAccess::tableCount(m));
    EXPECT_EQ(7u, m.count());
    EXPECT_EQ(7, Tracked::live);
    EXPECT_EQ(70, m.find(69)->v);
    EXPECT_EQ(nullptr, m.find(389));
    EXPECT_EQ("", KlyMapTestAccess::check(m, KlyMapOrder::Tables));
}

TEST(KlyMap, FailedChildTableKeepsTheEntryInTheOverfullBucket)
{
    KlyMap<uint32_t, int> m;
    std::vector<uint32_t> keys = {5, 69, 133, 197, 261, 325};
    for (uint32_t k : keys)
        ASSERT_TRUE(m.insert(k, static_cast<int>(k)));
    {
        klytest::FailAfter fail(1);  // the entry, not the child table
        // Missing the child table is no reason to refuse the key: the entry goes into the old
        // chain, which then holds seven, and the insertion succeeds.
        ASSERT_TRUE(m.insert(389, 389));
        EXPECT_EQ(1u, kly_mem_test_refused());
    }
    keys.push_back(389);
    EXPECT_EQ(1u, KlyMapTestAccess::tableCount(m));
    EXPECT_EQ(7u, (KlyMapTestAccess::rootChain<KlyMap<uint32_t, int>, uint32_t>(m, 5).size()));
    EXPECT_EQ(keys, keysInOrder(m));
    EXPECT_EQ("", KlyMapTestAccess::check(m, KlyMapOrder::Tables));
    for (uint32_t k : keys)
        ASSERT_NE(nullptr, m.find(k)) << k;

    // The next insertion into the bucket splits it after all.
    ASSERT_TRUE(m.insert(453, 453));
    EXPECT_EQ(2u, KlyMapTestAccess::tableCount(m));
    // The chain moves front first, so the order becomes 389 down to 5, and the new key 453
    // follows. For this the split condition has to be "six or more", since the chain already held
    // seven.
    EXPECT_EQ((std::vector<uint32_t>{389, 325, 261, 197, 133, 69, 5, 453}), keysInOrder(m));
    EXPECT_EQ("", KlyMapTestAccess::check(m, KlyMapOrder::Tables));
}

// An independent model of the table tree and its list: tables as vectors,
// the list as the runs of the living tables in creation order.
class OrderModel
{
public:
    explicit OrderModel(std::function<uint32_t(uint32_t)> hash) : m_hash(std::move(hash)) {}

    void insert(uint32_t key)
    {
        // The root comes into being with the first key, as in the map, so a model without keys
        // counts no tables.
        if (m_tables.empty())
            m_tables.push_back(ModelTable(-1, 0));
        int t = 0;
        unsigned b = descend(key, t);
        std::vector<uint32_t>& chain = m_tables[t].chains[b];
        if (std::find(chain.begin(), chain.end(), key) != chain.end())
            return;
        unsigned shift = m_tables[t].shift;
        // A chain that already holds six keys splits before the new one is added, unless the child
        // would start at shift 36, where no hash bits remain. Tables at shift 30 therefore grow
        // their chains without limit.
        if (chain.size() >= 6 && shift + 6 < 32)
        {
            int c = static_cast<int>(m_tables.size());
            // Adding a table may move the others in memory, so references taken earlier can no
            // longer be relied on. Tables refer to each other by index for that reason, and the
            // code below indexes m_tables afresh.
            m_tables.push_back(ModelTable(t, shift + 6));
            std::vector<uint32_t> moving;
            moving.swap(m_tables[t].chains[b]);
            m_tables[t].child[b] = c;
            // Goes through the old chain from the front, while link puts each key at the front of
            // its new chain. Keys that stay together are therefore reversed, but the run keeps the
            // order of the move.
            for (uint32_t k : moving)
            {
                removeFrom(m_tables[t].run, k);
                link(c, k);
            }
            // The new key goes straight into the child, even if all six moved keys share its
            // bucket there. A further split has to wait for the next insertion.
            t = c;
        }
        link(t, key);
    }

    void erase(uint32_t key)
    {
        if (m_tables.empty())
            return;
        int t = 0;
        unsigned b = descend(key, t);
        std::vector<uint32_t>& chain = m_tables[t].chains[b];
        if (std::find(chain.begin(), chain.end(), key) == chain.end())
            return;
        removeFrom(chain, key);
        removeFrom(m_tables[t].run, key);
        ModelTable& mt = m_tables[t];
        bool hasChild = std::any_of(mt.child, mt.child + 64, [](int c) { return c >= 0; });
        // The root is not folded, nor is a table that still has a child. Fewer than three keys
        // trigger it, possibly none.
        if (mt.parent >= 0 && mt.run.size() < 3 && !hasChild)
        {
            ModelTable& p = m_tables[mt.parent];
            // Uses the erased key to find the parent's bucket, because the run may be empty by
            // now. All keys of a table lead through the same parent bucket, so any of them would
            // do.
            unsigned pb = index(m_hash(key), p.shift);
            p.child[pb] = -1;
            // The new chain takes the run order, not the order of the old chains. The bucket held
            // nothing but the child, so no keys are overwritten.
            p.chains[pb] = mt.run;
            p.run.insert(p.run.end(), mt.run.begin(), mt.run.end());
            // The table is marked dead instead of being removed, since removal would shift the
            // indexes of later tables and so break the stored links.
            mt.alive = false;
            mt.run.clear();
        }
    }

    void clear() { m_tables.clear(); }

    std::vector<uint32_t> order() const
    {
        std::vector<uint32_t> all;
        for (ModelTable const& t : m_tables)
        {
            if (t.alive)
                all.insert(all.end(), t.run.begin(), t.run.end());
        }
        return all;
    }

    unsigned tableCount() const
    {
        return static_cast<unsigned>(
            std::count_if(m_tables.begin(), m_tables.end(), [](ModelTable const& t) { return t.alive; }));
    }

private:
    struct ModelTable
    {
        ModelTable(int p, unsigned s) : parent(p), shift(s), chains(64), alive(true)
        {
            std::fill(child, child + 64, -1);
        }
        int parent;
        unsigned shift;
        std::vector<std::vector<uint32_t>> chains;  // front first
        int child[64];
        std::vector<uint32_t> run;  // link order
        bool alive;
    };

    static unsigned index(uint32_t h, unsigned shift) { return shift < 32 ? (h >> shift) & 63 : 0; }

    // Follows child links until it meets a bucket without one. It returns that bucket and leaves
    // the table's index in t, which the caller must set to 0, the root, beforehand.
    unsigned descend(uint32_t key, int& t) const
    {
        uint32_t h = m_hash(key);
        for (;;)
        {
            unsigned b = index(h, m_tables[t].shift);
            if (m_tables[t].child[b] < 0)
                return b;
            t = m_tables[t].child[b];
        }
    }

    void link(int t, uint32_t key)
    {
        ModelTable& mt = m_tables[t];
        std::vector<uint32_t>& chain = mt.chains[index(m_hash(key), mt.shift)];
        // The chain takes new keys at the front while the run takes them at the end, which is why
        // the two orders differ.
        chain.insert(chain.begin(), key);
        mt.run.push_back(key);
    }

    static void removeFrom(std::vector<uint32_t>& v, uint32_t key)
    {
        // The key must be present, because erasing at end() is not allowed. insert and erase meet
        // this by checking the chain or by taking keys from it, and chain and run hold the same
        // keys.
        v.erase(std::find(v.begin(), v.end(), key));
    }

    std::function<uint32_t(uint32_t)> m_hash;
    std::vector<ModelTable> m_tables;
};

// Random operations in insert-heavy and erase-heavy phases, checked after
// each against std::unordered_map and the order model.
template <class Traits, KlyMapOrder Order>
void runDifferential(uint32_t seed, uint32_t keyRange, unsigned operations)
{
    SCOPED_TRACE(testing::Message() << "seed " << seed << " keys " << keyRange);
    // A fixed seed gives the same sequence on each run, so an operation number from a failure
    // message can be reached again.
    std::mt19937 rng(seed);
    klytest::MemoryBalance balance;
    {
        KlyMap<uint32_t, uint32_t, Traits, Order> m;
        std::unordered_map<uint32_t, uint32_t> ref;
        OrderModel tableModel([](uint32_t k) { return Traits::hash(k); });
        std::vector<uint32_t> insertionModel;

        for (unsigned op = 0; op < operations; ++op)
        {
            // Phases of 1500 operations alternate. In a growing one 70 of 100 throws insert and 20
            // erase; in a shrinking one 30 insert and 65 erase. The first drives splits and the
            // second folds.
            bool growing = (op / 1500) % 2 == 0;
            uint32_t key = rng() % keyRange;
            unsigned dice = rng() % 100;
            bool isNew = ref.find(key) == ref.end();
            // Clears the map and all models together at operations 4999, 9999 and so on, to show
            // that no memory stays behind and that filling can start again.
            if (op % 5000 == 4999)
            {
                m.clear();
                ref.clear();
                tableModel.clear();
                insertionModel.clear();
                ASSERT_EQ(0, balance.leaked());
                ASSERT_TRUE(m.begin() == m.end());
                continue;
            }
            if (dice < (growing ? 45u : 15u))
            {
                uint32_t value = rng();
                ASSERT_TRUE(m.insert(key, value));
                ref[key] = value;
            }
            else if (dice < (growing ? 70u : 30u))
            {
                bool created = false;
                uint32_t* v = m.findOrInsert(key, &created);
                ASSERT_NE(nullptr, v);
                ASSERT_EQ(isNew, created);
                ASSERT_EQ(isNew ? 0u : ref[key], *v);
                *v += 1;
                ref[key] = *v;
            }
            else if (dice < (growing ? 90u : 95u))
            {
                ASSERT_EQ(!isNew, m.erase(key));
                ref.erase(key);
                isNew = false;
            }
            else
            {
                uint32_t const* v = static_cast<decltype(m) const&>(m).find(key);
                ASSERT_EQ(isNew, v == nullptr);
                if (v != nullptr)
                {
                    ASSERT_EQ(ref[key], *v);
                }
                // A lookup changes nothing, so the models and the order check are skipped.
                continue;
            }
            // Keep the models in step with what the operation did.
            if (ref.count(key) != 0)
            {
                if (isNew)
                {
                    // Just new keys reach the models. An assignment or a findOrInsert on an
                    // existing key must not move it in either order.
                    tableModel.insert(key);
                    insertionModel.push_back(key);
                }
            }
            else
            {
                // Also reached when the erased key was absent. The model then returns early, and
                // the search below finds nothing to remove.
                tableModel.erase(key);
                auto it = std::find(insertionModel.begin(), insertionModel.end(), key);
                if (it != insertionModel.end())
                    insertionModel.erase(it);
            }

            ASSERT_EQ(ref.size(), m.count());
            std::vector<uint32_t> order;
            for (auto const& e : m)
            {
                order.push_back(e.key());
                auto r = ref.find(e.key());
                ASSERT_TRUE(r != ref.end());
                ASSERT_EQ(r->second, e.value());
            }
            if (Order == KlyMapOrder::Tables)
            {
                ASSERT_EQ(tableModel.order(), order) << "operation " << op;
                ASSERT_EQ(tableModel.tableCount(), KlyMapTestAccess::tableCount(m));
            }
            else
            {
                ASSERT_EQ(insertionModel, order) << "operation " << op;
            }
            // The full structure check walks all tables and entries, so it runs on every 97th
            // operation, while order and values are compared after each change.
            if (op % 97 == 0)
            {
                ASSERT_EQ("", KlyMapTestAccess::check(m, Order)) << "operation " << op;
            }
        }
        ASSERT_EQ("", KlyMapTestAccess::check(m, Order));
        // Iterates over the reference, which stays unchanged, while the map shrinks to nothing, so
        // the last folds are exercised too.
        for (auto const& kv : ref)
            ASSERT_TRUE(m.erase(kv.first));
        ASSERT_EQ(0u, m.count());
        ASSERT_EQ("", KlyMapTestAccess::check(m, Order));
    }
    EXPECT_EQ(0, balance.leaked());
}

TEST(KlyMap, DifferentialAgainstReferenceAndOrderModels)
{
    // The key range of 6000 exceeds the 4096 different hashes of SpreadTraits, so some keys
    // collide completely.
    runDifferential<SpreadTraits, KlyMapOrder::Tables>(1, 6000, 12000);
    runDifferential<SpreadTraits, KlyMapOrder::Insertion>(2, 6000, 12000);
    // The mask keeps hash bits 0 to 5 and 12 to 17. All keys then use bucket 0 at shift 6, which
    // produces middle tables without entries of their own.
    runDifferential<MaskedTraits<0x3F03Fu>, KlyMapOrder::Tables>(3, 1u << 20, 12000);
    runDifferential<ConstantTraits, KlyMapOrder::Tables>(4, 300, 6000);
    runDifferential<ConstantTraits, KlyMapOrder::Insertion>(5, 300, 6000);
    // Uses the ordinary integer keys over almost the full range, so repeated keys are rare and
    // most erasures and lookups meet absent ones.
    runDifferential<KlyMapKeyTraits<uint32_t>, KlyMapOrder::Tables>(6, 0xFFFFFFFFu, 12000);
}

} // namespace
