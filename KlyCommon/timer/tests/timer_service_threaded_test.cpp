// The timer service on a running work loop: real timing, the single timer
// task (seen through the loop's profiling records) and overdue timers.
#include "timer/KlyTimerService.h"

#include "container/KlyString.h"
#include "system/KlyManualClock.h"
#include "trace/KlyTraceServer.h"
#include "workloop/tests/KlyLoopTestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

using klyloop::runOnLoop;
using klyloop::Signal;
using klyloop::Watchdog;

namespace {

// Collects the work loops' profiling records while recording is on. The
// trace server keeps outputs for the life of the process: a static object.
class TaskRecords : public kly::tracing::TraceOutput
{
public:
    void trace(kly::tracing::TraceChannel const&, unsigned, kly::container::String const&) override {}
    void trace(kly::tracing::TraceChannel const& channel, unsigned, kly::tracing::TraceData& data) override
    {
        if (strcmp(channel.getName(), "KLYPRF_WorkLoopTaskExecution") != 0)
            return;
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_on && data.getCount() == 3 && data.getValue(1) == m_loopId)
            m_records.push_back({data.getValue(0), data.getValue(2)});
    }
    void start(unsigned loopId)
    {
        static bool added = false;
        kly::tracing::TraceServer::startup();
        if (!added)
            kly::tracing::TraceServer::addOutput(*this);
        added = true;
        kly::tracing::TraceServer::setChannelMask("KLYPRF_WorkLoopTaskExecution", kly::tracing::TraceLevelProfiling);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_loopId = loopId;
        m_records.clear();
        m_on = true;
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_on = false;
        }
        kly::tracing::TraceServer::setChannelMask("KLYPRF_WorkLoopTaskExecution", 0);
        kly::tracing::TraceServer::shutdown();
    }
    // Begin records of tasks of that kind.
    int started(unsigned kind)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        int n = 0;
        for (auto const& r : m_records)
            n += r.first == 1 && r.second == kind;
        return n;
    }
    std::vector<std::pair<unsigned, unsigned>> records()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_records;
    }

private:
    std::mutex m_mutex;
    bool m_on = false;
    unsigned m_loopId = 0;
    std::vector<std::pair<unsigned, unsigned>> m_records;
};

TaskRecords s_records;

class Journal
{
public:
    KlyFunctor0<void> note(char const* name)
    {
        Journal* self = this;
        return KlyFunctor0<void>::fromCallable([self, name] { self->add(name); });
    }
    void add(std::string s)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_entries += (m_entries.empty() ? "" : " ") + s;
        m_signal.raise();
    }
    std::string entries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    bool waitFor(int count, int ms = 5000) { return m_signal.wait(count, ms); }

private:
    std::mutex m_mutex;
    std::string m_entries;
    Signal m_signal;
};

TEST(TimerServiceThreaded, TimersFireOnTheLoopAfterTheirTime)
{
    Watchdog dog;
    KlyWorkLoop loop;
    ASSERT_TRUE(loop.Run("Timers@KLY"));
    KlyTimerService* timers = nullptr;
    Journal journal;
    long long start = klyloop::nowMs();
    ASSERT_TRUE(runOnLoop(loop, [&] {
        timers = new KlyTimerService(loop);
        timers->CreateTimer(60, journal.note("60a"));
        timers->CreateTimer(60, journal.note("60b"));
        timers->CreateTimer(20, journal.note("20"));
    }));
    ASSERT_TRUE(journal.waitFor(3));
    EXPECT_GE(klyloop::nowMs() - start, 59);
    EXPECT_EQ("20 60a 60b", journal.entries());
    ASSERT_TRUE(runOnLoop(loop, [&] { delete timers; }));
    loop.Shutdown();
}

TEST(TimerServiceThreaded, OneTaskServesAllTimersAndIsWithdrawnWhenNoneIsLeft)
{
    Watchdog dog;
    unsigned const loopId = 0x7101;
    KlyWorkLoop loop(loopId);
    ASSERT_TRUE(loop.Run("TimerTask@KLY"));
    KlyTimerService* timers = nullptr;
    Journal journal;
    ASSERT_TRUE(runOnLoop(loop, [&] { timers = new KlyTimerService(loop); }));
    s_records.start(loopId);

    // The only timer cancelled: its task is withdrawn and never runs.
    ASSERT_TRUE(runOnLoop(loop, [&] {
        KlyTimerHandle h = timers->CreateTimer(20, journal.note("cancelled"));
        timers->CancelTimer(h);
    }));
    klyloop::sleepMs(80);
    EXPECT_EQ(0, s_records.started(3));

    // One of two cancelled: the task stays posted and the other fires.
    ASSERT_TRUE(runOnLoop(loop, [&] {
        KlyTimerHandle h = timers->CreateTimer(20, journal.note("gone"));
        timers->CreateTimer(30, journal.note("kept"));
        timers->CreateTimer(30, journal.note("kept2"));
        timers->CancelTimer(h);
    }));
    ASSERT_TRUE(journal.waitFor(2));
    ASSERT_TRUE(runOnLoop(loop, [] {}));
    s_records.stop();
    EXPECT_EQ("kept kept2", journal.entries());
    EXPECT_GE(s_records.started(3), 1);
    // One early wake-up for the cancelled head, and one more when the clock
    // ticked between the two 30 ms timers (slow emulated builds).
    EXPECT_LE(s_records.started(3), 3);
    // Every task ran between a begin and an end record.
    auto records = s_records.records();
    // Recording may have started inside a task: skip its end record.
    size_t first = !records.empty() && records[0].first == 0 ? 1 : 0;
    for (size_t i = first; i + 1 < records.size(); i += 2)
    {
        EXPECT_EQ(1u, records[i].first);
        EXPECT_EQ(0u, records[i + 1].first);
        EXPECT_EQ(records[i].second, records[i + 1].second);
    }
    ASSERT_TRUE(runOnLoop(loop, [&] { delete timers; }));
    loop.Shutdown();
}

