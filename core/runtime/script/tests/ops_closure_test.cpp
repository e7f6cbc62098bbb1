// Foreign-function closures and closure execution.
#include "script_test_support.h"

#include <cmath>

using namespace scripttest;

namespace {

// A native sine: pops a float, pushes its sine.
void nativeSine(void* target, KlyParameterStackImpl& stack)
{
    // The target is the first member of the KlyActionRecord, here the test's counter. It counts
    // before the pop, so a call on a stack without a float still shows.
    ++*static_cast<int*>(target);
    float v = 0;
    // When the pop fails nothing is pushed, so the caller finds no result rather than a wrong one.
    if (stack.Scalar_PopValue(KLY_TYPE_FLOAT, &v, 4))
    {
        v = std::sin(v);
        stack.Scalar_PushValue(KLY_TYPE_FLOAT, &v, 4);
    }
}

TEST(ClosureOps, NativeFunctionThroughTheRegistry)
{
    ScriptCore core;
    int calls = 0;
    core.registry.set(33, KlyActionRecord{&calls, &nativeSine});
    // Has to come before the balance is taken, because room that the stacks grow to and keep would
    // otherwise count as leaked.
    core.warmUp();
    klytest::MemoryBalance balance;
    ASSERT_TRUE(core.run(ScriptAssembler().pushFloat(0.5f).op("eMkClosureForeignFunction").u32(33).op(
        "eExecuteClosure")));
    EXPECT_EQ(1, calls);
    ASSERT_EQ(1u, core.depth());
    float v = 0;
    ASSERT_TRUE(core.popFloat(v));
    EXPECT_FLOAT_EQ(std::sin(0.5f), v);
    // The closure's block is back with the memory manager.
    EXPECT_EQ(0, balance.leaked());
}

TEST(ClosureOps, UnknownFunctionIdIsReportedAndEndsTheScript)
{
    ScriptCore core;
    ReportCapture reports;
    // The failed lookup ends the script at that operation. The pushInt behind it leaves nothing on
    // the stack, yet run still answers true.
    EXPECT_TRUE(core.run(ScriptAssembler().op("eMkClosureForeignFunction").u32(4711).pushInt(1)));
    EXPECT_EQ(0u, core.depth());
    std::vector<std::string> texts = reports.texts();
    ASSERT_EQ(1u, texts.size());
    EXPECT_EQ("KLY_ActionInterpreter: user action not found: '4711'", texts[0]);
    // A function the model lists but nothing implements is named.
    reports.clear();
    FunctionDescriptor listed = {};
    listed.name = "sinf";
    // Only a descriptor is entered for 12, no KlyActionRecord. The lookup fails as before, but the
    // report now has a name to quote instead of the number.
    core.registry.descriptors[12] = listed;
    EXPECT_TRUE(core.run(ScriptAssembler().op("eMkClosureForeignFunction").u32(12)));
    EXPECT_EQ(std::vector<std::string>{"KLY_ActionInterpreter: user action not found: 'sinf'"}, reports.texts());
    // Without a registry the id names it.
    core.context().userActionRegistry = nullptr;
    reports.clear();
    EXPECT_TRUE(core.run(ScriptAssembler().op("eMkClosureForeignFunction").u32(2)));
    EXPECT_EQ(std::vector<std::string>{"KLY_ActionInterpreter: user action not found: '2'"}, reports.texts());
}

TEST(ClosureOps, ExecuteClosureNeedsAClosure)
{
    ScriptCore core;
    ReportCapture reports;
    // The int is no closure and is not consumed, which is why the depth stays 1.
    EXPECT_TRUE(core.run(ScriptAssembler().pushInt(1).op("eExecuteClosure")));
    EXPECT_EQ(1u, core.depth());
    EXPECT_EQ("Failed to execute closure.", lastScriptError(reports));
    core.cutTo(0);
    KlyClosure* none = nullptr;
    // A null closure pointer does carry the closure type, so this time the operand is taken off
    // the stack and the depth ends at 0.
    ASSERT_TRUE(core.stack().Scalar_PushObject(KLY_TYPE_CLOSURE, &none));
    EXPECT_TRUE(core.run(ScriptAssembler().op("eExecuteClosure")));
    EXPECT_EQ(0u, core.depth());
}

TEST(ClosureOps, PopClosureDisposesWithoutRunning)
{
    ScriptCore core;
    int calls = 0;
    core.registry.set(1, KlyActionRecord{&calls, &nativeSine});
    core.warmUp();
    klytest::MemoryBalance balance;
    ASSERT_TRUE(core.run(ScriptAssembler().op("eMkClosureForeignFunction").u32(1).op("ePopClosure")));
    EXPECT_EQ(0, calls);
    EXPECT_EQ(0u, core.depth());
    EXPECT_EQ(0, balance.leaked());
}

TEST(ClosureOps, LocalClosureCapturesItsResolverAndContext)
{
    ScriptCore core;
    klytest::RecordingPlaceholderResolver resolver;
    Code body = ScriptAssembler().pushInt(5).code();
    Code outer = ScriptAssembler().op("eMkClosureLocal").data(body).code();
    // Calls the interpreter directly to hand in a resolver of its own. The script ends with the
    // closure still on the operand stack, where the next run finds it.
    ASSERT_TRUE(core.interpreter->execute(outer.data(), static_cast<uint32_t>(outer.size()), &resolver,
                                          &core.context()));
    ASSERT_EQ(unsigned(KLY_TYPE_CLOSURE), core.topType());
    // Executed later by another script with another resolver: the body runs.
    ASSERT_TRUE(core.run(ScriptAssembler().op("eExecuteClosure")));
    int32_t v = 0;
    ASSERT_TRUE(core.popI32(v));
    EXPECT_EQ(5, v);
}

} // namespace
