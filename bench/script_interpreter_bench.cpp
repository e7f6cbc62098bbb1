// The script interpreter: an assembled counting loop (add, compare,
// conditional jump, environment read and write) of 10^6 iterations against
// a reference switch interpreter of the same opcodes over a
// std::vector<int32_t> stack and against the loop in plain C++; and
// eDpReadIntegerI32 against KlyDatapoolAccess::readValue of the same item.
#include <benchmark/benchmark.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "DpCore.h"
#include "KlyActionInterpreterImpl.h"
#include "KlyDatapoolAccessImpl.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyInterfaceDoubles.h"
#include "KlyOpcodes.h"
#include "KlyScriptAssembler.h"
#include "KlyTypeManagerImpl.h"
#include "report/KlyReport.h"
#include "types/KlyTypeIds.h"

namespace {

// Bounds the loop in the byte code and in plain C++, and is the expected result as well, so all
// three loop benchmarks do the same number of turns.
int32_t const Iterations = 1000000;

// i = 0 (local 0); while (i < Iterations) i = i + 1; leaves i.
std::vector<uint8_t> loopCode()
{
    klytest::ScriptAssembler a;
    a.pushInt(0).op("eEnvPushIntegerI32");
    a.label("top");
    // Pushes i and the limit and compares them; the jump to end is taken when the comparison left
    // 0, that is once i has reached the limit.
    a.pushInt(0).op("eEnvReadIntegerI32").pushInt(Iterations).op("eLessThanI32").op("eCondNJump").to("end");
    // The write takes the index from the top of the stack and the value from below it, so i + 1 is
    // computed first and the 0 for local 0 is pushed last.
    a.pushInt(0).op("eEnvReadIntegerI32").pushInt(1).op("eAddI32").pushInt(0).op("eEnvWriteIntegerI32");
    a.op("eJump").to("top");
    a.label("end");
    // Leaves the final i on the operand stack, where the benchmarks fetch it to check the run.
    a.pushInt(0).op("eEnvReadIntegerI32");
    return a.code();
}

// The interpreter is created in the constructor body because it needs the context of the finished
// runtime, and it is deleted before the runtime goes.
struct Core
{
    Core() : runtime(1, &types)
    {
        interpreter = new KlyActionInterpreterImpl(runtime.context);
        runtime.context.actionInterpreter = interpreter;
    }
    ~Core() { delete interpreter; }
    KlyTypeManagerImpl types;
    klytest::StubCoreRuntime runtime;
    KlyNoPlaceholderResolver resolver;
    KlyActionInterpreterImpl* interpreter;
};

void Script_Loop_Interpreter(benchmark::State& state)
{
    Core core;
    std::vector<uint8_t> code = loopCode();
    int32_t result = 0;
    for (auto _ : state)
    {
        core.interpreter->execute(code.data(), static_cast<uint32_t>(code.size()), &core.resolver,
                                  &core.runtime.context);
        // Takes the result off the stack in each iteration; otherwise the stack would gain one
        // value per run.
        core.interpreter->operandStack().Scalar_PopValue(KLY_TYPE_INT32, &result, 4);
    }
    if (result != Iterations)
        state.SkipWithError("wrong result");
    // Counts loop turns and not script runs, so the rates of the three loop benchmarks can be
    // compared directly.
    state.SetItemsProcessed(state.iterations() * Iterations);
}

// The reference: the same byte code, decoded and run by a plain switch over
// a std::vector<int32_t> operand stack and environment.
int32_t referenceRun(std::vector<uint8_t> const& code)
{
    std::vector<int32_t> stack;
    std::vector<int32_t> env;
    size_t pc = 0;
    size_t const end = code.size();
    // Reads the four-byte operand at pc and steps over it. Operands follow one-byte opcodes and
    // may be unaligned, hence memcpy; on a little-endian host the bytes 40 42 0F 00 give 1000000.
    auto word = [&code, &pc]() {
        uint32_t v;
        memcpy(&v, &code[pc], 4);
        pc += 4;
        return v;
    };
    while (pc < end)
    {
        uint8_t op = code[pc++];
        switch (op)
        {
        case ePushInteger:
            stack.push_back(static_cast<int32_t>(word()));
            break;
        case eEnvPushIntegerI32:
            env.push_back(stack.back());
            stack.pop_back();
            break;
        case eEnvReadIntegerI32:
        {
            // The index on top of the stack is replaced by the value it selects, so the stack
            // keeps its height.
            uint32_t i = static_cast<uint32_t>(stack.back());
            stack.back() = env[i];
            break;
        }
        case eEnvWriteIntegerI32:
        {
            // The index lies above the value: with 5 and then 0 pushed, env[0] becomes 5 and both
            // entries are gone.
            uint32_t i = static_cast<uint32_t>(stack.back());
            stack.pop_back();
            env[i] = stack.back();
            stack.pop_back();
            break;
        }
        case eLessThanI32:
        {
            // The right operand was pushed last and comes off first: 3 below 1000000 gives 3 <
            // 1000000 and leaves 1.
            int32_t r = stack.back();
            stack.pop_back();
            stack.back() = stack.back() < r ? 1 : 0;
            break;
        }
        case eAddI32:
        {
            int32_t r = stack.back();
            stack.pop_back();
            // Adding as unsigned makes an overflow wrap where signed addition would be undefined:
            // 2147483647 + 1 gives -2147483648.
            stack.back() = static_cast<int32_t>(static_cast<uint32_t>(stack.back()) + static_cast<uint32_t>(r));
            break;
        }
        case eCondNJump:
        {
            // The target is read even if the jump is not taken, since pc must move past the
            // operand to reach the next opcode.
            uint32_t target = word();
            int32_t c = stack.back();
            stack.pop_back();
            if (c == 0)
                pc = target;
            break;
        }
        case eJump:
            // Targets are offsets from the start of the code, so they can be assigned to pc as
            // they are.
            pc = word();
            break;
        default:
            // An unknown opcode ends the run with -1, which can never equal Iterations, so the
            // benchmark reports it as a wrong result.
            return -1;
        }
    }
    return stack.empty() ? -1 : stack.back();
}

void Script_Loop_ReferenceSwitch(benchmark::State& state)
{
    std::vector<uint8_t> code = loopCode();
    int32_t result = 0;
    for (auto _ : state)
    {
        result = referenceRun(code);
        benchmark::DoNotOptimize(result);
    }
    if (result != Iterations)
        state.SkipWithError("wrong result");
    state.SetItemsProcessed(state.iterations() * Iterations);
}

void Script_Loop_NativeCxx(benchmark::State& state)
{
    int32_t result = 0;
    for (auto _ : state)
    {
        int32_t i = 0;
        while (i < Iterations)
        {
            // Forces each value of i to be produced; without it the compiler could replace the
            // whole loop by its end value.
            benchmark::DoNotOptimize(i);
            i = i + 1;
        }
        result = i;
    }
    benchmark::DoNotOptimize(result);
    state.SetItemsProcessed(state.iterations() * Iterations);
}

// --- Datapool reads ---------------------------------------------------------

void noUsage(unsigned, int) {}

// Adds a datapool with one int32 item of value 5 to the interpreter's core. dp is the last member
// and is destroyed first, while the types and the context it was given are still there.
struct DpCore1
{
    DpCore1()
    {
        klytest::DatapoolDeclarationWriter w;
        w.addContext(1);
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 0));
        declaration = w.bytes();
        dp.loadDeclaration(declaration.data(), static_cast<uint32_t>(declaration.size()), &core.types, nullptr);
        klytest::DatapoolValueWriter v;
        v.contextId = 1;
        v.raw(0, 5);
        values = v.bytes();
        dp.loadValues(1, values.data(), static_cast<uint32_t>(values.size()), 0,
                      DpCore::FileUsageCallback(&noUsage), 0, true);
        core.runtime.context.datapoolAccess = &dp;
        // Ties 0x101 to the context the scripts run in; the direct benchmark passes the same
        // number to readValue, so both read the same item.
        dp.setScriptContext(0x101, &core.runtime.context);
    }
    ~DpCore1() { dp.unloadDeclaration(); }
    Core core;
    std::vector<uint8_t> declaration;
    std::vector<uint8_t> values;
    KlyDatapoolAccessImpl dp;
};

