// The state-machine interpreter over machines from the model writer: a
// conformance table run with the interpreter double (its code pushes bools
// and logs tags), the same paths with assembled byte code, the step limit,
// corrupt machines and the lifecycle rules.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "KlyActionInterpreterImpl.h"
#include "KlyCoreTraceChannels.h"
#include "KlyScriptAssembler.h"
#include "KlyTestMemory.h"
#include "KlyTraceRecorder.h"
#include "state_machine_test_support.h"

using namespace smtest;

namespace {

// R { A { A1 (transitions given), A2 }, B, C }, starting in A1.
W nested(std::vector<W::Transition> a1, std::vector<W::Transition> a = {})
{
    W w;
    W::StateMachine m;
    m.name = "M";
    m.root = st("R", {startTo("A")},
                {st("A", a.empty() ? std::vector<W::Transition>{startTo("A1")} : a,
                    {st("A1", std::move(a1)), st("A2")}),
                 st("B"), st("C")});
    if (!a.empty())
        m.root.children[0].transitions.insert(m.root.children[0].transitions.begin(), startTo("A1"));
    w.stateMachines.push_back(m);
    return w;
}

// R { H (history flags) { H1 -1-> H2, H2 -2-> O }, O -3-> H (mode) },
// starting in O. H's default transitions lead to H1.
W history(uint16_t flags, uint32_t restoreMode, uint16_t h2Flags = 0)
{
    W w;
    W::StateMachine m;
    m.name = "M";
    W::State h1 = st("H1", {tr("H2", 1)});
    W::State h2 = st("H2", {tr("O", 2)}, {}, h2Flags);
    W::State h = st("H", {startTo("H1"), tr("H1", 0, 3), tr("H1", 0, 2)}, {h1, h2}, flags);
    m.root = st("R", {startTo("O")}, {h, st("O", {tr("H", 3, 5 | restoreMode)})});
    w.stateMachines.push_back(m);
    return w;
}

// Machine 0: R { D (deep) -start-> S, S (include slot of I, deep) , O -3-> D (deep restore) }.
// Machine 1: I (included root) { I1 -1-> I2, I2 -2-> O }.
W included(uint32_t slots = 1)
{
    W w;
    W::StateMachine m;
    m.name = "M";
    m.includeSlots = slots;
    W::State s = st("S", {startTo("I")}, {}, KLY_STATE_INCLUDE_SLOT | KLY_STATE_DEEP_HISTORY);
    W::State d = st("D", {startTo("S")}, {s}, KLY_STATE_DEEP_HISTORY);
    m.root = st("R", {startTo("D")}, {d, st("O", {tr("D", 3, 0x55)})});
    W::StateMachine inc;
    inc.name = "Inc";
    inc.kind = 2;
    inc.root = st("I", {startTo("I1")}, {st("I1", {tr("I2", 1)}), st("I2", {tr("O", 2)})}, KLY_STATE_INCLUDED_ROOT);
    w.stateMachines.push_back(m);
    w.stateMachines.push_back(inc);
    return w;
}

struct Row
{
    char const* title;
    std::function<W()> machine;
    int mediators;  // recording mediators m0.. before one missing index
    std::vector<std::string> steps;  // "start", "stop", "<event>", "goto:<state>:<mode>"
    char const* log;  // per step, joined by " | "
    char const* finalState;
};

void runRow(Row const& row)
{
    W w = row.machine();
    Machine m(w);
    for (int i = 0; i < row.mediators; ++i)
        m.addMediator("m" + std::to_string(i));
    std::string log;
    for (std::string const& step : row.steps)
    {
        m.log.lines.clear();
        if (step == "start")
            m.interpreter->start();
        else if (step == "stop")
            m.interpreter->stop();
        else if (step.compare(0, 5, "goto:") == 0)
        {
            size_t colon = step.find(':', 5);
            m.interpreter->gotoState(m.state(step.substr(5, colon - 5)),
                                     static_cast<uint32_t>(std::stoul(step.substr(colon + 1), nullptr, 0)));
        }
        else
        {
            bool taken = m.send(static_cast<uint32_t>(std::stoul(step)));
            if (!taken)
                m.log.add("dropped");
        }
        EXPECT_EQ(0u, m.stackDepth()) << row.title << " after " << step;
        if (!log.empty())
            log += " | ";
        log += m.log.joined();
    }
    EXPECT_EQ(row.log, log) << row.title;
    EXPECT_EQ(row.finalState, m.current()) << row.title;
}

TEST(StateMachineInterpreter, ConformanceWithInterpreterDouble)
{
    std::vector<Row> rows = {
        {"nested entry outermost first, exit innermost first, action in the common ancestor",
         [] { return nested({tr("B", 1, 5, "", "L:act")}); }, 0, {"start", "1"},
         "started +R +A +A1 | -A1 -A act +B", "B"},
        {"sibling inside the parent: the parent is neither left nor entered",
         [] { return nested({tr("A2", 1, 5, "", "L:act")}); }, 0, {"start", "1"}, "started +R +A +A1 | -A1 act +A2",
         "A2"},
        {"internal transition runs its action once, no state change",
         [] { return nested({tr("B", 1, 4, "", "L:act")}); }, 0, {"start", "1"}, "started +R +A +A1 | act", "A1"},
        {"self transition with mode 0x20 leaves and enters again",
         [] { return nested({tr("A1", 1, 0x25, "", "L:act")}); }, 0, {"start", "1"},
         "started +R +A +A1 | -A1 act +A1", "A1"},
        {"self transition with mode 0x00 only runs the action",
         [] { return nested({tr("A1", 1, 5, "", "L:act")}); }, 0, {"start", "1"}, "started +R +A +A1 | act", "A1"},
        {"external transition to an ancestor leaves and enters it, then its start",
         [] { return nested({tr("A", 1, 0x25, "", "L:act")}); }, 0, {"start", "1"},
         "started +R +A +A1 | -A1 -A act +A +A1", "A1"},
        {"transition of the parent found from the child",
         [] { return nested({}, {tr("C", 1)}); }, 0, {"start", "1"}, "started +R +A +A1 | -A1 -A +C", "C"},
        {"start and completion chains",
         [] {
             W w;
             W::StateMachine m;
             m.name = "M";
             m.root = st("R", {startTo("A")}, {st("A", {tr("B", 0, 1)}), st("B", {tr("C", 0, 1, "F"), tr("A2", 0, 1)}),
                                              st("C"), st("A2")});
             w.stateMachines.push_back(m);
             return w;
         },
         0, {"start"}, "started +R +A -A +B -B +A2", "A2"},
        {"final of a composite follows its completion",
         [] { return nested({tr("A", 1, 0x45, "", "L:act")}, {tr("B", 0, 1)}); }, 0, {"start", "1"},
         "started +R +A +A1 | -A1 act -A +B", "B"},
        {"final of the root turns the machine off; later events are dropped",
         [] { return nested({tr("R", 1, 0x45, "", "L:act")}); }, 0, {"start", "1", "1"},
         "started +R +A +A1 | -A1 -A act stopped -R | dropped", "none"},
        {"failing conditions and conditions leaving 0 or 2 values or no bool are skipped",
         [] {
             return nested({tr("B", 1, 5, "F"), tr("B", 1, 5, " "), tr("B", 1, 5, "T T"), tr("B", 1, 5, "I"),
                            tr("B", 1, 5, "T X"), tr("C", 1, 5, "L:cond T")});
         },
         0, {"start", "1"}, "started +R +A +A1 | cond -A1 -A +C", "C"},
        {"an unmatched event is dropped", [] { return nested({tr("B", 1)}); }, 0, {"start", "9"},
         "started +R +A +A1 | dropped", "A1"},
        {"an event of another group is dropped", [] { return nested({tr("B", 1)}); }, 0, {"start", "9"},
         "started +R +A +A1 | dropped", "A1"},
        {"shallow history without record follows kind 3, then restores the child left",
         [] { return history(KLY_STATE_SHALLOW_HISTORY, 0x60); }, 0, {"start", "3", "1", "2", "3"},
         "started +R +O | -O +H +H1 | -H1 +H2 | -H2 -H +O | -O +H +H2", "H2"},
        {"deep history without record follows kind 2, then restores the leaf",
         [] { return history(KLY_STATE_DEEP_HISTORY, 0x50); }, 0, {"start", "3", "1", "2", "3"},
         "started +R +O | -O +H +H1 | -H1 +H2 | -H2 -H +O | -O +H +H2", "H2"},
        {"flag 0x4 keeps the parent's history",
         [] { return history(KLY_STATE_SHALLOW_HISTORY, 0x60, KLY_STATE_NO_HISTORY_UPDATE); }, 0,
         {"start", "3", "1", "2", "3"}, "started +R +O | -O +H +H1 | -H1 +H2 | -H2 -H +O | -O +H +H1", "H1"},
        {"include entry, deep history across the include slot records the slot",
         [] { return included(); }, 0, {"start", "1", "2", "3"},
         "started +R +D +S +I +I1 | -I1 +I2 | -I2 -I -S -D +O | -O +D +S +I +I2", "I2"},
        {"a full include stack stops in the slot",
         [] { return included(0); }, 0, {"start"}, "started +R +D +S", "S"},
        {"mediators: activate after enter, exit before leave, start transition, missing index skipped",
         [] {
             W w;
             W::StateMachine m;
             m.name = "M";
             W::State a = st("A", {tr("A", 1, 0x25), tr("", 2, 0x35, "", "L:act"), tr("", 3, 0x35)});
             a.mediators = {0, 1};
             a.transitions[1].target = 0;
             a.transitions[2].target = 1;
             m.root = st("R", {startTo("A")}, {a});
             w.stateMachines.push_back(m);
             return w;
         },
         1, {"start", "1", "2", "3"}, "started +R +A m0.activate | m0.exit -A +A m0.activate | act m0.start | ", "A"},
        {"mediators of a restored state are reactivated",
         [] {
             W w = history(KLY_STATE_SHALLOW_HISTORY, 0x60);
             w.stateMachines[0].root.children[0].children[1].mediators = {0};
             return w;
         },
         1, {"start", "3", "1", "2", "3"},
         "started +R +O | -O +H +H1 | -H1 +H2 m0.activate | m0.exit -H2 -H +O | -O +H +H2 m0.reactivate", "H2"},
        {"gotoState inside the machine", [] { return nested({}); }, 0, {"start", "goto:B:0", "goto:A2:0x20"},
         "started +R +A +A1 | -A1 -A +B | -B +A +A2", "A2"},
        {"stop leaves every state and turns the machine off", [] { return nested({}); }, 0, {"start", "stop", "1"},
         "started +R +A +A1 | -A1 -A stopped -R | dropped", "none"},
        {"start twice enters the root again without leaving", [] { return nested({}); }, 0, {"start", "start"},
         "started +R +A +A1 | started +R +A +A1", "A1"},
        {"dialog and popup-stack flags reach the observer in order",
         [] {
             W w = nested({tr("B", 1)});
             W::State& a1 = w.stateMachines[0].root.children[0].children[0];
             a1.flags = KLY_STATE_SHOWS_DIALOG | KLY_STATE_ACTIVATES_POPUP_STACK;
             a1.dialogId = 7;
             a1.popupStack = 2;
             a1.enter = code("L:enter");
             a1.exit = code("L:exit");
             return w;
         },
         0, {"start", "1"}, "started +R +A popup+2 dialog+7 enter +A1 | -A1 exit dialog-7 popup-2 -A +B", "B"},
    };
    rows[12].machine = [] {
        W w = nested({tr("B", 1)});
        w.stateMachines[0].root.children[0].children[0].transitions[0].groupId = 3;
        return w;
    };
    for (Row const& row : rows)
        runRow(row);
}

TEST(StateMachineInterpreter, MediatorStartWithoutObjectTraces)
{
    W w = nested({tr("", 1, 0x35)});
    w.stateMachines[0].root.children[0].children[0].transitions[0].target = 4;
    Machine m(w);
    klytest::TraceRecorder rec({&KLY_StateMachine_Interpreter_ExecuteTransition});
    m.interpreter->start();
    EXPECT_TRUE(m.send(1));
    EXPECT_TRUE(rec.contains("0:M.Mediator not found.")) << ::testing::PrintToString(rec.texts());
    EXPECT_EQ("A1", m.current());
}

TEST(StateMachineInterpreter, StepLimitTracesAndReportsThe1001stStep)
{
    W w;
    W::StateMachine sm;
    sm.name = "Loop";
    sm.root = st("R", {startTo("A")}, {st("A", {tr("B", 0, 1)}), st("B", {tr("A", 0, 1)})});
    w.stateMachines.push_back(sm);
    Machine m(w);
    klytest::TraceRecorder rec({&KLY_StateMachine_Interpreter_ExecuteTransition});
    klytest::ReportRecorder reports;
    m.interpreter->start();
    EXPECT_TRUE(rec.contains("0:Loop.Statemachine transition algorithm did not terminate after 1001 intermediate steps."));
    EXPECT_FALSE(rec.containsStart("0:Loop.Statemachine transition algorithm did not terminate after 1000 "));
    bool reported = false;
    for (auto const& r : reports.reports())
        reported |= r.sender == "KlyStateMachine" && r.text == "Too many intermediate steps in model - or cycle detected.";
    EXPECT_TRUE(reported);
    // 1000 steps: the first completion enters B, each next one swaps.
    EXPECT_EQ(KlyStateMachineInterpreter::Running, m.interpreter->getRunState());
    EXPECT_EQ("B", m.current());
}

TEST(StateMachineInterpreter, StateChangedTraceAndProfilingChannels)
{
    W w = nested({tr("B", 1), tr("B", 2, 4)});
    Machine m(w);
    m.interpreter->start();
    klytest::TraceRecorder rec({&KLY_StateMachine_Interpreter_StateChanged, &KLY_StateMachine_Interpreter_ProcessEvent});
    EXPECT_TRUE(m.send(2));  // internal: no state change
    EXPECT_FALSE(rec.containsStart("0:M.StateChanged"));
    EXPECT_TRUE(m.send(1));
    EXPECT_TRUE(rec.contains("0:M.StateChanged:4:B")) << ::testing::PrintToString(rec.texts());
    EXPECT_TRUE(rec.contains("0:M.ProcesEvent( event: 1:<noname>, state:2:A1)"));
    EXPECT_TRUE(rec.contains("0:M.ProcesEvent(event: 1:<noname>, state:4:B) done."));
}

TEST(StateMachineInterpreter, LifecycleAndConstructionFailures)
{
    {
        klytest::TraceRecorder rec({&KLY_StateMachine_Interpreter});
        KlyStateMachineInterpreter none(nullptr, 0, nullptr, nullptr);
        EXPECT_TRUE(rec.contains("No state machine tables given."));
        none.start();
        EXPECT_EQ(KlyStateMachineInterpreter::NotInitialised, none.getRunState());
    }
    W w = nested({});
    Machine m(w);
    {
        klytest::TraceRecorder rec({&KLY_StateMachine_Interpreter});
        KlyStateMachineInterpreter missing(&m.model, 5, &m.runtime->context, nullptr);
        EXPECT_TRUE(rec.contains("State machine with ID 5 not found."));
        missing.start();
        EXPECT_EQ(KlyStateMachineInterpreter::NotInitialised, missing.getRunState());
    }
    EXPECT_EQ(KlyStateMachineInterpreter::Stopped, m.interpreter->getRunState());
    EXPECT_FALSE(m.send(1));  // not started
    m.interpreter->stop();    // not running: nothing
    EXPECT_TRUE(m.log.lines.empty());
    // Without an observer nothing is called and the machine still runs.
    m.interpreter->setObserver(nullptr);
    m.interpreter->start();
    EXPECT_EQ("A1", m.current());
    EXPECT_TRUE(m.log.lines.empty());
    // gotoState of a state of no machine, or outside the machine: nothing.
    m.interpreter->gotoState(999, 0);
    EXPECT_EQ("A1", m.current());
}

TEST(StateMachineInterpreter, GotoStateOutsideTheMachineDoesNothing)
{
    W w = included();
    Machine m(w);
    m.interpreter->start();
    m.log.lines.clear();
    m.send(1);  // I1 -> I2 inside the included machine
    m.log.lines.clear();
    // The current state's root is the included root: R's states lie outside.
    m.interpreter->gotoState(m.state("O"), 0);
    EXPECT_TRUE(m.log.lines.empty());
    EXPECT_EQ("I2", m.current());
}

// --- Corrupt machines --------------------------------------------------------

// Patches a state's parent word in the file.
void setParent(W& w, std::vector<uint8_t>& bytes, uint32_t state, uint32_t parent)
{
    uint32_t offset = w.layout().at(2).records.at(state);
    W::setU32(bytes, offset, parent);
}

TEST(StateMachineInterpreter, CorruptMachinesEndTheTransitionCleanly)
{
    {
        // Parent cycle (A's parent patched to its child A1) and a parent
        // past the table, patched into the file before it is loaded: the
        // reader refuses the state table, so no walk can follow them. (The
        // states are read from a table decoded at load; bytes patched after
        // the load are not seen.)
        struct Case
        {
            char const* what;
            char const* state;
            char const* parent;  // null: 4000
        };
        Case const cases[] = {{"cycle", "A", "A1"}, {"parent past the table", "A1", nullptr}};
        for (Case const& c : cases)
        {
            SCOPED_TRACE(c.what);
            W w = nested({tr("B", 1)});
            std::vector<uint8_t> bytes = w.bytes();
            setParent(w, bytes, w.stateIndex(c.state), c.parent != nullptr ? w.stateIndex(c.parent) : 4000u);
            klytest::TraceRecorder rec({&KLY_StateMachine_Manager});
            KlyStateMachineModel model(bytes.data(), bytes.size());
            EXPECT_TRUE(rec.containsStart("Load failure! State "));
            EXPECT_EQ(0u, model.getStateCount());
            KlyStateInfo info;
            EXPECT_FALSE(model.readState(0, info));
        }
    }
    {
        // Path deeper than field 8: the machine claims one state.
        W w = nested({tr("B", 1)});
        std::vector<uint8_t> bytes = w.bytes();
        W::setU32(bytes, w.layout().at(1).records.at(0) + 8, 1);
        Machine m(bytes);
        klytest::TraceRecorder rec({&KLY_StateMachine_Interpreter_ExecuteCascade});
        m.interpreter->start();
        EXPECT_EQ("A1", m.current());  // every step entered one state
        EXPECT_TRUE(m.send(1));
        m.interpreter->gotoState(m.state("A2"), 0);  // enters A and A2
        EXPECT_TRUE(rec.containsStart("0:M.Corrupt state machine model, the path to state"));
        EXPECT_EQ("B", m.current());
    }
    {
        // Include cycle: the included machine's root holds a slot that
        // includes the same machine again, until the stack is full.
        W w;
        W::StateMachine sm;
        sm.name = "M";
        sm.includeSlots = 3;
        sm.root = st("R", {startTo("S")}, {st("S", {startTo("I")}, {}, KLY_STATE_INCLUDE_SLOT)});
        W::StateMachine inc;
        inc.name = "Inc";
        inc.kind = 2;
        inc.root = st("I", {startTo("S2")}, {st("S2", {startTo("I")}, {}, KLY_STATE_INCLUDE_SLOT)}, KLY_STATE_INCLUDED_ROOT);
        w.stateMachines = {sm, inc};
        Machine m(w);
        klytest::TraceRecorder rec({&KLY_StateMachine_Interpreter_ExecuteTransition});
        m.interpreter->start();
        EXPECT_TRUE(rec.contains("Corrupt state machine model, more include states used than defined."));
        EXPECT_EQ(3u, m.interpreter->getIncludeDepth());
        EXPECT_EQ("S2", m.current());
        // Leaving through every include level pops the whole stack.
        m.interpreter->stop();
        EXPECT_EQ(KlyStateMachineInterpreter::Stopped, m.interpreter->getRunState());
        EXPECT_EQ(0u, m.interpreter->getIncludeDepth());
    }
    {
        // Indices past the tables: a transition target, a mediator, a
        // parent; a history transition to a state without history.
        W w = history(0, 0x60);
        w.stateMachines[0].root.children[1].mediators = {77};
        w.stateMachines[0].root.children[1].transitions.push_back(tr("", 4));
        w.stateMachines[0].root.children[1].transitions.back().target = 5000;
        Machine m(w);
        klytest::TraceRecorder rec({&KLY_StateMachine_Interpreter_ExecuteTransition, &KLY_StateMachine_Interpreter_ExecuteCascade});
        m.interpreter->start();
        EXPECT_EQ("O", m.current());
        EXPECT_TRUE(m.send(4));
        EXPECT_TRUE(rec.containsStart("0:M.Corrupt state machine model, transition target 5000 is no state."));
        EXPECT_EQ("O", m.current());
        EXPECT_TRUE(m.send(3));  // H has no history
        EXPECT_TRUE(rec.contains("Broken history table - History entry not found."));
        EXPECT_EQ("H", m.current());
        EXPECT_EQ(KlyStateMachineInterpreter::Running, m.interpreter->getRunState());
    }
}

// --- Assembled byte code -----------------------------------------------------

TEST(StateMachineInterpreter, AssembledConditionsKeepTheOperandStack)
{
    using klytest::ScriptAssembler;
    auto bytesOf = [](ScriptAssembler const& a) {
        std::vector<uint8_t> c = a.code();
        return std::string(c.begin(), c.end());
    };
    W w = nested({tr("B", 1, 5, bytesOf(ScriptAssembler().pushBool(false))),
                  tr("B", 1, 5, bytesOf(ScriptAssembler().pushBool(true).pushBool(true))),
                  tr("B", 1, 5, bytesOf(ScriptAssembler().pushInt(1))),
                  tr("B", 1, 5, bytesOf(ScriptAssembler().pushString("left").pushBool(true)))});
    // C's transition is taken on a true condition; its action leaves values
    // that the interpreter takes off again.
    w.stateMachines[0].root.children[2].transitions.push_back(
        tr("B", 2, 5, bytesOf(ScriptAssembler().pushBool(true)), bytesOf(ScriptAssembler().pushString("x").pushInt(3))));
    Machine m(w);
    KlyActionInterpreterImpl real(m.runtime->context);
    m.runtime->context.actionInterpreter = &real;
    m.interpreter->start();
    EXPECT_EQ("A1", m.current());
    EXPECT_FALSE(m.send(1));  // every candidate fails
    EXPECT_EQ(0u, real.operandStack().GetLength());
    EXPECT_EQ("A1", m.current());
    m.interpreter->gotoState(m.state("C"), 0);
    EXPECT_TRUE(m.send(2));
    EXPECT_EQ("B", m.current());
    EXPECT_EQ(0u, real.operandStack().GetLength());
    m.runtime->context.actionInterpreter = m.actions.get();
}

TEST(StateMachineInterpreter, InstructionBudgetFailsTheCondition)
{
    using klytest::ScriptAssembler;
    ScriptAssembler loop;
    loop.label("top").op("eJump").to("top");
    std::vector<uint8_t> c = loop.code();
    W w = nested({tr("B", 1, 5, std::string(c.begin(), c.end())), tr("C", 1)});
    Machine m(w);
    KlyActionInterpreterImpl real(m.runtime->context);
    real.setInstructionBudget(1000);
    m.runtime->context.actionInterpreter = &real;
    m.interpreter->start();
    EXPECT_TRUE(m.send(1));
    EXPECT_EQ("C", m.current());
    EXPECT_EQ(0u, real.operandStack().GetLength());
    m.runtime->context.actionInterpreter = m.actions.get();
}

} // namespace

