// The device work loop's descriptor registrations, thread name and signal
// mask, with real pipes and threads.
#include "workloop/KlyWorkLoop.h"

#include "workloop/tests/KlyLoopTestSupport.h"
#include "KlyTestMemory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>
#include <thread>

using klyloop::FunctionTask;
using klyloop::Signal;
using klyloop::Watchdog;

namespace {

struct Pipe
{
    Pipe()
    {
        int fds[2];
        EXPECT_EQ(0, pipe(fds));
        readEnd = fds[0];
        writeEnd = fds[1];
    }
    ~Pipe()
    {
        if (readEnd >= 0)
            close(readEnd);
        if (writeEnd >= 0)
            close(writeEnd);
    }
    void put(char c = 'x') { ASSERT_EQ(1, write(writeEnd, &c, 1)); }
    int readEnd;
    int writeEnd;
};

TEST(WorkLoopDescriptors, ReadRegistrationFiresOnceUntilRenewed)
{
    Watchdog dog;
    KlyWorkLoop loop;
    Pipe p;
    p.put(); // data waits before the registration exists
    Signal ran;
    FunctionTask reader([&] { ran.raise(); });
    ASSERT_TRUE(loop.Run("Fd@KLY"));
    ASSERT_TRUE(loop.SetReadTask(p.readEnd, &reader, 16));
    ASSERT_TRUE(ran.wait(1));
    klyloop::sleepMs(50); // still readable, but the registration is gone
    EXPECT_EQ(1, reader.executed());
    ASSERT_TRUE(loop.SetReadTask(p.readEnd, &reader, 16));
    ASSERT_TRUE(ran.wait(2));
    loop.Shutdown();
    EXPECT_EQ(2, reader.executed());
}

TEST(WorkLoopDescriptors, SecondRegistrationReplacesTaskAndDropsItsQueuedEntries)
{
    Watchdog dog;
    KlyWorkLoop loop;
    Pipe p;
    FunctionTask first, second;
    // Not running yet: the queued entry of first waits in the queue.
    loop.PerformTask(&first, 3);
    ASSERT_TRUE(loop.SetReadTask(p.readEnd, &first, 16));
    ASSERT_TRUE(loop.SetReadTask(p.readEnd, &second, 20));
    Signal ran;
    second.set([&] { ran.raise(); });
    p.put();
    ASSERT_TRUE(loop.Run("Replace@KLY"));
    ASSERT_TRUE(ran.wait());
    loop.Shutdown();
    EXPECT_EQ(0, first.executed());
    EXPECT_EQ(1, second.executed());
}

TEST(WorkLoopDescriptors, RemoveFromAnotherThreadReturnsOnceTheWaitIsLeft)
{
    Watchdog dog;
    KlyWorkLoop loop;
    Pipe p;
    FunctionTask reader;
    ASSERT_TRUE(loop.Run("Remove@KLY"));
    ASSERT_TRUE(loop.SetReadTask(p.readEnd, &reader, 16));
    klyloop::sleepMs(50); // the loop waits on the pipe without a time-out
    // Returns (the watchdog catches a hang) once the loop has left the wait.
    loop.RemoveReadTask(p.readEnd, &reader);
    // Safe to close now; data on a new descriptor of the same number must
    // not reach the old task.
    close(p.readEnd);
    close(p.writeEnd);
    p.readEnd = p.writeEnd = -1;
    Pipe q;
    q.put();
    FunctionTask probe;
    Signal probed;
    probe.set([&] { probed.raise(); });
    loop.PerformTask(&probe, 0);
    ASSERT_TRUE(probed.wait());
    loop.Shutdown();
    EXPECT_EQ(0, reader.executed());
}

TEST(WorkLoopDescriptors, RemovingFromOwnTaskDoesNotWait)
{
    Watchdog dog;
    KlyWorkLoop loop;
    Pipe p;
    FunctionTask reader;
    Signal done;
    FunctionTask remover([&] {
        loop.RemoveReadTask(p.readEnd, &reader);
        done.raise();
    });
    ASSERT_TRUE(loop.Run("SelfRemove@KLY"));
    ASSERT_TRUE(loop.SetReadTask(p.readEnd, &reader, 16));
    loop.PerformTask(&remover, 16);
    ASSERT_TRUE(done.wait());
    p.put();
    klyloop::sleepMs(50);
    loop.Shutdown();
    EXPECT_EQ(0, reader.executed());
}

TEST(WorkLoopDescriptors, WriteAndExceptionRegistrationsFireOnTheirOwnCondition)
{
    Watchdog dog;
    KlyWorkLoop loop;
    Pipe p;
    Signal wrote;
    FunctionTask writer([&] { wrote.raise(); });
    FunctionTask exception;
    FunctionTask reader;
    ASSERT_TRUE(loop.Run("Kinds@KLY"));
    ASSERT_TRUE(loop.SetExceptionTask(p.readEnd, &exception, 16));
    ASSERT_TRUE(loop.SetWriteTask(p.writeEnd, &writer, 16));
    ASSERT_TRUE(wrote.wait());
    p.put(); // readable, no reader registered: nothing fires
    klyloop::sleepMs(50);
    EXPECT_EQ(0, exception.executed());
    EXPECT_EQ(0, reader.executed());
    loop.RemoveExceptionTask(p.readEnd, &exception);
    loop.Shutdown();
}

TEST(WorkLoopDescriptors, DescriptorsAbove1023AreWatched)
{
    Watchdog dog;
    struct rlimit limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    rlim_t const wanted = 1600;
    if (limit.rlim_cur < wanted)
    {
        if (limit.rlim_max < wanted)
            GTEST_SKIP() << "descriptor limit too low";
        struct rlimit raised = limit;
        raised.rlim_cur = wanted;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    }
    Pipe p;
    int high = fcntl(p.readEnd, F_DUPFD, 1500);
    ASSERT_GE(high, 1500);
    KlyWorkLoop loop;
    Signal ran;
    FunctionTask reader([&] { ran.raise(); });
    ASSERT_TRUE(loop.Run("HighFd@KLY"));
    ASSERT_TRUE(loop.SetReadTask(high, &reader, 16));
    p.put();
    EXPECT_TRUE(ran.wait());
    loop.Shutdown();
    close(high);
    setrlimit(RLIMIT_NOFILE, &limit);
}

TEST(WorkLoopDescriptors, LoopThreadIsNamedAndBlocksTheLoopSignals)
{
    Watchdog dog;
    KlyWorkLoop loop;
    Signal ran;
    std::string name;
    sigset_t mask;
    sigemptyset(&mask);
    FunctionTask probe([&] {
        char buffer[64] = {0};
        pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
        name = buffer;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        ran.raise();
    });
    loop.PerformTask(&probe, 16);
    ASSERT_TRUE(loop.Run("ServicesAndMoreThanFifteen@KLY"));
    ASSERT_TRUE(ran.wait());
    loop.Shutdown();
    EXPECT_EQ("ServicesAndMore", name);
    EXPECT_EQ(1, sigismember(&mask, SIGUSR1));
    EXPECT_EQ(1, sigismember(&mask, SIGUSR2));
    EXPECT_EQ(1, sigismember(&mask, SIGALRM));
    EXPECT_EQ(1, sigismember(&mask, SIGCHLD));
}

TEST(WorkLoopDescriptors, ClosedDescriptorReportsToItsReadTaskInsteadOfStoppingTheLoop)
{
    Watchdog dog;
    KlyWorkLoop loop;
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    close(fds[1]); // end of file on the read end
    Signal ran;
    FunctionTask reader([&] { ran.raise(); });
    ASSERT_TRUE(loop.Run("Eof@KLY"));
    ASSERT_TRUE(loop.SetReadTask(fds[0], &reader, 16));
    ASSERT_TRUE(ran.wait());
    Signal alive;
    FunctionTask probe([&] { alive.raise(); });
    loop.PerformTask(&probe, 16);
    EXPECT_TRUE(alive.wait());
    loop.Shutdown();
    close(fds[0]);
}

TEST(WorkLoopDescriptors, InvalidArgumentsAreRefused)
{
    KlyWorkLoop loop;
    FunctionTask t;
    EXPECT_FALSE(loop.SetReadTask(-1, &t, 1));
    EXPECT_FALSE(loop.SetWriteTask(0, nullptr, 1));
    loop.RemoveReadTask(5, &t); // nothing registered: returns at once
}

// While no descriptor is registered the loop runs task after task without
// waiting; a registration made by one of those tasks is looked at before the
// next task, so its (higher priority) task runs next. Then the loop waits
// and the remaining tasks run between looks at the descriptor.
TEST(WorkLoopDescriptors, RegistrationMadeByATaskIsLookedAtBeforeTheNextTask)
{
    Watchdog dog;
    KlyWorkLoop loop;
    Pipe p;
    p.put();
    std::string order;
    Signal done;
    FunctionTask reader([&] { order += "R"; });
    FunctionTask plain[4];
    for (int i = 0; i < 4; ++i)
    {
        plain[i].set([&, i] {
            order += static_cast<char>('0' + i);
            if (i == 1)
            {
                EXPECT_TRUE(loop.SetReadTask(p.readEnd, &reader, 32));
            }
            if (i == 3)
                done.raise();
        });
    }
    // Queued before the loop runs: the first pass finds all four at once.
    for (auto& t : plain)
        ASSERT_TRUE(loop.PerformTask(&t, 16));
    ASSERT_TRUE(loop.Run("FdMix@KLY"));
    ASSERT_TRUE(done.wait(1));
    loop.Shutdown();
    EXPECT_EQ("01R23", order);
}

} // namespace

