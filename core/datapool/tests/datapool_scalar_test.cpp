// Typed storage of scalar and reference items: reads, writes with change
// detection, loads, copy-on-write, scripts and assignment.
#include "dp_test_support.h"

#include <cmath>
#include <limits>
#include <map>

#include "KlyTestMemory.h"

using namespace dptest;

namespace {

unsigned const R = 1;  // reader context id (index 0)
unsigned const W = 2;  // writer context id (index 1)

// The values are item indexes, so their order must match the addItem calls in Model one to one.
// Inserting an item in only one of the two places shifts the items behind it.
enum Item : uint32_t
{
    iBool, iU8, iI16, iI32, iFloat, iU64, iDouble, iString, iImage, iData, iFn,  // shared
    iRef, iTarget, iElem, iIndex16, iList, iRoU64, iRoString, iOther, iLocalFn, iAlias, iI16b,
    iCount
};

struct Model
{
    explicit Model(TypeEnv& env)
    {
        DatapoolDeclarationWriter w;
        w.addContext(R);
        w.addContext(W);
        // Reader index 0, writer index 1: context R reads what context W writes, after a commit
        // and an update.
        auto shared = [&](unsigned type) { w.addItem(w.addClass(type, DpCore::KindScalar, 0, 1)); };
        shared(KLY_TYPE_BOOL);
        shared(KLY_TYPE_UINT8);
        shared(KLY_TYPE_INT16);
        shared(KLY_TYPE_INT32);
        shared(KLY_TYPE_FLOAT);
        shared(KLY_TYPE_UINT64);
        shared(KLY_TYPE_DOUBLE);
        shared(KLY_TYPE_STRING);
        shared(KLY_TYPE_IMAGE);
        shared(KLY_TYPE_DATA);
        shared(env.functionId);
        // iRef is the first item that is not shared, so its value, 11, is also the number of
        // shared items. A new shared item has to go in before it.
        w.sharedCount = iRef;
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindItemRef, 0, 0));
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 0));
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindElementRefItem, 0, 0));
        w.addItem(w.addClass(KLY_TYPE_INT16, DpCore::KindScalar, 0, 0));
        w.addItem(w.addClass(22, DpCore::KindList, 0, 0));
        // The trailing 1 makes the class read-only: WriteValue and Assign refuse it, while
        // LoadValues can still fill it.
        w.addItem(w.addClass(KLY_TYPE_UINT64, DpCore::KindScalar, 0, 0, 1));
        w.addItem(w.addClass(KLY_TYPE_STRING, DpCore::KindScalar, 0, 0, 1));
        // Belongs to context W alone and serves as the item that R may not touch.
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 1, 1));
        w.addItem(w.addClass(env.functionId, DpCore::KindScalar, 0, 0));
        w.addItem(w.addClass(env.aliasId, DpCore::KindScalar, 0, 0));
        w.addItem(w.addClass(KLY_TYPE_INT16, DpCore::KindScalar, 0, 0));
        file = w.bytes();
        EXPECT_TRUE(dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &env.tm, nullptr));
    }
    // Whether the writer's last writes marked the item changed; clears the
    // mark by committing.
    bool changed(uint32_t item)
    {
        // The mark has to be read before the commit clears it. The test access takes the context
        // index, 1 for W, while Commit and Update take ids. As the call also publishes the value
        // to R, it can be asked only once per write.
        bool c = (DpCoreTestAccess::sideFlags(dp, 1, item) & DpCore::FlagChanged) != 0;
        dp.Commit(W);
        dp.Update(R);
        return c;
    }
    std::vector<uint8_t> file;
    DpCore dp;
};

} // namespace