TEST(TimerServiceThreaded, OverdueTimerFiresAtOnce)
{
    Watchdog dog;
    KlyManualClock clock(1000 * 1000);
    KlyWorkLoop loop;
    ASSERT_TRUE(loop.Run("Overdue@KLY"));
    struct Context
    {
        KlyTimerService* timers;
        KlyManualClock* clock;
        Journal journal;
    } c{nullptr, &clock, {}};
    Context* p = &c;
    ASSERT_TRUE(runOnLoop(loop, [&] {
        c.timers = new KlyTimerService(loop);
        c.timers->CreateTimer(5, KlyFunctor0<void>::fromCallable([p] {
            p->journal.add("a");
            // A slow callback: when it creates the next timer, b is overdue.
            p->clock->advanceMs(10);
            p->timers->CreateTimer(1, p->journal.note("c"));
        }));
        c.timers->CreateTimer(7, c.journal.note("b"));
    }));
    clock.advanceMs(5);
    // b runs without the clock moving on: it was overdue when armed.
    ASSERT_TRUE(c.journal.waitFor(2, 5000)) << c.journal.entries();
    EXPECT_EQ("a b", c.journal.entries());
    ASSERT_TRUE(runOnLoop(loop, [] {})); // b's round has ended and armed c
    clock.advanceMs(1); // c was created 1 ms before the clock's "now"
    ASSERT_TRUE(c.journal.waitFor(3, 5000)) << c.journal.entries();
    EXPECT_EQ("a b c", c.journal.entries());
    ASSERT_TRUE(runOnLoop(loop, [&] { delete c.timers; }));
    loop.Shutdown();
}

// The loop drops the timer task (CancelAll) while timers are active: the
// service must not go on believing it is armed. The old timers fire, and so
// does a new one that is due after them (it is not the new head).
TEST(TimerServiceThreaded, TimersKeepFiringAfterCancelAll)
{
    Watchdog dog;
    KlyWorkLoop loop;
    ASSERT_TRUE(loop.Run("CancelAll@KLY"));
    KlyTimerService* timers = nullptr;
    Journal journal;
    ASSERT_TRUE(runOnLoop(loop, [&] {
        timers = new KlyTimerService(loop);
        timers->CreateTimer(30, journal.note("a"));
        timers->CreateTimer(40, journal.note("b"));
        loop.CancelAll();
        timers->CreateTimer(60, journal.note("c"));
    }));
    ASSERT_TRUE(journal.waitFor(3)) << journal.entries();
    EXPECT_EQ("a b c", journal.entries());
    ASSERT_TRUE(runOnLoop(loop, [&] { delete timers; }));
    loop.Shutdown();
}

// A callback drops the posting that the same round made (the timer task is
// running when CancelAll discards it): the end of the round posts it again.
TEST(TimerServiceThreaded, CancelAllInsideARoundStillLeavesTheRestArmed)
{
    Watchdog dog;
    KlyWorkLoop loop;
    ASSERT_TRUE(loop.Run("InRound@KLY"));
    KlyTimerService* timers = nullptr;
    Journal journal;
    KlyTimerService** pt = &timers;
    Journal* pj = &journal;
    KlyWorkLoop* pl = &loop;
    ASSERT_TRUE(runOnLoop(loop, [&] {
        timers = new KlyTimerService(loop);
        timers->CreateTimer(10, KlyFunctor0<void>::fromCallable([pt, pj, pl] {
            pj->add("a");
            (*pt)->CreateTimer(20, pj->note("c"));
            pl->CancelAll();
        }));
        // Far enough behind c that a loaded machine keeps the order.
        timers->CreateTimer(400, journal.note("b"));
    }));
    ASSERT_TRUE(journal.waitFor(3)) << journal.entries();
    EXPECT_EQ("a c b", journal.entries());
    ASSERT_TRUE(runOnLoop(loop, [&] { delete timers; }));
    loop.Shutdown();
}

// A loop that is stopped, emptied and started again: the timers that were
// waiting fire after the restart, also when the next timer is due later.
TEST(TimerServiceThreaded, TimersFireAfterShutdownCancelAndRestart)
{
    Watchdog dog;
    KlyWorkLoop loop;
    ASSERT_TRUE(loop.Run("Restart@KLY"));
    KlyTimerService* timers = nullptr;
    Journal journal;
    ASSERT_TRUE(runOnLoop(loop, [&] {
        timers = new KlyTimerService(loop);
        timers->CreateTimer(40, journal.note("a"));
    }));
    loop.Shutdown();
    loop.CancelAll(); // the timer task is discarded with finished()
    ASSERT_TRUE(loop.Run("Restart@KLY"));
    ASSERT_TRUE(runOnLoop(loop, [&] { timers->CreateTimer(80, journal.note("b")); }));
    ASSERT_TRUE(journal.waitFor(2)) << journal.entries();
    EXPECT_EQ("a b", journal.entries());
    ASSERT_TRUE(runOnLoop(loop, [&] { delete timers; }));
    loop.Shutdown();
}

} // namespace
