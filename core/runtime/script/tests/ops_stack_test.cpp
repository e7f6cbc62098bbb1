// Pushes, pops, jumps and the debug id.
#include "script_test_support.h"

using namespace scripttest;

namespace {

// The script leaves six entries and the checks take them off from the top, so they run in reverse
// order of the pushes: byte array, the two strings, 1.5, the bool and last the id 77.
TEST(StackOps, PushesFromTheCode)
{
    ScriptCore core;
    ScriptAssembler a;
    // The bool operand is the byte 2, and popBool() accepts only a stored 0 or 1, so a push that
    // kept the byte as it is would fail there. The second string is given as UTF-8 bytes and must
    // come back byte for byte.
    a.op("ePushDP").u32(77).op("ePushBool").u8(2).pushFloat(1.5f).pushString("").op("ePushString").str("t\xC3\xA4");
    a.op("ePushData").u32(KLY_TYPE_BYTEARRAY).data({1, 2, 3});
    ASSERT_TRUE(core.run(a));
    ASSERT_EQ(6u, core.depth());
    EXPECT_EQ(unsigned(KLY_TYPE_BYTEARRAY), core.topType());
    KlyChunkData data;
    ASSERT_TRUE(core.stack().Scalar_PopObject(KLY_TYPE_BYTEARRAY, &data));
    EXPECT_EQ(3u, data.GetSize());
    std::string s;
    ASSERT_TRUE(core.popString(s));
    EXPECT_EQ("t\xC3\xA4", s);
    ASSERT_TRUE(core.popString(s));
    EXPECT_EQ("", s);
    float f = 0;
    ASSERT_TRUE(core.popFloat(f));
    EXPECT_EQ(1.5f, f);
    bool b = false;
    ASSERT_TRUE(core.popBool(b));  // 0x02 is stored as 1
    EXPECT_TRUE(b);
    uint32_t id = 0;
    ASSERT_TRUE(core.stack().Scalar_PopValue(KLY_TYPE_DP_ID, &id, 4));
    EXPECT_EQ(77u, id);
}

// ePushOther reads a size, a type id and then the value from the code. A refused push still lets
// run() return true; the failure shows only in the report and in the stack depth.
TEST(StackOps, PushOtherTakesPlainValueTypesOnly)
{
    struct Case
    {
        char const* what;
        uint32_t size;
        uint32_t type;
        bool ok;
    } const cases[] = {
        {"int16 from u16", 2, KLY_TYPE_INT16, true},
        {"uint8", 1, KLY_TYPE_UINT8, true},
        {"int32", 4, KLY_TYPE_INT32, true},
        {"color typedef", 4, KLY_TYPE_COLOR, true},
        {"uintptr_t at 4 bytes", 4, KLY_TYPE_UINTPTR, true},
        {"size 8", 8, KLY_TYPE_INT64, false},
        {"size 3", 3, KLY_TYPE_INT32, false},
        {"size not the width", 2, KLY_TYPE_INT32, false},
        {"string", 4, KLY_TYPE_STRING, false},
        {"data", 4, KLY_TYPE_DATA, false},
        {"property container", 4, KLY_TYPE_PROPERTY_CONTAINER, false},
        {"widget", 4, KLY_TYPE_WIDGET, false},
        {"event", 4, KLY_TYPE_EVENT, false},
        {"closure", 4, KLY_TYPE_CLOSURE, false},
        {"image", 4, KLY_TYPE_IMAGE, false},
        {"unknown id", 4, 9999, false},
    };
    for (Case const& c : cases)
    {
        ScriptCore core;
        ReportCapture reports;
        ScriptAssembler a;
        a.op("ePushOther").u32(c.size).u32(c.type);
        // The value is as wide as the size operand says. Sizes 3 and 8 get no value bytes; both
        // cases expect the failure, and what follows the type id is then already the code of
        // pushInt(5).
        if (c.size == 1)
            a.u8(0x81);
        else if (c.size == 2)
            a.u16(0x8001);
        else if (c.size == 4)
            a.u32(0x12345678);
        a.pushInt(5);  // behind a failure nothing runs
        EXPECT_TRUE(core.run(a)) << c.what;
        if (c.ok)
        {
            // Two entries are the value under test and the 5 behind it. Cutting to depth 1 drops
            // the 5, so that topType() sees the tested value.
            ASSERT_EQ(2u, core.depth()) << c.what;
            core.cutTo(1);
            EXPECT_EQ(c.type, core.topType()) << c.what;
            if (c.size == 2)
            {
                // Only the int16 case gets here. 0x8001 is 32769, which read as a signed 16-bit
                // value is 32769 - 65536 = -32767.
                int16_t v = 0;
                ASSERT_TRUE(core.stack().Scalar_PopValue(KLY_TYPE_INT16, &v, 2));
                EXPECT_EQ(int16_t(-32767), v);
            }
        }
        else
        {
            // Depth 0 shows two things: the refused value was not pushed, and the pushInt(5)
            // behind it did not run, as that would have left one entry.
            EXPECT_EQ(0u, core.depth()) << c.what;
            EXPECT_EQ("Failed to push data onto the stack.", lastScriptError(reports)) << c.what;
        }
    }
}

// Only the image type has a manager, set up by the ScriptCore constructor. Every other case must
// fail without leaving an entry, including a typedef of the image type: the push does not look
// through typedefs, although popAny() does.
TEST(StackOps, PushHandleNeedsAResourceTypeWithAResolvingManager)
{
    struct Case
    {
        char const* what;
        uint32_t type;
        bool ok;
    } const cases[] = {
        {"image", KLY_TYPE_IMAGE, true},
        {"non-resource type", KLY_TYPE_INT32, false},
        {"typedef of a resource type", 0, false},  // filled in below
        {"resource type without manager", KLY_TYPE_FONT, false},
        {"event resolves nothing", KLY_TYPE_EVENT, false},
        {"unknown type", 9999, false},
    };
    for (Case const& c : cases)
    {
        ScriptCore core;
        ReportCapture reports;
        // Type 0 marks the typedef case. Its id is handed out by the type manager of each core, so
        // it is known only once the core exists and cannot stand in the table.
        uint32_t type = c.type == 0 ? core.imageAliasId : c.type;
        EXPECT_TRUE(core.run(ScriptAssembler().op("ePushHandle").u32(type).u32(4))) << c.what;
        if (c.ok)
        {
            ASSERT_EQ(1u, core.depth());
            // The stack holds the only reference; popping the handle releases it.
            EXPECT_EQ(1, core.images.refs(1004));
            // Unlike ePushHandle, which reads the type id from the code, ePopHandle takes it from
            // the stack, as an int32 on top of the handle. Both entries must be gone afterwards.
            EXPECT_TRUE(core.run(ScriptAssembler().pushInt(int32_t(type)).op("ePopHandle")));
            EXPECT_EQ(0u, core.depth());
            EXPECT_EQ(0, core.images.outstanding());
        }
        else
        {
            EXPECT_EQ(0u, core.depth()) << c.what;
            EXPECT_EQ("Failed to push handle onto the stack.", lastScriptError(reports)) << c.what;
        }
    }
}

// The script is the condition, a jump to "else" if it is false, push 1, then push 2 at the label.
// True therefore leaves 1 and 2, false leaves only 2. A failing jump pushes neither and leaves a
// condition of the wrong type where it was.
TEST(StackOps, ConditionalJump)
{
    struct Case
    {
        char const* what;
        ScriptAssembler condition;
        std::vector<int32_t> left;  // operand stack afterwards, bottom first
        bool fails;
    };
    std::vector<Case> cases;
    cases.push_back({"true goes on", ScriptAssembler().pushBool(true), {1, 2}, false});
    cases.push_back({"false jumps", ScriptAssembler().pushBool(false), {2}, false});
    cases.push_back({"integer fails, stays", ScriptAssembler().pushInt(0), {0}, true});
    cases.push_back({"empty stack fails", ScriptAssembler(), {}, true});
    for (Case const& c : cases)
    {
        ScriptCore core;
        ReportCapture reports;
        // The case is const, so its condition is copied and the rest of the script is appended to
        // the copy.
        ScriptAssembler a = c.condition;
        a.op("eCondNJump").to("else").pushInt(1).label("else").pushInt(2);
        EXPECT_TRUE(core.run(a)) << c.what;
        ASSERT_EQ(c.left.size(), core.depth()) << c.what;
        // The expected values are listed bottom first but popped from the top, so the index runs
        // backwards. The test comes before the decrement: an empty list gives no round, and the
        // unsigned index never wraps inside the loop.
        for (size_t i = c.left.size(); i-- > 0;)
        {
            int32_t v = -1;
            ASSERT_TRUE(core.popI32(v)) << c.what;
            EXPECT_EQ(c.left[i], v) << c.what;
        }
        EXPECT_EQ(c.fails ? "Failed to execute conditional jump operation." : "", lastScriptError(reports))
            << c.what;
    }
}

// A pop of the wrong type or size must leave the value on the stack, hence a left depth of 1 in
// the failing cases. An empty error text means that no report of the script was made.
TEST(StackOps, PopsRequireTheExactTypeAndSize)
{
    struct Case
    {
        char const* what;
        ScriptAssembler script;
        unsigned leftDepth;
        char const* error;
    };
    std::vector<Case> cases;
    cases.push_back({"bool", ScriptAssembler().pushBool(true).op("ePopBool"), 0, ""});
    cases.push_back({"bool over int", ScriptAssembler().pushInt(1).op("ePopBool"), 1,
                     "Failed to pop value from the stack."});
    cases.push_back({"int", ScriptAssembler().pushInt(1).op("ePopIntegerI32"), 0, ""});
    cases.push_back({"float over int", ScriptAssembler().pushInt(1).op("ePopFloat"), 1,
                     "Failed to pop value from the stack."});
    cases.push_back({"string", ScriptAssembler().pushString("x").op("ePopString"), 0, ""});
    cases.push_back({"string over int", ScriptAssembler().pushInt(1).op("ePopString"), 1,
                     "Failed to pop string from the stack."});
    cases.push_back({"data of its type",
                     ScriptAssembler().op("ePushData").u32(KLY_TYPE_DATA).data({1}).op("ePopData").u32(KLY_TYPE_DATA),
                     0, ""});
    // The payload is the same as in the case before; only the type id asked for differs, and that
    // alone must make the pop fail.
    cases.push_back({"data of another type",
                     ScriptAssembler().op("ePushData").u32(KLY_TYPE_DATA).data({1}).op("ePopData").u32(
                         KLY_TYPE_EVENT_ID),
                     1, "Failed to pop data from the stack."});
    cases.push_back({"other: int32 size 4",
                     ScriptAssembler().pushInt(1).pushInt(4).pushInt(KLY_TYPE_INT32).op("ePopOther"), 0, ""});
    // ePopOther takes the type id and the size from the stack before it looks at the value. Of the
    // three entries pushed, those two are used up even on failure, and the refused value 1
    // remains.
    cases.push_back({"other: int32 size 2 fails after both integers",
                     ScriptAssembler().pushInt(1).pushInt(2).pushInt(KLY_TYPE_INT32).op("ePopOther"), 1,
                     "Failed to pop data from the stack."});
    cases.push_back({"other: size 9", ScriptAssembler().pushInt(1).pushInt(9).pushInt(KLY_TYPE_INT32).op("ePopOther"),
                     1, "Failed to pop data from the stack."});
    // The type id on top is consumed and the string stays, so one of two entries is left. The
    // ScriptCore destructor disposes of it.
    cases.push_back({"handle over a string",
                     ScriptAssembler().pushString("x").pushInt(KLY_TYPE_STRING).op("ePopHandle"), 1,
                     "Failed to pop handle from the stack."});
    // On 32-bit builds both types are 4 bytes wide, so there it is the type id and not the size
    // that makes the pop fail.
    cases.push_back({"uintptr over int32 of another type",
                     ScriptAssembler().pushInt(1).op("ePopUIntPtr").u32(KLY_TYPE_UINTPTR), 1,
                     "Failed to pop poiner from the stack."});
    cases.push_back({"closure over int", ScriptAssembler().pushInt(1).op("ePopClosure"), 1,
                     "Failed to pop closure from the stack."});
    for (Case const& c : cases)
    {
        ScriptCore core;
        ReportCapture reports;
        EXPECT_TRUE(core.run(c.script)) << c.what;
        EXPECT_EQ(c.leftDepth, core.depth()) << c.what;
        EXPECT_EQ(c.error, lastScriptError(reports)) << c.what;
    }
}

// A null closure differs from a type mismatch: the type fits, so the entry is removed, and the
// failure is reported all the same.
TEST(StackOps, NullClosureIsTakenOffAndFails)
{
    ScriptCore core;
    ReportCapture reports;
    KlyClosure* none = nullptr;
    // The stack takes the address of the closure pointer. This pushes an entry of closure type
    // that holds null, not an empty stack slot.
    ASSERT_TRUE(core.stack().Scalar_PushObject(KLY_TYPE_CLOSURE, &none));
    EXPECT_TRUE(core.run(ScriptAssembler().op("ePopClosure")));
    EXPECT_EQ(0u, core.depth());
    EXPECT_EQ("Failed to pop closure from the stack.", lastScriptError(reports));
}

// Pointer kinds move at pointer width: 8 bytes on 64-bit builds, 4 on
// 32-bit ones; a 4-byte constant of the code is zero-extended.
TEST(StackOps, PointerKindsMoveAtPointerWidth)
{
    ScriptCore core;
    uintptr_t pointer = static_cast<uintptr_t>(0x12345678u);
    // The 64-bit value has bits set in its upper half. A move of only 4 bytes would turn
    // 0xABCD000012345678 into 0x12345678 and fail the comparison.
    if (sizeof(uintptr_t) == 8)
        pointer = static_cast<uintptr_t>(0xABCD000012345678ull);
    // The casts give the braced list a single element type, which the loop needs. All rounds share
    // one core, so each must leave the operand stack empty for the depth checks of the next.
    for (uint32_t type : {unsigned(KLY_TYPE_UINTPTR), unsigned(KLY_TYPE_PROPERTY_CONTAINER),
                          unsigned(KLY_TYPE_WIDGET), core.pointerAliasId})
    {
        ASSERT_TRUE(core.stack().Scalar_PushValue(type, &pointer, sizeof(uintptr_t))) << type;
        // Through the environment and back, then popped.
        ScriptAssembler a;
        // The value moves from the operand stack to the environment, then the read takes the index
        // 0 and pushes the value again. One operand is left, as before the script.
        a.op("eEnvPushUIntPtr").u32(type).pushInt(0).op("eEnvReadUIntPtr").u32(type);
        ASSERT_TRUE(core.run(a)) << type;
        ASSERT_EQ(1u, core.depth()) << type;
        uintptr_t back = 0;
        ASSERT_TRUE(core.stack().Scalar_PopValue(type, &back, sizeof(uintptr_t))) << type;
        EXPECT_EQ(pointer, back) << type;

        ASSERT_TRUE(core.stack().Scalar_PushValue(type, &pointer, sizeof(uintptr_t)));
        // The capture lives for one round only, so the check for an empty error text sees no
        // reports of earlier types.
        ReportCapture reports;
        EXPECT_TRUE(core.run(ScriptAssembler().op("ePopUIntPtr").u32(type)));
        EXPECT_EQ(0u, core.depth()) << type;
        EXPECT_EQ("", lastScriptError(reports)) << type;
    }
    // A 4-byte constant of the code, zero-extended.
    ASSERT_TRUE(core.run(ScriptAssembler().op("ePushOther").u32(4).u32(KLY_TYPE_UINTPTR).u32(0xFFFFFFF0u)));
    uintptr_t value = 1;
    ASSERT_TRUE(core.stack().Scalar_PopValue(KLY_TYPE_UINTPTR, &value, sizeof(uintptr_t)));
    // The top bit of the 32-bit constant is set, which tells the two extensions apart: on 64-bit
    // builds sign extension would give 0xFFFFFFFFFFFFFFF0.
    EXPECT_EQ(static_cast<uintptr_t>(0xFFFFFFF0u), value);
    EXPECT_EQ(sizeof(void*), sizeof(uintptr_t));
}

// The last eDebugId run before a failure decides the location. Id 4 follows id 3, so the failing
// pop on the empty stack must report 11 and 21, not 10 and 20.
TEST(StackOps, DebugIdLocatesLaterFailures)
{
    ScriptCore core;
    ReportCapture reports;
    core.database.setLocation(3, 10, 20);
    core.database.setLocation(4, 11, 21);
    EXPECT_TRUE(core.run(ScriptAssembler().op("eDebugId").u32(3).op("eDebugId").u32(4).op("ePopBool")));
    std::vector<Report> all = reports.all();
    // This has to be an ASSERT: with no report, all[0] below would read past the end of the
    // vector.
    ASSERT_EQ(1u, all.size());
    EXPECT_EQ("11", all[0].location);
    EXPECT_EQ(21, all[0].number);
}

} // namespace
