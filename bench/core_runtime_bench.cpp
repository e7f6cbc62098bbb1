// The core runtime's paths against their plain counterparts, each pair in
// one run:
// - an event from a foreign thread through a processing step to a
//   subscriber on the core's thread, against a task posted to a plain work
//   loop that calls the subscriber;
// - a step delivering one queued event (marker, commit, result), against
//   calling the subscriber, then the datapool update and commit directly;
// - key down and up through the input handler, against publishing the two
//   mapped events.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "../core/runtime/tests/core_runtime_test_support.h"
#include "KlyCoreRuntimeIntegrator.h"
#include "KlyInputEvents.h"
#include "KlyInputHandler.h"
#include "KlyQwsmWriter.h"
#include "KlyStateMachineModel.h"
#include "workloop/KlyWorkLoop.h"

namespace {

// Sets each runtime path against a shorter route that ends in an equivalent counting subscriber.
// In the first pair the work happens on another thread, so waitUntil() holds the benchmark thread
// until the counter shows that the event or task has arrived. The other pairs run on the calling
// thread alone and can count in plain integers. publishOn() creates and publishes one event for
// the runtime benchmarks, while both input benchmarks share InputFixture.
void waitUntil(std::atomic<unsigned>& counter, unsigned value)
{
    // The acquire load pairs with the release increments on the other thread. There is no timeout,
    // so a lost event would leave the benchmark waiting here.
    while (counter.load(std::memory_order_acquire) < value)
        std::this_thread::yield();
}

void publishOn(KlyEventSystem& s, unsigned group, unsigned id)
{
    // The handle takes over the reference that Create() returns and drops it at the end of the
    // scope.
    KlyEventHandle h = KlyEventHandle::adopt(s.Create(s, group, id, id));
    KlyEvent e(h);
    s.Publish(e, nullptr);
}

void BM_ForeignEventThroughCoreStep(benchmark::State& state)
{
    klytest::CoreTestModelContext context;
    klytest::LockedMessenger messenger;
    KlyWorkLoop mainLoop(0);
    KlyCoreRuntimeIntegrator* integrator = KlyCoreRuntimeIntegrator::createOwnLoop(1);
    integrator->create(&messenger, &context, &mainLoop, nullptr, nullptr);
    std::atomic<unsigned> seen{0};
    // Subscribed before start(), so that the first published event already finds its receiver.
    // seen is captured by reference and must outlive the core, which is destroyed explicitly
    // below.
    integrator->getCore()->getEventSystem()->Subscribe(
        SubscribeToGroup, 6, 0, &seen,
        KlyInternalEventSystemImpl::Handler::fromCallable([&seen](KlyEventHandle) { seen.fetch_add(1, std::memory_order_release); }));
    integrator->start();
    unsigned expected = 0;
    for (auto _ : state)
    {
        publishOn(context.external, 6, 1);
        // Only one event is under way at a time, so an iteration measures a full round trip and
        // not the throughput of a filled queue.
        waitUntil(seen, ++expected);
    }
    integrator->stop(&messenger);
    integrator->haltLoop();
    integrator->destroy(&context);
    KlyCoreRuntimeIntegrator::destroy(integrator);
}
// Wall time is needed because the work runs on another thread, which the CPU time of this one
// would miss.
BENCHMARK(BM_ForeignEventThroughCoreStep)->UseRealTime();

void BM_ForeignTaskOnPlainLoop(benchmark::State& state)
{
    KlyWorkLoop loop(1);
    loop.Run("plain");
    std::atomic<unsigned> seen{0};
    struct Call : kly::Task
    {
        std::atomic<unsigned>* seen;
        void execute() override { seen->fetch_add(1, std::memory_order_release); }
    } call;
    call.seen = &seen;
    unsigned expected = 0;
    for (auto _ : state)
    {
        loop.PerformTask(&call, 16);
        // Also makes it possible to post the same task object again, since its increment has been
        // seen before the next pass.
        waitUntil(seen, ++expected);
    }
    // Stops the loop while call and seen still exist, as they are destroyed before the loop
    // object.
    loop.Shutdown();
}
BENCHMARK(BM_ForeignTaskOnPlainLoop)->UseRealTime();

void BM_StepDeliveringOneEvent(benchmark::State& state)
{
    klytest::CoreTestModelContext context;
    KlyWorkLoop loop;
    KlyCoreRuntimeImpl* core = KlyCoreRuntimeImpl::create(1, &context, nullptr, nullptr, &loop, nullptr);
    unsigned seen = 0;
    core->getEventSystem()->Subscribe(SubscribeToGroup, 6, 0, &seen,
                                      KlyInternalEventSystemImpl::Handler::fromCallable([&seen](KlyEventHandle) { ++seen; }));
    core->start();
    for (auto _ : state)
    {
        publishOn(*core->getEventSystem(), 6, 1);
        // Called directly on this thread, so the step has just the one event published above to
        // deliver.
        core->processStep();
    }
    benchmark::DoNotOptimize(seen);
    core->shutdown();
    KlyCoreRuntimeImpl::destroy(core);
}
BENCHMARK(BM_StepDeliveringOneEvent);

void BM_SubscriberUpdateCommitDirectly(benchmark::State& state)
{
    klytest::CoreTestModelContext context;
    KlyInternalEventSystemImpl events(false);
    unsigned seen = 0;
    auto subscriber = KlyInternalEventSystemImpl::Handler::fromCallable([&seen](KlyEventHandle) { ++seen; });
    for (auto _ : state)
    {
        KlyEventHandle h = KlyEventHandle::adopt(events.Create(events, 6, 1, 1));
        // The event is created as in the paired benchmark but not published; the handler is called
        // through the same wrapper type without a queue.
        subscriber(h);
        context.access.update(0x101);
        context.access.commit(0x101);
    }
    benchmark::DoNotOptimize(seen);
}
BENCHMARK(BM_SubscriberUpdateCommitDirectly);

struct InputFixture
{
    InputFixture() : raw(events)
    {
        klytest::QwsmWriter w;
        klytest::QwsmWriter::KeyMapping k;
        k.keyId = 30;
        k.press = 100;
        k.release = 101;
        w.keyMappings.push_back(k);
        bytes = w.bytes();
        // The model is built over the memory of bytes, so bytes must not change afterwards. It is
        // declared before model and therefore destroyed after it.
        model.reset(new KlyStateMachineModel(bytes.data(), bytes.size()));
        model->load();
        // The handler is given this context, so the event system must be set before it is built
        // and started.
        core.context.internalEventSystem = &events;
        handler.reset(new KlyInputHandler(model.get(), &core.context));
        handler->startup();
        // Counts the events of group 7, where both input benchmarks expect their results.
        events.Subscribe(SubscribeToGroup, 7, 0, this,
                         KlyInternalEventSystemImpl::Handler::fromCallable([this](KlyEventHandle) { ++mapped; }));
    }
    KlyInternalEventSystemImpl events{false};
    klytest::StubCoreRuntime core;
    std::vector<uint8_t> bytes;
    std::unique_ptr<KlyStateMachineModel> model;
    std::unique_ptr<KlyInputHandler> handler;
    // Is constructed from events, which must therefore stay declared above it.
    klytest::RawInputPublisher raw;
    unsigned mapped = 0;
};

void BM_KeyDownUpThroughInputHandler(benchmark::State& state)
{
    InputFixture f;
    for (auto _ : state)
    {
        f.raw.key(30, 1, 0);
        f.raw.key(30, 1, 1);
        f.events.DeliverEvents();
    }
    benchmark::DoNotOptimize(f.mapped);
}
BENCHMARK(BM_KeyDownUpThroughInputHandler);

void BM_PublishTwoMappedEvents(benchmark::State& state)
{
    InputFixture f;
    for (auto _ : state)
    {
        // The ids 100 and 101 are those the fixture maps to press and release of key 30, so the
        // subscriber counts the same events without the handler's lookup.
        f.raw.publish(7, 100, {1, 30, 0, 1});
        f.raw.publish(7, 101, {1, 30, 1, 1});
        f.events.DeliverEvents();
    }
    benchmark::DoNotOptimize(f.mapped);
}
BENCHMARK(BM_PublishTwoMappedEvents);

} // namespace
