// Context lookup, item resolution, reference following and the queries.
#include "dp_test_support.h"

using namespace dptest;

namespace {

// Contexts 1, 2 and 5 (indexes 0, 1, 2); context 5 names items through an
// id map.
struct Model
{
    explicit Model(TypeEnv& env)
    {
        DatapoolDeclarationWriter w;
        w.addContext(1);
        w.addContext(2);
        // Only this context carries a map, and ids and item indexes are separate number spaces:
        // external id 500 leads to item 2 and 501 to item 3. The two map directions are filled
        // independently, and the reverse one covers item 2 only.
        w.addContext(5).idToItem = {{500, 2}, {501, 3}};
        w.contexts[2].itemToId = {{2, 500}};
        // The last two arguments are context indexes, not ids: 0, 1 means read by context 1 and
        // written by context 2. Item 1 therefore belongs to context 2, item 2 to context 5 and
        // item 3 to context 1.
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 1));  // 0: read by 1, written by 2
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 1, 1));  // 1
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 2, 2));  // 2
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 0));  // 3
        // Only item 0 has different reader and writer contexts, and it comes first in the item
        // order.
        w.sharedCount = 1;
        w.withFingerprints = true;
        w.contexts[0].fingerprint = {0x00, 0x1f, 0xa0, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
        file = w.bytes();
        // EXPECT is used because gtest's fatal ASSERT macros do not compile in a constructor; a
        // failed load shows up here and the test body still runs.
        EXPECT_TRUE(dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr));
    }
    // Declared before dp, so the bytes outlive it: members are destroyed in reverse order.
    std::vector<uint8_t> file;
    DpCore dp;
};

} // namespace

TEST(DatapoolResolution, ContextWordAndIdToStatusAndIndex)
{
    TypeEnv env;
    Model m(env);
    struct Case
    {
        unsigned word;
        uint32_t id;
        S status;
        uint32_t item;
        unsigned context;
    };
    // The low byte holds the context id and bit 8 selects the index form, which checks reader and
    // writer during resolution already. Word 0x1FF01 is cut to 0xFF01, which still has low byte 1
    // and bit 8 set, so id 3 is taken as an item index. The zeros in failing rows are fillers.
    Case const cases[] = {
        {0xFFFF, 0, S::InvalidContext, 0, 0},
        {1, 0, S::OK, 0, 0},
        {2, 0, S::OK, 0, 1},
        {7, 0, S::InvalidContext, 0, 0},
        {1, 4, S::NoSuchItem, 0, 0},
        {0x101, 0, S::OK, 0, 0},      // index form: the reader's id
        {0x102, 0, S::OK, 0, 1},      // index form: the writer's id
        {0x102, 3, S::InvalidContext, 0, 0},  // neither reader nor writer
        {0x101, 4, S::NoSuchItem, 0, 0},
        {5, 500, S::OK, 2, 2},
        {5, 501, S::OK, 3, 2},        // resolves; access is checked later
        {5, 2, S::NoSuchItem, 0, 0},  // a valid index that the map lacks
        {0x105, 2, S::OK, 2, 2},      // the index form bypasses the map
        {0x201, 3, S::OK, 3, 0},      // silent access
        {0xC01, 3, S::OK, 3, 0},      // bits above 9 do not name the context
        {0x1FF01, 3, S::OK, 3, 0},    // only 16 bits of the word are kept
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(testing::Message() << std::hex << "word 0x" << c.word << " id " << std::dec << c.id);
        DpReference ref(c.word, c.id);
        // Resolve writes its result into the reference itself, so a row needs a fresh one.
        S st = m.dp.Resolve(ref);
        EXPECT_EQ(c.status, st);
        if (st == S::OK)
        {
            EXPECT_EQ(c.item, ref.item);
            EXPECT_EQ(c.context, ref.contextIndex);
            // The flag bits are gone from the resolved word: 0x201 and 0xC01 both end as 1, 0x105
            // as 5.
            EXPECT_EQ(c.word & 0xFF, ref.contextWord);
        }
    }
    int32_t v;
    // The table shows that id 501 resolves for context 5, but item 3 belongs to context 1 alone,
    // so the refusal comes from the read.
    EXPECT_EQ(S::InvalidContext, readValue(m.dp, 5, 501, KLY_TYPE_INT32, v));
    // Types are compared by id, not by size; uint32 does not fit an int32 item.
    EXPECT_EQ(S::WrongType, readValue(m.dp, 1, 0, KLY_TYPE_UINT32, v));
}

