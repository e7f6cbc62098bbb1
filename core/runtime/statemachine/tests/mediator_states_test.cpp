// The nine mediator types on a real core loop with a manual clock. One main
// machine of user 1:
//   R { H (shallow history) { H1, M (mediator 0): 2 -> O, 3 starts m0 },
//       O: 4 restores H's history, 5 -> M }
// starting in O. The mediator's status and size properties are datapool
// items; its reactions are assembled scripts that write their own position
// into item 20. Each row is a list of steps and, after each, the reactions
// that ran.
#include <gtest/gtest.h>

#include <cstdio>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "DefaultDescriptors.h"
#include "KlyCoreDescriptors.h"
#include "KlyCoreRuntimeImpl.h"
#include "KlyCoreTimerImpl.h"
#include "KlyMachineTestSteps.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyMediatorStates.h"
#include "KlyPropertyContainerTrace.h"
#include "KlyPropertyStreamWriter.h"
#include "KlyQwsmWriter.h"
#include "KlyRecordingDatapoolAccess.h"
#include "KlyScriptAssembler.h"
#include "KlyStateMachineHandle.h"
#include "KlyStateMachineModel.h"
#include "KlyTraceRecorder.h"
#include "KlyTypeManagerImpl.h"
#include "events/KlyExternalEventSystem.h"
#include "loader/KlyInterfaceToken.h"
#include "workloop/KlyWorkLoop.h"
#include "system/KlyManualClock.h"
#include "types/KlyTypeIds.h"

namespace {

using klytest::QwsmWriter;
// The property positions of the reactions that ran, in the order they ran.
typedef std::vector<int32_t> Fired;

// The steps of the rows name these items by number, as in "set 10 1" for the status and "set 11 0"
// for the size. A changed id has to be changed there too.
uint32_t const kStatus = 10;
uint32_t const kSize = 11;
uint32_t const kOut = 20;

// Int32 items in a map; reactions' writes of item 20 are logged.
class ValueDatapool : public klytest::RecordingDatapoolAccess
{
public:
    KlyDatapoolStatus readValue(unsigned, uint32_t item, unsigned type, void* out, unsigned size) override
    {
        auto it = values.find(item);
        // Anything but a known item read as a four-byte int32 is refused, so a mediator that asks
        // with a wrong type or size gets no value.
        if (it == values.end() || type != KLY_TYPE_INT32 || size != 4)
            return KlyDatapoolStatus::Unknown;
        *static_cast<int32_t*>(out) = it->second;
        return KlyDatapoolStatus::OK;
    }
    KlyDatapoolStatus readObject(unsigned word, uint32_t item, unsigned type, void* out) override
    {
        // Objects here are the same int32 items, so the read goes to the same map with the size of
        // 4 filled in.
        return readValue(word, item, type, out, 4);
    }
    KlyDatapoolStatus writeValue(unsigned, uint32_t item, unsigned type, void const* in, unsigned size) override
    {
        if (type != KLY_TYPE_INT32 || size != 4)
            return KlyDatapoolStatus::Unknown;
        int32_t v = *static_cast<int32_t const*>(in);
        // Every write goes to the map, but only item 20 is logged as well. The log keeps repeated
        // equal values, which the map alone would lose.
        values[item] = v;
        if (item == kOut)
            fired.push_back(v);
        return KlyDatapoolStatus::OK;
    }
    // Accepts every observer without noting it; changes are announced by Rig::set() instead.
    KlyDatapoolStatus observe(unsigned, uint32_t) override { return KlyDatapoolStatus::OK; }