// Growing the registrations can fail: the refused registration adds nothing
// and the ones made before keep firing; a loop built without memory for its
// tables is not operational and refuses work.
TEST(WorkLoopDescriptors, RegistrationRefusedWithoutMemoryLeavesTheOthersWorking)
{
    Watchdog dog;
    KlyWorkLoop loop;
    std::vector<std::unique_ptr<Pipe>> pipes;
    std::vector<std::unique_ptr<FunctionTask>> tasks;
    Signal ran;
    // Registrations until one needs the array to grow, which then fails.
    bool refused = false;
    for (int i = 0; i < 64 && !refused; ++i)
    {
        pipes.emplace_back(new Pipe);
        tasks.emplace_back(new FunctionTask([&] { ran.raise(); }));
        klytest::FailAfter fail(0);
        refused = !loop.SetReadTask(pipes.back()->readEnd, tasks.back().get(), 16);
    }
    ASSERT_TRUE(refused);
    ASSERT_TRUE(loop.Run("Fd@KLY"));
    pipes.back()->put(); // the refused one is not watched
    pipes.front()->put();
    ASSERT_TRUE(ran.wait(1));
    klyloop::sleepMs(50);
    EXPECT_EQ(1, tasks.front()->executed());
    EXPECT_EQ(0, tasks.back()->executed());
    loop.Shutdown();

    FunctionTask task([] {});
    {
        klytest::FailAfter fail(0);
        KlyWorkLoop starved;
        EXPECT_FALSE(starved.isOperational());
        EXPECT_FALSE(starved.PerformTask(&task, 1));
        EXPECT_FALSE(starved.SetReadTask(pipes.front()->readEnd, &task, 1));
        EXPECT_FALSE(starved.Run("Fd@KLY"));
    }
}
