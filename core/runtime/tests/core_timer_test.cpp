// The core timer on a manual clock; the loop is never run, the tests call
// executeTimeouts themselves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "KlyCoreTimerImpl.h"
#include "KlyCoreTraceChannels.h"
#include "KlyTestMemory.h"
#include "KlyTraceRecorder.h"
#include "events/KlyInternalEventSystem.h"
#include "workloop/KlyWorkLoop.h"
#include "system/KlyManualClock.h"

namespace {

// Exercises KlyCoreTimerImpl in simulated time. A test creates timers, advance() moves the manual
// clock and then runs the due timers synchronously, and note() callbacks leave their names in
// fired for comparison. In the fixture's timer an expiry passes through the dispatcher, which
// counts it before calling it. Cookies tie the steps together: creation returns one, 0 means
// refused, and cancelling zeroes the caller's variable. Tests about ownership build a timer of
// their own inside a block and read the memory balance after the block ends.
class CoreTimerTest : public ::testing::Test
{
protected:
    KlyManualClock clock;
    KlyWorkLoop loop;
    unsigned dispatched = 0;
    // Declared after loop and dispatched because members are initialised in declaration order. The
    // dispatcher has to call f itself: with the count alone no callback would run.
    KlyCoreTimerImpl timer{loop, nullptr, KlyCoreTimerDispatcher::fromCallable([this](KlyFunctor0<void> const& f) {
                                ++dispatched;
                                f();
                            })};
    std::vector<std::string> fired;