    std::map<uint32_t, int32_t> values;
    Fired fired;
};

// The one descriptor of the model's mediator type: the core's descriptor
// of that name, whose create also remembers the object.
KlyMediatorState* g_created = nullptr;
// The descriptor's create is a plain function pointer with no room for a context, so the real
// function and the created object are kept in globals. Only one rig can be in use at a time.
KlyMediatorStateCreateFunction g_realCreate = nullptr;

KlyMediatorState* createAndRemember(KlyPropertyContainer* properties, KlyCoreRuntime* core)
{
    g_created = g_realCreate(properties, core);
    return g_created;
}

StateDescriptor coreDescriptor(std::string const& name)
{
    // Returns a copy, so the rig can replace create in it without touching the shared table.
    uint32_t count = 0;
    StateDescriptor const* states = DefaultDescriptors::instance().getStateDescriptors(count);
    for (uint32_t i = 0; i < count; ++i)
        if (name == states[i].name)
            return states[i];
    ADD_FAILURE() << "no descriptor " << name;
    // ADD_FAILURE() records the failure but does not leave the function, so an empty descriptor is
    // returned.
    return StateDescriptor();
}

// Stands in for the core's model context. Descriptor index 0 is the only one bound, matching the
// single mediator type the model file is written with.
class TestModel : public klytest::NullModelContext
{
public:
    uint32_t getModelId() override { return 7; }
    KlyDatapoolAccess* getDatapoolAccess() override { return &access; }
    KlyExternalEventSystemImpl* getEventSystem() override { return &external; }
    StateDescriptor const* getStateDescriptor(uint32_t index) override { return index == 0 ? &descriptor : nullptr; }
    KlyExternalEventSystemImpl external;
    ValueDatapool access;
    StateDescriptor descriptor = {};
};

// What a mediator property is in the row's stream.
struct Property
{
    enum Kind
    {
        Item,
        Constant,
        Reaction
    } kind;
    // Not used for a reaction: what it logs follows from its place in the list.
    int32_t value;  // item id or constant
};

// A script object is its code behind a four-byte length, low byte first: 300 bytes of code start
// with 2C 01 00 00.
std::vector<uint8_t> scriptObject(std::vector<uint8_t> const& code)
{
    std::vector<uint8_t> b;
    uint32_t n = static_cast<uint32_t>(code.size());
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<uint8_t>(n >> (8 * i)));
    b.insert(b.end(), code.begin(), code.end());
    return b;
}

QwsmWriter::Transition on(uint32_t event, std::string const& target, uint32_t flags = 5)
{
    return klytest::transitionTo(target, event, flags);
}

QwsmWriter::State state(std::string const& name, std::vector<QwsmWriter::Transition> ts,
                        std::vector<QwsmWriter::State> children = {}, uint16_t flags = 0)
{
    return klytest::namedState(name, std::move(ts), std::move(children), flags);
}

