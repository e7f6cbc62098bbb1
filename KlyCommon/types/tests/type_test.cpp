/*
 * Checks that type objects compare by id in shallowEqual and by structure in deepEqual, that equal
 * types hash alike, and that their texts come out as expected. Tests of records and functions put
 * their objects in an inner block, so that the destructors have run before the memory balance is
 * read. The handle tests use a counting manager to follow each reference from adoption through
 * copy and assignment to release.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/KlyMap.h"
#include "container/KlyString.h"
#include "types/KlyType.h"
#include "KlyTestMemory.h"

namespace {

std::string text(KlyType const& type)
{
    // toString appends, so each call starts from a fresh string.
    kly::container::String s;
    type.toString(s);
    return s.getUTF8();
}

KlyTypeBase u8("uint8_t", 1);
KlyTypeBase i32("int32_t", 7);
KlyTypeBase str("string", 11);
// Id 42 is what the function text looks for; the name "void" alone would not hide the argument.
KlyTypeBase voidType("void", 42);

TEST(TypeObjects, ShallowEqualComparesIdsOnly)
{
    // Given the id of i32 on purpose: the ids match while class and structure do not.
    KlyTypeList list(7, u8);
    EXPECT_TRUE(i32.shallowEqual(list));
    EXPECT_FALSE(i32.deepEqual(list));
    KlyTypeBase unregistered("int32_t");
    EXPECT_EQ(41u, unregistered.getTypeId());
    EXPECT_FALSE(i32.shallowEqual(unregistered));
    EXPECT_TRUE(i32.deepEqual(unregistered));
    EXPECT_EQ(i32.hash(), unregistered.hash());
}

TEST(TypeObjects, BuiltInObjects)
{
    EXPECT_EQ(3u, KlyType::uint32.getTypeId());
    EXPECT_STREQ("uint32_t", KlyType::uint32.getName());
    EXPECT_EQ(12u, KlyType::data.getTypeId());
    EXPECT_EQ(41u, KlyType::eventId.getTypeId());
    EXPECT_EQ(&KlyType::data, KlyType::eventId.getBaseType());
    EXPECT_EQ("event_id", text(KlyType::eventId));
}

TEST(TypeObjects, BaseAndResourceDiffer)
{
    KlyTypeResource image("image", 39);
    KlyTypeBase imageBase("image", 39);
    // Name and id are the same on both sides, so the class alone makes the difference.
    EXPECT_FALSE(image.deepEqual(imageBase));
    EXPECT_TRUE(image.deepEqual(KlyTypeResource("image")));
    EXPECT_EQ(nullptr, image.getResourceMgr());
    // djb2 of the name, "abc" being 193485963.
    EXPECT_EQ(193485963u, KlyTypeBase("abc").hash());
}

TEST(TypeObjects, ListTexts)
{
    KlyTypeList ints(i32);
    EXPECT_EQ("list_int32_t", text(ints));
    KlyTypeList bytes(u8);
    // Passes a pointer because nested(bytes) would pick the copy constructor and make another list
    // of uint8_t instead of a list of lists.
    KlyTypeList nested(&bytes);
    EXPECT_EQ("list_list_uint8_t", text(nested));
    EXPECT_EQ(i32.hash() ^ 3u, ints.hash());
    // The list keeps a pointer to its temporary element. Both live until the end of the full
    // expression, so the comparison has to happen within it.
    EXPECT_TRUE(ints.deepEqual(KlyTypeList(KlyTypeBase("int32_t"))));
    EXPECT_FALSE(ints.deepEqual(bytes));
}

TEST(TypeObjects, TypedefNamesTakePartInEqualityAndHash)
{
    KlyTypeTypedef color("color", 28, i32);
    KlyTypeTypedef dpId("dp_id", 30, i32);
    // Has id 41 against 28 for color, which shows that equality rests on name and base.
    KlyTypeTypedef colorAgain("color", i32);
    EXPECT_NE(color.hash(), dpId.hash());
    EXPECT_FALSE(color.deepEqual(dpId));
    EXPECT_TRUE(color.deepEqual(colorAgain));
    EXPECT_EQ(color.hash(), colorAgain.hash());
    EXPECT_EQ("color", text(color));

    // As map keys the two aliases stay apart and an equal one finds its own.
    KlyMap<KlyType const*, int, KlyMapTypeKeyTraits<KlyType>> map;
    ASSERT_TRUE(map.insert(&color, 1));
    ASSERT_TRUE(map.insert(&dpId, 2));
    EXPECT_EQ(2u, map.count());
    ASSERT_NE(nullptr, map.find(&colorAgain));
    EXPECT_EQ(1, *map.find(&colorAgain));
}

TEST(TypeObjects, RecordKeepsTheFirstFieldOfAName)
{
    klytest::MemoryBalance balance;
    {
        KlyType const* types[] = {&i32, &str, &u8};
        char const* names[] = {"a", "b", "a"};
        KlyTypeRecord record(types, names, 3, 200);
        // Three entries give two fields: the second "a" is skipped, so "a" keeps int32_t and does
        // not become uint8_t.
        EXPECT_EQ(2u, record.getFieldCount());
        EXPECT_EQ(&i32, record.getField("a"));
        EXPECT_EQ(&str, record.getField("b"));
        EXPECT_EQ(nullptr, record.getField("c"));
        EXPECT_EQ("KlyTypeRecord", text(record));
        // A record's hash is its field count, here 2.
        EXPECT_EQ(2u, record.hash());

        std::vector<std::string> order;
        record.foreachFieldName(KlyFunctor2<void, char const*, KlyType const*>::fromCallable(
            [&order](char const* name, KlyType const*) { order.push_back(name); }));
        EXPECT_EQ((std::vector<std::string>{"a", "b"}), order);

        KlyTypeRecord copy(201, record);
        EXPECT_EQ(201u, copy.getTypeId());
        // The ids 201 and 200 differ, and deepEqual does not look at them.
        EXPECT_TRUE(copy.deepEqual(record));

        // Same fields in another order are equal; another field type is not.
        KlyType const* swappedTypes[] = {&str, &i32};
        char const* swappedNames[] = {"b", "a"};
        EXPECT_TRUE(record.deepEqual(KlyTypeRecord(swappedTypes, swappedNames, 2, 41)));
        KlyType const* otherTypes[] = {&i32, &u8};
        char const* otherNames[] = {"a", "b"};
        EXPECT_FALSE(record.deepEqual(KlyTypeRecord(otherTypes, otherNames, 2, 41)));
    }
    EXPECT_EQ(0, balance.leaked());
}

TEST(TypeObjects, RecordWithoutMemoryLeavesFieldsOut)
{
    klytest::MemoryBalance balance;
    {
        KlyType const* types[] = {&i32, &str};
        char const* names[] = {"a", "b"};
        // Declared before the record, so the failure is in force while the constructor copies the
        // names. Both fields are dropped, yet the constructor finishes and leaves an empty, usable
        // record.
        klytest::FailAfter fail(0);
        KlyTypeRecord record(types, names, 2, 41);
        EXPECT_EQ(0u, record.getFieldCount());
    }
    EXPECT_EQ(0, balance.leaked());
}

TEST(TypeObjects, FunctionTextsEqualityAndHash)
{
    klytest::MemoryBalance balance;
    {
        KlyType const* args[] = {&u8, &str};
        KlyTypeFunction f(args, 2, &i32, 41);
        EXPECT_EQ("int32_t(uint8_t, string)", text(f));
        EXPECT_EQ(2u, f.getArity());
        EXPECT_EQ(&str, f.getFrom(1));
        // Index 2 equals the arity and is the first one out of range.
        EXPECT_EQ(nullptr, f.getFrom(2));
        // Multiplication binds tighter than XOR, so this reads (((result * 2) ^ first) * 2) ^
        // second, the same steps as the loop in hash.
        EXPECT_EQ(((i32.hash() * 2u) ^ u8.hash()) * 2u ^ str.hash(), f.hash());

        KlyType const* onlyVoid[] = {&voidType};
        EXPECT_EQ("int32_t()", text(KlyTypeFunction(onlyVoid, 1, &i32, 41)));
        EXPECT_EQ("int32_t()", text(KlyTypeFunction(i32)));

        // Starts with the same result but arity 0, so it differs from f until both arguments are
        // appended. Its id 300 never matters.
        KlyTypeFunction g(300, &i32);
        EXPECT_FALSE(f.deepEqual(g));
        EXPECT_TRUE(g.addFrom(&u8));
        EXPECT_TRUE(g.addFrom(&str));
        EXPECT_TRUE(f.deepEqual(g));
        EXPECT_EQ(f.hash(), g.hash());

        // Same argument types in the other order: position counts.
        KlyType const* swapped[] = {&str, &u8};
        EXPECT_FALSE(f.deepEqual(KlyTypeFunction(swapped, 2, &i32, 41)));

        // The result must already match, since setFrom copies arguments only.
        KlyTypeFunction h(i32);
        EXPECT_TRUE(h.setFrom(f));
        EXPECT_TRUE(h.deepEqual(f));
        std::vector<KlyType const*> seen;
        h.foreachFrom(KlyFunctor1<void, KlyType const*>::fromCallable(
            [&seen](KlyType const* t) { seen.push_back(t); }));
        // Compares addresses: the copied list refers to the same type objects as f.
        EXPECT_EQ((std::vector<KlyType const*>{&u8, &str}), seen);
    }
    EXPECT_EQ(0, balance.leaked());
}

// A manager that frees a resource when its last reference goes, and notes
// any use of a resource after that.
class FreeingMgr : public KlyTypeResourceMgr
{
public:
    // Signed, so one release too many would show as a negative count.
    long refs = 0;
    bool usedAfterFree = false;
    bool freed = false;
    KlyResourceValue getResource(unsigned) override { return addRef(7); }
    void setResolver(Resolver const&) override {}
    KlyResourceValue addRef(KlyResourceValue v) override
    {
        if (freed)
            usedAfterFree = true;
        ++refs;
        // The value is handed back unchanged, so the count is the sole record of a reference.
        return v;
    }
    void removeRef(KlyResourceValue) override
    {
        if (freed)
            usedAfterFree = true;
        // From here on the resource counts as gone; freed is not reset, so a later addRef or
        // removeRef is noted.
        if (--refs == 0)
            freed = true;
    }
    bool isSameResource(KlyResourceValue a, KlyResourceValue b) override { return a == b; }
    KlyResourceValue nullResource() override { return 0; }
};

TEST(ResourceHandle, CopyAssignAndReset)
{
    // Declared outside the block because the handles call removeRef from their destructors and
    // must not outlive it.
    FreeingMgr mgr;
    {
        KlyResourceHandle a;
        // getResource has already taken one reference and reset adopts it without another, so the
        // count is 1 and not 2.
        a.reset(mgr.getResource(0), &mgr);
        EXPECT_EQ(1, mgr.refs);
        KlyResourceHandle b(a);
        EXPECT_EQ(7u, b.getValue());
        EXPECT_EQ(2, mgr.refs);
        // The empty handle has no manager, so nothing is added and b's own reference is released:
        // 2 goes to 1.
        b = KlyResourceHandle();
        EXPECT_EQ(1, mgr.refs);
        EXPECT_EQ(0u, b.getValue());
        EXPECT_EQ(nullptr, b.getResourceMgr());

        // The only reference assigned to itself survives.
        KlyResourceHandle& self = a;
        // The count goes 1, 2, 1. Releasing first would reach 0 and set freed, and the addRef
        // after it would set usedAfterFree.
        a = self;
        EXPECT_EQ(1, mgr.refs);
        EXPECT_FALSE(mgr.freed);
    }
    // The end of the block destroys both handles; b is empty, so the last reference goes with a.
    EXPECT_EQ(0, mgr.refs);
    EXPECT_FALSE(mgr.usedAfterFree);
}

TEST(ResourceHandle, WithoutManagerCopiesAsZero)
{
    KlyResourceHandle a;
    // reset stores 99 as given even without a manager. A copy has no manager to take a reference
    // from, so it gets 0 instead.
    a.reset(99, nullptr);
    KlyResourceHandle b(a);
    EXPECT_EQ(0u, b.getValue());
    EXPECT_EQ(nullptr, b.getResourceMgr());
}

} // namespace
