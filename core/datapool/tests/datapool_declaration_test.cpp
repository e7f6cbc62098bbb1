// Loading of declarations and value files: validation of every field,
// failure paths and what the loaded model holds.
#include "dp_test_support.h"

#include <functional>

#include "KlyTestMemory.h"

using namespace dptest;

namespace {

// Two contexts (ids 3 and 9), every scalar family, a reference item, a list
// and an id map on the first context.
DatapoolDeclarationWriter model(TypeEnv& env)
{
    DatapoolDeclarationWriter w;
    w.addContext(3);
    w.addContext(9);
    // The last two numbers are the indexes of the reading and the writing context, not their ids:
    // 0, 1 means that context 3 reads what context 9 writes.
    uint16_t i32 = w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 1);
    uint16_t str = w.addClass(KLY_TYPE_STRING, DpCore::KindScalar, 0, 1);
    // The extra 1 sets the read-only flag of the class. Item 2 is the one item of this class, and
    // RefusalsAndSelection relies on it being loaded even when "load all" is off.
    uint16_t ro = w.addClass(KLY_TYPE_UINT64, DpCore::KindScalar, 0, 1, 1);
    uint16_t ref = w.addClass(KLY_TYPE_INT32, DpCore::KindItemRef, 0, 0);
    // Reader and writer are both index 1, so item 4 belongs to context 9 alone. That is why it has
    // no entry in the id map of context 3.
    uint16_t img = w.addClass(KLY_TYPE_IMAGE, DpCore::KindScalar, 1, 1);
    uint16_t lst = w.addClass(22, DpCore::KindList, 0, 0);
    uint16_t win = w.addClass(22, DpCore::KindWindowedList, 0, 0);
    w.addItem(i32);  // 0
    w.addItem(str);  // 1
    w.addItem(ro);   // 2
    w.addItem(ref);  // 3
    w.addItem(img);  // 4
    w.addItem(lst);  // 5
    w.addItem(win);  // 6
    // The shared items come first: items 0 to 2 are the ones whose reader and writer differ.
    // Moving another item in front of them would break this count.
    w.sharedCount = 3;
    // Pairs of external id and item number, in ascending id order because the loader refuses
    // unsorted keys. Context 9 gets no map, so the tests address its items by plain item number.
    // Adding or removing a pair shifts the word positions that the corruption cases use.
    w.contexts[0].idToItem = {{100, 0}, {101, 1}, {102, 2}, {103, 3}, {105, 5}, {106, 6}};
    w.contexts[0].itemToId = {{0, 100}, {1, 101}};
    w.withFingerprints = true;
    (void)env;
    return w;
}

// Failed loads end with this text: alone when the file itself is refused, and after the more
// specific reports when a type or memory is missing. The tests compare it as a whole string.
std::string const kCouldNotLoad = "KlyDatapool: LoadDeclaration: Could not load the BDF file!";

} // namespace

// Checks the counts, the identifier and the initial cells against the model above. The identifier
// is the 16 bytes at file offset 16; it can be fetched while a declaration is loaded, and after
// Unload the call returns 0 instead of 1.
TEST(DatapoolDeclaration, LoadsTheModel)
{
    TypeEnv env;
    std::vector<uint8_t> file = model(env).bytes();
    DpCore dp;
    ASSERT_TRUE(dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr));
    EXPECT_EQ(7u, dp.itemCount());
    EXPECT_EQ(3u, dp.sharedCount());
    EXPECT_EQ(2u, dp.contextCount());
    uint8_t id[16];
    ASSERT_EQ(1u, dp.GetDeclarationId(id));
    EXPECT_EQ(0, memcmp(id, file.data() + 16, 16));
    // Initial cells: an item reference holds "no item".
    uint32_t v = 0;
    // 103 is the external id that context 3 has for item 3, the reference item.
    EXPECT_EQ(S::OK, readValue(dp, 3, 103, KLY_TYPE_DP_ID, v));
    EXPECT_EQ(0xFFFFFFFFu, v);
    dp.Unload();
    EXPECT_EQ(0u, dp.GetDeclarationId(id));
}