// Writes the model file for one row: one mediator type, one mediator m0 of that type and the
// machine drawn at the top. The place of a property in the list is its index in the stream, so
// reordering the list changes which property the mediator sees.
QwsmWriter machineWith(std::string const& type, std::vector<Property> const& properties,
                       std::vector<uint8_t> const& reactionCode)
{
    QwsmWriter w;
    w.mediatorTypes = {type};
    klytest::PropertyStreamWriter s;
    s.overwrite(static_cast<uint16_t>(properties.size()));
    for (size_t i = 0; i < properties.size(); ++i)
    {
        uint16_t index = static_cast<uint16_t>(i);
        Property const& p = properties[i];
        // An item property reads its value from the datapool and so can change during the row,
        // while a constant is fixed in the stream.
        if (p.kind == Property::Item)
            s.item(index, KLY_TYPE_INT32, static_cast<uint32_t>(p.value));
        else if (p.kind == Property::Constant)
            s.constU32(index, KLY_TYPE_INT32, static_cast<uint32_t>(p.value));
        else
        {
            // The reaction writes its own position into item 20.
            s.script(index, KLY_TYPE_INVALID, static_cast<uint32_t>(w.propertyStreams.size()));
            // The size taken just before is the index this object gets: the first reaction refers
            // to 0, the next to 1. A reaction without code of its own pushes its position, so one
            // at position 2 logs 2. Code passed in replaces this for all reactions of the row.
            w.propertyStreams.push_back(scriptObject(
                !reactionCode.empty()
                    ? reactionCode
                    : klytest::ScriptAssembler().pushInt(static_cast<int32_t>(i)).op("eDpWriteIntegerI32").u32(kOut).code()));
        }
    }
    w.mediators.push_back({0, s.bytes(), "m0"});

    QwsmWriter::State m = state("M", {on(2, "O"), on(3, "", 5 | 0x30)});
    // This transition names no state. Its target is set by hand to the mediator's number, which is
    // what makes event 3 start m0.
    m.transitions[1].target = 0;  // mediator 0
    // Lists m0 in M, so entering and leaving M is what activates and leaves the mediator.
    m.mediators = {0};
    QwsmWriter::Transition start = on(0, "H1", 0);
    QwsmWriter::Transition empty = on(0, "H1", 3);
    QwsmWriter::State h = state("H", {start, empty}, {state("H1", {}), m}, KLY_STATE_SHALLOW_HISTORY);
    QwsmWriter::State o = state("O", {on(4, "H", 5 | 0x60), on(5, "M")});
    QwsmWriter::StateMachine sm;
    sm.name = "main";
    sm.kind = 1;
    // Kind 1 and context 1 match the core of user 1; otherwise the machine would get no handle.
    sm.context = 1;
    // The root starts in O, outside H, so a row begins with the mediator inactive and its first
    // "enter" is a real entry.
    sm.root = state("R", {on(0, "O", 0)}, {h, o});
    w.stateMachines.push_back(sm);
    return w;
}

// A core of user 1 with its timer, running the machine.
struct Rig
{
    Rig(std::string const& type, std::vector<Property> const& properties, std::map<uint32_t, int32_t> initial,
        std::vector<uint8_t> const& reactionCode = {})
        : writer(machineWith(type, properties, reactionCode)), bytes(writer.bytes()), model(bytes.data(), bytes.size())
    {
        // Cleared so that a pointer left by an earlier rig can't pass for the object of this one.
        g_created = nullptr;
        StateDescriptor d = coreDescriptor(type);
        g_realCreate = d.create;
        // The replacement has to be in place before the core exists, since the object may be made
        // any time from then on.
        d.create = &createAndRemember;
        context.descriptor = d;
        context.access.values = std::move(initial);
        model.load();
        // Disabled machines are skipped when the handles are built, so this must come before the
        // core is created.
        model.setStateMachineEnabled("main", true);
        core = KlyCoreRuntimeImpl::create(1, &context, &model, &types, &loop, nullptr);
        timer.reset(new KlyCoreTimerImpl(loop, core, KlyCoreTimerDispatcher(core, &KlyCoreRuntimeImpl::prepareStep)));
        // The timer needs the core and so can't exist earlier. It is registered before start() so
        // that whatever runs from then on finds it.
        core->registerInterface(static_cast<KlyCoreTimer*>(timer.get()), KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN);
        core->start();
        // One step carries out the start, so the tests find the machine in O as soon as the rig is
        // built.
        core->processStep();
    }
    ~Rig()
    {
        stop();
        // The interface is withdrawn before the timer is freed, so the core keeps no pointer to
        // it. The timer in turn goes before the core that it was built with.
        core->registerInterface(nullptr, KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN);
        timer.reset();
        KlyCoreRuntimeImpl::destroy(core);
    }
    // As the integrator stops a core: the core, then its timer.
    void stop()
    {
        // A test may have shut the core down itself; then the destructor must not do it a second
        // time.
        if (!core->isRunning())
            return;
        core->shutdown();
        timer->stop();
    }
    void send(uint32_t event) { klytest::publishAndStep(core, 2, event); }
    void set(uint32_t item, int32_t value)
    {
        // The value is stored before the change is queued, so a reaction that runs in the step
        // reads the new value. Nothing compares it with the old one: setting status 1 over 1 still
        // announces a change, and some rows depend on that.
        context.access.values[item] = value;
        // The recording access keys contexts by the context word's low byte.
        context.access.queue(core->getContextId() & 0xFFu, {item});
        core->processStep();
    }
    void wait(unsigned ms)
    {
        // Time moves only here, so a row's delays are exact. A wait of 0 ms still runs the
        // timeouts, which is how a timer of 0 ms gets to expire.
        clock.advanceMs(ms);
        timer->executeTimeouts();
    }
    Fired take()
    {
        Fired out;
        // The swap leaves the log empty, so each step is compared with its own reactions only.
        out.swap(context.access.fired);
        return out;
    }
    // The file holds one machine, so its id is 0.
    std::string current() { return klytest::currentStateName(model, core->getStateMachineById(0)); }

