// kly::container::String: building texts by appending (words, 32-bit numbers
// in decimal and hexadecimal, pointers) and hashing texts of several
// lengths, with std::string as the reference for appending.
#include "container/KlyString.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

using kly::container::String;

namespace {

// One pass over the table appends 23 bytes, two of the words holding multi-byte UTF-8 characters.
// The arguments 8, 64 and 1024 are whole passes: 23, 184 and 2944 bytes.
char const* const Words[] = {"widget", " ", "scene", "/", "Caf\xC3\xA9", " ", "\xE2\x82\xAC", ":"};
constexpr unsigned WordCount = sizeof Words / sizeof Words[0];

// A text of range(0) appended words, built from scratch each iteration.
void BM_AppendWords(benchmark::State& state)
{
    unsigned const n = static_cast<unsigned>(state.range(0));
    for (auto _ : state)
    {
        // The string is created inside the timed loop, so its growth from empty and its
        // destruction are part of the cost.
        String s;
        for (unsigned i = 0; i < n; ++i)
            s.appendUTF8(Words[i % WordCount]);
        benchmark::DoNotOptimize(s.getUTF8());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AppendWords)->Arg(8)->Arg(64)->Arg(1024);

void BM_StdStringAppendWords(benchmark::State& state)
{
    unsigned const n = static_cast<unsigned>(state.range(0));
    for (auto _ : state)
    {
        std::string s;
        for (unsigned i = 0; i < n; ++i)
            s.append(Words[i % WordCount]);
        benchmark::DoNotOptimize(s.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_StdStringAppendWords)->Arg(8)->Arg(64)->Arg(1024);

// A trace-like line: text, a number, a separator, repeated.
void BM_AppendNumbers(benchmark::State& state)
{
    bool const hex = state.range(0) != 0;
    for (auto _ : state)
    {
        String s;
        for (uint32_t i = 0; i < 64; ++i)
        {
            s.appendUTF8("id=");
            // The flag belongs to the string and affects the appends that follow, so it is cleared
            // again before the signed number, which stays decimal in both variants.
            s.hexadecimal = hex ? 1 : 0;
            // The unsigned product wraps modulo 2^32 and so varies the digits: i = 1 gives
            // 2654435761, i = 2 gives 1013904226.
            s.append(i * 2654435761u);
            s.hexadecimal = 0;
            s.appendUTF8(" ");
            s.append(-static_cast<int32_t>(i));
        }
        benchmark::DoNotOptimize(s.getUTF8());
    }
    // Two numbers in each of 64 rounds make 128 items; the fixed texts are not counted.
    state.SetItemsProcessed(state.iterations() * 128);
    state.SetLabel(hex ? "hexadecimal" : "decimal");
}
BENCHMARK(BM_AppendNumbers)->Arg(0)->Arg(1);

void BM_AppendPointers(benchmark::State& state)
{
    // Only the addresses are used; the elements are never read and need no values.
    int objects[64];
    for (auto _ : state)
    {
        String s;
        for (int i = 0; i < 64; ++i)
            s.append(static_cast<void const*>(&objects[i]));
        benchmark::DoNotOptimize(s.getUTF8());
    }
    state.SetItemsProcessed(state.iterations() * 64);
}
BENCHMARK(BM_AppendPointers);

void BM_Hash(benchmark::State& state)
{
    std::string text;
    // The pattern has 19 characters and is cut to the exact length: for 32, two copies give 38 and
    // resize drops 6. It is plain ASCII, so the cut cannot split a character.
    while (text.size() < static_cast<size_t>(state.range(0)))
        text += "Scene/Widget.Label_";
    text.resize(static_cast<size_t>(state.range(0)));
    String s(text.c_str());
    for (auto _ : state)
        benchmark::DoNotOptimize(s.hash());
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Hash)->Arg(8)->Arg(32)->Arg(256)->Arg(4096);

} // namespace
