// Locals of a script: pushes, pops, reads and writes of every kind between
// the operand stack and the current environment frame.
#include "script_test_support.h"

using namespace scripttest;

namespace {

TEST(EnvironmentOps, ValueKindsRoundTrip)
{
    ScriptCore core;
    ScriptAssembler a;
    a.pushBool(true).op("eEnvPushBool");
    a.pushInt(-9).op("eEnvPushIntegerI32");
    a.pushFloat(2.5f).op("eEnvPushFloat");
    a.pushString("s").op("eEnvPushString");
    a.op("ePushData").u32(KLY_TYPE_EVENT_ID).data({1, 2, 3}).op("eEnvPushData").u32(KLY_TYPE_EVENT_ID);
    a.op("ePushOther").u32(2).u32(KLY_TYPE_INT16).u16(300).pushInt(2).pushInt(KLY_TYPE_INT16).op("eEnvPushOther");
    // Read them back in order 0..5.
    a.pushInt(0).op("eEnvReadBool");
    a.pushInt(1).op("eEnvReadIntegerI32");
    a.pushInt(2).op("eEnvReadFloat");
    a.pushInt(3).op("eEnvReadString");
    a.pushInt(4).op("eEnvReadData").u32(KLY_TYPE_EVENT_ID);
    a.pushInt(5).pushInt(2).pushInt(KLY_TYPE_INT16).op("eEnvReadOther");
    ASSERT_TRUE(core.run(a)) << klytest::disassembleScript(a.code());
    ASSERT_EQ(6u, core.depth());
    int16_t other = 0;
    ASSERT_TRUE(core.stack().Scalar_PopValue(KLY_TYPE_INT16, &other, 2));
    EXPECT_EQ(300, other);
    KlyChunkData d;
    ASSERT_TRUE(core.stack().Scalar_PopObject(KLY_TYPE_EVENT_ID, &d));
    EXPECT_EQ(3u, d.GetSize());
    std::string s;
    ASSERT_TRUE(core.popString(s));
    EXPECT_EQ("s", s);
    float f = 0;
    ASSERT_TRUE(core.popFloat(f));
    EXPECT_EQ(2.5f, f);
    int32_t i = 0;
    ASSERT_TRUE(core.popI32(i));
    EXPECT_EQ(-9, i);
    bool b = false;
    ASSERT_TRUE(core.popBool(b));
    EXPECT_TRUE(b);
    // The frame was closed with the script.
    EXPECT_EQ(0u, core.interpreter->environmentStack().GetLength());
}

TEST(EnvironmentOps, FailuresAndWhatTheyLeave)
{
    struct Case
    {
        char const* what;
        ScriptAssembler script;
        unsigned left;
        char const* error;
    };
    std::vector<Case> cases;
    cases.push_back({"read of an empty frame", ScriptAssembler().pushInt(0).op("eEnvReadBool"), 0,
                     "Failed to read value from the environment."});
    cases.push_back({"index -1", ScriptAssembler().pushBool(true).op("eEnvPushBool").pushInt(-1).op("eEnvReadBool"),
                     0, "Failed to read value from the environment."});
    cases.push_back({"index = length",
                     ScriptAssembler().pushBool(true).op("eEnvPushBool").pushInt(1).op("eEnvReadBool"), 0,
                     "Failed to read value from the environment."});
    cases.push_back({"int read of a bool slot",
                     ScriptAssembler().pushBool(true).op("eEnvPushBool").pushInt(0).op("eEnvReadIntegerI32"), 0,
                     "Failed to read value from the environment."});
    cases.push_back({"other: int32 at size 8",
                     ScriptAssembler().pushInt(1).op("eEnvPushIntegerI32").pushInt(0).pushInt(8).pushInt(
                         KLY_TYPE_INT32).op("eEnvReadOther"),
                     0, "Failed to read data from the environment."});
    cases.push_back({"other: size 9 pops its three integers",
                     ScriptAssembler().pushInt(5).pushInt(0).pushInt(9).pushInt(KLY_TYPE_INT32).op("eEnvReadOther"), 1,
                     "Failed to read data from the environment."});
    cases.push_back({"other pop: size 9 pops two",
                     ScriptAssembler().pushInt(5).pushInt(9).pushInt(KLY_TYPE_INT32).op("eEnvPopOther"), 1,
                     "Failed to pop value from the environment."});
    cases.push_back({"write: out of range takes index and value",
                     ScriptAssembler().pushInt(5).pushBool(true).pushInt(3).op("eEnvWriteBool"), 1,
                     "Failed to write value to the environment."});
    cases.push_back({"pop of an empty frame", ScriptAssembler().op("eEnvPopIntegerI32"), 0,
                     "Failed to pop value from the environment."});
    cases.push_back({"handle of type string", ScriptAssembler().pushString("x").pushInt(KLY_TYPE_STRING).op(
                                                  "eEnvPushHandle"),
                     1, "Failed to push handle into the environment."});
    cases.push_back({"data of type bytearray",
                     ScriptAssembler().op("ePushData").u32(KLY_TYPE_BYTEARRAY).data({1}).op("eEnvPushData").u32(
                         KLY_TYPE_BYTEARRAY),
                     1, "Failed to push data into the environment."});
    cases.push_back({"uintptr of another width",
                     ScriptAssembler().pushBool(true).op("eEnvPushUIntPtr").u32(KLY_TYPE_BOOL), 1,
                     "Failed to push pointer into the environment."});
    for (Case const& c : cases)
    {
        ScriptCore core;
        ReportCapture reports;
        EXPECT_TRUE(core.run(c.script)) << c.what;
        EXPECT_EQ(c.left, core.depth()) << c.what;
        EXPECT_EQ(c.error, lastScriptError(reports)) << c.what;
    }
}

TEST(EnvironmentOps, ACalledScriptDoesNotSeeTheCallersLocals)
{
    ScriptCore core;
    ReportCapture reports;
    // The closure's code reads local 0 of its own (empty) frame.
    Code body = ScriptAssembler().pushInt(0).op("eEnvReadBool").code();
    ScriptAssembler a;
    a.pushBool(true).op("eEnvPushBool").op("eMkClosureLocal").data(body).op("eExecuteClosure").pushInt(1);
    EXPECT_TRUE(core.run(a));
    EXPECT_EQ("Failed to read value from the environment.", lastScriptError(reports));
    // The caller went on after the failing closure.
    EXPECT_EQ(1u, core.depth());
}

TEST(EnvironmentOps, StringReadIsACopy)
{
    ScriptCore core;
    ScriptAssembler a;
    a.pushString("old").op("eEnvPushString").pushInt(0).op("eEnvReadString");
    a.pushString("new").pushInt(0).op("eEnvWriteString");
    a.pushInt(0).op("eEnvReadString");
    ASSERT_TRUE(core.run(a));
    std::string s;
    ASSERT_TRUE(core.popString(s));
    EXPECT_EQ("new", s);
    ASSERT_TRUE(core.popString(s));
    EXPECT_EQ("old", s);
}

TEST(EnvironmentOps, HandlesMoveByReference)
{
    ScriptCore core;
    // One reference on the operand stack.
    ASSERT_TRUE(core.run(ScriptAssembler().op("ePushHandle").u32(KLY_TYPE_IMAGE).u32(1)));
    EXPECT_EQ(1, core.images.refs(1001));
    // Push moves it into the environment; a read adds one for the operand
    // stack; the frame's close releases the environment's.
    ScriptAssembler a;
    a.pushInt(KLY_TYPE_IMAGE).op("eEnvPushHandle");
    a.pushInt(0).pushInt(KLY_TYPE_IMAGE).op("eEnvReadHandle");
    ASSERT_TRUE(core.run(a));
    EXPECT_EQ(1u, core.depth());
    EXPECT_EQ(1, core.images.refs(1001));
    // Push and pop of the same handle: the reference is gone.
    ASSERT_TRUE(core.run(ScriptAssembler().pushInt(KLY_TYPE_IMAGE).op("eEnvPushHandle").pushInt(KLY_TYPE_IMAGE).op(
        "eEnvPopHandle")));
    EXPECT_EQ(0u, core.depth());
    EXPECT_EQ(0, core.images.outstanding());
    EXPECT_FALSE(core.images.overReleased());
    // A typedef of a resource type is a resource type.
    ReportCapture reports;
    {
        KlyResourceHandle handle;
        handle.reset(core.images.getResource(2), &core.images);
        ASSERT_TRUE(core.stack().Scalar_PushObject(core.imageAliasId, &handle));
    }
    ASSERT_TRUE(core.run(ScriptAssembler().pushInt(int32_t(core.imageAliasId)).op("eEnvPushHandle")));
    EXPECT_EQ("", lastScriptError(reports));
    EXPECT_EQ(0u, core.depth());
    EXPECT_EQ(0, core.images.outstanding());
}

// Counts what the closures of a native test function do.
struct Counter
{
    int calls = 0;
    static void call(void* target, KlyParameterStackImpl& stack)
    {
        Counter* c = static_cast<Counter*>(target);
        ++c->calls;
        int32_t v = c->calls;
        stack.Scalar_PushValue(KLY_TYPE_INT32, &v, 4);
    }
};

TEST(EnvironmentOps, ClosuresInTheEnvironment)
{
    ScriptCore core;
    ReportCapture reports;
    Counter counter;
    core.registry.set(1, KlyActionRecord{&counter, &Counter::call});
    // The stacks keep the room they grew to; grow them before measuring.
    core.warmUp();
    klytest::MemoryBalance balance;
    ScriptAssembler a;
    // Two reads of one slot give two independent copies; running one leaves
    // the slot's closure and the other copy.
    a.op("eMkClosureForeignFunction").u32(1).op("eEnvPushClosure");
    a.pushInt(0).op("eEnvReadClosure").pushInt(0).op("eEnvReadClosure");
    a.op("eExecuteClosure").op("eEnvPopIntegerI32");  // drop nothing: the result is on the operand stack
    ASSERT_TRUE(core.run(a)) << klytest::disassembleScript(a.code());
    // The env pop failed (no int local): the report shows where it ended.
    EXPECT_EQ("Failed to pop value from the environment.", lastScriptError(reports));
    EXPECT_EQ(1, counter.calls);
    // Left: the other copy and the result.
    EXPECT_EQ(2u, core.depth());
    core.cutTo(0);
    EXPECT_EQ(0, balance.leaked());

    reports.clear();
    ScriptAssembler w;
    // Writing a closure slot replaces (and destroys) the previous closure;
    // a write into a slot of another type destroys the popped one.
    w.op("eMkClosureForeignFunction").u32(1).op("eEnvPushClosure");
    w.op("eMkClosureForeignFunction").u32(1).pushInt(0).op("eEnvWriteClosure");
    w.pushInt(0).op("eEnvReadClosure").op("eExecuteClosure");
    w.pushBool(true).op("eEnvPushBool").op("eMkClosureForeignFunction").u32(1).pushInt(1).op("eEnvWriteClosure");
    ASSERT_TRUE(core.run(w));
    EXPECT_EQ("Failed to write closure to the environment.", lastScriptError(reports));
    EXPECT_EQ(2, counter.calls);
    core.cutTo(0);
    EXPECT_EQ(0, balance.leaked());
}

TEST(EnvironmentOps, LocalClosureReadTwiceRunsTwice)
{
    ScriptCore core;
    Code body = ScriptAssembler().pushInt(10).code();
    ScriptAssembler a;
    a.op("eMkClosureLocal").data(body).op("eEnvPushClosure");
    a.pushInt(0).op("eEnvReadClosure").op("eExecuteClosure");
    a.pushInt(0).op("eEnvReadClosure").op("eExecuteClosure");
    // An empty body does nothing; the operation behind it runs.
    a.op("eMkClosureLocal").data({}).op("eExecuteClosure").pushInt(20);
    ASSERT_TRUE(core.run(a));
    ASSERT_EQ(3u, core.depth());
    int32_t v = 0;
    ASSERT_TRUE(core.popI32(v));
    EXPECT_EQ(20, v);
    ASSERT_TRUE(core.popI32(v));
    EXPECT_EQ(10, v);
    ASSERT_TRUE(core.popI32(v));
    EXPECT_EQ(10, v);
}

TEST(EnvironmentOps, ClosingAFrameFreesEverythingItHolds)
{
    ScriptCore core;
    Counter counter;
    core.registry.set(1, KlyActionRecord{&counter, &Counter::call});
    core.warmUp();
    klytest::MemoryBalance balance;
    ScriptAssembler a;
    a.pushString("a string that does not fit a small buffer").op("eEnvPushString");
    a.op("ePushData").u32(KLY_TYPE_DATA).data(std::vector<uint8_t>(200, 7)).op("eEnvPushData").u32(KLY_TYPE_DATA);
    a.op("eMkClosureLocal").data(ScriptAssembler().pushInt(1).code()).op("eEnvPushClosure");
    a.op("ePushHandle").u32(KLY_TYPE_IMAGE).u32(5).pushInt(KLY_TYPE_IMAGE).op("eEnvPushHandle");
    ASSERT_TRUE(core.run(a));
    EXPECT_EQ(0u, core.depth());
    EXPECT_EQ(0, core.images.outstanding());
    EXPECT_EQ(0, balance.leaked());
}

} // namespace