// Damages one field at a time in a copy of a good file. Each load must fail with exactly one
// report, leave the pool empty and give back its memory.
TEST(DatapoolDeclaration, EveryCorruptFieldIsRefused)
{
    TypeEnv env;
    std::vector<uint8_t> good = model(env).bytes();
    // Writes the real length back into the size word at offset 40. Without this, a resized file
    // would be refused for its size word and never reach the check that the case is named after.
    auto fix = [](std::vector<uint8_t>& b) { klytest::putU32(b, 40, static_cast<uint32_t>(b.size())); };
    // The inner lambda captures by value because it is stored in the case table and runs after
    // this call has returned.
    auto word = [](size_t offset, uint32_t value) {
        return [=](std::vector<uint8_t>& b) { klytest::putU32(b, offset, value); };
    };
    // Points a table at the last byte of the file. The start is still inside, so only a check of
    // the table's end can refuse it.
    auto beyond = [](size_t offset) {
        return [=](std::vector<uint8_t>& b) { klytest::putU32(b, offset, static_cast<uint32_t>(b.size() - 1)); };
    };
    // The header word holds the table's offset, and index counts bytes from there. For example,
    // (84, 2, 2) gives class 2 the reader index 2, while the two contexts only allow 0 and 1.
    auto tableByte = [](size_t headerWord, size_t index, uint8_t value) {
        return [=](std::vector<uint8_t>& b) { b[klytest::getU32(b, headerWord) + index] = value; };
    };
    // Follows two offsets: the header word leads to a table with one offset per context, and its
    // first entry leads to the map. A map stores all its keys first, then all its values. With six
    // ids, word 1 is the second key, where 99 falls below the 100 before it, and word 6 + 2 is the
    // third value, where 7 is one past the last item.
    auto mapWord = [](size_t headerWord, size_t index, uint32_t value) {
        return [=](std::vector<uint8_t>& b) {
            uint32_t map = klytest::getU32(b, klytest::getU32(b, headerWord));  // context 0's map
            klytest::putU32(b, map + 4 * index, value);
        };
    };
    struct Case
    {
        char const* name;
        std::function<void(std::vector<uint8_t>&)> corrupt;
    };
    // Limits are exceeded by as little as possible where that is practical: 8 shared items against
    // 7 items, class number 7 against classes 0 to 6. Very large values test the arithmetic
    // instead: 0x40000000 entries of 4 bytes make 2^32, which wraps to 0 in 32 bits and would seem
    // to fit.
    std::vector<Case> cases = {
        {"shorter than the header", [&](std::vector<uint8_t>& b) { b.resize(127); fix(b); }},
        {"format identifier", [](std::vector<uint8_t>& b) { b[5] ^= 1; }},
        {"marker", word(32, 0xff00ff01u)},
        {"version", word(36, 3)},
        {"size word", word(40, 4096)},
        {"truncated tables", [&](std::vector<uint8_t>& b) { b.resize(b.size() - 8); fix(b); }},
        {"256 contexts", word(44, 256)},
        {"more shared than items", word(56, 8)},
        {"item count past the file", word(52, 0x7FFFFFFF)},
        {"class count past the file", word(48, 0x10000)},
        {"context count past the file", word(44, 200)},
        {"item-to-class table", beyond(60)},
        {"class type table", beyond(64)},
        {"class kind table", beyond(68)},
        {"class flag table", beyond(72)},
        {"class reader table", beyond(84)},
        {"class writer table", beyond(88)},
        {"context-id table", word(92, 0xFFFFFFFF)},
        {"id-map offsets table", beyond(96)},
        {"id-map counts table", beyond(100)},
        {"item-map offsets table", beyond(104)},
        {"item-map counts table", beyond(108)},
        {"fingerprint table", beyond(112)},
        {"item name-key table", beyond(116)},
        {"context name-key table", beyond(120)},
        {"class number not below D", [](std::vector<uint8_t>& b) { b[klytest::getU32(b, 60) + 2 * 4] = 7; }},
        {"reader index not below C", tableByte(84, 2, 2)},
        {"writer index not below C", tableByte(88, 0, 255)},
        {"context ids out of order", tableByte(92, 1, 3)},
        {"id-map offset past the file", mapWord(96, 0, 0) /* placeholder replaced below */},
        {"id-map count past the file",
         [](std::vector<uint8_t>& b) { klytest::putU32(b, klytest::getU32(b, 100), 0x40000000); }},
        {"id-map keys unsorted", mapWord(96, 1, 99)},
        {"id-map value not an item", mapWord(96, 6 + 2, 7)},
        {"item-map key not an item",
         [](std::vector<uint8_t>& b) {
             // Word 1 of this map is its second key, item 1. Changing it to 7 keeps the keys
             // ascending, so the order check cannot be what refuses the file.
             uint32_t map = klytest::getU32(b, klytest::getU32(b, 104));
             klytest::putU32(b, map + 4, 7);
         }},
    };
    // Index 29 is the "id-map offset past the file" entry, counted from zero, so inserting a case
    // before it means changing this number. mapWord can only write inside the map, while this case
    // has to change the offset that leads to it. The new offset leaves 8 bytes, too few for six
    // keys and six values.
    cases[29].corrupt = [](std::vector<uint8_t>& b) {
        klytest::putU32(b, klytest::getU32(b, 96), static_cast<uint32_t>(b.size() - 8));
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        // A fresh copy for each case keeps the damage from adding up.
        std::vector<uint8_t> bad = good;
        c.corrupt(bad);
        // Sits outside the inner block so that the pool and the captured reports are destroyed
        // before leaked() is asked.
        klytest::MemoryBalance balance;
        {
            ReportCapture reports;
            DpCore dp;
            EXPECT_FALSE(dp.LoadDeclaration(bad.data(), static_cast<uint32_t>(bad.size()), &env.tm, nullptr));
            EXPECT_FALSE(dp.isLoaded());
            EXPECT_EQ(0u, dp.itemCount());
            std::vector<std::string> texts = reports.texts();
            ASSERT_EQ(1u, texts.size());
            EXPECT_EQ(kCouldNotLoad, texts[0]);
        }
        EXPECT_EQ(0, balance.leaked());
    }
    // The untouched file loads, so each case failed for its own field.
    DpCore dp;
    EXPECT_TRUE(dp.LoadDeclaration(good.data(), static_cast<uint32_t>(good.size()), &env.tm, nullptr));
}

