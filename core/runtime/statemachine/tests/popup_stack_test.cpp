// Popups on priority stacks: the order of a PriorityStack and its script
// functions, the popup-stack manager's rounds (start, stop, destroy, the
// dialog order handed to the scene), event delivery through active and
// inactive stacks, re-entrant requests from popup and main scripts, and the
// requests that are refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "KlyCoreTraceChannels.h"
#include "KlyDynamicStateHandle.h"
#include "KlyPopupFixture.h"
#include "KlyTraceRecorder.h"

namespace {

using klytest::PopupOptions;
using klytest::PopupWorld;
using kly::tracing::TraceLevelError;

// Turns a braced list into a vector. The parentheses of the call also keep the commas of the list
// together, so a list such as ids({7, 5, 6}) reaches EXPECT_EQ as one macro argument.
std::vector<uint32_t> ids(std::initializer_list<uint32_t> l)
{
    return std::vector<uint32_t>(l);
}

// Counts the lines whose whole text equals the given one; a line that merely contains it does not
// count. This lets a test demand exactly one start or no stop, which a contains check cannot do.
int countOf(klytest::TraceRecorder const& traces, std::string const& text)
{
    int n = 0;
    for (auto const& l : traces.lines())
        n += l.text == text;
    return n;
}

// Keeps the reports of one sender in the order they came. Comparing the whole list also catches a
// report that was not expected, while reports of other senders stay out of it.
std::vector<std::string> reportTexts(klytest::ReportRecorder const& reports, std::string const& sender)
{
    std::vector<std::string> out;
    for (auto const& r : reports.reports())
        if (r.sender == sender)
            out.push_back(r.text);
    return out;
}

// Starts the core and activates stack 0 of the main handle.
void startActive(PopupWorld& w)
{
    // The round after the activation carries out what is still pending, and the log is cleared
    // last, so a test sees only its own entries. The scene's orders and round counter are not
    // reset here, so tests compare them with a saved value or look at the last order.
    w.set->startup();
    w.manager()->activatePopupStack(w.stack(0));
    w.round();
    w.log.clear();
}

// Each row runs its operations through the script functions in a world of its own. It then checks
// the stack order, the warnings and the path of one event, so no row depends on what an earlier
// one left behind.
TEST(PriorityStack, OrderAndEventsOfTheEdgeTable)
{
    struct Row
    {
        char const* title;
        std::vector<std::vector<int32_t>> ops;  // {push, stack, sm, priority}, {change, ...}, {pop, stack, sm}
        // The events string names the same popups in reverse, followed by main: order {7, 5, 6}
        // gives "p6 p5 p7 main".
        std::vector<uint32_t> order;             // bottom-up after the ops
        std::vector<std::string> reports;
        std::string events;  // what one event (2,1) reaches while the stack is active
    };
    enum
    {
        Push,
        Change,
        Pop
    };
    // An entry goes above those of equal priority. With 5, 6 and 7 at priorities 1, 2 and 3,
    // changing 7 to 2 puts it above 6, so the order stays {5, 6, 7}. The smallest int32 is written
    // as -2147483647 - 1 because the literal 2147483648 does not fit an int.
    std::vector<Row> rows = {
        {"equal priorities keep their order, the newest above",
         {{Push, 0, 5, 10}, {Push, 0, 6, 10}, {Push, 0, 7, 5}},
         ids({7, 5, 6}),
         {},
         "p6 p5 p7 main"},
        {"a second push moves the popup and warns",
         {{Push, 0, 5, 10}, {Push, 0, 6, 10}, {Push, 0, 5, 20}},
         ids({6, 5}),
         {"Popup state machine:5 is already inserted in stack"},
         "p5 p6 main"},
        {"change of an absent machine changes and reports nothing",
         {{Push, 0, 5, 10}, {Change, 0, 6, 1}},
         ids({5}),
         {},
         "p5 main"},
        {"change moves before the first greater priority",
         {{Push, 0, 5, 1}, {Push, 0, 6, 2}, {Push, 0, 7, 3}, {Change, 0, 7, 2}},
         ids({5, 6, 7}),
         {},
         "p7 p6 p5 main"},
        {"pop of an absent machine warns",
         {{Push, 0, 5, 10}, {Pop, 0, 6}},
         ids({5}),
         {"Popup state machine:6 does not exist in this stack"},
         "p5 main"},
        {"negative priorities sort below 0",
         {{Push, 0, 5, 0}, {Push, 0, 6, -1}, {Push, 0, 7, -2147483647 - 1}, {Push, 0, 8, 2147483647}},
         ids({7, 6, 5, 8}),
         {},
         "p8 p5 p6 p7 main"},
        {"pop takes the popup out",
         {{Push, 0, 5, 1}, {Push, 0, 6, 2}, {Pop, 0, 5}},
         ids({6}),
         {},
         "p6 main"},
    };
    for (auto const& row : rows)
    {
        PopupWorld w;
        startActive(w);
        klytest::ReportRecorder reports;
        // A call returns true even when its request only leads to a warning, as in the row that
        // pops an absent machine. The result tells that the function could be called, not that the
        // stack changed.
        for (auto const& op : row.ops)
        {
            if (op[0] == Push)
                EXPECT_TRUE(w.push(op[1], op[2], op[3]));
            else if (op[0] == Change)
                EXPECT_TRUE(w.change(op[1], op[2], op[3]));
            else
                EXPECT_TRUE(w.pop(op[1], op[2]));
        }
        // The order is read before any round: push, change and pop rearrange the stack at once,
        // and only starting and stopping the popups waits.
        EXPECT_EQ(row.order, w.order(0)) << row.title;
        EXPECT_EQ(row.reports, reportTexts(reports, "PriorityStack")) << row.title;
        // The round starts the popups, without which they would take no event. The log is cleared
        // after it, so that it holds nothing but the path of the event.
        w.round();
        w.log.clear();
        w.event(1);
        EXPECT_EQ(row.events, w.logged()) << row.title;
        for (uint32_t id : row.order)
            EXPECT_TRUE(w.set->isDynamicStateMachineActive(id, 0)) << row.title;
    }
}

// A push of a machine that is already in the stack must keep the running popup and only give it
// the new priority. The test compares the handle before and after, and counts the start and stop
// traces over both rounds.
TEST(PriorityStack, ASecondPushDoesNotRestartThePopup)
{
    PopupWorld w;
    startActive(w);
    klytest::TraceRecorder traces({&KLY_CoreRuntime_PopupStackManager});
    w.push(0, 5, 10);
    w.round();
    // Index 0 names the only entry, so the same index can be used after the priority drops from 10
    // to 3.
    KlyStateMachineHandle* popup = w.stack(0)->getPopup(0);
    w.push(0, 5, 3);
    w.round();
    EXPECT_EQ(popup, w.stack(0)->getPopup(0));
    EXPECT_EQ(3, w.stack(0)->getPriority(0));
    EXPECT_EQ(1, countOf(traces, "[KlyPopupStackManagerImpl::handleProcessingRound] Starting SM:5"));
    EXPECT_EQ(0, countOf(traces, "[KlyPopupStackManagerImpl::handleProcessingRound] Stopping SM:5"));
    EXPECT_EQ(1u, w.main()->getPopupCount());
}

// Clearing a filled stack from outside an event runs a round within the call, unlike push and pop,
// which leave their work to the next round.
TEST(PriorityStack, ClearEmptyAndFilled)
{
    PopupWorld w;
    startActive(w);
    klytest::TraceRecorder traces({&KLY_CoreRuntime_PopupStackManager});
    // Saved because the rounds of the startup are already counted; only the difference made by the
    // clear matters.
    unsigned rounds = w.scene.rounds;
    EXPECT_TRUE(w.clear(0));
    // An empty stack runs no round.
    EXPECT_EQ(rounds, w.scene.rounds);
    EXPECT_TRUE(traces.lines().empty());

    w.push(0, 5, 1);
    w.push(0, 6, 2);
    w.round();
    ASSERT_EQ(2u, w.main()->getPopupCount());
    // The handle is valid only until the clear below, which destroys the popup; after that the
    // test asks by id alone.
    KlyStateMachineHandle* p5 = w.main()->findPopupById(5);
    ASSERT_NE(nullptr, p5);
    EXPECT_TRUE(p5->isRunning());
    EXPECT_TRUE(w.clear(0));
    // Stopped and destroyed during the call.
    EXPECT_EQ(0u, w.main()->getPopupCount());
    EXPECT_TRUE(w.order(0).empty());
    EXPECT_EQ(1, countOf(traces, "[KlyPopupStackManagerImpl::handleProcessingRound] Stopping SM:5"));
    EXPECT_EQ(1, countOf(traces, "[KlyPopupStackManagerImpl::handleProcessingRound] Stopping SM:6"));
    EXPECT_FALSE(w.set->isDynamicStateMachineActive(5, 0));
}

// The model may lack one of the four script functions, and the other three must still be
// registered and work. Each pass removes another one.
TEST(PriorityStack, AModelWithoutOneFunctionGetsTheOthers)
{
    for (size_t missing = 0; missing < 4; ++missing)
    {
        PopupOptions o;
        std::string name = o.functions[missing];
        o.functions.erase(o.functions.begin() + static_cast<long>(missing));
        PopupWorld w(o);
        startActive(w);
        // Registered in the core, one record per name the model knows, with
        // the state-machine set as target.
        EXPECT_EQ(3u, w.runtime.userActions.size()) << name;
        for (auto const& a : w.runtime.userActions)
            EXPECT_EQ(w.set.get(), a.second.target) << name;
        // The checks build on one another: change and pop need the popup that push put in, so they
        // are skipped when push is the missing function. When only change is missing, the popup
        // keeps priority 1 and the pop is still checked.
        if (name != "pushDynamicStateMachine")
        {
            EXPECT_TRUE(w.push(0, 5, 1));
            EXPECT_EQ(ids({5}), w.order(0)) << name;
        }
        if (name != "changeDynamicStateMachinePriority" && name != "pushDynamicStateMachine")
        {
            EXPECT_TRUE(w.change(0, 5, 4));
            EXPECT_EQ(4, w.stack(0)->getPriority(0)) << name;
        }
        if (name != "popDynamicStateMachine" && name != "pushDynamicStateMachine")
        {
            EXPECT_TRUE(w.pop(0, 5));
            EXPECT_TRUE(w.order(0).empty()) << name;
        }
        if (name == "pushDynamicStateMachine")
        {
            // Here the call itself fails, because the model has no such function. This is the one
            // case in these tests where push returns false.
            EXPECT_FALSE(w.push(0, 5, 1));
        }
    }
}

// Bad arguments must lead to a report and leave the stacks untouched. A bad stack number is
// reported by the priority stack, a bad machine id by the state machine side.
TEST(PriorityStack, ScriptArgumentsAreChecked)
{
    PopupWorld w;
    startActive(w);
    klytest::ReportRecorder reports;
    struct Row
    {
        std::vector<int32_t> args;  // stack, machine, priority
        char const* report;         // PriorityStack report, or null
        char const* machineReport;  // StateMachine report, or null
    };
    // The stack number is reported signed, so -1 stays -1, while the machine id is reported
    // unsigned, so -1 becomes 4294967295, which is 2^32 - 1. Id 0 exists but belongs to the main
    // machine, which cannot be a popup.
    std::vector<Row> rows = {
        {{2, 5, 1}, "pushDynamicStateMachine: no priority stack 2", nullptr},
        {{-1, 5, 1}, "pushDynamicStateMachine: no priority stack -1", nullptr},
        {{0, 10, 1}, nullptr, "Creation of popup sm:10: requested, but the model has no state machine of that id"},
        {{0, -1, 1}, nullptr,
         "Creation of popup sm:4294967295: requested, but the model has no state machine of that id"},
        {{0, 0, 1}, nullptr, "Creation of popup sm:0:main requested, but it is a main state machine"},
    };
    for (auto const& row : rows)
    {
        // One recorder serves all rows, so it is emptied before each of them.
        reports.clear();
        EXPECT_TRUE(w.call("pushDynamicStateMachine", row.args));
        std::vector<std::string> stack = reportTexts(reports, "PriorityStack");
        std::vector<std::string> machine = reportTexts(reports, "StateMachine");
        // A null entry stands for an empty list, so the row also fails if the other side reports
        // something.
        EXPECT_EQ(row.report != nullptr ? std::vector<std::string>{row.report} : std::vector<std::string>{}, stack);
        EXPECT_EQ(row.machineReport != nullptr ? std::vector<std::string>{row.machineReport}
                                               : std::vector<std::string>{},
                  machine);
        // A refused push must not leave an entry without a popup behind, nor a popup without an
        // entry.
        EXPECT_TRUE(w.order(0).empty());
        EXPECT_EQ(0u, w.main()->getPopupCount());
    }
    // A value of another type is refused, and so is a missing argument.
    reports.clear();
    // The values are put on the operand stack by hand because the call helper takes only int32
    // arguments. The call then gets an empty list and finds these two. One float among them is
    // enough to refuse the whole call.
    float f = 1.0f;
    w.actions.operandStack().Scalar_PushValue(KLY_TYPE_FLOAT, &f, 4);
    int32_t zero = 0;
    w.actions.operandStack().Scalar_PushValue(KLY_TYPE_INT32, &zero, 4);
    EXPECT_TRUE(w.call("popDynamicStateMachine", {}));
    EXPECT_EQ(std::vector<std::string>{"popDynamicStateMachine: the arguments are not Int32 values"},
              reportTexts(reports, "PriorityStack"));
    reports.clear();
    EXPECT_TRUE(w.call("clearAllDynamicStateMachines", {}));
    EXPECT_EQ(std::vector<std::string>{"clearAllDynamicStateMachines: the arguments are not Int32 values"},
              reportTexts(reports, "PriorityStack"));
}

// Start and stop of the same popup are both queued and carried out in the order of the requests.
// The pop does not cancel the start, so the popup runs briefly within the round.
TEST(PopupStackManager, PushAndPopInOneRound)
{
    PopupWorld w;
    startActive(w);
    // The recorded lines are compared as a complete list further down, so the trace levels chosen
    // here are part of the expectation.
    klytest::TraceRecorder traces({&KLY_CoreRuntime_PopupStackManager}, TraceLevelError | kly::tracing::TraceLevelInfo);
    w.push(0, 5, 1);
    w.pop(0, 5);
    // Nothing happens before the round.
    EXPECT_EQ(1u, w.main()->getPopupCount());
    EXPECT_FALSE(w.main()->findPopupById(5)->isRunning());
    w.round();
    EXPECT_EQ(0u, w.main()->getPopupCount());
    std::vector<std::string> expected = {
        "[KlyPopupStackManagerImpl::handleProcessingRound] Starting SM:5",
        "[KlyPopupStackManagerImpl::handleProcessingRound] Stopping SM:5",
        "[KlyPopupStackManagerImpl::handleProcessingRound] Transfering new Scene due to changes",
        "[KlyPopupStackManagerImpl::handleProcessingRound] processing active Stack"};
    // The order counts: the requests are carried out first, then the scene gets its new dialog
    // order, and the active stack is processed last.
    EXPECT_EQ(expected, traces.texts());
    EXPECT_EQ(0u, w.manager()->getQueuedCount());
}

TEST(PopupStackManager, AFinishedPopupLeavesItsStackOnce)
{
    PopupWorld w;
    startActive(w);
    w.push(0, 5, 1);
    w.push(0, 6, 2);
    w.round();
    KlyStateMachineHandle* p5 = w.main()->findPopupById(5);
    ASSERT_NE(nullptr, p5);
    // The root of p5 completes: out of the stack at once, destroyed in the
    // next round; a second notice before it queues nothing more.
    EXPECT_TRUE(p5->processEvent(w.makeEvent(2, 9)));
    EXPECT_FALSE(p5->isRunning());
    EXPECT_EQ(ids({6}), w.order(0));
    size_t queued = w.manager()->getQueuedCount();
    EXPECT_EQ(2u, queued);  // its stop and its destroy
    // Repeats the notice by hand. The popup still exists at this point, since its destroy is only
    // queued; the cast to the concrete handle type is valid because the main handle creates its
    // popups as that type.
    w.main()->popupStopped(5, static_cast<KlyDynamicStateHandle*>(p5));
    EXPECT_EQ(queued, w.manager()->getQueuedCount());
    w.round();
    EXPECT_EQ(1u, w.main()->getPopupCount());
    EXPECT_EQ(nullptr, w.main()->findPopupById(5));
    EXPECT_TRUE(w.main()->findPopupById(6)->isRunning());
}

// Activations of one stack are counted. After two activations and one deactivation the stack is
// still active, and it is listed once, so its popups get an event once.
TEST(PopupStackManager, NestedActivationsDeliverEachEventOnce)
{
    PopupWorld w;
    w.set->startup();
    KlyPopupStackManagerImpl* m = w.manager();
    KlyPriorityStack* s = w.stack(0);
    // The stack is neither active nor inactive yet. The round starts the popup all the same, so
    // starting does not depend on activation.
    w.push(0, 5, 1);
    w.round();
    m->activatePopupStack(s);
    m->activatePopupStack(s);
    m->deactivatePopupStack(s);
    EXPECT_EQ(1u, m->getActiveCount());
    EXPECT_EQ(0u, m->getInactiveCount());
    w.log.clear();
    w.event(1);
    EXPECT_EQ("p5 main", w.logged());
    // The last deactivation moves it to the inactive stacks: after the main
    // machine, still once.
    m->deactivatePopupStack(s);
    // This is the third deactivation for two activations. The surplus one neither lists the stack
    // twice nor leaves a debt: the single activation at the end makes it active again.
    m->deactivatePopupStack(s);
    EXPECT_EQ(0u, m->getActiveCount());
    EXPECT_EQ(1u, m->getInactiveCount());
    w.log.clear();
    w.event(1);
    EXPECT_EQ("main p5", w.logged());
    m->activatePopupStack(s);
    EXPECT_TRUE(m->isActive(s));
    EXPECT_FALSE(m->isInactive(s));
}

// Checks the full path of an event over two stacks. Each stack is walked from the highest priority
// down, whether it is active or not; activation decides whether its turn comes before or after the
// main machine.
TEST(PopupStackManager, ActiveStacksTopDownThenMainThenInactive)
{
    PopupWorld w;
    w.set->startup();
    KlyPopupStackManagerImpl* m = w.manager();
    w.push(0, 1, 1);
    w.push(0, 2, 2);
    w.push(1, 3, 1);
    w.push(1, 4, 2);
    w.round();
    m->activatePopupStack(w.stack(0));
    m->activatePopupStack(w.stack(1));
    w.log.clear();
    w.event(1);
    // The last activated stack first.
    EXPECT_EQ("p4 p3 p2 p1 main", w.logged());
    // Stack 1 moves behind the main machine as a whole and keeps its inner order, p4 before p3.
    m->deactivatePopupStack(w.stack(1));
    w.log.clear();
    w.event(1);
    EXPECT_EQ("p2 p1 main p4 p3", w.logged());
}

// The scene gets a new dialog order only in a round where something changed, and then bottom-up,
// the reverse of event delivery. Popups of inactive stacks are left out.
TEST(PopupStackManager, SceneGetsMainFirstThenActivePopupsBottomUpInChangedRoundsOnly)
{
    PopupWorld w;
    klytest::TraceRecorder traces({&KLY_CoreRuntime_PopupStackManager});
    w.set->startup();
    KlyPopupStackManagerImpl* m = w.manager();
    w.round();
    EXPECT_EQ(std::vector<std::string>{"main"}, w.scene.orders);
    w.push(0, 1, 1);
    w.push(0, 2, 5);
    w.push(0, 3, 3);
    w.push(1, 4, 1);
    m->activatePopupStack(w.stack(0));
    // Deactivating a stack that was never active still puts it among the inactive ones. Its popup
    // p4 therefore takes part in event delivery but must not show up in the order for the scene.
    m->deactivatePopupStack(w.stack(1));
    w.round();
    // Dialog managers come with a popup's first dialog.
    EXPECT_TRUE(traces.contains("[KlyPopupStackManagerImpl::handleProcessingRound] Transfering: Skipping SM:1 no viewmanager"));
    EXPECT_EQ("main", w.scene.orders.back());
    w.event(3);  // every popup enters its dialog state
    w.round();
    // Priorities 1, 5 and 3 for p1, p2 and p3 sort to p1, p3, p2.
    EXPECT_EQ("main p1 p3 p2", w.scene.orders.back());
    EXPECT_TRUE(traces.contains("[KlyPopupStackManagerImpl::handleProcessingRound] Transfering: addDialogManager(3)"));
    // Two rounds with an ordinary event between them change nothing. The scene's round counter
    // must grow by 2 while the number of orders stays the same.
    size_t orders = w.scene.orders.size();
    unsigned rounds = w.scene.rounds;
    w.round();
    w.event(1);
    w.round();
    EXPECT_EQ(orders, w.scene.orders.size());
    EXPECT_EQ(rounds + 2, w.scene.rounds);
    // A new priority alone counts as a change: with 9, p1 rises above p3 with 3 and p2 with 5, and
    // the scene gets an order again.
    w.change(0, 1, 9);
    w.round();
    EXPECT_EQ("main p3 p2 p1", w.scene.orders.back());
}

// Without a scene there is nobody to hand the dialog order to, yet popups must start and stop as
// usual, even after one has entered its dialog state.
TEST(PopupStackManager, WithoutASceneRequestsAreCarriedOut)
{
    PopupOptions o;
    o.scene = false;
    PopupWorld w(o);
    startActive(w);
    w.push(0, 5, 1);
    w.round();
    EXPECT_TRUE(w.main()->findPopupById(5)->isRunning());
    w.event(3);
    w.pop(0, 5);
    w.round();
    EXPECT_EQ(0u, w.main()->getPopupCount());
    EXPECT_TRUE(w.scene.orders.empty());
    EXPECT_EQ(0u, w.scene.rounds);
}

// Activation here comes from the actions of a state of the main machine, not from a direct call.
// Startup enters the state and activates the stack, and shutdown leaves it and deactivates the
// stack.
TEST(PopupStackManager, AStateOfTheMainMachineActivatesItsStack)
{
    PopupOptions o;
    o.mainActivates = true;
    klytest::TraceRecorder traces({&KLY_CoreRuntime_StateMachine});
    PopupWorld w(o);
    w.set->startup();
    EXPECT_TRUE(w.manager()->isActive(w.stack(0)));
    EXPECT_TRUE(traces.contains("Action: activate_popup_stack(0)"));
    w.set->shutdown();
    EXPECT_TRUE(traces.contains("Action: deactivate_popup_stack(0)"));
    EXPECT_TRUE(w.manager()->isInactive(w.stack(0)));
}

// The enter action runs inside a round and adds requests to the queue that this round is working
// through. The round has to take them up too, or the cleared popups would live on until the next
// one.
TEST(PopupReentrancy, APopupClearsItsOwnStackFromItsEnterAction)
{
    PopupOptions o;
    o.popupEnter[5] = "L:enter5 CLR:0";
    PopupWorld w(o);
    startActive(w);
    w.push(0, 5, 1);
    w.push(0, 6, 2);
    w.round();
    EXPECT_EQ("enter5", w.logged());
    // Both were stopped and destroyed in the same round.
    EXPECT_EQ(0u, w.main()->getPopupCount());
    EXPECT_TRUE(w.order(0).empty());
    EXPECT_EQ(0u, w.manager()->getQueuedCount());
}

TEST(PopupReentrancy, AMainTransitionClearsAStackDuringDispatch)
{
    // The same clear is tried with the stack before and after the main machine, because the walk
    // over an inactive stack starts only once its entries are gone.
    for (bool active : {true, false})
    {
        PopupOptions o;
        o.mainAction = "L:main CLR:0";
        PopupWorld w(o);
        w.set->startup();
        w.push(0, 5, 1);
        w.push(0, 6, 2);
        w.round();
        if (active)
            w.manager()->activatePopupStack(w.stack(0));
        else
            w.manager()->deactivatePopupStack(w.stack(0));
        w.log.clear();
        w.event(1);
        // An active stack's popups had the event before the main machine; an
        // inactive stack's turn comes after it, when its popups are cleared.
        // The round is not entered from the dispatch: they are stopped in
        // the next one.
        EXPECT_EQ(active ? "p6 p5 main" : "main", w.logged());
        // The entries vanish at once, but the two popups exist and run until the round. This
        // differs from a clear outside dispatch, which finishes the work within the call.
        EXPECT_TRUE(w.order(0).empty());
        EXPECT_EQ(2u, w.main()->getPopupCount());
        EXPECT_TRUE(w.main()->findPopupById(5)->isRunning());
        w.round();
        EXPECT_EQ(0u, w.main()->getPopupCount());
    }
}

// A popup changes the very stack that is being walked: it adds one entry above itself, one below,
// and takes itself out. The walk must go on to the main machine without skipping or repeating
// anything.
TEST(PopupReentrancy, APopupPushesAnotherDuringDispatch)
{
    PopupOptions o;
    o.popupAction[5] = "L:p5 PUSH:0:6:9 PUSH:0:7:0 POP:0:5";
    PopupWorld w(o);
    startActive(w);
    w.push(0, 5, 1);
    w.round();
    w.log.clear();
    w.event(1);
    // The new popups are not started yet: they take no event.
    EXPECT_EQ("p5 main", w.logged());
    // Priority 0 puts 7 below 6 with priority 9, and 5 has already left the stack although its
    // popup is destroyed only in the round.
    EXPECT_EQ(ids({7, 6}), w.order(0));
    w.round();
    EXPECT_TRUE(w.main()->findPopupById(6)->isRunning());
    EXPECT_EQ(nullptr, w.main()->findPopupById(5));
    w.log.clear();
    w.event(1);
    EXPECT_EQ("p6 p7 main", w.logged());
}

// A stack of the test's own that holds popups the manager created.
class ListStack : public KlyPopupStack
{
public:
    // Takes out exactly the given popup and asks the manager to stop it. The search goes by
    // pointer, because two popups of one machine share their id; a popup that is not in the list
    // is ignored, so a repeated call queues no second stop.
    void remove(KlyStateMachineHandle* popup) override
    {
        auto it = std::find(popups.begin(), popups.end(), popup);
        if (it == popups.end())
            return;
        popups.erase(it);
        manager->stopPopup(popup, this);
    }
    // Only the manager is kept, since remove needs it. It has to be set before a popup of this
    // stack can finish.
    bool attach(KlyCoreContext*, KlyPopupStackManager* m, KlyStateMachineHandle*, KlyStateMachines*) override
    {
        manager = m;
        return true;
    }
    void beginTopDown() override { cursor = popups.size(); }
    void beginBottomUp() override { cursor = 0; }
    // Walks downwards and returns null at the end: after beginTopDown with {older, newer} it gives
    // newer, then older, then null. After beginBottomUp it gives null at once.
    KlyStateMachineHandle* next() override { return cursor > 0 ? popups[--cursor] : nullptr; }
    bool contains(uint32_t) override { return false; }
    void clear() override {}
    std::vector<KlyStateMachineHandle*> popups;
    KlyPopupStackManager* manager = nullptr;
    size_t cursor = 0;
};

// Two popups with the same machine id run side by side in one stack. When one finishes, the stop
// and destroy must hit that handle and not the first one found by id 5.
TEST(PopupReentrancy, OfTwoPopupsOfOneMachineTheOlderFinishes)
{
    PopupWorld w;
    w.set->startup();
    ListStack stack;
    KlyPopupStackManagerImpl* m = w.manager();
    stack.attach(nullptr, m, nullptr, nullptr);
    KlyStateMachineHandle* older = m->createPopup(5, &stack);
    KlyStateMachineHandle* newer = m->createPopup(5, &stack);
    ASSERT_NE(nullptr, older);
    ASSERT_NE(nullptr, newer);
    ASSERT_NE(older, newer);
    // The list is filled by hand, because createPopup returns the handle and this stack adds
    // nothing by itself.
    stack.popups = {older, newer};
    w.round();
    ASSERT_TRUE(older->isRunning());
    ASSERT_TRUE(newer->isRunning());
    older->processEvent(w.makeEvent(2, 9));
    EXPECT_EQ(std::vector<KlyStateMachineHandle*>{newer}, stack.popups);
    w.round();
    EXPECT_EQ(1u, w.main()->getPopupCount());
    // The lookup by id now finds the remaining popup, which shows that the older one was
    // destroyed.
    EXPECT_EQ(newer, w.main()->findPopupById(5));
    EXPECT_TRUE(newer->isRunning());
    // The stack is declared after the world and so goes out of scope first. The last popup is
    // stopped and destroyed here, while its stack still exists.
    m->stopPopup(newer, &stack);
    stack.popups.clear();
    w.round();
    EXPECT_EQ(0u, w.main()->getPopupCount());
}

// A machine can be in one priority stack at a time. The second push is refused during the call,
// with no round needed, and the popup in the first stack stays as it is.
TEST(PopupRefusals, AMachineThatAnotherStackRuns)
{
    PopupWorld w;
    startActive(w);
    klytest::ReportRecorder reports;
    klytest::TraceRecorder traces({&KLY_CoreRuntime_StateMachine});
    w.push(0, 5, 1);
    w.push(1, 5, 1);
    EXPECT_EQ(ids({5}), w.order(0));
    EXPECT_TRUE(w.order(1).empty());
    EXPECT_EQ(1u, w.main()->getPopupCount());
    EXPECT_EQ(std::vector<std::string>{"Creation of popup sm:5:p5 requested, but owned by a different stack - please "
                                       "check the popup activation actions"},
              reportTexts(reports, "StateMachine"));
    EXPECT_TRUE(traces.contains("[KlyMainStateMachineHandle::createPopup] creation of popup sm 5 requested, but "
                                "already exists"));
    EXPECT_TRUE(traces.contains("[KlyMainStateMachineHandle::createPopup] creation of popup sm 5 requested, but owned "
                                "by a different stack - please check the popup activation actions"));
}

// A stack belongs to the main handle that attached it first. Another main handle is refused, and
// neither its activation nor a later push may move the stack away from its owner.
TEST(PopupRefusals, ASecondMainHandleCannotTakeAStack)
{
    PopupOptions o;
    o.secondMain = true;
    // The recorder has to exist before the world, because the refused attach happens while the
    // world is being built.
    klytest::TraceRecorder traces({&KLY_CoreRuntime_PopupStackManager, &KLY_CoreRuntime_StateMachine});
    PopupWorld w(o);
    ASSERT_EQ(2u, w.set->getHandleCount());
    KlyMainStateMachineHandleImpl* other = w.set->getHandle(1);
    EXPECT_TRUE(traces.contains("[PriorityStack::attach] the stack belongs to SM:0, attach of SM:10 refused"));
    EXPECT_EQ(w.main(), w.stack(0)->getOwner());
    // The refused handle's activation changes nothing; the owner attaches
    // again freely.
    other->activatePopupStack(10, 0);
    EXPECT_FALSE(static_cast<KlyPopupStackManagerImpl*>(other->getPopupStackManager())->isActive(w.stack(0)));
    w.main()->activatePopupStack(0, 0);
    EXPECT_TRUE(w.manager()->isActive(w.stack(0)));
    w.push(0, 5, 1);
    // The push names only the stack and not a main handle; the popup is created under the owner of
    // the stack.
    EXPECT_EQ(1u, w.main()->getPopupCount());
    EXPECT_EQ(0u, other->getPopupCount());
}

// A popup gets its dialog manager with the first dialog notice, whether that is an enter or an
// exit. Until then it has none and the scene is not told about it.
TEST(DynamicStateHandle, TheFirstDialogStepCreatesTheDialogManager)
{
    for (bool exitFirst : {true, false})
    {
        PopupWorld w;
        startActive(w);
        w.push(0, 5, 1);
        w.round();
        KlyStateMachineHandle* popup = w.main()->findPopupById(5);
        ASSERT_NE(nullptr, popup);
        EXPECT_EQ(nullptr, popup->getDialogManager());
        EXPECT_EQ(w.main(), popup->getMainHandle());
        // The round has used up the change of the push. The flag is true again further down only
        // because the dialog manager was created, and this makes the next round send a new order.
        EXPECT_FALSE(w.manager()->isChanged());
        // The cast goes through the concrete handle type, which is both a state machine handle and
        // an observer; the notices below are then sent as the machine itself would send them.
        KlyStateMachineObserver* observer = static_cast<KlyDynamicStateHandle*>(popup);
        w.log.clear();
        if (exitFirst)
            observer->dialogExited(5, 45);
        else
            observer->dialogEntered(5, 45);
        ASSERT_NE(nullptr, popup->getDialogManager());
        std::vector<std::string> expected = {"createDialog p5", exitFirst ? "p5 leaveView 45" : "p5 enterView 45"};
        EXPECT_EQ(expected, w.log);
        EXPECT_TRUE(w.manager()->isChanged());
        w.round();
        EXPECT_EQ("main p5", w.scene.orders.back());
        // Popped: the dialog is released with the popup.
        w.log.clear();
        w.pop(0, 5);
        w.round();
        // The dialog loses its owner before it is closed.
        expected = {"p5 setOwner none", "closeDialog p5"};
        EXPECT_EQ(expected, w.log);
        EXPECT_EQ("main", w.scene.orders.back());
    }
}

TEST(DynamicStateHandle, LookupsAndNotificationsGoToTheMainHandle)
{
    PopupWorld w;
    startActive(w);
    std::vector<std::string> seen;
    // Notes only starts, stops and entered dialogs, each with the machine id in front, so the
    // final list also shows that no other machine sent such a notice.
    struct Observer : KlyStateMachineObserver
    {
        explicit Observer(std::vector<std::string>& s) : seen(s) {}
        void activatePopupStack(uint32_t, uint8_t) override {}
        void dialogEntered(uint32_t id, uint16_t d) override { note(id, "dialog" + std::to_string(d)); }
        void stateEntered(uint32_t, uint32_t) override {}
        void stateLeaving(uint32_t, uint32_t) override {}
        void dialogExited(uint32_t, uint16_t) override {}
        void deactivatePopupStack(uint32_t, uint8_t) override {}
        void stateMachineStarted(uint32_t id) override { note(id, "started"); }
        void stateMachineStopped(uint32_t id) override { note(id, "stopped"); }
        void note(uint32_t id, std::string const& s) { seen.push_back(std::to_string(id) + " " + s); }
        std::vector<std::string>& seen;
    } observer(seen);
    w.main()->addObserver(&observer);
    // The push has already created the popup, so it can be found by name before the round that
    // starts it. Lookup with a null name finds nothing.
    w.push(0, 5, 1);
    EXPECT_NE(nullptr, w.main()->findPopupByName("p5"));
    EXPECT_EQ(nullptr, w.main()->findPopupByName("p6"));
    EXPECT_EQ(nullptr, w.main()->findPopupByName(nullptr));
    // Popups are never the core's state machines.
    EXPECT_EQ(nullptr, w.set->getStateMachineById(5));
    w.round();
    // A popup's scripts run with the main handle's context, so the
    // functions registered on the main handle serve them too.
    w.actions.calls.clear();
    w.event(1);
    // One call comes from the popup and one from the main machine. The popup's stack is active, so
    // its call is the first.
    ASSERT_EQ(2u, w.actions.calls.size());
    EXPECT_EQ(w.main()->getCoreContext(), w.actions.calls[0].context);
    EXPECT_EQ(static_cast<KlyUserActionRegistry*>(w.main()), w.actions.calls[0].context->userActionRegistry);
    w.event(3);
    w.pop(0, 5);
    w.round();
    std::vector<std::string> expected = {"5 started", "5 dialog45", "5 stopped"};
    EXPECT_EQ(expected, seen);
    // The observer is a local object declared after the world and is destroyed before it. It must
    // be taken off the main handle first, or the handle would keep a dangling pointer.
    w.main()->removeObserver(&observer);
}

// Covers both ways a world can end with popups left: an orderly shutdown with a pop still queued,
// and plain destruction.
TEST(PopupStackManager, ShutdownAndDestructionLeaveNoPopup)
{
    {
        // A pop whose round never came: shutdown carries it out.
        PopupWorld w;
        startActive(w);
        w.push(0, 5, 1);
        w.push(0, 6, 1);
        w.round();
        w.pop(0, 5);
        w.set->shutdown();
        EXPECT_EQ(0u, w.main()->getPopupCount());
        EXPECT_FALSE(w.main()->isRunning());
    }
    {
        // Destroyed without shutdown: the stacks clear at once, ASan sees
        // no leak and no access after free.
        PopupWorld w;
        startActive(w);
        w.push(0, 5, 1);
        w.round();
        // This popup is created but never started, so the destruction meets one running and one
        // waiting popup, in two stacks.
        w.push(1, 6, 1);
    }
}

// Each start clears the stack and pushes the same machine again, which queues another start.
// Without a limit the round would never end, so it stops after 4096 requests and leaves the rest
// in the queue.
TEST(PopupStackManager, APopupThatPushesItselfAgainCannotHoldTheRound)
{
    PopupOptions o;
    o.popupEnter[5] = "CLR:0 PUSH:0:5:1";
    PopupWorld w(o);
    startActive(w);
    klytest::TraceRecorder traces({&KLY_CoreRuntime_PopupStackManager}, TraceLevelError);
    w.push(0, 5, 1);
    w.round();
    EXPECT_TRUE(traces.contains("[KlyPopupStackManagerImpl::handleProcessingRound] more than 4096 requests in one "
                                "round: the rest waits for the next round"));
    // Every round goes on from where the last stopped; shutdown starts no
    // popup and leaves none.
    w.round();
    // The stack still holds one entry for the machine, however often it was cleared and pushed
    // again.
    EXPECT_EQ(ids({5}), w.order(0));
    w.set->shutdown();
    EXPECT_EQ(0u, w.main()->getPopupCount());
    EXPECT_TRUE(w.order(0).empty());
}

// The enter action of machine 5 would log and push machine 6 on stack 1. Shutdown finds its start
// still queued and must remove the popup without running that action.
TEST(PopupStackManager, PopupsStartedDuringShutdownPushNothing)
{
    PopupOptions o;
    o.popupEnter[5] = "L:enter5 PUSH:1:6:1";
    o.popupAction[5] = "";
    PopupWorld w(o);
    startActive(w);
    // Pushed, but the round that would start it never comes.
    w.push(0, 5, 1);
    w.set->shutdown();
    // No log entry and an empty stack 1 together show that the enter action did not run.
    EXPECT_EQ(w.log.end(), std::find(w.log.begin(), w.log.end(), "enter5"));
    EXPECT_EQ(0u, w.main()->getPopupCount());
    EXPECT_TRUE(w.order(1).empty());
}

} // namespace