    // The order of the members matters: the model reads the bytes in place, so the bytes are built
    // before it and outlive it. The timer uses the clock and the loop, and the core uses most of
    // the others, so the destructor takes both down while these still exist.
    KlyManualClock clock;
    QwsmWriter writer;
    std::vector<uint8_t> bytes;
    KlyStateMachineModel model;
    KlyWorkLoop loop;
    KlyTypeManagerImpl types;
    TestModel context;
    KlyCoreRuntimeImpl* core = nullptr;
    std::unique_ptr<KlyCoreTimerImpl> timer;
};

// Steps: "enter" (O -> M), "leave" (M -> O), "restore" (O -> H's history),
// "start" (the mediator start transition in M), "set <item> <value>" (a
// datapool change of this context), "wait <ms>".
struct Step
{
    std::string what;
    Fired fired;
};

void run(Rig& rig, Step const& step)
{
    // Room for 15 characters and the terminator, the width given to sscanf(). "set 10 1" gives the
    // verb set with 10 and 1, while "enter" leaves both numbers at 0.
    char verb[16] = {};
    unsigned a = 0;
    int b = 0;
    sscanf(step.what.c_str(), "%15s %u %d", verb, &a, &b);
    std::string v(verb);
    if (v == "enter")
        rig.send(5);
    else if (v == "leave")
        rig.send(2);
    else if (v == "restore")
        rig.send(4);
    else if (v == "start")
        rig.send(3);
    else if (v == "set")
        rig.set(a, b);
    else if (v == "wait")
        rig.wait(a);
    else
        ADD_FAILURE() << "unknown step " << step.what;
}

Property item(uint32_t id)
{
    return {Property::Item, static_cast<int32_t>(id)};
}
Property constant(int32_t v)
{
    return {Property::Constant, v};
}
Property reaction()
{
    return {Property::Reaction, 0};
}

// One mediator type with its properties in order of position, the datapool at the start, and the
// steps. A step that lists no reactions demands that none ran.
struct Row
{
    char const* title;
    char const* type;
    std::vector<Property> properties;
    std::map<uint32_t, int32_t> initial;
    std::vector<Step> steps;
};

// Status at position 0 and the reaction at 1, so a run of it logs 1.
std::vector<Property> const kChange = {item(kStatus), reaction()};
// Status, delay and size stand at 0 to 2 and the reactions at 3 to 6. As the rows show, 3 runs for
// available data, 4 for unavailable, 5 while processing and 6 on an error.
std::vector<Property> const kDataUpdate = {item(kStatus), constant(0), item(kSize), reaction(),
                                           reaction(),    reaction(),  reaction()};