TEST(DatapoolScalar, NumbersRoundTripPerFamily)
{
    TypeEnv env;
    Model m(env);
    uint8_t u8 = 200;
    int16_t i16 = -1234;
    int32_t i32 = -7;
    float f = 1.5f;
    // Eight different bytes, so a truncated or reordered copy would not compare equal.
    uint64_t u64 = 0x0102030405060708ull;
    double d = -2.25;
    EXPECT_EQ(S::OK, writeValue(m.dp, W, iU8, KLY_TYPE_UINT8, u8));
    EXPECT_EQ(S::OK, writeValue(m.dp, W, iI16, KLY_TYPE_INT16, i16));
    EXPECT_EQ(S::OK, writeValue(m.dp, W, iI32, KLY_TYPE_INT32, i32));
    EXPECT_EQ(S::OK, writeValue(m.dp, W, iFloat, KLY_TYPE_FLOAT, f));
    EXPECT_EQ(S::OK, writeValue(m.dp, W, iU64, KLY_TYPE_UINT64, u64));
    EXPECT_EQ(S::OK, writeValue(m.dp, W, iDouble, KLY_TYPE_DOUBLE, d));
    uint8_t ru8 = 0;
    int16_t ri16 = 0;
    int32_t ri32 = 0;
    float rf = 0;
    uint64_t ru64 = 0;
    double rd = 0;
    // W reads its own side, where its writes are visible without a commit.
    EXPECT_EQ(S::OK, readValue(m.dp, W, iU8, KLY_TYPE_UINT8, ru8));
    EXPECT_EQ(S::OK, readValue(m.dp, W, iI16, KLY_TYPE_INT16, ri16));
    EXPECT_EQ(S::OK, readValue(m.dp, W, iI32, KLY_TYPE_INT32, ri32));
    EXPECT_EQ(S::OK, readValue(m.dp, W, iFloat, KLY_TYPE_FLOAT, rf));
    EXPECT_EQ(S::OK, readValue(m.dp, W, iU64, KLY_TYPE_UINT64, ru64));
    EXPECT_EQ(S::OK, readValue(m.dp, W, iDouble, KLY_TYPE_DOUBLE, rd));
    EXPECT_EQ(u8, ru8);
    EXPECT_EQ(i16, ri16);
    EXPECT_EQ(i32, ri32);
    EXPECT_EQ(f, rf);
    EXPECT_EQ(u64, ru64);
    EXPECT_EQ(d, rd);
    // The reader has not seen any of it yet.
    EXPECT_EQ(S::OK, readValue(m.dp, R, iI32, KLY_TYPE_INT32, ri32));
    // ri32 still held -7 from the read on the writer side, so the 0 really comes from the reader's
    // cell.
    EXPECT_EQ(0, ri32);
    // A 64-bit item has no default value: until a first value is stored there is nothing to read,
    // unlike the int32 item, which starts as 0.
    EXPECT_EQ(S::DataMiss, readValue(m.dp, R, iU64, KLY_TYPE_UINT64, ru64));
    // A model alias is its own type id but stores like int32.
    EXPECT_EQ(S::OK, writeValue(m.dp, R, iAlias, env.aliasId, int32_t(9)));
    EXPECT_EQ(S::WrongType, writeValue(m.dp, R, iAlias, KLY_TYPE_INT32, int32_t(9)));
    m.dp.Clear();
}

TEST(DatapoolScalar, ArgumentChecks)
{
    TypeEnv env;
    Model m(env);
    struct Case
    {
        char const* name;
        uint32_t item;
        unsigned type;
        unsigned size;
        bool null;
        S status;
    };
    // A row is run as a read and as a write with the same expected status. The null row passes the
    // correct type and size, so that the pointer alone is at fault. Four bytes would do for an
    // item reference, but an element reference is a pair of 32-bit words and needs eight.
    Case const cases[] = {
        {"wrong type id", iI32, KLY_TYPE_UINT32, 4, false, S::WrongType},
        {"short buffer 32", iI32, KLY_TYPE_INT32, 3, false, S::InvalidBuffer},
        {"short buffer 16", iI16, KLY_TYPE_INT16, 1, false, S::InvalidBuffer},
        {"short buffer 64", iU64, KLY_TYPE_UINT64, 7, false, S::InvalidBuffer},
        {"empty buffer 8", iU8, KLY_TYPE_UINT8, 0, false, S::InvalidBuffer},
        {"null buffer", iI32, KLY_TYPE_INT32, 4, true, S::InvalidBuffer},
        {"reference size", iRef, KLY_TYPE_DP_ID, 3, false, S::InvalidBuffer},
        {"element reference size", iElem, 45, 4, false, S::InvalidBuffer},
        {"reference wrong type", iRef, KLY_TYPE_INT32, 4, false, S::WrongType},
        {"list as a whole", iList, 22, 8, false, S::WrongType},
        {"data family", iData, KLY_TYPE_DATA, 8, false, S::Unknown},
        {"other context", iOther, KLY_TYPE_INT32, 4, false, S::InvalidContext},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        uint8_t buffer[8] = {1, 0, 0, 0, 0, 0, 0, 0};
        // Locking resolves a reference in place, so the read and the write start from separate
        // ones.
        DpReference r1(R, c.item), r2(R, c.item);
        EXPECT_EQ(c.status, locked(m.dp, r1, 0, [&](DpReference& r) {
                      return m.dp.ReadValue(r, c.type, c.null ? nullptr : buffer, c.size);
                  }));
        EXPECT_EQ(c.status, locked(m.dp, r2, 0, [&](DpReference& r) {
                      return m.dp.WriteValue(r, c.type, c.null ? nullptr : buffer, c.size);
                  }));
    }
    // Type, size and context are right here, which leaves the read-only class as the reason.
    EXPECT_EQ(S::ReadOnly, writeValue(m.dp, R, iRoU64, KLY_TYPE_UINT64, uint64_t(1)));
}

