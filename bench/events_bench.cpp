// Publishing one event with an int32_t parameter and delivering it to 1, 10
// and 100 subscribers that each read the parameter, against calling a vector
// of std::function callbacks with the same payload (by reference, and as a
// counted shared payload).
#include "events/KlyExternalEventSystem.h"
#include "events/KlyInternalEventSystem.h"

#include <benchmark/benchmark.h>

#include <stdint.h>
#include <functional>
#include <memory>
#include <vector>

namespace {

struct Payload
{
    unsigned group;
    unsigned event;
    int32_t value;
};

void StdFunction_Callbacks(benchmark::State& state)
{
    int64_t sum = 0;
    std::vector<std::function<void(Payload const&)>> callbacks;
    for (int64_t i = 0; i < state.range(0); ++i)
        callbacks.push_back([&sum](Payload const& p) { sum += p.value; });
    int32_t value = 0;
    for (auto _ : state)
    {
        Payload p = {3, 7, ++value};
        for (auto& callback : callbacks)
            callback(p);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The same, but every callback receives a counted reference to a payload
// allocated per event, as every subscriber of an event system receives a
// counted handle of a record allocated per event.
void StdFunction_SharedPayload(benchmark::State& state)
{
    int64_t sum = 0;
    std::vector<std::function<void(std::shared_ptr<Payload>)>> callbacks;
    for (int64_t i = 0; i < state.range(0); ++i)
        callbacks.push_back([&sum](std::shared_ptr<Payload> p) { sum += p->value; });
    int32_t value = 0;
    for (auto _ : state)
    {
        std::shared_ptr<Payload> p = std::make_shared<Payload>(Payload{3, 7, ++value});
        for (auto& callback : callbacks)
            callback(p);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void publishAndDeliver(benchmark::State& state, bool threadSafe)
{
    KlyInternalEventSystemImpl system(threadSafe);
    int64_t sum = 0;
    std::vector<char> subscribers(static_cast<size_t>(state.range(0)));
    KlyInternalEventSystemImpl* sys = &system;
    for (char& s : subscribers)
        system.Subscribe(SubscribeToEvent, 3, 7, &s,
                         KlyFunctor1<void, KlyEventHandle>::fromCallable([sys, &sum](KlyEventHandle h) {
                             KlyEvent ev(h);
                             int32_t v = 0;
                             sys->ReadValue(ev, 0, 7, &v, 4);
                             sum += v;
                         }));
    int32_t value = 0;
    for (auto _ : state)
    {
        KlyEventTractor* record = system.Create(system, 3, 7, 7);
        KlyEvent ev(record);
        ++value;
        system.AppendValue(ev, 7, &value, 4);
        system.Publish(ev, nullptr);
        system.DecrementRef(*record);
        system.DeliverEvent();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void Internal_PublishDeliver(benchmark::State& state)
{
    publishAndDeliver(state, false);
}

void InternalThreadSafe_PublishDeliver(benchmark::State& state)
{
    publishAndDeliver(state, true);
}

// The external system: publishing queues the event for every subscribed
// client; each client fetches its queue.
void External_PublishFetch(benchmark::State& state)
{
    KlyExternalEventSystemImpl system;
    int64_t sum = 0;
    unsigned clients = static_cast<unsigned>(state.range(0));
    for (unsigned c = 0; c < clients; ++c)
        system.Subscribe(static_cast<unsigned char>(c), 3, 7, SubscribeToEvent);
    KlyExternalEventSystemImpl* sys = &system;
    auto handler = KlyFunctor1<void, KlyEventHandle>::fromCallable([sys, &sum](KlyEventHandle h) {
        KlyEvent ev(h);
        int32_t v = 0;
        sys->ReadValue(ev, 0, 7, &v, 4);
        sum += v;
    });
    int32_t value = 0;
    for (auto _ : state)
    {
        KlyEventTractor* record = system.Create(system, 3, 7, 7);
        KlyEvent ev(record);
        ++value;
        system.AppendValue(ev, 7, &value, 4);
        system.Publish(ev, nullptr);
        system.DecrementRef(*record);
        for (unsigned c = 0; c < clients; ++c)
            system.Fetch(static_cast<unsigned char>(c), handler);
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(StdFunction_Callbacks)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(StdFunction_SharedPayload)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(Internal_PublishDeliver)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(InternalThreadSafe_PublishDeliver)->Arg(1)->Arg(10)->Arg(100);
BENCHMARK(External_PublishFetch)->Arg(1)->Arg(10)->Arg(100);