// Loading does not stop at the first unknown type: 4000 and 4001 are both reported, in class
// order, although the class between them resolves. The general failure text follows once at the
// end.
TEST(DatapoolDeclaration, UnresolvedTypesAreReportedEach)
{
    TypeEnv env;
    DatapoolDeclarationWriter w;
    w.addContext(1);
    w.addItem(w.addClass(4000, DpCore::KindScalar, 0, 0));
    w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 0));
    w.addItem(w.addClass(4001, DpCore::KindScalar, 0, 0));
    std::vector<uint8_t> file = w.bytes();
    ReportCapture reports;
    DpCore dp;
    EXPECT_FALSE(dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr));
    std::vector<std::string> expected = {"KlyDatapool: LoadDeclaration: Could not resolve type ID 4000",
                                         "KlyDatapool: LoadDeclaration: Could not resolve type ID 4001",
                                         kCouldNotLoad};
    EXPECT_EQ(expected, reports.texts());
    EXPECT_FALSE(dp.isLoaded());
}

// Loading into a pool that already has a declaration must fail without touching it. The 5 written
// before the second attempt shows that the cells survive as well, not just the loaded state.
TEST(DatapoolDeclaration, ASecondDeclarationIsRefusedAndTheFirstStays)
{
    TypeEnv env;
    std::vector<uint8_t> file = model(env).bytes();
    DpCore dp;
    ASSERT_TRUE(dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr));
    ASSERT_EQ(S::OK, writeValue(dp, 9, 0, KLY_TYPE_INT32, int32_t(5)));
    // Starts after the first load, so the captured texts belong to the refused one.
    ReportCapture reports;
    EXPECT_FALSE(dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr));
    EXPECT_EQ(std::vector<std::string>{kCouldNotLoad}, reports.texts());
    ASSERT_TRUE(dp.isLoaded());
    int32_t v = 0;
    EXPECT_EQ(S::OK, readValue(dp, 9, 0, KLY_TYPE_INT32, v));
    EXPECT_EQ(5, v);
}