TEST(DatapoolScalar, ChangeDetectionIsBitForBit)
{
    TypeEnv env;
    Model m(env);
    float nan = std::numeric_limits<float>::quiet_NaN();
    float otherNan;
    // A NaN whose lowest bit is set. Copying the pattern with memcpy avoids reading an integer
    // object through a float pointer.
    uint32_t bits = 0x7fc00001u;
    memcpy(&otherNan, &bits, 4);
    struct Step
    {
        char const* name;
        float value;
        bool changed;
    };
    // A row is compared with the value of the row before it, so the order matters. Comparing with
    // == would fail both ways: 0.0 == -0.0 would miss a change, and a NaN never equals itself, so
    // storing the same one again would count as a change.
    Step const steps[] = {
        {"0.0 over the initial 0.0", 0.0f, false},
        {"-0.0 over 0.0", -0.0f, true},
        {"-0.0 again", -0.0f, false},
        {"0.0 over -0.0", 0.0f, true},
        {"a NaN", nan, true},
        {"the same NaN", nan, false},
        {"another NaN pattern", otherNan, true},
    };
    for (Step const& s : steps)
    {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(S::OK, writeValue(m.dp, W, iFloat, KLY_TYPE_FLOAT, s.value));
        // The helper commits, so the next row starts without the mark.
        EXPECT_EQ(s.changed, m.changed(iFloat));
    }
    double dz = 0.0, dn = -0.0;
    EXPECT_EQ(S::OK, writeValue(m.dp, W, iDouble, KLY_TYPE_DOUBLE, dz));
    // The float item took 0.0 as no change because its cell starts as zero. The double item starts
    // without a value, so even 0.0 is new.
    EXPECT_TRUE(m.changed(iDouble));  // the first 64-bit value is a change
    EXPECT_EQ(S::OK, writeValue(m.dp, W, iDouble, KLY_TYPE_DOUBLE, dn));
    // The two zeros differ in the sign bit alone.
    EXPECT_TRUE(m.changed(iDouble));
    EXPECT_EQ(S::OK, writeValue(m.dp, W, iDouble, KLY_TYPE_DOUBLE, dn));
    EXPECT_FALSE(m.changed(iDouble));

    EXPECT_EQ(S::OK, writeString(m.dp, W, iString, "text"));
    // Writing an equal value must not take back the mark that the first write set.
    EXPECT_EQ(S::OK, writeString(m.dp, W, iString, "text"));
    EXPECT_TRUE(m.changed(iString));
    EXPECT_EQ(S::OK, writeString(m.dp, W, iString, "text"));
    // The first text was committed by the previous check, so this write meets equal content.
    EXPECT_FALSE(m.changed(iString));

    // bool: any nonzero byte stores 1, and 1 over 1 is no change.
    EXPECT_EQ(S::OK, writeValue(m.dp, W, iBool, KLY_TYPE_BOOL, uint8_t(5)));
    EXPECT_TRUE(m.changed(iBool));
    EXPECT_EQ(S::OK, writeValue(m.dp, W, iBool, KLY_TYPE_BOOL, uint8_t(1)));
    EXPECT_FALSE(m.changed(iBool));
    // Starts at a value that is neither 0 nor 1, so a read that stored nothing would be noticed.
    // The earlier checks have already carried the 1 over to R.
    uint8_t b = 9;
    EXPECT_EQ(S::OK, readValue(m.dp, R, iBool, KLY_TYPE_BOOL, b));
    EXPECT_EQ(1, b);
    m.dp.Clear();
}

