// Datapool core: a scalar read and a scalar write of a uint32 item with the
// bracket an access operation uses (resolve and lock, read or write, unlock)
// against a plain array guarded by a std::mutex; and the write, commit and
// update of 10^4 changed items between a writer and a reader context.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <mutex>
#include <thread>
#include <vector>

#include "DpCore.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyTypeManagerImpl.h"
#include "types/KlyTypeIds.h"

namespace {

constexpr uint32_t ItemCount = 10000;
unsigned const Reader = 1;  // context index 0
unsigned const Writer = 2;  // context index 1

// The datapool always runs in a process with several threads. The C library
// leaves the atomic operations out of std::mutex while a process has only
// one thread, which would make the baseline cheaper than it ever is in use;
// one short-lived thread ends that for the rest of the run.
void becomeMultiThreaded()
{
    static bool done = false;
    if (!done)
    {
        std::thread([] {}).join();
        done = true;
    }
}

// ItemCount shared uint32 items, read by context 1 and written by context 2.
struct Model
{
    Model()
    {
        klytest::DatapoolDeclarationWriter w;
        w.addContext(static_cast<uint8_t>(Reader));
        w.addContext(static_cast<uint8_t>(Writer));
        uint16_t cls = w.addClass(KLY_TYPE_UINT32, DpCore::KindScalar, 0, 1);
        for (uint32_t i = 0; i < ItemCount; ++i)
            w.addItem(cls);
        w.sharedCount = ItemCount;
        file = w.bytes();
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
    KlyDatapoolStatus st = dp.priv_ResolveLocked(ref, 0);
    if (st != KlyDatapoolStatus::OK)
        return st;
    st = dp.ReadValue(ref, KLY_TYPE_UINT32, &value, sizeof(value));
    dp.priv_Unlock(ref);
    return st;
}

KlyDatapoolStatus write(DpCore& dp, unsigned word, uint32_t item, uint32_t value)
{
    DpReference ref(word, item);
    KlyDatapoolStatus st = dp.priv_ResolveLocked(ref, 0);
    if (st != KlyDatapoolStatus::OK)
        return st;
    st = dp.WriteValue(ref, KLY_TYPE_UINT32, &value, sizeof(value));
    dp.priv_Unlock(ref);
    return st;
}

void DpCoreScalarRead(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    uint32_t item = 0;
    for (auto _ : state)
    {
        uint32_t v = 0;
        if (read(m.dp, Reader, item, v) != KlyDatapoolStatus::OK)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(v);
        if (++item == ItemCount)
            item = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void DpCoreScalarWrite(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    uint32_t item = 0;
    uint32_t value = 1;
    for (auto _ : state)
    {
        // Every write changes the value.
        if (write(m.dp, Writer, item, value) != KlyDatapoolStatus::OK)
            state.SkipWithError("write failed");
        if (++item == ItemCount)
        {
            item = 0;
            ++value;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void MutexArrayRead(benchmark::State& state)
{
    becomeMultiThreaded();
    std::mutex mutex;
    std::vector<uint32_t> cells(ItemCount, 0);
    uint32_t item = 0;
    for (auto _ : state)
    {
        uint32_t v;
        {
            std::lock_guard<std::mutex> lock(mutex);
            v = cells[item];
        }
        benchmark::DoNotOptimize(v);
        if (++item == ItemCount)
            item = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void MutexArrayWrite(benchmark::State& state)
{
    becomeMultiThreaded();
    std::mutex mutex;
    std::vector<uint32_t> cells(ItemCount, 0);
    uint32_t item = 0;
    uint32_t value = 1;
    for (auto _ : state)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            cells[item] = value;
        }
        benchmark::ClobberMemory();
        if (++item == ItemCount)
        {
            item = 0;
            ++value;
        }
    }
    state.SetItemsProcessed(state.iterations());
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