// Repeats the load with one more permitted allocation each round, so that each allocation in turn
// is the one that fails, until a load gets through. The limit of 64 ends the loop if none does,
// and the last check then fails the test.
TEST(DatapoolDeclaration, EveryAllocationFailureUnloadsCleanly)
{
    TypeEnv env;
    std::vector<uint8_t> file = model(env).bytes();
    bool loaded = false;
    for (long allowed = 0; !loaded && allowed < 64; ++allowed)
    {
        SCOPED_TRACE(allowed);
        klytest::MemoryBalance balance;
        {
            ReportCapture reports;
            DpCore dp;
            {
                // The limit covers the load alone. The checks below need memory themselves.
                klytest::FailAfter fail(allowed);
                loaded = dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr);
            }
            if (!loaded)
            {
                EXPECT_FALSE(dp.isLoaded());
                // The reports themselves may have found no memory.
                std::vector<std::string> texts = reports.texts();
                // Counts from the end, since the out-of-memory text must come directly before the
                // general one. With fewer than two captured texts, the wording is not checked.
                if (texts.size() >= 2)
                {
                    EXPECT_EQ("KlyDatapool: LoadDeclaration: Out of memory!", texts[texts.size() - 2]);
                    EXPECT_EQ(kCouldNotLoad, texts.back());
                }
            }
            // Also runs after a failed load, so Clear has to cope with a pool that holds nothing.
            dp.Clear();
        }
        EXPECT_EQ(0, balance.leaked());
    }
    EXPECT_TRUE(loaded);
}

// Shows which result wins when several things are absent: without a declaration the answer is
// Unknown, with one but no such context InvalidContext, and with a known context but no such item
// NoSuchItem. Committing a context that has no items succeeds.
TEST(DatapoolDeclaration, EmptyModels)
{
    TypeEnv env;
    {
        DatapoolDeclarationWriter w;  // no contexts, classes or items
        std::vector<uint8_t> file = w.bytes();
        DpCore dp;
        ASSERT_TRUE(dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr));
        EXPECT_EQ(S::InvalidContext, dp.Commit(1));
        EXPECT_EQ(S::InvalidContext, dp.Update(1));
        int32_t v;
        EXPECT_EQ(S::InvalidContext, readValue(dp, 1, 0, KLY_TYPE_INT32, v));
    }
    {
        DatapoolDeclarationWriter w;  // a context without items
        w.addContext(4);
        std::vector<uint8_t> file = w.bytes();
        DpCore dp;
        ASSERT_TRUE(dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr));
        int32_t v;
        EXPECT_EQ(S::NoSuchItem, readValue(dp, 4, 0, KLY_TYPE_INT32, v));
        EXPECT_EQ(S::OK, dp.Commit(4));
    }
    DpCore none;
    int32_t v;
    EXPECT_EQ(S::Unknown, readValue(none, 4, 0, KLY_TYPE_INT32, v));
}