TEST(DatapoolScalar, StringForms)
{
    TypeEnv env;
    Model m(env);
    DpReference w(W, iString);
    char const text[5] = {'a', 'b', 'c', 'd', 'e'};  // not terminated
    // The size gives the length, so exactly three of the five characters are stored and no
    // terminator is needed in the source.
    EXPECT_EQ(S::OK, locked(m.dp, w, 0, [&](DpReference& r) { return m.dp.WriteValue(r, KLY_TYPE_STRING, text, 3); }));
    char out[8] = {0};
    DpReference rd(W, iString);
    EXPECT_EQ(S::OK, locked(m.dp, rd, 0, [&](DpReference& r) { return m.dp.ReadValue(r, KLY_TYPE_STRING, out, 8); }));
    EXPECT_STREQ("abc", out);
    unsigned size = 0;
    DpReference sz(W, iString);
    EXPECT_EQ(S::OK, locked(m.dp, sz, 0, [&](DpReference& r) { return m.dp.GetSize(r, KLY_TYPE_STRING, size); }));
    // The reported size includes the terminator: 3 characters plus 1. It is the buffer size to ask
    // for, not the length that was written.
    EXPECT_EQ(4u, size);
    m.dp.Clear();
}

TEST(DatapoolScalar, ObservationMarks)
{
    TypeEnv env;
    Model m(env);
    int32_t v;
    // The silent bit is part of the context word. This read must come before the plain read of the
    // same item at the end, because that one sets the mark.
    EXPECT_EQ(S::OK, readValue(m.dp, R | KlyDpSilent, iTarget, KLY_TYPE_INT32, v));
    EXPECT_EQ(0, DpCoreTestAccess::sideFlags(m.dp, 0, iTarget) & DpCore::FlagObserved);
    unsigned size;
    DpReference sz(R, iString);
    // Asking for the size does not count as observing the item.
    EXPECT_EQ(S::OK, locked(m.dp, sz, 0, [&](DpReference& r) { return m.dp.GetSize(r, KLY_TYPE_STRING, size); }));
    EXPECT_EQ(0, DpCoreTestAccess::sideFlags(m.dp, 0, iString) & DpCore::FlagObserved);
    uint64_t u;
    EXPECT_EQ(S::DataMiss, readValue(m.dp, R, iU64, KLY_TYPE_UINT64, u));
    EXPECT_NE(0, DpCoreTestAccess::sideFlags(m.dp, 0, iU64) & DpCore::FlagObserved);  // marked after a miss too
    EXPECT_EQ(S::OK, readValue(m.dp, R, iTarget, KLY_TYPE_INT32, v));
    EXPECT_NE(0, DpCoreTestAccess::sideFlags(m.dp, 0, iTarget) & DpCore::FlagObserved);
}