namespace {

// The same machine with the records decoded at load and, reloaded without
// memory for the tables, read from the file on every event: the same steps,
// the same observer calls and traces of the walk.
TEST(StateMachineInterpreter, DecodedTablesAndTheFileGiveTheSameWalk)
{
    struct Case
    {
        W w;
        std::vector<uint32_t> events;  // some taken, some not
    };
    std::vector<Case> cases = {
        {history(KLY_STATE_SHALLOW_HISTORY, 0x40), {3, 1, 2, 3, 9, 2}},
        {history(KLY_STATE_SHALLOW_HISTORY, 0), {1, 3, 1, 2, 3, 2}},
        {nested({tr("B", 1), tr("C", 9)}, {tr("C", 7)}), {4, 7, 1}},
        {nested({tr("B", 1), tr("C", 9)}, {tr("C", 7)}), {9, 7}},
    };
    for (Case& c : cases)
    {
        W& w = c.w;
        Machine table(w);
        Machine file(w);
        {
            klytest::FailAfter fail(0);
            file.model.load();
        }
        ASSERT_TRUE(table.model.hasDecodedStates());
        ASSERT_FALSE(file.model.hasDecodedStates());
        ASSERT_EQ(nullptr, file.model.getDecodedTransitions(0));
        ASSERT_EQ(table.model.getStateCount(), file.model.getStateCount());
        table.interpreter->start();
        file.interpreter->start();
        EXPECT_EQ(table.current(), file.current());
        unsigned taken = 0;
        for (uint32_t event : c.events)
        {
            SCOPED_TRACE(event);
            bool took = table.send(event);
            EXPECT_EQ(took, file.send(event));
            EXPECT_EQ(table.current(), file.current());
            taken += took ? 1u : 0u;
        }
        EXPECT_GE(taken, 1u);
        EXPECT_FALSE(table.log.lines.empty());
        EXPECT_EQ(table.log.lines, file.log.lines);
    }
}

// Sibling states next to every kind of state and transition that needs more
// than leaving one state and entering the other: R { A, B, C (exit action),
// X, D (mediator), E, F, G (dialog, popup stack, enter action), Z (reached
// as completed, without a completion transition), P { P1, P2 }, H (shallow
// history) { H1, H2 } }, starting in A.
W siblingsAndTheirExceptions()
{
    W w;
    W::StateMachine m;
    m.name = "M";
    W::State c = st("C", {tr("X", 1)});
    c.exit = code("L:exitC");
    W::State d = st("D", {tr("E", 1)});
    d.mediators = {0};
    W::State g = st("G", {tr("P", 1)}, {}, KLY_STATE_SHOWS_DIALOG | KLY_STATE_ACTIVATES_POPUP_STACK);
    g.dialogId = 7;
    g.popupStack = 2;
    g.enter = code("L:enterG");
    m.root = st("R", {startTo("A"), tr("A", 9)},
                {st("A", {tr("B", 1), tr("H", 2), tr("A", 5, 4, "", "L:internal"), tr("A", 6), tr("P2", 7),
                          tr("Z", 8, 0x45)}),
                 st("B", {tr("C", 1), tr("A", 3)}), c, st("X", {tr("D", 1)}), d,
                 st("E", {tr("F", 1, 5, "T"), tr("A", 1)}), st("F", {tr("G", 1, 5, "", "L:act"), tr("A", 3)}), g,
                 st("Z", {tr("A", 1)}),
                 st("P", {startTo("P1")}, {st("P1", {tr("P2", 1)}), st("P2", {tr("P1", 1, 0x25)})}),
                 st("H", {startTo("H1"), tr("H1", 0, 3)}, {st("H1", {tr("H2", 1)}), st("H2", {tr("A", 1)})},
                    KLY_STATE_SHALLOW_HISTORY)});
    w.stateMachines.push_back(m);
    return w;
}

// A machine whose records were decoded at load takes plain sibling steps on
// a shorter path while the event path's trace and profiling levels are off.
// With any one of them on, it walks as the machine read from the file (which
// never takes it), trace for trace; with them all off, the observer calls,
// scripts, mediator calls and states reached are the same as well.
TEST(StateMachineInterpreter, PlainSiblingStepsWalkAsTheGeneralPath)
{
    struct Channel
    {
        kly::tracing::TraceChannel* channel;  // null: every channel off
        unsigned level;
    };
    std::vector<Channel> const channels = {
        {nullptr, 0},
        {&KLY_StateMachine_Interpreter_ProcessEvent, kly::tracing::TraceLevelInfo},
        {&KLY_StateMachine_Interpreter_FindTransition, kly::tracing::TraceLevelDebug},
        {&KLY_StateMachine_Interpreter_ExecuteTransition, kly::tracing::TraceLevelInfo},
        {&KLY_StateMachine_Interpreter_ExecuteTransition, kly::tracing::TraceLevelDebug},
        {&KLY_StateMachine_Interpreter_ExecuteCascade, kly::tracing::TraceLevelDebug},
        {&KLY_StateMachine_Interpreter_StateChanged, kly::tracing::TraceLevelInfo},
        {&KLYPRF_StateMachine_Interpreter_ProcessEvent, kly::tracing::TraceLevelProfiling},
        {&KLYPRF_StateMachine_Interpreter_EnterState, kly::tracing::TraceLevelProfiling},
        // Errors alone leave the shorter path on: what it takes has none.
        {&KLY_StateMachine_Interpreter_ExecuteTransition, kly::tracing::TraceLevelError},
        {&KLY_StateMachine_Interpreter, kly::tracing::TraceLevelError},
    };
    // Events: plain steps, and each exception once: an exit action, a
    // mediator, a condition, an action, a dialog with popup stack and enter
    // action, a target with a start transition, a step inside a composite,
    // an external step, a transition of the parent, an internal transition,
    // a self transition, a history parent, a target in another subtree, a
    // completion step, events no state takes. Then steps inside an included
    // machine and out of it.
    struct Case
    {
        W w;
        std::vector<uint32_t> events;
        char const* history;  // the state whose history entries are compared
    };
    std::vector<Case> cases = {
        {siblingsAndTheirExceptions(),
         {1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 9, 5, 6, 2, 1, 1, 7, 9, 8, 1, 4, 1, 3},
         "H"},
        {included(), {1, 2, 3, 1, 2, 3}, "D"},
    };
    for (Case& k : cases)
    {
        for (Channel const& c : channels)
        {
            SCOPED_TRACE(c.channel != nullptr ? c.channel->getName() : "none");
            SCOPED_TRACE(c.level);
            Machine table(k.w);
            Machine file(k.w);
            {
                klytest::FailAfter fail(0);
                file.model.load();
            }
            ASSERT_TRUE(table.model.hasDecodedStates());
            ASSERT_FALSE(file.model.hasDecodedStates());
            std::vector<std::vector<std::string>> traces;
            std::vector<std::vector<std::string>> states;
            for (Machine* m : {&table, &file})
            {
                m->addMediator("m0");
                std::vector<kly::tracing::TraceChannel*> on;
                if (c.channel != nullptr)
                    on.push_back(c.channel);
                klytest::TraceRecorder rec(on, c.level);
                m->interpreter->start();
                std::vector<std::string> reached;
                uint32_t shallow = 0;
                uint32_t deep = 0;
                for (uint32_t event : k.events)
                {
                    bool took = m->send(event);
                    EXPECT_TRUE(m->interpreter->getHistory(m->state(k.history), shallow, deep));
                    reached.push_back(std::to_string(took) + m->current() + " " + std::to_string(shallow) + " " +
                                      std::to_string(deep));
                }
                reached.push_back(std::to_string(m->send(1, 3)) + m->current());  // another group
                states.push_back(reached);
                traces.push_back(rec.texts());
            }
            EXPECT_EQ(states[0], states[1]);
            EXPECT_EQ(table.log.lines, file.log.lines);
            EXPECT_EQ(traces[0], traces[1]);
            if (c.level != kly::tracing::TraceLevelError)
            {
                EXPECT_EQ(c.channel != nullptr, !traces[0].empty());
            }
        }
    }
    // The walk itself, as the observer, the scripts and the mediator saw it.
    W w = siblingsAndTheirExceptions();
    Machine m(w);
    m.addMediator("m0");
    m.interpreter->start();
    for (uint32_t event : {1, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1})
        m.send(event);
    EXPECT_EQ("started +R +A -A +B -B +A -A +B -B +C -C exitC +X -X +D m0.activate m0.exit -D +E -E +F -F act "
              "popup+2 dialog+7 enterG +G -G dialog-7 popup-2 +P +P1 -P1 +P2",
              m.log.joined());
    EXPECT_EQ("P2", m.current());
}

} // namespace