// Each case becomes its own class and item, so case i is checked through item i. A code of 0 means
// no storage; such classes do not make the load fail.
TEST(DatapoolDeclaration, StorageCodeByKindAndType)
{
    TypeEnv env;
    struct Case
    {
        unsigned kind;
        unsigned type;
        unsigned code;
    };
    unsigned const fn = env.functionId;
    // Rows are kind, type, code. Codes 2 to 36 form seven families of five, ordered within a
    // family by kind 1, 4, 2, 5, 3. Kind 2 with type 24 is the third place in the third family: 2
    // + 2 * 5 + 2 = 14. Kinds 6 to 9 have one code each, 39 to 42, and kinds 0 and 10 probe both
    // ends of the valid range.
    std::vector<Case> cases = {
        {1, 0, 2},   {1, 1, 2},   {1, 5, 2},   {4, 0, 3},   {2, 14, 4},  {5, 15, 5},  {3, 20, 6},
        {1, 2, 7},   {1, 6, 7},   {4, 6, 8},   {2, 16, 9},  {5, 21, 10}, {3, 16, 11},
        {1, 3, 12},  {1, 7, 12},  {1, 9, 12},  {4, 9, 13},  {2, 24, 14}, {5, 22, 15}, {3, 17, 16},
        {1, 4, 17},  {1, 8, 17},  {1, 10, 17}, {4, 10, 18}, {2, 25, 19}, {5, 23, 20}, {3, 18, 21},
        {1, 39, 22}, {4, 39, 23}, {2, 40, 24}, {5, 40, 25}, {3, 40, 26},
        {1, 11, 27}, {4, 11, 28}, {2, 26, 29}, {5, 26, 30}, {3, 26, 31},
        {1, 12, 32}, {4, 12, 33}, {2, 27, 34}, {5, 27, 35}, {3, 27, 36},
        {1, fn, 37}, {6, 7, 39}, {7, 7, 40}, {8, 7, 41}, {9, 7, 42},
        {4, 42, 3},            // a virtual void scalar
        {1, 28, 12},           // color: typedef of int32
        {1, env.aliasId, 12},  // a model alias of int32
        {1, 13, 0},            // uintptr_t has no storage
        {1, 49, 0},            // bytearray
        {2, 7, 0},             // a list kind of a scalar type
        {1, 22, 0},            // a scalar kind of a list type
        {4, fn, 0},            // a virtual function
        {0, 7, 0},   {10, 7, 0},
    };
    // A list type of functions gives 38.
    KlyType const* fnType = env.tm.getType(fn);
    KlyTypeList fnList(*fnType);
    // The id is assigned at registration, so this case can only be added to the table at run time.
    unsigned fnListId = env.tm.addType(KlyTypeManagerImpl::NextFreeId, &fnList)->getTypeId();
    cases.push_back({2, fnListId, 38});
    // Resource lists need the list type of "image" (40 is the registry's).
    ASSERT_NE(nullptr, env.tm.getType(40));

    DatapoolDeclarationWriter w;
    w.addContext(1);
    for (Case const& c : cases)
        w.addItem(w.addClass(c.type, static_cast<uint8_t>(c.kind), 0, 0));
    std::vector<uint8_t> file = w.bytes();
    DpCore dp;
    ASSERT_TRUE(dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr));
    for (size_t i = 0; i < cases.size(); ++i)
    {
        SCOPED_TRACE(testing::Message() << "kind " << cases[i].kind << " type " << cases[i].type);
        // Reset for each case, so a manager found by an earlier case cannot satisfy the check
        // below.
        KlyTypeResourceMgr* mgr = nullptr;
        EXPECT_EQ(cases[i].code, dp.storageCode(static_cast<uint32_t>(i), &mgr));
        // Codes 22 to 26 are the family of types 39 and 40, for which the manager must be handed
        // back too.
        if (cases[i].code >= 22 && cases[i].code <= 26)
        {
            EXPECT_EQ(&env.resources, mgr);
        }
    }
}

// --- Value files -------------------------------------------------------------

namespace {

// A pool with the model declaration loaded, for the value file tests. The file is declared before
// the pool, so it is filled before the constructor body loads it and is destroyed after the pool.
struct Loaded
{
    explicit Loaded(TypeEnv& env) : file(model(env).bytes())
    {
        EXPECT_TRUE(dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr));
    }
    // Selects the first group and takes all items unless told otherwise. The bytes are passed by
    // address, so a caller that reads a read-only item afterwards must keep the vector alive and
    // not pass a temporary.
    S load(unsigned context, std::vector<uint8_t> const& values, unsigned group = 0, bool all = true)
    {
        return dp.LoadValues(context, values.data(), static_cast<uint32_t>(values.size()), 4,
                             DpCore::FileUsageCallback(&noUsage), group, all);
    }
    std::vector<uint8_t> file;
    DpCore dp;
};

} // namespace

// The file names context 3, so its items are given by that context's external ids: 100 is item 0,
// 103 is item 3. Group 1 holds item 100 only, and loading it replaces 11 with 22.
TEST(DatapoolValues, LoadsAGroupIntoAContext)
{
    TypeEnv env;
    Loaded m(env);
    DatapoolValueWriter v;
    v.contextId = 3;
    v.group().raw(100, 11).text(101, "hello").u64(102, 0x1122334455667788ull).raw(103, 0);
    v.group().raw(100, 22);
    // Kept in a variable because the value of item 102 is read from these bytes later.
    std::vector<uint8_t> bytes = v.bytes();
    EXPECT_EQ(S::OK, m.load(3, bytes, 0));
    int32_t i = 0;
    EXPECT_EQ(S::OK, readValue(m.dp, 3, 100, KLY_TYPE_INT32, i));
    EXPECT_EQ(11, i);
    std::string s;
    EXPECT_EQ(S::OK, readString(m.dp, 3, 101, s));
    EXPECT_EQ("hello", s);
    uint64_t u = 0;
    EXPECT_EQ(S::OK, readValue(m.dp, 3, 102, KLY_TYPE_UINT64, u));
    EXPECT_EQ(0x1122334455667788ull, u);
    uint32_t r = 0;
    EXPECT_EQ(S::OK, readValue(m.dp, 3, 103, KLY_TYPE_DP_ID, r));
    // A real change: before the load, the reference held 0xFFFFFFFF, so 0 here means item 0.
    EXPECT_EQ(0u, r);
    EXPECT_EQ(S::OK, m.load(3, bytes, 1));
    EXPECT_EQ(S::OK, readValue(m.dp, 3, 100, KLY_TYPE_INT32, i));
    EXPECT_EQ(22, i);
    m.dp.Clear();
}

