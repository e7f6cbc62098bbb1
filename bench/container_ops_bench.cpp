// A script loop that reads an int32 constant property of a mediator model
// with ePropertyContainerReadIntegerI32 (the model kept as a widget value in
// the environment), against the same loop reading an int32 local with
// eEnvReadIntegerI32, in the same run.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "KlyActionInterpreterImpl.h"
#include "KlyInterfaceDoubles.h"
#include "KlyMediatorModel.h"
#include "KlyPropertyContainerFactory.h"
#include "KlyPropertyStreamWriter.h"
#include "KlyScriptAssembler.h"
#include "KlyTypeManagerImpl.h"
#include "types/KlyTypeIds.h"

namespace {

// Runs one counting loop as byte code in two variants that differ only in where the dropped value
// comes from. loopCode() assembles the variant, Core supplies the interpreter and a model holding
// the property, and run() executes the code and checks the final counter. The number of passes is
// built into the script and also serves as the expected result, so both follow this constant.
int32_t const Iterations = 100000;

// Environment 0 is the counter, environment 1 the value source; the body
// reads the value and drops it.
std::vector<uint8_t> loopCode(bool container)
{
    klytest::ScriptAssembler a;
    a.pushInt(0).op("eEnvPushIntegerI32");
    if (container)
        a.op("eGotoWidget").u32(0xFFFFFFFFu).u16(0).op("eEnvPushUIntPtr").u32(KLY_TYPE_WIDGET);
    else
        a.pushInt(41).op("eEnvPushIntegerI32");
    a.label("top");
    // Leaves the loop once counter < Iterations is false, so the body runs for counters 0 to
    // 99999.
    a.pushInt(0).op("eEnvReadIntegerI32").pushInt(Iterations).op("eLessThanI32").op("eCondNJump").to("end");
    if (container)
        a.pushInt(1).op("eEnvReadUIntPtr").u32(KLY_TYPE_WIDGET).op("ePropertyContainerReadIntegerI32").u16(0);
    else
        a.pushInt(1).op("eEnvReadIntegerI32");
    // The value is dropped at once, so each pass leaves the stack at the height it found.
    a.op("ePopIntegerI32");
    // The sum is pushed before the index 0 of the environment slot it is written to.
    a.pushInt(0).op("eEnvReadIntegerI32").pushInt(1).op("eAddI32").pushInt(0).op("eEnvWriteIntegerI32");
    a.op("eJump").to("top");
    a.label("end");
    // Leaves the final counter as the script's only result, for run() to pop.
    a.pushInt(0).op("eEnvReadIntegerI32");
    return a.code();
}

struct Core
{
    Core() : runtime(1, &types), model(1, KlyPropertyContainerImpl::allocateRecords(1), 1)
    {
        interpreter = new KlyActionInterpreterImpl(runtime.context);
        // The context must know the interpreter as well as the interpreter the context, so this
        // link is made after construction.
        runtime.context.actionInterpreter = interpreter;
        // Describes one constant int32 property at index 0, the index that the script's container
        // read uses.
        std::vector<uint8_t> stream = klytest::PropertyStreamWriter().overwrite(1).constU32(0, KLY_TYPE_INT32, 41).bytes();
        KlyPropertyContainerFactory factory(&runtime.context, KlyConstantObjectTable());
        uint8_t const* cursor = stream.data();
        factory.interpretStream(model, &cursor, static_cast<uint32_t>(stream.size()));
    }
    ~Core()
    {
        // Needs the runtime's context, which is still alive here because members are destroyed
        // only after this body.
        model.destroyProperties(&runtime.context);
        delete interpreter;
    }
    KlyTypeManagerImpl types;
    klytest::StubCoreRuntime runtime;
    KlyMediatorModel model;
    KlyActionInterpreterImpl* interpreter;
};

void run(benchmark::State& state, bool container)
{
    Core core;
    std::vector<uint8_t> code = loopCode(container);
    int32_t result = 0;
    for (auto _ : state)
    {
        core.interpreter->execute(code.data(), static_cast<uint32_t>(code.size()), &core.model, &core.runtime.context);
        // Popping in each iteration keeps the results from piling up on the operand stack.
        core.interpreter->operandStack().Scalar_PopValue(KLY_TYPE_INT32, &result, 4);
    }
    if (result != Iterations)
        state.SkipWithError("wrong result");
    // Counts passes of the script loop, so the reported rate is per value read and not per
    // execution.
    state.SetItemsProcessed(state.iterations() * Iterations);
}

void Script_ReadContainerI32(benchmark::State& state) { run(state, true); }
void Script_ReadEnvI32_Baseline(benchmark::State& state) { run(state, false); }

} // namespace

BENCHMARK(Script_ReadContainerI32);
BENCHMARK(Script_ReadEnvI32_Baseline);
