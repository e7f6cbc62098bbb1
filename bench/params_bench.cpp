// Parameter stack: pushing and popping scalars and texts, and a frame of
// mixed values dropped with StashPop.
#include "params/KlyParameterStack.h"
#include "KlyFakeTypeManager.h"

#include <benchmark/benchmark.h>

#include <stdint.h>
#include <string.h>

namespace {

// Pushes all values first and then pops them, so they come back in reverse, from depth - 1 down to
// 0, and the stack is empty again after each round. The argument sets how deep it gets.
void ParameterStack_PushPopInt32(benchmark::State& state)
{
    klytest::FakeTypeManager types;
    KlyParameterStackImpl stack(types);
    int64_t depth = state.range(0);
    int32_t sum = 0;
    for (auto _ : state)
    {
        for (int32_t i = 0; i < depth; ++i)
            stack.Scalar_PushValue(7, &i, 4);
        for (int64_t i = 0; i < depth; ++i)
        {
            int32_t v = 0;
            stack.Scalar_PopValue(7, &v, 4);
            sum += v;
        }
    }
    benchmark::DoNotOptimize(sum);
    // An item is one push together with its pop, which makes the rates of different depths
    // comparable.
    state.SetItemsProcessed(state.iterations() * depth);
}

void ParameterStack_PushPopDouble(benchmark::State& state)
{
    klytest::FakeTypeManager types;
    KlyParameterStackImpl stack(types);
    double sum = 0;
    for (auto _ : state)
    {
        double d = 1.5;
        stack.Scalar_PushValue(10, &d, 8);
        // The pop writes back into the variable that was pushed.
        stack.Scalar_PopValue(10, &d, 8);
        sum += d;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void ParameterStack_PushPopText(benchmark::State& state)
{
    klytest::FakeTypeManager types;
    KlyParameterStackImpl stack(types);
    char text[256];
    // The argument must stay below 256, as the terminator needs a place in the buffer too.
    unsigned length = static_cast<unsigned>(state.range(0));
    memset(text, 'x', length);
    text[length] = 0;
    char out[256];
    for (auto _ : state)
    {
        // The pushed size counts the terminator, 9 bytes for a length of 8, while the pop passes
        // the full size of its buffer.
        stack.Scalar_PushValue(11, text, length + 1);
        stack.Scalar_PopValue(11, out, sizeof out);
        benchmark::DoNotOptimize(out[0]);
    }
    state.SetItemsProcessed(state.iterations());
}

void ParameterStack_ReadIndexed(benchmark::State& state)
{
    klytest::FakeTypeManager types;
    KlyParameterStackImpl stack(types);
    // Filled once before the loop: a read leaves the values in place, so every round finds the
    // same 16 entries at indices 0 to 15.
    for (int32_t i = 0; i < 16; ++i)
        stack.Scalar_PushValue(7, &i, 4);
    int32_t sum = 0;
    for (auto _ : state)
    {
        for (unsigned i = 0; i < 16; ++i)
        {
            int32_t v = 0;
            stack.Scalar_ReadValue(i, 7, &v, 4);
            sum += v;
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 16);
}

void ParameterStack_StashFrame(benchmark::State& state)
{
    klytest::FakeTypeManager types;
    KlyParameterStackImpl stack(types);
    for (auto _ : state)
    {
        // StashPop drops what was pushed since this call, four integers and a text, without
        // popping them one by one. The two calls must stay paired, or the stack would grow with
        // each round.
        stack.StashPush();
        for (int32_t i = 0; i < 4; ++i)
            stack.Scalar_PushValue(7, &i, 4);
        // Six bytes are the five letters and the terminator.
        stack.Scalar_PushValue(11, "local", 6);
        stack.StashPop();
    }
    // An item here is a whole frame of five values, not a single push.
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(ParameterStack_PushPopInt32)->Arg(1)->Arg(64)->Arg(1000);
BENCHMARK(ParameterStack_PushPopDouble);
BENCHMARK(ParameterStack_PushPopText)->Arg(8)->Arg(100);
BENCHMARK(ParameterStack_ReadIndexed);
BENCHMARK(ParameterStack_StashFrame);
