// The timer service with 10^4 live timers on a manual clock (the loop is
// not run; rounds are driven directly): creating and cancelling one more
// timer, and a round in which about 100 of them expire and are renewed.
#include "timer/KlyTimerService.h"

#include "system/KlyManualClock.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

unsigned const LiveTimers = 10000;
unsigned const Span = 100000; // due times spread over 100 s

void noop() {}

void BM_TimerCreateCancelWith10kLive(benchmark::State& state)
{
    KlyManualClock clock;
    KlyWorkLoop loop;
    KlyTimerService timers(loop);
    std::mt19937 rng(1);
    for (unsigned i = 0; i < LiveTimers; ++i)
        timers.CreateTimer(rng() % Span, KlyFunctor0<void>(&noop));
    for (auto _ : state)
    {
        KlyTimerHandle h = timers.CreateTimer(rng() % Span, KlyFunctor0<void>(&noop));
        timers.CancelTimer(h);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerCreateCancelWith10kLive);

struct Renewing
{
    KlyTimerService* timers;
    std::mt19937* rng;
    unsigned fired;
};
Renewing s_renew;

void renew()
{
    ++s_renew.fired;
    s_renew.timers->CreateTimer((*s_renew.rng)() % Span, KlyFunctor0<void>(&renew));
}

void BM_TimerRoundWith10kLive(benchmark::State& state)
{
    KlyManualClock clock;
    KlyWorkLoop loop;
    KlyTimerService timers(loop);
    std::mt19937 rng(2);
    s_renew = {&timers, &rng, 0};
    for (unsigned i = 0; i < LiveTimers; ++i)
        timers.CreateTimer(rng() % Span, KlyFunctor0<void>(&renew));
    for (auto _ : state)
    {
        clock.advanceMs(Span / 100); // about 1% of the timers are due
        timers.ExecuteTimeouts();
    }
    state.counters["fired/round"] = static_cast<double>(s_renew.fired) / static_cast<double>(state.iterations());
    loop.CancelAll();
}
BENCHMARK(BM_TimerRoundWith10kLive);

} // namespace