TEST(DatapoolScalar, ReferenceValidation)
{
    TypeEnv env;
    Model m(env);
    uint32_t r = 0;
    EXPECT_EQ(S::OK, readValue(m.dp, R, iRef, KLY_TYPE_DP_ID, r));
    // A reference that was never set reads as this value. Writing the value is refused, so it
    // cannot be used to reset a reference.
    EXPECT_EQ(0xFFFFFFFFu, r);
    struct Case
    {
        char const* name;
        uint32_t value;
        S status;
    };
    // iRef's class type is int32. iCount is the first index behind the last item. iOther has the
    // right type but belongs to W, while the shared iI32 is accepted because R is its reader.
    Case const cases[] = {
        {"itself", iRef, S::InvalidItem},
        {"past the items", iCount, S::InvalidItem},
        {"another type", iI16, S::InvalidItem},
        {"another context", iOther, S::InvalidItem},
        {"a fitting item", iTarget, S::OK},
        {"a shared int32", iI32, S::OK},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.status, writeValue(m.dp, R, iRef, KLY_TYPE_DP_ID, c.value));
    }
    EXPECT_EQ(S::OK, readValue(m.dp, R, iRef, KLY_TYPE_DP_ID, r));
    // The last accepted row is what remains stored.
    EXPECT_EQ(uint32_t(iI32), r);

    // Kind 9: the list must list the class's type, the index item be int32.
    struct Pair
    {
        char const* name;
        uint32_t list;
        uint32_t index;
        S status;
    };
    // iElem has class type int32 as well, but it is itself a reference and not an int32 number, so
    // it cannot serve as the index item.
    Pair const pairs[] = {
        {"index item of int16", iList, iIndex16, S::InvalidItem},
        {"not a list", iTarget, iTarget, S::InvalidItem},
        {"index item is itself", iList, iElem, S::InvalidItem},
        {"fitting", iList, iTarget, S::OK},
    };
    for (Pair const& p : pairs)
    {
        SCOPED_TRACE(p.name);
        // The order is list first, index item second; the read below returns the pair the same
        // way.
        uint32_t words[2] = {p.list, p.index};
        DpReference ref(R, iElem);
        EXPECT_EQ(p.status, locked(m.dp, ref, 0, [&](DpReference& x) { return m.dp.WriteValue(x, 45, words, 8); }));
    }
    uint32_t got[2] = {0, 0};
    DpReference rd(R, iElem);
    EXPECT_EQ(S::OK, locked(m.dp, rd, 0, [&](DpReference& x) { return m.dp.ReadValue(x, 45, got, 8); }));
    EXPECT_EQ(uint32_t(iList), got[0]);
    EXPECT_EQ(uint32_t(iTarget), got[1]);
    m.dp.Clear();
}

TEST(DatapoolScalar, OutOfMemoryKeepsTheOldValue)
{
    TypeEnv env;
    Model m(env);
    ASSERT_EQ(S::OK, writeValue(m.dp, R, iU64, KLY_TYPE_UINT64, uint64_t(5)));
    ASSERT_EQ(S::OK, writeString(m.dp, R, iString, "old"));
    // The writer side starts empty: a first 64-bit value needs a block.
    {
        // Built before allocations start to fail, so that only the datapool's own allocation is
        // put to the test.
        kly::container::String fresh("new");
        DpReference ref(R, iString);
        // Works until the end of the block. The checks behind it need memory again, for the
        // std::string among others.
        klytest::FailAfter fail(0);
        EXPECT_EQ(S::OutOfMemory, writeValue(m.dp, W, iU64, KLY_TYPE_UINT64, uint64_t(6)));
        EXPECT_EQ(S::OutOfMemory,
                  locked(m.dp, ref, 0, [&](DpReference& r) { return m.dp.WriteObject(r, KLY_TYPE_STRING, &fresh); }));
    }
    uint64_t u = 0;
    // A failed first write leaves no trace: the cell is still empty and is not marked changed, so
    // a commit would have nothing to publish.
    EXPECT_EQ(S::DataMiss, readValue(m.dp, W, iU64, KLY_TYPE_UINT64, u));
    EXPECT_EQ(0, DpCoreTestAccess::sideFlags(m.dp, 1, iU64) & DpCore::FlagChanged);
    std::string s;
    EXPECT_EQ(S::OK, readString(m.dp, R, iString, s));
    EXPECT_EQ("old", s);

    // After an exchange the copy-on-write step needs memory as well.
    ASSERT_EQ(S::OK, writeValue(m.dp, W, iU64, KLY_TYPE_UINT64, uint64_t(7)));
    m.dp.Commit(W);
    m.dp.Update(R);
    {
        klytest::FailAfter fail(0);
        // After the exchange both sides hold 7, and the writer needs memory of its own before it
        // can change it. Writing in place would alter the other side's value too. The same holds
        // for the reader in the next call.
        EXPECT_EQ(S::OutOfMemory, writeValue(m.dp, W, iU64, KLY_TYPE_UINT64, uint64_t(8)));
        EXPECT_EQ(S::OutOfMemory, writeValue(m.dp, R, iU64, KLY_TYPE_UINT64, uint64_t(9)));
    }
    EXPECT_EQ(S::OK, readValue(m.dp, W, iU64, KLY_TYPE_UINT64, u));
    EXPECT_EQ(7u, u);
    EXPECT_EQ(S::OK, readValue(m.dp, R, iU64, KLY_TYPE_UINT64, u));
    // The update replaced the 5 that R had written at the start, and the failed write of 9 did not
    // get through.
    EXPECT_EQ(7u, u);
    m.dp.Clear();
}

