// Datapool operations on the real datapool: the interpreter's core works in
// communication context 1 (context word 0x101); context 2 reads what it
// commits.
#include "script_test_support.h"

#include "DpCore.h"
#include "KlyDatapoolAccessImpl.h"
#include "KlyDatapoolFileWriter.h"

using namespace scripttest;
using klytest::DatapoolDeclarationWriter;
using klytest::DatapoolValueWriter;
typedef KlyDatapoolStatus S;

namespace {

// The context number with the index-form flag added. Reads, writes, commit, update and fetch take
// this word, whereas the value loader below is given the bare number 1.
unsigned const Ctx1 = 1 | KlyDpIndexForm;
unsigned const Ctx2 = 2 | KlyDpIndexForm;

// The enumerators double as item ids, so their order must match the order in which DpFixture
// declares the items. An entry added in only one of the two places shifts every id behind it.
enum Item : uint32_t
{
    iShared,  // int32 written by context 1, read by context 2
    iBool,
    iFloat,
    iString,
    iString2,
    iList,
    iEmptyList,
    iRef,
    iTarget,
    iRefList,
    iImage,
    iFn,
    iV,   // virtual int32: read script answers 42, trigger writes iY
    iY,
    iU16,
    iCount
};

void noUsage(unsigned, int) {}

// A virtual item's record: no observed items, no events, the four scripts.
std::vector<uint8_t> virtualRecord(Code const& trigger, Code const& read, Code const& write, Code const& length)
{
    // The fixed head takes 40 bytes: two offsets at 0 and 4, four script offsets from 8 to 23, and
    // two pairs of count and offset at 24 and 32. The scripts follow behind it.
    std::vector<uint8_t> b(40, 0);
    // Stores the lowest byte first, whatever the byte order of the host; 300 becomes 2C 01 00 00.
    auto put = [&b](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    // The position in this array decides which offset slot a script gets, so the order is part of
    // the format.
    Code const* scripts[4] = {&trigger, &read, &write, &length};
    size_t at[4];
    // Each script is stored as a 4-byte length and its code. An empty script still gets its length
    // word, so its offset has a valid place to point to.
    for (int s = 0; s < 4; ++s)
    {
        at[s] = b.size();
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(scripts[s]->size() >> (8 * i)));
        b.insert(b.end(), scripts[s]->begin(), scripts[s]->end());
    }
    put(0, 24);
    put(4, 28);
    put(24, 0);
    // 28 + 12 and, for the second pair, 36 + 4 both give 40, the end of the head. With counts of 0
    // no element is expected there.
    put(28, 40 - 28);
    put(32, 0);
    put(36, 40 - 36);
    // The slot of script s lies at 8 + 4 * s, and that position is subtracted. The trigger starts
    // at 40, so its slot at 8 holds 32. With a trigger of n bytes the read script starts at 44 +
    // n, and its slot at 12 holds 32 + n.
    for (int s = 0; s < 4; ++s)
        put(8 + 4 * s, static_cast<uint32_t>(at[s] - (8 + 4 * s)));
    return b;
}

// Builds a declaration and a value file in memory, loads both and connects the datapool with the
// script core in both directions. Each test makes its own fixture, so no test sees the writes of
// another.
struct DpFixture
{
    DpFixture()
    {
        // The function type must be registered before the declaration is written, because the item
        // iFn is declared with the id it receives.
        KlyTypeFunction fn(*core.types.getType(KLY_TYPE_VOID));
        functionId = core.types.addType(KlyTypeManagerImpl::NextFreeId, &fn)->getTypeId();
        DatapoolDeclarationWriter w;
        w.addContext(1);
        w.addContext(2);
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 1, 0));  // iShared
        w.sharedCount = 1;
        // Declares the remaining items, which belong to no shared class. The calls below must
        // follow the order of the Item enumeration.
        auto item = [&w](unsigned type, unsigned kind) { w.addItem(w.addClass(type, uint8_t(kind), 0, 0)); };
        item(KLY_TYPE_BOOL, DpCore::KindScalar);
        item(KLY_TYPE_FLOAT, DpCore::KindScalar);
        item(KLY_TYPE_STRING, DpCore::KindScalar);
        item(KLY_TYPE_STRING, DpCore::KindScalar);
        item(22, DpCore::KindList);
        item(22, DpCore::KindList);
        item(KLY_TYPE_INT32, DpCore::KindItemRef);
        item(KLY_TYPE_INT32, DpCore::KindScalar);  // iTarget
        item(22, DpCore::KindRefList);
        item(KLY_TYPE_IMAGE, DpCore::KindScalar);
        item(functionId, DpCore::KindScalar);
        item(KLY_TYPE_INT32, DpCore::KindVirtualScalar);
        item(KLY_TYPE_INT32, DpCore::KindScalar);  // iY
        item(KLY_TYPE_UINT16, DpCore::KindScalar);
        // Held in a member because the load receives a bare pointer, so the bytes outlive this
        // constructor.
        declaration = w.bytes();
        EXPECT_EQ(S::OK, dp.loadDeclaration(declaration.data(), static_cast<uint32_t>(declaration.size()),
                                            &core.types, nullptr));
        // The trigger drops its argument, writes 7 into iY and answers true.
        Code trigger = ScriptAssembler().op("ePopBool").pushInt(7).op("eDpWriteIntegerI32").u32(iY).pushBool(true).code();
        Code read = ScriptAssembler().pushInt(42).code();
        // Items without an entry here start at their defaults; the tests find false in iBool and 0
        // in iFloat and iShared.
        DatapoolValueWriter v;
        v.contextId = 1;
        v.list<int32_t>(iList, {10, 20, 30});
        v.list<int32_t>(iEmptyList, {});
        v.text(iString, "abc");
        v.text(iString2, "xyz");
        v.raw(iTarget, 99);
        // Running this item overwrites the 99 loaded into iTarget with 5, which is how a test sees
        // that it ran.
        v.script(iFn, ScriptAssembler().pushInt(5).op("eDpWriteIntegerI32").u32(iTarget).code());
        v.data(iV, virtualRecord(trigger, read, Code(), Code()));
        values = v.bytes();
        // Scripts reach the datapool through this pointer. The next call gives the datapool the
        // context in which it runs the scripts of its own items.
        core.context().datapoolAccess = &dp;
        EXPECT_EQ(S::OK, dp.setScriptContext(Ctx1, &core.context()));
        EXPECT_EQ(S::OK, dp.loadValues(1, values.data(), static_cast<uint32_t>(values.size()), 0,
                                       DpCore::FileUsageCallback(&noUsage), 0, true));
    }
    // Unloads while the type manager, the context and both byte buffers still exist, since members
    // are destroyed only after this body.
    ~DpFixture() { dp.unloadDeclaration(); }

    int32_t readI32(unsigned word, uint32_t item)
    {
        // An odd start value, so that a read that fails without writing is not mistaken for a real
        // 0.
        int32_t v = -12345;
        EXPECT_EQ(S::OK, dp.readValue(word, item, KLY_TYPE_INT32, &v, 4));
        return v;
    }

    // Declared before dp and so destroyed after it; dp was given pointers to the core's types and
    // context.
    ScriptCore core;
    unsigned functionId = 0;
    std::vector<uint8_t> declaration;
    std::vector<uint8_t> values;
    KlyDatapoolAccessImpl dp;
};