TEST(DatapoolResolution, PairsMustShareTheirContext)
{
    TypeEnv env;
    Model m(env);
    DpReference a(1, 3), b(2, 1);
    // Both references name items their own context may use, so the differing contexts are the sole
    // reason for the refusal. The pair object is a temporary and is gone before the next pair is
    // built.
    EXPECT_EQ(S::InvalidContext, DpCore::LockedReference(m.dp, a, b, 2, 2).status());
    DpReference c(1, 3), d(1, 0);
    EXPECT_EQ(S::OK, DpCore::LockedReference(m.dp, c, d, 2, 2).status());
}

TEST(DatapoolResolution, Fingerprints)
{
    TypeEnv env;
    Model m(env);
    // The text form has two lowercase digits per byte with leading zeros: 0x00 gives 00 and 1
    // gives 01. Upper case and a matching four-byte prefix are both mismatches.
    EXPECT_EQ(S::OK, m.dp.CheckFingerprint(1, "001fa0ff0102030405060708090a0b0c"));
    EXPECT_EQ(S::WrongChecksum, m.dp.CheckFingerprint(1, "001FA0FF0102030405060708090A0B0C"));
    EXPECT_EQ(S::WrongChecksum, m.dp.CheckFingerprint(1, "001fa0ff"));
    EXPECT_EQ(S::InvalidContext, m.dp.CheckFingerprint(0xFFFF, ""));
    uint8_t fp[16];
    ASSERT_EQ(S::OK, m.dp.GetFingerprint(2, fp));
    // The model sets no fingerprint for context 2, so this byte comes from the declaration
    // writer's default.
    EXPECT_EQ(0x20, fp[0]);

    DatapoolDeclarationWriter w;
    w.addContext(1);
    std::vector<uint8_t> file = w.bytes();
    DpCore dp;
    ASSERT_TRUE(dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr));
    // Without fingerprints in the declaration the answer is Unknown, not a mismatch.
    EXPECT_EQ(S::Unknown, dp.CheckFingerprint(1, "00"));
    EXPECT_EQ(S::Unknown, dp.GetFingerprint(1, fp));
}

TEST(DatapoolResolution, EnumerateByRole)
{
    TypeEnv env;
    Model m(env);
    std::vector<std::pair<unsigned, unsigned>> got;
    auto cb = [&got](unsigned word, unsigned item) { got.emplace_back(word, item); };
    EXPECT_EQ(S::OK, m.dp.Enumerate(1, true, false, DpCore::EnumerateCallback::fromCallable(cb)));
    // The reported words are in index form, 0x100 plus the context id, so a pair can go straight
    // into a DpReference. Items arrive in ascending order.
    EXPECT_EQ((std::vector<std::pair<unsigned, unsigned>>{{0x101, 0}, {0x101, 3}}), got);
    got.clear();
    EXPECT_EQ(S::OK, m.dp.Enumerate(2, false, true, DpCore::EnumerateCallback::fromCallable(cb)));
    // Context 2 writes items 0 and 1; item 0 is listed although context 1 reads it.
    EXPECT_EQ((std::vector<std::pair<unsigned, unsigned>>{{0x102, 0}, {0x102, 1}}), got);
}

namespace {

// Items 0 to 20 are item references (class type int32), item 21 an int32
// holding 77; item k refers to item k + 1.
struct Chain
{
    explicit Chain(TypeEnv& env)
    {
        DatapoolDeclarationWriter w;
        w.addContext(1);
        uint16_t ref = w.addClass(KLY_TYPE_INT32, DpCore::KindItemRef, 0, 0);
        uint16_t num = w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 0);
        // This 22 is a type id. That the list also ends up as item 22 is a coincidence of the two
        // number spaces.
        uint16_t list = w.addClass(22, DpCore::KindList, 0, 0);
        uint16_t elem = w.addClass(KLY_TYPE_INT32, DpCore::KindElementRefItem, 0, 0);
        uint16_t konst = w.addClass(KLY_TYPE_INT32, DpCore::KindElementRefConst, 0, 0);
        for (int k = 0; k < 21; ++k)
            w.addItem(ref);
        w.addItem(num);    // 21
        w.addItem(list);   // 22
        w.addItem(num);    // 23: index item
        w.addItem(elem);   // 24: (22, 23)
        w.addItem(konst);  // 25: (22, 4)
        file = w.bytes();
        EXPECT_TRUE(dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr));
        // A reference may point at another reference as long as the class type matches, which is
        // int32 along the whole chain.
        for (uint32_t k = 0; k < 21; ++k)
            EXPECT_EQ(S::OK, writeValue(dp, 1, k, KLY_TYPE_DP_ID, k + 1));
        EXPECT_EQ(S::OK, writeValue(dp, 1, 21, KLY_TYPE_INT32, int32_t(77)));
    }
    std::vector<uint8_t> file;
    DpCore dp;
};

} // namespace