TEST(DatapoolScalar, ResourcesHoldOneReferencePerCell)
{
    TypeEnv env;
    // Created after env and before the model, so what env allocated earlier stays out of the
    // balance.
    klytest::MemoryBalance balance;
    {
        // The block ends the model and both handles before the final counts. There is no Clear
        // here on purpose of the check: the destructor alone has to give everything back.
        Model m(env);
        {
            // A handle read from an image that holds no resource yet releases
            // what it was given: the null resource's reference balances.
            KlyResourceHandle empty;
            DpReference rd(R, iImage);
            ASSERT_EQ(S::OK, locked(m.dp, rd, 0, [&](DpReference& r) { return m.dp.ReadObject(r, KLY_TYPE_IMAGE, &empty); }));
            EXPECT_EQ(0u, empty.getValue());
        }
        // Asked right after the empty handle is gone, so a surplus release is caught before a real
        // resource is involved.
        EXPECT_FALSE(env.resources.overReleased());
        KlyResourceHandle h;
        h.reset(env.resources.getResource(4), &env.resources);  // value 1004
        DpReference w(W, iImage);
        ASSERT_EQ(S::OK, locked(m.dp, w, 0, [&](DpReference& r) { return m.dp.WriteObject(r, KLY_TYPE_IMAGE, &h); }));
        // One reference is held by h and one by the writer's cell.
        EXPECT_EQ(2, env.resources.refs(1004));
        DpReference again(W, iImage);
        ASSERT_EQ(S::OK, locked(m.dp, again, 0, [&](DpReference& r) { return m.dp.WriteObject(r, KLY_TYPE_IMAGE, &h); }));
        EXPECT_EQ(2, env.resources.refs(1004));  // the same resource: no change
        m.dp.Commit(W);
        EXPECT_EQ(3, env.resources.refs(1004));  // writer cell and shared cell
        m.dp.Update(R);
        // The count stays at 3 because the shared cell gives up its reference: now h, the writer's
        // cell and the reader's cell hold one.
        EXPECT_EQ(3, env.resources.refs(1004));  // moved into the reader cell
        KlyResourceHandle got;
        DpReference rd(R, iImage);
        ASSERT_EQ(S::OK, locked(m.dp, rd, 0, [&](DpReference& r) { return m.dp.ReadObject(r, KLY_TYPE_IMAGE, &got); }));
        EXPECT_EQ(1004u, got.getValue());
        // The handle that was read out owns a reference of its own, the fourth.
        EXPECT_EQ(4, env.resources.refs(1004));
    }
    EXPECT_EQ(0, env.resources.outstanding());
    EXPECT_FALSE(env.resources.overReleased());
    EXPECT_EQ(0, balance.leaked());
}

namespace {

// Runs scripts by reading an item of its own context: that only works when
// the datapool released the context mutex around the script.
struct ReadingScripts : FakeCoreContext
{
    ReadingScripts(KlyTypeManager& types, DpCore& dp) : FakeCoreContext(types)
    {
        // The lambda captures this and dp by reference, so the object must stay where it was built
        // and dp must outlive its use.
        script = [this, &dp](std::vector<uint8_t> const&, KlyParameterStackImpl&) {
            int32_t v = 0;
            // The read comes first, so a failed read makes the script fail even when result is
            // true. As result is looked up at call time, a test can switch it between runs.
            return readValue(dp, R, iTarget, KLY_TYPE_INT32, v) == S::OK && result;
        };
    }
    bool result = true;
};

} // namespace

