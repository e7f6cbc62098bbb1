// Datapool access object: what the front (reference, mode, lock bracket,
// result check, virtual call) adds to DpCore. Each operation is timed once
// through the KlyDatapoolAccess interface and once as the same bracket on
// the access object's own DpCore, in the same run:
//   - scalar read and write of a uint32 item (context word id | 0x100);
//   - append of 10^4 int32 elements to a plain list (after clearing it) and
//     the read of all 10^4 elements.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <thread>
#include <vector>

#include "DpCore.h"
#include "KlyDatapoolAccessImpl.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyTypeManagerImpl.h"
#include "types/KlyTypeIds.h"

namespace {

constexpr uint32_t ItemCount = 10000;
constexpr uint32_t ListLength = 10000;
unsigned const Reader = 1;  // context index 0
unsigned const Writer = 2;  // context index 1
unsigned const ReaderWord = Reader | KlyDpIndexForm;
unsigned const WriterWord = Writer | KlyDpIndexForm;
unsigned const ListOfInt32 = 22;
// The item after the shared ones: an int32 list of context 1.
uint32_t const ListItem = ItemCount;

// Reference-following modes that the access object uses for these
// operations: whole values and elements follow every reference, list
// operations stop at the list.
unsigned const ModeFollowAll = 2;
unsigned const ModeListAsItself = 1;

// The datapool always runs in a process with several threads. The C library
// leaves the atomic operations out of its mutexes while a process has only
// one thread, which would make both sides cheaper than they ever are in use;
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

// ItemCount shared uint32 items, read by context 1 and written by context
// 2, and one int32 list of context 1, loaded into an access object.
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
        w.addItem(w.addClass(ListOfInt32, DpCore::KindList, 0, 0));
        w.sharedCount = ItemCount;
        file = w.bytes();
        if (access.loadDeclaration(file.data(), static_cast<uint32_t>(file.size()), &tm, nullptr) !=
            KlyDatapoolStatus::OK)
            abort();
        // Callers hold the interface only; the compiler must not see through
        // it to the object.
        api = &access;
        benchmark::DoNotOptimize(api);
    }
    ~Model() { access.unloadDeclaration(); }

    DpCore& core() { return access.core(); }

    KlyTypeManagerImpl tm;
    std::vector<uint8_t> file;
    KlyDatapoolAccessImpl access;
    KlyDatapoolAccess* api;
};

// The access object's bracket, written out on DpCore.
template <typename Op>
KlyDatapoolStatus bracket(DpCore& dp, DpReference& ref, unsigned mode, Op const& op)
{
    KlyDatapoolStatus st = dp.priv_ResolveLocked(ref, mode);
    if (st != KlyDatapoolStatus::OK)
        return st;
    st = op(ref);
    dp.priv_Unlock(ref);
    return st;
}

KlyDatapoolStatus coreRead(DpCore& dp, uint32_t item, uint32_t& value)
{
    DpReference ref(ReaderWord, item);
    return bracket(dp, ref, ModeFollowAll,
                   [&](DpReference& r) { return dp.ReadValue(r, KLY_TYPE_UINT32, &value, sizeof(value)); });
}

KlyDatapoolStatus coreWrite(DpCore& dp, uint32_t item, uint32_t value)
{
    DpReference ref(WriterWord, item);
    return bracket(dp, ref, ModeFollowAll,
                   [&](DpReference& r) { return dp.WriteValue(r, KLY_TYPE_UINT32, &value, sizeof(value)); });
}

KlyDatapoolStatus coreAppend(DpCore& dp, int32_t value)
{
    DpReference ref(ReaderWord, ListItem);
    return bracket(dp, ref, ModeListAsItself, [&](DpReference& r) {
        return r.element != DpReference::WholeItem ? KlyDatapoolStatus::WrongType
                                                   : dp.AppendValue(r, KLY_TYPE_INT32, &value, sizeof(value));
    });
}

KlyDatapoolStatus coreClear(DpCore& dp)
{
    DpReference ref(ReaderWord, ListItem);
    return bracket(dp, ref, ModeListAsItself, [&](DpReference& r) { return dp.ClearList(r); });
}

KlyDatapoolStatus coreReadElement(DpCore& dp, uint32_t index, int32_t& value)
{
    DpReference ref(ReaderWord, ListItem, index);
    return bracket(dp, ref, ModeFollowAll,
                   [&](DpReference& r) { return dp.ReadValue(r, KLY_TYPE_INT32, &value, sizeof(value)); });
}

// --- Scalars ----------------------------------------------------------------