TEST(DatapoolResolution, TwentyHopsResolveAndTwentyOneLoop)
{
    TypeEnv env;
    Chain c(env);
    int32_t v = 0;
    EXPECT_EQ(S::OK, readValue(c.dp, 1, 1, KLY_TYPE_INT32, v, 2));
    EXPECT_EQ(77, v);
    // Item 1 reaches item 21 in 20 hops, item 0 needs 21. The limit counts hops: this chain has no
    // cycle and still reports RoutingLoop.
    EXPECT_EQ(S::RoutingLoop, readValue(c.dp, 1, 0, KLY_TYPE_INT32, v, 2));
    // Mode 0 takes the reference itself.
    uint32_t r = 0;
    EXPECT_EQ(S::OK, readValue(c.dp, 1, 0, KLY_TYPE_DP_ID, r, 0));
    EXPECT_EQ(1u, r);
    // A reference that names nothing.
    DpReference ref(1, 20);
    DpCore::LockedReference held(c.dp, ref, 0);
    ASSERT_EQ(S::OK, held.status());
    uint32_t none = 0xFFFFFFFFu;
    EXPECT_EQ(S::InvalidItem, c.dp.WriteValue(ref, KLY_TYPE_DP_ID, &none, 4));
}

TEST(DatapoolResolution, ElementReferencesThroughIndexItems)
{
    TypeEnv env;
    Chain c(env);
    uint32_t pair[2] = {22, 23};
    DpReference w(1, 24);
    // Mode 0 addresses item 24 itself; a following mode would act on what it refers to. The pair
    // is list item first, index item second.
    ASSERT_EQ(S::OK, locked(c.dp, w, 0, [&](DpReference& r) { return c.dp.WriteValue(r, 45, pair, 8); }));
    ASSERT_EQ(S::OK, writeValue(c.dp, 1, 23, KLY_TYPE_INT32, int32_t(3)));
    DpReference ref(1, 24);
    {
        // The lock rewrites ref to the final target. The inner scope releases it before the next
        // writeValue, which takes the lock of the same context.
        DpCore::LockedReference held(c.dp, ref, 2);
        ASSERT_EQ(S::OK, held.status());
        EXPECT_EQ(22u, ref.item);
        EXPECT_EQ(3u, ref.element);
    }

    // Item 24 stays as it is; the index is read from item 23 when the reference is followed, so a
    // change there is enough to make locking fail.
    ASSERT_EQ(S::OK, writeValue(c.dp, 1, 23, KLY_TYPE_INT32, int32_t(-1)));
    DpReference neg(1, 24);
    EXPECT_EQ(S::IndexOutOfRange, DpCore::LockedReference(c.dp, neg, 2).status());

    // A constant element reference; naming an element of it is refused.
    uint32_t k[2] = {22, 4};
    DpReference wk(1, 25);
    ASSERT_EQ(S::OK, locked(c.dp, wk, 0, [&](DpReference& r) { return c.dp.WriteValue(r, 44, k, 8); }));
    DpReference rk(1, 25);
    {
        DpCore::LockedReference held(c.dp, rk, 2);
        ASSERT_EQ(S::OK, held.status());
        EXPECT_EQ(22u, rk.item);
        EXPECT_EQ(4u, rk.element);
    }
    // The third argument names an element of item 25, which is a single reference and has none.
    DpReference bad(1, 25, 0);
    EXPECT_EQ(S::WrongType, DpCore::LockedReference(c.dp, bad, 2).status());
    c.dp.Clear();
}

TEST(DatapoolResolution, GetTypeAsSuchAndAsReferenced)
{
    TypeEnv env;
    Chain c(env);
    struct Case
    {
        uint32_t item;
        uint32_t element;
        bool asSuch;
        S status;
        unsigned type;
    };
    // Items 24 and 25 hold no pair here, so their types come from the class and not from a value.
    // For list 22, naming element 0 gives the element type 7 and the whole item gives the list
    // type 22. A scalar has no elements, hence Unknown for item 21.
    Case const cases[] = {
        {0, DpReference::WholeItem, true, S::OK, 30},
        {0, DpReference::WholeItem, false, S::OK, 7},
        {24, DpReference::WholeItem, true, S::OK, 45},
        {25, DpReference::WholeItem, true, S::OK, 44},
        {22, 0, false, S::OK, 7},
        {22, DpReference::WholeItem, false, S::OK, 22},
        {21, 0, false, S::Unknown, 0},
    };
    for (Case const& k : cases)
    {
        SCOPED_TRACE(k.item);
        DpReference ref(1, k.item, k.element);
        unsigned type = 0;
        EXPECT_EQ(k.status,
                  locked(c.dp, ref, 0, [&](DpReference& r) { return c.dp.GetType(r, k.asSuch, type); }));
        if (k.status == S::OK)
        {
            EXPECT_EQ(k.type, type);
        }
    }
}
