// Chunk array against std::vector: sequential reads (by runs and by index),
// random reads and appends of 32-bit elements.
#include "container/KlyChunkArray.h"

#include <benchmark/benchmark.h>

#include <stdint.h>
#include <random>
#include <vector>

namespace {

// Measures reading and appending for both containers at 1,000 and 100,000 elements. fill() gives
// the array and the vector identical contents, and randomIndexes() gives both random benchmarks
// the same positions, so each pair does equal work. The read benchmarks fill their containers
// before timing and add the elements into a sum that is handed to the benchmark library, which
// keeps the loops from being optimised away.
typedef KlyChunkArray<uint32_t> Array;

void fill(Array& a, std::vector<uint32_t>& v, unsigned n)
{
    v.resize(n);
    for (unsigned i = 0; i < n; ++i)
        v[i] = i * 2654435761u;
    // Emptied first, so that after the append the array holds exactly the n values of the vector.
    a.Resize(0);
    a.Append(v.data(), n);
}

std::vector<unsigned> randomIndexes(unsigned n)
{
    // The fixed seed yields the same sequence in each call, so equal n means equal indexes.
    std::mt19937 rng(42);
    std::vector<unsigned> idx(4096);
    for (unsigned& i : idx)
        i = rng() % n;
    return idx;
}

void ChunkArray_SequentialNextBlock(benchmark::State& state)
{
    Array a;
    std::vector<uint32_t> v;
    fill(a, v, static_cast<unsigned>(state.range(0)));
    for (auto _ : state)
    {
        uint32_t sum = 0;
        unsigned position = 0, length = 0;
        uint32_t const* p = nullptr;
        bool more = true;
        while (more)
        {
            // NextBlock() moves position on and sets the run's pointer and length. The run is
            // summed even when the call returns false, because the last run arrives together with
            // that result; leaving the loop at once would drop it.
            more = a.NextBlock(position, p, length);
            for (unsigned i = 0; i < length; ++i)
                sum += p[i];
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void ChunkArray_SequentialGet(benchmark::State& state)
{
    Array a;
    std::vector<uint32_t> v;
    unsigned n = static_cast<unsigned>(state.range(0));
    fill(a, v, n);
    for (auto _ : state)
    {
        uint32_t sum = 0, x = 0;
        for (unsigned i = 0; i < n; ++i)
        {
            // Each element costs a full lookup by index, unlike the loop over runs above.
            a.Get(i, x);
            sum += x;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Vector_Sequential(benchmark::State& state)
{
    Array a;
    std::vector<uint32_t> v;
    fill(a, v, static_cast<unsigned>(state.range(0)));
    for (auto _ : state)
    {
        uint32_t sum = 0;
        for (uint32_t x : v)
            sum += x;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void ChunkArray_Random(benchmark::State& state)
{
    Array a;
    std::vector<uint32_t> v;
    unsigned n = static_cast<unsigned>(state.range(0));
    fill(a, v, n);
    std::vector<unsigned> idx = randomIndexes(n);
    for (auto _ : state)
    {
        uint32_t sum = 0, x = 0;
        for (unsigned i : idx)
        {
            a.Get(i, x);
            sum += x;
        }
        benchmark::DoNotOptimize(sum);
    }
    // One pass makes 4,096 reads whatever n is, so the item count comes from the index list and
    // not from the range.
    state.SetItemsProcessed(state.iterations() * static_cast<long>(idx.size()));
}

void Vector_Random(benchmark::State& state)
{
    Array a;
    std::vector<uint32_t> v;
    unsigned n = static_cast<unsigned>(state.range(0));
    fill(a, v, n);
    std::vector<unsigned> idx = randomIndexes(n);
    for (auto _ : state)
    {
        uint32_t sum = 0;
        for (unsigned i : idx)
            sum += v[i];
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<long>(idx.size()));
}

void ChunkArray_Append(benchmark::State& state)
{
    unsigned n = static_cast<unsigned>(state.range(0));
    for (auto _ : state)
    {
        // The array lives inside the timed loop, so growing from empty and freeing the memory both
        // count.
        Array a;
        for (uint32_t i = 0; i < n; ++i)
            a.Append(i);
        benchmark::DoNotOptimize(a.GetRoot());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Vector_Append(benchmark::State& state)
{
    unsigned n = static_cast<unsigned>(state.range(0));
    for (auto _ : state)
    {
        // Nothing is reserved, so the vector's reallocations while it grows are part of the
        // measurement.
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < n; ++i)
            v.push_back(i);
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(ChunkArray_SequentialNextBlock)->Arg(1000)->Arg(100000);
BENCHMARK(ChunkArray_SequentialGet)->Arg(1000)->Arg(100000);
BENCHMARK(Vector_Sequential)->Arg(1000)->Arg(100000);
BENCHMARK(ChunkArray_Random)->Arg(1000)->Arg(100000);
BENCHMARK(Vector_Random)->Arg(1000)->Arg(100000);
BENCHMARK(ChunkArray_Append)->Arg(1000)->Arg(100000);
BENCHMARK(Vector_Append)->Arg(1000)->Arg(100000);