// The times in a row add up from its first step. In the wait screen row with 500, the status turns
// 1 at 100 ms, 399 more make 499 with nothing run, and the last 1 ms reaches 500 and logs 2, the
// position of its reaction. Events a state has no transition for leave the machine where it is.
std::vector<Row> rows()
{
    return {
        {"change: a change while left runs only after a history restore",
         "ChangeMediatorState",
         kChange,
         {{kStatus, 0}},
         {{"enter", {}},
          {"set 10 1", {1}},
          {"leave", {}},
          {"set 10 2", {}},
          {"enter", {}},  // a normal entry drops the kept change
          {"leave", {}},
          {"set 10 3", {}},
          {"restore", {1}},
          {"leave", {}},
          {"restore", {}}}},  // the kept change was used up
        {"observer: watches only after its start transition",
         "ObserverMediatorState",
         kChange,
         {{kStatus, 0}},
         {{"enter", {}}, {"set 10 1", {}}, {"start", {}}, {"set 10 2", {1}}}},
        {"event-trigger timer 0: a start transition runs it at once",
         "EventTriggerTimerMediatorState",
         {constant(0), reaction()},
         {},
         {{"enter", {}}, {"wait 50", {}}, {"start", {1}}, {"wait 50", {}}}},
        {"event-trigger timer -1: never",
         "EventTriggerTimerMediatorState",
         {constant(-1), reaction()},
         {},
         {{"enter", {}}, {"start", {}}, {"wait 100000", {}}}},
        {"event-trigger timer 100: runs after the start, entering cancels it",
         "EventTriggerTimerMediatorState",
         {constant(100), reaction()},
         {},
         {{"enter", {}},
          {"start", {}},
          {"wait 99", {}},
          {"wait 1", {1}},
          {"start", {}},
          {"leave", {}},
          {"enter", {}},
          {"wait 500", {}}}},
        {"wait timer 0: runs when its 0 ms timer expires after the entry",
         "WaitTimerMediatorState",
         {constant(0), reaction()},
         {},
         {{"wait 10", {}}, {"enter", {}}, {"wait 0", {1}}, {"wait 10", {}}}},
        {"wait timer 300: an expiry while left runs on the history restore",
         "WaitTimerMediatorState",
         {constant(300), reaction()},
         {},
         {{"enter", {}},
          {"wait 299", {}},
          {"wait 1", {1}},
          {"enter", {}},  // already in M: the event finds no transition
          {"leave", {}},
          {"enter", {}},
          {"wait 100", {}},
          {"leave", {}},
          {"wait 200", {}},
          {"restore", {1}}}},
        {"wait screen 500: status 1 after 100 ms runs at 500 ms",
         "WaitScreenMediatorState",
         {item(kStatus), constant(500), reaction()},
         {{kStatus, 0}},
         {{"enter", {}}, {"wait 100", {}}, {"set 10 1", {}}, {"wait 399", {}}, {"wait 1", {2}}, {"set 10 1", {}}}},
        {"wait screen 500: status 1 after 800 ms runs then",
         "WaitScreenMediatorState",
         {item(kStatus), constant(500), reaction()},
         {{kStatus, 0}},
         {{"enter", {}}, {"wait 800", {}}, {"set 10 2", {}}, {"set 10 1", {2}}, {"wait 1000", {}}}},
        {"wait screen -1: a status of 1 on entry waits for the next change",
         "WaitScreenMediatorState",
         {item(kStatus), constant(-1), reaction()},
         {{kStatus, 1}},
         {{"enter", {}}, {"wait 1000", {}}, {"set 10 1", {2}}}},
        {"wait screen 0: a status of 1 on entry runs at once",
         "WaitScreenMediatorState",
         {item(kStatus), constant(0), reaction()},
         {{kStatus, 1}},
         {{"enter", {2}}, {"set 10 1", {}}}},
        {"wait sync: started with a non-zero status runs during the start",
         "WaitSyncMediatorState",
         {item(kStatus), reaction()},
         {{kStatus, 5}},
         {{"enter", {}}, {"set 10 6", {}}, {"start", {1}}}},
        {"wait sync: started with status 0 runs on the first non-zero status",
         "WaitSyncMediatorState",
         {item(kStatus), reaction()},
         {{kStatus, 0}},
         {{"enter", {}}, {"start", {}}, {"set 10 0", {}}, {"set 10 3", {1}}, {"set 10 4", {}}}},
        {"history redirect: runs on every history restore, not on entry",
         "HistoryRedirectMediatorState",
         {reaction()},
         {},
         {{"enter", {}}, {"leave", {}}, {"restore", {0}}, {"leave", {}}, {"restore", {0}}}},
        {"data update: processing, then available, unavailable and error",
         "DataUpdateMediatorState",
         kDataUpdate,
         {{kStatus, 0}, {kSize, 3}},
         {{"enter", {5}}, {"set 10 1", {3}}, {"set 11 0", {4}}, {"set 10 2", {6}}, {"set 10 0", {5}}}},
        {"data update: status 1 with size 0 runs unavailable",
         "DataUpdateMediatorState",
         kDataUpdate,
         {{kStatus, 0}, {kSize, 0}},
         {{"enter", {5}}, {"set 10 1", {4}}}},
        {"list update: the same class under its own descriptor",
         "ListUpdateMediatorState",
         kDataUpdate,
         {{kStatus, 1}, {kSize, 2}},
         {{"enter", {3}}, {"leave", {}}, {"set 10 2", {}}, {"restore", {6}}}},
    };
}

