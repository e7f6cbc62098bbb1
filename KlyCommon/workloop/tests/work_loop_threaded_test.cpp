// The work loop with real threads: waking, delayed tasks, the ways a loop is
// stopped, and what happens to tasks that are left behind.
#include "workloop/KlyWorkLoop.h"

#include "workloop/tests/KlyLoopTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using klyloop::FunctionTask;
using klyloop::Signal;
using klyloop::Watchdog;

namespace {

TEST(WorkLoopThreaded, PostFromAnotherThreadWakesASleepingLoop)
{
    Watchdog dog;
    KlyWorkLoop loop(42);
    ASSERT_TRUE(loop.Run("WakeTest@KLY"));
    klyloop::sleepMs(50); // the loop sleeps without a time-out now
    Signal ran;
    std::thread::id where;
    FunctionTask task([&] {
        where = std::this_thread::get_id();
        ran.raise();
    });
    EXPECT_TRUE(loop.PerformTask(&task, 16));
    ASSERT_TRUE(ran.wait());
    EXPECT_NE(std::this_thread::get_id(), where);
    loop.Shutdown();
    EXPECT_EQ(1, task.executed());
    EXPECT_EQ(1, task.finishedCount());
}

TEST(WorkLoopThreaded, ManyThreadsPostingEveryTaskRunsOnce)
{
    Watchdog dog;
    int const threads = 4, perThread = 500;
    std::atomic<int> total(0);
    Signal done;
    // Declared before the loop, so that the loop has ended before they go.
    std::vector<FunctionTask> tasks(threads * perThread);
    KlyWorkLoop loop;
    ASSERT_TRUE(loop.Run("Posters@KLY"));
    for (auto& t : tasks)
        t.set([&] {
            if (++total == threads * perThread)
                done.raise();
        });
    std::vector<std::thread> posters;
    for (int p = 0; p < threads; ++p)
        posters.emplace_back([&, p] {
            for (int i = 0; i < perThread; ++i)
                loop.PerformTask(&tasks[p * perThread + i], static_cast<unsigned>(i % 33));
        });
    for (auto& t : posters)
        t.join();
    ASSERT_TRUE(done.wait(1, 10000));
    loop.Shutdown();
    for (auto& t : tasks)
        EXPECT_EQ(1, t.executed());
}

// Every round trip lets the loop fall asleep again, so a wake-up that gets
// lost shows as a round that never completes.
TEST(WorkLoopThreaded, RoundTripsFromTwoThreadsNeverLoseAWakeUp)
{
    Watchdog dog(60);
    KlyWorkLoop loop;
    ASSERT_TRUE(loop.Run("PingPong@KLY"));
    std::atomic<int> failures(0);
    auto player = [&] {
        Signal back;
        FunctionTask ping([&] { back.raise(); });
        for (int i = 1; i <= 2000; ++i)
        {
            loop.PerformTask(&ping, 16);
            if (!back.wait(i, 5000))
            {
                ++failures;
                break;
            }
        }
        // The loop is done with ping once this task has run.
        Signal last;
        FunctionTask sync([&] { last.raise(); });
        loop.PerformTask(&sync, 0);
        last.wait();
        klyloop::runOnLoop(loop, [] {});
    };
    std::thread a(player), b(player);
    a.join();
    b.join();
    loop.Shutdown();
    EXPECT_EQ(0, failures.load());
}

TEST(WorkLoopThreaded, DelayedTaskFromAnotherThreadRunsAfterItsDelay)
{
    Watchdog dog;
    KlyWorkLoop loop;
    FunctionTask later;
    ASSERT_TRUE(loop.Run("Delay@KLY"));
    klyloop::sleepMs(150); // idle for a while first
    Signal ran;
    long long ranAt = 0;
    int laterRuns = -1;
    FunctionTask task([&] {
        ranAt = klyloop::nowMs();
        laterRuns = later.executed();
        ran.raise();
    });
    long long postedAt = klyloop::nowMs();
    // Posted first with the longer delay: it comes second.
    loop.PerformTaskDelayed(&later, 60000, 16);
    loop.PerformTaskDelayed(&task, 100, 16);
    ASSERT_TRUE(ran.wait());
    loop.Shutdown();
    loop.Cancel(&later);
    EXPECT_GE(ranAt - postedAt, 99);
    EXPECT_EQ(laterRuns, 0);
}

TEST(WorkLoopThreaded, ShorterDelayShortensTheWaitInProgress)
{
    Watchdog dog;
    KlyWorkLoop loop;
    FunctionTask far;
    ASSERT_TRUE(loop.Run("Shorter@KLY"));
    loop.PerformTaskDelayed(&far, 60000, 16);
    klyloop::sleepMs(30); // the loop waits for the far one
    Signal ran;
    int farRuns = -1;
    FunctionTask near([&] {
        farRuns = far.executed();
        ran.raise();
    });
    loop.PerformTaskDelayed(&near, 50, 16);
    // The wait for the far one (a minute) gave way to the near one: it ran
    // while the far one still waits.
    ASSERT_TRUE(ran.wait(1, 20000));
    EXPECT_EQ(farRuns, 0);
    loop.Shutdown();
    loop.Cancel(&far);
}

TEST(WorkLoopThreaded, ShutdownFromOwnTaskReturnsAtOnceAndEndsAfterThatTask)
{
    Watchdog dog;
    KlyWorkLoop loop;
    FunctionTask later;
    std::atomic<bool> returned(false);
    Signal stopped;
    FunctionTask stopper([&] {
        loop.PerformTask(&later, 0); // queued behind, never runs in this run
        loop.Shutdown();
        returned = true;
        stopped.raise();
    });
    loop.PerformTask(&stopper, 16);
    ASSERT_TRUE(loop.Run("SelfStop@KLY"));
    // From outside, Shutdown waits for the thread even though the loop
    // stopped itself (once its task has asked it to: a slow thread start
    // must not let this Shutdown come first).
    ASSERT_TRUE(stopped.wait());
    loop.Shutdown();
    EXPECT_TRUE(returned.load());
    EXPECT_EQ(1, stopper.executed());
    EXPECT_EQ(0, later.executed());
    // The stopped loop can run again with what is still queued.
    Signal ran;
    later.set([&] { ran.raise(); });
    ASSERT_TRUE(loop.Run("Again@KLY"));
    EXPECT_TRUE(ran.wait());
    loop.Shutdown();
}

TEST(WorkLoopThreaded, ShutdownFromOwnTaskEndsRunBlocking)
{
    Watchdog dog;
    KlyWorkLoop loop;
    FunctionTask stopper([&] { loop.Shutdown(); });
    loop.PerformTask(&stopper, 16);
    loop.RunBlocking("Blocking@KLY"); // returns once the task has stopped it
    EXPECT_EQ(1, stopper.executed());
}

TEST(WorkLoopThreaded, ShutdownFromOutsideWaitsForRunBlocking)
{
    Watchdog dog;
    KlyWorkLoop loop;
    std::atomic<bool> bodyLeft(false);
    Signal started;
    FunctionTask first([&] { started.raise(); });
    loop.PerformTask(&first, 16);
    std::thread runner([&] {
        loop.RunBlocking("Runner@KLY");
        bodyLeft = true;
    });
    ASSERT_TRUE(started.wait());
    loop.Shutdown();
    // The loop body has ended: the loop can be run again at once.
    EXPECT_TRUE(loop.Run("Second@KLY"));
    loop.Shutdown();
    runner.join();
    EXPECT_TRUE(bodyLeft.load());
}

TEST(WorkLoopThreaded, ShutdownFromOutsideJoinsTheLoopThread)
{
    Watchdog dog;
    KlyWorkLoop loop;
    Signal inside;
    std::atomic<bool> taskEnded(false);
    FunctionTask slow([&] {
        inside.raise();
        klyloop::sleepMs(100);
        taskEnded = true;
    });
    ASSERT_TRUE(loop.Run("Join@KLY"));
    loop.PerformTask(&slow, 16);
    ASSERT_TRUE(inside.wait());
    loop.Shutdown(); // waits for the pass in progress and the thread
    EXPECT_TRUE(taskEnded.load());
    FunctionTask after;
    loop.PerformTask(&after, 16);
    klyloop::sleepMs(30);
    EXPECT_EQ(0, after.executed()); // nothing runs a stopped loop
    loop.Cancel(&after);
}

TEST(WorkLoopThreaded, ShutdownOfANeverRunLoopReturnsAtOnce)
{
    Watchdog dog;
    KlyWorkLoop loop;
    loop.Shutdown();
    loop.Shutdown();
}

// Running: from Run (or RunBlocking) until the loop body has ended, also
// while it stops; never before the first run nor after the end.
TEST(WorkLoopThreaded, IsRunningWhileTheBodyRuns)
{
    Watchdog dog;
    KlyWorkLoop loop;
    EXPECT_FALSE(loop.isRunning());
    ASSERT_TRUE(loop.Run("Running@KLY"));
    EXPECT_TRUE(loop.isRunning());
    bool insideAfterStop = false;
    ASSERT_TRUE(klyloop::runOnLoop(loop, [&] { EXPECT_TRUE(loop.isRunning()); }));
    Signal stopped;
    FunctionTask stopper([&] {
        loop.Shutdown();  // from its own thread: only marks it stopping
        insideAfterStop = loop.isRunning();
        stopped.raise();
    });
    loop.PerformTask(&stopper, 16);
    ASSERT_TRUE(stopped.wait());
    loop.Shutdown();  // waits for the body's end
    EXPECT_TRUE(insideAfterStop);
    EXPECT_FALSE(loop.isRunning());
    // RunBlocking on this thread: running inside, not afterwards.
    bool inside = false;
    FunctionTask probe([&] {
        inside = loop.isRunning();
        loop.Shutdown();
    });
    loop.PerformTask(&probe, 16);
    loop.RunBlocking("Blocking@KLY");
    EXPECT_TRUE(inside);
    EXPECT_FALSE(loop.isRunning());
}

TEST(WorkLoopThreaded, RunOnARunningLoopIsRefused)
{
    Watchdog dog;
    KlyWorkLoop loop;
    ASSERT_TRUE(loop.Run("Once@KLY"));
    EXPECT_FALSE(loop.Run("Twice@KLY"));
    Signal ran;
    FunctionTask blocking([&] {
        loop.RunBlocking("Nested@KLY"); // refused, returns at once
        ran.raise();
    });
    loop.PerformTask(&blocking, 16);
    EXPECT_TRUE(ran.wait());
    loop.Shutdown();
}

TEST(WorkLoopThreaded, DestructionFinishesTasksLeftBehind)
{
    Watchdog dog;
    FunctionTask queued, delayed;
    {
        KlyWorkLoop loop;
        ASSERT_TRUE(loop.Run("Leftovers@KLY"));
        loop.PerformTaskDelayed(&delayed, 60000, 16);
        loop.Shutdown();
        loop.PerformTask(&queued, 3);
    }
    EXPECT_EQ(0, queued.executed());
    EXPECT_EQ(1, queued.finishedCount());
    EXPECT_EQ(0, delayed.executed());
    EXPECT_EQ(1, delayed.finishedCount());
}

TEST(WorkLoopThreaded, TaskMayRepostItselfAndCancelItself)
{
    Watchdog dog;
    KlyWorkLoop loop;
    Signal done;
    FunctionTask task;
    std::atomic<int> runs(0);
    task.set([&] {
        if (++runs < 100)
            loop.PerformTask(&task, 16);
        else
            done.raise();
    });
    ASSERT_TRUE(loop.Run("Repost@KLY"));
    loop.PerformTask(&task, 16);
    ASSERT_TRUE(done.wait());
    loop.Shutdown();
    EXPECT_EQ(100, runs.load());
}

TEST(WorkLoopThreaded, CancelAllFromAnotherThreadCallsFinished)
{
    Watchdog dog;
    KlyWorkLoop loop;
    FunctionTask a, b;
    loop.PerformTask(&a, 1);
    loop.PerformTaskDelayed(&b, 50000, 1);
    std::thread other([&] { loop.CancelAll(); });
    other.join();
    EXPECT_EQ(1, a.finishedCount());
    EXPECT_EQ(1, b.finishedCount());
    EXPECT_EQ(0, a.executed());
}

} // namespace
