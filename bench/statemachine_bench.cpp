// The state-machine interpreter: ProcessEvent on a flat 20-state machine
// (unconditional sibling transitions, no actions, trace channels off)
// against a hand-written switch over the same states that takes the same
// event handles and calls the same observer; and events through a
// 1000-state machine of ten levels with sibling transitions over every
// leaf, whose rate is compared with the 20-state machine's.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "KlyCoreContext.h"
#include "KlyQwsmWriter.h"
#include "KlyStateMachineInterpreter.h"
#include "KlyStateMachineModel.h"
#include "KlyStateMachineObserver.h"

namespace {

typedef klytest::QwsmWriter W;

class CountingObserver : public KlyStateMachineObserver
{
public:
    void activatePopupStack(uint32_t, uint8_t) override {}
    void dialogEntered(uint32_t, uint16_t) override {}
    void stateEntered(uint32_t, uint32_t s) override { entered += s; }
    void stateLeaving(uint32_t, uint32_t s) override { left += s; }
    void dialogExited(uint32_t, uint16_t) override {}
    void deactivatePopupStack(uint32_t, uint8_t) override {}
    void stateMachineStarted(uint32_t) override {}
    void stateMachineStopped(uint32_t) override {}
    uint64_t entered = 0;
    uint64_t left = 0;
};

W::Transition sibling(std::string const& target)
{
    W::Transition t;
    t.targetName = target;
    t.eventId = 1;
    t.groupId = 2;
    t.flags = 5;
    return t;
}

// R { S0 .. S19 }, Si -1-> S(i+1 mod 20).
std::vector<uint8_t> flat()
{
    W w;
    W::StateMachine m;
    m.name = "Flat";
    m.root.name = "R";
    W::Transition start = sibling("S0");
    start.flags = 0;
    start.eventId = 0;
    m.root.transitions.push_back(start);
    for (int i = 0; i < 20; ++i)
    {
        W::State s;
        s.name = "S" + std::to_string(i);
        s.transitions.push_back(sibling("S" + std::to_string((i + 1) % 20)));
        m.root.children.push_back(s);
    }
    w.stateMachines.push_back(m);
    return w.bytes();
}

// R { G0 .. G9 }, each Gk a chain of eight composite states above 90
// leaves Lk_j, Lk_j -1-> Lk_(j+1 mod 90): 991 states, ten levels.
std::vector<uint8_t> deep()
{
    W w;
    W::StateMachine m;
    m.name = "Deep";
    m.root.name = "R";
    for (int g = 0; g < 10; ++g)
    {
        W::State leafParent;
        leafParent.name = "G" + std::to_string(g) + "_8";
        for (int j = 0; j < 90; ++j)
        {
            W::State leaf;
            leaf.name = "L" + std::to_string(g) + "_" + std::to_string(j);
            leaf.transitions.push_back(sibling("L" + std::to_string(g) + "_" + std::to_string((j + 1) % 90)));
            leafParent.children.push_back(leaf);
        }
        W::Transition start = sibling("L" + std::to_string(g) + "_0");
        start.flags = 0;
        start.eventId = 0;
        leafParent.transitions.push_back(start);
        W::State chain = leafParent;
        for (int level = 7; level >= 0; --level)
        {
            W::State up;
            up.name = "G" + std::to_string(g) + "_" + std::to_string(level);
            W::Transition s = sibling(chain.name);
            s.flags = 0;
            s.eventId = 0;
            up.transitions.push_back(s);
            up.children.push_back(chain);
            chain = up;
        }
        m.root.children.push_back(chain);
    }
    W::Transition start = sibling("G0_0");
    start.flags = 0;
    start.eventId = 0;
    m.root.transitions.push_back(start);
    w.stateMachines.push_back(m);
    return w.bytes();
}

void runMachine(benchmark::State& state, std::vector<uint8_t> const& bytes)
{
    KlyStateMachineModel model(bytes.data(), bytes.size());
    KlyCoreContext context;
    CountingObserver observer;
    KlyStateMachineInterpreter interpreter(&model, 0, &context, nullptr);
    interpreter.setObserver(&observer);
    interpreter.start();
    KlyEventTractor e = {};
    e.eventId = 1;
    e.groupId = 2;
    for (auto _ : state)
        benchmark::DoNotOptimize(interpreter.ProcessEvent(KlyEventHandle::lend(&e)));
    benchmark::DoNotOptimize(observer.entered + observer.left);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ProcessEvent_Flat20(benchmark::State& state)
{
    static std::vector<uint8_t> const bytes = flat();
    runMachine(state, bytes);
}
BENCHMARK(BM_ProcessEvent_Flat20);

// The baseline: the same 20 states as a switch, the same event handle read
// and the same observer calls (state indices as the machine numbers them:
// the root is 0, Si is i + 1).
class SwitchMachine
{
public:
    explicit SwitchMachine(KlyStateMachineObserver* observer) : m_observer(observer), m_state(1) {}
    bool processEvent(KlyEventHandle event)
    {
        KlyEventTractor* e = event.get();
        if (e == nullptr || e->eventId != 1 || e->groupId != 2)
            return false;
        uint32_t next;
        switch (m_state)
        {
#define KLY_BENCH_CASE(i) \
    case i: next = (i) % 20 + 1; break;
            KLY_BENCH_CASE(1) KLY_BENCH_CASE(2) KLY_BENCH_CASE(3) KLY_BENCH_CASE(4) KLY_BENCH_CASE(5)
            KLY_BENCH_CASE(6) KLY_BENCH_CASE(7) KLY_BENCH_CASE(8) KLY_BENCH_CASE(9) KLY_BENCH_CASE(10)
            KLY_BENCH_CASE(11) KLY_BENCH_CASE(12) KLY_BENCH_CASE(13) KLY_BENCH_CASE(14) KLY_BENCH_CASE(15)
            KLY_BENCH_CASE(16) KLY_BENCH_CASE(17) KLY_BENCH_CASE(18) KLY_BENCH_CASE(19) KLY_BENCH_CASE(20)
#undef KLY_BENCH_CASE
        default: return false;
        }
        m_observer->stateLeaving(0, m_state);
        m_state = next;
        m_observer->stateEntered(0, m_state);
        return true;
    }

private:
    KlyStateMachineObserver* m_observer;
    uint32_t m_state;
};

void BM_HandWrittenSwitch_Flat20(benchmark::State& state)
{
    CountingObserver observer;
    SwitchMachine machine(&observer);
    KlyEventTractor e = {};
    e.eventId = 1;
    e.groupId = 2;
    for (auto _ : state)
        benchmark::DoNotOptimize(machine.processEvent(KlyEventHandle::lend(&e)));
    benchmark::DoNotOptimize(observer.entered + observer.left);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HandWrittenSwitch_Flat20);

void BM_ProcessEvent_Deep1000(benchmark::State& state)
{
    static std::vector<uint8_t> const bytes = deep();
    runMachine(state, bytes);
}
BENCHMARK(BM_ProcessEvent_Deep1000);

} // namespace
