// The input handler on a manual clock: raw events in, mapped events out,
// long presses and repeats through a core timer whose loop never runs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "KlyCoreTimerImpl.h"
#include "KlyCoreTraceChannels.h"
#include "KlyInputEvents.h"
#include "KlyInputHandler.h"
#include "KlyInterfaceDoubles.h"
#include "KlyInterfaceIds.h"
#include "KlyQwsmWriter.h"
#include "KlyStateMachineModel.h"
#include "KlyTestMemory.h"
#include "KlyTraceRecorder.h"
#include "loader/KlyInterfaceToken.h"
#include "workloop/KlyWorkLoop.h"
#include "system/KlyManualClock.h"

using klytest::QwsmWriter;
// Sends raw key, touch and rotary input through an internal event system into KlyInputHandler and
// compares the mapped events that come out, written as strings. A Fixture wires clock, timer,
// model, handler and recorder together; pump() delivers what is queued and takes the recorded
// result, while advance() lets time pass first. A key string such as 7:103(1,30,3,1) reads group
// 7, event 103, display 1, key 30, status 3, sequence 1. Touch strings also end in the sequence
// id, and rotary strings end in the delta.
typedef std::vector<std::string> Events;

namespace {

// Stands for "no event" in a mapping. A key release with this value sends nothing, whereas a
// rotary direction sends the number itself.
uint32_t const None = 0xFFFFFFFFu;

// Key 30 has a short and a long press, key 31 repeats, key 32 has no behaviours. The event ids are
// all different, so an expected string points to exactly one mapping entry.
QwsmWriter mappedModel()
{
    QwsmWriter w;
    QwsmWriter::KeyMapping k;
    k.keyId = 30;
    k.press = 100;
    k.release = 101;
    QwsmWriter::Behaviour shortPress;
    shortPress.kind = 0;
    // The status of a behaviour goes out as the third parameter: this one appears as
    // 7:102(1,30,7,1).
    shortPress.status = 7;
    shortPress.eventId = 102;
    QwsmWriter::Behaviour longPress;
    longPress.kind = 1;
    longPress.status = 3;
    longPress.eventId = 103;
    longPress.timeoutMs = 800;
    k.behaviours = {shortPress, longPress};
    w.keyMappings.push_back(k);

    QwsmWriter::KeyMapping r;
    r.keyId = 31;
    r.press = 110;
    r.release = 111;
    QwsmWriter::Behaviour repeat;
    repeat.kind = 2;
    repeat.status = 4;
    repeat.eventId = 112;
    // The first repeat comes after 500 ms, the following ones 100 ms apart: 500, 600, 700.
    repeat.timeoutMs = 500;
    repeat.repeatMs = 100;
    r.behaviours = {repeat};
    w.keyMappings.push_back(r);

    QwsmWriter::KeyMapping silent;  // no release event
    silent.keyId = 32;
    silent.press = 113;
    silent.release = None;
    w.keyMappings.push_back(silent);

    QwsmWriter::PanelMapping p;
    p.panelId = 50;
    // The slots do not follow the status sent out. A move has status 2 but takes slot 3 (133), and
    // a release has status 3 but takes slot 2 (132); for the other four, slot and status agree.
    uint32_t events[6] = {130, 131, 132, 133, 134, 135};
    for (int i = 0; i < 6; ++i)
        p.events[i] = events[i];
    w.panelMappings.push_back(p);

    QwsmWriter::RotaryMapping rot;
    rot.rotaryId = 40;
    rot.up = 120;
    rot.down = 121;
    w.rotaryMappings.push_back(rot);
    QwsmWriter::RotaryMapping unset;
    unset.rotaryId = 41;
    unset.up = None;
    unset.down = 122;
    w.rotaryMappings.push_back(unset);
    return w;
}

// Members are initialised in declaration order, whatever the initialiser list says: bytes comes
// before the model that is built on it, and events before the publisher and recorder that use it.
class Fixture
{
public:
    explicit Fixture(QwsmWriter writer)
        : bytes(writer.bytes()), model(bytes.data(), bytes.size()), raw(events), recorder(events)
    {
        core.context.internalEventSystem = &events;
        // Registered before the handler starts, because the handler gets at the timer through the
        // core context and has no other link to it.
        core.registerInterface(static_cast<KlyCoreTimer*>(&timer), KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN);
        // Kept in a flag because gtest's fatal assertions return from the function and cannot be
        // used in a constructor.
        loaded = model.load();
        handler.reset(new KlyInputHandler(&model, &core.context));
        handler->startup();
    }
    // The handler goes first, while timer, events and model still exist. The explicit reset keeps
    // this true even if the members are reordered.
    ~Fixture() { handler.reset(); }