// One script pushes nine values, and the checks pop them in reverse, starting with the float read
// last.
TEST(DatapoolOps, ReadsPushTheirValues)
{
    DpFixture f;
    ScriptAssembler a;
    a.op("eDpReadIntegerI32").u32(iTarget);
    a.op("eDpReadString").u32(iString);
    // The item id is part of the code, while the list index comes from the operand stack.
    a.pushInt(1).op("eDpListReadIntegerI32").u32(iList);
    a.op("eDpListLength").u32(iList).op("eDpListLength").u32(iEmptyList);
    a.pushInt(4).pushInt(KLY_TYPE_INT32).op("eDpReadOther").u32(iTarget);
    a.pushInt(2).pushInt(4).pushInt(KLY_TYPE_INT32).op("eDpListReadOther").u32(iList);
    a.op("eDpReadBool").u32(iBool).op("eDpReadFloat").u32(iFloat);
    ASSERT_TRUE(f.core.run(a)) << klytest::disassembleScript(a.code());
    ASSERT_EQ(9u, f.core.depth());
    float fl = 1;
    bool b = true;
    int32_t v = 0;
    std::string s;
    ASSERT_TRUE(f.core.popFloat(fl));
    EXPECT_EQ(0.0f, fl);
    ASSERT_TRUE(f.core.popBool(b));
    EXPECT_FALSE(b);
    // From the top: element 2 of the list, iTarget read by size and type, length 0 of the empty
    // list, length 3 of iList and element 1.
    for (int32_t expected : {30, 99, 0, 3, 20})
    {
        ASSERT_TRUE(f.core.popI32(v));
        EXPECT_EQ(expected, v);
    }
    ASSERT_TRUE(f.core.popString(s));
    EXPECT_EQ("abc", s);
    ASSERT_TRUE(f.core.popI32(v));
    EXPECT_EQ(99, v);
}

