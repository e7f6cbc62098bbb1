// Property containers against their baselines, in the same run:
//   - an int32 property backed by a datapool item, read through the
//     container, against KlyDatapoolAccess::readValue of the same item;
//   - a write to a constant with 100 observers plus the delivery of the step
//     marker that notifies them, against the same marker delivered to one
//     subscriber that calls 100 std::functions.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <functional>
#include <vector>

#include "DpCore.h"
#include "KlyDatapoolAccessImpl.h"
#include "KlyDatapoolFileWriter.h"
#include "KlyInterfaceDoubles.h"
#include "KlyMediatorModel.h"
#include "KlyTypeManagerImpl.h"
#include "events/KlyInternalEventSystem.h"
#include "types/KlyTypeIds.h"

namespace {

// Carries the same 1 that Core hands to addContext and loadValues, combined with KlyDpIndexForm;
// the direct read passes it as its first argument, so these numbers have to change together.
unsigned const Word = 1 | KlyDpIndexForm;

void noUsage(unsigned, int) {}

// A datapool with one int32 item and an event system, both hooked into one runtime context. The
// byte vectors stand before dp and types before runtime, because members die in reverse order and
// the later ones were given pointers to the earlier ones.
struct Core
{
    Core() : runtime(1, &types), events(false)
    {
        events.SetTypeManager(types);
        runtime.running = true;
        runtime.context.internalEventSystem = &events;
        klytest::DatapoolDeclarationWriter w;
        w.addContext(1);
        // This is the pool's only item, so both read benchmarks address it as item 0.
        w.addItem(w.addClass(KLY_TYPE_INT32, DpCore::KindScalar, 0, 0));
        declaration = w.bytes();
        // A failed load ends the program, so no benchmark can time reads of an empty pool.
        if (dp.loadDeclaration(declaration.data(), static_cast<uint32_t>(declaration.size()), &types, nullptr) !=
            KlyDatapoolStatus::OK)
            abort();
        klytest::DatapoolValueWriter v;
        v.contextId = 1;
        // Item 0 gets the value 7, which both read benchmarks check after their loops.
        v.raw(0, 7);
        values = v.bytes();
        if (dp.loadValues(1, values.data(), static_cast<uint32_t>(values.size()), 0, DpCore::FileUsageCallback(&noUsage),
                          0, true) != KlyDatapoolStatus::OK)
            abort();
        runtime.context.datapoolAccess = &dp;
    }
    ~Core()
    {
        // dp and events are destroyed before runtime, so the context lets go of them first and is
        // never left pointing at a dead object.
        runtime.context.datapoolAccess = nullptr;
        runtime.context.internalEventSystem = nullptr;
        dp.unloadDeclaration();
    }
    // Runs one whole event round: create the record, publish it, give up this function's reference
    // and deliver. Delivery happens inside the call, which is why the callers can count observer
    // calls exactly once their loops are done.
    void marker()
    {
        // The 5 and the first 1 are the numbers that BM_MarkerTo100StdFunctions subscribes to; a
        // change here without one there would leave its handler uncalled.
        KlyEventTractor* record = events.Create(events, 5, 1, 1);
        KlyEvent ev(record);
        events.Publish(ev, nullptr);
        events.DecrementRef(*record);
        events.DeliverEvents();
    }

    KlyTypeManagerImpl types;
    klytest::StubCoreRuntime runtime;
    KlyInternalEventSystemImpl events;
    std::vector<uint8_t> declaration;
    std::vector<uint8_t> values;
    KlyDatapoolAccessImpl dp;
};

void BM_DatapoolReadThroughContainer(benchmark::State& state)
{
    Core core;
    KlyMediatorModel model(1, KlyPropertyContainerImpl::allocateRecords(1), 1);
    KlyPropertyRecord r;
    // The value of a datapool record selects the item, here item 0.
    r.value = 0;
    r.header = KlyPropertyRecord::makeHeader(KlyPropertyImpl_DatapoolItem, KLY_TYPE_INT32);
    model.setProperty(&core.runtime.context, 0, r);
    // Calling through the base pointer, after DoNotOptimize has hidden where it came from, keeps
    // the compiler from binding the call to KlyMediatorModel at compile time.
    KlyPropertyContainer* container = &model;
    benchmark::DoNotOptimize(container);
    int32_t v = 0;
    for (auto _ : state)
    {
        container->readValue(&core.runtime.context, 0, KLY_TYPE_INT32, &v, 4);
        benchmark::DoNotOptimize(v);
    }
    if (v != 7)
        abort();
    model.destroyProperties(&core.runtime.context);
}
BENCHMARK(BM_DatapoolReadThroughContainer);

void BM_DatapoolReadDirect(benchmark::State& state)
{
    Core core;
    KlyDatapoolAccess* dp = &core.dp;
    benchmark::DoNotOptimize(dp);
    int32_t v = 0;
    for (auto _ : state)
    {
        dp->readValue(Word, 0, KLY_TYPE_INT32, &v, 4);
        benchmark::DoNotOptimize(v);
    }
    if (v != 7)
        abort();
}
BENCHMARK(BM_DatapoolReadDirect);

void BM_WriteWith100ObserversAndMarker(benchmark::State& state)
{
    Core core;
    KlyMediatorModel model(1, KlyPropertyContainerImpl::allocateRecords(1), 1);
    KlyPropertyRecord r;
    r.header = KlyPropertyRecord::makeHeader(KlyPropertyImpl_Constant, KLY_TYPE_INT32);
    model.setProperty(&core.runtime.context, 0, r);
    long calls = 0;
    long* p = &calls;
    // The loop index is also the observer's key; the removal loop below passes the same 0 to 99
    // again.
    for (uintptr_t i = 0; i < 100; ++i)
        model.subscribe(&core.runtime.context, 0, i, KlyFunctor0<void>::fromCallable([p]() { ++*p; }), false);
    int32_t v = 0;
    for (auto _ : state)
    {
        // Counting up first means that no write repeats the value written just before it.
        ++v;
        model.writeValue(&core.runtime.context, 0, KLY_TYPE_INT32, &v, 4);
        core.marker();
    }
    // Each observer must run exactly once per write and marker: 1,000 iterations have to give
    // 100,000 calls, neither fewer nor more.
    if (calls != 100 * static_cast<long>(state.iterations()))
        abort();
    // The observers go before the properties they are attached to.
    for (uintptr_t i = 0; i < 100; ++i)
        model.removeObserver(&core.runtime.context, 0, i);
    model.destroyProperties(&core.runtime.context);
}
BENCHMARK(BM_WriteWith100ObserversAndMarker);

void BM_MarkerTo100StdFunctions(benchmark::State& state)
{
    Core core;
    long calls = 0;
    std::vector<std::function<void()>> observers;
    for (int i = 0; i < 100; ++i)
        observers.push_back([&calls]() { ++calls; });
    // The one pointer has two uses: the handler walks the vector through it, and Subscribe and
    // Unsubscribe take it as the subscriber's identity.
    std::vector<std::function<void()>>* list = &observers;
    core.events.Subscribe(SubscribeToEvent, 5, 1, list,
                          KlyInternalEventSystemImpl::Handler::fromCallable([list](KlyEventHandle) {
                              for (auto const& f : *list)
                                  f();
                          }));
    for (auto _ : state)
        core.marker();
    core.events.Unsubscribe(SubscribeToEvent, 5, 1, list);
    if (calls != 100 * static_cast<long>(state.iterations()))
        abort();
}
BENCHMARK(BM_MarkerTo100StdFunctions);

} // namespace