    KlyFunctor0<void> note(char const* name)
    {
        // The lambda copies both pointers and not the characters, so name must outlive the timer;
        // string literals do.
        auto* f = &fired;
        return KlyFunctor0<void>::fromCallable([f, name] { f->push_back(name); });
    }
    void advance(unsigned ms)
    {
        // The clock moves first, since executeTimeouts judges by the current time. One call is one
        // pass, so counting periodic runs takes one call per interval.
        clock.advanceMs(ms);
        timer.executeTimeouts();
    }
};

TEST_F(CoreTimerTest, SingleShotFiresOnceThroughTheDispatcherAndLeavesTheTable)
{
    uint32_t a = timer.createTimer(10, note("a"));
    EXPECT_NE(a, 0u);
    EXPECT_TRUE(timer.isTimerPending(a));
    // 9 ms is one short of the timeout and 9 + 1 = 10 hits it exactly, so a timer is due at its
    // timeout and not just after it.
    advance(9);
    EXPECT_TRUE(fired.empty());
    advance(1);
    EXPECT_EQ(fired, std::vector<std::string>{"a"});
    EXPECT_EQ(dispatched, 1u);
    EXPECT_FALSE(timer.isTimerPending(a));
    EXPECT_EQ(timer.getTimerCount(), 0u);
    advance(100);
    EXPECT_EQ(fired.size(), 1u);
}

TEST_F(CoreTimerTest, PeriodicBoundsAndTheLongestSingleShot)
{
    klytest::TraceRecorder trace({&KLY_CoreRuntime_Timer});
    EXPECT_EQ(timer.createPeriodicTimer(0xFFFFFFFFu, note("p")), 0u);
    EXPECT_TRUE(trace.contains("[KlyCoreTimerImpl::createPeriodicTimer] creating periodic timer failed - timeout is out "
                               "of supported bounds : 4294967295"));
    // The value refused as a period is accepted as a single-shot delay, so the two creation calls
    // have different upper bounds.
    uint32_t longest = timer.createTimer(0xFFFFFFFFu, note("s"));
    EXPECT_NE(longest, 0u);
    EXPECT_TRUE(timer.isTimerPending(longest));
}

TEST_F(CoreTimerTest, PeriodicFiresEveryIntervalUntilItCancelsItself)
{
    uint32_t cookie = 0;
    unsigned runs = 0;
    // cookie is captured by reference, so the callback sees the value assigned after creation
    // returned. A capture by value would hold 0 and cancel nothing.
    cookie = timer.createPeriodicTimer(100, KlyFunctor0<void>::fromCallable([&] {
        if (++runs == 3)
            timer.cancelTimer(cookie);
    }));
    ASSERT_NE(cookie, 0u);
    // Ten intervals pass but the third run cancels, so the remaining seven steps must find nothing
    // to fire.
    for (int i = 0; i < 10; ++i)
        advance(100);
    EXPECT_EQ(runs, 3u);
    EXPECT_EQ(cookie, 0u);
    EXPECT_EQ(timer.getTimerCount(), 0u);
}

TEST_F(CoreTimerTest, CancelClearsTheVariableAlsoForUnknownCookies)
{
    uint32_t a = timer.createTimer(5, note("a"));
    uint32_t b = timer.createTimer(5, note("b"));
    EXPECT_NE(a, b);
    timer.cancelTimer(a);
    EXPECT_EQ(a, 0u);
    uint32_t unknown = 12345;
    timer.cancelTimer(unknown);
    EXPECT_EQ(unknown, 0u);
    // Both timers were due at 5 ms, so only the cancellation can keep "a" from firing.
    advance(5);
    EXPECT_EQ(fired, std::vector<std::string>{"b"});
}

TEST_F(CoreTimerTest, TimerEventsPublishAndCancelByGroupAndEvent)
{
    KlyInternalEventSystemImpl events(false);
    std::vector<unsigned> delivered;
    events.Subscribe(SubscribeToAll, 0, 0, this, KlyInternalEventSystemImpl::Handler::fromCallable([&](KlyEventHandle e) {
        KlyEvent ev(e);
        unsigned id = 0;
        events.GetEventId(ev, id);
        delivered.push_back(id);
    }));
    auto make = [&](unsigned group, unsigned id) {
        return KlyEventHandle::adopt(events.Create(events, group, id, id));
    };
    timer.createTimerEvent(10, make(3, 7));
    timer.createTimerEvent(20, make(3, 7));
    timer.createTimerEvent(10, make(3, 8));
    EXPECT_EQ(timer.getTimerEventCount(), 3u);
    timer.cancelTimerEvents(3, 7);  // both records of (3, 7)
    EXPECT_EQ(timer.getTimerEventCount(), 1u);
    // 30 ms lies beyond both cancelled delays, 10 and 20, so a surviving (3, 7) record would show
    // up in delivered.
    advance(30);
    // Expiry only queues the event; the subscriber runs here.
    events.DeliverEvents();
    EXPECT_EQ(delivered, std::vector<unsigned>{8});
    // The fired one is gone from the list: cancelling it afterwards does nothing.
    EXPECT_EQ(timer.getTimerEventCount(), 0u);
    timer.cancelTimerEvents(3, 8);
    // events is a local and dies before the fixture's timer, so no record may be left in the table
    // by now.
    EXPECT_EQ(timer.getTimerCount(), 0u);
    events.Unsubscribe(SubscribeToAll, 0, 0, this);
}

TEST_F(CoreTimerTest, AnEmptyEventHandleIsRefusedWithItsTrace)
{
    klytest::TraceRecorder trace({&KLY_CoreRuntime_Timer});
    timer.createTimerEvent(10, KlyEventHandle());
    // Only the start of the message is compared. An empty handle reports 0xFFFFFFFF, printed as
    // 4294967295, for group and event.
    EXPECT_TRUE(trace.containsStart("[KlyCoreTimerImpl::createTimerEvent] event not yet configured, received "
                                    "group:4294967295 event:4294967295 KlyEventSystem:0x0"));
    EXPECT_EQ(timer.getTimerCount(), 0u);
}

TEST_F(CoreTimerTest, AfterStopEveryCreationIsRefusedAndNothingIsPending)
{
    uint32_t a = timer.createTimer(10, note("a"));
    uint32_t p = timer.createPeriodicTimer(10, note("p"));
    timer.stop();
    EXPECT_FALSE(timer.isTimerPending(a));
    EXPECT_FALSE(timer.isTimerPending(p));
    EXPECT_EQ(timer.createTimer(10, note("x")), 0u);
    EXPECT_EQ(timer.createPeriodicTimer(10, note("x")), 0u);
    advance(50);
    EXPECT_TRUE(fired.empty());
}

TEST_F(CoreTimerTest, ACallbackThatStopsTheTimerRunsToItsEnd)
{
    klytest::MemoryBalance balance;
    {
        KlyWorkLoop l;
        KlyCoreTimerImpl* t = nullptr;
        std::string seen;
        KlyCoreTimerImpl own(l, nullptr, KlyCoreTimerDispatcher());
        t = &own;
        t->createTimer(1, KlyFunctor0<void>::fromCallable([t, &seen] {
            // stop() empties the table while executeTimeouts is still inside this callback. The
            // write to seen afterwards needs the functor and its captures to be still alive.
            t->stop();
            seen = "ran";
        }));
        clock.advanceMs(1);
        t->executeTimeouts();
        EXPECT_EQ(seen, "ran");
        EXPECT_EQ(t->getTimerCount(), 0u);
    }
    EXPECT_EQ(balance.leaked(), 0);
}

TEST_F(CoreTimerTest, DestructionFreesTableAndTimerEvents)
{
    klytest::MemoryBalance balance;
    {
        KlyInternalEventSystemImpl events(false);
        KlyWorkLoop l;
        // Declared after events, so the timer is destroyed first and lets go of its event while
        // the event system still exists.
        KlyCoreTimerImpl t(l, nullptr, KlyCoreTimerDispatcher());
        t.createTimer(10, note("a"));
        t.createPeriodicTimer(10, note("b"));
        t.createTimerEvent(10, KlyEventHandle::adopt(events.Create(events, 1, 2, 2)));
    }
    EXPECT_EQ(balance.leaked(), 0);
}

} // namespace