TEST(DatapoolScalar, ScriptsOfFunctionTypedItems)
{
    TypeEnv env;
    Model m(env);
    ReadingScripts scripts(env.tm, m.dp);
    DpReference ex(R, iLocalFn);
    EXPECT_EQ(S::Unknown, locked(m.dp, ex, 0, [&](DpReference& r) { return m.dp.Execute(r, env.functionId); }));
    ASSERT_EQ(S::OK, m.dp.SetScriptContext(R, &scripts));
    DpReference ex2(R, iLocalFn);
    // With a context set there is still no loaded value for the item, which also gives Unknown.
    // This differs from iFn below, whose loaded script is empty and gives NoScript.
    EXPECT_EQ(S::Unknown, locked(m.dp, ex2, 0, [&](DpReference& r) { return m.dp.Execute(r, env.functionId); }));

    DatapoolValueWriter v;
    v.contextId = R;
    v.script(iLocalFn, {7, 8, 9}).script(iFn, {});
    std::vector<uint8_t> values = v.bytes();
    std::vector<std::pair<unsigned, int>> usage;
    auto onUsage = [&usage](unsigned file, int change) { usage.emplace_back(file, change); };
    ASSERT_EQ(S::OK, m.dp.LoadValues(R, values.data(), static_cast<uint32_t>(values.size()), 2,
                                     DpCore::FileUsageCallback::fromCallable(onUsage), 0, true));
    // The callback gets the file number passed to LoadValues and +1 for a value that refers to the
    // file. The empty script counts as well.
    EXPECT_EQ((std::vector<std::pair<unsigned, int>>{{2, 1}, {2, 1}}), usage);
    struct Case
    {
        uint32_t item;
        unsigned type;
        bool result;
        S status;
    };
    // Only the first two rows reach the script; a script returning false is reported as Unknown.
    // The last row names the item's true type and is refused because int32 is not a function type.
    Case const cases[] = {
        {iLocalFn, env.functionId, true, S::OK},
        {iLocalFn, env.functionId, false, S::Unknown},
        {iFn, env.functionId, true, S::NoScript},
        {iLocalFn, KLY_TYPE_INT32, true, S::WrongType},
        {iTarget, KLY_TYPE_INT32, true, S::WrongType},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.item);
        scripts.result = c.result;
        DpReference ref(R, c.item);
        EXPECT_EQ(c.status, locked(m.dp, ref, 0, [&](DpReference& r) { return m.dp.Execute(r, c.type); }));
    }
    // Two calls for five rows: the type mismatches and the empty script were turned away before
    // the script context was asked.
    ASSERT_EQ(2u, scripts.calls.size());
    EXPECT_EQ((std::vector<uint8_t>{7, 8, 9}), scripts.calls[0]);
    // Every script gets a placeholder resolver; it knows no placeholder and
    // says nothing about it.
    ASSERT_EQ(2u, scripts.resolvers.size());
    {
        ReportCapture reports;
        // These pointers were collected during runs that have already ended, so a resolver has to
        // stay valid after its script returns.
        for (KlyPlaceholderResolver* resolver : scripts.resolvers)
        {
            ASSERT_NE(nullptr, resolver);
            for (uint32_t id : {0u, 1u, 0xFFFFFFFFu})
                EXPECT_FALSE(resolver->resolvePlaceholder(id, scripts.operandStack()));
        }
        EXPECT_EQ(0u, scripts.operandStack().GetLength());
        EXPECT_TRUE(reports.texts().empty());
    }
    usage.clear();
    // Clear reports the releases through the callback given to LoadValues, which captures usage by
    // reference. It has to run here, because m was declared first and is destroyed after usage and
    // onUsage are gone.
    m.dp.Clear();
    EXPECT_EQ((std::vector<std::pair<unsigned, int>>{{2, -1}, {2, -1}}), usage);
}