TEST(DatapoolValues, RefusalsAndSelection)
{
    TypeEnv env;
    Loaded m(env);
    DatapoolValueWriter other;
    // One changed byte is enough to make the file belong to a different declaration.
    other.identity[3] ^= 0xFF;
    other.contextId = 3;
    other.raw(100, 1);
    EXPECT_EQ(S::WrongChecksum, m.load(3, other.bytes()));

    DatapoolValueWriter forNine;
    forNine.contextId = 9;
    forNine.raw(0, 1);
    EXPECT_EQ(S::InvalidContext, m.load(3, forNine.bytes()));
    // Context 4 is not in the declaration at all; the result is the same as for a known context
    // that the file was not made for.
    EXPECT_EQ(S::InvalidContext, m.load(4, forNine.bytes()));

    // Items named by index: item 0 goes to whichever of its contexts is
    // asked for; item 4 (context 9 only) is skipped for context 3.
    DatapoolValueWriter any;
    // No context is set in this file, so the numbers are item numbers. 77 lies past the seven
    // items, and the loads still return OK.
    any.raw(0, 7).raw(4, 5).raw(6, 9).raw(77, 1);
    EXPECT_EQ(S::OK, m.load(9, any.bytes()));
    int32_t i = 0;
    EXPECT_EQ(S::OK, readValue(m.dp, 9 | KlyDpIndexForm, 0, KLY_TYPE_INT32, i));
    EXPECT_EQ(7, i);
    // The index bit is needed here because context 3 has an id map, in which 0 is not an external
    // id.
    EXPECT_EQ(S::OK, readValue(m.dp, 3 | KlyDpIndexForm, 0, KLY_TYPE_INT32, i));
    EXPECT_EQ(0, i);  // the reader side of another context is untouched
    EXPECT_EQ(S::OK, m.load(3, any.bytes()));
    EXPECT_EQ(S::OK, readValue(m.dp, 3 | KlyDpIndexForm, 0, KLY_TYPE_INT32, i));
    EXPECT_EQ(7, i);

    // Without load all only read-only items are taken.
    DatapoolValueWriter some;
    some.contextId = 3;
    some.raw(100, 44).u64(102, 99);
    // Read-only values are read in place: the file outlives its use.
    std::vector<uint8_t> keep = some.bytes();
    EXPECT_EQ(S::OK, m.load(3, keep, 0, false));
    EXPECT_EQ(S::OK, readValue(m.dp, 3, 100, KLY_TYPE_INT32, i));
    // Still the 7 from the previous load: item 100 is not read-only, so the 44 was passed over.
    EXPECT_EQ(7, i);
    uint64_t u = 0;
    EXPECT_EQ(S::OK, readValue(m.dp, 3, 102, KLY_TYPE_UINT64, u));
    EXPECT_EQ(99u, u);

    // A group the file does not have.
    EXPECT_EQ(S::IndexOutOfRange, m.load(3, some.bytes(), 1));
    // Clears the pool while the value bytes still exist. They are declared after m and would
    // otherwise be destroyed before it.
    m.dp.Clear();
}

