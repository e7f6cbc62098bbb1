// Pieces the datapool benchmarks share: the multi-threaded process, the
// lock bracket of an access operation, the declaration of shared uint32 items and the timing loops of scalar reads
// and writes that go round the items.
#ifndef KLY_DATAPOOL_BENCH_SUPPORT_H
#define KLY_DATAPOOL_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>

#include <stdint.h>

#include <thread>

#include "DpCore.h"
#include "KlyDatapoolFileWriter.h"
#include "types/KlyTypeIds.h"

namespace dpbench {

// The datapool always runs in a process with several threads. The C library
// leaves the atomic operations out of its mutexes while a process has only
// one thread, which would make the timed code cheaper than it ever is in use;
// one short-lived thread ends that for the rest of the run.
inline void becomeMultiThreaded()
{
    static bool done = false;
    if (!done)
    {
        std::thread([] {}).join();
        done = true;
    }
}

// The bracket of an access operation on DpCore: resolve and lock the
// reference in the given mode, run op on it, unlock.
template <typename Op>
KlyDatapoolStatus bracket(DpCore& dp, DpReference& ref, unsigned mode, Op const& op)
{
    DpCore::LockedReference locked(dp, ref, mode);
    if (!locked.ok())
        return locked.status();
    return op(ref);
}

// A declaration of count shared uint32 items (items 0 to count - 1), read by
// context index 0 (id reader) and written by context index 1 (id writer).
// More items may be added before bytes().
inline klytest::DatapoolDeclarationWriter sharedUint32Items(uint32_t count, unsigned reader, unsigned writer)
{
    klytest::DatapoolDeclarationWriter w;
    w.addContext(static_cast<uint8_t>(reader));
    w.addContext(static_cast<uint8_t>(writer));
    uint16_t cls = w.addClass(KLY_TYPE_UINT32, DpCore::KindScalar, 0, 1);
    for (uint32_t i = 0; i < count; ++i)
        w.addItem(cls);
    w.sharedCount = count;
    return w;
}

// Times one read(item, value) per iteration, item going round 0 to
// itemCount - 1; read answers whether it succeeded.
template <typename Read>
void timeReads(benchmark::State& state, uint32_t itemCount, Read const& read)
{
    uint32_t item = 0;
    for (auto _ : state)
    {
        uint32_t v = 0;
        if (!read(item, v))
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(v);
        if (++item == itemCount)
            item = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

// Times one write(item, value) per iteration, item going round 0 to
// itemCount - 1; every round writes a new value, so every write changes the
// value. write answers whether it succeeded.
template <typename Write>
void timeWrites(benchmark::State& state, uint32_t itemCount, Write const& write)
{
    uint32_t item = 0;
    uint32_t value = 1;
    for (auto _ : state)
    {
        if (!write(item, value))
            state.SkipWithError("write failed");
        if (++item == itemCount)
        {
            item = 0;
            ++value;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace dpbench

#endif