int const Reads = 1000;

void Script_DpRead_Interpreter(benchmark::State& state)
{
    DpCore1 f;
    klytest::ScriptAssembler a;
    // Writes out 1,000 read and pop pairs in a row, so no jump or counter is timed. The 0 is the
    // item's index, and the pop keeps the operand stack from growing.
    for (int i = 0; i < Reads; ++i)
        a.op("eDpReadIntegerI32").u32(0).op("ePopIntegerI32");
    std::vector<uint8_t> code = a.code();
    for (auto _ : state)
        f.core.interpreter->execute(code.data(), static_cast<uint32_t>(code.size()), &f.core.resolver,
                                    &f.core.runtime.context);
    // Both datapool benchmarks do Reads reads per iteration and report them as items, which makes
    // the cost per read comparable.
    state.SetItemsProcessed(state.iterations() * Reads);
}

void Script_DpRead_AccessReadValue(benchmark::State& state)
{
    DpCore1 f;
    int32_t sum = 0;
    for (auto _ : state)
    {
        for (int i = 0; i < Reads; ++i)
        {
            int32_t v = 0;
            f.dp.readValue(0x101, 0, KLY_TYPE_INT32, &v, 4);
            sum += v;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * Reads);
}

} // namespace

BENCHMARK(Script_Loop_Interpreter)->Unit(benchmark::kMillisecond);
BENCHMARK(Script_Loop_ReferenceSwitch)->Unit(benchmark::kMillisecond);
BENCHMARK(Script_Loop_NativeCxx)->Unit(benchmark::kMillisecond);
BENCHMARK(Script_DpRead_Interpreter)->Unit(benchmark::kMicrosecond);
BENCHMARK(Script_DpRead_AccessReadValue)->Unit(benchmark::kMicrosecond);