// Separates two outcomes. Damage to the header or the tables refuses the whole file and leaves the
// cells at their initial values; damage to a single value skips that value, and the load still
// returns OK.
TEST(DatapoolValues, MalformedValueFilesAreRefusedOrSkipped)
{
    TypeEnv env;
    Loaded m(env);
    DatapoolValueWriter v;
    v.contextId = 3;
    v.raw(100, 5).text(101, "abc").u64(102, 1);
    std::vector<uint8_t> good = v.bytes();
    struct Case
    {
        char const* name;
        std::function<void(std::vector<uint8_t>&)> corrupt;
        S expected;
    };
    // Start of the cell table, with 4 bytes per item in the order written: the number 5 itself,
    // then the offset of the text, then the offset of the 64-bit value. The lambdas copy it, so
    // damage to the header cannot change it.
    uint32_t cells = klytest::getU32(good, 100);
    std::vector<Case> cases = {
        {"shorter than the header", [](std::vector<uint8_t>& b) { b.resize(100); klytest::putU32(b, 40, 100); }, S::Unknown},
        {"format identifier", [](std::vector<uint8_t>& b) { b[0] ^= 1; }, S::Unknown},
        {"version", [](std::vector<uint8_t>& b) { klytest::putU32(b, 36, 2); }, S::Unknown},
        {"size word", [](std::vector<uint8_t>& b) { klytest::putU32(b, 40, 1 << 20); }, S::Unknown},
        {"set count", [](std::vector<uint8_t>& b) { klytest::putU32(b, 48, 0x40000000); }, S::IndexOutOfRange},
        {"group start past the tables", [](std::vector<uint8_t>& b) { klytest::putU32(b, klytest::getU32(b, 88), 0x3FFFFFFF); }, S::Unknown},
        {"group count past the tables", [](std::vector<uint8_t>& b) { klytest::putU32(b, klytest::getU32(b, 92), 0xFFFFFFFF); }, S::Unknown},
        {"item table past the file", [](std::vector<uint8_t>& b) { klytest::putU32(b, 96, static_cast<uint32_t>(b.size() - 4)); }, S::Unknown},
        {"cell table past the file", [](std::vector<uint8_t>& b) { klytest::putU32(b, 100, 0xFFFFFFF0u); }, S::Unknown},
        // Values whose data lies outside the file are skipped.
        {"text offset outside", [=](std::vector<uint8_t>& b) { klytest::putU32(b, cells + 4, 0x7FFFFFFF); }, S::OK},
        {"text offset before the file", [=](std::vector<uint8_t>& b) { klytest::putU32(b, cells + 4, 0x80000000u); }, S::OK},
        {"text not terminated", [=](std::vector<uint8_t>& b) {
             // Offsets in cells count from the cell itself, not from the start of the file.
             // Overwriting everything from the text to the end leaves no terminator to find.
             uint32_t at = cells + 4 + klytest::getU32(b, cells + 4);
             for (size_t k = at; k < b.size(); ++k)
                 b[k] = 'x';
         }, S::OK},
        {"64-bit offset at the end", [=](std::vector<uint8_t>& b) {
             // Solves the same rule for a target of size - 4, which leaves 4 bytes where the value
             // needs 8. The start is inside the file, so only a check of the value's end notices.
             klytest::putU32(b, cells + 8, static_cast<uint32_t>(b.size() - (cells + 8) - 4));
         }, S::OK},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bad = good;
        c.corrupt(bad);
        klytest::MemoryBalance balance;
        {
            // Declared after the damaged bytes and so destroyed before them. There is no Clear
            // here: the destructor alone must release everything for the balance to be 0.
            Loaded fresh(env);
            EXPECT_EQ(c.expected, fresh.load(3, bad));
            std::string s;
            EXPECT_EQ(S::OK, readString(fresh.dp, 3, 101, s));
            // Only the 64-bit case leaves the text intact. In the others it is empty, either
            // because the text was skipped or because the file was refused.
            EXPECT_EQ(std::string(c.name).find("64-bit") == 0 ? "abc" : "", s);
            int32_t i = -1;
            EXPECT_EQ(S::OK, readValue(fresh.dp, 3, 100, KLY_TYPE_INT32, i));
            // Item 100 sits in front of the damaged values and still gets its 5 when one of them
            // is skipped. After a refusal it is 0, which shows that nothing was loaded in part.
            EXPECT_EQ(c.expected == S::OK ? 5 : 0, i);
        }
        EXPECT_EQ(0, balance.leaked());
    }
    // The undamaged file loads, so the refusals above come from the damage and not from the file
    // they started with.
    EXPECT_EQ(S::OK, m.load(3, good));
    m.dp.Clear();
}