TEST(DatapoolOps, WritesAndACommitSeenByTheOtherContext)
{
    DpFixture f;
    ScriptAssembler a;
    a.pushInt(1234).op("eDpWriteIntegerI32").u32(iShared);
    a.pushBool(true).op("eDpWriteBool").u32(iBool);
    a.pushFloat(0.5f).op("eDpWriteFloat").u32(iFloat);
    a.pushString("new").op("eDpWriteString").u32(iString);
    // The value lies below the index, so 77 goes to element 0.
    a.pushInt(77).pushInt(0).op("eDpListWriteIntegerI32").u32(iList);
    a.pushString("q").pushInt(KLY_TYPE_STRING);  // left below a failing write
    // Pushes the value, then size 2, then the type on top. 65535 needs all 16 bits unsigned, so a
    // wrong width or sign would show.
    a.op("ePushOther").u32(2).u32(KLY_TYPE_UINT16).u16(65535).pushInt(2).pushInt(KLY_TYPE_UINT16);
    a.op("eDpWriteOther").u32(iU16);
    ASSERT_TRUE(f.core.run(a)) << klytest::disassembleScript(a.code());
    // What remains is the string "q" and the type id above it; each write consumed just its own
    // operands.
    EXPECT_EQ(2u, f.core.depth());
    f.core.cutTo(0);
    // The writing context sees its own change at once, before any commit.
    EXPECT_EQ(1234, f.readI32(Ctx1, iShared));
    int32_t element = 0;
    EXPECT_EQ(S::OK, f.dp.readListElementValue(Ctx1, iList, 0, KLY_TYPE_INT32, &element, 4));
    EXPECT_EQ(77, element);
    uint16_t u16 = 0;
    EXPECT_EQ(S::OK, f.dp.readValue(Ctx1, iU16, KLY_TYPE_UINT16, &u16, 2));
    EXPECT_EQ(65535, u16);
    kly::container::String text;
    EXPECT_EQ(S::OK, f.dp.readObject(Ctx1, iString, KLY_TYPE_STRING, &text));
    EXPECT_STREQ("new", text.getUTF8());
    // Context 2 sees the shared item only after context 1 commits.
    EXPECT_EQ(0, f.readI32(Ctx2, iShared));
    EXPECT_EQ(S::OK, f.dp.commit(Ctx1));
    EXPECT_EQ(S::OK, f.dp.update(Ctx2));
    EXPECT_EQ(1234, f.readI32(Ctx2, iShared));
}

TEST(DatapoolOps, ReferencesAndItemToItem)
{
    DpFixture f;
    ReportCapture reports;
    ScriptAssembler a;
    a.op("eWriteDpRef").u32(iRef).u32(iTarget);
    a.op("eDpReadIntegerI32").u32(iRef);  // follows the reference
    // The source comes first and the destination second, so iString takes over "xyz" and loses
    // "abc".
    a.op("eItem2Item").u32(iString2).u32(iString);
    a.op("eDpReadString").u32(iString);
    ASSERT_TRUE(f.core.run(a)) << klytest::disassembleScript(a.code());
    EXPECT_EQ(std::vector<std::string>(), reports.texts());
    std::string s;
    ASSERT_TRUE(f.core.popString(s));
    EXPECT_EQ("xyz", s);
    int32_t v = 0;
    ASSERT_TRUE(f.core.popI32(v));
    EXPECT_EQ(99, v);
    // Element references of a reference list.
    uint32_t target = iTarget;
    // The fixture loads nothing into iRefList, so an element is appended first to give the write
    // to index 0 something to replace.
    ASSERT_EQ(S::OK, f.dp.appendListElementValue(Ctx1, iRefList, KLY_TYPE_DP_ID, &target, 4));
    ASSERT_TRUE(f.core.run(ScriptAssembler().pushInt(0).op("eDpListWriteDpRef").u32(iRefList).u32(iTarget)));
    EXPECT_EQ("", lastScriptError(reports));
}

