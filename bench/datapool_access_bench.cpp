// Datapool access object: what the front (reference, mode, lock bracket,
// result check, virtual call) adds to DpCore. Each operation is timed once
// through the KlyDatapoolAccess interface and once as the same bracket on
// the access object's own DpCore, in the same run:
//   - scalar read and write of a uint32 item (context word id | 0x100);
//   - append of 10^4 int32 elements to a plain list (after clearing it) and
//     the read of all 10^4 elements.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <vector>

#include "DpCore.h"
#include "KlyDatapoolAccessImpl.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyTypeManagerImpl.h"
#include "datapool_bench_support.h"
#include "types/KlyTypeIds.h"

using dpbench::becomeMultiThreaded;
using dpbench::bracket;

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

// ItemCount shared uint32 items, read by context 1 and written by context
// 2, and one int32 list of context 1, loaded into an access object.
struct Model
{
    Model()
    {
        klytest::DatapoolDeclarationWriter w = dpbench::sharedUint32Items(ItemCount, Reader, Writer);
        w.addItem(w.addClass(ListOfInt32, DpCore::KindList, 0, 0));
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
    dpbench::timeReads(state, ItemCount, [&](uint32_t item, uint32_t& v) {
        return m.api->readValue(ReaderWord, item, KLY_TYPE_UINT32, &v, sizeof(v)) == KlyDatapoolStatus::OK;
    });
}

void CoreScalarRead(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    dpbench::timeReads(state, ItemCount, [&](uint32_t item, uint32_t& v) {
        return coreRead(m.core(), item, v) == KlyDatapoolStatus::OK;
    });
}

void AccessScalarWrite(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    dpbench::timeWrites(state, ItemCount, [&](uint32_t item, uint32_t value) {
        return m.api->writeValue(WriterWord, item, KLY_TYPE_UINT32, &value, sizeof(value)) == KlyDatapoolStatus::OK;
    });
}

void CoreScalarWrite(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    dpbench::timeWrites(state, ItemCount, [&](uint32_t item, uint32_t value) {
        return coreWrite(m.core(), item, value) == KlyDatapoolStatus::OK;
    });
}

// --- Plain lists --------------------------------------------------------------

// Times clearing the list and appending ListLength elements 0, 1, ... per
// iteration; clear() and append(value) answer whether they succeeded.
template <typename Clear, typename Append>
void timeAppends(benchmark::State& state, Clear const& clear, Append const& append)
{
    for (auto _ : state)
    {
        if (!clear())
            state.SkipWithError("clear failed");
        for (int32_t i = 0; i < static_cast<int32_t>(ListLength); ++i)
        {
            if (!append(i))
            {
                state.SkipWithError("append failed");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations() * ListLength);
}

// Times reading every element of the list of ListLength elements 0, 1, ...
// per iteration; read(index, value) answers whether it succeeded.
template <typename Read>
void timeElementReads(benchmark::State& state, Read const& read)
{
    for (auto _ : state)
    {
        int64_t sum = 0;
        for (uint32_t i = 0; i < ListLength; ++i)
        {
            int32_t v = 0;
            if (!read(i, v))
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

// Clears the list and appends ListLength elements.
void AccessListAppend10k(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    timeAppends(
        state, [&] { return m.api->clearList(ReaderWord, ListItem) == KlyDatapoolStatus::OK; },
        [&](int32_t i) {
            return m.api->appendListElementValue(ReaderWord, ListItem, KLY_TYPE_INT32, &i, sizeof(i)) ==
                   KlyDatapoolStatus::OK;
        });
    unsigned length = 0;
    if (m.api->getListLength(ReaderWord, ListItem, length) != KlyDatapoolStatus::OK || length != ListLength)
        state.SkipWithError("the list does not hold what was appended");
}

void CoreListAppend10k(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    DpCore& dp = m.core();
    timeAppends(
        state, [&] { return coreClear(dp) == KlyDatapoolStatus::OK; },
        [&](int32_t i) { return coreAppend(dp, i) == KlyDatapoolStatus::OK; });
}

// Reads every element of a list of ListLength elements.
void AccessListRead10k(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    for (int32_t i = 0; i < static_cast<int32_t>(ListLength); ++i)
        m.api->appendListElementValue(ReaderWord, ListItem, KLY_TYPE_INT32, &i, sizeof(i));
    timeElementReads(state, [&](uint32_t i, int32_t& v) {
        return m.api->readListElementValue(ReaderWord, ListItem, i, KLY_TYPE_INT32, &v, sizeof(v)) ==
               KlyDatapoolStatus::OK;
    });
}

void CoreListRead10k(benchmark::State& state)
{
    becomeMultiThreaded();
    Model m;
    DpCore& dp = m.core();
    for (int32_t i = 0; i < static_cast<int32_t>(ListLength); ++i)
        coreAppend(dp, i);
    timeElementReads(state, [&](uint32_t i, int32_t& v) { return coreReadElement(dp, i, v) == KlyDatapoolStatus::OK; });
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