TEST(MediatorStates, EdgeTableOnACoreLoop)
{
    for (Row const& row : rows())
    {
        SCOPED_TRACE(row.title);
        // Made before the rig and outliving it, so it also hears what the property containers
        // trace while the rig is taken down.
        klytest::TraceRecorder traces({&KLY_PropertyContainer}, kly::tracing::TraceLevelError);
        {
            Rig rig(row.type, row.properties, row.initial);
            // An assertion, because without the object the remaining steps would only fail one
            // after another.
            ASSERT_NE(nullptr, g_created);
            EXPECT_EQ("O", rig.current());
            for (Step const& step : row.steps)
            {
                SCOPED_TRACE(step.what);
                run(rig, step);
                // Compared after every step, so a reaction that runs too early or too late fails
                // at the step where it happened.
                EXPECT_EQ(step.fired, rig.take());
            }
        }
        // The rig is gone by now. This trace would mean that a mediator left an observer on a
        // property when it was destroyed.
        EXPECT_FALSE(traces.containsStart("[destroyProperty] still observed")) << row.title;
    }
}

TEST(MediatorStates, StoppingTheCoreEndsTimersAndSubscriptionsWhileItsTimerExists)
{
    klytest::TraceRecorder traces({&KLY_PropertyContainer}, kly::tracing::TraceLevelError);
    {
        Rig rig("WaitScreenMediatorState", {item(kStatus), constant(500), reaction()}, {{kStatus, 0}});
        rig.send(5);
        auto* screen = static_cast<WaitScreenMediatorState*>(g_created);
        // Makes sure the mediator really is waiting; otherwise finding no timer after the shutdown
        // would prove nothing.
        ASSERT_EQ(3u, screen->getWaitFlags());
        rig.core->shutdown();
        // Stopped with the core, before the integrator stops the timer.
        EXPECT_FALSE(screen->isActive());
        // Counted before the timer itself is stopped, so it must have been the mediator's own stop
        // that ended its timer.
        EXPECT_EQ(0u, rig.timer->getTimerCount());
        rig.timer->stop();
        // Well past the 500 ms of the wait, so a timer that had survived would have shown itself.
        rig.wait(1000);
        EXPECT_TRUE(rig.take().empty());
    }
    EXPECT_FALSE(traces.containsStart("[destroyProperty] still observed"));
}

