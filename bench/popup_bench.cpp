// One model event (group 2) through a main handle's popup-stack manager to
// a PriorityStack of 10 running popups (one transition each, no actions)
// and the main machine, against calling the same 11 handles' processEvent
// from a loop over a std::multimap<int, handle*> ordered by the same
// priorities, in the same run.
#include <benchmark/benchmark.h>

#include <functional>
#include <map>

#include "KlyPopupFixture.h"

namespace {

klytest::PopupOptions options()
{
    klytest::PopupOptions o;
    o.popups = 10;
    o.mainAction = "";
    for (unsigned k = 1; k <= 10; ++k)
        o.popupAction[k] = "";
    return o;
}

// Ten popups on the active stack 0, priorities 0..9.
void fill(klytest::PopupWorld& w)
{
    w.set->startup();
    w.manager()->activatePopupStack(w.stack(0));
    for (int32_t k = 1; k <= 10; ++k)
        w.push(0, k, k - 1);
    w.round();
}

void BM_Manager_Dispatch10(benchmark::State& state)
{
    klytest::PopupWorld w(options());
    fill(w);
    KlyEventHandle event = w.makeEvent(2, 1);
    KlyPopupStackManager* manager = w.manager();
    for (auto _ : state)
        manager->dispatchEvent(event);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_Manager_Dispatch10);

void BM_MultimapLoop_Dispatch10(benchmark::State& state)
{
    klytest::PopupWorld w(options());
    fill(w);
    KlyEventHandle event = w.makeEvent(2, 1);
    // Highest priority first, as the manager delivers an active stack.
    std::multimap<int, KlyStateMachineHandle*, std::greater<int>> popups;
    KlyPriorityStack* stack = w.stack(0);
    for (size_t i = 0; i < stack->getCount(); ++i)
        popups.emplace(stack->getPriority(i), stack->getPopup(i));
    KlyStateMachineHandle* main = w.main();
    for (auto _ : state)
    {
        for (auto const& p : popups)
            p.second->processEvent(event);
        main->processEvent(event);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_MultimapLoop_Dispatch10);

} // namespace
