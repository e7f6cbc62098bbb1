// Render core: the frame allocator against malloc and free, recording,
// sorting and executing no-op commands against a vector of keys with
// std::sort and a loop of virtual calls, and HashTable finds against
// std::unordered_map.

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <new>
#include <random>
#include <unordered_map>
#include <vector>

#include "zorv/Allocator.h"
#include "zorv/Command.h"
#include "zorv/HashTable.h"

namespace {

// Measures three parts of the render core, each next to a baseline built on the standard library.
// The inputs come from generators with fixed seeds, so both halves of a comparison work on the
// same sizes or keys and repeated runs see the same data. Setup stays outside the timed loops,
// while what a frame has to redo, such as filling and sorting a command buffer, stays inside.
// Every benchmark reports items processed, which makes the rates within a pair comparable.
std::vector<uint32_t> sizes(size_t n)
{
    std::mt19937 random(7);
    std::vector<uint32_t> s(n);
    for (auto& v : s)
        v = 16 + random() % (512 - 16 + 1);
    return s;
}

void LinearAllocatorFrame(benchmark::State& state)
{
    std::vector<uint32_t> s = sizes(100000);
    zorv::HeapAllocator heap;
    zorv::LinearAllocator frame(heap);
    // A warm-up frame sizes the first block.
    frame.beginFrame();
    for (uint32_t v : s)
        frame.allocate(v, "bench", 1);
    frame.endFrame();
    for (auto _ : state)
    {
        // One iteration is one whole frame. The blocks are not freed one by one here; beginFrame
        // and endFrame bracket them all.
        frame.beginFrame();
        for (uint32_t v : s)
            benchmark::DoNotOptimize(frame.allocate(v, "bench", 1));
        frame.endFrame();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(LinearAllocatorFrame);

void MallocFreeBaseline(benchmark::State& state)
{
    std::vector<uint32_t> s = sizes(100000);
    std::vector<void*> blocks(s.size());
    for (auto _ : state)
    {
        // All blocks are allocated before the first is freed, so 100000 of them are live at once,
        // as within one frame of the allocator benchmark. Freeing each block at once would let
        // malloc hand the same memory out again.
        for (size_t i = 0; i < s.size(); ++i)
            blocks[i] = malloc(s[i]);
        benchmark::DoNotOptimize(blocks.data());
        for (void* b : blocks)
            free(b);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(MallocFreeBaseline);

class NoOp : public zorv::Command
{
public:
    void execute(zorv::CommandStatus& status, void*, void*, void*, void*) override { status = 0; }
};

void CommandBufferFrame(benchmark::State& state)
{
    std::mt19937 random(3);
    std::vector<uint64_t> keys(10000);
    // Builds a 64-bit key from three draws: 0 to 3 from bit 56 up, 0 or 1 at bit 32, and 32 random
    // low bits. Draws of 2, 1 and 0x10 give 0x0200000100000010.
    for (auto& k : keys)
        k = (uint64_t(random() % 4) << 56) | (uint64_t(random() % 2) << 32) | (random() & 0xFFFFFFFFu);
    zorv::HeapAllocator heap;
    zorv::LinearAllocator frame(heap);
    frame.beginFrame();
    frame.endFrame();
    for (auto _ : state)
    {
        frame.beginFrame();
        zorv::CommandBuffer* buffer = nullptr;
        zorv::CommandBuffer::create(frame, buffer);
        for (uint64_t k : keys)
        {
            void* raw = frame.allocate(sizeof(NoOp), "bench", 1);
            // The command is constructed in place in frame memory, so it must be used before the
            // frame that holds it is over.
            buffer->appendDraw(zorv::CommandKey::fromValue(k), new (raw) NoOp());
        }
        zorv::CommandBuffer::sort(*buffer);
        zorv::CommandStatus status;
        zorv::CommandBuffer::execute(status, *buffer, nullptr, nullptr, nullptr, nullptr);
        zorv::CommandBuffer::destroy(frame, buffer);
        frame.endFrame();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(CommandBufferFrame);

struct Virtual
{
    virtual ~Virtual() {}
    virtual void run(uint32_t& status) = 0;
};
struct VirtualNoOp : Virtual
{
    void run(uint32_t& status) override { status = 0; }
};

void VectorSortBaseline(benchmark::State& state)
{
    std::mt19937 random(3);
    std::vector<uint64_t> keys(10000);
    // Must stay the same expression and seed as in CommandBufferFrame, or the two benchmarks sort
    // different keys.
    for (auto& k : keys)
        k = (uint64_t(random() % 4) << 56) | (uint64_t(random() % 2) << 32) | (random() & 0xFFFFFFFFu);
    std::vector<VirtualNoOp> objects(keys.size());
    for (auto _ : state)
    {
        // Sorts a fresh copy each time; sorting keys itself would hand later iterations data that
        // is already in order.
        std::vector<uint64_t> v(keys);
        std::sort(v.begin(), v.end(), [](uint64_t a, uint64_t b) { return a > b; });
        uint32_t status = 0;
        for (size_t i = 0; i < v.size(); ++i)
        {
            // The key picks the object, so the calls jump around in memory: with 10000 objects,
            // key 25003 uses object 5003.
            Virtual* o = &objects[v[i] % objects.size()];
            o->run(status);
        }
        benchmark::DoNotOptimize(status);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(VectorSortBaseline);

struct Node
{
    zorv::HashNode node;
    uint32_t key;
};

int compareKeys(void const* a, void const* b)
{
    uint32_t x = *static_cast<uint32_t const*>(a), y = *static_cast<uint32_t const*>(b);
    // Compares instead of subtracting, because an unsigned difference wraps and would give the
    // wrong sign.
    return x < y ? -1 : x > y ? 1 : 0;
}
uint32_t hashKey(void const* k)
{
    uint32_t x = *static_cast<uint32_t const*>(k);
    // The multiplier is odd, so different keys keep different 32-bit products. Key 2 wraps to
    // 1013904226.
    return x * 2654435761u;
}

std::vector<uint32_t> tableKeys()
{
    std::mt19937 random(11);
    std::vector<uint32_t> k(4096);
    for (auto& v : k)
        v = random();
    return k;
}

void HashTableFind(benchmark::State& state)
{
    std::vector<uint32_t> keys = tableKeys();
    zorv::HeapAllocator heap;
    zorv::HashTable table;
    table.init(heap, &compareKeys, &hashKey);
    std::vector<Node> nodes(keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
    {
        nodes[i].key = keys[i];
        // The node points at the key inside its own Node, so the vector gets its full size up
        // front and must not grow afterwards.
        nodes[i].node.key = &nodes[i].key;
        table.insert(heap, &nodes[i].node);
    }
    for (auto _ : state)
    {
        for (uint32_t k : keys)
            benchmark::DoNotOptimize(table.find(&k));
    }
    table.destroy(heap);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(HashTableFind);

void UnorderedMapFindBaseline(benchmark::State& state)
{
    std::vector<uint32_t> keys = tableKeys();
    std::unordered_map<uint32_t, Node*> map;
    std::vector<Node> nodes(keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
        map[keys[i]] = &nodes[i];
    for (auto _ : state)
    {
        for (uint32_t k : keys)
            benchmark::DoNotOptimize(map.find(k));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}
BENCHMARK(UnorderedMapFindBaseline);

} // namespace
