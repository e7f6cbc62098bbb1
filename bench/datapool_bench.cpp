// Datapool core: a scalar read and a scalar write of a uint32 item with the
// bracket an access operation uses (resolve and lock, read or write, unlock)
// against a plain array guarded by a std::mutex; and the write, commit and
// update of 10^4 changed items between a writer and a reader context.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <mutex>
#include <vector>

#include "DpCore.h"
#include "KlyTypeManagerImpl.h"
#include "datapool_bench_support.h"
#include "types/KlyTypeIds.h"

using dpbench::becomeMultiThreaded;

namespace {

constexpr uint32_t ItemCount = 10000;
unsigned const Reader = 1;  // context index 0
unsigned const Writer = 2;  // context index 1

// ItemCount shared uint32 items, read by context 1 and written by context 2.
struct Model
{
    Model()
    {
        file = dpbench::sharedUint32Items(ItemCount, Reader, Writer).bytes();
        if (!dp.LoadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &tm, nullptr))
            abort();
    }
    ~Model() { dp.Clear(); }

    KlyTypeManagerImpl tm;
    std::vector<uint8_t> file;
    DpCore dp;
};

KlyDatapoolStatus read(DpCore& dp, unsigned word, uint32_t item, uint32_t& value)
{
    DpReference ref(word, item);
    return dpbench::bracket(dp, ref, 0,
                            [&](DpReference& r) { return dp.ReadValue(r, KLY_TYPE_UINT32, &value, sizeof(value)); });
}

KlyDatapoolStatus write(DpCore& dp, unsigned word, uint32_t item, uint32_t value)
{
    DpReference ref(word, item);
    return dpbench::bracket(dp, ref, 0,
                            [&](DpReference& r) { return dp.WriteValue(r, KLY_TYPE_UINT32, &value, sizeof(value)); });
}

void DpCoreScalarRead(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    dpbench::timeReads(state, ItemCount, [&](uint32_t item, uint32_t& v) {
        return read(m.dp, Reader, item, v) == KlyDatapoolStatus::OK;
    });
}

void DpCoreScalarWrite(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    dpbench::timeWrites(state, ItemCount, [&](uint32_t item, uint32_t value) {
        return write(m.dp, Writer, item, value) == KlyDatapoolStatus::OK;
    });
}

void MutexArrayRead(benchmark::State& state)
{
    becomeMultiThreaded();
    std::mutex mutex;
    std::vector<uint32_t> cells(ItemCount, 0);
    dpbench::timeReads(state, ItemCount, [&](uint32_t item, uint32_t& v) {
        std::lock_guard<std::mutex> lock(mutex);
        v = cells[item];
        return true;
    });
}

void MutexArrayWrite(benchmark::State& state)
{
    becomeMultiThreaded();
    std::mutex mutex;
    std::vector<uint32_t> cells(ItemCount, 0);
    dpbench::timeWrites(state, ItemCount, [&](uint32_t item, uint32_t value) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            cells[item] = value;
        }
        benchmark::ClobberMemory();
        return true;
    });
}

// One processing step of the writer with every item changed, its commit
// and the reader's update.
void DpCoreWriteCommitUpdate10k(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    uint32_t value = 1;
    for (auto _ : state)
    {
        for (uint32_t i = 0; i < ItemCount; ++i)
            write(m.dp, Writer, i, value);
        m.dp.Commit(Writer);
        m.dp.Update(Reader);
        ++value;
    }
    uint32_t v = 0;
    if (read(m.dp, Reader, ItemCount - 1, v) != KlyDatapoolStatus::OK || v != value - 1)
        state.SkipWithError("the reader did not get the last value");
    state.SetItemsProcessed(state.iterations() * ItemCount);
}

// The same, timing only commit and update.
void DpCoreCommitUpdate10k(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    uint32_t value = 1;
    for (auto _ : state)
    {
        state.PauseTiming();
        for (uint32_t i = 0; i < ItemCount; ++i)
            write(m.dp, Writer, i, value);
        ++value;
        state.ResumeTiming();
        m.dp.Commit(Writer);
        m.dp.Update(Reader);
    }
    state.SetItemsProcessed(state.iterations() * ItemCount);
}

} // namespace

BENCHMARK(DpCoreScalarRead);
BENCHMARK(MutexArrayRead);
BENCHMARK(DpCoreScalarWrite);
BENCHMARK(MutexArrayWrite);
BENCHMARK(DpCoreWriteCommitUpdate10k)->Unit(benchmark::kMicrosecond);
BENCHMARK(DpCoreCommitUpdate10k)->Unit(benchmark::kMicrosecond);
