/*
 * Drives the resource data cache through scripted steps and compares what is left in it, its total
 * size and its reports with the expected outcome. The table test builds keys and values from fake
 * data, applies the steps of a case in order and checks that no memory stays behind. Separate
 * tests cover how keys match, removal by owner and a put that runs out of memory. The last test
 * covers the strong and weak references that the cache rests on: an object goes back to its owner
 * with its last strong reference.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "KlyResourceDataCache.h"
#include "KlyTestMemory.h"
#include "resource_test_support.h"

namespace {

using restest::FakeData;
using restest::FakeLoader;

// One step of a sequence of cache operations. Keys are named by a number;
// keys with a hash group share their 32-bit hash (a collision) but stay
// different keys.
struct Op
{
    enum Kind
    {
        Put,      // put(key, a new value of `size`), the value held elsewhere when `held`
        Get,      // get(key): found when `expect` is set
        Remove,
        Flush,
        Release   // the outside holder lets go of the value of key
    } kind;
    int key;
    unsigned size;
    bool held;
    // Read for Get only, as held is for Put only; the helper functions below fill in false
    // elsewhere.
    bool expect;
};

// The last three fields describe the state after the final step. The order of cachedKeys has no
// meaning, while reports are compared in order.
struct CacheCase
{
    char const* name;
    unsigned maxSize;
    unsigned measureAnswer;  // 0: the measure answers 0; ~0u: no measure
    std::vector<Op> ops;
    unsigned total;
    std::vector<int> cachedKeys;
    std::vector<std::string> reports;
};

Op put(int key, unsigned size, bool held = false) { return Op{Op::Put, key, size, held, false}; }
Op get(int key, bool expect) { return Op{Op::Get, key, 0, false, expect}; }
Op removeKey(int key) { return Op{Op::Remove, key, 0, false, false}; }
Op flush() { return Op{Op::Flush, 0, 0, false, false}; }
Op release(int key) { return Op{Op::Release, key, 0, false, false}; }

// Has to match the cache's text word for word. In the case of three held values of 40, both
// numbers are 80, the total before the third put, which finds nothing it may evict.
std::string over(unsigned now, unsigned needed)
{
    return "The current scene is exceeding the resource cache limit. Current size: " + std::to_string(now) +
           ", needed: " + std::to_string(needed);
}

// Sizes are traced against the maximum. With 100, three free values of 40 would make 120, so key 1
// goes and 80 remain. In "released later, evicted later" key 1 is held, so the second put of 60 is
// reported and the total reaches 120; once key 1 is released, the third put evicts keys 1 and 2
// and leaves 60. In the last case the measure answers 20 for a value of size 1, more than the
// maximum of 10, so nothing is stored and nothing is reported.
std::vector<CacheCase> cases()
{
    unsigned const none = ~0u;
    return {
        {"too large for the cache", 100, none, {put(1, 101)}, 0, {}, {}},
        {"exactly the maximum", 100, none, {put(1, 100)}, 100, {1}, {}},
        {"a matching key keeps the first value", 100, none, {put(1, 10), put(1, 20)}, 10, {1}, {}},
        {"least recently used goes first", 100, none, {put(1, 40), put(2, 40), put(3, 40)}, 80, {2, 3}, {}},
        {"values held elsewhere stay", 100, none, {put(1, 40, true), put(2, 40, true), put(3, 40, true)}, 120,
         {1, 2, 3}, {over(80, 80)}},
        {"get refreshes", 100, none, {put(1, 40), put(2, 40), get(1, true), put(3, 40)}, 80, {1, 3}, {}},
        {"a held entry is skipped, a free one goes", 100, none, {put(1, 40, true), put(2, 40), put(3, 40)}, 80,
         {1, 3}, {}},
        {"eviction frees what it must", 100, none, {put(1, 30), put(2, 30), put(3, 30), put(4, 90)}, 90, {4}, {}},
        {"released later, evicted later", 100, none,
         {put(1, 60, true), put(2, 60), release(1), put(3, 60)}, 60, {3}, {over(60, 60)}},
        {"remove", 100, none, {put(1, 10), put(2, 20), removeKey(1), get(1, false), get(2, true)}, 20, {2}, {}},
        {"remove of an unknown key", 100, none, {put(1, 10), removeKey(9)}, 10, {1}, {}},
        {"flush empties the cache", 100, none, {put(1, 10, true), put(2, 10), flush()}, 0, {}, {}},
        {"colliding hashes both stay", 100, none, {put(101, 10), put(102, 20), get(101, true), get(102, true)}, 30,
         {101, 102}, {}},
        {"removing one of two colliding keys", 100, none, {put(101, 10), put(102, 20), removeKey(101), get(102, true)},
         20, {102}, {}},
        {"evicting one of three colliding keys", 50, none, {put(101, 20), put(102, 20), put(103, 20)}, 40,
         {102, 103}, {}},
        {"a measure that answers 0 falls back to getSize", 100, 0, {put(1, 30)}, 30, {1}, {}},
        {"a measure that answers", 100, 7, {put(1, 30), put(2, 30)}, 14, {1, 2}, {}},
        {"an empty cache that cannot free", 10, 20, {put(1, 1)}, 0, {}, {}},
    };
}

struct Measure : KlyResourceSizeMeasure
{
    explicit Measure(unsigned a) : answer(a) {}
    // Gives the same answer for any data, so with 7 two values of size 30 count as 14. An answer
    // of 0 makes the cache use the value's own size.
    unsigned measure(KlyResourceDataRef data) override
    {
        ++calls;
        return data.isNull() ? 0 : answer;
    }
    unsigned answer;
    int calls = 0;
};

TEST(ResourceDataCache, Table)
{
    for (CacheCase const& c : cases())
    {
        SCOPED_TRACE(c.name);
        restest::ReportCapture reports;
        // Starts before the inner block creates its data and is read after that block has
        // destroyed the cache, the keys and the held values, so whatever is left then is a leak.
        klytest::MemoryBalance balance;
        {
            // Declared first and so destroyed last: the data that the cache and the maps let go of
            // at the end of the block still goes back to this owner.
            FakeLoader owner;
            Measure measure(c.measureAnswer);
            KlyResourceDataCache cache(c.maxSize, c.measureAnswer == ~0u ? nullptr : &measure);
            std::map<int, KlyResourceDataRef> keys;
            std::map<int, KlyResourceDataRef> held;
            // Makes the key for a number on first use and returns the same object afterwards.
            // References into a std::map stay valid while others are inserted. Keys have type 1
            // and values type 2, and the last argument is the tag that the checks read back.
            auto keyOf = [&](int k) -> KlyResourceDataRef& {
                KlyResourceDataRef& r = keys[k];
                if (r.isNull())
                {
                    FakeData* d = klyres::createData<FakeData>(1, &owner, 1, k);
                    // Keys 101 and up share one hash.
                    d->setHash(k > 100 ? 0xABCDu : static_cast<uint32_t>(k) * 7919u);
                    r.reset(d);
                }
                return r;
            };
            for (Op const& op : c.ops)
            {
                switch (op.kind)
                {
                case Op::Put:
                {
                    KlyResourceDataRef value(klyres::createData<FakeData>(2, &owner, op.size, op.key));
                    // This second reference is what makes a value "held elsewhere". Without it the
                    // cache has the only one once value leaves its scope, and the entry may be
                    // evicted.
                    if (op.held)
                        held[op.key] = value;
                    cache.put(keyOf(op.key), value);
                    break;
                }
                case Op::Get:
                    EXPECT_EQ(op.expect, !cache.get(keyOf(op.key)).isNull()) << op.key;
                    break;
                case Op::Remove:
                    cache.remove(keyOf(op.key));
                    break;
                case Op::Flush:
                    cache.flush();
                    break;
                case Op::Release:
                    // The entry stays in the cache; it only becomes free for eviction by a later
                    // put.
                    held.erase(op.key);
                    break;
                }
            }
            // For two puts under a matching key, the total of 10 instead of 20 shows that the
            // second value was not taken.
            EXPECT_EQ(c.total, cache.getTotal());
            EXPECT_EQ(c.cachedKeys.size(), cache.getCount());
            // Together with the equal count above, finding the listed keys shows that the cache
            // has no others.
            for (int k : c.cachedKeys)
            {
                KlyResourceDataRef v = cache.get(keyOf(k));
                ASSERT_FALSE(v.isNull()) << k;
                EXPECT_EQ(k, static_cast<FakeData const*>(v.get())->tag()) << "the first value stays";
            }
            // Values held elsewhere outlive a flush.
            cache.flush();
            // The cache has given up its references by now, so reading the type id works only
            // because held keeps the values alive.
            for (auto& h : held)
                EXPECT_EQ(2, h.second->getTypeId());
            std::vector<std::string> texts;
            for (auto const& r : reports.reports())
            {
                EXPECT_EQ(2, r.type);
                EXPECT_EQ("KlyResourceDataCache", r.sender);
                texts.push_back(r.text);
            }
            EXPECT_EQ(c.reports, texts);
        }
        EXPECT_EQ(0, balance.leaked());
    }
}

// The three keys share the hash 42 and the tag 5, so the hash can't tell them apart. b is another
// object than a but matches it, while otherType differs from both by its type id alone.
TEST(ResourceDataCache, KeysOfEqualDataMatch)
{
    FakeLoader owner;
    KlyResourceDataCache cache(100, nullptr);
    FakeData* a = klyres::createData<FakeData>(1, &owner, 1, 5);
    FakeData* b = klyres::createData<FakeData>(1, &owner, 1, 5);
    FakeData* otherType = klyres::createData<FakeData>(3, &owner, 1, 5);
    a->setHash(42);
    b->setHash(42);
    otherType->setHash(42);
    KlyResourceDataRef ka(a), kb(b), kc(otherType);
    KlyResourceDataRef value(klyres::createData<FakeData>(2, &owner, 1, 0));
    cache.put(ka, value);
    EXPECT_EQ(value.get(), cache.get(kb).get()) << "same type and equals";
    EXPECT_TRUE(cache.get(kc).isNull()) << "another type never matches";
}

// The predicate answers true for an entry that is to stay, in spite of the method's name. Values 0
// and 2 belong to drop, so the predicate is false for them and they go; entries 1 and 3 stay.
TEST(ResourceDataCache, RemoveIfByOwner)
{
    FakeLoader keep, drop;
    KlyResourceDataCache cache(100, nullptr);
    std::vector<KlyResourceDataRef> keys;
    for (int i = 0; i < 4; ++i)
    {
        keys.emplace_back(klyres::createData<FakeData>(1, &keep, 1, i));
        KlyResourceLoader* valueOwner = i % 2 == 0 ? static_cast<KlyResourceLoader*>(&drop) : &keep;
        // The value is passed as a temporary, so the cache is its only holder, and removing the
        // entry deletes it at once. That is what drop.deletes counts.
        cache.put(keys.back(), KlyResourceDataRef(klyres::createData<FakeData>(2, valueOwner, 1, i)));
    }
    auto pred = [&drop](KlyResourceData const* k, KlyResourceData const* v) {
        return k->getOwner() != &drop && v->getOwner() != &drop;
    };
    cache.removeIf(KlyResourceDataCache::Predicate::fromCallable(pred));
    EXPECT_EQ(2u, cache.getCount());
    EXPECT_EQ(2, drop.deletes.load());
    EXPECT_FALSE(cache.get(keys[1]).isNull());
    EXPECT_TRUE(cache.get(keys[0]).isNull());
}

// Key and value are made before the failure is switched on, so only the put itself lacks memory.
// It has to leave the count and the total at 0, with no half-made entry, and the same put must
// work once memory is back.
TEST(ResourceDataCache, NoEntryWhenMemoryRunsOut)
{
    FakeLoader owner;
    KlyResourceDataCache cache(100, nullptr);
    KlyResourceDataRef key(klyres::createData<FakeData>(1, &owner, 1, 1));
    KlyResourceDataRef value(klyres::createData<FakeData>(2, &owner, 1, 1));
    {
        klytest::FailAfter fail(0);
        cache.put(key, value);
    }
    EXPECT_EQ(0u, cache.getCount());
    EXPECT_EQ(0u, cache.getTotal());
    EXPECT_TRUE(cache.get(key).isNull());
    cache.put(key, value);
    EXPECT_EQ(1u, cache.getCount());
}

// ---------------------------------------------------------------- references

TEST(ResourceDataRef, StrongAndWeak)
{
    klytest::MemoryBalance balance;
    {
        FakeLoader owner;
        KlyResourceDataRef strong(klyres::createData<FakeData>(1, &owner, 1, 1));
        KlyResourceDataWeakRef weak(strong);
        {
            KlyResourceDataRef locked = weak.lock();
            EXPECT_EQ(strong.get(), locked.get());
            // The two are strong and locked; the weak reference doesn't count.
            EXPECT_EQ(2, strong->getTracker()->getStrongCount());
        }
        KlyResourceDataRef copy = strong;
        // Assigning a reference to itself must not drop the object on the way. The count stays at
        // two, strong and copy, so the release of strong below deletes nothing.
        copy = copy;
        strong.release();
        EXPECT_EQ(0, owner.deletes.load());
        copy.release();
        EXPECT_EQ(1, owner.deletes.load()) << "the last strong reference hands the object to its owner";
        EXPECT_TRUE(weak.lock().isNull());
        KlyResourceDataWeakRef empty;
        EXPECT_TRUE(empty.lock().isNull());
    }
    EXPECT_EQ(0, balance.leaked()) << "the weak reference freed the tracker";
}

} // namespace