    Events pump()
    {
        // One call covers the raw events and the mapped ones they cause. take() also empties the
        // recorder, so a pump returns only what came since the last one.
        events.DeliverEvents();
        return recorder.take();
    }
    Events advance(unsigned ms)
    {
        clock.advanceMs(ms);
        timer.executeTimeouts();
        return pump();
    }

    KlyManualClock clock;
    KlyWorkLoop loop;
    KlyInternalEventSystemImpl events{false};
    klytest::StubCoreRuntime core;
    KlyCoreTimerImpl timer{loop, &core, KlyCoreTimerDispatcher()};
    std::vector<uint8_t> bytes;
    KlyStateMachineModel model;
    bool loaded = false;
    klytest::RawInputPublisher raw;
    klytest::MappedEventRecorder recorder;
    std::unique_ptr<KlyInputHandler> handler;
};

// Elements of a braced list are evaluated left to right, so cat({got, f.pump()}) keeps the events
// in time order.
Events cat(std::vector<Events> const& parts)
{
    Events out;
    for (auto const& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(InputHandler, KeySequencesOnAManualClock)
{
    // Each step: a raw key (id, status) or a pause (key 0) of some ms.
    struct Step
    {
        uint32_t key;
        int32_t status;
        unsigned pauseMs;
    };
    struct Case
    {
        char const* what;
        std::vector<Step> steps;
        Events expected;
    };
    // In the first case 1000 ms passes the 800 ms timeout, so 103 is sent and the release adds 101
    // without a short press. In the second the key goes up at 300 ms: 102 comes before 101, and
    // the final 1000 ms show that the long press was cancelled. The repeat case stops at 499 ms,
    // then one more ms brings the first 112. A character event, status 2, keeps the raw key id and
    // has sequence 0.
    std::vector<Case> const cases = {
        {"long press held past its timeout",
         {{30, 0, 0}, {0, 0, 1000}, {30, 1, 0}},
         {"7:100(1,30,0,1)", "7:103(1,30,3,1)", "7:101(1,30,1,1)"}},
        {"short press before the long press",
         {{30, 0, 0}, {0, 0, 300}, {30, 1, 0}, {0, 0, 1000}},
         {"7:100(1,30,0,1)", "7:102(1,30,7,1)", "7:101(1,30,1,1)"}},
        {"repeat at 500, 600 and 700 ms, no short press after it",
         {{31, 0, 0}, {0, 0, 499}, {0, 0, 1}, {0, 0, 100}, {0, 0, 100}, {0, 0, 50}, {31, 1, 0}, {0, 0, 500}},
         {"7:110(1,31,0,1)", "7:112(1,31,4,1)", "7:112(1,31,4,1)", "7:112(1,31,4,1)", "7:111(1,31,1,1)"}},
        {"a character of a mapped key", {{30, 2, 0}}, {"7:30(1,30,2,0)"}},
        {"double down keeps the first sequence",
         {{30, 0, 0}, {30, 0, 0}, {30, 1, 0}},
         {"7:100(1,30,0,1)", "7:102(1,30,7,1)", "7:101(1,30,1,1)"}},
        {"spurious up sends nothing", {{30, 1, 0}}, {}},
        {"a release mapped to no event", {{32, 0, 0}, {32, 1, 0}}, {"7:113(1,32,0,1)"}},
        {"sequence ids grow per press",
         {{30, 0, 0}, {30, 1, 0}, {32, 0, 0}},
         {"7:100(1,30,0,1)", "7:102(1,30,7,1)", "7:101(1,30,1,1)", "7:113(1,32,0,2)"}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        // A new fixture per case restarts the sequence ids at 1 and leaves no key held from the
        // case before.
        Fixture f(mappedModel());
        ASSERT_TRUE(f.loaded);
        Events got;
        for (Step const& s : c.steps)
        {
            if (s.key == 0)
                got = cat({got, f.advance(s.pauseMs)});
            else
            {
                f.raw.key(s.key, 1, s.status);
                got = cat({got, f.pump()});
            }
        }
        EXPECT_EQ(got, c.expected);
    }
}

TEST(InputHandler, IllegalKeyEventsAreTraced)
{
    Fixture f(mappedModel());
    klytest::TraceRecorder trace({&KLY_InputMapper_InputHandler});
    // All four events wait in the queue until the pump. The second down finds the key held and the
    // second up finds it released, which gives one message each.
    f.raw.key(30, 1, 0);
    f.raw.key(30, 1, 0);
    f.raw.key(30, 1, 1);
    f.raw.key(30, 1, 1);
    f.pump();
    EXPECT_TRUE(trace.contains(
        "[KlyInputHandler::handleKey] illegal key event received, key is still pressed - new event will be ignored"));
    EXPECT_TRUE(trace.contains(
        "[KlyInputHandler::handleKey] spurious key release received, key is not pressed - new event will be ignored"));
    EXPECT_TRUE(trace.contains("[KlyInputHandler::handleKey(1, 30, 0 FALLBACK"));
}

TEST(InputHandler, WithoutMappingsRawIdsPassAndKeysAreKeptApartByDisplay)
{
    // The braces matter: with parentheses this line would declare a function named f instead of an
    // object.
    Fixture f{QwsmWriter()};
    // (display 1, key 2) and (display 2, key 1) share their hash, not their key.
    f.raw.key(2, 1, 0);
    f.raw.key(1, 2, 0);
    Events downs = f.pump();
    EXPECT_EQ(f.handler->getKeyInputCount(), 2u);
    f.raw.key(2, 1, 1);
    f.raw.key(1, 2, 1);
    // A release carries the sequence id of its own press, 1 and 2 here, which would get mixed up
    // if the two keys shared an entry.
    EXPECT_EQ(cat({downs, f.pump()}), (Events{"7:2(1,2,0,1)", "7:1(2,1,0,2)", "7:2(1,2,1,1)", "7:1(2,1,1,2)"}));
    f.raw.touch(9, 1, 4, 5, 6, 0);
    f.raw.rotary(3, 1, -1);
    // The touch gets sequence 3 after two key presses, so keys and touches draw from one counter.
    EXPECT_EQ(f.pump(), (Events{"8:9(1,9,0,5,6,0,3)", "9:3(1,3,-1)"}));
}

TEST(InputHandler, TouchSequences)
{
    struct Raw
    {
        int32_t status, x, y;
    };
    struct Case
    {
        char const* what;
        std::vector<Raw> input;
        Events expected;
    };
    // Raw status 4 opens a contact, 0 presses, 1 moves, 2 releases, 3 hovers and 5 ends it. A move
    // or hover that stays on the same position sends nothing, so the first case has six inputs and
    // five outputs. When a second contact replaces the first, the old one is closed with 135 at
    // its own position (1,1) before the new one opens with sequence 2.
    std::vector<Case> const cases = {
        {"press, move, release, gone",
         {{4, 10, 10}, {0, 10, 10}, {1, 10, 10}, {1, 12, 10}, {2, 12, 10}, {5, 12, 10}},
         {"8:130(1,50,0,10,10,7,1)", "8:131(1,50,1,10,10,7,1)", "8:133(1,50,2,12,10,7,1)",
          "8:132(1,50,3,12,10,7,1)", "8:135(1,50,5,12,10,7,1)"}},
        {"hover to a new position", {{4, 1, 1}, {3, 1, 1}, {3, 2, 3}}, {"8:130(1,50,0,1,1,7,1)", "8:134(1,50,4,2,3,7,1)"}},
        {"press without a new contact makes one up",
         {{0, 4, 4}},
         {"8:130(1,50,0,4,4,7,1)", "8:131(1,50,1,4,4,7,1)"}},
        {"a second new contact replaces the first",
         {{4, 1, 1}, {4, 2, 2}},
         {"8:130(1,50,0,1,1,7,1)", "8:135(1,50,5,1,1,7,1)", "8:130(1,50,0,2,2,7,2)"}},
    };
    for (Case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        Fixture f(mappedModel());
        for (Raw const& r : c.input)
            f.raw.touch(50, 1, r.status, r.x, r.y, 7);
        EXPECT_EQ(f.pump(), c.expected);
    }
}

TEST(InputHandler, RotaryEventsByTheSignOfTheDelta)
{
    Fixture f(mappedModel());
    // A delta of 0 counts as up: both 1 and 0 give event 120, and only a negative delta gives 121.
    f.raw.rotary(40, 1, 1);
    f.raw.rotary(40, 1, 0);
    f.raw.rotary(40, 1, -2);
    // A stored 0xFFFFFFFF goes out as it is.
    f.raw.rotary(41, 1, 3);
    EXPECT_EQ(f.pump(), (Events{"9:120(1,40,1)", "9:120(1,40,0)", "9:121(1,40,-2)", "9:4294967295(1,41,3)"}));
}

TEST(InputHandler, ShutdownWithAHeldTouchAndAPendingLongPressSendsNothing)
{
    klytest::MemoryBalance balance;
    {
        Fixture f(mappedModel());
        f.raw.key(30, 1, 0);
        f.raw.touch(50, 1, 4, 1, 1, 7);
        f.raw.touch(50, 1, 0, 1, 1, 7);
        f.pump();
        EXPECT_EQ(f.handler->getKeyInputCount(), 1u);
        EXPECT_EQ(f.handler->getTouchInputCount(), 1u);
        // The single timer is the long press of key 30; a short press and a held touch need none.
        EXPECT_EQ(f.timer.getTimerCount(), 1u);
        f.handler->shutdown();
        EXPECT_EQ(f.handler->getKeyInputCount(), 0u);
        EXPECT_EQ(f.handler->getTouchInputCount(), 0u);
        EXPECT_EQ(f.timer.getTimerCount(), 0u);
        // 2000 ms is well past the 800 ms timeout, so a long press that outlived shutdown would
        // show here.
        EXPECT_TRUE(f.advance(2000).empty());
        // No subscription is left: raw events map to nothing.
        f.raw.key(30, 1, 0);
        EXPECT_TRUE(f.pump().empty());
    }
    EXPECT_EQ(balance.leaked(), 0);
}

TEST(InputHandler, EventsWithMissingParametersAreDropped)
{
    Fixture f(mappedModel());
    klytest::TraceRecorder trace({&KLY_InputMapper_InputHandler});
    // One, three and zero parameters: in each case too few for a key, a touch and a rotary event.
    f.raw.publish(10, 30, {1});
    f.raw.publish(11, 50, {1, 4, 0});
    f.raw.publish(12, 40, {});
    EXPECT_TRUE(f.pump().empty());
    EXPECT_TRUE(trace.contains("[KlyInputHandler::handlePanel] readTouchEvent failed"));
    EXPECT_EQ(f.handler->getKeyInputCount(), 0u);
}

} // namespace

namespace {

TEST(InputHandler, ATimerTakenDownFirstIsNotUsedByTheHandlerAfterwards)
{
    klytest::MemoryBalance balance;
    {
        KlyManualClock clock;
        KlyWorkLoop loop;
        KlyInternalEventSystemImpl events(false);
        klytest::StubCoreRuntime core;
        core.context.internalEventSystem = &events;
        // Held by pointer so that it can be destroyed before the handler. As a plain local it
        // would outlive the handler, which is declared later.
        std::unique_ptr<KlyCoreTimerImpl> timer(new KlyCoreTimerImpl(loop, &core, KlyCoreTimerDispatcher()));
        core.registerInterface(static_cast<KlyCoreTimer*>(timer.get()), KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN);
        std::vector<uint8_t> bytes = mappedModel().bytes();
        KlyStateMachineModel model(bytes.data(), bytes.size());
        ASSERT_TRUE(model.load());
        KlyInputHandler handler(&model, &core.context);
        handler.startup();
        klytest::RawInputPublisher(events).key(30, 1, 0);  // arms the long press
        events.DeliverEvents();
        EXPECT_EQ(timer->getTimerCount(), 1u);
        // The owner takes the timer out of the registry and destroys it
        // while the key is still held; the handler goes afterwards.
        core.registerInterface(nullptr, KLY_IID_CORE_TIMER, KLY_INTERFACE_TOKEN);
        timer.reset();
    }
    // Read after the block, when the handler has been destroyed without its timer; the record of
    // the held key must be freed all the same.
    EXPECT_EQ(balance.leaked(), 0);
}

} // namespace

namespace {

TEST(InputHandler, AllocationFailuresDropInputsAndLeakNothing)
{
    // Each round lets a different number of allocations succeed, 0 to 29, so the failure moves
    // step by step through the input path. Only the leak balance and the recovery are checked, not
    // which events get through.
    for (long allowed = 0; allowed < 30; ++allowed)
    {
        SCOPED_TRACE(allowed);
        klytest::MemoryBalance balance;
        {
            Fixture f(mappedModel());
            {
                // Created after the fixture, so the set-up is not hit, and ended with this inner
                // block, so the check below has working memory again.
                klytest::FailAfter fail(allowed);
                f.raw.key(30, 1, 0);
                f.raw.touch(50, 1, 0, 3, 3, 1);
                f.pump();
                // 900 ms exceeds the 800 ms timeout, which brings the long press callback into the
                // failing stretch too.
                f.advance(900);
                f.raw.key(30, 1, 1);
                f.raw.touch(50, 1, 5, 3, 3, 1);
                f.pump();
            }
            // Afterwards the handler works as before.
            f.raw.key(32, 1, 0);
            EXPECT_EQ(f.pump().size(), 1u);
        }
        EXPECT_EQ(balance.leaked(), 0);
    }
}

} // namespace