TEST(MediatorStates, DataUpdateDisarmCancelsTheDelayAndDropsBothObservers)
{
    klytest::TraceRecorder traces({&KLY_PropertyContainer}, kly::tracing::TraceLevelError);
    {
        std::vector<Property> p = kDataUpdate;
        // Position 1 is the delay. With 250 instead of the 0 of kDataUpdate the entry leaves a
        // delay running, which the cookie below confirms before the core is shut down.
        p[1] = constant(250);
        Rig rig("DataUpdateMediatorState", p, {{kStatus, 0}, {kSize, 1}});
        rig.send(5);
        EXPECT_EQ(Fired{5}, rig.take());
        auto* update = static_cast<DataUpdateMediatorState*>(g_created);
        EXPECT_NE(0u, update->getDelayCookie());
        rig.core->shutdown();
        EXPECT_EQ(0u, update->getDelayCookie());
        EXPECT_EQ(0u, rig.timer->getTimerCount());
        // Status 1 with size 1 would run reaction 3 in an active mediator, so an empty log shows
        // that the observer is gone. The wait then does the same for the delay.
        rig.set(kStatus, 1);
        rig.wait(1000);
        EXPECT_TRUE(rig.take().empty());
    }
    EXPECT_FALSE(traces.containsStart("[destroyProperty] still observed"));
}

TEST(MediatorStates, TheDelayEvaluatesAgainOnceTheStatusIsKnown)
{
    std::vector<Property> p = kDataUpdate;
    p[1] = constant(250);
    Rig rig("DataUpdateMediatorState", p, {{kStatus, 0}, {kSize, 0}});
    rig.send(5);
    EXPECT_EQ(Fired{5}, rig.take());
    rig.wait(249);
    EXPECT_TRUE(rig.take().empty());
    // Still fetching at the delay's end: nothing to evaluate.
    rig.wait(1);
    EXPECT_TRUE(rig.take().empty());
    // The value is 0 as before, but the announced change makes the mediator evaluate again and run
    // the processing reaction once more.
    rig.set(kStatus, 0);
    EXPECT_EQ(Fired{5}, rig.take());
    rig.set(kSize, 4);  // the size alone does not evaluate while fetching
    EXPECT_TRUE(rig.take().empty());
    // Now the size of 4 that was stored without effect counts: status 1 with a size above 0 runs
    // reaction 3, where the initial size of 0 would have given 4.
    rig.set(kStatus, 1);
    EXPECT_EQ(Fired{3}, rig.take());
}

// A reaction sees its mediator model as its widget (placeholder 0): it reads
// the model's own properties through it, and a parent or child step or a
// feature look-up from it fails with the script's report instead of
// treating the container as a widget.
TEST(MediatorStates, AReactionReachesItsOwnModelButNoWidgetTree)
{
    klytest::ScriptAssembler self;
    // The path has length 0, so the script stays on the model itself. It then reads property 0,
    // the status item, and writes that value to item 20, so status 42 must log 42.
    self.op("eGotoWidget").u32(0xFFFFFFFFu).u16(0).op("ePropertyContainerReadIntegerI32").u16(0)
        .op("eDpWriteIntegerI32").u32(kOut);
    {
        Rig rig("ChangeMediatorState", kChange, {{kStatus, 0}}, self.code());
        rig.send(5);
        rig.set(kStatus, 42);
        EXPECT_EQ(Fired{42}, rig.take());
    }
    struct Case
    {
        char const* what;
        klytest::ScriptAssembler code;
        char const* message;
    };
    std::vector<Case> cases;
    cases.push_back({"parent step", klytest::ScriptAssembler(), "Failed to go to widget."});
    // A path of one step, where 0xFFFF asks for the parent; the next case uses 0 for the first
    // child.
    cases.back().code.op("eGotoWidget").u32(0xFFFFFFFFu).u16(1).u16(0xFFFF);
    cases.push_back({"child step", klytest::ScriptAssembler(), "Failed to go to widget."});
    cases.back().code.op("eGotoWidget").u32(0xFFFFFFFFu).u16(1).u16(0);
    cases.push_back({"feature", klytest::ScriptAssembler(), "Failed to get widget feature."});
    // The path is empty here, so reaching the model succeeds and it is the feature look-up that
    // has to fail.
    cases.back().code.op("eGotoWidget").u32(0xFFFFFFFFu).u16(0).op("eWidgetGetFeature").u16(0);
    for (Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Added behind the failing operation as a marker: if the script went on, the log would
        // hold a 1.
        c.code.pushInt(1).op("eDpWriteIntegerI32").u32(kOut);
        klytest::ReportRecorder reports;
        Rig rig("ChangeMediatorState", kChange, {{kStatus, 0}}, c.code.code());
        rig.send(5);
        rig.set(kStatus, 1);
        // The failing operation ends the script: nothing is written.
        EXPECT_TRUE(rig.take().empty());
        // Looks through all reports, since others may stand beside the expected one.
        bool reported = false;
        for (auto const& r : reports.reports())
            reported = reported || r.text == c.message;
        EXPECT_TRUE(reported);
    }
}