void AccessScalarRead(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    uint32_t item = 0;
    for (auto _ : state)
    {
        uint32_t v = 0;
        if (m.api->readValue(ReaderWord, item, KLY_TYPE_UINT32, &v, sizeof(v)) != KlyDatapoolStatus::OK)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(v);
        if (++item == ItemCount)
            item = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void CoreScalarRead(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    uint32_t item = 0;
    for (auto _ : state)
    {
        uint32_t v = 0;
        if (coreRead(m.core(), item, v) != KlyDatapoolStatus::OK)
            state.SkipWithError("read failed");
        benchmark::DoNotOptimize(v);
        if (++item == ItemCount)
            item = 0;
    }
    state.SetItemsProcessed(state.iterations());
}

void AccessScalarWrite(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    uint32_t item = 0;
    uint32_t value = 1;
    for (auto _ : state)
    {
        // Every write changes the value.
        if (m.api->writeValue(WriterWord, item, KLY_TYPE_UINT32, &value, sizeof(value)) != KlyDatapoolStatus::OK)
            state.SkipWithError("write failed");
        if (++item == ItemCount)
        {
            item = 0;
            ++value;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

void CoreScalarWrite(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    uint32_t item = 0;
    uint32_t value = 1;
    for (auto _ : state)
    {
        if (coreWrite(m.core(), item, value) != KlyDatapoolStatus::OK)
            state.SkipWithError("write failed");
        if (++item == ItemCount)
        {
            item = 0;
            ++value;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// --- Plain lists --------------------------------------------------------------

// Clears the list and appends ListLength elements.
void AccessListAppend10k(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    for (auto _ : state)
    {
        if (m.api->clearList(ReaderWord, ListItem) != KlyDatapoolStatus::OK)
            state.SkipWithError("clear failed");
        for (int32_t i = 0; i < static_cast<int32_t>(ListLength); ++i)
        {
            if (m.api->appendListElementValue(ReaderWord, ListItem, KLY_TYPE_INT32, &i, sizeof(i)) !=
                KlyDatapoolStatus::OK)
            {
                state.SkipWithError("append failed");
                break;
            }
        }
    }
    unsigned length = 0;
    if (m.api->getListLength(ReaderWord, ListItem, length) != KlyDatapoolStatus::OK || length != ListLength)
        state.SkipWithError("the list does not hold what was appended");
    state.SetItemsProcessed(state.iterations() * ListLength);
}

void CoreListAppend10k(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    DpCore& dp = m.core();
    for (auto _ : state)
    {
        if (coreClear(dp) != KlyDatapoolStatus::OK)
            state.SkipWithError("clear failed");
        for (int32_t i = 0; i < static_cast<int32_t>(ListLength); ++i)
        {
            if (coreAppend(dp, i) != KlyDatapoolStatus::OK)
            {
                state.SkipWithError("append failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * ListLength);
}

// Reads every element of a list of ListLength elements.
void AccessListRead10k(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    for (int32_t i = 0; i < static_cast<int32_t>(ListLength); ++i)
        m.api->appendListElementValue(ReaderWord, ListItem, KLY_TYPE_INT32, &i, sizeof(i));
    for (auto _ : state)
    {
        int64_t sum = 0;
        for (uint32_t i = 0; i < ListLength; ++i)
        {
            int32_t v = 0;
            if (m.api->readListElementValue(ReaderWord, ListItem, i, KLY_TYPE_INT32, &v, sizeof(v)) !=
                KlyDatapoolStatus::OK)
            {
                state.SkipWithError("read failed");
                break;
            }
            sum += v;
        }
        if (sum != static_cast<int64_t>(ListLength) * (ListLength - 1) / 2)
            state.SkipWithError("wrong elements");
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * ListLength);
}

void CoreListRead10k(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    DpCore& dp = m.core();
    for (int32_t i = 0; i < static_cast<int32_t>(ListLength); ++i)
        coreAppend(dp, i);
    for (auto _ : state)
    {
        int64_t sum = 0;
        for (uint32_t i = 0; i < ListLength; ++i)
        {
            int32_t v = 0;
            if (coreReadElement(dp, i, v) != KlyDatapoolStatus::OK)
            {
                state.SkipWithError("read failed");
                break;
            }
            sum += v;
        }
        if (sum != static_cast<int64_t>(ListLength) * (ListLength - 1) / 2)
            state.SkipWithError("wrong elements");
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * ListLength);
}

} // namespace

BENCHMARK(AccessScalarRead);
BENCHMARK(CoreScalarRead);
BENCHMARK(AccessScalarWrite);
BENCHMARK(CoreScalarWrite);
BENCHMARK(AccessListAppend10k)->Unit(benchmark::kMicrosecond);
BENCHMARK(CoreListAppend10k)->Unit(benchmark::kMicrosecond);
BENCHMARK(AccessListRead10k)->Unit(benchmark::kMicrosecond);
BENCHMARK(CoreListRead10k)->Unit(benchmark::kMicrosecond);
