// KlyMap against std::unordered_map: find and insert of 10^5 integer keys,
// sequential (0, 1, 2, ...) and random distinct 32-bit keys, looked up in a
// shuffled order.
#include "container/KlyMap.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

constexpr unsigned KeyCount = 100000;

// With random false the keys ascend from 0 to 99999. With true they come from a generator with a
// fixed seed, so both containers are measured on the same keys.
std::vector<uint32_t> makeKeys(bool random)
{
    std::vector<uint32_t> keys;
    keys.reserve(KeyCount);
    if (!random)
    {
        for (uint32_t i = 0; i < KeyCount; ++i)
            keys.push_back(i);
        return keys;
    }
    std::mt19937 rng(12345);
    std::unordered_set<uint32_t> seen;
    while (keys.size() < KeyCount)
    {
        uint32_t k = rng();
        // A key drawn twice is skipped, since a map would hold it once and end up with fewer than
        // KeyCount entries.
        if (seen.insert(k).second)
            keys.push_back(k);
    }
    return keys;
}

// Works on its own copy, so the caller's order stays as it was. The fixed seed gives inputs of
// equal size the same permutation, which keeps the probe order equal for both containers.
std::vector<uint32_t> shuffled(std::vector<uint32_t> keys)
{
    std::mt19937 rng(678);
    std::shuffle(keys.begin(), keys.end(), rng);
    return keys;
}

void KlyMapFind(benchmark::State& state)
{
    std::vector<uint32_t> keys = makeKeys(state.range(0) != 0);
    KlyMap<uint32_t, uint32_t> map;
    for (uint32_t k : keys)
        map.insert(k, k);
    std::vector<uint32_t> probes = shuffled(keys);
    size_t i = 0;
    for (auto _ : state)
    {
        uint32_t* v = map.find(probes[i]);
        benchmark::DoNotOptimize(v);
        // Wrapping by comparison keeps a division out of the timed loop: after probe 99999 the
        // index goes back to 0.
        if (++i == probes.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void StdUnorderedMapFind(benchmark::State& state)
{
    std::vector<uint32_t> keys = makeKeys(state.range(0) != 0);
    std::unordered_map<uint32_t, uint32_t> map;
    for (uint32_t k : keys)
        map.emplace(k, k);
    std::vector<uint32_t> probes = shuffled(keys);
    size_t i = 0;
    for (auto _ : state)
    {
        auto it = map.find(probes[i]);
        // The iterator is turned into a pointer so that both find benchmarks end with the same
        // kind of result. Each probe is a stored key, so the nullptr branch is not taken.
        uint32_t* v = it == map.end() ? nullptr : &it->second;
        benchmark::DoNotOptimize(v);
        if (++i == probes.size())
            i = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// One round builds a map of all keys and destroys it again.
void KlyMapInsert(benchmark::State& state)
{
    std::vector<uint32_t> keys = shuffled(makeKeys(state.range(0) != 0));
    for (auto _ : state)
    {
        KlyMap<uint32_t, uint32_t> map;
        for (uint32_t k : keys)
            map.insert(k, k);
        benchmark::DoNotOptimize(map.count());
    }
    // One iteration inserts 100,000 keys, so the reported rate is per key and not per map.
    state.SetItemsProcessed(state.iterations() * KeyCount);
}

void StdUnorderedMapInsert(benchmark::State& state)
{
    std::vector<uint32_t> keys = shuffled(makeKeys(state.range(0) != 0));
    for (auto _ : state)
    {
        std::unordered_map<uint32_t, uint32_t> map;
        for (uint32_t k : keys)
            map[k] = k;
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * KeyCount);
}

} // namespace

// Argument 0 selects the ascending keys, 1 the random ones.
BENCHMARK(KlyMapFind)->ArgName("random")->Arg(0)->Arg(1);
BENCHMARK(StdUnorderedMapFind)->ArgName("random")->Arg(0)->Arg(1);
BENCHMARK(KlyMapInsert)->ArgName("random")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(StdUnorderedMapInsert)->ArgName("random")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