TEST(DatapoolScalar, ReadOnlyValuesReferToTheirFile)
{
    TypeEnv env;
    Model m(env);
    // Sums the changes per file, so an entry is the number of values that still refer to that
    // file.
    std::map<unsigned, int> uses;
    auto onUsage = [&uses](unsigned file, int change) { uses[file] += change; };
    auto usage = DpCore::FileUsageCallback::fromCallable(onUsage);
    DatapoolValueWriter a;
    a.contextId = R;
    a.u64(iRoU64, 42).text(iRoString, "fixed");
    // Two buffers with equal content at different addresses, so a load can change where the cells
    // point without changing a value.
    std::vector<uint8_t> fa = a.bytes(), fb = a.bytes();
    ASSERT_EQ(S::OK, m.dp.LoadValues(R, fa.data(), static_cast<uint32_t>(fa.size()), 0, usage, 0, false));
    EXPECT_EQ(2, uses[0]);
    uint64_t u = 0;
    // This read and the string read below also mark the items as observed; without them the
    // missing notification further down would prove nothing.
    EXPECT_EQ(S::OK, readValue(m.dp, R, iRoU64, KLY_TYPE_UINT64, u));
    EXPECT_EQ(42u, u);
    std::string s;
    EXPECT_EQ(S::OK, readString(m.dp, R, iRoString, s));
    EXPECT_EQ("fixed", s);
    // The same values from another file: the cells move, and as nothing
    // changed the observed items are not notified.
    ASSERT_EQ(S::OK, m.dp.LoadValues(R, fb.data(), static_cast<uint32_t>(fb.size()), 1, usage, 0, false));
    // Two uses were added by the first load and two taken back by the second, so file 0 is no
    // longer needed by the datapool.
    EXPECT_EQ(0, uses[0]);
    EXPECT_EQ(2, uses[1]);
    EXPECT_EQ(1, DpCoreTestAccess::sourceFile(m.dp, 0, iRoU64));
    EXPECT_EQ(0, DpCoreTestAccess::sideFlags(m.dp, 0, iRoU64) & DpCore::FlagNotify);
    EXPECT_EQ(0, DpCoreTestAccess::sideFlags(m.dp, 0, iRoString) & DpCore::FlagNotify);
    EXPECT_TRUE(fetch(m.dp, R).empty());
    int32_t t;
    // Read for its side effect, which marks iTarget as observed before the load.
    ASSERT_EQ(S::OK, readValue(m.dp, R, iTarget, KLY_TYPE_INT32, t));
    // A writable item loaded with its current value is no change either.
    DatapoolValueWriter c;
    c.contextId = R;
    // iTarget was never written and still holds 0, so loading 0 leaves it unchanged.
    c.raw(iTarget, 0);
    std::vector<uint8_t> fc = c.bytes();
    ASSERT_EQ(S::OK, m.dp.LoadValues(R, fc.data(), static_cast<uint32_t>(fc.size()), 2, usage, 0, true));
    EXPECT_EQ(0, DpCoreTestAccess::sideFlags(m.dp, 0, iTarget) & DpCore::FlagNotify);
    EXPECT_TRUE(fetch(m.dp, R).empty());
    // Has to run while uses and onUsage still exist, since the releases are reported through them.
    m.dp.Clear();
    EXPECT_EQ(0, uses[1]);
}

TEST(DatapoolScalar, AssignBetweenItems)
{
    TypeEnv env;
    Model m(env);
    // -300 does not fit in one byte, so the check at the end would notice a copy of only half the
    // number.
    ASSERT_EQ(S::OK, writeValue(m.dp, R, iIndex16, KLY_TYPE_INT16, int16_t(-300)));
    ASSERT_EQ(S::OK, writeValue(m.dp, R, iTarget, KLY_TYPE_INT32, int32_t(12)));
    ASSERT_EQ(S::OK, writeString(m.dp, W, iString, "moved"));
    struct Case
    {
        char const* name;
        unsigned word;
        uint32_t target;
        uint32_t source;
        S status;
    };
    // Assign compares types, not storage: iAlias is stored like int32 and is refused all the same.
    // The read-only row uses two uint64 items, so the type is not what stops it. The string row
    // runs in W, where the text was written.
    Case const cases[] = {
        {"2-byte numbers", R, iI16b, iIndex16, S::OK},
        {"itself", R, iTarget, iTarget, S::OK},
        {"different type objects", R, iTarget, iAlias, S::WrongType},
        {"to a read-only item", R, iRoU64, iU64, S::ReadOnly},
        {"strings", W, iString, iString, S::OK},
        {"through a reference", R, iTarget, iI16b, S::WrongType},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.name);
        DpReference t(c.word, c.target), s(c.word, c.source);
        // One call locks target and source together, target first. Both references carry the same
        // context word, as a pair requires, and the rows that assign an item to itself show that
        // the two may be identical.
        DpCore::LockedReference pair(m.dp, t, s, 2, 2);
        ASSERT_EQ(S::OK, pair.status());
        EXPECT_EQ(c.status, m.dp.Assign(t, s));
    }
    int16_t v = 0;
    EXPECT_EQ(S::OK, readValue(m.dp, R, iI16b, KLY_TYPE_INT16, v));
    // The later rows leave iI16b alone, so the value of the first row is still there.
    EXPECT_EQ(-300, v);
    m.dp.Clear();
}