// A reaction that leaves values on the operand stack (the stack is not
// framed) must not grow it: after 10,000 firings its depth is what it was.
TEST(MediatorStates, AReactionThatLeavesValuesDoesNotGrowTheOperandStack)
{
    klytest::ScriptAssembler leaves;
    // The write takes the 1 pushed last, so the 3 and the string of 64 characters stay behind.
    // Each firing logs one 1.
    leaves.pushInt(3).pushString(std::string(64, 'r')).pushInt(1).op("eDpWriteIntegerI32").u32(kOut);
    Rig rig("ChangeMediatorState", kChange, {{kStatus, 0}}, leaves.code());
    rig.send(5);
    KlyParameterStackImpl& stack = rig.core->getCoreContext()->getActionInterpreter()->operandStack();
    // Measured after the entry and before the first firing, so only what the reactions leave can
    // make a difference.
    unsigned depth = stack.GetLength();
    for (int32_t i = 1; i <= 10000; ++i)
        rig.set(kStatus, i);
    // Shows that every change ran the reaction; without it an unchanged depth could simply mean
    // that nothing ran. Two values kept from each firing would have left 20,000 on the stack.
    EXPECT_EQ(10000u, rig.take().size());
    EXPECT_EQ(depth, stack.GetLength());
}

TEST(MediatorStates, DescriptorsMakeTheirTypesAndSizeThemByPosition)
{
    uint32_t count = 0;
    StateDescriptor const* states = DefaultDescriptors::instance().getStateDescriptors(count);
    // A new mediator type has to be added to this count and to the expected table below.
    ASSERT_EQ(9u, count);
    std::map<std::string, uint16_t> slots;
    for (uint32_t i = 0; i < count; ++i)
    {
        // Created without container and core, the barest state an object can be in. All operations
        // are then called on it in turn, and none may rely on either.
        KlyMediatorState* made = states[i].create(nullptr, nullptr);
        ASSERT_NE(nullptr, made) << states[i].name;
        // Without core and container every operation does nothing.
        made->setCoreRuntime(nullptr);
        made->activate();
        made->start();
        made->exit();
        made->reactivate();
        made->stop();
        states[i].destroy(made);
        // Keyed by name, so the order of the descriptors does not matter. The counts agree with
        // the property lists above, such as 7 for a data update and 3 for a wait screen.
        slots[states[i].name] = klyMediatorPropertySlots(states[i]);
    }
    std::map<std::string, uint16_t> const expected = {
        {"ChangeMediatorState", 2},     {"DataUpdateMediatorState", 7},      {"EventTriggerTimerMediatorState", 2},
        {"HistoryRedirectMediatorState", 1}, {"ListUpdateMediatorState", 7}, {"ObserverMediatorState", 2},
        {"WaitScreenMediatorState", 3}, {"WaitSyncMediatorState", 2},        {"WaitTimerMediatorState", 2}};
    EXPECT_EQ(expected, slots);
    // A type of another library keeps its descriptor's count.
    StateDescriptor other = {};
    // A count of 5 from bit 16 upwards gives the word 0x50000, and 5 has to come back out.
    other.word = 5u << 16;
    EXPECT_EQ(5u, klyMediatorPropertySlots(other));
}

} // namespace
