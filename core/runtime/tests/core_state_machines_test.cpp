// Main state machines inside a core runtime: the first processing step
// starts them, events of group 2 (whole-group subscription) and of other
// groups (the record's single-event subscriptions) reach them once each,
// the scene configuration's "context" moves a machine between cores, and
// the core's look-ups forward to its state-machine set, and an event that an
// enter action delays on the core timer arrives at its time, not before.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "KlyCoreRuntimeImpl.h"
#include "KlyCoreTimerImpl.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyMachineTestSteps.h"
#include "KlyScriptAssembler.h"
#include "KlyQwsmWriter.h"
#include "KlySceneConfigurationMap.h"
#include "KlyStateMachineHandle.h"
#include "KlyStateMachineModel.h"
#include "KlyTraceRecorder.h"
#include "KlyTypeManagerImpl.h"
#include "KlyCoreTraceChannels.h"
#include "events/KlyExternalEventSystem.h"
#include "loader/KlyInterfaceToken.h"
#include "system/KlyManualClock.h"
#include "types/KlyTypeIds.h"
#include "workloop/KlyWorkLoop.h"

namespace {

using klytest::QwsmWriter;

class TestModelContext : public klytest::NullModelContext
{
public:
    KlyExternalEventSystemImpl* getEventSystem() override { return &external; }
    KlyExternalEventSystemImpl external;
};

QwsmWriter::Transition on(std::string const& target, uint32_t event, uint32_t group)
{
    QwsmWriter::Transition t = klytest::transitionTo(target, event);
    t.groupId = group;
    return t;
}

QwsmWriter::State leaf(std::string const& name, std::vector<QwsmWriter::Transition> ts)
{
    return klytest::namedState(name, std::move(ts));
}

// A -(2:5)-> B -(2:5)-> C -(4:3)-> A; the record lists both events.
QwsmWriter writer()
{
    QwsmWriter w;
    QwsmWriter::StateMachine m;
    m.name = "main";
    m.kind = 1;
    m.context = 2;
    m.events = {{5, 2}, {3, 4}};
    QwsmWriter::Transition start;
    start.targetName = "A";
    start.groupId = 2;
    start.flags = 0;
    m.root.name = "root";
    m.root.transitions = {start};
    m.root.children = {leaf("A", {on("B", 5, 2)}), leaf("B", {on("C", 5, 2)}), leaf("C", {on("A", 3, 4)})};
    w.stateMachines.push_back(m);
    w.stateMachines.push_back(m);
    w.stateMachines.back().name = "popup";
    w.stateMachines.back().kind = 2;
    return w;
}

struct Core
{
    Core(uint16_t user, KlySceneConfigurationMap* configuration, QwsmWriter machines = writer(), bool withScripts = false)
        : w(std::move(machines)), bytes(w.bytes()), model(bytes.data(), bytes.size())
    {
        model.load();
        model.setStateMachineEnabled("main", true);
        model.setStateMachineEnabled("popup", true);
        // With a type manager the core has a script interpreter for the
        // machines' actions.
        core = KlyCoreRuntimeImpl::create(user, &context, &model, withScripts ? &types : nullptr, &loop, configuration);
    }
    ~Core() { KlyCoreRuntimeImpl::destroy(core); }
    void publish(uint32_t group, uint32_t id) { klytest::publishAndStep(core, group, id); }
    std::string current() { return klytest::currentStateName(model, core->getStateMachineById(0)); }
    QwsmWriter w;
    std::vector<uint8_t> bytes;
    KlyStateMachineModel model;
    KlyWorkLoop loop;
    KlyTypeManagerImpl types;
    TestModelContext context;
    KlyCoreRuntimeImpl* core = nullptr;
};

TEST(CoreStateMachines, EventsReachTheMainMachineOnce)
{
    Core c(2, nullptr);
    ASSERT_NE(nullptr, c.core);
    EXPECT_EQ(2u, c.core->getStateMachineCount());
    KlyStateMachineHandle* handle = c.core->getStateMachineByName("main");
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(handle, c.core->getStateMachineById(0));
    EXPECT_EQ(nullptr, c.core->getStateMachineById(1));
    EXPECT_EQ(nullptr, c.core->getStateMachineByName("popup"));
    EXPECT_FALSE(c.core->isDynamicStateMachineActive(1, 0));
    EXPECT_FALSE(handle->isRunning());

    c.core->start();
    c.core->processStep();
    ASSERT_TRUE(handle->isRunning());
    EXPECT_EQ("A", c.current());
    // One group-2 event moves one step: it is not delivered twice.
    c.publish(2, 5);
    EXPECT_EQ("B", c.current());
    c.publish(2, 5);
    EXPECT_EQ("C", c.current());
    c.publish(4, 9);  // not subscribed
    EXPECT_EQ("C", c.current());
    c.publish(4, 3);
    EXPECT_EQ("A", c.current());

    c.core->shutdown();
    EXPECT_FALSE(handle->isRunning());
}

TEST(CoreStateMachines, SceneConfigurationMovesTheMachineToAnotherCore)
{
    KlySceneConfigurationMap configuration;
    configuration.setInt32("main", "context", 1);
    Core one(1, &configuration);
    Core two(2, &configuration);
    EXPECT_NE(nullptr, one.core->getStateMachineById(0));
    EXPECT_EQ(nullptr, two.core->getStateMachineById(0));
    Core plain(2, nullptr);
    EXPECT_NE(nullptr, plain.core->getStateMachineById(0));
}

// R { A (enter: send (2, 7) delayed by the given time) -(2:7)-> B }.
QwsmWriter delayedTick(uint32_t delayMs)
{
    std::vector<uint8_t> id = {2, 0, 0, 0, 7, 0, 0, 0, 0};  // group 2, event 7, internal
    klytest::ScriptAssembler send;
    send.op("ePushData").u32(KLY_TYPE_EVENT_ID).data(id).op("eCreateNewEvent").pushInt(static_cast<int32_t>(delayMs));
    send.op("eEventSendDelayed");
    QwsmWriter w;
    QwsmWriter::StateMachine m;
    m.name = "main";
    m.context = 2;
    QwsmWriter::Transition start;
    start.targetName = "A";
    start.flags = 0;
    m.root.name = "root";
    m.root.transitions = {start};
    QwsmWriter::State a = leaf("A", {on("B", 7, 2)});
    a.hasEnter = true;
    a.enter = send.code();
    m.root.children = {a, leaf("B", {})};
    w.stateMachines.push_back(m);
    return w;
}

TEST(CoreStateMachines, ADelayedEventFiresAtItsTimeNotBefore)
{
    for (uint32_t delay : {1u, 200u})
    {
        KlyManualClock clock(5000000);
        Core c(2, nullptr, delayedTick(delay), true);
        ASSERT_NE(nullptr, c.core);
        KlyCoreTimerImpl timer(c.loop, c.core, KlyCoreTimerDispatcher(c.core, &KlyCoreRuntimeImpl::prepareStep));
        c.core->registerInterface(static_cast<KlyCoreTimer*>(&timer), KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN);
        c.core->start();
        c.core->processStep();  // starts the machine: A's enter action arms the timer
        EXPECT_EQ("A", c.current()) << delay;
        clock.advanceMs(delay - 1);
        c.core->processStep();
        EXPECT_EQ("A", c.current()) << delay << " ms: one millisecond early";
        clock.advanceMs(1);
        c.core->processStep();
        EXPECT_EQ("B", c.current()) << delay << " ms: at its time";
        // It fired once: later steps find no second tick.
        clock.advanceMs(1000);
        c.core->processStep();
        EXPECT_EQ("B", c.current());
        c.core->shutdown();
        c.core->registerInterface(nullptr, KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN);
    }
}

// The construction lines give the records' real sizes, each label in its
// place: the core's property-record sizes and the main handle's objects.
TEST(CoreStateMachines, ConstructionLinesGiveEverySize)
{
    klytest::TraceRecorder traces({&KLY_CoreRuntime, &KLY_CoreRuntime_StateMachine}, kly::tracing::TraceLevelInfo);
    {
        Core c(2, nullptr, writer(), true);
        ASSERT_NE(nullptr, c.core);
    }
    struct Line
    {
        char const* start;
        std::vector<char const*> labels;
    };
    std::vector<Line> const lines = {
        {"KlyCoreRuntime: sizesof(KlyPropertyObserver): ",
         {"KlyCoreRuntime: sizesof(KlyPropertyObserver): ", ", sizeof(KlyPropertyTrigger):",
          ", sizeof(Kly_WV_LinkProperty):", ", sizeof(KlyVirtualProperty):", ", sizeof(KlyVirtualListProperty):",
          ", sizeof(KlyLER_WV_WV_Property):"},
        },
        {"Sizeofs: sizeof(KlyMainStateMachineHandleImpl) == ",
         {"Sizeofs: sizeof(KlyMainStateMachineHandleImpl) == ", " sizeof(KlyDynamicStateHandle) == ",
          " sizeof(KlyStateMachineInterpreter) == ", " sizeof(KlyCoreContext) == ",
          " sizeof(KlyActionInterpreter) == ", " sizeof(KlyMap) == ", " sizeof(KlyChunkPool) == ",
          " sizeof(this) == "}},
    };
    for (Line const& l : lines)
    {
        SCOPED_TRACE(l.start);
        std::string found;
        for (std::string const& t : traces.texts())
            if (t.compare(0, strlen(l.start), l.start) == 0)
                found = t;
        ASSERT_FALSE(found.empty());
        // Label, a non-zero number, the next label, ... up to the end.
        size_t at = 0;
        for (char const* label : l.labels)
        {
            ASSERT_EQ(at, found.find(label, at)) << found;
            at += strlen(label);
            size_t digits = found.find_first_not_of("0123456789", at);
            if (digits == std::string::npos)
                digits = found.size();
            ASSERT_GT(digits, at) << found;
            EXPECT_GT(std::stoul(found.substr(at, digits - at)), 0ul) << label;
            at = digits;
        }
        EXPECT_EQ(found.size(), at) << found;
    }
}

} // namespace
