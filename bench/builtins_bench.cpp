// Built-in functions and event operations called from scripts on a real
// core, each against its baseline in plain C++: format_int("%05d") through
// a foreign-function closure against snprintf, and an event created, given
// two integer parameters and sent by a script against the same event-system
// calls made directly.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <vector>

#include "../core/runtime/tests/core_runtime_test_support.h"
#include "KlyActionInterpreterImpl.h"
#include "KlyBuiltinFunctions.h"
#include "KlyScriptAssembler.h"
#include "KlyTypeManagerImpl.h"
#include "container/KlyString.h"
#include "events/KlyInternalEventSystem.h"
#include "workloop/KlyWorkLoop.h"
#include "types/KlyTypeIds.h"

namespace {

// Starts a real core with one registered built-in and runs assembled byte code on its interpreter,
// next to the same work done directly. The code is assembled once before the loop, so only its
// execution is timed. Both event benchmarks fill the core's queue and share drain() to empty it.
// The destructor destroys the core in its body, while the loop, types and context it was given
// still exist.
struct Core
{
    Core()
    {
        // The list has to be filled before create() gets the context. The script names its
        // function by position, so format_int must stay at index 0.
        context.functions = {"format_int"};
        core = KlyCoreRuntimeImpl::create(1, &context, nullptr, &types, &loop, nullptr);
        core->start();
    }
    ~Core() { KlyCoreRuntimeImpl::destroy(core); }
    KlyActionInterpreterImpl& interpreter()
    {
        return *static_cast<KlyActionInterpreterImpl*>(core->getCoreContext()->actionInterpreter);
    }
    bool run(std::vector<uint8_t> const& code)
    {
        return interpreter().execute(code.data(), static_cast<uint32_t>(code.size()), &resolver,
                                     core->getCoreContext());
    }
    KlyWorkLoop loop;
    KlyTypeManagerImpl types;
    klytest::CoreTestModelContext context;
    klytest::RecordingPlaceholderResolver resolver;
    KlyCoreRuntimeImpl* core = nullptr;
};

void Builtin_FormatInt_Script(benchmark::State& state)
{
    Core c;
    klytest::ScriptAssembler a;
    // The format and the number go on the stack first, then the closure for function 0, which the
    // last operation executes.
    a.pushString("%05d").pushInt(42).op("eMkClosureForeignFunction").u32(0).op("eExecuteClosure");
    std::vector<uint8_t> code = a.code();
    kly::container::String out;
    for (auto _ : state)
    {
        c.run(code);
        // Takes the result off the operand stack in each pass; otherwise the stack would grow with
        // the iterations.
        c.interpreter().operandStack().Scalar_PopObject(KLY_TYPE_STRING, &out);
    }
    // Checked once after timing, so only the last pass is verified: 42 padded to five digits is
    // 00042.
    if (!out.equalsUTF8("00042"))
        state.SkipWithError("wrong result");
}
BENCHMARK(Builtin_FormatInt_Script);

void Builtin_FormatInt_Snprintf(benchmark::State& state)
{
    char buffer[128];
    int value = 42;
    for (auto _ : state)
    {
        // Makes the compiler treat value as unknown, so it cannot format the constant 42 ahead of
        // time.
        benchmark::DoNotOptimize(value);
        snprintf(buffer, sizeof(buffer), "%05d", value);
        benchmark::DoNotOptimize(buffer);
    }
}
BENCHMARK(Builtin_FormatInt_Snprintf);

// Sent events wait in the core's queue; a step now and then delivers them
// (outside the timing).
void drain(benchmark::State& state, Core& c, int64_t& n)
{
    // n belongs to the caller and counts sent events: calls 1 to 1023 return here and call 1024
    // runs a step. Pausing the timer has a cost of its own, which this spreads over many events.
    if (++n % 1024 != 0)
        return;
    state.PauseTiming();
    c.core->processStep();
    state.ResumeTiming();
}

void Event_CreateAppendSend_Script(benchmark::State& state)
{
    Core c;
    klytest::ScriptAssembler a;
    a.op("ePushData").u32(KLY_TYPE_EVENT_ID).data({6, 0, 0, 0, 1, 0, 0, 0, 0}).op("eCreateNewEvent");
    // The event is created once and not pushed again, so both appends and the send work on the one
    // left on the stack.
    a.pushInt(1).op("eEventAppendI32").pushInt(2).op("eEventAppendI32").op("eEventSend");
    std::vector<uint8_t> code = a.code();
    int64_t n = 0;
    for (auto _ : state)
    {
        c.run(code);
        drain(state, c, n);
    }
}
BENCHMARK(Event_CreateAppendSend_Script);

void Event_CreateAppendSend_Cpp(benchmark::State& state)
{
    Core c;
    KlyInternalEventSystemImpl& events = *c.core->getEventSystem();
    int64_t n = 0;
    for (auto _ : state)
    {
        KlyEventTractor* t = events.Create(events, 6, 1, 1);
        KlyEvent e(t);
        int32_t one = 1, two = 2;
        events.AppendValue(e, KLY_TYPE_INT32, &one, 4);
        events.AppendValue(e, KLY_TYPE_INT32, &two, 4);
        events.Publish(e, nullptr);
        // No adopting handle owns the pointer from Create(), so its reference is given back by
        // hand, and only after Publish() has used the event.
        events.DecrementRef(*t);
        drain(state, c, n);
    }
}
BENCHMARK(Event_CreateAppendSend_Cpp);

} // namespace