TEST(DatapoolOps, FailuresGiveTheDatapoolsReportAndTheScripts)
{
    struct Case
    {
        char const* what;
        ScriptAssembler script;
        unsigned left;
        char const* error;
        // Tells whether the datapool itself adds a report ahead of the script's. Without it the
        // script's message is the only one.
        bool datapoolReport;
    };
    std::vector<Case> cases;
    cases.push_back({"int read of a bool item", ScriptAssembler().op("eDpReadIntegerI32").u32(iBool).pushInt(1), 0,
                     "Failed to read global property.", true});
    // The list holds three elements, so index 3 is the first invalid one. It is consumed even
    // though the read fails.
    cases.push_back({"list read at the length", ScriptAssembler().pushInt(3).op("eDpListReadIntegerI32").u32(iList),
                     0, "Failed to read list element of global property.", true});
    cases.push_back({"other of size 9", ScriptAssembler().pushInt(9).pushInt(KLY_TYPE_INT32).op("eDpReadOther").u32(
                                            iTarget),
                     0, "Failed to read global property.", false});
    // The int does not match the string operation and is left in place, hence one operand.
    cases.push_back({"string write over an int", ScriptAssembler().pushInt(5).op("eDpWriteString").u32(iString), 1,
                     "Failed to write global property.", false});
    cases.push_back({"item to item of different types", ScriptAssembler().op("eItem2Item").u32(iTarget).u32(iString),
                     0, "Failed to assign global property.", true});
    cases.push_back({"handle of a string type", ScriptAssembler().pushInt(KLY_TYPE_STRING).op("eDpReadHandle").u32(
                                                    iString),
                     0, "Failed to read global property.", false});
    cases.push_back({"unknown item", ScriptAssembler().op("eDpListLength").u32(5000), 0,
                     "Failed to get list length of global property.", true});
    for (Case const& c : cases)
    {
        // The fixture is built before the capture starts, so reports made while loading cannot
        // disturb the exact count checked below.
        DpFixture f;
        ReportCapture reports;
        EXPECT_TRUE(f.core.run(c.script)) << c.what;
        EXPECT_EQ(c.left, f.core.depth()) << c.what;
        std::vector<Report> all = reports.all();
        ASSERT_EQ(c.datapoolReport ? 2u : 1u, all.size()) << c.what;
        if (c.datapoolReport)
            EXPECT_EQ("DataPool", all[0].sender) << c.what;
        EXPECT_EQ("KlyScript", all.back().sender) << c.what;
        EXPECT_EQ(c.error, all.back().text) << c.what;
    }
}

TEST(DatapoolOps, HandlesThroughTheDatapool)
{
    DpFixture f;
    ScriptAssembler a;
    // The write takes the type and the handle below it from the stack, so the datapool is then the
    // only holder. The read in the next line pushes a second reference.
    a.op("ePushHandle").u32(KLY_TYPE_IMAGE).u32(3).pushInt(KLY_TYPE_IMAGE).op("eDpWriteHandle").u32(iImage);
    a.pushInt(KLY_TYPE_IMAGE).op("eDpReadHandle").u32(iImage);
    ASSERT_TRUE(f.core.run(a));
    ASSERT_EQ(1u, f.core.depth());
    // One reference held by the datapool, one by the operand stack.
    EXPECT_EQ(2, f.core.images.refs(1003));
    // Clearing the stack releases its reference and leaves the one that the datapool holds.
    f.core.cutTo(0);
    EXPECT_EQ(1, f.core.images.refs(1003));
}

TEST(DatapoolOps, FunctionTypedItemRunsThroughTheInterpreter)
{
    DpFixture f;
    // Directly through the access object.
    EXPECT_EQ(S::OK, f.dp.execute(Ctx1, iFn, f.functionId));
    EXPECT_EQ(5, f.readI32(Ctx1, iTarget));
    // As a closure that a script makes and executes.
    int32_t zero = 0;
    // Resets the target, because the direct call above already left 5 there and the closure's
    // effect would not be visible.
    ASSERT_EQ(S::OK, f.dp.writeValue(Ctx1, iTarget, KLY_TYPE_INT32, &zero, 4));
    ASSERT_TRUE(f.core.run(ScriptAssembler()
                               .op("eMkClosureGlobalProperty").u32(f.functionId).u32(iFn)
                               .op("eExecuteClosure").pushInt(1)));
    EXPECT_EQ(5, f.readI32(Ctx1, iTarget));
    EXPECT_EQ(1u, f.core.depth());
    // A closure over an item that is not function-typed is made; running it
    // only makes the datapool refuse, and the script goes on.
    ReportCapture reports;
    // Removes the 1 left by the previous script, so the depth checked below counts only the 2
    // pushed after the refused closure.
    f.core.cutTo(0);
    ASSERT_TRUE(f.core.run(ScriptAssembler()
                               .op("eMkClosureGlobalProperty").u32(KLY_TYPE_INT32).u32(iTarget)
                               .op("eExecuteClosure").pushInt(2)));
    EXPECT_EQ(1u, f.core.depth());
}

TEST(DatapoolOps, VirtualItemScriptsRunOnTheInterpreter)
{
    DpFixture f;
    // The load asked for a trigger run; fetch runs it.
    EXPECT_EQ(S::OK, f.dp.fetch(Ctx1, KlyDpFetchCallback()));
    // The values hold nothing for iY, so the 7 can only come from the trigger script.
    EXPECT_EQ(7, f.readI32(Ctx1, iY));
    // The read script answers 42, also when a script reads the item.
    EXPECT_EQ(42, f.readI32(Ctx1, iV));
    ASSERT_TRUE(f.core.run(ScriptAssembler().op("eDpReadIntegerI32").u32(iV)));
    int32_t v = 0;
    ASSERT_TRUE(f.core.popI32(v));
    EXPECT_EQ(42, v);
    // The trigger's true and the read script's 42 were taken by the datapool, and nothing of those
    // runs stays on the operand stack.
    EXPECT_EQ(0u, f.core.depth());
}

} // namespace
